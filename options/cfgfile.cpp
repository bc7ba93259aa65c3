// The configuration-file reader: byte-order marks, chunked reading of UTF-8 and UTF-16
// files, key and value lines turned into long-option arguments.
#include "options/cfgfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <apr_file_io.h>
#include <apr_portable.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/holders.h"
#include "foundation/ownfile.h"
#include "options/options_int.h"
#include "sys/codec.h"

namespace {

using dvx::PoolHolder;

constexpr int kOk = 0;
constexpr int kNoMemory = ENOMEM;
constexpr int kBadArgument = EINVAL;

constexpr size_t kChunk8 = 1024;
constexpr size_t kChunk16 = 2048;

void destroy_slot(OptionParser *parser);
int parse_slot(OptionParser *parser);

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

void destroy_slot(OptionParser *parser) {
    cfg_parser_destroy(reader_of(parser));
}

int parse_slot(OptionParser *parser) {
    return cfg_parser_parse(reader_of(parser));
}

const ConfigFileParserOps *ops_of(const ConfigFileParser *reader) {
    return reinterpret_cast<const ConfigFileParserOps *>(reader->parser.ops);
}

DynString new_text(std::string_view v) {
    DynString s = dstr_empty_block;
    if (!v.empty() && !dstr_append_bytes(&s, v.data(), v.size())) return nullptr;
    return s;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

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
    OptionParser *p = &reader->parser;
    dstr_clear(&p->errors);
    opt_errors_format(p, format, shown_path(reader).c_str(), line);
}

// Why a line was refused, said after the line's number: the option (or the
// text that stands in its place) and what is wrong with it.
const char kWhyUnknownKey[] = "'%s' is not an option a configuration file can set.";
const char kWhyNoValue[] = "The option '%s' has '=' but no value after it.";
const char kWhyNoKey[] = "The line '%s' names no option before its '='.";
const char kWhySection[] = "The section line '%s' names no section of the options.";

// Adds the reason after the message that names the file and the line.
void add_reason(ConfigFileParser *reader, const char *format, std::string_view text) {
    opt_errors_format(&reader->parser, format, opt_shown_text(text).c_str());
}

// The key/value rule over a trimmed line.
bool split_view(std::string_view line, std::string_view *key, std::string_view *value) {
    size_t end = 0;
    while (end < line.size() && line[end] != '=' && !is_blank(line[end])) ++end;
    *key = line.substr(0, end);
    *value = std::string_view();
    if (key->empty()) return false;
    if (end == line.size()) return true;
    std::string_view rest = line.substr(end);
    if (rest.front() == '=') {
        rest = trim_blanks_left(rest.substr(1));
    } else {
        rest = trim_blanks_left(rest);
        if (!rest.empty() && rest.front() == '=') rest = trim_blanks_left(rest.substr(1));
    }
    if (rest.empty()) return false;
    *value = rest;
    return true;
}

// One line, its '\n' included. False after setting the error text.
bool handle_line(ConfigFileParser *reader, std::string_view line, int number) {
    const ConfigFileParserOps *ops = ops_of(reader);
    std::string_view blanks(ops->blanks);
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
    if (text.front() == '[') {
        why = kWhySection;
        if (text.size() >= 3 && text.back() == ']') {
            std::string_view name = text.substr(1, text.size() - 2);
            if (opt_section_exists_view(p, name)) {
                DynString section = new_text(name);
                if (section != nullptr) {
                    dstr_assign_share(&reader->current_section, section);
                    dstr_release(&section);
                    ok = true;
                }
            }
        }
    } else {
        std::string_view key, value;
        const bool split = split_view(text, &key, &value);
        why = key.empty() ? kWhyNoKey : kWhyNoValue;
        if (!key.empty()) why_text = key;
        if (split) {
            why = nullptr;
            int64_t index = -1;
            uint8_t not_found = 1;
            DynString key_text = new_text(key);
            if (key_text != nullptr)
                opt_find_config_key(p, key_text, &index, &not_found, reader->current_section);
            if (key_text != nullptr && not_found) why = kWhyUnknownKey;
            if (key_text != nullptr && !not_found) {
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
    if (!ok && dstr_is_empty(p->errors)) {
        set_error(reader, ops->msg_error_at_line, number);
        if (why != nullptr) add_reason(reader, why, why_text);
    }
    return ok;
}

// Reading one file: the bytes after the byte-order mark that do not yet
// form a complete line wait in pending.
class FileReader {
   public:
    FileReader(ConfigFileParser *reader, apr_file_t *file) : reader_(reader), file_(file) {}

    int run() {
        char head[3];
        size_t got = 0;
        int rv = read_some(head, sizeof head, &got);
        if (rv != kOk) return rv;
        std::string_view h(head, got);
        size_t skip = 0;
        if (h.starts_with("\xEF\xBB\xBF")) {
            skip = 3;
        } else if (h.starts_with("\xFF\xFE")) {
            utf16_ = true;
            skip = 2;
        } else if (h.starts_with("\xFE\xFF")) {
            utf16_ = true;
            big_endian_ = true;
            skip = 2;
        }
        pending_.assign(h.substr(skip));

        size_t chunk = utf16_ ? kChunk16 : kChunk8;
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk]);
        if (!buffer) return fail_generic(FND_ERR_CONFIG_FILE);
        while (true) {
            size_t n = 0;
            rv = read_some(buffer.get(), chunk, &n);
            if (rv != kOk) return rv;
            if (n == 0) break;
            pending_.append(buffer.get(), n);
            if (!handle_complete(false)) return FND_ERR_CONFIG_FILE;
        }
        return handle_complete(true) ? kOk : FND_ERR_CONFIG_FILE;
    }

   private:
    // Up to size bytes; fewer only at the end of the file.
    int read_some(char *to, size_t size, size_t *got) {
        *got = 0;
        while (*got < size) {
            apr_size_t n = size - *got;
            apr_status_t rv = apr_file_read(file_, to + *got, &n);
            *got += n;
            if (rv == APR_EOF) return kOk;
            if (rv != APR_SUCCESS) return fail_generic(rv);
            if (n == 0) return kOk;
        }
        return kOk;
    }

    int fail_generic(int status) {
        set_error(reader_, ops_of(reader_)->msg_error, 0);
        return status;
    }

    // Bytes up to and including the last line end in pending, 0 when none.
    size_t complete_length() const {
        if (!utf16_) {
            size_t nl = pending_.rfind('\n');
            return nl == std::string::npos ? 0 : nl + 1;
        }
        for (size_t units = pending_.size() / 2; units > 0; --units) {
            size_t at = (units - 1) * 2;
            unsigned char lo = static_cast<unsigned char>(pending_[at + (big_endian_ ? 1 : 0)]);
            unsigned char hi = static_cast<unsigned char>(pending_[at + (big_endian_ ? 0 : 1)]);
            if (lo == '\n' && hi == 0) return units * 2;
        }
        return 0;
    }

    // UTF-8 text of the first length bytes of pending; a lone last byte of a
    // UTF-16 file stands for a character that cannot be read.
    bool text_of(size_t length, std::string *out) const {
        if (!utf16_) {
            out->assign(pending_, 0, length);
            return true;
        }
        size_t units = length / 2;
        std::u16string wide(units, u'\0');
        for (size_t i = 0; i < units; ++i) {
            auto b0 = static_cast<unsigned char>(pending_[2 * i]);
            auto b1 = static_cast<unsigned char>(pending_[2 * i + 1]);
            wide[i] = big_endian_ ? static_cast<char16_t>((b0 << 8) | b1)
                                  : static_cast<char16_t>((b1 << 8) | b0);
        }
        if (length % 2 != 0) wide.push_back(u'\uFFFD');
        size_t need = sys_utf16_to_utf8(wide.data(), wide.size(), nullptr, 0);
        out->assign(need + 1, '\0');
        sys_utf16_to_utf8(wide.data(), wide.size(), out->data(), need + 1);
        out->resize(need);
        return true;
    }

    size_t text_length(size_t length) const {
        if (!utf16_) return length;
        std::string text;
        text_of(length, &text);
        return text.size();
    }

    bool handle_complete(bool at_end) {
        size_t length = at_end ? pending_.size() : complete_length();
        if (length > 0) {
            std::string text;
            text_of(length, &text);
            // The last line needs no line end of its own.
            if (at_end && !text.empty() && text.back() != '\n') text.push_back('\n');
            DynString work = new_text(text);
            if (work == nullptr) {
                set_error(reader_, ops_of(reader_)->msg_error, 0);
                return false;
            }
            size_t rest = 0;
            bool ok = cfg_parse_lines(reader_, work, &rest, &line_);
            dstr_release(&work);
            if (!ok) return false;
            pending_.erase(0, length);
        }
        // A line that is already too long fails now rather than after the
        // whole of it has been read.
        if (!at_end && text_length(pending_.size()) >= CFG_MAX_LINE) {
            set_error(reader_, ops_of(reader_)->msg_line_too_long, line_);
            return false;
        }
        return true;
    }

    ConfigFileParser *reader_;
    apr_file_t *file_;
    bool utf16_ = false;
    bool big_endian_ = false;
    std::string pending_;
    int line_ = 1;
};

}  // namespace

int cfg_parser_init(ConfigFileParser *parser, DynString path) {
    if (parser == nullptr) return kBadArgument;
    *parser = ConfigFileParser{};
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

bool cfg_parse_lines(ConfigFileParser *parser, DynString buffer, size_t *rest_length,
                     int *line_number) {
    if (parser == nullptr || buffer == nullptr || rest_length == nullptr || line_number == nullptr)
        return false;
    std::string_view text = opt_view(buffer);
    size_t pos = 0;
    for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', pos)) {
        std::string_view line = text.substr(pos, nl - pos + 1);
        if (line.size() > CFG_MAX_LINE) {
            set_error(parser, ops_of(parser)->msg_line_too_long, *line_number);
            return false;
        }
        if (!handle_line(parser, line, *line_number)) return false;
        ++*line_number;
        pos = nl + 1;
    }
    *rest_length = text.size() - pos;
    if (*rest_length >= CFG_MAX_LINE) {
        set_error(parser, ops_of(parser)->msg_line_too_long, *line_number);
        return false;
    }
    return true;
}

int cfg_parser_parse(ConfigFileParser *parser) {
    if (parser == nullptr || parser->parser.args == nullptr) return kBadArgument;
    OptionParser *p = &parser->parser;
    const ConfigFileParserOps *ops = ops_of(parser);
    opt_parser_truncate_args(p, 1);
    dstr_clear(&p->errors);
    dstr_clear(&parser->current_section);

    apr_pool_t *raw = nullptr;
    apr_status_t rv = apr_pool_create(&raw, parser->pool);
    if (rv != APR_SUCCESS) {
        set_error(parser, ops->msg_error, 0);
        return rv;
    }
    PoolHolder pool(raw);
    // The file decides what runs and from where: it is read only when
    // nobody but its owner, the running user or root, can have written it,
    // and only through the descriptor that was checked.
    int fd = -1;
    FsVerdict verdict;
    if (!fs_open_own_file(dstr_cstr(parser->path), O_RDONLY, 0, nullptr, &fd, &verdict)) {
        if (!fs_verdict_refuses(&verdict)) {
            opt_errors_format(p, ops->msg_cannot_open, shown_path(parser).c_str());
            return verdict.error != 0 ? verdict.error : EACCES;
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
    apr_file_t *file = nullptr;
    apr_os_file_t os = fd;
    rv = apr_os_file_put(&file, &os, APR_FOPEN_READ | APR_FOPEN_BINARY, pool.get());
    if (rv != APR_SUCCESS) {
        close(fd);
        opt_errors_format(p, ops->msg_cannot_open, shown_path(parser).c_str());
        return rv;
    }
    int result = FileReader(parser, file).run();
    apr_file_close(file);
    pool.reset();
    if (result != kOk) return result;

    result = opt_parser_parse(p);
    return result == FND_ERR_COMMAND_LINE ? FND_ERR_CONFIG_FILE : result;
}
