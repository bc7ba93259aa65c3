// Small helpers over DynString: text, paths, server URLs, temporary names,
// short files, command lines, and the glue to UTF-16 strings.
#ifndef DVX_FOUNDATION_HELPERS_H
#define DVX_FOUNDATION_HELPERS_H

#include <cstddef>
#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "foundation/paths.h"

// Text helpers (in place unless a result is named).
bool dstr_ends_with_cstr(DynString s, const char *suffix);
void dstr_set_leading_char(DynString *s, char c, bool present);
void dstr_set_trailing_char(DynString *s, char c, bool present);
// mode 0 leading run, 1 trailing run, 2 both; a text made only of set bytes stays.
void dstr_trim_chars(DynString *s, const char *set, int mode);
// A non-empty input starts over; an empty result means no token is left.
DynString dstr_next_token_cstr(DynString input, const char *delimiters, DynString *state);
void dstr_split_two(DynString text, DynString *first, DynString *second, const char *delimiters);
int dstr_split_semicolon_kv(DynString text, DynString *first, DynString *value);
// 556 when the marker does not occur or the result is empty, else 0.
int dstr_before(DynString *out, DynString text, const char *marker);
int dstr_after(DynString *out, DynString text, const char *marker);
void dstr_cut_at_last_char(DynString *s, char c);
void dstr_cut_at_last_char_unless_first(DynString *s, char c);

// Path helpers. Both separators are recognised; the joins below put the
// native slash unless a separator is given.
void path_set_separators(DynString *path, char sep);
void path_append(DynString *left, DynString right);
void path_append_cstr(DynString *left, const char *right);
void path_join_with_sep(DynString *out, DynString base, DynString part1, DynString part2,
                        DynString part3, DynString suffix, char sep);
// Joins with '/' for a URL base, else with the native separator.
void path_join(DynString *out, DynString base, DynString part1, DynString part2, DynString part3,
               DynString suffix);
void path_last_component(DynString *out, DynString path, char sep);
void path_strip_last_component(DynString *path, char sep);
void path_strip_dir(DynString *path, char sep);
void path_strip_ext(DynString *path);
bool path_replace_ext(DynString *path, const char *ending);
// The path in normalised form rooted at "/" (both separators accepted); it
// never names anything above that root. The empty string for a path that
// would climb out of it (any ".." component) or that names another root (a
// drive letter, a UNC or device path).
DynString path_merge_with_root(DynString path, apr_pool_t *pool);

// Confinement of names that a server supplies (file names, sources,
// extensions, destinations, includes) to a local base directory.
// PATH_CONFINE_ROOTED: a name starting with one separator counts from the base
// (server-rooted names); without it such a name is absolute and refused.
inline constexpr uint32_t PATH_CONFINE_ROOTED = 1u << 0;
// out = base joined with the normalised name (native separators, no "." or
// empty components); with an empty base, the normalised name alone. 22, out
// unchanged, for a name that is empty once normalised, has a ".." component,
// is absolute, or names a drive, a UNC or a device path.
int path_confine(DynString *out, DynString base, DynString name, uint32_t flags);
// True when path, normalised, is base or lies under it (both normalised, both
// separators accepted); false when either climbs above its start with "..".
bool path_is_within(DynString path, DynString base);

// URL helpers. A URL starts, in exactly this case, with "https://",
// "http://" or "ftp://".
void url_scheme_to_lower(DynString *url);
// Reduces a URL to its host and stores its port (1 to 65535) in *port (may be
// NULL) when it names one; for any other text clears *is_url (may be NULL).
// 0, or 22 when the URL names a port that is not a number from 1 to 65535
// (the text and the port are then left as they were).
int url_host_port(DynString *url, uint8_t *is_url, int *port);
int url_strip_to_host(DynString *url, size_t prefix_len, int *port);

// Files and the program.
// dir: in the directory, out the new path (directory joined with the prefix
// and six characters); an existing directory of that form is reused. On
// failure dir becomes the prefix followed by "XXXXXX" and the status is returned.
int fs_unique_temp_name(DynString *dir, const char *prefix);
int fs_unique_temp_name_pool(DynString *dir, const char *prefix, apr_pool_t *pool);
DynString fs_module_path(void);
// A one-line identifier file of 1 to 64 printable non-blank ASCII bytes:
// 0 with *out set; 2 when it does not exist; 120170 when it cannot be opened;
// 22 (out unchanged) for any other content or a read error.
int fs_read_short_text_file(DynString path, DynString *out, apr_pool_t *pool);
// Appends up to the first 4 bytes of the file; false when it cannot be opened
// or read or is empty.
bool fs_read_file_head4(DynString path, DynString *out, apr_pool_t *pool);

// Command lines.
inline constexpr int CMDLINE_MAX_ARGS = 30;
// Splits a command line into an argument vector as a Windows program would
// read it: blanks separate, double quotes group and are removed, backslashes
// escape a following quote. *argv is a heap vector of heap strings ending
// with NULL. 0; -1 for an unclosed quote, more than 30 arguments or trailing
// blanks; 12 without memory. On failure *count and *argv hold what was stored.
int dstr_split_command_line(DynString text, int *count, char ***argv);
// The same with at most max_args arguments (any number when max_args <= 0).
int dstr_split_command_line_max(DynString text, int max_args, int *count, char ***argv);
// Frees the first count arguments and the vector and clears the slot; 22 when
// the slot or the vector is NULL.
int dstr_free_argv(int count, char ***argv);

// Wide strings and string arrays.
int enc_wide_assign(char16_t **slot, DynString text);
void enc_wide_release(char16_t **slot);
// 556 for a NULL argument, 557 when the copy cannot be made (slot unchanged).
int enc_wide_dup(char16_t **slot, const char16_t *text);
int enc_str_to_wide_out(DynString text, char16_t **out);
// Text from outside (a server, a file name, an error text) shown in a log,
// on the console or in a mail: every control character (below U+0020, DEL
// and U+0080 to U+009F) becomes a visible escape (\r, \n, \t or \xHH), and
// every character that reorders text or breaks its line (U+202A to U+202E,
// U+2066 to U+2069, U+2028, U+2029) becomes \uHHHH, so that such text
// cannot start a line of its own, disguise itself or drive a terminal. *out
// gets a heap copy (mem_free) when text holds such a character and NULL when
// it holds none. 0, 22 for a NULL argument, 12 without memory.
int enc_wide_escape_controls(char16_t **out, const char16_t *text);
// Assigns text, so escaped, to *out as UTF-8. 0, 22 or 12.
int dstr_assign_wide_escaped(DynString *out, const char16_t *text);
void mem_free_unchecked(void *block);
int arr_str_create(StrArray **out);
int arr_str_free(StrArray **holder);

#endif
