// Tests of the integer-keyed hash table: hashing, growth, deletion, reuse and iteration.
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "foundation/inthash.h"
#include "foundation/inthash_int.h"

namespace {

// Each test gets a fresh table built from its own pool; destroying that pool in TearDown frees the
// table, its buckets and its entries together, so no test deletes anything by hand.
class IntHashTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        table_ = ihash_make(pool_);
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override {
        // The pool is destroyed before apr_terminate, because destroying a pool after the APR
        // library is shut down is not allowed.
        apr_pool_destroy(pool_);
        apr_terminate();
    }

    // A distinct non-NULL value per number; the table never dereferences it.
    void *value_for(uint32_t key) { return reinterpret_cast<void *>(uintptr_t{key} * 8 + 8); }

    // Collects every entry the iterator yields and flags any key seen twice, so comparing with an
    // expected map checks both coverage and uniqueness; iter_pool goes straight to ihash_first and
    // may be null.
    std::map<uint32_t, void *> walk(apr_pool_t *iter_pool) {
        std::map<uint32_t, void *> seen;
        for (IntHashIndex *it = ihash_first(iter_pool, table_); it; it = ihash_next(it)) {
            uint32_t key = 0;
            void *value = nullptr;
            ihash_this(it, &key, &value);
            EXPECT_TRUE(seen.emplace(key, value).second) << "key visited twice: " << key;
        }
        return seen;
    }

    apr_pool_t *pool_ = nullptr;
    IntHash *table_ = nullptr;
};

TEST(IntHashHash, FoldsBytesLowestFirst) {
    struct {
        uint32_t key;
        uint32_t hash;
    } cases[] = {
        {0, 0},
        {1, 35937},
        {256, 1089},
        {65536, 33},
        {16777216, 1},
        {0x01020304, 4 * 35937 + 3 * 1089 + 2 * 33 + 1},
        {0xFFFFFFFFu, 9450300},
    };
    // The table pins a Horner fold from the lowest byte up, multiplying by 33 each step, so the
    // low byte ends up weighted 33^3; e.g. 0xFFFFFFFF gives 255*(35937+1089+33+1) = 255*37060 =
    // 9450300.
    for (const auto &c : cases) EXPECT_EQ(ihash_hash(c.key), c.hash) << c.key;
}

TEST(IntHashMake, NullPoolGivesNull) {
    EXPECT_EQ(ihash_make(nullptr), nullptr);
}

TEST_F(IntHashTest, NewTableIsEmptyWithSixteenBuckets) {
    EXPECT_EQ(table_->count, 0u);
    // max is a bucket mask, not a count: 15 means 16 buckets, and a key's bucket is
    // ihash_hash(key) & max.
    EXPECT_EQ(table_->max, 15u);
    EXPECT_EQ(table_->free_list, nullptr);
    EXPECT_EQ(ihash_first(nullptr, table_), nullptr);
    EXPECT_EQ(ihash_first(pool_, table_), nullptr);
    EXPECT_EQ(ihash_get(table_, 0), nullptr);
}

TEST_F(IntHashTest, SixteenthKeyDoublesTheBuckets) {
    for (uint32_t key = 0; key < 15; ++key) ihash_set(table_, key, value_for(key));
    EXPECT_EQ(table_->count, 15u);
    EXPECT_EQ(table_->max, 15u);
    // Growth happens on the insertion that takes count past max: 16 > 15 doubles the mask to 31
    // (32 buckets), and every earlier key must still be found afterwards.
    ihash_set(table_, 15, value_for(15));
    EXPECT_EQ(table_->count, 16u);
    EXPECT_EQ(table_->max, 31u);
    for (uint32_t key = 0; key < 16; ++key) EXPECT_EQ(ihash_get(table_, key), value_for(key));
}

TEST_F(IntHashTest, ReplacingKeepsTheCount) {
    ihash_set(table_, 7, value_for(1));
    ihash_set(table_, 7, value_for(2));
    EXPECT_EQ(table_->count, 1u);
    EXPECT_EQ(ihash_get(table_, 7), value_for(2));
}

TEST_F(IntHashTest, SettingAnAbsentKeyToNullChangesNothing) {
    ihash_set(table_, 3, value_for(3));
    ihash_set(table_, 4, nullptr);
    EXPECT_EQ(table_->count, 1u);
    EXPECT_EQ(table_->free_list, nullptr);
    EXPECT_EQ(ihash_get(table_, 4), nullptr);
}

TEST_F(IntHashTest, DeletedEntryIsReusedByTheNextInsertion) {
    ihash_set(table_, 10, value_for(10));
    ihash_set(table_, 11, value_for(11));
    // The entry's address is captured before deletion so the test can see that the freed node
    // itself lands on free_list and is later reused.
    IntHashEntry *entry = table_->buckets[ihash_hash(10) & table_->max];
    while (entry->key != 10) entry = entry->next;

    ihash_set(table_, 10, nullptr);
    EXPECT_EQ(table_->count, 1u);
    EXPECT_EQ(table_->free_list, entry);
    EXPECT_EQ(ihash_get(table_, 10), nullptr);
    EXPECT_EQ(ihash_get(table_, 11), value_for(11));

    ihash_set(table_, 99, value_for(99));
    EXPECT_EQ(table_->count, 2u);
    EXPECT_EQ(table_->free_list, nullptr);
    EXPECT_EQ(ihash_get(table_, 99), value_for(99));
    // The reused node now carries key 99, showing that insertion took it from free_list instead of
    // allocating.
    EXPECT_EQ(entry->key, 99u);
}

TEST_F(IntHashTest, KeysWithTheSameHashStayApart) {
    // 33 in the top byte and 1 in the third byte both hash to 33.
    const uint32_t a = 33u << 24, b = 1u << 16;
    ASSERT_EQ(ihash_hash(a), ihash_hash(b));
    ihash_set(table_, a, value_for(1));
    ihash_set(table_, b, value_for(2));
    EXPECT_EQ(table_->count, 2u);
    EXPECT_EQ(ihash_get(table_, a), value_for(1));
    EXPECT_EQ(ihash_get(table_, b), value_for(2));
    // Deleting a from the chain it shares with b must unlink only a.
    ihash_set(table_, a, nullptr);
    EXPECT_EQ(ihash_get(table_, a), nullptr);
    EXPECT_EQ(ihash_get(table_, b), value_for(2));
}

TEST_F(IntHashTest, ManyKeysGrowAndStayReachable) {
    std::mt19937 rng(12345);
    std::map<uint32_t, void *> expected;
    while (expected.size() < 50000) {
        uint32_t key = rng();
        expected[key] = value_for(static_cast<uint32_t>(expected.size()));
        ihash_set(table_, key, expected[key]);
    }
    EXPECT_EQ(table_->count, expected.size());
    // Growth keeps max at least count, so there are more buckets than entries.
    EXPECT_GT(table_->max, table_->count - 1);
    // A mask of the form 2^n - 1 has no bit in common with 2^n, e.g. 31 & 32 == 0.
    EXPECT_EQ(table_->max & (table_->max + 1), 0u) << "bucket count is a power of two";
    for (const auto &[key, value] : expected) ASSERT_EQ(ihash_get(table_, key), value);
    EXPECT_EQ(walk(nullptr), expected);
    // Iteration must give the same set with and without an iterator pool.
    EXPECT_EQ(walk(pool_), expected);

    // Remove every other key, then put a new set in: the free list feeds them.
    size_t i = 0;
    for (auto it = expected.begin(); it != expected.end(); ++i) {
        if (i % 2 == 0) {
            ihash_set(table_, it->first, nullptr);
            it = expected.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(table_->count, expected.size());
    uint32_t max_before = table_->max;
    // With 25000 entries freed and at most 1000 added, count stays below max_before, so no growth
    // should occur; keys already present among the random ones are skipped so the expected map and
    // the table stay in step.
    for (uint32_t k = 0; k < 1000; ++k) {
        uint32_t key = 0x80000000u + k;
        if (expected.count(key)) continue;
        expected[key] = value_for(k);
        ihash_set(table_, key, value_for(k));
    }
    EXPECT_EQ(table_->max, max_before) << "the table never shrinks and had room";
    EXPECT_EQ(walk(nullptr), expected);
}

// Multiplying by 7919 spreads the keys over many buckets, so deleting the current entry is
// exercised across chains, and the walk must still reach all 1000 keys and leave the table empty.
TEST_F(IntHashTest, CurrentEntryMayBeDeletedDuringTheWalk) {
    for (uint32_t key = 0; key < 1000; ++key) ihash_set(table_, key * 7919, value_for(key));
    std::set<uint32_t> deleted;
    for (IntHashIndex *it = ihash_first(pool_, table_); it; it = ihash_next(it)) {
        uint32_t key = 0;
        ihash_this(it, &key, nullptr);
        ihash_set(table_, key, nullptr);
        deleted.insert(key);
    }
    EXPECT_EQ(deleted.size(), 1000u);
    EXPECT_EQ(table_->count, 0u);
    EXPECT_EQ(ihash_first(nullptr, table_), nullptr);
}

// Only keys 0 to 9 go in, so no growth happens and the mask used for the bucket check is the one
// the walk used.
TEST_F(IntHashTest, WalkVisitsBucketsInOrder) {
    for (uint32_t key = 0; key < 10; ++key) ihash_set(table_, key, value_for(key));
    uint32_t last_bucket = 0;
    for (IntHashIndex *it = ihash_first(nullptr, table_); it; it = ihash_next(it)) {
        uint32_t key = 0;
        ihash_this(it, &key, nullptr);
        uint32_t bucket = ihash_hash(key) & table_->max;
        EXPECT_GE(bucket, last_bucket);
        last_bucket = bucket;
    }
}

// Null tables and iterators are no-ops: ihash_this leaves its outputs untouched, and it also
// accepts null output pointers.
TEST_F(IntHashTest, NullArgumentsAreHarmless) {
    EXPECT_EQ(ihash_get(nullptr, 1), nullptr);
    ihash_set(nullptr, 1, value_for(1));
    EXPECT_EQ(ihash_first(nullptr, nullptr), nullptr);
    EXPECT_EQ(ihash_next(nullptr), nullptr);
    uint32_t key = 77;
    void *value = value_for(77);
    ihash_this(nullptr, &key, &value);
    EXPECT_EQ(key, 77u);
    EXPECT_EQ(value, value_for(77));
    EXPECT_EQ(ihash_alloc_buckets(nullptr, 15), nullptr);

    ihash_set(table_, 5, value_for(5));
    IntHashIndex *it = ihash_first(nullptr, table_);
    ASSERT_NE(it, nullptr);
    ihash_this(it, nullptr, nullptr);
    EXPECT_EQ(ihash_next(it), nullptr);
}

TEST_F(IntHashTest, AllocatedBucketsAreZeroed) {
    // The argument is a mask, so 63 asks for 64 slots, every one starting empty.
    IntHashEntry **buckets = ihash_alloc_buckets(table_, 63);
    ASSERT_NE(buckets, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(buckets[i], nullptr);
}

}  // namespace
