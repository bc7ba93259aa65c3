// Internals of the progress display that tests reach: the clock and the console size
// behind a table, and the check of catalogue formats.
#ifndef DVX_UPDATER_PROGRESS_INT_H
#define DVX_UPDATER_PROGRESS_INT_H

#include <cstdint>

#include "foundation/dstring.h"

// The system calls the progress display makes. No slot may be NULL.
struct ProgressSystem {
    int64_t (*now)(void);                          // microseconds
    int (*console_size)(int *columns, int *rows);  // enc_console_window_size's contract
    // Whether standard output is a terminal; NULL counts as one.
    bool (*stdout_is_terminal)(void);
};

// The real table.
extern const ProgressSystem progress_system_default;

// Replaces the table (NULL restores the real one); returns the previous table.
const ProgressSystem *progress_set_system(const ProgressSystem *system);

// True when format's directives take exactly the arguments described by
// signature, one letter per argument: 'i' an int (%d, %i, %li, %u, %x, %c ...),
// 'f' a double (%f, %e, %g ...), 's' narrow text (%s, %hs). "%%" takes none;
// any other directive, '*' widths and precisions included, fails the check.
bool progress_format_matches(const char *format, const char *signature);

#endif
