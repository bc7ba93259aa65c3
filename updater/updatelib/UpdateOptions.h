// The updater's option set: the static option tables, one command-line parser and one
// configuration-file parser over them, and queries by option name over either source.
#ifndef DORVINAX_UPDATELIB_UPDATEOPTIONS_H
#define DORVINAX_UPDATELIB_UPDATEOPTIONS_H

#include <cstddef>
#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "options/cfgfile.h"
#include "options/options.h"

// Sources mask of the queries. With both, the command line wins.
enum {
    UPD_OPT_SOURCE_COMMAND_LINE = 1,
    UPD_OPT_SOURCE_CONFIG_FILE = 2,
    UPD_OPT_SOURCE_ALL = 3,
};

// The command-line table. Its first rows are the two opening headings and the
// options that make no sense inside a configuration file.
extern const OptionRow upd_command_line_options[];
inline constexpr size_t UPD_COMMAND_LINE_ONLY_ROWS = 8;
// The configuration-file table: the command-line table from its ninth row on.
extern const OptionRow *const upd_config_file_options;
// The library's own table (version, help and the options bound into
// UpdateSettings); loaded only when the set's library-table byte is set.
extern const OptionRow *const upd_library_options;

// printf-like output functions. usage receives the usage text (standard
// output in the application); error receives the parsers' messages as one
// "%s" argument (the log context's error printer in the application).
// Either may be NULL: nothing is printed then.
struct UpdateOptionPrinters {
    OptPrintFn usage;
    OptPrintFn error;
};

struct UpdateOptionSet {
    const OptionRow *command_line_table;
    const OptionRow *config_table;
    const UpdateOptionPrinters *printers;  // the caller's; must outlive the set
    const uint8_t *library_table_flag;     // the caller's byte; NULL counts as 0
    OptionParser command_line;
    ConfigFileParser config_file;
    DynString program_path;   // full path of the running executable
    DynString argument_text;  // each argument after the program name as: blank "arg"
    apr_pool_t *pool;         // owns the record
};

// Every call returns UPD_ERR_NOT_INITIALIZED before a successful upd_init and
// UPD_ERR_ARGUMENT for a missing argument.

// 0; UPD_ERR_MEMORY when the pool or the record cannot be made;
// UPD_ERR_OPTION_SET when a parser cannot be set up or a table not loaded
// (nothing is left behind, *set untouched).
int upd_options_create(UpdateOptionSet **set, const OptionRow *command_line_table,
                       const OptionRow *config_table, const UpdateOptionPrinters *printers,
                       const uint8_t *library_table_flag);

// Parses argv (argv[0] is the program). 0; UPD_HELP_SHOWN after the usage was
// printed; UPD_ERR_COMMAND_LINE after the errors were printed;
// UPD_VERSION_SHOWN after the library version was printed (library table
// only). A later call parses its arguments afresh.
int upd_options_parse_command_line(UpdateOptionSet *set, int argc, const char *const *argv);

// Reads and parses the configuration file: 0, or UPD_ERR_CONFIG_FILE after the
// errors were printed (a file that cannot be opened included).
int upd_options_read_config_file(UpdateOptionSet *set, const char16_t *path);

// Queries by long or short name over the sources mask. 0 when found, else
// UPD_OPTION_ABSENT. The configuration file is read first, then the command
// line, so the command line's value wins.
int upd_options_get_int(const UpdateOptionSet *set, const char *name, int32_t *value, int sources);
// *slot receives a new UTF-16 copy of the value (free it with
// upd_free_wide_string); its old content is freed; an empty value leaves it
// NULL. UPD_ERR_MEMORY (slot unchanged) when the copy cannot be made.
int upd_options_get_string(const UpdateOptionSet *set, const char *name, char16_t **slot,
                           int sources);
// Every value of a text-list option, the configuration file's first, each
// followed by "\n", into *slot as for upd_options_get_string.
int upd_options_get_multi(const UpdateOptionSet *set, const char *name, char16_t **slot,
                          int sources);
int upd_options_is_set(const UpdateOptionSet *set, const char *name, int sources);

// Destroys both parsers, the strings and the pool; clears *set. 0.
int upd_options_destroy(UpdateOptionSet **set);

#endif
