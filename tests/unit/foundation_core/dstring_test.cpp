// Tests of DynString blocks: growth, sharing, copy on write, appending, comparison and formatting.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/dstring.h"
#include "foundation/dstring_int.h"
#include "held.h"

namespace {

// Each empty result checked here is the static block, marked by refcount -1 and capacity 0, and
// dstr_cstr on it still gives a readable "".
TEST(DstrEmpty, EveryEmptyResultIsTheStaticBlock) {
    EXPECT_EQ(dstr_new_cstr(""), dstr_empty_block);
    EXPECT_EQ(dstr_new_cstr(nullptr), dstr_empty_block);
    EXPECT_EQ(dstr_new_repeat('x', 0), dstr_empty_block);
    EXPECT_EQ(dstr_copy(dstr_empty_block), dstr_empty_block);
    EXPECT_EQ(dstr_copy(nullptr), dstr_empty_block);
    EXPECT_EQ(dstr_share(nullptr), dstr_empty_block);
    EXPECT_EQ(dstr_length(dstr_empty_block), 0u);
    ASSERT_NE(dstr_cstr(dstr_empty_block), nullptr);
    EXPECT_EQ(*dstr_cstr(dstr_empty_block), '\0');
    EXPECT_EQ(dstr_empty_block->refcount, -1);
    EXPECT_EQ(dstr_empty_block->capacity, 0u);

    DynString s = dstr_new_cstr("text");
    // Releasing a real block leaves the handle on the static block, not null.
    dstr_release(&s);
    EXPECT_EQ(s, dstr_empty_block);
    dstr_release(&s);  // releasing the static block changes nothing
    EXPECT_EQ(dstr_empty_block->refcount, -1);
    // A null handle pointer and a null handle are both ignored, and the null handle stays null.
    dstr_release(nullptr);
    DynString null_handle = nullptr;
    dstr_release(&null_handle);
    EXPECT_EQ(null_handle, nullptr);
}

// From these rows, the length plus one is rounded up to a multiple of 16 and then 3 is added: 15
// gives 16 + 3 = 19, 16 gives 32 + 3 = 35, and 1000 gives 1008 + 3 = 1011.
TEST(DstrGrowth, CapacityRule) {
    struct Row {
        size_t n, capacity;
    };
    for (Row r : std::vector<Row>{
             {1, 19}, {15, 19}, {16, 35}, {31, 35}, {32, 51}, {47, 51}, {48, 67}, {1000, 1011}}) {
        size_t cap = 0;
        ASSERT_TRUE(dstr_capacity_for(r.n, &cap));
        EXPECT_EQ(cap, r.capacity) << r.n;
    }
    size_t cap;
    // No capacity fits SIZE_MAX, so the call reports failure.
    EXPECT_FALSE(dstr_capacity_for(SIZE_MAX, &cap));
}

TEST(DstrGrowth, AppendingByteByByte) {
    // Capacity seen once the string has reached each length.
    struct Row {
        size_t length, capacity;
    };
    // The block grows only when the length reaches the capacity. 18 bytes still fit in 19, and the
    // 19th byte regrows it to the rule's value for 19, which is 35.
    const std::vector<Row> rows = {{1, 19},  {18, 19}, {19, 35}, {34, 35},
                                   {35, 51}, {50, 51}, {51, 67}};
    Held s;
    size_t next = 0;
    for (size_t len = 1; len <= 51; ++len) {
        ASSERT_TRUE(dstr_append_cstr(&s, "x"));
        ASSERT_EQ(dstr_length(s), len);
        if (next < rows.size() && rows[next].length == len) {
            EXPECT_EQ(s.s->capacity, rows[next].capacity) << len;
            ++next;
        }
    }
    EXPECT_EQ(next, rows.size());
    EXPECT_EQ(s.str(), std::string(51, 'x'));
}

TEST(DstrGrowth, ConstructorsUseTheRule) {
    Held a("abc");
    // "abc" is 3 bytes, so its capacity is 19; the 40 bytes below give 48 + 3 = 51.
    EXPECT_EQ(a.s->capacity, 19u);
    EXPECT_EQ(a.s->refcount, 1);
    Held b(dstr_new_repeat('z', 40));
    EXPECT_EQ(b.s->capacity, 51u);
    EXPECT_EQ(b.str(), std::string(40, 'z'));
    // dstr_copy makes a separate block with count 1 instead of sharing.
    Held c(dstr_copy(b));
    EXPECT_NE(c.s, b.s);
    EXPECT_EQ(c.s->refcount, 1);
    EXPECT_EQ(c.str(), b.str());
}

TEST(DstrShare, CountsAndStatic) {
    Held a("shared");
    Held b(dstr_share(a));
    // Sharing hands out the same block and adds one to its count; dstr_release takes that
    // reference back.
    EXPECT_EQ(b.s, a.s);
    EXPECT_EQ(a.s->refcount, 2);
    dstr_release(&b);
    EXPECT_EQ(a.s->refcount, 1);
    EXPECT_EQ(dstr_share(dstr_empty_block), dstr_empty_block);
    EXPECT_EQ(dstr_empty_block->refcount, -1);

    // A private block cleared to length 0 is not handed out: sharing an empty string is static.
    Held c("x");
    ASSERT_TRUE(dstr_clear(&c));
    EXPECT_NE(c.s, dstr_empty_block);
    // Sharing goes by length, not by identity: c keeps its private empty block, but sharing it
    // gives the static block.
    EXPECT_EQ(dstr_share(c), dstr_empty_block);
}

TEST(DstrShare, LimitOfReferences) {
    Held a("limit");
    // At DSTR_REFCOUNT_MAX, share does not add a count: it returns the static block and leaves the
    // count as it is. dstr_assign_share likewise gives the target the static block.
    a.s->refcount = DSTR_REFCOUNT_MAX;
    EXPECT_EQ(dstr_share(a), dstr_empty_block);
    EXPECT_EQ(a.s->refcount, DSTR_REFCOUNT_MAX);
    Held target("old");
    dstr_assign_share(&target, a);
    EXPECT_EQ(target.s, dstr_empty_block);
    EXPECT_EQ(a.s->refcount, DSTR_REFCOUNT_MAX);
    // One below the limit still shares, and reaches it.
    a.s->refcount = DSTR_REFCOUNT_MAX - 1;
    DynString b = dstr_share(a);
    EXPECT_EQ(b, a.s);
    EXPECT_EQ(a.s->refcount, DSTR_REFCOUNT_MAX);
    a.s->refcount = 1;
}

TEST(DstrAssign, ShareCopyCstr) {
    Held a("alpha");
    Held t("target");
    dstr_assign_share(&t, a);
    EXPECT_EQ(t.s, a.s);
    EXPECT_EQ(a.s->refcount, 2);
    dstr_assign_share(&t, a);  // already holds it: no second count
    EXPECT_EQ(a.s->refcount, 2);
    // A null source leaves the target unchanged, and a null target is ignored.
    dstr_assign_share(&t, nullptr);
    EXPECT_EQ(t.s, a.s);
    dstr_assign_share(nullptr, a);

    Held c("zzz");
    ASSERT_TRUE(dstr_assign_copy(&c, a));
    EXPECT_NE(c.s, a.s);
    EXPECT_EQ(c.str(), "alpha");
    EXPECT_EQ(c.s->refcount, 1);
    DynString before = c.s;
    EXPECT_TRUE(dstr_assign_copy(&c, c));  // own block: unchanged
    EXPECT_EQ(c.s, before);
    EXPECT_EQ(c.str(), "alpha");
    // Copying an empty string puts the target on the static block.
    EXPECT_TRUE(dstr_assign_copy(&c, dstr_empty_block));
    EXPECT_EQ(c.s, dstr_empty_block);
    EXPECT_FALSE(dstr_assign_copy(&c, nullptr));
    EXPECT_FALSE(dstr_assign_copy(nullptr, a));

    Held d("keep");
    // A null text leaves the old text in place.
    dstr_assign_cstr(&d, nullptr);
    EXPECT_EQ(d.str(), "keep");
    dstr_assign_cstr(&d, "replaced text");
    EXPECT_EQ(d.str(), "replaced text");
    dstr_assign_cstr(&d, "");
    EXPECT_EQ(d.str(), "");
}

TEST(DstrClear, SharedAndPrivate) {
    Held a("some text here");
    Held b(dstr_share(a));
    // Clearing a shared block gives b a new private empty block, not the static one, and removes
    // b's reference from a.
    ASSERT_TRUE(dstr_clear(&b));
    EXPECT_EQ(a.str(), "some text here");
    EXPECT_EQ(dstr_length(b), 0u);
    EXPECT_NE(b.s, dstr_empty_block);
    EXPECT_EQ(b.s->refcount, 1);
    EXPECT_EQ(a.s->refcount, 1);
    size_t cap = a.s->capacity;
    // Clearing a private block keeps its capacity and puts the terminating NUL at 0.
    ASSERT_TRUE(dstr_clear(&a));
    EXPECT_EQ(a.s->capacity, cap);
    EXPECT_EQ(*dstr_cstr(a), '\0');
    Held e;
    EXPECT_TRUE(dstr_clear(&e));
    EXPECT_EQ(e.s, dstr_empty_block);
    EXPECT_FALSE(dstr_clear(nullptr));
}

TEST(DstrAppend, RangeRules) {
    Held s("abc");
    DynString before = s.s;
    // The arguments are source, offset, count and source length. A zero length or zero count
    // succeeds without touching the block, an offset at or past the length fails, and a count past
    // the end is cut to the rest.
    EXPECT_TRUE(dstr_append_range(&s, "xyz", 0, 3, 0));  // empty source
    EXPECT_TRUE(dstr_append_range(&s, "xyz", 1, 0, 3));  // count 0
    EXPECT_EQ(s.s, before);
    EXPECT_EQ(s.str(), "abc");
    EXPECT_FALSE(dstr_append_range(&s, "xyz", 3, 1, 3));  // offset at the length
    EXPECT_FALSE(dstr_append_range(&s, "xyz", 9, 1, 3));
    EXPECT_TRUE(dstr_append_range(&s, "xyz", 1, 100, 3));  // count cut to the rest
    EXPECT_EQ(s.str(), "abcyz");
    EXPECT_TRUE(dstr_append_cstr_range(&s, "0123", 2, 1));
    EXPECT_EQ(s.str(), "abcyz2");
    EXPECT_FALSE(dstr_append_cstr_range(&s, "0123", 4, 1));
    // Appending bytes keeps the embedded NUL, so the length becomes 8.
    EXPECT_TRUE(dstr_append_bytes(&s, "\0!", 2));
    EXPECT_EQ(s.str(), std::string("abcyz2\0!", 8));
    Held other("++");
    EXPECT_TRUE(dstr_append_str(&s, other));
    // Only one byte of "++" remains after offset 1, so the count of 5 is cut to 1.
    EXPECT_TRUE(dstr_append_str_range(&s, other, 1, 5));
    EXPECT_EQ(s.str(), std::string("abcyz2\0!+++", 11));
    // A repeat count of 0 fails, unlike a zero count in the range functions.
    EXPECT_FALSE(dstr_append_repeat(&s, '-', 0));
    EXPECT_TRUE(dstr_append_repeat(&s, '-', 3));
    EXPECT_EQ(s.str().substr(11), "---");
    EXPECT_FALSE(dstr_append_cstr(&s, nullptr));
    EXPECT_FALSE(dstr_append_str(&s, nullptr));
    EXPECT_FALSE(dstr_append_cstr(nullptr, "x"));
    DynString null_handle = nullptr;
    EXPECT_FALSE(dstr_append_cstr(&null_handle, "x"));
}

// Every change to a shared block leaves the other holder's text alone.
struct CowCase {
    const char *name;
    std::function<void(DynString *)> change;
    std::string expected;
};

class DstrCopyOnWrite : public ::testing::TestWithParam<CowCase> {};

void PrintTo(const CowCase &c, std::ostream *os) {
    *os << c.name;
}

// a and b share one block with count 2. Whatever the change does to b, a must keep its text and
// end with count 1, and b must hold a block of its own unless it ended on the static block.
TEST_P(DstrCopyOnWrite, OtherHolderKeepsText) {
    const std::string original = " Hello\tWorld ";
    Held a(original.c_str());
    Held b(dstr_share(a));
    ASSERT_EQ(a.s->refcount, 2);
    GetParam().change(&b);
    EXPECT_EQ(a.str(), original);
    EXPECT_EQ(b.str(), GetParam().expected);
    EXPECT_EQ(a.s->refcount, 1);
    if (b.s != dstr_empty_block) {
        EXPECT_EQ(b.s->refcount, 1);
    }
}

// append_fits adds one byte to 13 inside capacity 19, so the copy is made even when no growth is
// needed. replace_cstr, replace_char and remove, with last argument 1, change every match.
// erase(0, 7) drops " Hello\t", and replace_range_cstr(1, 5) swaps "Hello" for "Bye". The last
// lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Changes, DstrCopyOnWrite,
    ::testing::Values(
        CowCase{"append_fits", [](DynString *s) { dstr_append_cstr(s, "!"); }, " Hello\tWorld !"},
        CowCase{"append_grows", [](DynString *s) { dstr_append_repeat(s, '.', 30); },
                " Hello\tWorld " + std::string(30, '.')},
        CowCase{"clear", [](DynString *s) { dstr_clear(s); }, ""},
        CowCase{"assign_cstr", [](DynString *s) { dstr_assign_cstr(s, "new"); }, "new"},
        CowCase{"set_char", [](DynString *s) { dstr_set_char(s, 0, '_'); }, "_Hello\tWorld "},
        CowCase{"to_upper", [](DynString *s) { dstr_to_upper(s); }, " HELLO\tWORLD "},
        CowCase{"to_lower", [](DynString *s) { dstr_to_lower(s); }, " hello\tworld "},
        CowCase{"replace_controls", [](DynString *s) { dstr_replace_controls(s, '#'); },
                " Hello#World "},
        CowCase{"trim_right", [](DynString *s) { dstr_trim_right(s); }, " Hello\tWorld"},
        CowCase{"trim_left", [](DynString *s) { dstr_trim_left(s); }, "Hello\tWorld "},
        CowCase{"insert", [](DynString *s) { dstr_insert_cstr(s, 1, ">>"); }, " >>Hello\tWorld "},
        CowCase{"erase", [](DynString *s) { dstr_erase(s, 0, 7); }, "World "},
        CowCase{"truncate", [](DynString *s) { dstr_truncate(s, 6); }, " Hello"},
        CowCase{"replace_range", [](DynString *s) { dstr_replace_range_cstr(s, 1, 5, "Bye"); },
                " Bye\tWorld "},
        CowCase{"replace_cstr", [](DynString *s) { dstr_replace_cstr(s, "o", "0", 1); },
                " Hell0\tW0rld "},
        CowCase{"replace_char", [](DynString *s) { dstr_replace_char(s, 'l', 'L', 1); },
                " HeLLo\tWorLd "},
        CowCase{"remove", [](DynString *s) { dstr_remove_cstr(s, "l", 1); }, " Heo\tWord "},
        CowCase{"format", [](DynString *s) { dstr_format(s, "%d", 42); }, "42"}),
    [](const auto &info) { return std::string(info.param.name); });

// A string's own text as the source of a change to it: the result must be
// what a separate copy of that text would give. Lengths are chosen so that
// the block has to grow (and move) during the change.
struct SelfCase {
    // A change whose source text points into the block being changed, together with the result a
    // separate copy of that text would give.
    const char *name;
    std::function<void(DynString *)> change;
    std::string expected;
};

void PrintTo(const SelfCase &c, std::ostream *os) {
    *os << c.name;
}

class DstrOwnText : public ::testing::TestWithParam<SelfCase> {};

// At 17 bytes in capacity 19, adding 17 more bytes needs a larger block, so the source pointer
// from dstr_cstr points into the block that is being grown while the change runs.
TEST_P(DstrOwnText, GivesTheRightText) {
    Held s("0123456789abcdefg");  // 17 bytes, capacity 19
    ASSERT_EQ(s.s->refcount, 1);
    GetParam().change(&s);
    EXPECT_EQ(s.str(), GetParam().expected);
}

// The starting text, used to build the expected results.
const std::string k17 = "0123456789abcdefg";
// Worked cases: append_str_range(5, 12) copies "56789abcdefg", and insert_range(0, src, 10, 7, 17)
// inserts the 7 bytes from offset 10, "abcdefg". replace_range(0, 1, src, 17) swaps the first byte
// for all 17, replace_cstr with the pattern at offset 16 replaces "g" with the whole text, and
// remove_bytes(src, 3, 1) removes "012".
INSTANTIATE_TEST_SUITE_P(
    Aliasing, DstrOwnText,
    ::testing::Values(
        SelfCase{"format_own_text", [](DynString *s) { dstr_format(s, "%s!", dstr_cstr(*s)); },
                 k17 + "!"},
        SelfCase{"format_own_text_twice",
                 [](DynString *s) { dstr_format(s, "[%s|%s]", dstr_cstr(*s), dstr_cstr(*s)); },
                 "[" + k17 + "|" + k17 + "]"},
        SelfCase{"assign_own_text", [](DynString *s) { dstr_assign_cstr(s, dstr_cstr(*s)); }, k17},
        SelfCase{"assign_own_suffix", [](DynString *s) { dstr_assign_cstr(s, dstr_cstr(*s) + 10); },
                 "abcdefg"},
        SelfCase{"append_self", [](DynString *s) { dstr_append_str(s, *s); }, k17 + k17},
        SelfCase{"append_own_cstr", [](DynString *s) { dstr_append_cstr(s, dstr_cstr(*s)); },
                 k17 + k17},
        SelfCase{"append_own_range", [](DynString *s) { dstr_append_str_range(s, *s, 5, 12); },
                 k17 + "56789abcdefg"},
        SelfCase{"insert_own_text", [](DynString *s) { dstr_insert_cstr(s, 3, dstr_cstr(*s)); },
                 "012" + k17 + "3456789abcdefg"},
        SelfCase{"insert_own_tail",
                 [](DynString *s) { dstr_insert_range(s, 0, dstr_cstr(*s), 10, 7, 17); },
                 "abcdefg" + k17},
        SelfCase{"replace_range_own",
                 [](DynString *s) { dstr_replace_range(s, 0, 1, dstr_cstr(*s), 17); },
                 k17 + "123456789abcdefg"},
        SelfCase{"replace_with_own_text",
                 [](DynString *s) { dstr_replace_cstr(s, dstr_cstr(*s) + 16, dstr_cstr(*s), 1); },
                 "0123456789abcdef" + k17},
        SelfCase{"remove_own_prefix",
                 [](DynString *s) { dstr_remove_bytes(s, dstr_cstr(*s), 3, 1); },
                 "3456789abcdefg"}),
    [](const auto &info) { return std::string(info.param.name); });

// Bytes compare as unsigned, so 0x80 is above 0x7f. The nocase functions return 0 for equal and -1
// otherwise, and fold only ASCII letters: 0xC4 and 0xE4 differ, and so do '[' and '{'.
TEST(DstrCompare, EqualityAndOrder) {
    struct Row {
        const char *a, *b;
        int sign;  // expected sign of dstr_compare
        int nocase;
    };
    const std::vector<Row> rows = {
        {"abc", "abc", 0, 0},      {"abc", "ab", -1, -1},    {"b", "ab", -1, -1},
        {"abc", "abd", -1, -1},    {"abd", "abc", 1, -1},    {"\x80", "\x7f", 1, -1},
        {"HeLLo", "hello", -1, 0}, {"\xc4", "\xe4", -1, -1}, {"", "", 0, 0},
        {"A1[", "a1{", -1, -1}};
    for (const Row &r : rows) {
        Held a(r.a), b(r.b);
        int c = dstr_compare(a, b);
        EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, r.sign) << r.a << " vs " << r.b;
        // Strings of different length compare as -1 in either order, whatever their bytes, e.g.
        // "b" against "ab".
        if (std::strlen(r.a) != std::strlen(r.b)) {
            EXPECT_EQ(c, -1);
        }
        EXPECT_EQ(dstr_compare_cstr(a, r.b) == 0, r.sign == 0);
        EXPECT_EQ(dstr_equals_nocase(a, b), r.nocase) << r.a << " vs " << r.b;
        EXPECT_EQ(dstr_equals_nocase_cstr(a, r.b), r.nocase);
    }
    Held x("x");
    // A null argument on either side gives -1.
    EXPECT_EQ(dstr_compare(x, nullptr), -1);
    EXPECT_EQ(dstr_compare(nullptr, x), -1);
    EXPECT_EQ(dstr_compare_cstr(x, nullptr), -1);
    EXPECT_EQ(dstr_equals_nocase_cstr(nullptr, "x"), -1);
    // The last argument 1 asks for a case-blind comparison; two null inputs of length zero are
    // equal.
    EXPECT_EQ(dstr_compare_bytes("ab", 2, "AB", 2, 1), 0);
    EXPECT_EQ(dstr_compare_bytes(nullptr, 0, nullptr, 0, 0), 0);
}

TEST(DstrAccess, Readers) {
    Held s("ab");
    EXPECT_EQ(dstr_char_at(s, 1), 'b');
    // Index 2 is the position of the terminator and reads as '\0'; a null string reads '\0' as
    // well.
    EXPECT_EQ(dstr_char_at(s, 2), '\0');
    EXPECT_EQ(dstr_char_at(nullptr, 0), '\0');
    // A null string has length DSTR_NPOS and a null text pointer, and counts as empty.
    EXPECT_EQ(dstr_length(nullptr), DSTR_NPOS);
    EXPECT_EQ(dstr_cstr(nullptr), nullptr);
    EXPECT_TRUE(dstr_is_empty(nullptr));
    EXPECT_TRUE(dstr_is_empty(dstr_empty_block));
    EXPECT_FALSE(dstr_is_empty(s));
    for (int c = 0; c < 256; ++c) {
        // Only tab, LF, VT, FF, CR and space count, so bytes from 128 upward, passed as char, are
        // not spaces.
        bool expected = c == 32 || (c >= 9 && c <= 13);
        EXPECT_EQ(dstr_is_space(static_cast<char>(c)), expected) << c;
    }
}

TEST(DstrFormat, BufferBoundaries) {
    // Lengths around 1024 and 2048 bytes and far beyond; the final 'E' would show if the last byte
    // were lost.
    for (size_t n : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2047},
                     size_t{2048}, size_t{100000}}) {
        std::string text(n, 'q');
        if (n) text[n - 1] = 'E';
        // The earlier text "previous" must be replaced, not appended to.
        Held s("previous");
        ASSERT_TRUE(dstr_format(&s, "%s", text.c_str())) << n;
        EXPECT_EQ(dstr_length(s), n);
        EXPECT_EQ(s.str(), text);
    }
}

TEST(DstrFormat, LargestOutputAndFailure) {
    Held s("previous");
    // The largest buffer is 8 MiB, NUL included.
    ASSERT_TRUE(dstr_format(&s, "%*d", static_cast<int>(DSTR_FORMAT_MAX - 1), 7));
    EXPECT_EQ(dstr_length(s), DSTR_FORMAT_MAX - 1);
    EXPECT_EQ(dstr_char_at(s, DSTR_FORMAT_MAX - 2), '7');
    // One more character does not fit: the call fails and leaves the string empty.
    EXPECT_FALSE(dstr_format(&s, "%*d", static_cast<int>(DSTR_FORMAT_MAX), 7));
    EXPECT_EQ(dstr_length(s), 0u);
    // 9000000 bytes exceed the 8 MiB limit (8388608) and fail the same way.
    EXPECT_FALSE(dstr_format(&s, "%*d", 9000000, 7));
    EXPECT_EQ(dstr_length(s), 0u);
}

TEST(DstrFormat, DialectAndChecks) {
    Held s;
    // %I64d and %I64u take 64-bit values, and %ls takes a UTF-16 string that comes out as UTF-8,
    // so U+00E9 becomes C3 A9.
    ASSERT_TRUE(dstr_format(&s, "%I64d/%I64u/%ld/%ls", INT64_MIN, UINT64_MAX, -5, u"\u00e9"));
    EXPECT_EQ(s.str(), "-9223372036854775808/18446744073709551615/-5/\xc3\xa9");
    // The output ends at its first NUL.
    ASSERT_TRUE(dstr_format(&s, "ab%ccd", 0));
    EXPECT_EQ(s.str(), "ab");
    // An empty result succeeds with length 0.
    ASSERT_TRUE(dstr_format(&s, "%s", ""));
    EXPECT_EQ(dstr_length(s), 0u);
    EXPECT_FALSE(dstr_format(nullptr, "x"));
    EXPECT_FALSE(dstr_format(&s, nullptr));
    DynString null_handle = nullptr;
    EXPECT_FALSE(dstr_format(&null_handle, "x"));
}

TEST(DstrBlock, Primitives) {
    DynString h = dstr_empty_block;
    // A zero length or a null handle pointer fails.
    EXPECT_FALSE(dstr_block_alloc(&h, 0));
    EXPECT_FALSE(dstr_block_alloc(nullptr, 4));
    // 20 bytes get capacity 32 + 3 = 35 by the rule, and the byte after them is NUL.
    ASSERT_TRUE(dstr_block_alloc(&h, 20));
    EXPECT_EQ(h->length, 20u);
    EXPECT_EQ(h->capacity, 35u);
    EXPECT_EQ(dstr_cstr(h)[20], '\0');
    dstr_release(&h);

    // The capacity must be at least the length, and neither may be 0; with 4 and 4 the capacity is
    // taken as given.
    EXPECT_FALSE(dstr_block_alloc_cap(&h, 5, 4));
    EXPECT_FALSE(dstr_block_alloc_cap(&h, 0, 4));
    EXPECT_FALSE(dstr_block_alloc_cap(&h, 4, 0));
    ASSERT_TRUE(dstr_block_alloc_cap(&h, 4, 4));
    EXPECT_EQ(h->capacity, 4u);
    dstr_release(&h);

    // The static block and shared blocks never move.
    EXPECT_FALSE(dstr_block_realloc(&h, 100));
    Held a("abc");
    Held b(dstr_share(a));
    // b shares a's block, so that block cannot move either.
    EXPECT_FALSE(dstr_block_realloc(&b, 100));

    // Reserving over a shared block drops one reference of it.
    ASSERT_TRUE(dstr_reserve_empty(&b, 50));
    EXPECT_NE(b.s, a.s);
    EXPECT_EQ(b.s->refcount, 1);
    EXPECT_EQ(b.s->length, 0u);
    // 50 gives 64 + 3 = 67. a keeps "abc" and is back to count 1.
    EXPECT_EQ(b.s->capacity, 67u);
    EXPECT_EQ(a.s->refcount, 1);
    EXPECT_EQ(a.str(), "abc");
    // A private block keeps its capacity unless n exceeds it.
    ASSERT_TRUE(dstr_reserve_empty(&a, 10));
    EXPECT_EQ(a.s->capacity, 19u);
    EXPECT_EQ(dstr_length(a), 0u);
    ASSERT_TRUE(dstr_reserve_empty(&a, 100));
    // 100 gives 112 + 3 = 115.
    EXPECT_EQ(a.s->capacity, 115u);
    // A size of zero fails.
    EXPECT_FALSE(dstr_reserve_empty(&a, 0));
    Held e;
    // Reserving on the static block gives a writable block of its own. The test then writes "xyz"
    // with its NUL and sets the length by hand.
    ASSERT_TRUE(dstr_reserve_empty(&e, 3));
    EXPECT_NE(e.s, dstr_empty_block);
    std::memcpy(dstr_text(e), "xyz", 4);
    e.s->length = 3;
    EXPECT_EQ(e.str(), "xyz");

    DynString st = dstr_empty_block;
    // Unsharing the static block succeeds and leaves the handle on it.
    EXPECT_TRUE(dstr_unshare(&st));
    EXPECT_EQ(st, dstr_empty_block);
    EXPECT_FALSE(dstr_unshare(nullptr));
}

TEST(DstrBlock, OverflowFails) {
    Held s("abc");
    ASSERT_TRUE(dstr_append_cstr(&s, "x"));
    // Adding SIZE_MAX bytes overflows the size and fails, leaving "abcx" unchanged.
    EXPECT_FALSE(dstr_append_repeat(&s, 'x', SIZE_MAX));
    EXPECT_FALSE(dstr_insert_repeat(&s, 0, 'x', SIZE_MAX));
    EXPECT_EQ(s.str(), "abcx");
    DynString h = dstr_empty_block;
    // The allocation fails and the handle stays on the static block.
    EXPECT_FALSE(dstr_block_alloc(&h, SIZE_MAX - 8));
    EXPECT_EQ(h, dstr_empty_block);
}

}  // namespace
