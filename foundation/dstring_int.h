// DynString internals shared by the string sources and the unit tests.
#ifndef DVX_FOUNDATION_DSTRING_INT_H
#define DVX_FOUNDATION_DSTRING_INT_H

#include <cstddef>
#include <cstdint>

#include "foundation/dstring.h"

// A block at this count is not shared further.
inline constexpr int32_t DSTR_REFCOUNT_MAX = 0x7fffffff;
// Largest formatting buffer: output plus its NUL must fit.
inline constexpr size_t DSTR_FORMAT_MAX = 8388608;
// Bytes of a block before its text.
inline constexpr size_t DSTR_HEADER_SIZE = offsetof(DynStringBlock, text);

// Growth rule: the capacity for length n (low four bits cleared, plus 19).
bool dstr_capacity_for(size_t n, size_t *capacity);
// Writable text of a counted block.
inline char *dstr_text(DynString s) {
    return reinterpret_cast<char *>(s) + DSTR_HEADER_SIZE;
}
// A new private string of n bytes; dstr_empty_block for n = 0 or no memory.
DynString dstr_new_bytes(const void *bytes, size_t n);
// Makes *s a private block with room for length n (n >= its length), by the
// growth steps of appending. False, *s unchanged, on failure.
bool dstr_grow_for(DynString *s, size_t n);
// True when p lies inside the text area of the block held by s.
bool dstr_points_into(DynString s, const void *p);

#endif
