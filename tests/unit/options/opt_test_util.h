// Helpers for the option-parser tests: a capturing print function, parsers that clean up
// after themselves and readers of the parser's strings.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "options/cfgfile.h"
#include "options/options.h"

namespace opt_test {

// What the print functions below received, formatted as printf would.
inline std::string &captured() {
    static std::string text;
    return text;
}

inline int capture(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n > 0) {
        std::string chunk(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(chunk.data(), chunk.size(), format, again);
        chunk.resize(static_cast<size_t>(n));
        captured() += chunk;
    }
    va_end(again);
    return n;
}

inline std::string str(DynString s) {
    return std::string(dstr_cstr(s), dstr_length(s));
}

inline std::vector<std::string> strings(const StrArray *a) {
    std::vector<std::string> out;
    for (size_t i = 0; i < arr_count(a); ++i)
        out.push_back(str(static_cast<DynString>(arr_get(a, i))));
    return out;
}

// A command-line parser over one table; destroyed with the object.
class Parser {
   public:
    explicit Parser(const OptionRow *table, uint32_t clear_flags = 0) {
        EXPECT_EQ(opt_parser_init(&p_), 0);
        opt_parser_clear_flags(&p_, clear_flags);
        if (table != nullptr) {
            EXPECT_EQ(opt_parser_load_table(&p_, table), 0);
        }
    }
    ~Parser() { opt_parser_destroy(&p_); }
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    // Parses the arguments after a program path.
    int parse(const std::vector<std::string> &args) {
        std::vector<const char *> argv = {"/opt/dvx/dorvinax"};
        for (const auto &a : args) argv.push_back(a.c_str());
        EXPECT_EQ(opt_parser_set_args(&p_, static_cast<int>(argv.size()), argv.data()), 0);
        return opt_parser_parse(&p_);
    }
    std::string errors() const { return str(p_.errors); }
    std::string string_value(const char *name) const {
        DynString s = dstr_empty_block;
        std::string out = opt_get_string(&p_, name, &s) ? str(s) : std::string("<unset>");
        dstr_release(&s);
        return out;
    }
    OptionParser *get() { return &p_; }

   private:
    OptionParser p_{};
};

}  // namespace opt_test
