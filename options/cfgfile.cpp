// The configuration-file reader: key and value lines (read by the shared line
// reader, in UTF-8 or UTF-16) turned into long-option arguments.
#include "options/cfgfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <string_view>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/holders.h"
#include "foundation/ownfile.h"
#include "foundation/textlines.h"
#include "options/options_int.h"

namespace {

// Results use errno values, so out of memory is 12 and a bad argument 22, the codes the header
// promises.
constexpr int kOk = 0;
constexpr int kNoMemory = ENOMEM;
constexpr int kBadArgument = EINVAL;

// Declared ahead because kConfigOps below names them before their bodies.
void destroy_slot(OptionParser *parser);
int parse_slot(OptionParser *parser);

// The ops table that cfg_parser_init installs: its base slots send the generic destroy and parse
// to this reader. msg_refused takes three texts: the path, the name of the one at fault, and why.
const ConfigFileParserOps kConfigOps = {
    .base =
        {
            .destroy = destroy_slot,
            .parse = parse_slot,
        },
    .arg_prefix = "--",
    .blanks = " \t",
    .msg_error = "Error parsing the configuration file '%s'.",
    .msg_error_at_line = "Error parsing the configuration file '%s' at line '%i'.",
    .msg_line_too_long = "Error parsing the configuration file '%s'. Line '%d' too long.",
    .msg_cannot_save = "No more options can be saved from the configuration file '%s' (line '%d')",
    .msg_cannot_open = "Can't open configuration file %s",
    .msg_refused =
        "The configuration file %s cannot be used: %s %s. It must be a regular file "
        "with one name that belongs to the user running the update or to root and "
        "that nobody else may write, in a directory that, with every directory above "
        "it, belongs to that user or root and that not everybody may write unless it "
        "is sticky; a symbolic link on the way must be that user's or root's.",
};

// The parser member sits first, so the address is that of the whole reader.
ConfigFileParser *reader_of(OptionParser *parser) {
    return reinterpret_cast<ConfigFileParser *>(parser);
}

// A generic destroy on this reader releases the whole reader, including the path, the section and
// the unknown-key lists, not just the parser member.
void destroy_slot(OptionParser *parser) {
    cfg_parser_destroy(reader_of(parser));
}

int parse_slot(OptionParser *parser) {
    return cfg_parser_parse(reader_of(parser));
}

// The cast back is valid because base is the first member of ConfigFileParserOps and
// cfg_parser_init points ops at kConfigOps.base.
const ConfigFileParserOps *ops_of(const ConfigFileParser *reader) {
    return reinterpret_cast<const ConfigFileParserOps *>(reader->parser.ops);
}

// An empty view returns dstr_empty_block without appending; nullptr comes back only when the
// append fails.
DynString new_text(std::string_view v) {
    DynString s = dstr_empty_block;
    if (!v.empty() && !dstr_append_bytes(&s, v.data(), v.size())) return nullptr;
    return s;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Trims only space and tab, whatever ops->blanks holds.
std::string_view trim_blanks_left(std::string_view v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    return v;
}

// The file's path as a message shows it.
std::string shown_path(const ConfigFileParser *reader) {
    return opt_shown_text(opt_view(reader->path));
}

// Replaces the error text by one message.
void set_error(ConfigFileParser *reader, const char *format, int line) {
    // The error text is cleared first, so the file and line message is the only one left.
    OptionParser *p = &reader->parser;
    dstr_clear(&p->errors);
    opt_errors_format(p, format, shown_path(reader).c_str(), line);
}

// Why a line was refused, said after the line's number: the option (or the
// text that stands in its place) and what is wrong with it.
const char kWhyUnknownKey[] = "'%s' is not an option a configuration file can set.";
// Each reason takes one text: the key, or the whole trimmed line when no key could be found.
const char kWhyNoValue[] = "The option '%s' has '=' but no value after it.";
const char kWhyNoKey[] = "The line '%s' names no option before its '='.";
const char kWhySection[] = "The section line '%s' names no section of the options.";

// Adds the reason after the message that names the file and the line.
void add_reason(ConfigFileParser *reader, const char *format, std::string_view text) {
    // Appends without clearing, so the reason follows the message that set_error just wrote.
    opt_errors_format(&reader->parser, format, opt_shown_text(text).c_str());
}

// The key/value rule over a trimmed line.
bool split_view(std::string_view line, std::string_view *key, std::string_view *value) {
    // The key runs to the first '=' or blank. For "key = value", end is 3, rest " = value" is
    // trimmed to "= value", and its '=' is dropped, giving "value"; "key value" gives the same
    // value.
    size_t end = 0;
    while (end < line.size() && line[end] != '=' && !is_blank(line[end])) ++end;
    *key = line.substr(0, end);
    *value = std::string_view();
    if (key->empty()) return false;
    // A key alone, such as "verbose", is accepted with an empty value.
    if (end == line.size()) return true;
    std::string_view rest = line.substr(end);
    if (rest.front() == '=') {
        rest = trim_blanks_left(rest.substr(1));
    } else {
        rest = trim_blanks_left(rest);
        if (!rest.empty() && rest.front() == '=') rest = trim_blanks_left(rest.substr(1));
    }
    // "key =" or "key= " ends here: a separator with nothing after it.
    if (rest.empty()) return false;
    *value = rest;
    return true;
}

// One line, its '\n' included. False after setting the error text.
bool handle_line(ConfigFileParser *reader, std::string_view line, int number) {
    const ConfigFileParserOps *ops = ops_of(reader);
    std::string_view blanks(ops->blanks);
    // A line whose first non-blank character is '#' is a comment and is accepted unchanged.
    size_t first = line.find_first_not_of(blanks);
    if (first != std::string_view::npos && line[first] == '#') return true;

    std::string_view text =
        first == std::string_view::npos ? std::string_view() : line.substr(first);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    while (!text.empty() && blanks.find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    if (text.empty()) return true;

    OptionParser *p = &reader->parser;
    bool ok = false;
    const char *why = nullptr;
    std::string_view why_text = text;
    // A section line needs at least one character between the brackets ("[]" is refused). The name
    // is not trimmed and must be a section that the options know.
    if (text.front() == '[') {
        why = kWhySection;
        if (text.size() >= 3 && text.back() == ']') {
            std::string_view name = text.substr(1, text.size() - 2);
            if (opt_section_exists_view(p, name)) {
                DynString section = new_text(name);
                if (section != nullptr) {
                    // current_section takes a shared reference, then the local one is released.
                    dstr_assign_share(&reader->current_section, section);
                    dstr_release(&section);
                    ok = true;
                }
            }
        }
    } else {
        std::string_view key, value;
        const bool split = split_view(text, &key, &value);
        // The reason is chosen before the split's result is checked. An empty key reports the
        // whole line; otherwise a failed split can only mean a missing value. A successful split
        // clears it at 325.
        why = key.empty() ? kWhyNoKey : kWhyNoValue;
        if (!key.empty()) why_text = key;
        if (split) {
            why = nullptr;
            int64_t index = -1;
            uint8_t not_found = 1;
            DynString key_text = new_text(key);
            if (key_text != nullptr)
                opt_find_config_key(p, key_text, &index, &not_found, reader->current_section);
            // An unknown key fails the line unless save_unknown keeps it. If the key text could
            // not be made, the line fails with no reason added.
            if (key_text != nullptr && not_found) why = kWhyUnknownKey;
            if (key_text != nullptr && !not_found) {
                // Builds the long-option argument: "verbose" gives "--verbose" and "log-level = 3"
                // gives "--log-level=3". The current section travels with it for the later parse.
                std::string arg(ops->arg_prefix);
                arg.append(key);
                if (!value.empty()) {
                    arg.push_back('=');
                    arg.append(value);
                }
                DynString arg_text = new_text(arg);
                ok = arg_text != nullptr &&
                     opt_parser_add_arg(p, arg_text, reader->current_section) == kOk;
                dstr_release(&arg_text);
            } else if (key_text != nullptr && reader->save_unknown) {
                DynString value_text = new_text(value);
                ok = value_text != nullptr && arr_push(reader->unknown_keys, key_text);
                // When the value cannot be pushed, the key just pushed is removed, so the two
                // lists stay the same length.
                if (ok && !arr_push(reader->unknown_values, value_text)) {
                    arr_remove_at(reader->unknown_keys, arr_count(reader->unknown_keys) - 1);
                    ok = false;
                }
                dstr_release(&value_text);
                if (!ok) set_error(reader, ops->msg_cannot_save, number);
            }
            dstr_release(&key_text);
        }
    }
    // Applies only when nothing has reported yet. errors was cleared when the parse started, so a
    // non-empty text means this line already left its message, such as msg_cannot_save. Returning
    // false stops text_read_lines, which then reports ECANCELED.
    if (!ok && dstr_is_empty(p->errors)) {
        set_error(reader, ops->msg_error_at_line, number);
        if (why != nullptr) add_reason(reader, why, why_text);
    }
    return ok;
}

// The line callback; context is the reader that cfg_parser_parse hands to text_read_lines.
bool take_line(void *context, std::string_view line, int number) {
    return handle_line(static_cast<ConfigFileParser *>(context), line, number);
}

}  // namespace

int cfg_parser_init(ConfigFileParser *parser, DynString path) {
    if (parser == nullptr) return kBadArgument;
    *parser = ConfigFileParser{};
    // Both texts start as the empty block, so cfg_parser_destroy at 381 has something valid to
    // release.
    parser->path = dstr_empty_block;
    parser->current_section = dstr_empty_block;
    int rv = opt_parser_init(&parser->parser);
    if (rv != kOk) return rv;
    parser->parser.ops = &kConfigOps.base;
    parser->unknown_keys = arr_str_new(0);
    parser->unknown_values = arr_str_new(0);
    if (parser->unknown_keys == nullptr || parser->unknown_values == nullptr ||
        opt_parser_add_arg(&parser->parser, dstr_empty_block, dstr_empty_block) != kOk) {
        cfg_parser_destroy(parser);
        return kNoMemory;
    }
    // The path is shared only after everything else succeeded, so no failure path holds a
    // reference to it.
    if (path != nullptr) parser->path = dstr_share(path);
    return kOk;
}

int cfg_parser_set_path(ConfigFileParser *parser, DynString path) {
    if (parser == nullptr || path == nullptr) return kBadArgument;
    dstr_assign_share(&parser->path, path);
    return kOk;
}

void cfg_parser_destroy(ConfigFileParser *parser) {
    if (parser == nullptr) return;
    dstr_release(&parser->path);
    dstr_release(&parser->current_section);
    arr_destroy(parser->unknown_keys);
    arr_destroy(parser->unknown_values);
    parser->unknown_keys = nullptr;
    parser->unknown_values = nullptr;
    // heap_owned is read before opt_parser_release handles the parser member, and the whole reader
    // is freed only afterwards.
    bool free_record = parser->parser.heap_owned != 0;
    opt_parser_release(&parser->parser);
    if (free_record) mem_free(parser);
}

int opt_find_config_key(const OptionParser *parser, DynString key, int64_t *index,
                        uint8_t *not_found, DynString section) {
    if (parser == nullptr || key == nullptr || index == nullptr || not_found == nullptr)
        return kBadArgument;
    *index = parser->long_options
                 ? opt_find_long_view(parser, opt_view(key),
                                      section != nullptr ? opt_view(section) : std::string_view())
                 : -1;
    *not_found = *index < 0 ? 1 : 0;
    return kOk;
}

bool cfg_split_line(DynString line, DynString *key, DynString *value) {
    if (line == nullptr || key == nullptr || value == nullptr) return false;
    std::string_view k, v;
    if (!split_view(opt_view(line), &k, &v)) return false;
    DynString kt = new_text(k), vt = new_text(v);
    // Both new texts are made before the old ones are released, so on failure *key and *value keep
    // their previous texts.
    if (kt == nullptr || vt == nullptr) {
        dstr_release(&kt);
        dstr_release(&vt);
        return false;
    }
    dstr_release(key);
    dstr_release(value);
    *key = kt;
    *value = vt;
    return true;
}

int cfg_parser_parse(ConfigFileParser *parser) {
    if (parser == nullptr || parser->parser.args == nullptr) return kBadArgument;
    OptionParser *p = &parser->parser;
    const ConfigFileParserOps *ops = ops_of(parser);
    // Keeps only the empty program-path argument, dropping arguments from an earlier parse, so the
    // same reader can be parsed again.
    opt_parser_truncate_args(p, 1);
    dstr_clear(&p->errors);
    // Every file starts outside any section, and the empty error text lets handle_line tell
    // whether a line has already reported.
    dstr_clear(&parser->current_section);

    // The file decides what runs and from where: it is read only when
    // nobody but its owner, the running user or root, can have written it,
    // and only through the descriptor that was checked.
    int fd = -1;
    FsVerdict verdict;
    if (!fs_open_own_file(dstr_cstr(parser->path), O_RDONLY, 0, nullptr, &fd, &verdict)) {
        if (!fs_verdict_refuses(&verdict)) {
            opt_errors_format(p, ops->msg_cannot_open, shown_path(parser).c_str());
            // EACCES is kept for a file refused for who may change it.
            if (verdict.error == EACCES) return FND_ERR_NO_READ_PERMISSION;
            // A failure without an errno still returns non-zero, as FND_ERR_CONFIG_FILE.
            return verdict.error != 0 ? verdict.error : FND_ERR_CONFIG_FILE;
        }
        char why[512];
        fs_verdict_text(&verdict, why, sizeof why);
        // The file named once: where the fault is the file itself, "it".
        const std::string_view at(verdict.at);
        const std::string shown_at =
            at.empty() || at == opt_view(parser->path) ? "it" : opt_shown_text(at);
        opt_errors_format(p, ops->msg_refused, shown_path(parser).c_str(), shown_at.c_str(), why);
        return EACCES;
    }
    // UTF-8 unless a mark says otherwise; the last line needs no line end
    // of its own.
    const TextLinesSpec spec = {TEXT_UTF8, CFG_MAX_LINE, TEXT_OVERLONG_FAILS, true};
    int line = 0;
    // line receives the number of the line reached, which the too-long message reports.
    int result = text_read_lines(fd, &spec, take_line, parser, &line);
    // The descriptor is closed before any result is examined, so every path below has closed it.
    close(fd);
    if (result == ECANCELED) return FND_ERR_CONFIG_FILE;  // the line said why
    // A line longer than CFG_MAX_LINE (16384 bytes, its line end included) fails the read under
    // TEXT_OVERLONG_FAILS.
    if (result == EMSGSIZE) {
        set_error(parser, ops->msg_line_too_long, line);
        return FND_ERR_CONFIG_FILE;
    }
    if (result != kOk) {
        set_error(parser, ops->msg_error, 0);
        // Out of memory while reading counts as a file error; other read statuses are returned as
        // they are.
        return result == ENOMEM ? FND_ERR_CONFIG_FILE : result;
    }

    result = opt_parser_parse(p);
    // Errors in the options read from the file are reported as file errors; 0 and FND_ERR_HELP
    // pass through.
    return result == FND_ERR_COMMAND_LINE ? FND_ERR_CONFIG_FILE : result;
}
