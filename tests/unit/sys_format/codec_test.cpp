// Tests of the UTF-8 <-> UTF-16 codec: round trips, replacement of invalid input, bounded output.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sys/codec.h"

namespace {

// Measures first with a null output and zero size, then converts into a buffer one unit larger
// than that count. The converter must return the same count both times and write a NUL right after
// the text, so the returned count never includes the terminator. The terminator is then trimmed
// off.
std::u16string to16(const std::string &s) {
    size_t n = sys_utf8_to_utf16(s.data(), s.size(), nullptr, 0);
    std::u16string out(n + 1, u'\0');
    EXPECT_EQ(sys_utf8_to_utf16(s.data(), s.size(), out.data(), out.size()), n);
    EXPECT_EQ(out[n], u'\0');
    out.resize(n);
    return out;
}

// Same two-call pattern as to16 in the other direction: the count from the measuring call excludes
// the NUL, and a buffer of count plus one must receive all of the text followed by a NUL.
std::string to8(const std::u16string &s) {
    size_t n = sys_utf16_to_utf8(s.data(), s.size(), nullptr, 0);
    std::string out(n + 1, '\0');
    EXPECT_EQ(sys_utf16_to_utf8(s.data(), s.size(), out.data(), out.size()), n);
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

// One text given in both encodings; each side must convert to exactly the other.
struct RoundTrip {
    const char *name;
    std::string utf8;
    std::u16string utf16;
};

// The bytes in hexadecimal: test listings name a case by its printed value,
// which must not change between builds (as an object's raw bytes, holding
// pointers, would).
std::string hex_bytes(const std::string &bytes) {
    // Each byte becomes two digits, high nibble first. For example, 0xc3 gives "c3", so
    // "h\xc3\xa9" prints as "utf8 68 c3 a9".
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "utf8";
    for (unsigned char ch : bytes) {
        out += ' ';
        out += kDigits[ch >> 4];
        out += kDigits[ch & 15];
    }
    return out;
}

// gtest finds this overload by argument-dependent lookup and uses it to print a parameter in
// failure messages.
void PrintTo(const RoundTrip &c, std::ostream *os) {
    *os << c.name << " (" << hex_bytes(c.utf8) << ")";
}

class CodecRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Both directions are checked from the same pair, so every row is also a round trip.
TEST_P(CodecRoundTrip, BothWays) {
    EXPECT_EQ(to16(GetParam().utf8), GetParam().utf16);
    EXPECT_EQ(to8(GetParam().utf16), GetParam().utf8);
}

// The name generator turns each row's name into the test's suffix. Names must therefore be unique
// and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Texts, CodecRoundTrip,
    ::testing::Values(RoundTrip{"empty", "", u""},
                      RoundTrip{"ascii", "plain ascii", u"plain ascii"},
                      RoundTrip{"latin", "h\xc3\xa9llo", u"h\u00e9llo"},
                      RoundTrip{"cjk", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                u"\u65e5\u672c\u8a9e"},
                      RoundTrip{"emoji", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
                      RoundTrip{"max", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},         // U+10FFFF
                      RoundTrip{"first_pair", "\xf0\x90\x80\x80", u"\xd800\xdc00"},  // U+10000
                      RoundTrip{"around_surrogates", "\xed\x9f\xbf\xee\x80\x80", u"\ud7ff\ue000"},
                      RoundTrip{"bmp_max", "\xef\xbf\xbf", u"\uffff"},
                      RoundTrip{"inner_nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)}),
    [](const auto &info) { return std::string(info.param.name); });

// Builds the UTF-16 form of each scalar value by hand, skipping the surrogate range D800–DFFF. For
// U+1F600, 0x1F600 − 0x10000 = 0xF600. Its top ten bits (0x3D) give 0xD83D, and its low ten bits
// (0x200) give 0xDE00, which matches the emoji row above.
TEST(Codec, EveryScalarValueRoundTrips) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::u16string u;
        if (cp >= 0x10000) {
            u += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            u += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            u += static_cast<char16_t>(cp);
        }
        std::string s = to8(u);
        // The expected UTF-8 length follows from the value's range: below 0x80 is one byte, below
        // 0x800 two, below 0x10000 three, and above that four.
        ASSERT_EQ(s.size(), cp < 0x80      ? 1u
                            : cp < 0x800   ? 2u
                            : cp < 0x10000 ? 3u
                                           : 4u)
            << static_cast<uint32_t>(cp);
        // ASSERT stops at the first code point that fails rather than reporting up to a million
        // failures. The streamed value names the code point as a number.
        ASSERT_EQ(to16(s), u) << static_cast<uint32_t>(cp);
    }
}

// UTF-8 input that is not well formed, paired with the UTF-16 it must decode to.
struct Invalid {
    const char *name;
    std::string utf8;
    std::u16string utf16;
};

void PrintTo(const Invalid &c, std::ostream *os) {
    *os << c.name;
}

class CodecInvalidUtf8 : public ::testing::TestWithParam<Invalid> {};

// Only the decoding direction is checked, since U+FFFD cannot re-encode to the original bytes.
TEST_P(CodecInvalidUtf8, BecomesReplacement) {
    EXPECT_EQ(to16(GetParam().utf8), GetParam().utf16);
}

// U+FFFD, the replacement character.
const char16_t R = u'\ufffd';
// The rows pin down how many replacements appear. Overlong forms, encoded surrogates, values above
// U+10FFFF and bytes F5 and up give one R per byte. A sequence cut short gives a single R. The
// byte that cut it (ASCII or a new lead byte) is then decoded on its own, as in "\xc3\xc3\xa9"
// giving {R, é}.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CodecInvalidUtf8,
    ::testing::Values(Invalid{"stray_continuation", "\x80", {R}},
                      Invalid{"ff_inside",
                              "a\xff"
                              "b",
                              {u'a', R, u'b'}},
                      Invalid{"overlong_2", "\xc0\xaf", {R, R}},
                      Invalid{"overlong_2_c1", "\xc1\xbf", {R, R}},
                      Invalid{"overlong_3", "\xe0\x80\xaf", {R, R, R}},
                      Invalid{"overlong_4", "\xf0\x82\x82\xac", {R, R, R, R}},
                      Invalid{"encoded_surrogate", "\xed\xa0\x80", {R, R, R}},
                      Invalid{"above_max", "\xf4\x90\x80\x80", {R, R, R, R}},
                      Invalid{"lead_f5", "\xf5\x80", {R, R}},
                      Invalid{"truncated_3_at_end", "\xe6\x97", {R}},
                      Invalid{"truncated_3_then_ascii",
                              "\xe6\x97"
                              "a",
                              {R, u'a'}},
                      Invalid{"truncated_4_at_end", "\xf0\x9f\x98", {R}},
                      Invalid{"truncated_then_valid", "\xf0\x9f\xc3\xa9", {R, u'\u00e9'}},
                      Invalid{"lead_then_lead", "\xc3\xc3\xa9", {R, u'\u00e9'}}),
    [](const auto &info) { return std::string(info.param.name); });

// Unpaired surrogates in UTF-16 each become U+FFFD, while a valid pair that follows a stray high
// surrogate still decodes.
TEST(Codec, LoneSurrogatesInUtf16BecomeReplacement) {
    // U+FFFD encoded as UTF-8.
    const std::string rep = "\xef\xbf\xbd";
    EXPECT_EQ(to8(u"\xd800"
                  u"a"),
              rep + "a");
    EXPECT_EQ(to8(u"a\xdc00"), "a" + rep);
    EXPECT_EQ(to8(u"\xdc00\xd800"), rep + rep);  // reversed pair
    // The first high surrogate is followed by another high surrogate, so it is replaced. The
    // second high surrogate pairs with the low one and gives U+10000.
    EXPECT_EQ(to8(u"\xd800\xd800\xdc00"), rep + "\xf0\x90\x80\x80");
    // The string is built with an explicit count so that it holds exactly that single unit.
    EXPECT_EQ(to8(std::u16string(1, u'\xd83d')), rep);  // high surrogate cut at the end
}

// SYS_NUL_TERMINATED as the input length makes the converter read up to the input's NUL. The
// return value is always the full length needed, not the amount written.
TEST(Codec, BoundedOutputNeverSplitsACharacter) {
    char16_t u[2] = {u'x', u'x'};
    // The pair plus a NUL needs three units. With only two, nothing fits but the terminator, yet 2
    // is still returned.
    EXPECT_EQ(sys_utf8_to_utf16("\xf0\x9f\x98\x80", SYS_NUL_TERMINATED, u, 2), 2u);
    EXPECT_EQ(u[0], u'\0');  // the pair needs two units plus the NUL
    char16_t u3[3];
    // "a", the pair and "b" need 4 units. In 3 units, "a" and the pair would leave no room for the
    // NUL, so output stops after "a". "b" is not written even though one unit would hold it.
    EXPECT_EQ(sys_utf8_to_utf16("a\xf0\x9f\x98\x80"
                                "b",
                                SYS_NUL_TERMINATED, u3, 3),
              4u);
    EXPECT_EQ(std::u16string(u3), u"a");  // nothing after a character that did not fit

    char s[3] = {'x', 'x', 'x'};
    // "a" plus é needs 1 + 2 = 3 bytes. A 3-byte buffer holds only "a" and the NUL.
    EXPECT_EQ(sys_utf16_to_utf8(u"a\u00e9", SYS_NUL_TERMINATED, s, 3), 3u);
    EXPECT_STREQ(s, "a");
    // A null output with size zero only measures: 日 takes three UTF-8 bytes.
    EXPECT_EQ(sys_utf16_to_utf8(u"\u65e5", SYS_NUL_TERMINATED, nullptr, 0), 3u);
    // A null input counts as empty whatever length is passed.
    EXPECT_EQ(sys_utf8_to_utf16(nullptr, 5, nullptr, 0), 0u);
    // Even for a null input, the output receives a terminator, so the 'x' bytes left by the
    // earlier call are cleared.
    EXPECT_EQ(sys_utf16_to_utf8(nullptr, SYS_NUL_TERMINATED, s, 3), 0u);
    EXPECT_STREQ(s, "");
}

TEST(Codec, U16Length) {
    EXPECT_EQ(sys_u16len(nullptr), 0u);
    EXPECT_EQ(sys_u16len(u""), 0u);
    // The length counts UTF-16 units, not characters: "ab" plus a surrogate pair gives 4.
    EXPECT_EQ(sys_u16len(u"ab\U0001F600"), 4u);
}

}  // namespace
