// Tests of the translation hook: formats come back untouched while nothing is loaded, the
// facility's pool and mutex, catalogues built here, their plural expressions and the lookup.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "logging/translate.h"
#include "logging/translate_int.h"

namespace {

// Identity is checked by pointer, not by text: with nothing loaded, msgcat_translate hands back
// its argument itself, for an empty format, one full of conversions, and null alike.
TEST(Translate, ReturnsTheVeryPointerItWasGiven) {
    const char *const formats[] = {"Unknown option '%s'.", "", "%s%s%I64d", "x"};
    for (const char *format : formats) EXPECT_EQ(msgcat_translate(format), format);
    EXPECT_EQ(msgcat_translate(nullptr), nullptr);
}

// The test ends by creating the facility again, because later tests, and CatalogueTest::SetUp's
// count check, expect a facility with nothing loaded.
TEST(Translate, FacilityExistsWhileTheFoundationRunsWithTheLogger) {
    // logger_env.cpp started the foundation with FOUNDATION_WITH_LOGGER.
    apr_pool_t *pool = msgcat_translation_pool();
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(msgcat_translation_mutex(), nullptr);
    // A second create keeps what exists.
    msgcat_translation_create();
    EXPECT_EQ(msgcat_translation_pool(), pool);

    // Destroy clears the pool and the mutex together, and translation falls back to returning the
    // format unchanged.
    msgcat_translation_destroy();
    EXPECT_EQ(msgcat_translation_pool(), nullptr);
    EXPECT_EQ(msgcat_translation_mutex(), nullptr);
    msgcat_translation_destroy();  // nothing left to destroy
    const char *format = "Missing value for option '%s'.";
    EXPECT_EQ(msgcat_translate(format), format);

    // Creating after a destroy yields a new pool and mutex, leaving the facility as the test found
    // it.
    msgcat_translation_create();
    EXPECT_NE(msgcat_translation_pool(), nullptr);
    EXPECT_NE(msgcat_translation_mutex(), nullptr);
}

}  // namespace

namespace {

// Each test builds its catalogues in the facility and leaves none loaded.
class CatalogueTest : public ::testing::Test {
   protected:
    // Create keeps an existing facility, so this only guarantees one; the count check fails if an
    // earlier test left a catalogue loaded. Each test then gets a fresh, unloaded "de" catalogue
    // in cat_.
    void SetUp() override {
        msgcat_translation_create();
        ASSERT_NE(msgcat_translation_pool(), nullptr);
        ASSERT_EQ(msgcat_translation_count(), 0u);
        ASSERT_EQ(msgcat_translation_catalogue_new(&cat_, "de"), 0);
    }
    // Destroy unloads every catalogue and create starts an empty facility, so no catalogue of this
    // test reaches the next SetUp; cat_ is not used after this.
    void TearDown() override {
        msgcat_translation_destroy();
        msgcat_translation_create();
    }

    // Expression builders that place nodes in cat_: k is a constant v, n stands for the count, and
    // op joins up to three operands, the third being used only by PLURAL_COND. Empty braces pass
    // null children.
    const PluralNode *k(int64_t v) { return msgcat_plural_node(cat_, PLURAL_CONST, v, {}, {}, {}); }
    const PluralNode *n() { return msgcat_plural_node(cat_, PLURAL_N, 0, {}, {}, {}); }
    const PluralNode *op(int32_t kind, const PluralNode *a, const PluralNode *b,
                         const PluralNode *c = nullptr) {
        return msgcat_plural_node(cat_, kind, 0, a, b, c);
    }

    TranslationCatalogue *cat_ = nullptr;
};

// what is a readable form of the expression, printed on failure; value is what msgcat_plural_eval
// must return for count n.
struct EvalCase {
    const char *what;
    const PluralNode *expression;
    int64_t n;
    int64_t value;
};

// Comparisons and logic give 0 or 1, with any nonzero operand true; modulo truncates as in C (-13
// % 10 is -3); a zero divisor and INT64_MIN % -1 give 0 instead of trapping. An unknown kind or a
// null node gives 0, and a missing child counts as 0: n == null with n=0 is 1, and a true
// condition with no branch gives 0.
TEST_F(CatalogueTest, PluralEvaluatorKnowsEveryNodeKind) {
    const int64_t kMin = INT64_MIN;
    const EvalCase cases[] = {
        {"7", k(7), 3, 7},
        {"-2", k(-2), 3, -2},
        {"n", n(), 42, 42},
        {"n == 1", op(PLURAL_EQ, n(), k(1)), 1, 1},
        {"n == 1", op(PLURAL_EQ, n(), k(1)), 2, 0},
        {"n != 1", op(PLURAL_NE, n(), k(1)), 1, 0},
        {"n != 1", op(PLURAL_NE, n(), k(1)), 0, 1},
        {"n > 4", op(PLURAL_GT, n(), k(4)), 4, 0},
        {"n > 4", op(PLURAL_GT, n(), k(4)), 5, 1},
        {"n >= 4", op(PLURAL_GE, n(), k(4)), 4, 1},
        {"n >= 4", op(PLURAL_GE, n(), k(4)), 3, 0},
        {"n < 4", op(PLURAL_LT, n(), k(4)), 3, 1},
        {"n < 4", op(PLURAL_LT, n(), k(4)), 4, 0},
        {"n <= 4", op(PLURAL_LE, n(), k(4)), 4, 1},
        {"n <= 4", op(PLURAL_LE, n(), k(4)), 5, 0},
        {"n % 10", op(PLURAL_MOD, n(), k(10)), 123, 3},
        {"n % 10, n negative", op(PLURAL_MOD, n(), k(10)), -13, -3},
        {"n % 0", op(PLURAL_MOD, n(), k(0)), 123, 0},
        {"min % -1", op(PLURAL_MOD, n(), k(-1)), kMin, 0},
        {"n % (n - n): divisor 0 from n", op(PLURAL_MOD, k(5), op(PLURAL_MOD, n(), n())), 7, 0},
        {"5 && 7", op(PLURAL_AND, k(5), k(7)), 0, 1},
        {"5 && 0", op(PLURAL_AND, k(5), k(0)), 0, 0},
        {"0 && 7", op(PLURAL_AND, k(0), k(7)), 0, 0},
        {"0 || 0", op(PLURAL_OR, k(0), k(0)), 0, 0},
        {"0 || -3", op(PLURAL_OR, k(0), k(-3)), 0, 1},
        {"9 || 0", op(PLURAL_OR, k(9), k(0)), 0, 1},
        {"n ? 10 : 20", op(PLURAL_COND, n(), k(10), k(20)), 2, 10},
        {"n ? 10 : 20", op(PLURAL_COND, n(), k(10), k(20)), 0, 20},
        {"unknown kind", op(99, k(1), k(1)), 1, 0},
        {"no node", nullptr, 5, 0},
        {"missing operand", op(PLURAL_EQ, n(), nullptr), 0, 1},
        {"missing branch", op(PLURAL_COND, k(1), nullptr, k(3)), 0, 0},
    };
    for (const EvalCase &c : cases) {
        EXPECT_EQ(msgcat_plural_eval(c.expression, c.n), c.value) << c.what << " with n=" << c.n;
    }
}

// Limit 2 allows indexes 0 to 2. Traces: 21 has 21%10=1 and 21%100=21, not 11, so index 0; 12 has
// 12%10=2 but 12%100=12 is neither below 10 nor at least 20, so index 2; 1002 has 1002%10=2 and
// 1002%100=2, below 10, so index 1.
TEST_F(CatalogueTest, ThreeFormRuleGivesTheRightIndex) {
    // n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2
    auto mod = [&](int64_t m) { return op(PLURAL_MOD, n(), k(m)); };
    const PluralNode *one =
        op(PLURAL_AND, op(PLURAL_EQ, mod(10), k(1)), op(PLURAL_NE, mod(100), k(11)));
    const PluralNode *few =
        op(PLURAL_AND, op(PLURAL_AND, op(PLURAL_GE, mod(10), k(2)), op(PLURAL_LE, mod(10), k(4))),
           op(PLURAL_OR, op(PLURAL_LT, mod(100), k(10)), op(PLURAL_GE, mod(100), k(20))));
    const PluralNode *rule = op(PLURAL_COND, one, k(0), op(PLURAL_COND, few, k(1), k(2)));
    ASSERT_EQ(msgcat_translation_set_plural(cat_, rule, 2), 0);
    const std::pair<int64_t, int32_t> cases[] = {{0, 2},  {1, 0},   {2, 1},   {4, 1},   {5, 2},
                                                 {11, 2}, {12, 2},  {14, 2},  {21, 0},  {22, 1},
                                                 {25, 2}, {101, 0}, {111, 2}, {112, 2}, {1002, 1}};
    for (const auto &[count, index] : cases) {
        EXPECT_EQ(msgcat_plural_index(cat_, count), index) << count;
    }
}

// An index above the limit or below zero is clamped to 0, not to the nearest form: a count of 3
// evaluates to 3, over the limit 2, so 0.
TEST_F(CatalogueTest, IndexOutsideTheLimitIsZero) {
    // The expression is the count itself; the limit allows indexes 0 to 2.
    ASSERT_EQ(msgcat_translation_set_plural(cat_, n(), 2), 0);
    const std::pair<int64_t, int32_t> cases[] = {{0, 0},  {1, 1},         {2, 2},  {3, 0},
                                                 {-1, 0}, {INT64_MAX, 0}, {-5, 0}, {INT64_MIN, 0}};
    for (const auto &[count, index] : cases) {
        EXPECT_EQ(msgcat_plural_index(cat_, count), index) << count;
    }
    // A catalogue without an expression, or no catalogue at all, always gives index 0.
    ASSERT_EQ(msgcat_translation_set_plural(cat_, nullptr, 2), 0);
    EXPECT_EQ(msgcat_plural_index(cat_, 2), 0);
    EXPECT_EQ(msgcat_plural_index(nullptr, 2), 0);
}

// Limit 1 means forms 0 and 1. The cases show the keying: form 0 is found under the bare text and
// form 1 under the text with "1" appended, which is why "%d file1" without a count finds the
// plural. A count picks the form through the rule: 0 != 1 gives 1, so "%d file" with count 0 looks
// up "%d file1".
TEST_F(CatalogueTest, LookupAppendsThePluralIndex) {
    // n != 1, two forms.
    ASSERT_EQ(msgcat_translation_set_plural(cat_, op(PLURAL_NE, n(), k(1)), 1), 0);
    ASSERT_EQ(msgcat_translation_catalogue_add(cat_, "%d file", 0, "%d Datei"), 0);
    ASSERT_EQ(msgcat_translation_catalogue_add(cat_, "%d file", 1, "%d Dateien"), 0);
    ASSERT_EQ(msgcat_translation_catalogue_add(cat_, "only one form", 0, "nur eine Form"), 0);
    ASSERT_EQ(msgcat_translation_catalogue_add(cat_, "", 0, "leer"), 0);
    const struct {
        const char *text;
        int64_t count;
        const char *expected;
    } cases[] = {
        {"%d file", -1, "%d Datei"},  // no count: the text itself
        {"%d file", 1, "%d Datei"},
        {"%d file", 2, "%d Dateien"},
        {"%d file", 0, "%d Dateien"},
        {"%d file1", -1, "%d Dateien"},  // the stored key
        {"only one form", 1, "nur eine Form"},
        {"only one form", 7, nullptr},  // the missing form is not replaced by another
        {"", -1, "leer"},
        {"missing", -1, nullptr},
        {"missing", 3, nullptr},
    };
    // A missing translation comes back as null, compared by pointer; a found one is compared by
    // content.
    for (const auto &c : cases) {
        const char *got = msgcat_translation_lookup(cat_, c.text, c.count);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << c.text << " " << c.count;
        } else {
            EXPECT_STREQ(got, c.expected) << c.text << " " << c.count;
        }
    }
    EXPECT_EQ(msgcat_translation_lookup(nullptr, "x", -1), nullptr);
    EXPECT_EQ(msgcat_translation_lookup(cat_, nullptr, -1), nullptr);
}

// Translation consults only loaded catalogues, all of them; building entries is not enough. The
// order in which loaded catalogues are asked is not fixed, so a text in both may come from either.
TEST_F(CatalogueTest, TranslateAsksEveryLoadedCatalogue) {
    const char *format = "Unknown option '%s'.";
    const char *other = "Missing value for option '%s'.";
    const char *shared = "shared";
    const char *neither = "in no catalogue";
    ASSERT_EQ(msgcat_translation_catalogue_add(cat_, format, 0, "Unbekannte Option '%s'."), 0);
    ASSERT_EQ(msgcat_translation_catalogue_add(cat_, shared, 0, "de"), 0);
    TranslationCatalogue *fr = nullptr;
    ASSERT_EQ(msgcat_translation_catalogue_new(&fr, "fr"), 0);
    ASSERT_EQ(msgcat_translation_catalogue_add(fr, other, 0, "Valeur manquante pour '%s'."), 0);
    ASSERT_EQ(msgcat_translation_catalogue_add(fr, shared, 0, "fr"), 0);

    // Built but not loaded: nothing is translated yet.
    EXPECT_EQ(msgcat_translate(format), format);
    // Loading registers the catalogue, and the count of loaded catalogues rises by one.
    ASSERT_EQ(msgcat_translation_load(cat_), 0);
    EXPECT_EQ(msgcat_translation_count(), 1u);
    EXPECT_STREQ(msgcat_translate(format), "Unbekannte Option '%s'.");
    EXPECT_EQ(msgcat_translate(other), other);
    ASSERT_EQ(msgcat_translation_load(fr), 0);
    EXPECT_EQ(msgcat_translation_count(), 2u);
    EXPECT_STREQ(msgcat_translate(format), "Unbekannte Option '%s'.");
    EXPECT_STREQ(msgcat_translate(other), "Valeur manquante pour '%s'.");
    EXPECT_EQ(msgcat_translate(neither), neither);
    EXPECT_EQ(msgcat_translate(nullptr), nullptr);
    // A text that both know takes the translation of whichever comes first.
    std::string both = msgcat_translate(shared);
    EXPECT_TRUE(both == "de" || both == "fr") << both;

    // A second catalogue of a loaded name is refused; the first stays.
    TranslationCatalogue *again = nullptr;
    // Creating a catalogue under a name already loaded succeeds; only loading it is refused, and
    // the loaded one keeps serving lookups.
    ASSERT_EQ(msgcat_translation_catalogue_new(&again, "de"), 0);
    EXPECT_EQ(msgcat_translation_load(again), 17);
    EXPECT_EQ(msgcat_translation_count(), 2u);
    EXPECT_STREQ(msgcat_translate(format), "Unbekannte Option '%s'.");

    // Destroying the facility unloads everything.
    msgcat_translation_destroy();
    EXPECT_EQ(msgcat_translation_count(), 0u);
    EXPECT_EQ(msgcat_translate(format), format);
}

// Each null argument and a negative form index give 22, and catalogue_new sets out to null when it
// fails. After the facility is destroyed both creating and loading fail the same way; TearDown
// then recreates the facility.
TEST_F(CatalogueTest, RefusesMissingArguments) {
    TranslationCatalogue *out = cat_;
    EXPECT_EQ(msgcat_translation_catalogue_new(nullptr, "x"), 22);
    EXPECT_EQ(msgcat_translation_catalogue_new(&out, nullptr), 22);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(msgcat_translation_catalogue_add(nullptr, "a", 0, "b"), 22);
    EXPECT_EQ(msgcat_translation_catalogue_add(cat_, nullptr, 0, "b"), 22);
    EXPECT_EQ(msgcat_translation_catalogue_add(cat_, "a", 0, nullptr), 22);
    EXPECT_EQ(msgcat_translation_catalogue_add(cat_, "a", -1, "b"), 22);
    EXPECT_EQ(msgcat_translation_set_plural(nullptr, nullptr, 1), 22);
    EXPECT_EQ(msgcat_plural_node(nullptr, PLURAL_N, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(msgcat_translation_load(nullptr), 22);
    // Without the facility there is nowhere to keep a catalogue.
    msgcat_translation_destroy();
    EXPECT_EQ(msgcat_translation_catalogue_new(&out, "x"), 22);
    EXPECT_EQ(msgcat_translation_load(cat_), 22);
}

}  // namespace
