// Integer-keyed chained hash table on a memory pool.
#include "foundation/inthash.h"

#include <cstddef>
#include <cstring>

#include "foundation/inthash_int.h"

namespace {

// Bucket mask for a new table: 15 means 16 buckets, and a key lands in bucket hash & max.
constexpr uint32_t kInitialMax = 15;

// The link that points at the key's entry, or the last link of its chain.
IntHashEntry **find_link(const IntHash *table, uint32_t key, uint32_t hash) {
    // Returning the link, not the entry, lets ihash_set insert by writing through a null chain end
    // and delete by overwriting the link with the entry's successor.
    IntHashEntry **link = &table->buckets[hash & table->max];
    while (*link != nullptr) {
        if ((*link)->hash == hash && (*link)->key == key) break;
        link = &(*link)->next;
    }
    return link;
}

void grow(IntHash *table) {
    // Doubling stops once max * 2 + 1 would pass UINT32_MAX; the table then keeps working with
    // longer chains.
    if (table->max > (UINT32_MAX - 1) / 2) return;
    uint32_t new_max = table->max * 2 + 1;
    IntHashEntry **fresh = ihash_alloc_buckets(table, new_max);
    // On allocation failure the old buckets stay in use, so lookups still work, only with longer
    // chains.
    if (fresh == nullptr) return;
    // Rewriting e->next here is allowed because the iterator takes each successor before handing
    // out current; this walk uses the table's embedded iterator.
    for (IntHashIndex *it = ihash_first(nullptr, table); it != nullptr; it = ihash_next(it)) {
        IntHashEntry *e = it->current;
        uint32_t slot = e->hash & new_max;
        e->next = fresh[slot];
        fresh[slot] = e;
    }
    table->buckets = fresh;
    table->max = new_max;
}

}  // namespace

IntHash *ihash_make(apr_pool_t *pool) {
    if (pool == nullptr) return nullptr;
    auto *table = static_cast<IntHash *>(apr_pcalloc(pool, sizeof(IntHash)));
    if (table == nullptr) return nullptr;
    // apr_pcalloc has already zeroed count and free_list.
    table->pool = pool;
    table->max = kInitialMax;
    table->hash = ihash_hash;
    table->buckets = ihash_alloc_buckets(table, kInitialMax);
    if (table->buckets == nullptr) return nullptr;
    return table;
}

void *ihash_get(const IntHash *table, uint32_t key) {
    if (table == nullptr) return nullptr;
    IntHashEntry *e = *find_link(table, key, table->hash(key));
    return e != nullptr ? e->value : nullptr;
}

void ihash_set(IntHash *table, uint32_t key, void *value) {
    if (table == nullptr) return;
    uint32_t hash = table->hash(key);
    IntHashEntry **link = find_link(table, key, hash);
    IntHashEntry *e = *link;
    if (e == nullptr) {
        // Deleting a key that is absent does nothing.
        if (value == nullptr) return;
        // An entry released by an earlier deletion is reused before any new pool memory is taken.
        if (table->free_list != nullptr) {
            e = table->free_list;
            table->free_list = e->next;
        } else {
            e = static_cast<IntHashEntry *>(apr_palloc(table->pool, sizeof(IntHashEntry)));
            if (e == nullptr) return;
        }
        e->next = nullptr;
        e->hash = hash;
        e->key = key;
        *link = e;
        table->count++;
    } else if (value == nullptr) {
        *link = e->next;
        // An iterator that already saved this entry's successor is not disturbed by relinking it
        // onto the free list.
        e->next = table->free_list;
        table->free_list = e;
        table->count--;
        return;
    }
    e->value = value;
    // Growth is checked after the entry is linked: with max 15, storing the 16th key makes count
    // 16 > 15, so the table grows to max 31.
    if (table->count > table->max) grow(table);
}

IntHashIndex *ihash_first(apr_pool_t *pool, IntHash *table) {
    if (table == nullptr || table->count == 0) return nullptr;
    IntHashIndex *it = &table->iterator;
    // With a pool each walk gets its own iterator; otherwise the single embedded one is reused,
    // which grow also uses.
    if (pool != nullptr) {
        it = static_cast<IntHashIndex *>(apr_palloc(pool, sizeof(IntHashIndex)));
        if (it == nullptr) return nullptr;
    }
    it->table = table;
    it->current = nullptr;
    it->next = nullptr;
    it->index = 0;
    return ihash_next(it);
}

IntHashIndex *ihash_next(IntHashIndex *index) {
    if (index == nullptr) return nullptr;
    const IntHash *table = index->table;
    index->current = index->next;
    while (index->current == nullptr) {
        // Buckets run from 0 to max inclusive, so an index past max ends the walk.
        if (index->index > table->max) return nullptr;
        index->current = table->buckets[index->index++];
    }
    // The successor is saved now, so the caller may delete current before the next call.
    index->next = index->current->next;
    return index;
}

void ihash_this(const IntHashIndex *index, uint32_t *key, void **value) {
    if (index == nullptr || index->current == nullptr) return;
    if (key != nullptr) *key = index->current->key;
    if (value != nullptr) *value = index->current->value;
}

uint32_t ihash_hash(uint32_t key) {
    uint32_t h = 0;
    // Example: key 0x102 folds bytes 2, 1, 0, 0 into 2, 67, 2211, 72963, which with max 15 picks
    // bucket 3.
    for (int shift = 0; shift < 32; shift += 8) h = h * 33 + ((key >> shift) & 0xffu);
    return h;
}

IntHashEntry **ihash_alloc_buckets(IntHash *table, uint32_t max) {
    if (table == nullptr) return nullptr;
    // Counted in 64 bits so that max UINT32_MAX gives 2^32 slots rather than wrapping to 0.
    uint64_t slots = static_cast<uint64_t>(max) + 1;
    if (slots > SIZE_MAX / sizeof(IntHashEntry *)) return nullptr;
    return static_cast<IntHashEntry **>(
        apr_pcalloc(table->pool, static_cast<apr_size_t>(slots * sizeof(IntHashEntry *))));
}
