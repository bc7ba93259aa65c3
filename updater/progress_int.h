// Internals of the progress display that tests reach: the clock and the console size
// behind a table, and the check of catalogue formats.
#ifndef DVX_UPDATER_PROGRESS_INT_H
#define DVX_UPDATER_PROGRESS_INT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// What marks each line of a module program's output on the console and in the log.
inline constexpr const char kOutputPrefix[] = "> ";

// The longest line of a program's output that is shown whole, in bytes. A
// line that goes on past it is shown once, cut there (before a character
// the bound would cut in two) and marked (message 2250); the rest of it, up
// to its line end, is not shown. A line is never shown in pieces.
constexpr size_t kOutputLineMax = 65536;

// What one output stream of a program holds between its pieces.
struct OutputStream {
    std::string pending;    // the raw text of the line its line end has not reached
    bool after_cr = false;  // the last piece ended in a CR
    bool cutting = false;   // the line went past the bound: the rest of it is dropped
};

// The lines of one piece of a program's output, split at LF, CR and CR LF,
// each shown as enc_append_shown with ENC_SHOW_CONTROLS. A line the piece
// does not end waits in *stream for the next piece. An LF that opens a piece
// after a CR that ended the last one ends no line. mark is what a cut line
// ends with.
std::vector<std::string> progress_output_lines(const char *text, OutputStream *stream,
                                               const std::string &mark);

#endif
