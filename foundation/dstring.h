// Reference-counted copy-on-write byte strings (DynString) and their operations.
#ifndef DVX_FOUNDATION_DSTRING_H
#define DVX_FOUNDATION_DSTRING_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// One heap block holding a string. Handles point at it; the text area is
// capacity + 1 bytes and text[length] is always NUL. Only code that has just
// made the block private (dstr_reserve_empty, dstr_block_alloc) writes fields.
struct DynStringBlock {
    int32_t refcount;   // handles holding the block; -1 marks the static empty block
    uint64_t length;    // bytes of text, without the NUL
    uint64_t capacity;  // room for text; appending grows when length would reach it
    char text[1];       // capacity + 1 bytes in a counted block
};

// A handle. Never NULL in use: an empty handle points at dstr_empty_block.
typedef DynStringBlock *DynString;

static_assert(sizeof(size_t) == 8, "string lengths are 64-bit");

// The one static empty block (refcount -1): never counted, written or freed.
extern DynStringBlock dstr_empty_block_storage;
inline constexpr DynString dstr_empty_block = &dstr_empty_block_storage;

// "Not found" index of every search, and dstr_length of a NULL handle.
inline constexpr size_t DSTR_NPOS = ~static_cast<size_t>(0);

// Every operation accepts NULL handles and handle addresses and then returns
// its failure result (false, -1/DSTR_NPOS, NULL or dstr_empty_block).
// A returned DynString carries one reference for the caller.

// Construction, sharing and release.
DynString dstr_new_cstr(const char *text);
DynString dstr_new_repeat(char c, size_t n);
DynString dstr_copy(DynString s);
DynString dstr_share(DynString s);
void dstr_release(DynString *s);
// Drops one reference of a block; the element destructor of StrArray.
void dstr_block_release(void *block);

// Assignment.
void dstr_assign_share(DynString *target, DynString source);
bool dstr_assign_copy(DynString *target, DynString source);
void dstr_assign_cstr(DynString *target, const char *text);
bool dstr_clear(DynString *s);

// Appending. The source may lie inside the target's own text.
bool dstr_append_range(DynString *target, const void *source, size_t offset, size_t count,
                       size_t source_length);
bool dstr_append_bytes(DynString *target, const void *buffer, size_t n);
bool dstr_append_cstr(DynString *target, const char *text);
bool dstr_append_cstr_range(DynString *target, const char *text, size_t offset, size_t count);
bool dstr_append_str(DynString *target, DynString other);
bool dstr_append_str_range(DynString *target, DynString other, size_t offset, size_t count);
bool dstr_append_repeat(DynString *target, char c, size_t n);

// Equality tests: 0 equal, non-zero different (-1 whenever the lengths differ).
int dstr_compare_bytes(const void *a, size_t a_len, const void *b, size_t b_len, int nocase);
int dstr_compare(DynString a, DynString b);
int dstr_compare_cstr(DynString a, const char *b);
int dstr_equals_nocase(DynString a, DynString b);
int dstr_equals_nocase_cstr(DynString a, const char *b);

// Access.
size_t dstr_length(DynString s);
char dstr_char_at(DynString s, size_t index);
const char *dstr_cstr(DynString s);
bool dstr_is_empty(DynString s);
bool dstr_is_space(char c);

// Formatting with the platform formatter (sys_vsnprintf dialect: %I64d, %ls,
// %hs ...). The format must be program text or a catalogue text, never text
// typed by a user or sent by a server. Arguments may point into the target.
bool dstr_format(DynString *target, const char *format, ...);
bool dstr_vformat_checked(DynString *target, const char *format, va_list args);
bool dstr_vformat(DynString *target, const char *format, va_list args);

// Block primitives.
bool dstr_block_alloc(DynString *s, size_t n);
bool dstr_block_alloc_cap(DynString *s, size_t n, size_t capacity);
bool dstr_block_realloc(DynString *s, size_t alloc_size);
bool dstr_reserve_empty(DynString *s, size_t n);
bool dstr_unshare(DynString *s);

// Forward searches: index of the first match at or after start, or DSTR_NPOS.
size_t dstr_find(DynString s, size_t start, DynString needle);
size_t dstr_find_cstr(DynString s, size_t start, const char *needle);
size_t dstr_find_bytes(DynString s, size_t start, const void *bytes, size_t count);
size_t dstr_find_char(DynString s, size_t start, char c);

// Backward searches: index of the last match at or before start, or DSTR_NPOS.
size_t dstr_rfind_char(DynString s, size_t start, char c);
size_t dstr_rfind_cstr(DynString s, size_t start, const char *needle);

// Searches by byte set (the set's bytes are its members).
size_t dstr_find_first_of(DynString s, DynString set, size_t start);
size_t dstr_find_first_of_cstr(DynString s, const char *set, size_t start);
size_t dstr_find_first_not_of_cstr(DynString s, const char *set, size_t start);
size_t dstr_find_last_of(DynString s, DynString set, size_t start);
size_t dstr_find_last_not_of_cstr(DynString s, const char *set, size_t start);

// Other readers.
size_t dstr_count_char(DynString s, char c);
DynString dstr_take_char(DynString s, const char **cursor);
DynString dstr_left(DynString s, size_t n);
DynString dstr_right(DynString s, size_t n);
DynString dstr_mid(DynString s, size_t index, size_t count);

// Editing at a position; false leaves the string unchanged.
bool dstr_erase(DynString *s, size_t index, size_t count);
bool dstr_truncate(DynString *s, size_t index);
bool dstr_insert_range(DynString *s, size_t index, const void *bytes, size_t offset, size_t count,
                       size_t byte_count);
bool dstr_insert_char(DynString *s, size_t index, char c);
bool dstr_insert_repeat(DynString *s, size_t index, char c, size_t n);
bool dstr_insert_cstr(DynString *s, size_t index, const char *text);
bool dstr_replace_range(DynString *s, size_t index, size_t count, const void *bytes,
                        size_t byte_count);
bool dstr_replace_range_cstr(DynString *s, size_t index, size_t count, const char *text);
bool dstr_set_char(DynString *s, size_t index, char c);

// Changing every byte of a kind, in place (after copy on write).
void dstr_to_lower(DynString *s);
void dstr_to_upper(DynString *s);
int64_t dstr_replace_controls(DynString *s, char c);
bool dstr_trim_right(DynString *s);
bool dstr_trim_left(DynString *s);

// Occurrences. all: 0 the first occurrence only, anything else every one.
// The replacement counts are -1 when a replacement fails.
int64_t dstr_replace_bytes(DynString *s, const void *old_bytes, size_t old_count,
                           const void *new_bytes, size_t new_count, int all);
int64_t dstr_replace_str(DynString *s, DynString old_str, DynString new_str, int all);
int64_t dstr_replace_cstr(DynString *s, const char *old_text, const char *new_text, int all);
int64_t dstr_replace_char(DynString *s, char old_c, char new_c, int all);
bool dstr_remove_bytes(DynString *s, const void *bytes, size_t count, int all);
bool dstr_remove_str(DynString *s, DynString str, int all);
bool dstr_remove_cstr(DynString *s, const char *text, int all);

// Parsing. dstr_to_int64 returns 0, 22 (not a number) or the conversion's
// errno (34 out of range); end_index may be NULL and gets DSTR_NPOS when no
// byte was used. dstr_to_int fails for values outside the int range.
int dstr_to_int64(DynString s, int64_t *value, size_t *end_index, int base);
bool dstr_to_int(DynString s, int *value);

// Tokenizer: pass the text on the first call and dstr_empty_block after;
// an empty result means no token is left. Release the state at the end.
DynString dstr_next_token(DynString text, DynString delimiters, DynString *state);

#endif
