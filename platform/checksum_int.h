// Internals of the checksum services that tests reach: the piece reader of
// the embedded-line check and the decoder of checksum values.
#ifndef DVX_PLATFORM_CHECKSUM_INT_H
#define DVX_PLATFORM_CHECKSUM_INT_H

#include <cstddef>
#include <cstdint>

#include <apr_file_io.h>

// Longest piece: a longer line is handed on in pieces of this size.
inline constexpr size_t CHECKSUM_PIECE_MAX = 1023;
// Longest checksum value in characters, and the bytes it decodes to.
inline constexpr uint64_t CHECKSUM_VALUE_MAX = 256;
inline constexpr size_t CHECKSUM_VALUE_BYTES = 128;

// Buffered reader over apr_file_read that cuts a file into pieces: up to and
// including a line feed, or CHECKSUM_PIECE_MAX bytes, whichever comes first.
// A piece of a longer line after its first is no line of its own.
struct ChecksumPieceReader {
    apr_file_t *file = nullptr;
    size_t pos = 0;
    size_t end = 0;
    bool at_eof = false;
    bool at_line_start = true;  // the next piece begins a line
    bool begins_line = false;   // the last piece given begins a line
    char buffer[16384];
};

// The next piece into piece (room for CHECKSUM_PIECE_MAX bytes) with its true
// length, NUL bytes included; length 0 at the end of the file. begins_line
// tells whether it follows a line feed (or begins the file). 0 or the
// status of a failing read.
int checksum_piece_reader_next(ChecksumPieceReader *reader, char *piece, size_t *length);

// Decodes a value as consecutive pairs of hexadecimal digits (either case; a
// pair whose second character is no digit is read as one digit) into out,
// CHECKSUM_VALUE_BYTES bytes zeroed first; an odd last character is ignored.
// 0, 557 for a value longer than CHECKSUM_VALUE_MAX, 517 at a pair that does
// not start with a hexadecimal digit. A NULL value decodes to zeros.
int checksum_value_decode(const char *value, uint64_t length, uint8_t *out);

#endif
