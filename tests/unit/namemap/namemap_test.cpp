// Tests of the name/value map: setting, finding, expansion of %NAME% references and list helpers.
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "foundation/encoding.h"
#include "foundation/namemap.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A string made from arbitrary bytes, embedded NULs included.
DynString make(const std::string &text) {
    // Starts from the shared empty block and appends only when there are bytes, so make("")
    // returns dstr_empty_block itself, which tests then compare by pointer.
    DynString s = dstr_empty_block;
    if (!text.empty()) {
        // Appends with an explicit size, so embedded NUL bytes such as those in "n\0ul" become
        // part of the string instead of ending it.
        EXPECT_TRUE(dstr_append_bytes(&s, text.data(), text.size()));
    }
    return s;
}

// Takes the length from dstr_length instead of stopping at the first NUL, so names and values with
// embedded NULs compare correctly in the tests.
std::string str(DynString s) {
    return std::string(dstr_cstr(s), dstr_length(s));
}

// Each test gets a fresh APR pool and an empty map in that pool; tests that rebuild the map
// destroy and recreate map_ themselves.
class NameMapTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // apr_initialize runs once per test and is balanced by apr_terminate in TearDown.
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        ASSERT_EQ(map_new(&map_, pool_), 0);
    }
    void TearDown() override {
        // map_ may already be null here, because DestroyDropsTheReferences destroys it and
        // map_destroy clears the pointer; a second destroy would return 556.
        if (map_ != nullptr) {
            EXPECT_EQ(map_destroy(&map_), 0);
        }
        // The pool is destroyed after the map, so the map's own cleanup has already run by this
        // point.
        apr_pool_destroy(pool_);
        apr_terminate();
    }

    // Builds temporary name and value strings and releases them after map_add. This relies on the
    // map holding its own references, as AddSharesTheCallersStrings checks.
    void add(const std::string &name, const std::string &value) {
        DynString n = make(name), v = make(value);
        EXPECT_EQ(map_add(map_, n, v), 0);
        dstr_release(&n);
        dstr_release(&v);
    }
    // Returns map_set's code instead of asserting, so table-driven cases can check it. The strings
    // are released here, as in add.
    int set(const std::string &name, const std::string &value, bool add_always, bool append) {
        DynString n = make(name), v = make(value);
        int rv = map_set(map_, n, v, add_always, append);
        dstr_release(&n);
        dstr_release(&v);
        return rv;
    }
    // Any nonzero result from map_find counts as not found. The value is copied out right away
    // because pair points into the map's storage.
    std::optional<std::string> find(const std::string &name) {
        DynString n = make(name);
        NameValuePair *pair = nullptr;
        int rv = map_find(map_, n, &pair);
        dstr_release(&n);
        if (rv != 0) return std::nullopt;
        return str(pair->value);
    }
    // Reads the map directly as an APR array of NameValuePair, in storage order, so tests see
    // duplicates and ordering exactly as stored.
    Pairs pairs() {
        Pairs out;
        for (int i = 0; i < map_->nelts; ++i) {
            const NameValuePair &p = APR_ARRAY_IDX(map_, i, NameValuePair);
            out.emplace_back(str(p.name), str(p.value));
        }
        return out;
    }

    apr_pool_t *pool_ = nullptr;
    NameValueMap *map_ = nullptr;
};

TEST_F(NameMapTest, NewMapIsAnEmptyArrayOfPairs) {
    EXPECT_EQ(map_->nelts, 0);
    // The map is a plain APR array, so its element size and owning pool can be checked directly.
    EXPECT_EQ(map_->elt_size, 16);
    EXPECT_EQ(map_->pool, pool_);
    NameValueMap *m = nullptr;
    // A null out-pointer or a null pool gives 556, and on failure the out-pointer is left null.
    EXPECT_EQ(map_new(nullptr, pool_), 556);
    EXPECT_EQ(map_new(&m, nullptr), 556);
    EXPECT_EQ(m, nullptr);
}

// map_add stores the caller's string handles instead of copying them, so each refcount goes from 1
// to 2, and the stored pointers equal the caller's.
TEST_F(NameMapTest, AddSharesTheCallersStrings) {
    DynString name = make("INSTALL"), value = make("/opt/app");
    ASSERT_EQ(map_add(map_, name, value), 0);
    EXPECT_EQ(name->refcount, 2);
    EXPECT_EQ(value->refcount, 2);
    const NameValuePair &p = APR_ARRAY_IDX(map_, 0, NameValuePair);
    EXPECT_EQ(p.name, name);
    EXPECT_EQ(p.value, value);
    // After the caller releases its references, the map's own references keep the strings alive
    // for the lookup.
    dstr_release(&name);
    dstr_release(&value);
    EXPECT_EQ(find("INSTALL"), "/opt/app");

    // The shared empty block is also accepted as a name and is stored as that same pointer.
    ASSERT_EQ(map_add(map_, dstr_empty_block, dstr_empty_block), 0);
    EXPECT_EQ(APR_ARRAY_IDX(map_, 1, NameValuePair).name, dstr_empty_block);
    EXPECT_EQ(map_add(nullptr, dstr_empty_block, dstr_empty_block), 556);
}

// map_destroy must drop one reference from each stored string and set the caller's pointer to
// null.
TEST_F(NameMapTest, DestroyDropsTheReferences) {
    DynString name = make("N"), value = make("V");
    ASSERT_EQ(map_add(map_, name, value), 0);
    ASSERT_EQ(value->refcount, 2);
    EXPECT_EQ(map_destroy(&map_), 0);
    EXPECT_EQ(map_, nullptr);
    EXPECT_EQ(name->refcount, 1);
    EXPECT_EQ(value->refcount, 1);
    // A second destroy through the now-null pointer, or a null pointer-to-pointer, gives 556
    // instead of freeing twice.
    EXPECT_EQ(map_destroy(&map_), 556);
    EXPECT_EQ(map_destroy(nullptr), 556);
    dstr_release(&name);
    dstr_release(&value);
}

// Destroying the pool alone must also release the strings, so the map registers a cleanup with its
// pool.
TEST_F(NameMapTest, PoolWithoutDestroyStillDropsTheReferences) {
    apr_pool_t *child = nullptr;
    ASSERT_EQ(apr_pool_create(&child, pool_), APR_SUCCESS);
    NameValueMap *m = nullptr;
    ASSERT_EQ(map_new(&m, child), 0);
    DynString value = make("kept by the caller");
    // The same string is stored as both name and value, so its refcount reaches 3: one for the
    // caller and two for the map. It falls back to 1 when the child pool goes.
    ASSERT_EQ(map_add(m, value, value), 0);
    EXPECT_EQ(value->refcount, 3);
    apr_pool_destroy(child);
    EXPECT_EQ(value->refcount, 1);
    dstr_release(&value);
}

// Each case starts from an empty map and applies its steps in order, then compares the whole pair
// list, duplicates included.
TEST_F(NameMapTest, SetFollowsItsRules) {
    struct Step {
        const char *name;
        const char *value;
        bool add_always;
        bool append;
    };
    struct {
        const char *title;
        std::vector<Step> steps;
        Pairs expected;
    } cases[] = {
        {"replace", {{"A", "x", false, false}, {"A", "y", false, false}}, {{"A", "y"}}},
        {"empty value leaves it",
         {{"A", "x", false, false}, {"A", "", false, false}},
         {{"A", "x"}}},
        {"empty value with append leaves it",
         {{"A", "x", false, false}, {"A", "", false, true}},
         {{"A", "x"}}},
        {"new name with empty value", {{"A", "", false, false}}, {{"A", ""}}},
        {"append", {{"A", "x", false, true}, {"A", "y", false, true}}, {{"A", "x,y"}}},
        {"append to empty", {{"A", "", false, false}, {"A", "y", false, true}}, {{"A", ",y"}}},
        {"add always",
         {{"A", "x", false, false}, {"A", "y", true, false}},
         {{"A", "x"}, {"A", "y"}}},
        {"case matters",
         {{"A", "x", false, false}, {"a", "y", false, false}},
         {{"A", "x"}, {"a", "y"}}},
        {"only the first of a name changes",
         {{"A", "1", true, false}, {"A", "2", true, false}, {"A", "3", false, false}},
         {{"A", "3"}, {"A", "2"}}},
    };
    // Destroy and recreate per case so pairs from one case cannot leak into the next. SCOPED_TRACE
    // names the failing case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_EQ(map_destroy(&map_), 0);
        ASSERT_EQ(map_new(&map_, pool_), 0);
        for (const Step &s : c.steps) EXPECT_EQ(set(s.name, s.value, s.add_always, s.append), 0);
        EXPECT_EQ(pairs(), c.expected);
    }
}

// The value string is shared into the map by map_set, so an append must build a new string instead
// of growing the caller's "x" in place.
TEST_F(NameMapTest, AppendDoesNotTouchASharedValue) {
    DynString name = make("A"), value = make("x"), more = make("y");
    ASSERT_EQ(map_set(map_, name, value, false, false), 0);
    ASSERT_EQ(map_set(map_, name, more, false, true), 0);
    EXPECT_EQ(str(value), "x");
    EXPECT_EQ(find("A"), "x,y");
    dstr_release(&name);
    dstr_release(&value);
    dstr_release(&more);
}

// Lookups compare bytes exactly, with no case folding and no trimming, and they return the first
// pair of a name.
TEST_F(NameMapTest, FindTakesTheFirstPairByteForByte) {
    add("A", "first");
    add("A", "second");
    add("caf\xC3\xA9", "accented");
    // A name with an embedded NUL must not match its prefix "n", so lookup compares full lengths.
    add(std::string("n\0ul", 4), "embedded nul");
    add(" B", "leading blank");
    // The empty name is an ordinary key.
    add("", "empty name");
    EXPECT_EQ(find("A"), "first");
    EXPECT_EQ(find("a"), std::nullopt);
    EXPECT_EQ(find("caf\xC3\xA9"), "accented");
    EXPECT_EQ(find("CAF\xC3\x89"), std::nullopt);
    EXPECT_EQ(find(std::string("n\0ul", 4)), "embedded nul");
    EXPECT_EQ(find("n"), std::nullopt);
    EXPECT_EQ(find("B"), std::nullopt);
    EXPECT_EQ(find(" B"), "leading blank");
    EXPECT_EQ(find(""), "empty name");
    // A null map gives 556 even with a null result pointer.
    EXPECT_EQ(map_find(nullptr, dstr_empty_block, nullptr), 556);
}

// One table row: map contents, input text, expected return code, expected text afterwards, and
// what the unknown-name slot should hold.
struct ExpandCase {
    const char *title;
    Pairs pairs;
    std::string text;
    int rv;
    std::string result;
    std::optional<std::string> unknown;  // nullopt: the slot is left alone
};

// Traces: "%A%B%" with A="x%" first becomes "x%B%", then "xy". With A="%A%%", each pass turns
// "%A%" into "%A%%", adding one '%', so after MAP_EXPAND_MAX_PASSES passes that many percents
// trail. In the three-value ring, "%A%" becomes "a%B%", then "ab%C%", then "abc%A%", where A comes
// back inside its own expansion and the expansion fails. On failure the text keeps whatever
// replacements were already made.
const std::vector<ExpandCase> kExpandCases = {
    {"no reference", {}, "C:\\Program Files\\app", 0, "C:\\Program Files\\app", {}},
    {"every occurrence at once", {{"A", "x"}}, "%A%-%A%", 0, "x-x", {}},
    {"value holding a reference", {{"A", "%B%"}, {"B", "y"}}, "%A%", 0, "y", {}},
    {"placeholders in a path",
     {{"ROOT", "D:\\apps"}, {"SUB", "engine"}},
     "%ROOT%\\%SUB%\\bin",
     0,
     "D:\\apps\\engine\\bin",
     {}},
    {"three levels", {{"A", "[%B%]"}, {"B", "(%C%)"}, {"C", "c"}}, "<%A%>", 0, "<[(c)]>", {}},
    {"one name reached twice is no loop", {{"A", "x"}, {"B", "%A%"}}, "%A% %B%", 0, "x x", {}},
    {"diamond", {{"A", "%B%%C%"}, {"B", "%D%"}, {"C", "%D%"}, {"D", "d"}}, "%A%", 0, "dd", {}},
    {"repeated reference to a nested value", {{"A", "%B%"}, {"B", "y"}}, "%A%%A%", 0, "yy", {}},
    {"value that is the name of another", {{"A", "B"}, {"B", "no"}}, "%A%", 0, "B", {}},
    {"first pair of a name wins", {{"A", "first"}, {"A", "second"}}, "%A%", 0, "first", {}},
    {"names are bytes", {{"caf\xC3\xA9", "ok"}}, "%caf\xC3\xA9%", 0, "ok", {}},
    {"blank inside a name", {{"MY VAR", "v"}}, "%MY VAR%", 0, "v", {}},
    {"empty name", {{"", "pct"}}, "100%%", 0, "100pct", {}},
    {"lone percent in a value pairs with the text after it",
     {{"A", "x%"}, {"B", "y"}},
     "%A%B%",
     0,
     "xy",
     {}},
    {"trailing percent", {}, "100%", 558, "100%", {}},
    {"unclosed reference", {{"A", "x"}}, "%A", 558, "%A", {}},
    {"missing name", {}, "%X%", 558, "%X%", "X"},
    {"missing empty name", {}, "%%", 558, "%%", ""},
    {"case matters", {{"A", "x"}}, "%a%", 558, "%a%", "a"},
    {"replacements before a failure stay", {{"A", "a"}}, "%A%\\%X%\\%A%", 558, "a\\%X%\\a", "X"},
    {"value with a lone percent", {{"A", "50%"}}, "%A%", 558, "50%", {}},
    {"nested missing name", {{"A", "<%B%>"}}, "%A%", 558, "<%B%>", "B"},
    // Values that would never finish expanding.
    {"empty value", {{"A", ""}}, "x%A%y", 558, "x%A%y", "A"},
    {"empty value reached through another", {{"A", "%B%"}, {"B", ""}}, "%A%", 558, "%B%", "B"},
    {"refers to itself", {{"A", "%A%"}}, "%A%", 558, "%A%", "A"},
    {"refers to itself and grows", {{"A", "%A%x"}}, "%A%", 558, "%A%x", "A"},
    {"refers to itself in a path",
     {{"DIR", "%DIR%\\sub"}},
     "%DIR%\\file",
     558,
     "%DIR%\\sub\\file",
     "DIR"},
    {"two values referring to each other", {{"A", "%B%"}, {"B", "%A%"}}, "%A%", 558, "%A%", "A"},
    {"three values in a ring",
     {{"A", "a%B%"}, {"B", "b%C%"}, {"C", "c%A%"}},
     "%A%",
     558,
     "abc%A%",
     "A"},
    {"loop after a good reference", {{"X", "x"}, {"A", "%A%"}}, "%X%/%A%", 558, "x/%A%", "A"},
    {"a missing name before the loop is found first",
     {{"A", "%B%"}, {"B", "%U%%A%"}},
     "%A%",
     558,
     "%U%%A%",
     "U"},
    {"odd percent signs keep looping until the pass limit",
     {{"A", "%A%%"}},
     "%A%",
     558,
     "%A%" + std::string(MAP_EXPAND_MAX_PASSES, '%'),
     "A"},
};

// Each case rebuilds the map, then checks the code, the final text and the unknown slot, which
// starts as "untouched" so a case can show it was not written.
TEST_F(NameMapTest, Expand) {
    for (const ExpandCase &c : kExpandCases) {
        SCOPED_TRACE(c.title);
        ASSERT_EQ(map_destroy(&map_), 0);
        ASSERT_EQ(map_new(&map_, pool_), 0);
        for (const auto &[n, v] : c.pairs) add(n, v);
        DynString text = make(c.text);
        DynString unknown = make("untouched");
        EXPECT_EQ(map_expand(map_, &text, &unknown), c.rv);
        EXPECT_EQ(str(text), c.result);
        EXPECT_EQ(str(unknown), c.unknown.value_or("untouched"));
        dstr_release(&text);
        dstr_release(&unknown);
    }
}

// A null map behaves like an empty one: text without references succeeds, and the first reference
// is reported as unknown. A null unknown pointer is allowed; only a null text pointer gives 556.
TEST_F(NameMapTest, ExpandWithoutAMap) {
    DynString text = make("no references");
    EXPECT_EQ(map_expand(nullptr, &text, nullptr), 0);
    EXPECT_EQ(str(text), "no references");
    dstr_assign_cstr(&text, "%HOME%");
    DynString unknown = dstr_empty_block;
    EXPECT_EQ(map_expand(nullptr, &text, &unknown), 558);
    EXPECT_EQ(str(unknown), "HOME");
    EXPECT_EQ(map_expand(nullptr, &text, nullptr), 558);
    EXPECT_EQ(map_expand(map_, nullptr, nullptr), 556);
    dstr_release(&text);
    dstr_release(&unknown);
}

// The text is shared before expansion; map_expand must replace the caller's handle with a new
// string instead of editing the shared one.
TEST_F(NameMapTest, ExpandLeavesOtherHoldersOfTheTextAlone) {
    add("A", "value");
    DynString text = make("<%A%>");
    DynString other = dstr_share(text);
    ASSERT_EQ(map_expand(map_, &text, nullptr), 0);
    EXPECT_EQ(str(text), "<value>");
    EXPECT_EQ(str(other), "<%A%>");
    dstr_release(&text);
    dstr_release(&other);
}

// L0 through L19 each hold two references to the next level, and L20 holds "x". So %L0% would grow
// to 2^20 bytes, and expansion must stop at MAP_EXPAND_MAX_LENGTH and report an unknown name.
TEST_F(NameMapTest, ExpandStopsTextsThatExplode) {
    // Each level doubles the one below: 2^20 bytes in the end, beyond the limit.
    for (int i = 0; i < 20; ++i) {
        add("L" + std::to_string(i),
            "%L" + std::to_string(i + 1) + "%%L" + std::to_string(i + 1) + "%");
    }
    add("L20", "x");
    DynString text = make("%L0%");
    DynString unknown = dstr_empty_block;
    EXPECT_EQ(map_expand(map_, &text, &unknown), 558);
    EXPECT_LE(dstr_length(text), MAP_EXPAND_MAX_LENGTH);
    EXPECT_FALSE(dstr_is_empty(unknown));

    // Twelve levels (4096 bytes) are fine.
    dstr_assign_cstr(&text, "%L8%");
    EXPECT_EQ(map_expand(map_, &text, nullptr), 0);
    EXPECT_EQ(str(text), std::string(4096, 'x'));
    dstr_release(&text);
    dstr_release(&unknown);
}

// The input is already over MAP_EXPAND_MAX_LENGTH, but replacing the 3-byte "%A%" with "a" shrinks
// it. The length check must therefore allow a text that does not grow: limit + 100 dots + 1 gives
// limit + 101.
TEST_F(NameMapTest, ExpandAcceptsALongTextThatDoesNotGrow) {
    add("A", "a");
    std::string long_text(MAP_EXPAND_MAX_LENGTH + 100, '.');
    long_text += "%A%";
    DynString text = make(long_text);
    EXPECT_EQ(map_expand(map_, &text, nullptr), 0);
    EXPECT_EQ(dstr_length(text), MAP_EXPAND_MAX_LENGTH + 101);
    dstr_release(&text);
}

// The expansion as its callers have always seen it: pass after pass, every
// occurrence of the first reference at once. nullopt when it does not end
// (within generous bounds for these small inputs), where map_expand must fail.
std::optional<std::pair<int, std::string>> reference_expand(const Pairs &pairs, std::string text) {
    // The bounds of 300 passes and 5000 bytes are well above what the random inputs reach when
    // they terminate, so hitting either counts as a loop.
    for (int pass = 0; pass < 300 && text.size() < 5000; ++pass) {
        size_t open = text.find('%');
        if (open == std::string::npos) return std::make_pair(0, text);
        size_t close = text.find('%', open + 1);
        // A '%' with no closing partner gives 558 and the text as it stands.
        if (close == std::string::npos) return std::make_pair(558, text);
        std::string name = text.substr(open + 1, close - open - 1);
        const std::string *value = nullptr;
        for (const auto &[n, v] : pairs) {
            if (n == name) {
                value = &v;
                break;
            }
        }
        if (value == nullptr) return std::make_pair(558, text);
        // An empty value would leave the text unchanged forever, so this model treats it as
        // non-terminating, as the "empty value" table case expects.
        if (value->empty()) return std::nullopt;  // the old replacement left the text as it was
        std::string ref = "%" + name + "%", next;
        size_t from = 0;
        // Replaces every non-overlapping occurrence of "%name%" in one pass, scanning left to
        // right from the end of each match.
        for (size_t at = text.find(ref); at != std::string::npos;
             at = text.find(ref, at + ref.size())) {
            next += text.substr(from, at - from) + *value;
            from = at + ref.size();
        }
        text = next + text.substr(from);
    }
    return std::nullopt;
}

// Compares map_expand with the reference model on random small maps. The fixed seed makes any
// failure reproducible by its trial number.
TEST_F(NameMapTest, RandomMapsKeepTheOldResultOrFail) {
    std::mt19937 rng(2024);
    // Three of the six alphabet characters are '%', so references, unclosed ones and odd percent
    // runs are all common.
    const std::string alphabet = "%%%ABx";
    // Names include the empty name and a two-letter name, so "%%" and "%AB%" can also resolve.
    const std::vector<std::string> names = {"A", "B", "C", "", "AB"};
    auto random_text = [&](int min, int max) {
        std::string s(std::uniform_int_distribution<int>(min, max)(rng), ' ');
        for (char &ch : s) ch = alphabet[rng() % alphabet.size()];
        return s;
    };
    int ended = 0, looped = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        Pairs pairs;
        for (int k = std::uniform_int_distribution<int>(1, 4)(rng); k > 0; --k) {
            pairs.emplace_back(names[rng() % names.size()], random_text(0, 5));
        }
        std::string input = random_text(0, 7);
        ASSERT_EQ(map_destroy(&map_), 0);
        ASSERT_EQ(map_new(&map_, pool_), 0);
        for (const auto &[n, v] : pairs) add(n, v);

        DynString text = make(input);
        int rv = map_expand(map_, &text, nullptr);
        auto expected = reference_expand(pairs, input);
        std::string got = str(text);
        dstr_release(&text);
        // When the model ends, codes must match, and texts are compared only on success. When the
        // model loops, map_expand must fail with 558 whatever text it leaves.
        if (expected) {
            ++ended;
            ASSERT_EQ(rv, expected->first) << "input " << input << " trial " << trial;
            if (rv == 0) {
                ASSERT_EQ(got, expected->second) << "input " << input << " trial " << trial;
            }
        } else {
            ++looped;
            ASSERT_EQ(rv, 558) << "input " << input << " trial " << trial;
        }
    }
    // Both thresholds make sure the random inputs exercise the looping and the terminating paths,
    // not just one of them.
    EXPECT_GT(looped, 100);
    EXPECT_GT(ended, 10000);
}

// Items are split on commas, blanks and tabs, and empty items are skipped. A second value for an
// existing name is appended with a comma, giving "M,N", while Z keeps "M".
TEST_F(NameMapTest, AddListItems) {
    DynString list = make("X, Y\tZ"), m = make("M"), n = make("N");
    EXPECT_EQ(map_add_list_items(map_, list, m), 0);
    EXPECT_EQ(pairs(), (Pairs{{"X", "M"}, {"Y", "M"}, {"Z", "M"}}));
    dstr_assign_cstr(&list, " ,\tY,,X  ");
    EXPECT_EQ(map_add_list_items(map_, list, n), 0);
    EXPECT_EQ(pairs(), (Pairs{{"X", "M,N"}, {"Y", "M,N"}, {"Z", "M"}}));
    dstr_assign_cstr(&list, ", \t,");
    // A list of only separators, or the empty block, adds nothing, so the map still holds three
    // pairs.
    EXPECT_EQ(map_add_list_items(map_, list, n), 0);
    EXPECT_EQ(map_add_list_items(map_, dstr_empty_block, n), 0);
    EXPECT_EQ(map_->nelts, 3);
    dstr_assign_cstr(&list, "A");
    EXPECT_EQ(map_add_list_items(nullptr, list, n), 556);
    dstr_release(&list);
    dstr_release(&m);
    dstr_release(&n);
}

// Items are split on commas only, so "A, B" looks for " B" and fails until that name exists. An
// empty list is false, and a null map is always false.
TEST_F(NameMapTest, HasAllItems) {
    add("A", "1");
    add("B", "2");
    struct {
        const char *list;
        bool result;
    } cases[] = {
        {"", false},  {"A", true},  {"A,B", true},  {"B,A,A", true}, {"A,,B", true},
        {"A,", true}, {",A", true}, {"A,C", false}, {"C,A", false},  {"A, B", false},
        {"a", false}, {",", false}, {",,", false},  {" ", false},
    };
    for (const auto &c : cases) {
        DynString list = make(c.list);
        EXPECT_EQ(map_has_all_items(map_, list), c.result) << "[" << c.list << "]";
        EXPECT_FALSE(map_has_all_items(nullptr, list)) << "[" << c.list << "]";
        dstr_release(&list);
    }

    // Once the empty name exists, lists made only of commas succeed, while before it was added ","
    // and ",," were false.
    add(" B", "blank");
    add("", "empty");
    for (const char *list : {"A, B", ",", ",,,", " B,A"}) {
        DynString l = make(list);
        EXPECT_TRUE(map_has_all_items(map_, l)) << "[" << list << "]";
        dstr_release(&l);
    }
}

// No item can be found in an empty map.
TEST_F(NameMapTest, HasAllItemsOfAnEmptyMap) {
    DynString list = make("A");
    EXPECT_FALSE(map_has_all_items(map_, list));
    dstr_release(&list);
}

// With the last argument true, tokens are uppercased before the duplicate check, so "abc,ABC" adds
// a single "ABC".
TEST(AddUniqueTokens, PushesEachTokenOnce) {
    StrArray *arr = arr_str_new(0);
    ASSERT_NE(arr, nullptr);
    DynString text = make("abc,ABC");
    EXPECT_EQ(arr_str_add_unique_tokens(&arr, text, ",", true), 0);
    ASSERT_EQ(arr_count(arr), 1u);
    EXPECT_STREQ(arr_str_get_cstr(arr, 0), "ABC");

    dstr_assign_cstr(&text, "abc;ABC abc;;x\xC3\xA9");
    // Without uppercasing, "abc" differs from the stored "ABC" and is added. Runs of the
    // separators ";" and " " yield no empty tokens, and repeats are dropped.
    EXPECT_EQ(arr_str_add_unique_tokens(&arr, text, "; ", false), 0);
    std::vector<std::string> got;
    for (size_t i = 0; i < arr_count(arr); ++i) got.push_back(arr_str_get_cstr(arr, i));
    EXPECT_EQ(got, (std::vector<std::string>{"ABC", "abc", "x\xC3\xA9"}));

    dstr_assign_cstr(&text, "x\xC3\xA9");
    // Uppercasing changes only the ASCII letter, and the result is new, so it goes to index 3.
    EXPECT_EQ(arr_str_add_unique_tokens(&arr, text, ",", true), 0);
    EXPECT_STREQ(arr_str_get_cstr(arr, 3), "X\xC3\xA9") << "only ASCII letters change case";

    // Empty text adds nothing, so there are still four tokens.
    EXPECT_EQ(arr_str_add_unique_tokens(&arr, dstr_empty_block, ",", true), 0);
    EXPECT_EQ(arr_count(arr), 4u);
    dstr_release(&text);
    arr_destroy(arr);
}

// Converts the map into a null-terminated array of UTF-16 pairs in map order.
TEST_F(NameMapTest, WidePairs) {
    add("NAME", "caf\xC3\xA9 \xF0\x9F\x98\x80");
    add("EMPTY", "");
    add("", "no name");
    WidePair *pairs = nullptr;
    ASSERT_EQ(enc_wide_pairs_from_map(&pairs, map_), 0);
    ASSERT_NE(pairs, nullptr);

    EXPECT_EQ(std::u16string(pairs[0].name), u"NAME");
    EXPECT_EQ(std::u16string(pairs[0].value), u"caf\u00e9 \U0001F600");
    EXPECT_EQ(std::u16string(pairs[1].name), u"EMPTY");
    // An empty value becomes a null pointer, but an empty name must stay a non-null empty string,
    // since a null name marks the end of the array.
    EXPECT_EQ(pairs[1].value, nullptr);
    ASSERT_NE(pairs[2].name, nullptr) << "an empty name must not end the array";
    EXPECT_EQ(std::u16string(pairs[2].name), u"");
    EXPECT_EQ(std::u16string(pairs[2].value), u"no name");
    EXPECT_EQ(pairs[3].name, nullptr);
    EXPECT_EQ(pairs[3].value, nullptr);

    // A filled slot is left alone.
    WidePair *before = pairs;
    // The function fills the slot only when it is null, so a second call leaves the existing array
    // in place and returns 0.
    EXPECT_EQ(enc_wide_pairs_from_map(&pairs, map_), 0);
    EXPECT_EQ(pairs, before);

    // The caller owns every converted string and the array itself, and frees them with mem_free,
    // walking up to the null-name terminator.
    for (WidePair *p = pairs; p->name != nullptr; ++p) {
        mem_free(p->name);
        mem_free(p->value);
    }
    mem_free(pairs);

    NameValueMap *empty = nullptr;
    ASSERT_EQ(map_new(&empty, pool_), 0);
    WidePair *none = nullptr;
    // An empty map produces no array, and the slot stays null.
    EXPECT_EQ(enc_wide_pairs_from_map(&none, empty), 0);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
