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

// Appends n bytes of a program's UTF-8 output to out with every control
// character (C0 but the tab, DEL, C1) and every byte that is not part of
// well-formed UTF-8 written as \xHH.
void progress_append_escaped(std::string *out, const char *text, size_t n);

// How much of a program's unfinished line (text without its line end yet)
// is held back for the line end to come. Once the held text reaches at least
// this size it goes out as a line, together with all of the piece that made
// it reach it: such a line may be as long as this size plus one piece read
// from the program (up to 64 KiB). A line that ends before that goes out
// whole, however long.
constexpr size_t kOutputLineMax = 4096;

// The escaped lines of one piece of output, split at LF, CR and CR LF.
// *after_cr carries a CR that ended the previous piece, so that the LF opening
// this one ends no empty line. A line the piece cuts off is kept in *pending
// (raw) and goes on with the next piece; without pending it counts as a line.
std::vector<std::string> progress_output_lines(const char *text, bool *after_cr,
                                               std::string *pending = nullptr);

#endif
