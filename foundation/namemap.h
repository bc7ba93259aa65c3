// Ordered name/value map of strings with expansion of %NAME% references in texts.
#ifndef DVX_FOUNDATION_NAMEMAP_H
#define DVX_FOUNDATION_NAMEMAP_H

#include <cstddef>

#include <apr_pools.h>
#include <apr_tables.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"

// Results, the update library's codes.
inline constexpr int MAP_ERR_ARGUMENT = 556;  // absent argument or name
inline constexpr int MAP_ERR_MEMORY = 557;
inline constexpr int MAP_ERR_VARIABLE = 558;  // a reference that cannot be expanded

// One entry. Both strings are shared references owned by the map.
struct NameValuePair {
    DynString name;
    DynString value;
};

// An APR array of NameValuePair on its owner's pool, in insertion order.
// Names are compared byte for byte and the first pair of a name wins.
typedef apr_array_header_t NameValueMap;

// A name and a value as UTF-16 heap strings; an array of them ends with a
// pair whose name is NULL.
struct WidePair {
    char16_t *name;
    char16_t *value;
};

// A new empty map on the pool. 556 for a NULL argument, 557 without memory.
int map_new(NameValueMap **out, apr_pool_t *pool);

// Appends a pair without looking for the name. 556 when the array cannot grow.
int map_add(NameValueMap *map, DynString name, DynString value);

// add_always: append a new pair. Otherwise the first pair of the name gets the
// value (an empty value changes nothing); with append the value is added
// after a comma. A name not yet present is added.
int map_set(NameValueMap *map, DynString name, DynString value, bool add_always, bool append);

// The first pair of the name (valid until the next addition). 556 when the
// map is NULL or the name is absent.
int map_find(const NameValueMap *map, DynString name, NameValuePair **out);

// Releases every string, empties the map and clears the slot. 556 for NULL.
int map_destroy(NameValueMap **slot);

// Replaces every %NAME% in the text by the value of NAME, pass after pass,
// until no percent sign is left. 558 for an unclosed percent sign, and for a
// name the map lacks, whose value is empty, or whose value leads back to the
// name itself; the name is then stored in unknown (when given). Replacements
// already made stay in the text.
int map_expand(const NameValueMap *map, DynString *text, DynString *unknown);

// Backstops for expansions that would not end in ways the self-reference
// test cannot see: the text may not grow beyond this many bytes (or its own
// length, when longer), nor take more passes. Both end with 558.
inline constexpr size_t MAP_EXPAND_MAX_LENGTH = 256 * 1024;
inline constexpr unsigned MAP_EXPAND_MAX_PASSES = 1000;

// Sets every item of the list (separated by commas, blanks and tabs) to the
// value, appending to an existing value. Stops at the first failure.
int map_add_list_items(NameValueMap *map, DynString list, DynString value);

// Pushes every token of the text not yet in the array, upper-cased first when
// upper is set. Always 0.
int arr_str_add_unique_tokens(StrArray **holder, DynString text, const char *delimiters,
                              bool upper);

// Whether every item of the comma-separated list names a pair. Blanks belong
// to the items; an empty list gives false.
bool map_has_all_items(const NameValueMap *map, DynString list);

// A new heap array of the map's pairs in UTF-16 (an empty value becomes NULL,
// an empty name an empty text) ended by a NULL pair, stored in the slot; the
// caller frees every string and the array with mem_free. Nothing happens when
// the slot is already filled or the map is empty. 557 without memory.
int enc_wide_pairs_from_map(WidePair **slot, const NameValueMap *map);

#endif
