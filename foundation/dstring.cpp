// DynString blocks: construction, sharing, copy on write, growth, appending, comparison and
// formatting.
#include "foundation/dstring.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/dstring_int.h"
#include "sys/format.h"

// The shared empty string. A refcount of -1 marks it static, so sharing hands it back unchanged,
// release never frees it, and any growth replaces it with a fresh heap block.
DynStringBlock dstr_empty_block_storage = {-1, 0, 0, {0}};

namespace {

bool is_static(DynString s) {
    return s->refcount < 0;
}

// The size to allocate is the header, the capacity and one byte for the terminating NUL. The check
// refuses any capacity whose sum would wrap size_t.
bool alloc_size_for(size_t capacity, size_t *size) {
    if (capacity > SIZE_MAX - DSTR_HEADER_SIZE - 1) return false;
    *size = DSTR_HEADER_SIZE + capacity + 1;
    return true;
}

// A new block starts with one owner and holds a NUL at length. The bytes before it are left for
// the caller to fill.
DynString new_block(size_t length, size_t capacity) {
    size_t size;
    if (!alloc_size_for(capacity, &size)) return nullptr;
    auto *b = static_cast<DynString>(std::malloc(size));
    if (b == nullptr) return nullptr;
    b->refcount = 1;
    b->length = length;
    b->capacity = capacity;
    dstr_text(b)[length] = '\0';
    return b;
}

// Resizes a private block to the given capacity.
bool realloc_capacity(DynString *s, size_t capacity) {
    size_t size;
    if (!alloc_size_for(capacity, &size)) return false;
    if (!dstr_block_realloc(s, size)) return false;
    (*s)->capacity = capacity;
    return true;
}

// Copies bytes that lie in the target's own block, since growing may move
// or free that block before they are read.
struct SafeSource {
    // Holds a private copy only when the source bytes lie inside the target's block; otherwise p
    // points at the caller's bytes.
    std::unique_ptr<char[]> copy;
    const char *p = nullptr;

    bool take(DynString target, const char *src, size_t n) {
        if (n == 0 || !dstr_points_into(target, src)) {
            p = src;
            return true;
        }
        // A failed allocation makes take return false, and the caller then leaves the target
        // unchanged.
        copy.reset(new (std::nothrow) char[n]);
        if (!copy) return false;
        std::memcpy(copy.get(), src, n);
        p = copy.get();
        return true;
    }
};

// Folds ASCII letters only, so bytes above 127 compare exactly.
unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}  // namespace

// Rounds n down to a multiple of 16 and adds 19, so the capacity exceeds n by 4 to 19 bytes. For
// example, n = 5 gives 19, n = 16 gives 35, and n = 31 also gives 35.
bool dstr_capacity_for(size_t n, size_t *capacity) {
    size_t base = n & ~static_cast<size_t>(15);
    if (base > SIZE_MAX - 19) return false;
    *capacity = base + 19;
    return true;
}

// The range includes the byte at text + capacity, the last NUL slot. A static block never counts
// as containing anything.
bool dstr_points_into(DynString s, const void *p) {
    if (s == nullptr || p == nullptr || is_static(s)) return false;
    auto begin = reinterpret_cast<uintptr_t>(dstr_text(s));
    auto q = reinterpret_cast<uintptr_t>(p);
    return q >= begin && q <= begin + s->capacity;
}

DynString dstr_new_bytes(const void *bytes, size_t n) {
    if (n == 0 || bytes == nullptr) return dstr_empty_block;
    DynString s = dstr_empty_block;
    if (!dstr_block_alloc(&s, n)) return dstr_empty_block;
    std::memcpy(dstr_text(s), bytes, n);
    return s;
}

// Growth happens only when n reaches the capacity. A static block is replaced by an empty fresh
// one, a private block is reallocated in place, and a shared block is copied with its NUL while
// the old one loses a reference. The final unshare covers a shared block that already had room.
bool dstr_grow_for(DynString *s, size_t n) {
    DynString b = *s;
    if (n >= b->capacity) {
        size_t cap;
        if (!dstr_capacity_for(n, &cap)) return false;
        if (is_static(b)) {
            DynString fresh = new_block(0, cap);
            if (fresh == nullptr) return false;
            *s = fresh;
        } else if (b->refcount == 1) {
            if (!realloc_capacity(s, cap)) return false;
        } else {
            DynString fresh = new_block(b->length, cap);
            if (fresh == nullptr) return false;
            std::memcpy(dstr_text(fresh), dstr_text(b), b->length + 1);
            --b->refcount;
            *s = fresh;
        }
    }
    return dstr_unshare(s);
}

// Construction, sharing and release.

DynString dstr_new_cstr(const char *text) {
    // A NULL text yields the empty block, so the caller always gets a usable handle.
    if (text == nullptr) return dstr_empty_block;
    return dstr_new_bytes(text, std::strlen(text));
}

DynString dstr_new_repeat(char c, size_t n) {
    DynString s = dstr_empty_block;
    if (n == 0 || !dstr_block_alloc(&s, n)) return dstr_empty_block;
    std::memset(dstr_text(s), c, n);
    return s;
}

DynString dstr_copy(DynString s) {
    if (s == nullptr) return dstr_empty_block;
    return dstr_new_bytes(dstr_text(s), s->length);
}

DynString dstr_share(DynString s) {
    // An empty source gives back the static block rather than a reference to an empty heap block.
    if (s == nullptr || s->length == 0) return dstr_empty_block;
    if (is_static(s)) return s;
    if (s->refcount >= DSTR_REFCOUNT_MAX) return dstr_empty_block;
    ++s->refcount;
    return s;
}

void dstr_block_release(void *block) {
    auto *b = static_cast<DynString>(block);
    if (b == nullptr || is_static(b)) return;
    // The block is freed only when its last reference goes.
    if (--b->refcount <= 0) std::free(b);
}

void dstr_release(DynString *s) {
    if (s == nullptr || *s == nullptr) return;
    dstr_block_release(*s);
    *s = dstr_empty_block;
}

// Assignment.

void dstr_assign_share(DynString *target, DynString source) {
    if (target == nullptr || *target == nullptr || source == nullptr || *target == source) return;
    // The source reference is taken before the target's is dropped.
    DynString shared = dstr_share(source);
    dstr_block_release(*target);
    *target = shared;
}

bool dstr_assign_copy(DynString *target, DynString source) {
    if (target == nullptr || *target == nullptr || source == nullptr) return false;
    if (*target == source) return true;
    // The target is released first, so a failed copy leaves it empty rather than holding its old
    // text.
    dstr_release(target);
    if (source->length == 0) return true;
    DynString copy = dstr_new_bytes(dstr_text(source), source->length);
    if (copy == dstr_empty_block) return false;
    *target = copy;
    return true;
}

void dstr_assign_cstr(DynString *target, const char *text) {
    if (target == nullptr || *target == nullptr || text == nullptr) return;
    // Text that points anywhere else inside the target is copied by SafeSource before the clear
    // can overwrite it.
    if (text == dstr_text(*target)) return;  // the string's own text
    size_t n = std::strlen(text);
    SafeSource src;
    if (!src.take(*target, text, n)) return;
    if (!dstr_clear(target)) return;
    dstr_append_bytes(target, src.p, n);
}

bool dstr_clear(DynString *s) {
    if (s == nullptr || *s == nullptr) return false;
    // An already empty string returns at once, without copying a shared block.
    if ((*s)->length == 0) return true;
    if (!dstr_unshare(s)) return false;
    (*s)->length = 0;
    dstr_text(*s)[0] = '\0';
    return true;
}

// Appending.

bool dstr_append_range(DynString *target, const void *source, size_t offset, size_t count,
                       size_t source_length) {
    if (target == nullptr || *target == nullptr || source == nullptr) return false;
    if (source_length == 0) return true;
    // An empty source succeeds for any offset; otherwise an offset at or past the end fails. The
    // count is clamped to what remains: with a length of 10, offset 7 and count 5, three bytes are
    // appended.
    if (offset >= source_length) return false;
    if (count > source_length - offset) count = source_length - offset;
    if (count == 0) return true;
    size_t old_len = (*target)->length;
    if (old_len > SIZE_MAX - count) return false;
    SafeSource src;
    // The bytes are secured before growing, because the growth may reallocate or release the block
    // they sit in.
    if (!src.take(*target, static_cast<const char *>(source) + offset, count)) return false;
    size_t n = old_len + count;
    if (!dstr_grow_for(target, n)) return false;
    char *text = dstr_text(*target);
    std::memcpy(text + old_len, src.p, count);
    text[n] = '\0';
    (*target)->length = n;
    return true;
}

bool dstr_append_bytes(DynString *target, const void *buffer, size_t n) {
    return dstr_append_range(target, buffer, 0, n, n);
}

bool dstr_append_cstr(DynString *target, const char *text) {
    if (text == nullptr) return false;
    size_t n = std::strlen(text);
    return dstr_append_range(target, text, 0, n, n);
}

bool dstr_append_cstr_range(DynString *target, const char *text, size_t offset, size_t count) {
    if (text == nullptr) return false;
    return dstr_append_range(target, text, offset, count, std::strlen(text));
}

bool dstr_append_str(DynString *target, DynString other) {
    if (other == nullptr) return false;
    return dstr_append_range(target, dstr_text(other), 0, other->length, other->length);
}

bool dstr_append_str_range(DynString *target, DynString other, size_t offset, size_t count) {
    if (other == nullptr) return false;
    return dstr_append_range(target, dstr_text(other), offset, count, other->length);
}

bool dstr_append_repeat(DynString *target, char c, size_t n) {
    // Unlike appending zero bytes, which succeeds, a count of zero here returns false.
    if (target == nullptr || *target == nullptr || n == 0) return false;
    size_t old_len = (*target)->length;
    if (old_len > SIZE_MAX - n) return false;
    if (!dstr_grow_for(target, old_len + n)) return false;
    char *text = dstr_text(*target);
    std::memset(text + old_len, c, n);
    text[old_len + n] = '\0';
    (*target)->length = old_len + n;
    return true;
}

// Comparison.

int dstr_compare_bytes(const void *a, size_t a_len, const void *b, size_t b_len, int nocase) {
    // This is an equality test. Different lengths give -1 and never an ordering, while equal
    // lengths give memcmp's sign, or -1 for a mismatch without regard to case. Zero always means
    // equal.
    if (a_len != b_len) return -1;
    if (a_len == 0) return 0;
    if (a == nullptr || b == nullptr) return -1;
    if (!nocase) return std::memcmp(a, b, a_len);
    auto *pa = static_cast<const unsigned char *>(a);
    auto *pb = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < a_len; ++i)
        if (fold(pa[i]) != fold(pb[i])) return -1;
    return 0;
}

int dstr_compare(DynString a, DynString b) {
    if (a == nullptr || b == nullptr) return -1;
    return dstr_compare_bytes(dstr_text(a), a->length, dstr_text(b), b->length, 0);
}

int dstr_compare_cstr(DynString a, const char *b) {
    if (a == nullptr || b == nullptr) return -1;
    return dstr_compare_bytes(dstr_text(a), a->length, b, std::strlen(b), 0);
}

int dstr_equals_nocase(DynString a, DynString b) {
    if (a == nullptr || b == nullptr) return -1;
    return dstr_compare_bytes(dstr_text(a), a->length, dstr_text(b), b->length, 1);
}

int dstr_equals_nocase_cstr(DynString a, const char *b) {
    if (a == nullptr || b == nullptr) return -1;
    return dstr_compare_bytes(dstr_text(a), a->length, b, std::strlen(b), 1);
}

// Access.

size_t dstr_length(DynString s) {
    // A NULL string reports DSTR_NPOS, so the caller can tell it apart from an empty one.
    return s == nullptr ? DSTR_NPOS : s->length;
}

char dstr_char_at(DynString s, size_t index) {
    if (s == nullptr || index >= s->length) return 0;
    return dstr_text(s)[index];
}

const char *dstr_cstr(DynString s) {
    return s == nullptr ? nullptr : dstr_text(s);
}

bool dstr_is_empty(DynString s) {
    return s == nullptr || s->length == 0;
}

bool dstr_is_space(char c) {
    auto u = static_cast<unsigned char>(c);
    // Covers the space and the bytes 9 to 13: tab, line feed, vertical tab, form feed and carriage
    // return.
    return u == ' ' || (u >= 9 && u <= 13);
}

// Formatting.

bool dstr_format(DynString *target, const char *format, ...) {
    if (target == nullptr || *target == nullptr || format == nullptr) return false;
    va_list ap;
    va_start(ap, format);
    bool ok = dstr_vformat(target, format, ap);
    va_end(ap);
    return ok;
}

bool dstr_vformat_checked(DynString *target, const char *format, va_list args) {
    if (target == nullptr || *target == nullptr || format == nullptr) return false;
    return dstr_vformat(target, format, args);
}

// The arguments are used up to twice, so each pass formats from its own va_copy. Output of 1,024
// bytes or more is formatted again into a heap buffer of n + 1, and that pass must produce the
// same n; for example, 1,500 bytes take a 1,501-byte buffer. Any result of DSTR_FORMAT_MAX or more
// fails.
bool dstr_vformat(DynString *target, const char *format, va_list args) {
    if (target == nullptr || *target == nullptr || format == nullptr) return false;
    // Format before touching the target: the arguments may point into it.
    char local[1024];
    const char *out = local;
    std::unique_ptr<char[]> heap;
    va_list ap;
    va_copy(ap, args);
    int n = sys_vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    bool ok = n >= 0 && static_cast<size_t>(n) < DSTR_FORMAT_MAX;
    if (ok && static_cast<size_t>(n) >= sizeof local) {
        heap.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
        ok = heap != nullptr;
        if (ok) {
            va_copy(ap, args);
            int again = sys_vsnprintf(heap.get(), static_cast<size_t>(n) + 1, format, ap);
            va_end(ap);
            ok = again == n;
            out = heap.get();
        }
    }
    // The target is cleared before ok is checked, so a failed format leaves it empty.
    if (!dstr_clear(target) || !ok) return false;
    // The text ends at its first NUL, as a %c of 0 would leave it.
    return dstr_append_bytes(target, out, strnlen(out, static_cast<size_t>(n)));
}

// Block primitives.

bool dstr_block_alloc(DynString *s, size_t n) {
    // The new block's length is already n but its bytes are unset. The caller fills them, and *s
    // is overwritten without being released.
    if (s == nullptr || *s == nullptr || n == 0) return false;
    size_t cap;
    if (!dstr_capacity_for(n, &cap)) return false;
    DynString b = new_block(n, cap);
    if (b == nullptr) return false;
    *s = b;
    return true;
}

bool dstr_block_alloc_cap(DynString *s, size_t n, size_t capacity) {
    // Here the capacity is taken exactly as given, without the rounding of dstr_capacity_for.
    if (s == nullptr || *s == nullptr || n == 0 || capacity == 0 || n > capacity) return false;
    DynString b = new_block(n, capacity);
    if (b == nullptr) return false;
    *s = b;
    return true;
}

bool dstr_block_realloc(DynString *s, size_t alloc_size) {
    // Only a private block may move: other handles would keep the old address.
    if (s == nullptr || *s == nullptr || (*s)->refcount != 1) return false;
    // A block must keep room for its header and at least a NUL.
    if (alloc_size < DSTR_HEADER_SIZE + 1) return false;
    void *b = std::realloc(*s, alloc_size);
    if (b == nullptr) return false;
    *s = static_cast<DynString>(b);
    return true;
}

bool dstr_reserve_empty(DynString *s, size_t n) {
    if (s == nullptr || *s == nullptr || n == 0) return false;
    // A shared or static block is replaced by a fresh one and the old reference dropped. A private
    // block is reallocated only when n exceeds its capacity. In every case the length ends at 0.
    if ((*s)->refcount != 1) {
        DynString fresh = dstr_empty_block;
        if (!dstr_block_alloc(&fresh, n)) return false;
        dstr_block_release(*s);
        *s = fresh;
    } else if (n > (*s)->capacity) {
        size_t cap;
        if (!dstr_capacity_for(n, &cap) || !realloc_capacity(s, cap)) return false;
    }
    (*s)->length = 0;
    dstr_text(*s)[0] = '\0';
    return true;
}

bool dstr_unshare(DynString *s) {
    if (s == nullptr || *s == nullptr) return false;
    DynString b = *s;
    // A refcount of 1, or the static block's -1, needs no copy. Otherwise the copy keeps the
    // capacity and text, and the old block loses one reference.
    if (b->refcount <= 1) return true;
    DynString fresh = new_block(b->length, b->capacity);
    if (fresh == nullptr) return false;
    std::memcpy(dstr_text(fresh), dstr_text(b), b->length + 1);
    --b->refcount;
    *s = fresh;
    return true;
}
