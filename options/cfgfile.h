// The configuration-file reader: an option parser whose arguments come from the key and value
// lines of a UTF-8 or UTF-16 file.
#ifndef DVX_OPTIONS_CFGFILE_H
#define DVX_OPTIONS_CFGFILE_H

#include <cstddef>
#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "options/options.h"

// Longest line, its line end included.
inline constexpr size_t CFG_MAX_LINE = 0x4000;

struct ConfigFileParserOps {
    OptionParserOps base;           // destroy and parse, taking the parser member
    const char *arg_prefix;         // what generated arguments start with: "--"
    const char *blanks;             // " \t"
    const char *msg_error;          // "Error parsing the configuration file '%s'."
    const char *msg_error_at_line;  // ... at line '%i'.
    const char *msg_line_too_long;  // ... Line '%d' too long.
    const char *msg_cannot_save;    // unknown keys could not be kept
    const char *msg_cannot_open;    // "Can't open configuration file %s"
    const char *msg_refused;        // the file, the one at fault and why, and the rule
};

struct ConfigFileParser {
    OptionParser parser;  // first: its ops point at a ConfigFileParserOps
    DynString path;
    uint8_t save_unknown;  // keep unknown keys instead of failing
    StrArray *unknown_keys;
    StrArray *unknown_values;
    DynString current_section;  // named by the last section line
};

// opt_parser_init, then the unknown-key lists, the empty first argument
// standing for the program path, the path (shared) and an empty section. 12 when something cannot
// be made (everything made is released).
int cfg_parser_init(ConfigFileParser *parser, DynString path);
// Replaces the path (shared).
int cfg_parser_set_path(ConfigFileParser *parser, DynString path);
// Releases everything, the option-parser part included.
void cfg_parser_destroy(ConfigFileParser *parser);

// Reads the file into arguments and parses them: 0, FND_ERR_HELP,
// FND_ERR_CONFIG_FILE (120102) for any error in the file or its options, or
// the APR status when the file cannot be opened ("Can't open configuration
// file %s" in errors) or read. The file is opened through its directory,
// never through a link under its name, and read only when it is a regular
// file of the running user's or root's with one name that nobody else may
// write, in a directory of theirs that not everybody may write unless it is
// sticky: otherwise EACCES with msg_refused in errors. Every failure leaves
// one message in errors.
int cfg_parser_parse(ConfigFileParser *parser);

// Looks the key up as a long option name in the section. 0 with *index (or
// -1) and *not_found set; 22 for missing arguments. With long options off
// every key is unknown.
int opt_find_config_key(const OptionParser *parser, DynString key, int64_t *index,
                        uint8_t *not_found, DynString section);

// Splits a trimmed line into key and value: key=value, key = value, key
// =value and key value give the same pair; a key alone has an empty value.
// False for an empty key or a separator with nothing after it.
bool cfg_split_line(DynString line, DynString *key, DynString *value);

#endif
