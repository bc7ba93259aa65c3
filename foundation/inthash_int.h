// Layout of the integer-keyed hash table, for its own code and its tests.
#ifndef DVX_FOUNDATION_INTHASH_INT_H
#define DVX_FOUNDATION_INTHASH_INT_H

#include <cstdint>

#include "foundation/inthash.h"

struct IntHashEntry {
    IntHashEntry *next;
    uint32_t hash;
    uint32_t key;
    void *value;
};

struct IntHashIndex {
    IntHash *table;
    IntHashEntry *current;
    IntHashEntry *next;  // taken before the caller sees current, so current may be deleted
    uint32_t index;      // next bucket to look at
};

struct IntHash {
    apr_pool_t *pool;
    IntHashEntry **buckets;  // max + 1 chain heads
    IntHashIndex iterator;   // for ihash_first without a pool, and for growing
    uint32_t count;
    uint32_t max;  // bucket count minus one, used as a mask
    uint32_t (*hash)(uint32_t key);
    IntHashEntry *free_list;  // entries released by deletions, reused by insertions
};

static_assert(sizeof(IntHashEntry) == 24, "entries are 24 bytes");
static_assert(sizeof(IntHashIndex) == 32, "iterators are 32 bytes");

#endif
