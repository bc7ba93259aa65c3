// Text encodings at the system boundary: UTF-8 <-> UTF-16, code pages,
// writing converted text to files and the console, the console window size.
#ifndef DVX_FOUNDATION_ENCODING_H
#define DVX_FOUNDATION_ENCODING_H

#include <cstddef>
#include <string>

#include <apr_file_io.h>

#include "foundation/dstring.h"
#include "sys/codepage.h"

// Statuses: 0; 22 a NULL argument; 12 no memory; FND_ERR_CONVERSION (120080)
// a failed conversion; else the APR status of a failed write.

// The heap that conversion results come from.
void *mem_alloc(size_t size);
void mem_free(void *block);

// A new UTF-16 copy of UTF-8 text in *out (free it with mem_free), NUL
// terminated; invalid UTF-8 becomes U+FFFD. *out is NULL after a failure.
int enc_utf8_to_wide(char16_t **out, const char *text);
// The same for a string's whole text; 22 also for a NULL handle.
int enc_str_to_wide(char16_t **out, DynString text);

// How text from outside that should be UTF-8 (a module program's output) is
// shown wherever it goes, the console, the logs, a message and a mail alike:
// every byte that is not part of well-formed UTF-8 is written as \xHH. With
// ENC_SHOW_CONTROLS every control character (C0 but the tab, DEL, C1) is
// written as \xHH too, and every character that reorders text or breaks its
// line (U+202A to U+202E, U+2066 to U+2069, U+2028, U+2029) as \uHHHH, so
// that a line so shown is one line that cannot disguise itself; without it
// they are left to whatever shows the text (a message's arguments are
// escaped on their way into a line).
enum EncShowFlags : unsigned { ENC_SHOW_INVALID = 0, ENC_SHOW_CONTROLS = 1u << 0 };
// Appends n bytes of text to *out, shown so.
void enc_append_shown(std::string *out, const char *text, size_t n, unsigned flags);

// Releases *target, then assigns the UTF-8 form of UTF-16 text (lone
// surrogates become U+FFFD). A NULL argument gives 22 with *target unchanged;
// other failures leave it at dstr_empty_block.
int dstr_assign_wide(DynString *target, const char16_t *text);

// A new UTF-8 copy of text in a code page (CP_ACP, CP_OEMCP or a page
// number) in *out, freed with mem_free; *out is NULL after a failure.
// 22 for a NULL out; 120080 for a NULL text or a page that cannot be converted.
int enc_codepage_to_utf8(char **out, const char *text, unsigned codepage);

// Write a string's text to an open file: in the console's OEM page, the
// ANSI page, a given page (unchanged for UTF-8), or as UTF-16LE without a
// byte-order mark. Characters a page lacks become '?'. Everything is written
// or the status of the failed write is returned (bytes already written stay
// written); a write that makes no progress is retried a bounded number of
// times and then fails. A NULL file gives 22, a NULL text 120080, an empty
// text writes nothing.
int enc_write_oem(apr_file_t *file, DynString text);
int enc_write_ansi(apr_file_t *file, DynString text);
int enc_write_codepage(apr_file_t *file, DynString text, unsigned codepage);
int enc_write_utf16(apr_file_t *file, DynString text);
int enc_write_utf16_body(apr_file_t *file, DynString text);

// The console window of standard output: *columns gets the width minus 1
// and *rows the height minus 1 (the distance from the first to the last
// visible column and row); either address may be NULL. 0 with the asked-for
// values stored; otherwise nothing is stored and the result is the
// descriptor's errno status (ENOTTY when standard output is a file or pipe)
// or ERANGE when the terminal reports a width or height below 2.
int enc_console_window_size(int *columns, int *rows);

#endif
