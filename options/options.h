// Table-driven parser of command-line options: option tables, the parser and its records,
// value queries, and the usage printer.
#ifndef DVX_OPTIONS_OPTIONS_H
#define DVX_OPTIONS_OPTIONS_H

#include <cstdint>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "foundation/status.h"

// Row kinds.
inline constexpr int32_t OPT_KIND_FLAG = 0;   // option without value
inline constexpr int32_t OPT_KIND_VALUE = 1;  // option with a value
inline constexpr int32_t OPT_KIND_PARAM = 2;  // positional parameter
inline constexpr int32_t OPT_KIND_TEXT = 3;   // a line of the usage text
inline constexpr int32_t OPT_KIND_END = 4;    // end of the table

// Value types.
inline constexpr int32_t OPT_TYPE_STRING = 0;
inline constexpr int32_t OPT_TYPE_LIST = 1;  // each occurrence appends
inline constexpr int32_t OPT_TYPE_INT = 2;   // 32-bit
inline constexpr int32_t OPT_TYPE_INT64 = 3;
inline constexpr int32_t OPT_TYPE_UINT64 = 4;  // 64-bit, not negative
inline constexpr int32_t OPT_TYPE_BOOL = 5;    // 0 or 1
inline constexpr int32_t OPT_TYPE_NONE = 6;    // flags and text lines

// Row and record flags.
inline constexpr int32_t OPT_MANDATORY = 0x01;
inline constexpr int32_t OPT_OPTIONAL = 0x02;   // parameter may be missing
inline constexpr int32_t OPT_REPEATING = 0x04;  // parameter takes all remaining parameters
inline constexpr int32_t OPT_HELP = 0x08;       // giving this flag asks for the usage
inline constexpr int32_t OPT_SEPARATOR = 0x10;  // no effect: attached short values are refused
inline constexpr int32_t OPT_HIDDEN = 0x20;     // not shown by the usage

// Parser flags.
inline constexpr uint32_t OPTP_CRLF = 0x01;  // CR LF after each error message
inline constexpr uint32_t OPTP_PAGER = 0x02;
inline constexpr uint32_t OPTP_CASE_SENSITIVE = 0x04;
inline constexpr uint32_t OPTP_MATCH_SECTION = 0x08;

// One row of a static option table; a table ends with a row of kind OPT_KIND_END.
// NULL texts load as empty strings.
struct OptionRow {
    int32_t kind;
    const char *short_name;  // one letter: c for -c and /c
    const char *long_name;   // config for --config
    const char *help_text;   // for parameters their name, for text lines the line itself
    int32_t value_type;
    int32_t flags;
    const char *section;  // section name in configuration files
};

// One flag, value option or usage text line.
struct OptionRecord {
    int32_t kind;
    DynString short_name;
    DynString long_name;
    DynString help_text;
    DynString section;
    int32_t value_type;  // OPT_TYPE_NONE for flags and text lines
    int32_t flags;
    uint8_t is_set;
    int32_t int_value;
    int64_t int64_value;  // OPT_TYPE_INT64 and OPT_TYPE_UINT64
    uint8_t bool_value;
    DynString string_value;  // OPT_TYPE_STRING
    StrArray *list_value;    // OPT_TYPE_LIST, made with the record
    uint8_t heap_owned;
};

// One positional parameter.
struct ParamRecord {
    DynString name;
    int32_t value_type;
    int32_t flags;
    uint8_t heap_owned;
};

struct OptionParser;

// The operations a parser kind supplies; the configuration-file reader
// replaces both.
struct OptionParserOps {
    void (*destroy)(OptionParser *parser);
    int (*parse)(OptionParser *parser);
};

struct OptionParser {
    const OptionParserOps *ops;
    DynString prefixes;     // characters that start an option
    uint8_t long_options;   // 1: arguments beginning with "--" are long options
    uint32_t flags;         // OPTP_*
    DynString description;  // printed first by the usage when not empty
    StrArray *args;         // the program path first; parsing starts at index 1
    StrArray *arg_sections;
    DynArray *options;     // OptionRecord*, in table order; owns them
    DynArray *parameters;  // ParamRecord*, in table order; owns them
    StrArray *param_values;
    DynString errors;        // the accumulated messages
    uint8_t heap_owned;      // destroy frees the record (it then came from mem_alloc)
    uint8_t ignore_unknown;  // unknown options are passed over without a message
    void *name_index;        // the parser's own lookup index over the records' names
};

// A printf-like output function: the standard output's printf for the
// usage, the log context's error printer for the messages.
typedef int (*OptPrintFn)(const char *format, ...);

// Results: 0, 12 (no memory), 22 (bad argument); parsing also
// FND_ERR_HELP (120100) and FND_ERR_COMMAND_LINE (120101).

// Defaults: prefixes "/-", long options on, flags OPTP_CRLF | OPTP_PAGER, empty
// texts and arrays. On failure everything made is released again.
int opt_parser_init(OptionParser *parser);
// Releases the texts and arrays with every record; frees the record when
// heap_owned is set. A configuration-file parser is destroyed as a whole.
void opt_parser_destroy(OptionParser *parser);
void opt_parser_clear_flags(OptionParser *parser, uint32_t bits);

// Loads every row up to the end row; the first failing row's code, else 0.
int opt_parser_load_table(OptionParser *parser, const OptionRow *rows);
// A new record in *out (type above OPT_TYPE_NONE: 22).
int opt_record_new(OptionRecord **out, int32_t kind, const char *short_name, const char *long_name,
                   const char *help_text, const char *section, int32_t value_type, int32_t flags);
void opt_record_destroy(void *record);
// A new record with the same names, type, flags, set mark and value; NULL without memory.
void *opt_record_copy(void *record);
int opt_parser_add_flag(OptionParser *parser, const char *short_name, const char *long_name,
                        const char *help_text, const char *section, int32_t flags);
int opt_parser_add_text(OptionParser *parser, const char *text);
int opt_parser_add_param(OptionParser *parser, const char *name, int32_t value_type, int32_t flags);
void opt_param_destroy(void *record);
void *opt_param_copy(void *record);

// Appends count arguments, each with an empty section.
int opt_parser_set_args(OptionParser *parser, int count, const char *const *argv);

// Parses the arguments from index 1: 0, FND_ERR_HELP when an OPT_HELP flag was
// given and nothing failed, FND_ERR_COMMAND_LINE with the messages in errors.
int opt_parser_parse(OptionParser *parser);

// Hands a non-empty error text to print as a single "%s" argument, so that
// nothing the user typed is read as a format.
void opt_parser_print_errors(const OptionParser *parser, OptPrintFn print);

// Appends a message, then CR LF with OPTP_CRLF when the error text is not empty.
int opt_errors_append(OptionParser *parser, const char *text);
// Appends only the CR LF (with OPTP_CRLF).
int opt_errors_end_line(OptionParser *parser);

// Index of the matching record, or -1 (also for an empty or NULL name).
// Names compare without regard to ASCII case unless OPTP_CASE_SENSITIVE;
// opt_find_long also requires the section with OPTP_MATCH_SECTION.
int64_t opt_find_short(const OptionParser *parser, const char *name);
int64_t opt_find_long(const OptionParser *parser, const char *name, const char *section);
bool opt_section_exists(const OptionParser *parser, const char *section);

// Queries by option name: the short name first, then the long name with an
// empty section. Each is true only when the option was given.
bool opt_is_set(const OptionParser *parser, const char *name);
bool opt_get_int(const OptionParser *parser, const char *name, int32_t *out);
// *out receives a shared reference (its old one released).
bool opt_get_string(const OptionParser *parser, const char *name, DynString *out);
// Hands out the record's own list.
bool opt_get_list(const OptionParser *parser, const char *name, StrArray **out);

// Forgets every given value: strings released, lists emptied, set marks
// cleared; numbers stay but count as not given.
void opt_parser_reset_values(OptionParser *parser);

// Usage printer. Nothing is printed when print is NULL. On a terminal the
// help texts are wrapped to the console width.
void opt_parser_print_usage(const OptionParser *parser, OptPrintFn print);

// The text broken into lines of at most width - indent - 1 bytes, each ending
// in '\n', every line after the first preceded by indent blanks. A word that
// cannot start a line ends the wrapping: it and the rest stay on one line.
DynString opt_wrap_text(DynString text, int indent, int width);

#endif
