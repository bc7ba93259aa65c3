// Steps of file-version reading, open to the tests.
#ifndef DVX_PLATFORM_FILEVERSION_INT_H
#define DVX_PLATFORM_FILEVERSION_INT_H

#include <cstddef>
#include <cstdint>

#include "platform/fileversion.h"

// Reads "%ld.%ld.%ld.%ld" with 32-bit long semantics: before each number
// white space is skipped, a sign is allowed, digits wrap modulo 2^32; each dot
// must follow directly. Stops at the first mismatch or NUL; returns how many
// numbers were stored (the others are untouched).
int filever_scan_numbers(const char *text, uint32_t parts[4]);

// The region of a file: the whole file when shorter than the region (10240
// bytes, 20480 in UTF-16 mode), else that many bytes from the start or tail.
bool filever_read_head_or_tail(DynString path, apr_pool_t *pool, bool from_tail, bool utf16,
                               DynString *out);
bool filever_read_fib_version(DynString path, FileVersionParts *out, apr_pool_t *pool,
                              bool from_tail, bool utf16);
bool filever_parse_fib_block(DynString text, FileVersionParts *out, bool utf16);
bool filever_read_marker(DynString path, FileVersionParts *out, apr_pool_t *pool,
                         const char *marker);
bool filever_read_definitions_header(DynString path, FileVersionParts *out, apr_pool_t *pool);
bool filever_read_settings_line(DynString path, FileVersionParts *out, apr_pool_t *pool);
bool filever_read_sis(DynString path, FileVersionParts *out, apr_pool_t *pool);
bool filever_is_pe(DynString path, apr_pool_t *pool);
// The fixed file information of a PE file's version resource.
bool filever_read_pe_resource(DynString path, FileVersionParts *out, apr_pool_t *pool);

#endif
