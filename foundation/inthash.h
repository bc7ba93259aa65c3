// Chained hash table keyed by unsigned 32-bit integers, living on a memory pool.
#ifndef DVX_FOUNDATION_INTHASH_H
#define DVX_FOUNDATION_INTHASH_H

#include <cstdint>

#include <apr_pools.h>

struct IntHash;
struct IntHashEntry;
struct IntHashIndex;

// A new empty table with 16 buckets; NULL for a NULL pool or no memory.
IntHash *ihash_make(apr_pool_t *pool);

// The value stored under the key; NULL when absent.
void *ihash_get(const IntHash *table, uint32_t key);

// Stores or replaces the value; a NULL value deletes the key. Grows the table
// when it holds more entries than buckets minus one.
void ihash_set(IntHash *table, uint32_t key, void *value);

// Iteration over every entry, bucket by bucket. With a NULL pool the table's
// own iterator is used, so such a walk must not insert keys. The current
// entry may be deleted during the walk.
IntHashIndex *ihash_first(apr_pool_t *pool, IntHash *table);
IntHashIndex *ihash_next(IntHashIndex *index);
void ihash_this(const IntHashIndex *index, uint32_t *key, void **value);

// The fixed hash: the key's bytes, lowest first, folded as h = h * 33 + byte.
uint32_t ihash_hash(uint32_t key);

// A zeroed array of max + 1 chain heads from the table's pool; NULL on overflow.
IntHashEntry **ihash_alloc_buckets(IntHash *table, uint32_t max);

#endif
