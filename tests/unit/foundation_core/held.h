// Test helper: a DynString handle released at the end of its scope.
#ifndef DVX_TESTS_FOUNDATION_CORE_HELD_H
#define DVX_TESTS_FOUNDATION_CORE_HELD_H

#include <string>

#include "foundation/dstring.h"

struct Held {
    DynString s = dstr_empty_block;
    Held() = default;
    explicit Held(const char *text) : s(dstr_new_cstr(text)) {}
    explicit Held(DynString taken) : s(taken) {}
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { dstr_release(&s); }
    DynString *operator&() { return &s; }
    operator DynString() const { return s; }
    std::string str() const { return std::string(dstr_cstr(s), dstr_length(s)); }
};

#endif
