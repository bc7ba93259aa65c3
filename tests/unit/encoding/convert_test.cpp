// Tests of the foundation's conversions between UTF-8, UTF-16 and code pages.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "foundation/dstring.h"
#include "foundation/encoding.h"
#include "foundation/status.h"

namespace {

struct WideCase {
    const char *name;
    const char *utf8;
    std::u16string utf16;
};

// Each invalid byte becomes one U+FFFD, as does a sequence cut off at the end. The overlong pair
// gives two and the encoded surrogate three, so each byte of a rejected sequence is replaced on
// its own.
TEST(ConvertTest, Utf8ToWide) {
    const WideCase cases[] = {
        {"empty", "", u""},
        {"ascii", "abc", u"abc"},
        {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"astral becomes a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"invalid byte",
         "a\xFF"
         "b",
         u"a\uFFFDb"},
        {"cut sequence at the end", "x\xE2\x82", u"x\uFFFD"},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    };
    for (const WideCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer starts as a non-null value that is not a heap block, so the test does not
        // depend on the caller clearing it first.
        char16_t *wide = reinterpret_cast<char16_t *>(&wide);
        ASSERT_EQ(enc_utf8_to_wide(&wide, c.utf8), 0);
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(std::u16string(wide), c.utf16);
        mem_free(wide);

        // The DynString entry point must give the same UTF-16 as the C-string one for the same
        // bytes.
        DynString s = dstr_new_cstr(c.utf8);
        wide = nullptr;
        ASSERT_EQ(enc_str_to_wide(&wide, s), 0);
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(std::u16string(wide), c.utf16);
        mem_free(wide);
        dstr_release(&s);
    }
}

// A null source returns EINVAL and sets the output pointer to null. A null output pointer is
// refused with EINVAL too.
TEST(ConvertTest, Utf8ToWideRefusesNullArguments) {
    char16_t sentinel = u'x';
    char16_t *wide = &sentinel;
    EXPECT_EQ(enc_utf8_to_wide(nullptr, "a"), EINVAL);
    EXPECT_EQ(enc_utf8_to_wide(&wide, nullptr), EINVAL);
    EXPECT_EQ(wide, nullptr);
    wide = &sentinel;
    EXPECT_EQ(enc_str_to_wide(&wide, nullptr), EINVAL);
    EXPECT_EQ(wide, nullptr);
    EXPECT_EQ(enc_str_to_wide(nullptr, dstr_empty_block), EINVAL);
}

struct AssignCase {
    const char *name;
    std::u16string utf16;
    std::string utf8;
};

// Each lone surrogate, high or low, becomes the three UTF-8 bytes of U+FFFD. A valid pair becomes
// one four-byte sequence.
TEST(ConvertTest, AssignWide) {
    const AssignCase cases[] = {
        {"ascii", u"plain", "plain"},
        {"bmp", u"\u00E9\u20AC\u65E5", "\xC3\xA9\xE2\x82\xAC\xE6\x97\xA5"},
        {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", std::u16string(u"a") + char16_t(0xD83D) + u"b",
         "a\xEF\xBF\xBD"
         "b"},
        {"lone low surrogate", std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},
        {"empty", u"", ""},
    };
    for (const AssignCase &c : cases) {
        SCOPED_TRACE(c.name);
        DynString s = dstr_new_cstr("old text");
        // A second holder of the same text must keep "old text" after the assignment. This shows
        // that the assignment gives s its own block instead of writing into the shared one.
        DynString other = dstr_share(s);
        ASSERT_EQ(dstr_assign_wide(&s, c.utf16.c_str()), 0);
        EXPECT_EQ(std::string(dstr_cstr(s), dstr_length(s)), c.utf8);
        EXPECT_STREQ(dstr_cstr(other), "old text");  // the other holder keeps its text
        // An empty result leaves s as the shared empty block itself, not a new empty string.
        if (c.utf8.empty()) {
            EXPECT_EQ(s, dstr_empty_block);
        }
        dstr_release(&s);
        dstr_release(&other);
    }
}

// Either argument being null gives EINVAL, and the handle keeps its old text.
TEST(ConvertTest, AssignWideOfNullLeavesTheHandle) {
    DynString s = dstr_new_cstr("kept");
    EXPECT_EQ(dstr_assign_wide(&s, nullptr), EINVAL);
    EXPECT_STREQ(dstr_cstr(s), "kept");
    EXPECT_EQ(dstr_assign_wide(nullptr, u"x"), EINVAL);
    dstr_release(&s);
}

struct PageCase {
    const char *name;
    unsigned page;
    const char *input;
    const char *utf8;
};

// Single-byte pages map each byte to one character, while page 932 reads byte pairs. A lone lead
// byte at the end, or a high byte on the ASCII page, becomes U+FFFD. On page 65001 invalid bytes
// are replaced and valid four-byte sequences pass as they are.
TEST(ConvertTest, CodepageToUtf8) {
    const PageCase cases[] = {
        {"latin1", 28591, "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"cp1252 euro", 1252, "\x80", "\xE2\x82\xAC"},
        {"koi8-r", 20866, "\xF6", "\xD0\x96"},
        {"shift_jis", 932, "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"shift_jis cut", 932, "\x81", "\xEF\xBF\xBD"},
        {"ascii page high byte", 20127, "\xE9", "\xEF\xBF\xBD"},
        {"utf-8 invalid byte", 65001, "a\xFF", "a\xEF\xBF\xBD"},
        {"utf-8 astral", 65001, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"empty", 1252, "", ""},
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.name);
        char *utf8 = nullptr;
        ASSERT_EQ(enc_codepage_to_utf8(&utf8, c.input, c.page), 0);
        ASSERT_NE(utf8, nullptr);
        EXPECT_STREQ(utf8, c.utf8);
        mem_free(utf8);
    }
}

// The text is plain ASCII, so it comes back unchanged whatever the system page is.
TEST(ConvertTest, CodepageToUtf8OfTheSystemPage) {
    char *utf8 = nullptr;
    ASSERT_EQ(enc_codepage_to_utf8(&utf8, "No such file", CP_ACP), 0);
    EXPECT_STREQ(utf8, "No such file");
    mem_free(utf8);
}

// A null input or an unknown page gives FND_ERR_CONVERSION and clears the output pointer, while a
// null output pointer gives EINVAL.
TEST(ConvertTest, CodepageToUtf8Failures) {
    char sentinel = 'x';
    char *utf8 = &sentinel;
    EXPECT_EQ(enc_codepage_to_utf8(&utf8, nullptr, 1252), FND_ERR_CONVERSION);
    EXPECT_EQ(utf8, nullptr);
    utf8 = &sentinel;
    EXPECT_EQ(enc_codepage_to_utf8(&utf8, "abc", 12345), FND_ERR_CONVERSION);
    EXPECT_EQ(utf8, nullptr);
    EXPECT_EQ(enc_codepage_to_utf8(nullptr, "abc", 1252), EINVAL);
}

// Freeing null must be harmless, and a block from mem_alloc goes back through mem_free.
TEST(ConvertTest, MemFreeOfNullDoesNothing) {
    mem_free(nullptr);
    void *p = mem_alloc(16);
    ASSERT_NE(p, nullptr);
    mem_free(p);
}

}  // namespace
