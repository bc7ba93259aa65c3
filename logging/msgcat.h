// The message catalogue: loading the compressed catalogue file and building the texts of
// numbered messages from it.
#ifndef DVX_LOGGING_MSGCAT_H
#define DVX_LOGGING_MSGCAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"

// File format: a 36-byte header of little-endian 32-bit words, then one zlib
// stream holding the table: 16-byte entries for the ids 0 to N, followed by
// UTF-8 texts, each followed by its list of 8-byte placeholder records.
inline constexpr uint32_t MSGCAT_MAGIC = 0x52584400;  // the bytes 00 44 58 52
inline constexpr size_t MSGCAT_HEADER_SIZE = 36;
inline constexpr size_t MSGCAT_ENTRY_SIZE = 16;
inline constexpr size_t MSGCAT_PLACEHOLDER_SIZE = 8;

// Arguments a lookup passes at most.
inline constexpr int MSGCAT_MAX_ARGS = 5;

// Results of the table and format steps.
inline constexpr int MSGCAT_E_NOMEM = -1;      // no memory, a failed conversion, block offset 0
inline constexpr int MSGCAT_E_READ = -3;       // unreadable or damaged header, block or table
inline constexpr int MSGCAT_E_NO_TEXT = -4;    // id above N, or an id without text
inline constexpr int MSGCAT_E_ARG_TYPE = -5;   // an argument type outside 1 to 7
inline constexpr int MSGCAT_E_ARG_COUNT = -6;  // argument count differs; the text is built
inline constexpr int MSGCAT_E_INVALID = -7;    // the table is not loaded

// Results of the catalogue calls (the update library's numbers).
inline constexpr int MSGCAT_E_ARGUMENT = 556;
inline constexpr int MSGCAT_E_MEMORY = 557;
inline constexpr int MSGCAT_E_NO_MESSAGE = 588;

// Argument type codes of msgcat_format, and how each value is written.
enum MessageArgType {
    MSGARG_INT = 1,     // int, "%d"
    MSGARG_LONG = 2,    // int, "%li"
    MSGARG_ULONG = 3,   // unsigned int, "%lu"
    MSGARG_CHAR = 4,    // int, "%c"
    MSGARG_WCHAR = 5,   // int (one UTF-16 unit), "%lc"
    MSGARG_NARROW = 6,  // const char *, "%hs"
    MSGARG_WIDE = 7,    // const char16_t *, "%ls"
};

// The inflated table. Every offset in it was checked against size at load.
struct MessageTable {
    int32_t valid;        // 1 once loaded; every operation checks it
    uint8_t *data;        // owned, heap
    uint32_t highest_id;  // N: the table has entries for 0 .. N
    uint32_t size;        // bytes of data
};

struct MessageCatalogue {
    MessageTable table;  // owned
    apr_pool_t *pool;    // root pool holding this record, destroyed with it
};

// Loads the catalogue at path into *slot. 0, or 22 for a NULL argument. A
// catalogue that cannot be loaded is fatal: the reason goes to standard error
// and the process exits with status -1.
int msgcat_load(MessageCatalogue **slot, DynString path);

// Creates the catalogue record and loads the table. 0; 556 for a NULL
// argument; 557 when the pool or record cannot be made; else the code of
// the table load. On failure *slot is left as it was.
int msgcat_open(MessageCatalogue **slot, const char16_t *path);

// Frees the table and the pool and clears *slot; 556 when there is nothing to close.
int msgcat_close(MessageCatalogue **slot);
int msgcat_unload(MessageCatalogue **slot);

// The UTF-8 text of an id with its arguments: args is an array of UTF-16
// texts ended by NULL (NULL for none); at most five are read. On success
// *out is replaced by the text; on any failure (unknown id, id without text,
// argument count differing from the text's) it is left as it was.
void msgcat_get(const MessageCatalogue *catalogue, DynString *out, int32_t id,
                const char16_t *const *args);

// As msgcat_get, but *out gets a new UTF-16 copy from the foundation's heap
// (mem_free); a text already in *out is freed first, so it must hold NULL or
// such a copy. 0; 556 without catalogue or for a negative id; 588 when no
// text can be built; 556 or 557 from the copy.
int msgcat_get_wide(const MessageCatalogue *catalogue, char16_t **out, int32_t id,
                    const char16_t *const *args);

// Builds the UTF-16 text of id from count (type code, value) pairs. With
// size 0 a buffer of the needed size is allocated (free with std::free) and
// stored in *buffer; otherwise *buffer is the caller's buffer of size bytes.
// 0 or MSGCAT_E_ARG_COUNT with the text built; another MSGCAT_E_* code; or a
// positive number, the bytes needed, when the caller's buffer is too small.
int msgcat_format(const MessageTable *table, int32_t id, int count, char16_t **buffer, size_t size,
                  ...);
int msgcat_vformat(const MessageTable *table, int32_t id, int count, char16_t **buffer, size_t size,
                   va_list args);

#endif
