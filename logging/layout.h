// Log layouts: the record and the operation table through which targets format lines,
// the template variables, and the calls that make, use and destroy a layout.
#ifndef DVX_LOGGING_LAYOUT_H
#define DVX_LOGGING_LAYOUT_H

#include <cstdint>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"

struct LogLayout;

// Both slots are always set.
struct LogLayoutOps {
    // The finished line as a new string; message and source stay the caller's.
    DynString (*format)(LogLayout *layout, int32_t level, DynString message, DynString source);
    void (*destroy)(LogLayout *layout);
};

struct LogLayout {
    const LogLayoutOps *ops;  // first, as in every instance behind a table
    DynString template_text;  // shared copy of the template
    DynArray *kinds;          // int32 per piece: 0 literal, else the variable kind
    StrArray *literals;       // per piece: the literal text, empty for a variable
    int32_t heap_owned;       // 1: destroy frees the record
};

// Piece kinds: a literal, or the variable written ${NAME} in a template
// (names compared without regard to case).
enum LogLayoutKind : int32_t {
    LOG_PIECE_LITERAL = 0,
    LOG_VAR_SOURCE = 1,     // the target's source name
    LOG_VAR_LEVEL = 2,      // the level's name
    LOG_VAR_YEAR = 3,       // local time: year, not padded
    LOG_VAR_MONTH = 4,      // 01 .. 12
    LOG_VAR_DAY = 5,        // 01 .. 31
    LOG_VAR_HOUR = 6,       // 00 .. 23
    LOG_VAR_MINUTE = 7,     // 00 .. 59
    LOG_VAR_SECOND = 8,     // 00 .. 60
    LOG_VAR_WEEKDAY = 9,    // strftime "%A"
    LOG_VAR_TZOFFSET = 10,  // sign, whole hours, a blank, seconds left over: "+5 1800"
    LOG_VAR_TZ = 11,        // strftime "%Z"
    LOG_VAR_HOST = 12,      // the host name
    LOG_VAR_FULLHOST = 13,  // the host name with a dot, else its official name when known
    LOG_VAR_PROGRAM = 14,   // the running program's file name
    LOG_VAR_PID = 15,
    LOG_VAR_TID = 16,
    LOG_VAR_MSG = 17,      // the message
    LOG_VAR_WINDATE = 18,  // local date, YYYY-MM-DD
    LOG_VAR_WINTIME = 19,  // local time, 24-hour HH:MM:SS
};
inline constexpr int32_t LOG_VAR_COUNT = 19;

// The operations of the layouts made by log_layout_new.
extern const LogLayoutOps log_layout_ops;

// Destroys a layout already in *slot, then makes a new one from the template
// and stores it there. 0; 22 for a NULL slot; 12 when the record or its
// arrays cannot be made (*slot is then NULL).
int log_layout_new(LogLayout **slot, DynString template_text);

// Destroys both arrays, releases the template and frees the record when it
// is heap-owned. Nothing for NULL.
void log_layout_destroy(LogLayout *layout);

// The formatted line as a new string; the empty string for a NULL layout.
// The clock is read once per line, so the date and time variables of a line
// always agree.
DynString log_layout_format(LogLayout *layout, int32_t level, DynString message, DynString source);

#endif
