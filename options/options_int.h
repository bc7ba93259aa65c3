// Internals of the option parser and the usage printer shared with the
// configuration-file reader and the tests: length-aware lookups, arguments
// with sections, number reading and the console behind the usage.
#ifndef DVX_OPTIONS_OPTIONS_INT_H
#define DVX_OPTIONS_OPTIONS_INT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/dstring.h"
#include "options/options.h"

inline std::string_view opt_view(DynString s) {
    return {dstr_cstr(s), dstr_length(s)};
}

// Lookups over texts that may hold any byte (configuration keys); the
// public ones wrap these.
int64_t opt_find_short_view(const OptionParser *parser, std::string_view name);
int64_t opt_find_long_view(const OptionParser *parser, std::string_view name,
                           std::string_view section);
bool opt_section_exists_view(const OptionParser *parser, std::string_view section);

// Appends one argument with its section (both shared). 12 without memory,
// and then neither list changed.
int opt_parser_add_arg(OptionParser *parser, DynString arg, DynString section);

// Drops every argument from index keep on, with its section.
void opt_parser_truncate_args(OptionParser *parser, size_t keep);

// Releases the parser's own fields (not the record): the destroy of every
// parser kind ends with it.
void opt_parser_release(OptionParser *parser);

// A signed decimal 64-bit number with optional blanks (bytes 9 to 13 and
// space) around it and an optional sign; false for anything else or a
// number outside the 64-bit range.
bool opt_read_number(std::string_view text, int64_t *value);

// Text from outside (an argument, a file's line, a path) as a message shows
// it: its control, reordering and line-breaking characters escaped, so that
// it cannot start a line of its own or drive a terminal.
std::string opt_shown_text(std::string_view text);

// Appends a message built from a program format (translated first) and its
// arguments, then CR LF with OPTP_CRLF. Texts from outside go through
// opt_shown_text first.
void opt_errors_format(OptionParser *parser, const char *format, ...);

// What the usage printer learns from and asks of the console. The printer
// itself uses the real standard output and keyboard; tests give their own.
struct OptUsageConsole {
    bool is_terminal;
    // enc_console_window_size's contract: the width and height minus 1.
    int (*window_size)(int *columns, int *rows);
    // One key, without echo; negative when none can be read.
    int (*read_key)(void);
};

void opt_print_usage_on(const OptionParser *parser, OptPrintFn print,
                        const OptUsageConsole *console);

// Reads one key from the standard input without waiting for a line end.
int opt_read_console_key(void);

#endif
