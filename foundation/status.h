// Status codes: the foundation's own codes, their short texts, and the texts
// of any status for logs.
#ifndef DVX_FOUNDATION_STATUS_H
#define DVX_FOUNDATION_STATUS_H

#include <cstddef>
#include <cstdint>

#include <apr_errno.h>

#include "foundation/dstring.h"

// Every operation returns one int status, 0 for success. Values below
// APR_OS_START_ERROR are errno values, APR's own statuses follow up to
// APR_OS_START_USERERR, the foundation's codes lie from FND_STATUS_FIRST to
// FND_STATUS_LAST, and the update library's results (501 .. 610) share the
// errno range. Windows error numbers are never used as such: code meaning
// "file not found" or "access denied" tests APR_STATUS_IS_ENOENT and the like.
inline constexpr int FND_STATUS_FIRST = APR_OS_START_USERERR + 1;     // 120001
inline constexpr int FND_STATUS_LAST = APR_OS_START_USERERR + 49999;  // 169999

// The foundation codes that the program produces.
inline constexpr int FND_ERR_CONVERSION = 120080;      // "Conversion failed."
inline constexpr int FND_ERR_HELP = 120100;            // usage asked for (empty text)
inline constexpr int FND_ERR_COMMAND_LINE = 120101;    // "Command line parsing failed."
inline constexpr int FND_ERR_CONFIG_FILE = 120102;     // "Configuration file parsing failed."
inline constexpr int FND_ERR_PATH_NOT_FOUND = 120151;  // "Path does not exist."
inline constexpr int FND_ERR_PATH_NOT_READABLE =
    120153;                                           // "Path cannot be accessed (no read ...)."
inline constexpr int FND_ERR_PATH_NOT_FILE = 120156;  // "Path is not a file."
inline constexpr int FND_ERR_NO_READ_PERMISSION = 120170;  // "No read permission."

// The text of any status, as the portable runtime words it, as a new
// UTF-8 string stored in *out (NULL when it cannot be made); release it with
// errtext_free. The foundation's codes are not looked up here: the runtime
// calls them "APR does not understand this error code". NULL out: nothing.
void errtext_apr(char **out, int status);

// Frees the text in *slot (when not NULL) and sets *slot to NULL.
void errtext_free(char **slot);

// Writes the text of a status into buffer (size bytes, always terminated,
// cut to size - 1 bytes): the foundation's codes from the catalogue, any
// other value as the portable runtime words it. Returns buffer.
char *errtext_short(int status, char *buffer, size_t size);

// Copies the catalogue text of a foundation code into buffer as
// errtext_short does; a code without a text of its own gives
// "Error code is unknown.". Returns buffer.
char *errtext_short_lookup(int code, char *buffer, size_t size);

// The first line of the text of an error code from the platform's error
// table (the runtime's), as a new string; a code that the table does not
// know gives "Unrecognized Win32 error code %d" with the code.
DynString errtext_wininet(uint32_t code);

#endif
