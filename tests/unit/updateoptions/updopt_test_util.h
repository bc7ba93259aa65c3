// Helpers for the option-set tests: capturing printers, a fixture that starts the library
// and owns one option set, and UTF-8/UTF-16 file and string helpers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "updateapi/UpdateLib.h"
#include "updater/updatelib/UpdateOptions.h"

namespace updopt_test {

// What each printer received, formatted as printf would, and the formats it
// was handed (to show that user text never arrives as a format).
struct Capture {
    std::string text;
    std::vector<std::string> formats;
};

inline Capture &usage_out() {
    static Capture c;
    return c;
}
inline Capture &error_out() {
    static Capture c;
    return c;
}

inline int vcapture(Capture &c, const char *format, va_list ap) {
    c.formats.emplace_back(format);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    if (n > 0) {
        std::string chunk(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(chunk.data(), chunk.size(), format, again);
        chunk.resize(static_cast<size_t>(n));
        c.text += chunk;
    }
    va_end(again);
    return n;
}

inline int capture_usage(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vcapture(usage_out(), format, ap);
    va_end(ap);
    return n;
}

inline int capture_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vcapture(error_out(), format, ap);
    va_end(ap);
    return n;
}

inline const UpdateOptionPrinters kPrinters = {capture_usage, capture_error};

inline std::u16string u16(const std::string &utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c, n = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1f, n = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0f, n = 3;
        } else {
            cp = c & 0x07, n = 4;
        }
        for (size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// The bytes of text in UTF-16, little or big endian, without a mark.
inline std::string utf16_bytes(const std::string &utf8, bool big_endian) {
    std::string out;
    for (char16_t u : u16(utf8)) {
        char lo = static_cast<char>(u & 0xff), hi = static_cast<char>(u >> 8);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
    }
    return out;
}

// Starts the library around each test and owns one option set made from the
// program's tables.
class OptionSetTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(upd_init(), 0);
        usage_out() = Capture();
        error_out() = Capture();
        ASSERT_TRUE(dir_.ok());
    }
    void TearDown() override {
        if (set_ != nullptr) {
            EXPECT_EQ(upd_options_destroy(&set_), 0);
        }
        EXPECT_EQ(upd_terminate(), 0);
    }
    void make(uint8_t library_byte = 0) {
        library_byte_ = library_byte;
        ASSERT_EQ(upd_options_create(&set_, upd_command_line_options, upd_config_file_options,
                                     &kPrinters, &library_byte_),
                  0);
    }
    // argv[0] is added.
    int parse(std::vector<std::string> args) {
        args.insert(args.begin(), "dorvinax");
        std::vector<const char *> argv;
        for (const auto &a : args) argv.push_back(a.c_str());
        return upd_options_parse_command_line(set_, static_cast<int>(argv.size()), argv.data());
    }
    int read_config(const std::string &path) {
        std::u16string wide = u16(path);
        return upd_options_read_config_file(set_, wide.c_str());
    }
    // Writes a configuration file below the test directory and reads it.
    int read_config_text(const std::string &content, const std::string &name = "dorvinax.conf") {
        EXPECT_TRUE(dir_.write(name, content));
        return read_config(dir_.file(name));
    }
    // The string value, "<absent>" or "<null>" for a found empty value.
    std::string get_string(const char *name, int sources) {
        char16_t *slot = nullptr;
        int status = upd_options_get_string(set_, name, &slot, sources);
        return finish(status, slot);
    }
    std::string get_multi(const char *name, int sources) {
        char16_t *slot = nullptr;
        int status = upd_options_get_multi(set_, name, &slot, sources);
        return finish(status, slot);
    }
    static std::string finish(int status, char16_t *slot) {
        if (status == UPD_OPTION_ABSENT) return "<absent>";
        EXPECT_EQ(status, 0);
        if (slot == nullptr) return "<null>";
        std::string out;
        for (const char16_t *p = slot; *p != 0; ++p) {
            // Enough for the tests' texts: ASCII plus the two-byte range.
            if (*p < 0x80) {
                out.push_back(static_cast<char>(*p));
            } else {
                out.push_back(static_cast<char>(0xc0 | (*p >> 6)));
                out.push_back(static_cast<char>(0x80 | (*p & 0x3f)));
            }
        }
        upd_free_wide_string(&slot);
        return out;
    }

    UpdateOptionSet *set_ = nullptr;
    uint8_t library_byte_ = 0;
    dvx_test::TempDir dir_{"dvx-updopt-"};
};

}  // namespace updopt_test
