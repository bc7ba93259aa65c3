// Test helpers for the foundation's strings: a DynString that releases itself
// and conversions of UTF-16 (in memory or as UTF-16LE bytes) and DynString
// text to std::string.
#pragma once

#include <string>

#include "foundation/dstring.h"
#include "sys/codec.h"

namespace dvx_test {

// One DynString for the length of a scope.
struct Str {
    DynString s = dstr_empty_block;
    Str() = default;
    explicit Str(const char *t) : s(dstr_new_cstr(t)) {}
    // Every byte of t, NUL bytes included.
    explicit Str(const std::string &t) { dstr_append_bytes(&s, t.data(), t.size()); }
    ~Str() { dstr_release(&s); }
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    DynString get() const { return s; }
    DynString *addr() { return &s; }
    std::string text() const { return std::string(dstr_cstr(s), dstr_length(s)); }
    std::string str() const { return text(); }
};

// The whole text of a string, NUL bytes included.
inline std::string text(DynString s) {
    return std::string(dstr_cstr(s), dstr_length(s));
}

// UTF-16 text as UTF-8; "<null>" for NULL.
inline std::string utf8(const char16_t *text) {
    if (text == nullptr) return "<null>";
    size_t n = sys_utf16_to_utf8(text, SYS_NUL_TERMINATED, nullptr, 0);
    std::string out(n + 1, '\0');
    sys_utf16_to_utf8(text, SYS_NUL_TERMINATED, out.data(), out.size());
    out.resize(n);
    return out;
}

// UTF-16LE bytes without a byte-order mark as UTF-8; an odd last byte is
// left out.
inline std::string from_utf16le(const std::string &bytes) {
    std::u16string units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       static_cast<unsigned char>(bytes[i + 1]) << 8);
    std::string out(units.size() * 3 + 1, '\0');
    out.resize(sys_utf16_to_utf8(units.data(), units.size(), out.data(), out.size()));
    return out;
}

}  // namespace dvx_test
