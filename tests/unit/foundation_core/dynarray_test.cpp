// Tests of DynArray and StrArray: growth, owning and copying callbacks, assignment and locking.
#include <gtest/gtest.h>

#include <apr_general.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dstring_int.h"
#include "foundation/dynarray.h"
#include "held.h"

namespace {

// Owns one array and calls arr_destroy on it when the scope ends. Copying is deleted so each array
// is destroyed exactly once. Holding a null array is allowed, because arr_destroy(nullptr) is
// accepted, as CallbackRules checks.
struct ArrayHolder {
    DynArray *a;
    explicit ArrayHolder(DynArray *array) : a(array) {}
    ~ArrayHolder() { arr_destroy(a); }
    ArrayHolder(const ArrayHolder &) = delete;
    ArrayHolder &operator=(const ArrayHolder &) = delete;
};

// Heap ints with counted copies and destructions.
int g_destroyed = 0;
// Counts every call to copy_int, failed ones included. Tests can therefore aim g_fail_copy_at at
// one future call by adding an offset to the current value.
int g_copies = 0;
int g_fail_copy_at = -1;  // the copy with this number returns NULL

// The post-increment compares the count from before this call. With g_copies at 5 and
// g_fail_copy_at at 5, this call returns null and leaves the count at 6, so the next call copies
// normally again.
void *copy_int(void *e) {
    if (g_copies++ == g_fail_copy_at) return nullptr;
    return new int(*static_cast<int *>(e));
}
// Counts before freeing, so tests can compare g_destroyed before and after an operation to see how
// many elements the array released.
void destroy_int(void *e) {
    ++g_destroyed;
    delete static_cast<int *>(e);
}
// Only equality matters here: 0 for equal ints, -1 otherwise, with no ordering. arr_find and
// arr_remove_value use it through the array's compare callback.
int compare_int(const void *e, const void *key) {
    return *static_cast<const int *>(e) == *static_cast<const int *>(key) ? 0 : -1;
}

// Resets the three globals before each TEST_F, so counts and the failure point never leak from one
// test into the next.
class CountedTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_destroyed = 0;
        g_copies = 0;
        g_fail_copy_at = -1;
    }
};

// Reads slot i as an int. This is only meaningful for arrays of ints, or of pointers to heap ints,
// and for i below the count; arr_get gives null past the end, as ArrPointers shows.
int value_at(const DynArray *a, size_t i) {
    return *static_cast<int *>(arr_get(a, i));
}

// The expected list shows the growth rule: the first push allocates 16 slots, and each later
// growth adds half the capacity, rounded down, but at most 4096. For example 54 + 27 = 81, and 81
// + 40 = 121. At 6927 the step is still 3463, giving 10390; after that half would exceed 4096, so
// each step is 4096: 14486, 18582, 22678.
TEST(ArrGrowth, CapacitySequence) {
    ArrayHolder h(arr_new_values(sizeof(int), 0));
    ASSERT_NE(h.a, nullptr);
    // A new array allocates nothing until the first push.
    EXPECT_EQ(h.a->buffer, nullptr);
    EXPECT_EQ(h.a->capacity, 0u);
    std::vector<uint64_t> seen;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(arr_push(h.a, &i));
        if (seen.empty() || seen.back() != h.a->capacity) seen.push_back(h.a->capacity);
        if (i == 16) {
            EXPECT_EQ(h.a->capacity, 24u);  // the 17th push
        }
        if (i == 24) {
            EXPECT_EQ(h.a->capacity, 36u);  // the 25th push
        }
    }
    const std::vector<uint64_t> expected = {16,   24,   36,    54,    81,    121,  181,
                                            271,  406,  609,   913,   1369,  2053, 3079,
                                            4618, 6927, 10390, 14486, 18582, 22678};
    EXPECT_EQ(seen, expected);
    // Samples every 997th index to confirm that values survived all nineteen reallocations.
    for (int i = 0; i < 20000; i += 997) EXPECT_EQ(value_at(h.a, static_cast<size_t>(i)), i);
    // Removing and clearing never shrink.
    arr_remove_at(h.a, 0);
    // Capacity stays at the last grown value after both remove_at and clear.
    arr_clear(h.a);
    EXPECT_EQ(h.a->capacity, 22678u);
    EXPECT_EQ(arr_count(h.a), 0u);
}

// With this element size the first growth to 16 slots would need 16 × (SIZE_MAX/8) bytes, which
// overflows size_t. The push must therefore fail before allocating, leaving capacity and count at
// 0.
TEST(ArrGrowth, OverflowFailsAndKeepsTheArray) {
    ArrayHolder h(arr_new_values(SIZE_MAX / 8, 0));
    ASSERT_NE(h.a, nullptr);
    // The source is one byte long, so the push has to refuse before it reads an element of the
    // declared size.
    static char big[1];
    EXPECT_FALSE(arr_push(h.a, big));
    EXPECT_EQ(h.a->capacity, 0u);
    EXPECT_EQ(arr_count(h.a), 0u);
}

// The expectations give the creation rules. ARR_OWNING needs a destroy callback, and ARR_COPYING
// needs both copy and destroy. A copying array also gets ARR_OWNING, a null compare becomes
// arr_identity_compare, and arr_new makes pointer-mode arrays with pointer-sized elements.
TEST(ArrCreate, CallbackRules) {
    EXPECT_EQ(arr_new(ARR_OWNING, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(arr_new(ARR_COPYING, copy_int, nullptr, nullptr), nullptr);
    EXPECT_EQ(arr_new(ARR_COPYING, nullptr, destroy_int, nullptr), nullptr);
    ArrayHolder c(arr_new(ARR_COPYING, copy_int, destroy_int, nullptr));
    ASSERT_NE(c.a, nullptr);
    EXPECT_EQ(c.a->flags, ARR_COPYING | ARR_OWNING);
    EXPECT_EQ(c.a->compare, arr_identity_compare);
    EXPECT_EQ(c.a->mode, ARR_MODE_POINTERS);
    EXPECT_EQ(c.a->element_size, sizeof(void *));

    // For value arrays ARR_OWNING is dropped and flags read 0, while ARR_COPYING makes creation
    // fail.
    ArrayHolder v(arr_new_values(8, ARR_OWNING));
    ASSERT_NE(v.a, nullptr);
    EXPECT_EQ(v.a->flags, 0u);
    EXPECT_EQ(v.a->mode, ARR_MODE_VALUES);
    // A copying value array has no copy to call.
    EXPECT_EQ(arr_new_values(8, ARR_COPYING), nullptr);
    // A zero element size is refused.
    EXPECT_EQ(arr_new_values(0, 0), nullptr);

    // Identity compare looks at addresses only: two distinct ints holding the same value still
    // compare as -1.
    int x = 1, y = 1;
    EXPECT_EQ(arr_identity_compare(&x, &x), 0);
    EXPECT_EQ(arr_identity_compare(&x, &y), -1);
    pool_destroy_checked(nullptr);
    arr_destroy(nullptr);
}

// A plain pointer array without callbacks accepts a null element. arr_get then returns null both
// for that element and for an index past the end.
TEST(ArrPointers, NullElementsAndInsert) {
    ArrayHolder plain(arr_new(0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(arr_push(plain.a, nullptr));
    EXPECT_EQ(arr_count(plain.a), 1u);
    EXPECT_EQ(arr_get(plain.a, 0), nullptr);

    const char *a = "a", *b = "b", *c = "c";
    ArrayHolder h(arr_new(0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(arr_push(h.a, a));
    // Trace: [a], then inserting at 1 (equal to the count) gives [a,c], then [a,b,c]. Index 4 is
    // beyond the count of 3 and fails without changing the array.
    ASSERT_TRUE(arr_insert(h.a, c, 1));  // at the count: appends
    ASSERT_TRUE(arr_insert(h.a, b, 1));
    EXPECT_FALSE(arr_insert(h.a, a, 4));
    ASSERT_EQ(arr_count(h.a), 3u);
    EXPECT_EQ(arr_get(h.a, 0), a);
    EXPECT_EQ(arr_get(h.a, 1), b);
    EXPECT_EQ(arr_get(h.a, 2), c);
    EXPECT_EQ(arr_get(h.a, 3), nullptr);
    EXPECT_EQ(arr_find(h.a, b, 0), 1u);
    char other_b[] = "b";
    // The default compare is arr_identity_compare, so a separate buffer with the same text is not
    // found.
    EXPECT_EQ(arr_find(h.a, other_b, 0), DSTR_NPOS);  // identity, not text
    arr_remove_at(h.a, 0);
    // An index past the end is ignored, leaving [b,c].
    arr_remove_at(h.a, 9);
    EXPECT_EQ(arr_count(h.a), 2u);
    EXPECT_EQ(arr_get(h.a, 0), b);

    // A null array is refused by push and find, reports DSTR_NPOS as its count, and counts as
    // empty.
    EXPECT_FALSE(arr_push(nullptr, a));
    EXPECT_EQ(arr_count(nullptr), DSTR_NPOS);
    EXPECT_TRUE(arr_is_empty(nullptr));
    EXPECT_EQ(arr_get(nullptr, 0), nullptr);
    EXPECT_EQ(arr_find(nullptr, a, 0), DSTR_NPOS);
}

// The ints are stored in the buffer itself, so equal values are found even though the key is a
// different variable.
TEST(ArrValues, FindRemoveAndInsert) {
    ArrayHolder h(arr_new_values(sizeof(int), 0));
    for (int v : {5, 7, 5, 9}) ASSERT_TRUE(arr_push(h.a, &v));
    int five = 5, nine = 9, none = 1;
    EXPECT_EQ(arr_find(h.a, &five, 0), 0u);
    // With 1 the search runs from the end, so in [5,7,5,9] the 5 at index 2 is found first.
    EXPECT_EQ(arr_find(h.a, &five, 1), 2u);
    EXPECT_EQ(arr_find(h.a, &five, 2), 0u);  // only exactly 1 searches from the end
    EXPECT_EQ(arr_find(h.a, &none, 1), DSTR_NPOS);
    EXPECT_EQ(arr_find(h.a, nullptr, 0), DSTR_NPOS);
    // A value array refuses a null element, since there is nothing to copy from.
    EXPECT_FALSE(arr_push(h.a, nullptr));
    arr_remove_value(h.a, &five);  // the later one
    ASSERT_EQ(arr_count(h.a), 3u);
    EXPECT_EQ(value_at(h.a, 0), 5);
    EXPECT_EQ(value_at(h.a, 1), 7);
    EXPECT_EQ(value_at(h.a, 2), 9);
    arr_remove_value(h.a, &none);
    arr_remove_value(h.a, nullptr);
    EXPECT_EQ(arr_count(h.a), 3u);
    // [5,7,9] becomes [5,7]; a missing key or a null key earlier changed nothing.
    arr_remove_value(h.a, &nine);
    EXPECT_EQ(arr_count(h.a), 2u);
    // The freed slot is zeroed.
    EXPECT_EQ(*reinterpret_cast<int *>(static_cast<char *>(h.a->buffer) + 2 * sizeof(int)), 0);
}

// Checks that pushing or inserting an element whose address lies inside the array's own buffer
// still stores the right value.
TEST(ArrValues, ElementFromTheArrayItself) {
    ArrayHolder h(arr_new_values(sizeof(int), 0));
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(arr_push(h.a, &i));
    ASSERT_EQ(h.a->capacity, 16u);
    // Full: this push moves the buffer that the element lies in.
    ASSERT_TRUE(arr_push(h.a, arr_get(h.a, 3)));
    // 3 is stored even though the growth from 16 slots replaced the buffer that the pointer
    // pointed into.
    EXPECT_EQ(value_at(h.a, 16), 3);
    // Inserting shifts the slot that the element lies in.
    ASSERT_TRUE(arr_insert(h.a, arr_get(h.a, 1), 0));
    // Slot 1 held 1 before the insert. Had it been read after the shift, index 0 would get 0. The
    // expected [1,0,1,…] shows that the value was taken first.
    EXPECT_EQ(value_at(h.a, 0), 1);
    EXPECT_EQ(value_at(h.a, 1), 0);
    EXPECT_EQ(value_at(h.a, 2), 1);
}

// The array starts as [0,1,2,3,4]. remove_at(0) destroys 0. remove_value(3) uses compare_int and
// destroys 3, leaving [1,2,4]. clear destroys those three (5 in total), and arr_destroy frees the
// two new ones (7 in total).
TEST_F(CountedTest, OwningDestroysOnRemoveClearAndDestroy) {
    DynArray *a = arr_new(ARR_OWNING, nullptr, destroy_int, compare_int);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(arr_push(a, new int(i)));
    // An owning array refuses a null element.
    EXPECT_FALSE(arr_push(a, nullptr));
    arr_remove_at(a, 0);
    EXPECT_EQ(g_destroyed, 1);
    int three = 3;
    arr_remove_value(a, &three);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(arr_count(a), 3u);
    // Saved so the test can show that clear keeps the allocation.
    uint64_t cap = a->capacity;
    arr_clear(a);
    EXPECT_EQ(g_destroyed, 5);
    EXPECT_EQ(a->capacity, cap);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(arr_push(a, new int(i)));
    arr_destroy(a);
    EXPECT_EQ(g_destroyed, 7);
}

// A copying array stores the result of copy_int, not the caller's pointer. A failed copy stores
// nothing and the call returns false.
TEST_F(CountedTest, CopyingStoresCopies) {
    ArrayHolder h(arr_new(ARR_COPYING, copy_int, destroy_int, compare_int));
    int v = 42;
    ASSERT_TRUE(arr_push(h.a, &v));
    EXPECT_NE(arr_get(h.a, 0), &v);
    EXPECT_EQ(value_at(h.a, 0), 42);
    g_fail_copy_at = g_copies;
    EXPECT_FALSE(arr_push(h.a, &v));
    EXPECT_EQ(arr_count(h.a), 1u);
    int w = 7;
    // The inserted 7 goes to index 0, giving [7,42]; the failed insert below leaves it that way.
    EXPECT_TRUE(arr_insert(h.a, &w, 0));  // only that one copy failed
    g_fail_copy_at = g_copies;
    EXPECT_FALSE(arr_insert(h.a, &v, 0));
    ASSERT_EQ(arr_count(h.a), 2u);
    EXPECT_EQ(value_at(h.a, 0), 7);
    EXPECT_EQ(value_at(h.a, 1), 42);
}

// Assignment between arrays with different element sizes is refused, and the target keeps its
// element. A null target or a null source also fails.
TEST(ArrAssign, DifferentSizesRefused) {
    ArrayHolder t(arr_new_values(4, 0));
    ArrayHolder s(arr_new_values(8, 0));
    int v = 3;
    ASSERT_TRUE(arr_push(t.a, &v));
    EXPECT_FALSE(arr_assign(t.a, s.a));
    EXPECT_EQ(arr_count(t.a), 1u);
    EXPECT_EQ(value_at(t.a, 0), 3);
    EXPECT_FALSE(arr_assign(nullptr, s.a));
    EXPECT_FALSE(arr_assign(t.a, nullptr));
}

// The target's old 9 is replaced, and its capacity is set to the source's count of 3, not to the
// 16 a first push would allocate.
TEST(ArrAssign, ValuesAndPlainPointers) {
    ArrayHolder s(arr_new_values(sizeof(int), 0));
    ArrayHolder t(arr_new_values(sizeof(int), 0));
    for (int v : {1, 2, 3}) ASSERT_TRUE(arr_push(s.a, &v));
    int old = 9;
    ASSERT_TRUE(arr_push(t.a, &old));
    ASSERT_TRUE(arr_assign(t.a, s.a));
    ASSERT_EQ(arr_count(t.a), 3u);
    EXPECT_EQ(t.a->capacity, 3u);  // exactly the source's count
    EXPECT_EQ(value_at(t.a, 2), 3);
    ArrayHolder empty(arr_new_values(sizeof(int), 0));
    // Assigning from an empty array leaves the target with no elements and no buffer.
    ASSERT_TRUE(arr_assign(t.a, empty.a));
    EXPECT_EQ(arr_count(t.a), 0u);
    EXPECT_EQ(t.a->buffer, nullptr);
}

// A plain target takes the source's flags and callbacks. Each source element is copied through the
// source's copy_int (3 copies), so the target holds its own pointers, not the source's.
TEST_F(CountedTest, AssignTakesSettingsAndCopies) {
    // Owning without copying: each element goes through the source's copy.
    ArrayHolder s(arr_new(ARR_OWNING, copy_int, destroy_int, compare_int));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(arr_push(s.a, new int(i * 10)));
    ArrayHolder t(arr_new(0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(arr_assign(t.a, s.a));
    EXPECT_EQ(g_copies, 3);
    EXPECT_EQ(t.a->flags, ARR_OWNING);
    EXPECT_EQ(t.a->destroy, destroy_int);
    EXPECT_NE(arr_get(t.a, 1), arr_get(s.a, 1));
    EXPECT_EQ(value_at(t.a, 2), 20);
    int twenty = 20;
    EXPECT_EQ(arr_find(t.a, &twenty, 0), 2u);  // the source's compare came along

    // Owning without a copy callback cannot be taken over.
    ArrayHolder nocopy(arr_new(ARR_OWNING, nullptr, destroy_int, nullptr));
    ASSERT_TRUE(arr_push(nocopy.a, new int(1)));
    int before = g_destroyed;
    EXPECT_FALSE(arr_assign(t.a, nocopy.a));
    EXPECT_EQ(g_destroyed, before + 3);  // the target's old elements
    EXPECT_EQ(arr_count(t.a), 0u);
}

// The four pushes made copies 0–3, so failing at g_copies + 2 hits the third copy made during the
// assignment. The two copies already made are destroyed, the target stays empty, and the source
// keeps all four elements.
TEST_F(CountedTest, AssignWithAFailingCopyTakesNothing) {
    ArrayHolder s(arr_new(ARR_COPYING, copy_int, destroy_int, nullptr));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(arr_push(s.a, &i));
    ArrayHolder t(arr_new(0, nullptr, nullptr, nullptr));
    g_fail_copy_at = g_copies + 2;  // the third element
    int destroyed = g_destroyed;
    EXPECT_FALSE(arr_assign(t.a, s.a));
    EXPECT_EQ(arr_count(t.a), 0u);
    EXPECT_EQ(g_destroyed, destroyed + 2);  // the two copies already made
    EXPECT_EQ(arr_count(s.a), 4u);
}

// Self-assignment must neither destroy the elements it is about to copy nor lose them: nothing is
// destroyed and all three values remain.
TEST_F(CountedTest, AssignToItselfKeepsTheElements) {
    ArrayHolder a(arr_new(ARR_COPYING, copy_int, destroy_int, nullptr));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(arr_push(a.a, &i));
    EXPECT_TRUE(arr_assign(a.a, a.a));
    EXPECT_EQ(g_destroyed, 0);
    ASSERT_EQ(arr_count(a.a), 3u);
    EXPECT_EQ(value_at(a.a, 2), 2);
}

// A string array shares blocks: a push takes a new reference, so the count goes from 1 to 2. After
// the test releases its own reference, the array's reference keeps the text alive.
TEST(StrArray, SharesReferences) {
    StrArray *a = arr_str_new(0);
    ASSERT_NE(a, nullptr);
    DynString s = dstr_new_cstr("first");
    ASSERT_TRUE(arr_push(a, s));
    EXPECT_EQ(arr_get(a, 0), s);  // the same block, no copy of the text
    EXPECT_EQ(s->refcount, 2);
    dstr_release(&s);
    EXPECT_STREQ(arr_str_get_cstr(a, 0), "first");
    EXPECT_FALSE(arr_push(a, nullptr));
    // Null is refused, but the shared empty block can be stored.
    ASSERT_TRUE(arr_push(a, dstr_empty_block));

    // The array becomes [first, second, empty]. arr_str_get returns another reference to the same
    // block (refcount 3 with the array's and the test's), while arr_str_get_copy returns a
    // separate block with equal text.
    Held second("second");
    ASSERT_TRUE(arr_insert(a, second, 1));
    Held got(arr_str_get(a, 1));
    EXPECT_EQ(got.s, second.s);
    EXPECT_EQ(second.s->refcount, 3);
    Held copy(arr_str_get_copy(a, 1));
    EXPECT_NE(copy.s, second.s);
    EXPECT_EQ(copy.str(), "second");
    // Out of range, the getters return dstr_empty_block (or null for the C string). A copy of the
    // stored empty block is the empty block itself.
    EXPECT_EQ(arr_str_get(a, 7), dstr_empty_block);
    EXPECT_EQ(arr_str_get_copy(a, 2), dstr_empty_block);
    EXPECT_EQ(arr_str_get_cstr(a, 7), nullptr);

    // Lookup in a string array compares text, so a different block finds index 1. Removing it
    // drops the array's reference, leaving refcount 2.
    Held key("second");  // equal text, another block
    EXPECT_EQ(arr_find(a, key, 0), 1u);
    arr_remove_value(a, key);
    EXPECT_EQ(second.s->refcount, 2);
    arr_destroy(a);
    EXPECT_EQ(second.s->refcount, 2);  // got and second
}

// With the refcount already at DSTR_REFCOUNT_MAX, the push stores a separate copy and leaves the
// count unchanged. The count is set back to 1 at the end so that Held's release sees a single
// ordinary reference.
TEST(StrArray, AtTheSharingLimitStoresACopy) {
    ArrayHolder h(arr_str_new(0));
    Held s("busy");
    s.s->refcount = DSTR_REFCOUNT_MAX;
    ASSERT_TRUE(arr_push(h.a, s));
    EXPECT_STREQ(arr_str_get_cstr(h.a, 0), "busy");
    EXPECT_NE(arr_get(h.a, 0), s.s);
    EXPECT_EQ(s.s->refcount, DSTR_REFCOUNT_MAX);
    s.s->refcount = 1;
}

// Assignment takes one more reference for every element: y is held by the test, the source and the
// target, so its refcount is 3.
TEST(StrArray, AssignSharesEveryElement) {
    ArrayHolder s(arr_str_new(0));
    Held x("x"), y("y");
    ASSERT_TRUE(arr_push(s.a, x));
    ASSERT_TRUE(arr_push(s.a, y));
    ArrayHolder t(arr_str_new(0));
    ASSERT_TRUE(arr_assign(t.a, s.a));
    EXPECT_EQ(arr_get(t.a, 1), y.s);
    EXPECT_EQ(y.s->refcount, 3);
}

// ARR_LOCKED gives the array an APR mutex and pool, so APR must be initialized first.
// apr_terminate must come only after the inner scope has destroyed the array.
TEST(ArrLocked, ConcurrentPushes) {
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    {
        ArrayHolder h(arr_new_values(sizeof(int), ARR_LOCKED));
        ASSERT_NE(h.a, nullptr);
        ASSERT_NE(h.a->mutex, nullptr);
        ASSERT_NE(h.a->pool, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&h, t] {
                for (int i = 0; i < 2000; ++i) {
                    int v = t * 10000 + i;
                    arr_push(h.a, &v);
                }
            });
        for (auto &th : threads) th.join();
        // Four threads each push 2000 values, giving 8000 in total. The probe 31999 is the last
        // value of thread 3.
        EXPECT_EQ(arr_count(h.a), 8000u);
        int probe = 3 * 10000 + 1999;
        EXPECT_NE(arr_find(h.a, &probe, 0), DSTR_NPOS);
    }
    apr_terminate();
}

}  // namespace
