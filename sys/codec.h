// UTF-8 <-> UTF-16 (char16_t) conversion, the platform's own codec.
#ifndef DVX_PLATFORM_SYS_CODEC_H
#define DVX_PLATFORM_SYS_CODEC_H

#include <cstddef>

// Length argument meaning "up to the terminating NUL".
inline constexpr size_t SYS_NUL_TERMINATED = ~static_cast<size_t>(0);

// Decodes the character at text[*at] (*at < n) and moves *at past it. A bad,
// overlong, truncated or surrogate-coded sequence gives U+FFFD and false in
// *valid, and *at moves past its maximal invalid prefix: a truncated
// sequence costs one replacement and the character after it survives.
char32_t sys_utf8_decode(const char *text, size_t n, size_t *at, bool *valid);

// Code units before the terminating NUL; 0 for NULL.
size_t sys_u16len(const char16_t *s);

// Both conversions never fail: invalid input (bad, overlong, truncated or
// surrogate-coded UTF-8 sequences; lone UTF-16 surrogates) becomes U+FFFD.
// A NUL inside src_len is converted like any other character.
//
// They behave like snprintf: the result is the number of output units the
// whole conversion needs (without the NUL); when dst_cap > 0 at most
// dst_cap - 1 units are written, never a partial character, followed by NUL.
// dst may be NULL when dst_cap is 0. src may be NULL (empty input).
size_t sys_utf8_to_utf16(const char *src, size_t src_len, char16_t *dst, size_t dst_cap);
size_t sys_utf16_to_utf8(const char16_t *src, size_t src_len, char *dst, size_t dst_cap);

#endif
