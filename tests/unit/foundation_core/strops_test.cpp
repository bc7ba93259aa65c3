// Tests of the DynString searching, editing, trimming, parsing and tokenizing operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/dstring.h"
#include "held.h"

namespace {

// Short name for the not-found index used in the tables below.
constexpr size_t NPOS = DSTR_NPOS;

// One search case: the function receives the handle built from text, and its result must equal
// expected. The name labels the generated test.
struct SearchCase {
    const char *name;
    const char *text;
    std::function<size_t(DynString)> search;
    size_t expected;
};

// Lets gtest print a case by its name instead of dumping the bytes of the std::function.
void PrintTo(const SearchCase &c, std::ostream *os) {
    *os << c.name;
}

class DstrSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(DstrSearch, Finds) {
    Held s(GetParam().text);
    EXPECT_EQ(GetParam().search(s), GetParam().expected);
}

// Built during static initialization and alive for the whole run, so the lambdas below can refer
// to them.
Held kNeedleAb("ab");
// The literal holds two bytes, a slash and a backslash.
Held kSetSlash("/\\");

// Rules set by these cases. Forward searches fail when the start is at or past the length, or when
// the needle or set is empty. rfind_char accepts a start equal to the length ("a.b.c." from 6
// finds 5) but not beyond it. rfind_cstr finds a match beginning at or before the start, but fails
// with a start equal to the length. The "not_of" searches with an empty set return the start
// itself. count_char on null gives NPOS.
INSTANTIATE_TEST_SUITE_P(
    Searches, DstrSearch,
    ::testing::Values(
        SearchCase{"find", "xxabxab", [](DynString s) { return dstr_find(s, 0, kNeedleAb); }, 2},
        SearchCase{"find_from", "xxabxab", [](DynString s) { return dstr_find(s, 3, kNeedleAb); },
                   5},
        SearchCase{"find_at_end", "xxabxab", [](DynString s) { return dstr_find(s, 5, kNeedleAb); },
                   5},
        SearchCase{"find_start_past", "xxab",
                   [](DynString s) { return dstr_find(s, 4, kNeedleAb); }, NPOS},
        SearchCase{"find_empty_needle", "xxab",
                   [](DynString s) { return dstr_find(s, 0, dstr_empty_block); }, NPOS},
        SearchCase{"find_needle_longer", "a",
                   [](DynString s) { return dstr_find_cstr(s, 0, "ab"); }, NPOS},
        SearchCase{"find_cstr", "path/to/file",
                   [](DynString s) { return dstr_find_cstr(s, 0, "/to"); }, 4},
        SearchCase{"find_bytes_nul", "",
                   [](DynString) {
                       // The bytes are appended with an explicit length because a C string would
                       // stop at the first NUL. In a,\0,b,\0,c the pair \0c begins at index 3.
                       Held t;
                       dstr_append_bytes(&t, "a\0b\0c", 5);
                       return dstr_find_bytes(t, 0, "\0c", 2);
                   },
                   3},
        SearchCase{"find_bytes_zero", "abc",
                   [](DynString s) { return dstr_find_bytes(s, 0, "a", 0); }, NPOS},
        SearchCase{"find_char", "a.b.c", [](DynString s) { return dstr_find_char(s, 2, '.'); }, 3},
        SearchCase{"find_char_none", "abc", [](DynString s) { return dstr_find_char(s, 0, '.'); },
                   NPOS},
        SearchCase{"rfind_char_from_length", "a.b.c.",
                   [](DynString s) { return dstr_rfind_char(s, 6, '.'); }, 5},
        SearchCase{"rfind_char_index0", "/abc",
                   [](DynString s) { return dstr_rfind_char(s, 3, '/'); }, 0},
        SearchCase{"rfind_char_beyond", "abc",
                   [](DynString s) { return dstr_rfind_char(s, 4, 'a'); }, NPOS},
        SearchCase{"rfind_char_empty", "", [](DynString s) { return dstr_rfind_char(s, 0, 'a'); },
                   NPOS},
        SearchCase{"rfind_cstr", "abXabXab",
                   [](DynString s) { return dstr_rfind_cstr(s, 7, "ab"); }, 6},
        SearchCase{"rfind_cstr_start", "abXabXab",
                   [](DynString s) { return dstr_rfind_cstr(s, 5, "ab"); }, 3},
        SearchCase{"rfind_cstr_index0", "abXXX",
                   [](DynString s) { return dstr_rfind_cstr(s, 4, "ab"); }, 0},
        SearchCase{"rfind_cstr_at_length", "abab",
                   [](DynString s) { return dstr_rfind_cstr(s, 4, "ab"); }, NPOS},
        SearchCase{"first_of", "a/b\\c",
                   [](DynString s) { return dstr_find_first_of(s, kSetSlash, 0); }, 1},
        SearchCase{"first_of_from", "a/b\\c",
                   [](DynString s) { return dstr_find_first_of(s, kSetSlash, 2); }, 3},
        SearchCase{"first_of_empty_set", "a/b",
                   [](DynString s) { return dstr_find_first_of(s, dstr_empty_block, 0); }, NPOS},
        SearchCase{"first_of_cstr", "key = v",
                   [](DynString s) { return dstr_find_first_of_cstr(s, "=:", 0); }, 4},
        SearchCase{"first_not_of", "   x ",
                   [](DynString s) { return dstr_find_first_not_of_cstr(s, " ", 0); }, 3},
        SearchCase{"first_not_of_empty_set", "abc",
                   [](DynString s) { return dstr_find_first_not_of_cstr(s, "", 1); }, 1},
        SearchCase{"first_not_of_all", "   ",
                   [](DynString s) { return dstr_find_first_not_of_cstr(s, " ", 0); }, NPOS},
        SearchCase{"last_of_first_byte", "/abc",
                   [](DynString s) { return dstr_find_last_of(s, kSetSlash, 3); }, 0},
        SearchCase{"last_of", "a\\b/c",
                   [](DynString s) { return dstr_find_last_of(s, kSetSlash, 4); }, 3},
        SearchCase{"last_of_start_past", "a/b",
                   [](DynString s) { return dstr_find_last_of(s, kSetSlash, 3); }, NPOS},
        SearchCase{"last_not_of", "ab  ",
                   [](DynString s) { return dstr_find_last_not_of_cstr(s, " ", 3); }, 1},
        SearchCase{"last_not_of_all", "xxxx",
                   [](DynString s) { return dstr_find_last_not_of_cstr(s, "x", 3); }, NPOS},
        SearchCase{"last_not_of_empty_set", "abc",
                   [](DynString s) { return dstr_find_last_not_of_cstr(s, "", 2); }, 2},
        SearchCase{"count_char", "a,b,,c", [](DynString s) { return dstr_count_char(s, ','); }, 3},
        SearchCase{"count_char_null", "", [](DynString) { return dstr_count_char(nullptr, ','); },
                   NPOS},
        SearchCase{"null_handle", "", [](DynString) { return dstr_find_cstr(nullptr, 0, "a"); },
                   NPOS}),
    [](const auto &info) { return std::string(info.param.name); });

// Counts past the end are clamped, and any empty result is the shared dstr_empty_block. A
// non-empty result is a new block with refcount 1, never a reference to the source.
TEST(DstrExtract, LeftRightMid) {
    Held s("abcdef");
    EXPECT_EQ(Held(dstr_left(s, 2)).str(), "ab");
    EXPECT_EQ(Held(dstr_left(s, 100)).str(), "abcdef");
    EXPECT_EQ(dstr_left(s, 0), dstr_empty_block);
    EXPECT_EQ(Held(dstr_right(s, 2)).str(), "ef");
    EXPECT_EQ(Held(dstr_right(s, 100)).str(), "abcdef");
    EXPECT_EQ(dstr_right(dstr_empty_block, 3), dstr_empty_block);
    EXPECT_EQ(Held(dstr_mid(s, 2, 3)).str(), "cde");
    EXPECT_EQ(Held(dstr_mid(s, 4, DSTR_NPOS)).str(), "ef");
    EXPECT_EQ(dstr_mid(s, 6, 1), dstr_empty_block);
    EXPECT_EQ(dstr_mid(nullptr, 0, 1), dstr_empty_block);
    Held left(dstr_left(s, 3));
    EXPECT_NE(left.s, s.s);
    EXPECT_EQ(left.s->refcount, 1);
}

// Each call returns the character at the cursor as a one-character string and advances the cursor.
// At the end, on an empty text or with a null cursor, it returns the empty block and moves
// nothing.
TEST(DstrExtract, TakeChar) {
    Held s("xy");
    const char *cursor = dstr_cstr(s);
    EXPECT_EQ(Held(dstr_take_char(s, &cursor)).str(), "x");
    EXPECT_EQ(Held(dstr_take_char(s, &cursor)).str(), "y");
    const char *at_end = cursor;
    EXPECT_EQ(dstr_take_char(s, &cursor), dstr_empty_block);
    EXPECT_EQ(cursor, at_end);
    const char *other = "abc";
    EXPECT_EQ(dstr_take_char(dstr_empty_block, &other), dstr_empty_block);
    EXPECT_EQ(other[0], 'a');
    EXPECT_EQ(dstr_take_char(s, nullptr), dstr_empty_block);
}

// result is what the edit function returns; expected is the text afterwards, whatever that result
// was.
struct EditCase {
    const char *name;
    const char *text;
    std::function<bool(DynString *)> edit;
    bool result;
    std::string expected;
};

void PrintTo(const EditCase &c, std::ostream *os) {
    *os << c.name;
}

class DstrEdit : public ::testing::TestWithParam<EditCase> {};

// The handle is passed by address so that an edit can replace it, for example with the empty
// block.
TEST_P(DstrEdit, Edits) {
    Held s(GetParam().text);
    EXPECT_EQ(GetParam().edit(&s), GetParam().result);
    EXPECT_EQ(s.str(), GetParam().expected);
    if (GetParam().expected.empty()) {
        EXPECT_EQ(dstr_length(s), 0u);
    }
}

// Rules set by these cases. Erase, insert_char and replace_range need an index below the length,
// so inserting at the length fails. Counts past the end are clamped, and a count of 0 succeeds
// without change. Erasing or truncating to nothing swaps in dstr_empty_block.
// insert_range(s,1,"xbcx",1,2,4) takes 2 bytes from offset 1 of a 4-byte source, and an offset at
// the source length fails. Replacing the whole text with nothing fails and leaves it unchanged.
INSTANTIATE_TEST_SUITE_P(
    Positions, DstrEdit,
    ::testing::Values(
        EditCase{"erase_middle", "abcdef", [](DynString *s) { return dstr_erase(s, 1, 2); }, true, "adef"},
        EditCase{"erase_past_end", "abcdef", [](DynString *s) { return dstr_erase(s, 4, 99); }, true, "abcd"},
        EditCase{"erase_count0", "abc", [](DynString *s) { return dstr_erase(s, 1, 0); }, true, "abc"},
        EditCase{"erase_at_length", "abc", [](DynString *s) { return dstr_erase(s, 3, 1); }, false, "abc"},
        EditCase{"erase_empty", "", [](DynString *s) { return dstr_erase(s, 0, 1); }, false, ""},
        EditCase{"erase_all", "abc",
                 [](DynString *s) { return dstr_erase(s, 0, 3) && *s == dstr_empty_block; }, true, ""},
        EditCase{"truncate", "abcdef", [](DynString *s) { return dstr_truncate(s, 2); }, true, "ab"},
        EditCase{"truncate_beyond", "abc", [](DynString *s) { return dstr_truncate(s, 3); }, true, "abc"},
        EditCase{"truncate_0", "abc",
                 [](DynString *s) { return dstr_truncate(s, 0) && *s == dstr_empty_block; }, true, ""},
        EditCase{"insert_char", "ac", [](DynString *s) { return dstr_insert_char(s, 1, 'b'); }, true, "abc"},
        EditCase{"insert_char_front", "bc", [](DynString *s) { return dstr_insert_char(s, 0, 'a'); }, true, "abc"},
        EditCase{"insert_char_at_length", "ab", [](DynString *s) { return dstr_insert_char(s, 2, 'c'); }, false, "ab"},
        EditCase{"insert_char_empty", "", [](DynString *s) { return dstr_insert_char(s, 0, 'c'); }, false, ""},
        EditCase{"insert_cstr_grows", "0123456789abcdefgh",
                 [](DynString *s) { return dstr_insert_cstr(s, 9, "<inserted text>"); }, true,
                 "012345678<inserted text>9abcdefgh"},
        EditCase{"insert_range", "ad",
                 [](DynString *s) { return dstr_insert_range(s, 1, "xbcx", 1, 2, 4); }, true, "abcd"},
        EditCase{"insert_range_cut", "ad",
                 [](DynString *s) { return dstr_insert_range(s, 1, "xbc", 1, 50, 3); }, true, "abcd"},
        EditCase{"insert_range_offset_past", "ad",
                 [](DynString *s) { return dstr_insert_range(s, 1, "xbc", 3, 1, 3); }, false, "ad"},
        EditCase{"insert_range_count0", "ad",
                 [](DynString *s) { return dstr_insert_range(s, 1, "xbc", 0, 0, 3); }, true, "ad"},
        EditCase{"insert_repeat", "ab", [](DynString *s) { return dstr_insert_repeat(s, 1, '-', 3); }, true, "a---b"},
        EditCase{"insert_repeat_0", "ab", [](DynString *s) { return dstr_insert_repeat(s, 1, '-', 0); }, false, "ab"},
        EditCase{"replace_range", "hello world",
                 [](DynString *s) { return dstr_replace_range_cstr(s, 0, 5, "goodbye"); }, true, "goodbye world"},
        EditCase{"replace_range_tail_cut", "hello",
                 [](DynString *s) { return dstr_replace_range_cstr(s, 3, 99, "p!"); }, true, "help!"},
        EditCase{"replace_range_shrink", "hello",
                 [](DynString *s) { return dstr_replace_range(s, 1, 3, "", 0); }, true, "ho"},
        EditCase{"replace_range_whole_by_nothing", "hello",
                 [](DynString *s) { return dstr_replace_range(s, 0, 5, "", 0); }, false, "hello"},
        EditCase{"replace_range_whole", "hello",
                 [](DynString *s) { return dstr_replace_range_cstr(s, 0, 5, "x"); }, true, "x"},
        EditCase{"replace_range_count0", "hello",
                 [](DynString *s) { return dstr_replace_range_cstr(s, 1, 0, "x"); }, true, "hello"},
        EditCase{"replace_range_index_past", "hello",
                 [](DynString *s) { return dstr_replace_range_cstr(s, 5, 1, "x"); }, false, "hello"},
        EditCase{"replace_range_empty", "", [](DynString *s) { return dstr_replace_range_cstr(s, 0, 1, "x"); },
                 false, ""},
        EditCase{"set_char", "abc", [](DynString *s) { return dstr_set_char(s, 2, 'C'); }, true, "abC"},
        EditCase{"set_char_past", "abc", [](DynString *s) { return dstr_set_char(s, 3, 'C'); }, false, "abc"},
        EditCase{"trim_right", " a b \t\r\n", [](DynString *s) { return dstr_trim_right(s); }, true, " a b"},
        EditCase{"trim_right_stops_at_nul", "", [](DynString *s) {
                     // The seven bytes put a NUL after "ab  ". The expected "ab" shows the NUL and
                     // everything after it are dropped along with the spaces before it.
                     dstr_append_bytes(s, "ab  \0cd", 7);
                     return dstr_trim_right(s);
                 }, true, "ab"},
        EditCase{"trim_left", "\t\v\f a b ", [](DynString *s) { return dstr_trim_left(s); }, true, "a b "},
        EditCase{"trim_all_space", "  \t ", [](DynString *s) { return dstr_trim_left(s); }, true, ""},
        EditCase{"trim_empty", "", [](DynString *s) { return dstr_trim_right(s) && dstr_trim_left(s); }, true, ""},
        EditCase{"case_upper", "mIx\xe4" "d 1", [](DynString *s) {
                     // Case conversion has no result to check, so the lambda reports true. Only
                     // ASCII letters change; the byte above 0x7F stays as it was.
                     dstr_to_upper(s);
                     return true;
                 }, true, "MIX\xe4" "D 1"},
        EditCase{"case_lower", "MiX\xc4" "D 1", [](DynString *s) {
                     // The same rule for lowering: the byte above 0x7F is untouched.
                     dstr_to_lower(s);
                     return true;
                 }, true, "mix\xc4" "d 1"}),
    [](const auto &info) { return std::string(info.param.name); });

// result is the replacement count, or -1 for a refused call, compared after the edit.
struct CountCase {
    const char *name;
    const char *text;
    std::function<int64_t(DynString *)> op;
    int64_t result;
    std::string expected;
};

void PrintTo(const CountCase &c, std::ostream *os) {
    *os << c.name;
}

class DstrOccurrences : public ::testing::TestWithParam<CountCase> {};

TEST_P(DstrOccurrences, Replaces) {
    Held s(GetParam().text);
    EXPECT_EQ(GetParam().op(&s), GetParam().result);
    EXPECT_EQ(s.str(), GetParam().expected);
}

// Rules set by these cases. With 1 every occurrence is replaced, with 0 only the first. Inserted
// text is not searched again, so "aaa" gives 3 replacements, not an endless loop. An empty old or
// new text changes nothing and returns 0, while a null old text returns -1. The remove cases
// repeat until nothing matches, so "aabb" loses "ab" and then the "ab" this leaves. They return 1
// even with no match, and 0 on an empty text or pattern.
INSTANTIATE_TEST_SUITE_P(
    Counts, DstrOccurrences,
    ::testing::Values(
        CountCase{"replace_doubling", "aaa", [](DynString *s) { return dstr_replace_cstr(s, "a", "aa", 1); }, 3,
                  "aaaaaa"},
        CountCase{"replace_first_only", "a-a-a", [](DynString *s) { return dstr_replace_cstr(s, "a", "b", 0); },
                  1, "b-a-a"},
        CountCase{"replace_no_match", "abc", [](DynString *s) { return dstr_replace_cstr(s, "x", "y", 1); }, 0,
                  "abc"},
        CountCase{"replace_empty_new", "abc", [](DynString *s) { return dstr_replace_cstr(s, "b", "", 1); }, 0,
                  "abc"},
        CountCase{"replace_empty_old", "abc", [](DynString *s) { return dstr_replace_cstr(s, "", "x", 1); }, 0,
                  "abc"},
        CountCase{"replace_null", "abc", [](DynString *s) { return dstr_replace_cstr(s, nullptr, "x", 1); },
                  -1, "abc"},
        CountCase{"replace_longer", "%A%/%B%", [](DynString *s) { return dstr_replace_cstr(s, "%", "%%", 1); },
                  4, "%%A%%/%%B%%"},
        CountCase{"replace_str", "x.y.z", [](DynString *s) {
                      // dstr_replace_str takes handles rather than C strings, so the pattern and
                      // its replacement are built as blocks.
                      Held dot("."), sep("::");
                      return dstr_replace_str(s, dot, sep, 1);
                  }, 2, "x::y::z"},
        CountCase{"replace_bytes_nul", "", [](DynString *s) {
                      // Built with an explicit length so the NUL byte can be both the pattern and
                      // part of the text.
                      dstr_append_bytes(s, "a\0b", 3);
                      return dstr_replace_bytes(s, "\0", 1, "0", 1, 1);
                  }, 1, "a0b"},
        CountCase{"replace_char_all", "a\\b\\c", [](DynString *s) { return dstr_replace_char(s, '\\', '/', 1); },
                  2, "a/b/c"},
        CountCase{"replace_char_first", "a\\b\\c", [](DynString *s) { return dstr_replace_char(s, '\\', '/', 0); },
                  1, "a/b\\c"},
        CountCase{"replace_controls", "a\tb\nc\rd", [](DynString *s) { return dstr_replace_controls(s, '#'); }, 3,
                  "a#b#c#d"},
        CountCase{"replace_controls_bad_byte", "a\tb", [](DynString *s) { return dstr_replace_controls(s, 31); },
                  -1, "a\tb"},
        CountCase{"replace_controls_high_byte", "a\x01", [](DynString *s) {
                      // The cast is needed because 0xBF does not fit a signed char. The count of 1
                      // shows that a high byte is accepted as a replacement, while 31 above is
                      // refused.
                      return dstr_replace_controls(s, static_cast<char>(0xBF));
                  }, 1, "a\xbf"},
        CountCase{"remove_cascade", "aabb", [](DynString *s) { return int64_t{dstr_remove_cstr(s, "ab", 1)}; }, 1,
                  ""},
        CountCase{"remove_first", "xabyab", [](DynString *s) { return int64_t{dstr_remove_cstr(s, "ab", 0)}; }, 1,
                  "xyab"},
        CountCase{"remove_all", "xabyabz", [](DynString *s) { return int64_t{dstr_remove_cstr(s, "ab", 1)}; }, 1,
                  "xyz"},
        CountCase{"remove_nested", "aaabbbc", [](DynString *s) { return int64_t{dstr_remove_cstr(s, "ab", 1)}; },
                  1, "c"},
        CountCase{"remove_no_match", "xyz", [](DynString *s) { return int64_t{dstr_remove_cstr(s, "ab", 1)}; }, 1,
                  "xyz"},
        CountCase{"remove_longer_pattern", "a", [](DynString *s) { return int64_t{dstr_remove_cstr(s, "ab", 1)}; },
                  1, "a"},
        CountCase{"remove_from_empty", "", [](DynString *s) { return int64_t{dstr_remove_cstr(s, "ab", 1)}; }, 0,
                  ""},
        CountCase{"remove_empty_pattern", "abc", [](DynString *s) { return int64_t{dstr_remove_cstr(s, "", 1)}; },
                  0, "abc"},
        CountCase{"remove_str", "a--b", [](DynString *s) {
                      // With 1, both dashes are removed, leaving "ab".
                      Held dash("-");
                      return int64_t{dstr_remove_str(s, dash, 1)};
                  }, 1, "ab"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each row gives the status, the value and end, which is the index just past the last digit.
// Trailing spaces are accepted, but "42a" returns 22 and still writes 42 with end 2. Base 0 reads
// a 0x prefix as hex and a leading 0 as octal. Overflow returns 34 and stores INT64_MAX or
// INT64_MIN, with end at the text length. An all-space text returns 0 with value 0 and end NPOS.
TEST(DstrToInt64, Table) {
    struct Row {
        const char *text;
        int base;
        int status;
        int64_t value;
        size_t end;
    };
    const std::vector<Row> rows = {
        {" 42 ", 10, 0, 42, 3},
        {"42a", 10, 22, 42, 2},
        {"0x1F", 0, 0, 31, 4},
        {"017", 0, 0, 15, 3},
        {"-17", 10, 0, -17, 3},
        {"+5", 10, 0, 5, 2},
        {"ff", 16, 0, 255, 2},
        {"12345678901234567890", 10, 34, INT64_MAX, 20},
        {"-12345678901234567890", 10, 34, INT64_MIN, 21},
        {"   ", 10, 0, 0, NPOS},
        {"x", 10, 22, 0, NPOS},
        {"9223372036854775807", 10, 0, INT64_MAX, 19},
    };
    for (const Row &r : rows) {
        Held s(r.text);
        // Sentinels that every row overwrites, proving both outputs are written even on failure.
        int64_t value = -99;
        size_t end = 12345;
        EXPECT_EQ(dstr_to_int64(s, &value, &end, r.base), r.status) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
        EXPECT_EQ(end, r.end) << r.text;
    }
    Held nul;
    dstr_append_bytes(&nul, "12\0", 3);
    int64_t v;
    // An embedded NUL, the empty block, a null handle and a null value pointer all return 22.
    EXPECT_EQ(dstr_to_int64(nul, &v, nullptr, 10), 22);
    EXPECT_EQ(dstr_to_int64(dstr_empty_block, &v, nullptr, 10), 22);
    EXPECT_EQ(dstr_to_int64(nullptr, &v, nullptr, 10), 22);
    Held one("1");
    EXPECT_EQ(dstr_to_int64(one, nullptr, nullptr, 10), 22);
}

// The text must fit in 32 bits. On overflow the stored value is clamped to INT32_MAX or INT32_MIN.
// After "80x" the parsed 80 is stored while false is returned.
TEST(DstrToInt, RangeIsChecked) {
    struct Row {
        const char *text;
        bool ok;
        int value;
    };
    for (Row r : std::vector<Row>{{"8080", true, 8080},
                                  {" -1 ", true, -1},
                                  {"0x10", true, 16},
                                  {"2147483647", true, INT32_MAX},
                                  {"-2147483648", true, INT32_MIN},
                                  // Would wrap to 1: refused rather than read as a small number.
                                  {"4294967297", false, INT32_MAX},
                                  {"2147483648", false, INT32_MAX},
                                  {"-2147483649", false, INT32_MIN},
                                  {"80x", false, 80}}) {
        Held s(r.text);
        int value = -7;
        EXPECT_EQ(dstr_to_int(s, &value), r.ok) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
    }
    int value = -7;
    // The empty block fails without touching the value, so it stays at the sentinel.
    EXPECT_FALSE(dstr_to_int(dstr_empty_block, &value));
    EXPECT_EQ(value, -7);
    EXPECT_FALSE(dstr_to_int(nullptr, &value));
}

// The first call passes the text, and later calls pass dstr_empty_block so the tokenizer continues
// from state. Each token is released after its text is copied. Because the loop stops at the first
// empty token, empty tokens between adjacent delimiters must never be returned. After the last
// token both the result and state are the empty block.
std::vector<std::string> tokens(const char *text, const char *delims) {
    Held t(text), d(delims);
    Held state;
    std::vector<std::string> out;
    DynString tok = dstr_next_token(t, d, &state);
    while (!dstr_is_empty(tok)) {
        out.emplace_back(dstr_cstr(tok));
        dstr_release(&tok);
        tok = dstr_next_token(dstr_empty_block, d, &state);
    }
    EXPECT_EQ(tok, dstr_empty_block);
    EXPECT_EQ(state.s, dstr_empty_block);
    return out;
}

TEST(DstrNextToken, Table) {
    using V = std::vector<std::string>;
    // Runs of delimiters, leading and trailing ones included, are skipped. An empty delimiter set
    // yields the whole text as one token, and a text of only delimiters yields none.
    EXPECT_EQ(tokens(";; one;;two ;", "; "), (V{"one", "two"}));
    EXPECT_EQ(tokens("a,b", ","), (V{"a", "b"}));
    EXPECT_EQ(tokens("whole text", ""), (V{"whole text"}));
    EXPECT_EQ(tokens(",,,", ","), V{});
    EXPECT_EQ(tokens("", ","), V{});
    EXPECT_EQ(tokens("single", ","), (V{"single"}));
}

// State keeps the rest from the delimiter on (" b c"), not from the next token.
TEST(DstrNextToken, StateHoldsTheRestAndNullsFail) {
    Held t("a b c"), d(" ");
    Held state;
    Held first(dstr_next_token(t, d, &state));
    EXPECT_EQ(first.str(), "a");
    EXPECT_EQ(state.str(), " b c");
    // A non-empty text restarts.
    Held again(dstr_next_token(t, d, &state));
    EXPECT_EQ(again.str(), "a");
    // A null text, null delimiters or a null state pointer each return the empty block.
    EXPECT_EQ(dstr_next_token(nullptr, d, &state), dstr_empty_block);
    EXPECT_EQ(dstr_next_token(t, nullptr, &state), dstr_empty_block);
    EXPECT_EQ(dstr_next_token(t, d, nullptr), dstr_empty_block);
    // Refcount 1 shows that neither the tokens nor the state took a reference to the text's block.
    EXPECT_EQ(t.s->refcount, 1);
}

}  // namespace
