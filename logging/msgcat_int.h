// Steps of the message catalogue loader and text builder that tests reach.
#ifndef DVX_LOGGING_MSGCAT_INT_H
#define DVX_LOGGING_MSGCAT_INT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "logging/msgcat.h"

// The nine header words, in file order.
struct MessageFileHeader {
    uint32_t magic;
    uint32_t reserved0;
    uint32_t highest_id;
    uint32_t block_offset;  // from the base
    uint32_t compressed_size;
    uint32_t table_size;
    uint32_t reserved1[3];
};

// The catalogue file while it is read.
struct MessageFile {
    FILE *stream;  // binary read mode
    int64_t base;  // offset of the header: 0 unless a section was found
};

// Path checks, open and read. The checks' codes, 120153 when a checked file
// cannot be opened, else the code of msgcat_table_read.
int msgcat_table_load(const char16_t *path, MessageTable *out);

// 0; 120156 for a path ending in '\' or '/' or naming no regular file;
// 120151 for a path that does not exist; 120153 for one that cannot be read.
int msgcat_check_path(const char *path);

// Opens the file and sets the base: with a section name, the offset of the
// magic that follows the marker "DXR:" + name + NUL within 64 bytes; 0 when
// no marker matches. NULL when the file cannot be opened or no memory is left.
MessageFile *msgcat_file_open(const char *path, const char *section, const char *mode);
void msgcat_file_close(MessageFile *file);

// Reads and checks header, block and table, and always closes the file.
// 0; -3 for a damaged or unreadable file; -1 for a block offset of 0 or no memory.
int msgcat_table_read(MessageFile *file, MessageTable *out);

// Reads the header at the base. 0, or -3 for a short read or a wrong magic.
int msgcat_header_read(MessageFile *file, MessageFileHeader *out);

// Reads the block the header names and inflates it into table (table_size
// bytes). 0, -3 for a block out of range, unreadable or inflating to another
// size, -1 no memory.
int msgcat_block_read(MessageFile *file, const MessageFileHeader *header, uint8_t *table);

// Checks that every entry, text and placeholder list lies inside the table
// and that positions ascend within their text. 0 or -3.
int msgcat_table_check(const uint8_t *data, uint32_t size, uint32_t highest_id);

// Converts n UTF-8 bytes and appends them at buffer[*used], keeping room for
// a NUL within capacity units. 0, or -1 when they do not fit.
int msgcat_utf8_append(char16_t *buffer, size_t capacity, size_t *used, const uint8_t *bytes,
                       size_t n);

// Frees the data of a valid table and marks it invalid; -7 when it is not valid.
int msgcat_table_free(MessageTable *table);

// The read-access test of the path checks, replaceable so that a test can
// refuse access even to root. NULL restores fs_access; returns the previous one.
typedef int (*MsgcatAccessFn)(const char *path, int mode);
MsgcatAccessFn msgcat_set_access_check(MsgcatAccessFn fn);

#endif
