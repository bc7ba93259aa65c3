// DynArray: pointer and value arrays with optional owning/copying callbacks, and StrArray.
#include "foundation/dynarray.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

bool owning(const DynArray *a) {
    return (a->flags & ARR_OWNING) != 0;
}
bool copying(const DynArray *a) {
    return (a->flags & ARR_COPYING) != 0;
}
bool value_mode(const DynArray *a) {
    return a->mode == ARR_MODE_VALUES;
}

// Owning, copying and value arrays have no use for a NULL element or key.
bool refuses_null(const DynArray *a, const void *element) {
    return element == nullptr && (owning(a) || copying(a) || value_mode(a));
}

// Scoped guard that locks the array's mutex only when ARR_LOCKED is set and unlocks it in the
// destructor, so every early return inside a locked function releases the mutex. Copying is
// deleted so one lock is never released twice.
class Lock {
   public:
    explicit Lock(const DynArray *a) : mutex_((a->flags & ARR_LOCKED) ? a->mutex : nullptr) {
        if (mutex_ != nullptr) apr_thread_mutex_lock(mutex_);
    }
    ~Lock() {
        if (mutex_ != nullptr) apr_thread_mutex_unlock(mutex_);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    apr_thread_mutex_t *mutex_;
};

char *slot(const DynArray *a, size_t index) {
    return static_cast<char *>(a->buffer) + index * a->element_size;
}

// Value mode gives the slot's address, which moves whenever the buffer is reallocated. Pointer
// mode reads the stored pointer through memcpy instead of casting the byte buffer.
void *element_at(const DynArray *a, size_t index) {
    if (value_mode(a)) return slot(a, index);
    void *p;
    std::memcpy(&p, slot(a, index), sizeof p);
    return p;
}

// The overflow check returns NULL instead of a buffer shorter than slots * element_size. The zero
// fill keeps unused slots at zero, which remove and clear also restore.
void *zeroed_buffer(size_t slots, size_t element_size) {
    if (element_size != 0 && slots > SIZE_MAX / element_size) return nullptr;
    return std::calloc(slots, element_size);
}

// Room for one more element by the growth rule; nothing changes on failure.
bool arr_grow(DynArray *a) {
    // Growth rule: below 16 slots add 16, otherwise add half the capacity, at most 4096. So 0
    // becomes 16, 16 becomes 24, 24 becomes 36, and 10000 becomes 14096.
    if (a->count < a->capacity) return true;
    uint64_t cap = a->capacity;
    uint64_t next;
    if (cap == 0 || cap < 16) {
        next = cap + 16;
    } else {
        uint64_t half = cap / 2;
        next = cap + (half < 4096 ? half : 4096);
    }
    // The new buffer is allocated before the old one is freed, so a failure leaves everything as
    // it was. Only count * element_size bytes are copied and the rest stays zero.
    void *buffer = zeroed_buffer(next, a->element_size);
    if (buffer == nullptr) return false;
    if (a->count) std::memcpy(buffer, a->buffer, a->count * a->element_size);
    std::free(a->buffer);
    a->buffer = buffer;
    a->capacity = next;
    return true;
}

// What a slot receives for an incoming element: the copy of a copying array,
// else the pointer itself. Value mode stores the bytes at element instead.
bool incoming(DynArray *a, const void *element, void **stored) {
    if (copying(a)) {
        *stored = a->copy(const_cast<void *>(element));
        return *stored != nullptr;
    }
    *stored = const_cast<void *>(element);
    return true;
}

// Stores an element at index, moving the following ones up one slot.
bool arr_store(DynArray *a, const void *element, size_t index) {
    // A value taken from this array's own buffer would move under us.
    std::unique_ptr<char[]> own;
    // The value is copied aside before arr_grow frees the old buffer and before the memmove shifts
    // slots. The range test covers the whole capacity, not just count.
    if (value_mode(a) && a->buffer != nullptr) {
        auto p = reinterpret_cast<uintptr_t>(element);
        auto begin = reinterpret_cast<uintptr_t>(a->buffer);
        if (p >= begin && p < begin + a->capacity * a->element_size) {
            own.reset(new (std::nothrow) char[a->element_size]);
            if (!own) return false;
            std::memcpy(own.get(), element, a->element_size);
            element = own.get();
        }
    }
    // Growing before taking the copy means a failed growth never leaves behind a copy that nothing
    // would destroy.
    if (!arr_grow(a)) return false;
    void *stored = nullptr;
    if (!value_mode(a) && !incoming(a, element, &stored)) return false;
    // memmove handles the overlap: for count 3 and index 1, slots 1 and 2 move to 2 and 3.
    // Appending at index == count moves nothing.
    if (index < a->count)
        std::memmove(slot(a, index + 1), slot(a, index), (a->count - index) * a->element_size);
    if (value_mode(a))
        std::memcpy(slot(a, index), element, a->element_size);
    else
        std::memcpy(slot(a, index), &stored, sizeof stored);
    ++a->count;
    return true;
}

void arr_remove_unlocked(DynArray *a, size_t index) {
    // An owning pointer array destroys the element before its slot is overwritten; value arrays
    // never call destroy.
    if (owning(a) && !value_mode(a)) a->destroy(element_at(a, index));
    if (index + 1 < a->count)
        std::memmove(slot(a, index), slot(a, index + 1), (a->count - index - 1) * a->element_size);
    --a->count;
    std::memset(slot(a, a->count), 0, a->element_size);
}

void arr_clear_unlocked(DynArray *a) {
    if (owning(a) && !value_mode(a))
        for (size_t i = 0; i < a->count; ++i) a->destroy(element_at(a, i));
    if (a->buffer != nullptr) std::memset(a->buffer, 0, a->capacity * a->element_size);
    a->count = 0;
}

// Replaces buffer and capacity without freeing the old buffer, so the caller must have freed it
// and emptied the array first.
bool arr_reserve_empty(DynArray *a, size_t slots) {
    void *buffer = zeroed_buffer(slots, a->element_size);
    if (buffer == nullptr) return false;
    a->buffer = buffer;
    a->capacity = slots;
    return true;
}

bool matches(const DynArray *a, size_t index, const void *key) {
    // Value mode compares raw bytes, padding included. Pointer mode asks the compare callback,
    // which is pointer identity unless one was given.
    if (value_mode(a)) return std::memcmp(slot(a, index), key, a->element_size) == 0;
    return a->compare(element_at(a, index), key) == 0;
}

size_t find_unlocked(const DynArray *a, const void *key, bool from_end) {
    if (from_end) {
        // Counts down from count - 1 to 0 without wrapping the unsigned index; an empty array runs
        // zero times.
        for (size_t i = a->count; i-- > 0;)
            if (matches(a, i, key)) return i;
    } else {
        for (size_t i = 0; i < a->count; ++i)
            if (matches(a, i, key)) return i;
    }
    return DSTR_NPOS;
}

// Each locked array gets its own root pool holding its mutex. If the mutex cannot be made, the
// pool is destroyed, so a failure leaves nothing allocated.
bool make_locked(DynArray *a) {
    if (apr_pool_create(&a->pool, nullptr) != APR_SUCCESS) return false;
    if (apr_thread_mutex_create(&a->mutex, APR_THREAD_MUTEX_DEFAULT, a->pool) != APR_SUCCESS) {
        apr_pool_destroy(a->pool);
        a->pool = nullptr;
        return false;
    }
    return true;
}

// StrArray callbacks.
void *str_copy(void *element) {
    auto s = static_cast<DynString>(element);
    // Stored strings are shared references rather than copies, and arr_str_get hands them out by
    // the same rule.
    DynString shared = dstr_share(s);
    // A block at the sharing limit is copied rather than stored as empty text.
    if (shared == dstr_empty_block && !dstr_is_empty(s)) {
        shared = dstr_copy(s);
        if (shared == dstr_empty_block) return nullptr;
    }
    return shared;
}

int str_compare(const void *element, const void *key) {
    return dstr_compare(static_cast<DynString>(const_cast<void *>(element)),
                        static_cast<DynString>(const_cast<void *>(key)));
}

}  // namespace

// Creation and destruction.

DynArray *arr_new(uint32_t flags, ArrCopyFn copy, ArrDestroyFn destroy, ArrCompareFn compare) {
    // A copying array must be able to copy and destroy, and it is made owning so its copies are
    // destroyed when they leave.
    if (flags & ARR_COPYING) {
        if (copy == nullptr || destroy == nullptr) return nullptr;
        flags |= ARR_OWNING;
    }
    if ((flags & ARR_OWNING) && destroy == nullptr) return nullptr;
    auto *a = static_cast<DynArray *>(std::calloc(1, sizeof(DynArray)));
    if (a == nullptr) return nullptr;
    a->element_size = sizeof(void *);
    a->mode = ARR_MODE_POINTERS;
    a->flags = flags;
    a->copy = copy;
    a->destroy = destroy;
    a->compare = compare != nullptr ? compare : arr_identity_compare;
    if ((flags & ARR_LOCKED) && !make_locked(a)) {
        std::free(a);
        return nullptr;
    }
    return a;
}

DynArray *arr_new_values(size_t element_size, uint32_t flags) {
    // Values have no callbacks, so a copying value array could only crash.
    if (element_size == 0 || (flags & ARR_COPYING)) return nullptr;
    auto *a = static_cast<DynArray *>(std::calloc(1, sizeof(DynArray)));
    if (a == nullptr) return nullptr;
    a->element_size = element_size;
    a->mode = ARR_MODE_VALUES;
    // ARR_OWNING is dropped because values have no destroy callback. copy, destroy and compare
    // stay NULL from calloc, and lookups compare bytes.
    a->flags = flags & ~ARR_OWNING;
    if ((a->flags & ARR_LOCKED) && !make_locked(a)) {
        std::free(a);
        return nullptr;
    }
    return a;
}

void arr_destroy(DynArray *a) {
    if (a == nullptr) return;
    {
        // The inner block ends the Lock's scope, so the mutex is unlocked before it is destroyed
        // below. The mutex goes before the pool that holds it.
        Lock lock(a);
        arr_clear_unlocked(a);
        std::free(a->buffer);
        a->buffer = nullptr;
        a->capacity = 0;
    }
    if (a->flags & ARR_LOCKED) {
        if (a->mutex != nullptr) apr_thread_mutex_destroy(a->mutex);
        pool_destroy_checked(a->pool);
    }
    std::free(a);
}

StrArray *arr_str_new(uint32_t flags) {
    return arr_new(flags | ARR_COPYING, str_copy, dstr_block_release, str_compare);
}

int arr_identity_compare(const void *element, const void *key) {
    // Only equality is meaningful: any difference gives -1, so the result gives no ordering.
    return element == key ? 0 : -1;
}

void pool_destroy_checked(apr_pool_t *pool) {
    if (pool != nullptr) apr_pool_destroy(pool);
}

// Adding and removing.

bool arr_push(DynArray *a, const void *element) {
    if (a == nullptr || refuses_null(a, element)) return false;
    Lock lock(a);
    return arr_store(a, element, a->count);
}

bool arr_insert(DynArray *a, const void *element, size_t index) {
    if (a == nullptr || refuses_null(a, element)) return false;
    Lock lock(a);
    // index == count is accepted and appends. The bound is checked under the lock because count
    // may change.
    if (index > a->count) return false;
    return arr_store(a, element, index);
}

void arr_remove_at(DynArray *a, size_t index) {
    if (a == nullptr) return;
    Lock lock(a);
    if (index >= a->count) return;
    arr_remove_unlocked(a, index);
}

void arr_remove_value(DynArray *a, const void *key) {
    if (a == nullptr || refuses_null(a, key)) return;
    Lock lock(a);
    // Searching from the end removes only the last matching element.
    size_t index = find_unlocked(a, key, true);
    if (index != DSTR_NPOS) arr_remove_unlocked(a, index);
}

void arr_clear(DynArray *a) {
    if (a == nullptr) return;
    Lock lock(a);
    arr_clear_unlocked(a);
}

bool arr_assign(DynArray *target, const DynArray *source) {
    if (target == nullptr || source == nullptr) return false;
    // Clearing the target first would destroy the source's own elements.
    if (target == source) return true;
    if (target->element_size != source->element_size) return false;
    Lock lock(target);
    arr_clear_unlocked(target);
    std::free(target->buffer);
    target->buffer = nullptr;
    target->capacity = 0;
    target->mode = source->mode;
    // The target keeps its own ARR_LOCKED bit, mutex and pool but takes the source's ownership,
    // copying, callbacks and mode.
    target->flags = (target->flags & ARR_LOCKED) | (source->flags & (ARR_OWNING | ARR_COPYING));
    target->copy = source->copy;
    target->destroy = source->destroy;
    target->compare = source->compare;
    if (source->count == 0) return true;
    // Owning or copying pointer arrays get each element through source->copy, since sharing the
    // pointers would let both arrays destroy them. Value arrays and plain pointer arrays copy
    // bytes.
    bool via_copy = !value_mode(source) && (copying(source) || owning(source));
    // This return and the ones below come after the target has already been cleared and
    // reconfigured.
    if (via_copy && source->copy == nullptr) return false;
    if (!arr_reserve_empty(target, source->count)) return false;
    if (!via_copy) {
        std::memcpy(target->buffer, source->buffer, source->count * source->element_size);
        target->count = source->count;
        return true;
    }
    for (size_t i = 0; i < source->count; ++i) {
        void *copy = source->copy(element_at(source, i));
        if (copy == nullptr) {
            // All or nothing: a partial list would pass for the whole one.
            arr_clear_unlocked(target);
            return false;
        }
        std::memcpy(slot(target, i), &copy, sizeof copy);
        // count advances with each stored copy, so the clear above destroys exactly the copies
        // made so far.
        target->count = i + 1;
    }
    return true;
}

// Reading.

void *arr_get(const DynArray *a, size_t index) {
    if (a == nullptr) return nullptr;
    Lock lock(a);
    if (index >= a->count) return nullptr;
    return element_at(a, index);
}

size_t arr_find(const DynArray *a, const void *key, int from_end) {
    if (a == nullptr || refuses_null(a, key)) return DSTR_NPOS;
    Lock lock(a);
    // Only from_end equal to 1 searches backward; 2 or -1 search from the start.
    return find_unlocked(a, key, from_end == 1);
}

size_t arr_count(const DynArray *a) {
    // Reads count without the lock. A NULL array gives DSTR_NPOS here but counts as empty in
    // arr_is_empty.
    return a == nullptr ? DSTR_NPOS : a->count;
}

bool arr_is_empty(const DynArray *a) {
    return a == nullptr || a->count == 0;
}

// StrArray readers.

DynString arr_str_get(const StrArray *a, size_t index) {
    auto s = static_cast<DynString>(arr_get(a, index));
    // A NULL array or an out-of-range index gives dstr_empty_block. Otherwise str_copy returns
    // another shared reference, or a full copy at the sharing limit.
    if (s == nullptr) return dstr_empty_block;
    auto shared = static_cast<DynString>(str_copy(s));
    return shared != nullptr ? shared : dstr_empty_block;
}

DynString arr_str_get_copy(const StrArray *a, size_t index) {
    auto s = static_cast<DynString>(arr_get(a, index));
    return s == nullptr ? dstr_empty_block : dstr_copy(s);
}

const char *arr_str_get_cstr(const StrArray *a, size_t index) {
    auto s = static_cast<DynString>(arr_get(a, index));
    return s == nullptr ? nullptr : dstr_cstr(s);
}
