// Resizable arrays of pointers or inline values (DynArray) and arrays of strings (StrArray).
#ifndef DVX_FOUNDATION_DYNARRAY_H
#define DVX_FOUNDATION_DYNARRAY_H

#include <cstddef>
#include <cstdint>

#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include "foundation/dstring.h"

// Modes.
inline constexpr uint32_t ARR_MODE_VALUES = 1;    // values stored inline
inline constexpr uint32_t ARR_MODE_POINTERS = 2;  // pointers to elements

// Flags.
inline constexpr uint32_t ARR_OWNING = 1u << 0;   // destroy elements as they leave
inline constexpr uint32_t ARR_COPYING = 1u << 1;  // store copy(element); implies owning
inline constexpr uint32_t ARR_LOCKED = 1u << 2;   // own pool and mutex around each operation

typedef void *(*ArrCopyFn)(void *element);
typedef void (*ArrDestroyFn)(void *element);
// 0 when the element equals the key.
typedef int (*ArrCompareFn)(const void *element, const void *key);

struct DynArray {
    uint64_t capacity;      // slots in the buffer
    uint64_t count;         // elements in slots 0 .. count - 1
    uint64_t element_size;  // value size, or the size of a pointer
    void *buffer;           // capacity * element_size bytes; NULL until the first element
    uint32_t mode;          // ARR_MODE_VALUES or ARR_MODE_POINTERS
    uint32_t flags;         // ARR_OWNING, ARR_COPYING, ARR_LOCKED
    ArrCopyFn copy;
    ArrDestroyFn destroy;
    ArrCompareFn compare;
    apr_thread_mutex_t *mutex;  // only with ARR_LOCKED
    apr_pool_t *pool;           // only with ARR_LOCKED: holds the mutex
};

// A pointer array of DynString handles holding shared references.
typedef DynArray StrArray;

// Elements: in pointer mode the stored pointer; in value mode the address of
// the value (arguments) or of its slot (results, valid until the buffer moves).

// Creation and destruction.
DynArray *arr_new(uint32_t flags, ArrCopyFn copy, ArrDestroyFn destroy, ArrCompareFn compare);
DynArray *arr_new_values(size_t element_size, uint32_t flags);
void arr_destroy(DynArray *a);
StrArray *arr_str_new(uint32_t flags);
int arr_identity_compare(const void *element, const void *key);
void pool_destroy_checked(apr_pool_t *pool);

// Adding and removing.
bool arr_push(DynArray *a, const void *element);
bool arr_insert(DynArray *a, const void *element, size_t index);
void arr_remove_at(DynArray *a, size_t index);
void arr_remove_value(DynArray *a, const void *key);
void arr_clear(DynArray *a);
bool arr_assign(DynArray *target, const DynArray *source);

// Reading.
void *arr_get(const DynArray *a, size_t index);
// from_end exactly 1 finds the last equal element; DSTR_NPOS when none.
size_t arr_find(const DynArray *a, const void *key, int from_end);
size_t arr_count(const DynArray *a);
bool arr_is_empty(const DynArray *a);

// StrArray readers.
DynString arr_str_get(const StrArray *a, size_t index);
DynString arr_str_get_copy(const StrArray *a, size_t index);
const char *arr_str_get_cstr(const StrArray *a, size_t index);

#endif
