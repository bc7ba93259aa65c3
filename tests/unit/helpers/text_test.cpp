// Text helpers: suffixes, leading and trailing bytes, trimming, tokens, markers.
#include <string>

#include <gtest/gtest.h>

#include "foundation/helpers.h"
#include "fixture.h"

namespace {

// The match is case-sensitive, and an empty suffix never matches, even against empty text. A null
// on either side gives false.
TEST(TextHelpers, EndsWith) {
    struct Case {
        const char *text;
        const char *suffix;
        bool expected;
    } cases[] = {
        {"file.info.gz", ".gz", true},
        {"file.info.gz", ".GZ", false},
        {"gz", "gz", true},
        {"z", "gz", false},
        {"", "", false},
        {"abc", "", false},
        {"", "a", false},
    };
    for (const Case &c : cases) {
        Str t(c.text);
        EXPECT_EQ(dstr_ends_with_cstr(t.get(), c.suffix), c.expected) << c.text << "|" << c.suffix;
    }
    Str t("abc");
    EXPECT_FALSE(dstr_ends_with_cstr(t.get(), nullptr));
    EXPECT_FALSE(dstr_ends_with_cstr(nullptr, "c"));
}

// With present true, the character is added only when absent; with false, just one copy is
// removed, so "//dir" becomes "/dir". Empty text stays empty in every case rather than becoming
// "/".
TEST(TextHelpers, LeadingAndTrailingChar) {
    struct Case {
        const char *text;
        bool leading;
        bool present;
        const char *expected;
    } cases[] = {
        {"dir", true, true, "/dir"},     {"/dir", true, true, "/dir"},
        {"/dir", true, false, "dir"},    {"//dir", true, false, "/dir"},
        {"dir", true, false, "dir"},     {"", true, true, ""},
        {"dir", false, true, "dir/"},    {"dir/", false, true, "dir/"},
        {"dir//", false, false, "dir/"}, {"dir", false, false, "dir"},
        {"", false, true, ""},
    };
    for (const Case &c : cases) {
        Str t(c.text);
        if (c.leading)
            dstr_set_leading_char(t.addr(), '/', c.present);
        else
            dstr_set_trailing_char(t.addr(), '/', c.present);
        EXPECT_EQ(t.text(), c.expected) << c.text << " " << c.leading << c.present;
    }
}

// b shares a's storage, and the test expects a to stay "dir", so the appended '/' reaches b alone.
TEST(TextHelpers, SetCharLeavesSharedCopyAlone) {
    Str a("dir"), b;
    dstr_assign_share(b.addr(), a.get());
    dstr_set_trailing_char(b.addr(), '/', true);
    EXPECT_EQ(a.text(), "dir");
    EXPECT_EQ(b.text(), "dir/");
}

// Mode 0 trims the start only, 1 the end only, and 2 both. Text made only of characters from the
// set is left as it is in every mode rather than emptied, and an empty set changes nothing.
TEST(TextHelpers, TrimChars) {
    struct Case {
        const char *text;
        const char *set;
        int mode;
        const char *expected;
    } cases[] = {
        {"   ", " ", 0, "   "},
        {"   ", " ", 1, "   "},
        {"   ", " ", 2, "   "},
        {"\"word\"", "\"", 2, "word"},
        {"\"word\"", "\"", 0, "word\""},
        {"\"word\"", "\"", 1, "\"word"},
        {" \t x \t ", " \t", 2, "x"},
        {"abc", "", 2, "abc"},
        {"", " ", 2, ""},
    };
    for (const Case &c : cases) {
        Str t(c.text);
        dstr_trim_chars(t.addr(), c.set, c.mode);
        EXPECT_EQ(t.text(), c.expected) << "[" << c.text << "] mode " << c.mode;
    }
}

// The first call passes the text and starts the walk. Later calls pass the empty block and
// continue from state, which holds what is left, delimiters included. Runs of delimiters are
// skipped, so no empty token is returned.
TEST(TextHelpers, NextTokenWalksTheText) {
    Str text(";;alpha;beta;;gamma;;"), state;
    const char *expected[] = {"alpha", "beta", "gamma"};
    Str first;
    *first.addr() = dstr_next_token_cstr(text.get(), ";", state.addr());
    EXPECT_EQ(first.text(), expected[0]);
    for (int i = 1; i < 3; ++i) {
        Str tok;
        *tok.addr() = dstr_next_token_cstr(dstr_empty_block, ";", state.addr());
        EXPECT_EQ(tok.text(), expected[i]);
    }
    // After "gamma", the state still holds the trailing ";;".
    EXPECT_EQ(state.text(), ";;");
    Str none;
    *none.addr() = dstr_next_token_cstr(dstr_empty_block, ";", state.addr());
    EXPECT_TRUE(dstr_is_empty(none.get()));
    EXPECT_EQ(state.text(), ";;");  // only delimiters left: state unchanged

    // A new input starts over, whatever the state held.
    Str again(" x y"), tok;
    *tok.addr() = dstr_next_token_cstr(again.get(), " ", state.addr());
    EXPECT_EQ(tok.text(), "x");
    EXPECT_EQ(state.text(), " y");

    // A fresh state is used so nothing from the walk above carries over.
    Str whole("a b"), all, st2;
    *all.addr() = dstr_next_token_cstr(whole.get(), "", st2.addr());
    EXPECT_EQ(all.text(), "a b");  // no delimiters: the whole text
}

// The first output is the text before the first ';'. The second is what follows the first '=' if
// there is one, otherwise what follows the ';', up to the next ';'. So "A;B=C=D;E" gives "A" and
// "C=D". Both outputs are overwritten, empty when their part is absent, and the status is 0 each
// time.
TEST(TextHelpers, SplitTwoAndKeyValue) {
    struct Case {
        const char *text;
        const char *first;
        const char *second;
    } kv[] = {
        {"A;B=D", "A", "D"},       {"A;B", "A", "B"}, {"A", "A", ""},
        {"A;B=C=D;E", "A", "C=D"}, {"", "", ""},
    };
    for (const Case &c : kv) {
        Str t(c.text), a("old"), b("old");
        EXPECT_EQ(dstr_split_semicolon_kv(t.get(), a.addr(), b.addr()), 0);
        EXPECT_EQ(a.text(), c.first) << c.text;
        EXPECT_EQ(b.text(), c.second) << c.text;
    }
    // Leading delimiters are skipped and runs of them collapse, and only the first two words are
    // kept, so "three" is dropped.
    Str t(" one  two three"), a, b;
    dstr_split_two(t.get(), a.addr(), b.addr(), " ");
    EXPECT_EQ(a.text(), "one");
    EXPECT_EQ(b.text(), "two");
}

// Both calls split at the first occurrence of the marker, so "a::b::c" gives "a" and "b::c". An
// empty side, a missing or empty marker, or a null output gives status 556 and leaves the output
// as "keep".
TEST(TextHelpers, BeforeAndAfterMarker) {
    struct Case {
        const char *text;
        const char *marker;
        int before_status;
        const char *before;
        int after_status;
        const char *after;
    } cases[] = {
        {"name=value", "=", 0, "name", 0, "value"}, {"a::b::c", "::", 0, "a", 0, "b::c"},
        {"=value", "=", 556, "keep", 0, "value"},   {"name=", "=", 0, "name", 556, "keep"},
        {"plain", "=", 556, "keep", 556, "keep"},   {"", "=", 556, "keep", 556, "keep"},
        {"x", "", 556, "keep", 556, "keep"},
    };
    for (const Case &c : cases) {
        Str t(c.text), before("keep"), after("keep");
        EXPECT_EQ(dstr_before(before.addr(), t.get(), c.marker), c.before_status) << c.text;
        EXPECT_EQ(before.text(), c.before) << c.text;
        EXPECT_EQ(dstr_after(after.addr(), t.get(), c.marker), c.after_status) << c.text;
        EXPECT_EQ(after.text(), c.after) << c.text;
    }
    Str t("a=b");
    EXPECT_EQ(dstr_before(nullptr, t.get(), "="), 556);
    EXPECT_EQ(dstr_after(nullptr, t.get(), "="), 556);
}

// dstr_cut_at_last_char drops everything from the last '%' on, even when that leaves nothing. The
// unless_first form keeps the text whole when that '%' is its first byte, so "%eth0" survives.
// Text without a '%' is unchanged by both.
TEST(TextHelpers, CutAtLastChar) {
    struct Case {
        const char *text;
        const char *cut;
        const char *cut_unless_first;
    } cases[] = {
        {"fe80::1%eth0", "fe80::1", "fe80::1"},
        {"%eth0", "", "%eth0"},
        {"a%b%c", "a%b", "a%b"},
        {"plain", "plain", "plain"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        Str a(c.text), b(c.text);
        dstr_cut_at_last_char(a.addr(), '%');
        dstr_cut_at_last_char_unless_first(b.addr(), '%');
        EXPECT_EQ(a.text(), c.cut) << c.text;
        EXPECT_EQ(b.text(), c.cut_unless_first) << c.text;
    }
}

}  // namespace
