// Tests of the formatter: standard directives, the Windows dialect and bounded output.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sys/format.h"

namespace {

// Measures with a null buffer, then formats into a buffer of n + 1 and expects the same count
// again. The va_list is copied before the first call because a list consumed by one call cannot be
// read a second time. A negative return becomes "<error>" so that table rows can expect failure.
std::string fmt(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = sys_vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out;
    if (n >= 0) {
        out.assign(static_cast<size_t>(n) + 1, '\0');
        int again = sys_vsnprintf(out.data(), out.size(), format, ap2);
        EXPECT_EQ(again, n) << format;
        out.resize(static_cast<size_t>(n));
    } else {
        out = "<error>";
    }
    va_end(ap2);
    return out;
}

// Each row wraps its call in a lambda so that it can pass its own argument types through the
// variable arguments.
struct Case {
    const char *name;
    std::function<std::string()> run;
    std::string expected;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class FormatTable : public ::testing::TestWithParam<Case> {};

// Each row's lambda runs inside the test, so a crash or failure is reported under that row's name.
TEST_P(FormatTable, Formats) {
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

// Used as the instantiation's name generator. Row names must be unique within each table and valid
// as identifiers.
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

const std::vector<Case> kWindowsDirectives = {
    {"I64d_min", [] { return fmt("%I64d", INT64_MIN); }, "-9223372036854775808"},
    {"I64d_max", [] { return fmt("%I64d", INT64_MAX); }, "9223372036854775807"},
    {"I64u_max", [] { return fmt("%I64u", UINT64_MAX); }, "18446744073709551615"},
    {"I64x", [] { return fmt("%I64x", static_cast<uint64_t>(0xdeadbeefcafebabeULL)); },
     "deadbeefcafebabe"},
    {"I64X_width", [] { return fmt("%020I64X", static_cast<uint64_t>(0xABCULL)); },
     "00000000000000000ABC"},
    // The following int argument must still be read correctly: l is 32 bits.
    {"ld_then_d", [] { return fmt("%ld %d", -1, 7); }, "-1 7"},
    {"li", [] { return fmt("%li|%i", -42, 3); }, "-42|3"},
    {"lu", [] { return fmt("%lu %u", 0xFFFFFFFFu, 1u); }, "4294967295 1"},
    {"lx", [] { return fmt("%lx %lX", 0xabcdef01u, 0xabcdef01u); }, "abcdef01 ABCDEF01"},
    {"lo", [] { return fmt("%lo", 8u); }, "10"},
    {"I32d", [] { return fmt("%I32d", -3); }, "-3"},
    {"I_size", [] { return fmt("%Iu", static_cast<size_t>(SIZE_MAX)); }, "18446744073709551615"},
    {"ls_utf8", [] { return fmt("%ls", u"h\u00e9llo \u65e5\u672c"); },
     "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac"},
    {"S_pair", [] { return fmt("[%S]", u"\U0001F600"); }, "[\xf0\x9f\x98\x80]"},
    {"ls_lone_surrogate", [] { return fmt("%ls", u"a\xd800z"); }, "a\xef\xbf\xbdz"},
    {"ls_null", [] { return fmt("%ls", static_cast<const char16_t *>(nullptr)); }, "(null)"},
    {"ls_precision", [] { return fmt("%.3ls", u"abcdef"); }, "abc"},
    // A precision that would split a surrogate pair stops before it.
    {"ls_precision_pair", [] { return fmt("%.2ls|", u"a\U0001F600"); }, "a|"},
    {"ls_width", [] { return fmt("%-6ls|%4ls", u"ab", u"c"); }, "ab    |   c"},
    {"hs", [] { return fmt("%hs/%hS", "narrow", "too"); }, "narrow/too"},
    {"hc", [] { return fmt("%hc%hC", 'x', 'y'); }, "xy"},
    {"C_wide", [] { return fmt("%C%lc", u'\u00e9', u'A'); },
     "\xc3\xa9"
     "A"},
    {"C_surrogate", [] { return fmt("%C", 0xDC00); }, "\xef\xbf\xbd"},
};
// The instantiation prefix keeps these rows apart from the other tables that share FormatTable.
INSTANTIATE_TEST_SUITE_P(Windows, FormatTable, ::testing::ValuesIn(kWindowsDirectives), case_name);

const std::vector<Case> kStandardDirectives = {
    {"width_flags", [] { return fmt("%5d|%-5d|%05d", 42, 42, 42); }, "   42|42   |00042"},
    {"plus_space", [] { return fmt("%+d % d %+d", 5, 5, -5); }, "+5  5 -5"},
    {"hex_alt", [] { return fmt("%x %#x %#08x %#X", 255, 255, 255, 255); },
     "ff 0xff 0x0000ff 0XFF"},
    {"precision_int", [] { return fmt("%.3d|%08.3d|%.0d|", 5, 5, 0); }, "005|     005||"},
    {"neg_zero_pad", [] { return fmt("%06d", -42); }, "-00042"},
    {"star_width", [] { return fmt("%*d|%*d|", 5, 42, -5, 42); }, "   42|42   |"},
    {"star_precision", [] { return fmt("%.*s|%.*d", 2, "abcdef", -1, 7); }, "ab|7"},
    {"char", [] { return fmt("%c%3c%-3c|", 'A', 'B', 'C'); }, "A  BC  |"},
    {"string_null", [] { return fmt("%s", static_cast<const char *>(nullptr)); }, "(null)"},
    {"string_width", [] { return fmt("[%8s][%-8s][%.2s]", "abc", "abc", "abc"); },
     "[     abc][abc     ][ab]"},
    {"unsigned", [] { return fmt("%u %o %#o %X", UINT_MAX, 8u, 8u, 0xABCu); },
     "4294967295 10 010 ABC"},
    {"percent", [] { return fmt("100%% sure"); }, "100% sure"},
    {"long_long", [] { return fmt("%lld %llu", LLONG_MIN, ULLONG_MAX); },
     "-9223372036854775808 18446744073709551615"},
    {"size_t",
     [] { return fmt("%zu %zd", static_cast<size_t>(SIZE_MAX), static_cast<ptrdiff_t>(-2)); },
     "18446744073709551615 -2"},
    {"intmax_ptrdiff",
     [] { return fmt("%jd %td", static_cast<intmax_t>(-7), static_cast<ptrdiff_t>(9)); }, "-7 9"},
    {"short_char", [] { return fmt("%hd %hhu %hhd", 70000, 300, 200); }, "4464 44 -56"},
    {"float_f", [] { return fmt("%f %.2f %.0f", 3.14159, 1.5, 2.5); }, "3.141590 1.50 2"},
    {"float_pad", [] { return fmt("%08.2f|%10.3f|%-8.1f|%+.1f", -1.5, 3.14159, 2.0, 1.0); },
     "-0001.50|     3.142|2.0     |+1.0"},
    {"float_e", [] { return fmt("%e %E %.1e", 12345.678, 0.00012, 5.0); },
     "1.234568e+04 1.200000E-04 5.0e+00"},
    {"float_g", [] { return fmt("%g %g %G %#g", 0.0001, 1e20, 1e-10, 1.0); },
     "0.0001 1e+20 1E-10 1.00000"},
    {"float_inf_nan", [] { return fmt("%08f|%f|%F", INFINITY, -INFINITY, NAN); },
     "     inf|-inf|NAN"},
    {"float_hex", [] { return fmt("%a %A", 1.0, 0.5); }, "0x1p+0 0X1P-1"},
    {"long_double", [] { return fmt("%Lf", static_cast<long double>(2.5)); }, "2.500000"},
    {"float_big",
     [] { return fmt("%.0f", 1e300).size() == 301 ? std::string("ok") : std::string("bad"); },
     "ok"},
    {"pointer",
     [] { return fmt("%p %p", static_cast<void *>(nullptr), reinterpret_cast<void *>(0x1234)); },
     "(nil) 0x1234"},
    {"pointer_width", [] { return fmt("%8p|", reinterpret_cast<void *>(0x1234)); }, "  0x1234|"},
    {"literal_only", [] { return fmt("plain text"); }, "plain text"},
    {"empty", [] { return fmt(""); }, ""},
};
// The second argument names each generated test after its row.
INSTANTIATE_TEST_SUITE_P(Standard, FormatTable, ::testing::ValuesIn(kStandardDirectives),
                         case_name);

// Formats read at run time may hold anything: what is not a directive is
// copied and takes no argument, and %n never writes.
const std::vector<Case> kForeignFormats = {
    {"percent_n",
     [] {
         // The value acts as a sentinel: it must still be 1234 after formatting.
         int target = 1234;
         // %n is copied as plain text and consumes no argument, so &target is never read.
         std::string s = fmt("a%nb", &target);
         // The output and the state of the sentinel are combined so that one string comparison
         // checks both.
         return s + (target == 1234 ? "|untouched" : "|written");
     },
     "a%nb|untouched"},
    {"unknown_conversion", [] { return fmt("%y%w %d", 5); }, "%y%w 5"},
    {"trailing_percent", [] { return fmt("50%"); }, "50%"},
    {"unfinished_width", [] { return fmt("x%5"); }, "x%5"},
    {"star_then_unknown", [] { return fmt("%*y%d", 7); }, "%*y7"},
    {"I_alone", [] { return fmt("%I6d", 1); }, "%I6d"},
    {"width_too_big", [] { return fmt("%99999999999d", 1); }, "<error>"},
};
INSTANTIATE_TEST_SUITE_P(Foreign, FormatTable, ::testing::ValuesIn(kForeignFormats), case_name);

TEST(SysFormat, ReturnsNeededLengthAndTruncates) {
    char buf[5];
    // The return is the full length of "hello world", 11. The 5-byte buffer keeps "hell" and a
    // NUL.
    EXPECT_EQ(sys_snprintf(buf, sizeof buf, "hello %s", "world"), 11);
    EXPECT_STREQ(buf, "hell");
    // A null buffer with size zero only measures.
    EXPECT_EQ(sys_snprintf(nullptr, 0, "%d", 123456), 6);
    char one[1] = {'x'};
    // A one-byte buffer holds only the terminator.
    EXPECT_EQ(sys_snprintf(one, 1, "abc"), 3);
    EXPECT_EQ(one[0], '\0');
    // Padding and converted UTF-16 text are cut at the buffer too.
    char small[4];
    // The width counts output bytes: é takes 2 UTF-8 bytes, so 8 spaces are added, giving 10 in
    // all. The 4-byte buffer keeps three spaces and the NUL.
    EXPECT_EQ(sys_snprintf(small, sizeof small, "%10ls", u"\u00e9"), 10);
    EXPECT_STREQ(small, "   ");
}

// %5000d of 1 gives 4999 spaces and then the digit, at index 4999. The precision cuts the
// 4000-character string to 3000, so the total is 5000 + 1 + 3000.
TEST(SysFormat, LongOutputs) {
    std::string s = fmt("%5000d|%.3000s", 1, std::string(4000, 'q').c_str());
    ASSERT_EQ(s.size(), 5001u + 3000u);
    EXPECT_EQ(s[4999], '1');
    EXPECT_EQ(s[5000], '|');
    EXPECT_EQ(s.back(), 'q');
}

TEST(SysFormat, NullFormatFails) {
    char buf[4] = "abc";
    // A null format fails with −1 and still leaves an empty string in the buffer.
    EXPECT_EQ(sys_snprintf(buf, sizeof buf, nullptr), -1);
    EXPECT_STREQ(buf, "");
}

}  // namespace

namespace {

// For the standard directives the output must equal the C library's.
TEST(SysFormat, MatchesTheCLibraryOnStandardDirectives) {
    // Every combination of flags, width and precision is built and then applied to integer,
    // floating and string conversions.
    const char *flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#"};
    const char *widths[] = {"", "1", "6", "12"};
    const char *precisions[] = {"", ".0", ".1", ".4", ".10"};
    const long long ints[] = {0, 1, -1, 42, -42, 123456789, -2147483647 - 1, 2147483647};
    const double floats[] = {0.0, -0.0, 1.5, -2.25, 1234.5678, 1e-5, 6.02e23, -1e300};
    const char *strings[] = {"", "a", "hello world"};
    // Counts the comparisons. There are 220 combinations of flags, width and precision, each
    // checked against 56 integer cases and 48 floating cases, plus 3 string cases for the 5 flag
    // sets without 0 or #, which makes 23180.
    int checked = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    for (const char *f : flag_sets) {
        for (const char *w : widths) {
            for (const char *p : precisions) {
                // Holds everything up to the conversion letter, for example "%-6.4".
                std::string base = std::string("%") + f + w + p;
                // 512 bytes fits the widest output here: −1e300 under %f with ".10" is a little
                // over 310 characters.
                char want[512], got[512];
                for (const char *conv : {"d", "i", "lld", "u", "x", "X", "o"}) {
                    std::string directive = base + conv;
                    for (long long v : ints) {
                        // "lld" is the only conversion starting with 'l', and it takes a long
                        // long.
                        bool wide = conv[0] == 'l';
                        bool is_signed = conv[0] == 'd' || conv[0] == 'i' || wide;
                        // Each branch passes the type its directive reads: long long for lld, int
                        // for d and i, and unsigned for the rest. Passing any other type through
                        // the variable arguments would be undefined.
                        if (wide) {
                            std::snprintf(want, sizeof want, directive.c_str(), v);
                            sys_snprintf(got, sizeof got, directive.c_str(), v);
                        } else if (is_signed) {
                            std::snprintf(want, sizeof want, directive.c_str(),
                                          static_cast<int>(v));
                            sys_snprintf(got, sizeof got, directive.c_str(), static_cast<int>(v));
                        } else {
                            // For example, −1 becomes 4294967295 for the unsigned conversions.
                            auto u = static_cast<unsigned>(v);
                            std::snprintf(want, sizeof want, directive.c_str(), u);
                            sys_snprintf(got, sizeof got, directive.c_str(), u);
                        }
                        // Stops at the first mismatch and prints the directive and the value that
                        // produced it.
                        ASSERT_STREQ(got, want) << directive << " " << v;
                        ++checked;
                    }
                }
                for (const char *conv : {"f", "e", "E", "g", "G", "a"}) {
                    std::string directive = base + conv;
                    for (double v : floats) {
                        std::snprintf(want, sizeof want, directive.c_str(), v);
                        sys_snprintf(got, sizeof got, directive.c_str(), v);
                        ASSERT_STREQ(got, want) << directive << " " << v;
                        ++checked;
                    }
                }
                // The C standard leaves the 0 and # flags undefined for s and c, so those
                // combinations are not compared.
                if (std::strchr(f, '0') == nullptr && std::strchr(f, '#') == nullptr) {
                    // The string directive keeps the precision, but the character directive takes
                    // only the flags and width, since a precision on %c is undefined.
                    std::string directive = base + "s|" + std::string("%") + f + w + "c";
                    for (const char *s : strings) {
                        std::snprintf(want, sizeof want, directive.c_str(), s, 'z');
                        sys_snprintf(got, sizeof got, directive.c_str(), s, 'z');
                        ASSERT_STREQ(got, want) << directive << " " << s;
                        ++checked;
                    }
                }
            }
        }
    }
#pragma GCC diagnostic pop
    // Guards against the loops silently running fewer cases than expected.
    EXPECT_GT(checked, 10000);
}

}  // namespace
