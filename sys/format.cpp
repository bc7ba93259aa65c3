// The printf-style formatter with the Windows size prefixes and UTF-16 string directives.
#include "sys/format.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "sys/codec.h"

namespace {

// Collects output: copies what fits into the caller's buffer and counts all.
struct Sink {
    // Advances past each copied byte, so when formatting ends it points where the NUL goes.
    char *buf;
    size_t room;  // bytes that may still be written before the NUL
    // Counts every byte requested, copied or dropped; it becomes the snprintf-style result.
    size_t total = 0;

    void put(const char *p, size_t n) {
        size_t take = n < room ? n : room;
        if (take) {
            std::memcpy(buf, p, take);
            buf += take;
            room -= take;
        }
        total += n;
    }
    void fill(char c, size_t n) {
        size_t take = n < room ? n : room;
        if (take) {
            std::memset(buf, c, take);
            buf += take;
            room -= take;
        }
        total += n;
    }
};

// kBigL is 'L'; kI64, kI32 and kIPtr come from "I64", "I32" and a bare 'I'. 'q' parses as kLL.
enum class Size { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kBigL, kI64, kI32, kIPtr };

struct Directive {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    bool width_star = false, prec_star = false;
    long long width = -1;  // -1: none
    long long prec = -1;   // -1: none
    Size size = Size::kNone;
    char conv = 0;
};

// Reads a run of decimal digits; false when the number exceeds INT_MAX.
bool read_number(const char *&p, long long &out) {
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        // The check after each digit keeps v within INT_MAX * 10 + 9, which fits in long long. A
        // width such as "2147483648" makes the whole call return -1.
        if (v > INT_MAX) return false;
        ++p;
    }
    out = v;
    return true;
}

bool is_conversion(char c) {
    // The c != 0 test is needed because strchr finds the set's own terminating NUL; without it the
    // end of the format would count as a conversion.
    return c != 0 && std::strchr("diuxXocCsSpfFeEgGaA%", c) != nullptr;
}

// Pads body to the width: spaces on the left or right, or zeros after the
// sign and radix prefix when zero padding applies.
void emit_padded(Sink &out, const Directive &sp, const char *body, size_t n, bool zero_ok) {
    // Zero padding goes after any sign and after a "0x"/"0X" prefix: "-42" at width 5 gives
    // "-0042", and "0x1f" at width 6 gives "0x001f".
    size_t width = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
    size_t pad = width > n ? width - n : 0;
    if (pad == 0) {
        out.put(body, n);
    } else if (sp.left) {
        out.put(body, n);
        out.fill(' ', pad);
    } else if (sp.zero && zero_ok) {
        size_t prefix = 0;
        if (prefix < n && (body[prefix] == '-' || body[prefix] == '+' || body[prefix] == ' '))
            ++prefix;
        if (prefix + 1 < n && body[prefix] == '0' &&
            (body[prefix + 1] == 'x' || body[prefix + 1] == 'X'))
            prefix += 2;
        out.put(body, prefix);
        out.fill('0', pad);
        out.put(body + prefix, n - prefix);
    } else {
        out.fill(' ', pad);
        out.put(body, n);
    }
}

// The flags and precision of sp as a C format prefix, without the width,
// which emit_padded applies.
std::string c_directive(const Directive &sp, const char *length, char conv) {
    // The '-' and '0' flags are left out as well, because emit_padded applies them along with the
    // width.
    std::string f = "%";
    if (sp.plus) f += '+';
    if (sp.space) f += ' ';
    if (sp.alt) f += '#';
    if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
    f += length;
    f += conv;
    return f;
}

// Runs the C library's formatter for one conversion of a value whose type
// matches the length modifier in fmt.
template <typename T>
bool c_format(std::string &body, const std::string &fmt, T value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The first call only measures. body gets n + 1 bytes for snprintf's NUL, which resize then
    // drops. A negative count makes the whole call return -1.
    int n = std::snprintf(nullptr, 0, fmt.c_str(), value);
    if (n < 0) return false;
    body.assign(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(body.data(), body.size(), fmt.c_str(), value);
#pragma GCC diagnostic pop
    body.resize(static_cast<size_t>(n));
    return true;
}

// The argument is read at its declared size, narrowed for h and hh, then widened so that one "ll"
// directive formats every size. For example, %hhu of -1 gives 255 and %hhd of 300 gives 44.
bool format_integer(Sink &out, const Directive &sp, va_list *ap) {
    bool is_signed = sp.conv == 'd' || sp.conv == 'i';
    long long sv = 0;
    unsigned long long uv = 0;
    switch (sp.size) {
        case Size::kNone:
        case Size::kL:  // 32 bits in this dialect
        case Size::kI32:
            if (is_signed)
                sv = va_arg(*ap, int);
            else
                uv = va_arg(*ap, unsigned int);
            break;
        case Size::kH:
            if (is_signed)
                sv = static_cast<short>(va_arg(*ap, int));
            else
                uv = static_cast<unsigned short>(va_arg(*ap, unsigned int));
            break;
        case Size::kHH:
            if (is_signed)
                sv = static_cast<signed char>(va_arg(*ap, int));
            else
                uv = static_cast<unsigned char>(va_arg(*ap, unsigned int));
            break;
        case Size::kLL:
        case Size::kI64:
        case Size::kBigL:
            if (is_signed)
                sv = va_arg(*ap, long long);
            else
                uv = va_arg(*ap, unsigned long long);
            break;
        case Size::kJ:
            if (is_signed)
                sv = va_arg(*ap, intmax_t);
            else
                uv = va_arg(*ap, uintmax_t);
            break;
        case Size::kZ:
        case Size::kT:
        case Size::kIPtr:
            if (is_signed)
                sv = va_arg(*ap, ptrdiff_t);
            else
                uv = va_arg(*ap, size_t);
            break;
    }
    std::string body;
    bool ok = is_signed ? c_format(body, c_directive(sp, "ll", sp.conv), sv)
                        : c_format(body, c_directive(sp, "ll", sp.conv), uv);
    if (!ok) return false;
    // A precision switches zero padding off for integers, as in C.
    emit_padded(out, sp, body.data(), body.size(), sp.prec < 0);
    return true;
}

bool format_float(Sink &out, const Directive &sp, va_list *ap) {
    std::string body;
    bool ok = sp.size == Size::kBigL
                  ? c_format(body, c_directive(sp, "L", sp.conv), va_arg(*ap, long double))
                  : c_format(body, c_directive(sp, "", sp.conv), va_arg(*ap, double));
    if (!ok) return false;
    // Infinity and NaN bodies contain one of these letters. Zero padding is refused for them, so
    // %08f of infinity is padded with spaces.
    bool finite = body.find_first_of("iInN") == std::string::npos;
    emit_padded(out, sp, body.data(), body.size(), finite);
    return true;
}

void format_narrow_string(Sink &out, const Directive &sp, const char *s) {
    if (s == nullptr) s = "(null)";
    // strnlen bounds the read by the precision, so the string need not be NUL-terminated within
    // that many bytes.
    size_t n = sp.prec >= 0 ? strnlen(s, static_cast<size_t>(sp.prec)) : std::strlen(s);
    emit_padded(out, sp, s, n, false);
}

// A null string prints "(null)" through the narrow path, which also applies the precision to it.
// For wide strings the precision counts UTF-16 units, not output bytes.
void format_wide_string(Sink &out, const Directive &sp, const char16_t *s) {
    if (s == nullptr) {
        format_narrow_string(out, sp, nullptr);
        return;
    }
    size_t units = sys_u16len(s);
    if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < units) {
        units = static_cast<size_t>(sp.prec);
        // Do not split a surrogate pair at the cut.
        if (units > 0 && s[units - 1] >= 0xD800 && s[units - 1] <= 0xDBFF && s[units] >= 0xDC00 &&
            s[units] <= 0xDFFF)
            --units;
    }
    // Two passes are made: the first measures the UTF-8 length, and the second converts into n + 1
    // bytes. A precision of 1 on a lone pair leaves 0 units and so empty output.
    size_t n = sys_utf16_to_utf8(s, units, nullptr, 0);
    std::string text(n + 1, '\0');
    sys_utf16_to_utf8(s, units, text.data(), text.size());
    emit_padded(out, sp, text.data(), n, false);
}

bool format_pointer(Sink &out, const Directive &sp, va_list *ap) {
    void *p = va_arg(*ap, void *);
    std::string body;
    // The precision is removed before %p reaches the C formatter; the width is still applied by
    // emit_padded.
    Directive bare = sp;
    bare.prec = -1;
    if (!c_format(body, c_directive(bare, "", 'p'), p)) return false;
    emit_padded(out, sp, body.data(), body.size(), false);
    return true;
}

// Parses the directive after '%' at p without touching the arguments.
// Returns false when it is not a directive of this dialect.
bool parse_directive(const char *&p, Directive &sp, bool &overflow) {
    // Flags may come in any order and may repeat.
    for (;; ++p) {
        if (*p == '-')
            sp.left = true;
        else if (*p == '+')
            sp.plus = true;
        else if (*p == ' ')
            sp.space = true;
        else if (*p == '#')
            sp.alt = true;
        else if (*p == '0')
            sp.zero = true;
        else
            break;
    }
    if (*p == '*') {
        sp.width_star = true;
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        if (!read_number(p, sp.width)) {
            overflow = true;
            return false;
        }
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            sp.prec_star = true;
            ++p;
        } else if (!read_number(p, sp.prec)) {
            overflow = true;
            return false;
        }
    }
    switch (*p) {
        case 'h':
            ++p;
            sp.size = Size::kH;
            if (*p == 'h') {
                ++p;
                sp.size = Size::kHH;
            }
            break;
        case 'l':
            ++p;
            sp.size = Size::kL;
            if (*p == 'l') {
                ++p;
                sp.size = Size::kLL;
            }
            break;
        case 'q':
            ++p;
            sp.size = Size::kLL;
            break;
        case 'j':
            ++p;
            sp.size = Size::kJ;
            break;
        case 'z':
            ++p;
            sp.size = Size::kZ;
            break;
        case 't':
            ++p;
            sp.size = Size::kT;
            break;
        case 'L':
            ++p;
            sp.size = Size::kBigL;
            break;
        case 'I':
            ++p;
            if (p[0] == '6' && p[1] == '4') {
                p += 2;
                sp.size = Size::kI64;
            } else if (p[0] == '3' && p[1] == '2') {
                p += 2;
                sp.size = Size::kI32;
            } else {
                // A bare 'I' consumes nothing more: "%I6d" gets kIPtr, then '6' is not a
                // conversion, so the text is copied literally.
                sp.size = Size::kIPtr;
            }
            break;
        default:
            break;
    }
    if (!is_conversion(*p)) return false;
    sp.conv = *p++;
    return true;
}

int format_all(char *buf, size_t size, const char *format, va_list *ap) {
    // The room excludes the NUL; with size 0 nothing is ever written and only total grows.
    Sink out{buf, size ? size - 1 : 0};
    const char *p = format;
    while (*p) {
        const char *pct = std::strchr(p, '%');
        if (pct == nullptr) {
            out.put(p, std::strlen(p));
            break;
        }
        out.put(p, static_cast<size_t>(pct - p));
        p = pct + 1;
        Directive sp;
        bool overflow = false;
        if (!parse_directive(p, sp, overflow)) {
            // An oversized width or precision makes the whole call return -1; sys_vsnprintf then
            // empties the buffer.
            if (overflow) return -1;
            // Not ours: copy the text as it stands, up to and including the
            // byte that ended the directive.
            if (*p) ++p;
            out.put(pct, static_cast<size_t>(p - pct));
            continue;
        }
        // The star arguments are read in C's order: width, then precision, then the value. A
        // negative width means left-justify with its absolute value, and a negative precision
        // means none.
        if (sp.width_star) {
            int w = va_arg(*ap, int);
            if (w < 0) {
                sp.left = true;
                sp.width = -static_cast<long long>(w);
            } else {
                sp.width = w;
            }
        }
        if (sp.prec_star) {
            int pr = va_arg(*ap, int);
            sp.prec = pr < 0 ? -1 : pr;
        }
        switch (sp.conv) {
            case '%':
                out.put("%", 1);
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                if (!format_integer(out, sp, ap)) return -1;
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (!format_float(out, sp, ap)) return -1;
                break;
            case 'p':
                if (!format_pointer(out, sp, ap)) return -1;
                break;
            case 's':
            case 'S': {
                // %s is narrow unless 'l' is given. %S is wide unless 'h' is given, and %lS is
                // wide.
                bool wide = sp.size == Size::kL || (sp.conv == 'S' && sp.size != Size::kH);
                if (wide)
                    format_wide_string(out, sp, va_arg(*ap, const char16_t *));
                else
                    format_narrow_string(out, sp, va_arg(*ap, const char *));
                break;
            }
            case 'c':
            case 'C': {
                int v = va_arg(*ap, int);
                bool wide = sp.size == Size::kL || (sp.conv == 'C' && sp.size != Size::kH);
                if (wide) {
                    // A single unit goes through the codec, so a surrogate value becomes U+FFFD,
                    // three bytes, which fit in text together with the NUL.
                    char16_t unit[2] = {static_cast<char16_t>(v), 0};
                    char text[8];
                    size_t n = sys_utf16_to_utf8(unit, 1, text, sizeof text);
                    emit_padded(out, sp, text, n, false);
                } else {
                    char c = static_cast<char>(v);
                    emit_padded(out, sp, &c, 1, false);
                }
                break;
            }
            default:
                break;
        }
    }
    // out.buf is at most size - 1 bytes past the start, so the NUL always fits.
    if (size) *out.buf = '\0';
    // A total that an int cannot hold gives -1.
    if (out.total > static_cast<size_t>(INT_MAX)) return -1;
    return static_cast<int>(out.total);
}

}  // namespace

int sys_vsnprintf(char *buf, size_t size, const char *format, va_list args) {
    // A null buf turns into a pure measuring call.
    if (buf == nullptr) size = 0;
    if (format == nullptr) {
        if (size) buf[0] = '\0';
        return -1;
    }
    va_list ap;
    // Working on a copy leaves the caller's args unconsumed, and exceptions such as bad_alloc from
    // the string work become -1.
    va_copy(ap, args);
    int n;
    try {
        n = format_all(buf, size, format, &ap);
    } catch (const std::exception &) {
        n = -1;
    }
    va_end(ap);
    if (n < 0 && size) buf[0] = '\0';
    return n;
}

int sys_snprintf(char *buf, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = sys_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}
