// UTF-8 <-> UTF-16 conversion: the platform codec that replaces the Windows code-page calls.
#include "sys/codec.h"

#include <cstdint>
#include <cstring>

namespace {

// Both decoders substitute this code point for bad input. It takes three bytes in UTF-8 and one
// unit in UTF-16.
constexpr char32_t kReplacement = 0xFFFD;

// Continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Decodes one character at s[i] (i < n) and advances i. Invalid input yields
// U+FFFD and false in valid for the maximal invalid prefix, so that a
// truncated sequence costs one replacement and the following character
// survives.
char32_t decode_utf8(const unsigned char *s, size_t n, size_t &i, bool &valid) {
    valid = true;
    unsigned char b0 = s[i];
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    size_t need;
    char32_t cp;
    // Only the second byte gets a narrowed range. That single check rejects overlong forms,
    // surrogates and values above U+10FFFF before any bits are combined.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        i += 1;  // stray continuation byte, C0/C1 overlong lead or F5..FF
        valid = false;
        return kReplacement;
    }
    size_t j = i + 1;
    for (size_t k = 0; k < need; ++k, ++j) {
        // A sequence cut off by the end of input moves i to n, so it costs one replacement.
        // Example: "E2 82" at the end gives a single U+FFFD.
        if (j >= n) {
            i = j;
            valid = false;
            return kReplacement;
        }
        unsigned char b = s[j];
        bool ok = (k == 0) ? (b >= lo && b <= hi) : is_cont(b);
        if (!ok) {
            i = j;  // the offending byte starts the next character
            valid = false;
            return kReplacement;
        }
        // Each continuation adds six bits. Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    return cp;
}

size_t utf8_units(char32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    return 4;
}

void encode_utf8(char32_t cp, char *out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
    } else if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// *at must be below n on entry; the function advances it past the bytes consumed.
char32_t sys_utf8_decode(const char *text, size_t n, size_t *at, bool *valid) {
    return decode_utf8(reinterpret_cast<const unsigned char *>(text), n, *at, *valid);
}

// A null string counts as length 0.
size_t sys_u16len(const char16_t *s) {
    if (s == nullptr) return 0;
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// The return value is the number of UTF-16 units the whole input needs, not counting the
// terminator, whatever was written. A result above dst_cap - 1 means the output was cut off. With
// dst_cap 0 nothing is written, which lets callers measure first. One unit is kept for the NUL,
// and truncation stops at a character boundary, so a surrogate pair is never split.
size_t sys_utf8_to_utf16(const char *src, size_t src_len, char16_t *dst, size_t dst_cap) {
    if (src == nullptr) src_len = 0;
    if (src_len == SYS_NUL_TERMINATED) src_len = std::strlen(src);
    if (dst == nullptr) dst_cap = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    size_t room = dst_cap ? dst_cap - 1 : 0;
    size_t needed = 0, written = 0;
    bool full = false;
    for (size_t i = 0; i < src_len;) {
        bool valid;  // an invalid sequence is U+FFFD here
        char32_t cp = decode_utf8(s, src_len, i, valid);
        size_t units = cp >= 0x10000 ? 2 : 1;
        needed += units;
        if (full || written + units > room) {
            full = true;  // never resume after a character that did not fit
            continue;
        }
        if (units == 2) {
            // Example: U+1F600 gives v = 0xF600, a high unit of 0xD83D and a low unit of 0xDE00.
            char32_t v = cp - 0x10000;
            dst[written++] = static_cast<char16_t>(0xD800 + (v >> 10));
            dst[written++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            dst[written++] = static_cast<char16_t>(cp);
        }
    }
    if (dst_cap) dst[written] = 0;
    return needed;
}

// Here too the return value is the number of bytes the whole input needs, excluding the NUL. A
// lone high or low surrogate becomes U+FFFD, three bytes in UTF-8.
size_t sys_utf16_to_utf8(const char16_t *src, size_t src_len, char *dst, size_t dst_cap) {
    if (src == nullptr) src_len = 0;
    if (src_len == SYS_NUL_TERMINATED) src_len = sys_u16len(src);
    if (dst == nullptr) dst_cap = 0;
    size_t room = dst_cap ? dst_cap - 1 : 0;
    size_t needed = 0, written = 0;
    bool full = false;
    for (size_t i = 0; i < src_len;) {
        char32_t cp = src[i++];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i < src_len && src[i] >= 0xDC00 && src[i] <= 0xDFFF) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes
                // four bytes.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i] - 0xDC00);
                ++i;
            } else {
                cp = kReplacement;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        size_t units = utf8_units(cp);
        needed += units;
        // Once one character does not fit, later characters are only counted. This keeps the
        // output a prefix of whole characters.
        if (full || written + units > room) {
            full = true;
            continue;
        }
        encode_utf8(cp, dst + written);
        written += units;
    }
    if (dst_cap) dst[written] = 0;
    return needed;
}
