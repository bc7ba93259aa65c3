// The option parser: loading tables into records, parsing arguments, the error text and the
// value queries.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "logging/translate.h"
#include "options/options.h"
#include "options/options_int.h"

namespace {

// Return codes are errno values: 0 for success, ENOMEM when memory runs out, and EINVAL for a null
// or out-of-range argument.
constexpr int kOk = 0;
constexpr int kNoMemory = ENOMEM;
constexpr int kBadArgument = EINVAL;

// Each %s in these messages is filled through text_of, so text taken from the arguments is escaped
// before it reaches the error text. The formats themselves are translated in opt_errors_format.
constexpr const char *kMsgUnexpectedParam = "Unexpected parameter '%s'.";
// The argument as the user wrote it: "/c=x" must not come back as "-c=x".
constexpr const char *kMsgInvalidOption = "Invalid option '%s'.";
constexpr const char *kMsgUnknownLong = "Unknown long option '%s'.";
constexpr const char *kMsgNoValueWanted = "Option '%s' does not require a value.";
constexpr const char *kMsgValueRequired = "Option '%s' requires a value.";
// A long option's value cannot follow as the next argument, as a short
// option's does; without this the user is left to guess why "--x /v" fails.
constexpr const char *kMsgValueHint = "Write the value after an equals sign: %s=VALUE.";
constexpr const char *kMsgUnknownOption = "Unknown option '%s'.";
constexpr const char *kMsgNotNumeric = "'%s' is not a correct numeric value for option '%s'.";
constexpr const char *kMsgMandatory = "The value for the option '%s' must be specified.";
constexpr const char *kMsgMissingParam = "The required parameter '%s' was not specified.";

// Its address marks a plain command-line parser. long_option adds the value hint only when ops
// points here, and opt_parser_destroy hands any other destroy function the whole job.
const OptionParserOps kParserOps = {
    .destroy = opt_parser_destroy,
    .parse = opt_parser_parse,
};

// A null pointer becomes an empty view, so null names and sections behave as empty ones everywhere
// below.
std::string_view cview(const char *text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

// The formatter reads arguments up to their NUL, so texts are passed as
// terminated copies.
std::string text_of(std::string_view v) {
    return opt_shown_text(v);
}

// Only the ASCII letters A to Z fold. Every other byte, including each byte from 128 up, must
// match exactly.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Without OPTP_CASE_SENSITIVE, "Help" and "HELP" compare equal. Texts of different lengths are
// never equal.
bool names_equal(const OptionParser *parser, std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (parser->flags & OPTP_CASE_SENSITIVE) return a == b;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

OptionRecord *record_at(const OptionParser *parser, size_t index) {
    return static_cast<OptionRecord *>(arr_get(parser->options, index));
}

ParamRecord *param_at(const OptionParser *parser, size_t index) {
    return static_cast<ParamRecord *>(arr_get(parser->parameters, index));
}

// Text records are headings and carry no names, so the lookups and the mandatory check skip them.
bool is_option_record(const OptionRecord *r) {
    return r->kind == OPT_KIND_FLAG || r->kind == OPT_KIND_VALUE;
}

// An empty view returns the shared empty block without allocating. Null means the append failed.
DynString new_text(std::string_view v) {
    DynString s = dstr_empty_block;
    if (!v.empty() && !dstr_append_bytes(&s, v.data(), v.size())) return nullptr;
    return s;
}

bool is_value_blank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// list_value is set to null after the array is destroyed, so a second release never touches the
// freed array.
void release_record_fields(OptionRecord *r) {
    dstr_release(&r->short_name);
    dstr_release(&r->long_name);
    dstr_release(&r->help_text);
    dstr_release(&r->section);
    dstr_release(&r->string_value);
    arr_destroy(r->list_value);
    r->list_value = nullptr;
}

// A run reads some two hundred options, each by several names, from tables
// of about as many records: scanning every record for every name was most of
// the program's own start-up. The index maps each name, folded to lower
// case, to the records that bear it in table order; the lookups still
// compare names and sections exactly, so they find what a scan finds. It
// follows the records pushed here; when the list changed in another way
// (the count differs) or memory ran out, the lookups scan as before.
struct NameIndex {
    // This is how many records, counted from the start of the list, the index has seen. A mismatch
    // with the list's count disables the index.
    size_t count = 0;
    // Keys are folded names. Each vector holds record positions in ascending order, so its first
    // exact match is the same record a front-to-back scan finds.
    std::unordered_map<std::string, std::vector<size_t>> shorts;
    std::unordered_map<std::string, std::vector<size_t>> longs;
};

std::string folded(std::string_view v) {
    std::string out(v);
    for (char &c : out) c = ascii_lower(c);
    return out;
}

// Returns null when there is no index, or when records were added or removed other than through
// push_record. Callers then scan the list.
NameIndex *index_of(const OptionParser *parser) {
    auto *index = static_cast<NameIndex *>(parser->name_index);
    if (index == nullptr || index->count != arr_count(parser->options)) return nullptr;
    return index;
}

void drop_index(OptionParser *parser) {
    delete static_cast<NameIndex *>(parser->name_index);
    parser->name_index = nullptr;
}

// Adds the record just pushed at position `at`.
void index_record(OptionParser *parser, const OptionRecord *r, size_t at) {
    auto *index = static_cast<NameIndex *>(parser->name_index);
    if (index != nullptr && index->count != at) {
        // The list changed behind the index: it never serves again.
        drop_index(parser);
        index = nullptr;
    }
    if (index == nullptr) {
        // An index is only started at the first record. Once it is missing later on, it stays
        // missing and every lookup scans.
        if (at != 0) return;
        // If this allocation fails, name_index stays null, which only costs lookup speed.
        index = new (std::nothrow) NameIndex;
        parser->name_index = index;
        if (index == nullptr) return;
    }
    try {
        if (is_option_record(r)) {
            std::string_view short_name = opt_view(r->short_name);
            std::string_view long_name = opt_view(r->long_name);
            // A record with both a short and a long name appears in both maps. Empty names are
            // left out, since the lookups reject empty names before consulting the index.
            if (!short_name.empty()) index->shorts[folded(short_name)].push_back(at);
            if (!long_name.empty()) index->longs[folded(long_name)].push_back(at);
        }
        // Text records advance the count as well, so count keeps matching the list's length.
        index->count = at + 1;
    } catch (const std::bad_alloc &) {
        drop_index(parser);
    }
}

// The indexed records that may bear name; false when the index cannot say.
bool indexed(const OptionParser *parser, bool long_name, std::string_view name,
             const std::vector<size_t> **out) {
    const NameIndex *index = index_of(parser);
    if (index == nullptr) return false;
    // When a name is absent from the map, the empty candidate list makes the lookup return -1 at
    // once instead of scanning.
    static const std::vector<size_t> kNone;
    try {
        const auto &map = long_name ? index->longs : index->shorts;
        auto it = map.find(folded(name));
        *out = it != map.end() ? &it->second : &kNone;
        return true;
    } catch (const std::bad_alloc &) {
        // Folding the name can itself fail to allocate. The caller then falls back to a scan.
        return false;
    }
}

int push_record(OptionParser *parser, OptionRecord *record) {
    // The parser takes the record either way: if the push fails, the record is destroyed here and
    // ENOMEM is returned.
    if (!arr_push(parser->options, record)) {
        opt_record_destroy(record);
        return kNoMemory;
    }
    index_record(parser, record, arr_count(parser->options) - 1);
    return kOk;
}

int64_t find_by_name(const OptionParser *parser, const char *name) {
    // Short names are tried first, so a name that is one record's short name and another's long
    // name resolves to the short one. The long lookup uses an empty section, so under
    // OPTP_MATCH_SECTION it only finds records without a section.
    int64_t index = opt_find_short(parser, name);
    if (index < 0) index = opt_find_long(parser, name, "");
    return index;
}

// The record of a given option, or NULL.
const OptionRecord *given(const OptionParser *parser, const char *name) {
    // An option that was not given counts as absent. The getters then return false and leave their
    // out argument untouched.
    if (parser == nullptr || parser->options == nullptr) return nullptr;
    int64_t index = find_by_name(parser, name);
    if (index < 0) return nullptr;
    const OptionRecord *r = record_at(parser, static_cast<size_t>(index));
    return (r != nullptr && r->is_set) ? r : nullptr;
}

// One run of opt_parser_parse.
class Parse {
   public:
    // One instance serves one opt_parser_parse call, so its counters and marks start fresh each
    // time.
    explicit Parse(OptionParser *parser) : p_(parser) {}

    int run() {
        size_t count = arr_count(p_->args);
        bool options_on = true;
        // Index 0 is never parsed. opt_parser_set_args stores argv whole, so this skips the
        // program name.
        for (size_t i = 1; i < count && !ended_; ++i) {
            std::string_view arg = opt_view(arg_at(i));
            // Only the first "--" turns options off. After it, every argument is positional,
            // including another "--".
            if (options_on && arg == "--") {
                options_on = false;
                continue;
            }
            // An argument is an option only if it is at least two bytes long and starts with a
            // prefix byte ("/" or "-" by default). A lone "-" is therefore positional.
            bool is_option = options_on && arg.size() >= 2 &&
                             opt_view(p_->prefixes).find(arg[0]) != std::string_view::npos;
            if (!is_option) {
                positional(arg);
            } else if (arg[0] == '-' && arg[1] == '-') {
                long_option(arg, section_of(i));
            } else {
                // short_option may consume the next argument as its value; the returned index
                // makes the loop skip past it.
                i = short_option(arg, i, count);
            }
        }
        // After an early end, the final checks are skipped, so the failing argument's message is
        // not followed by reports of missing options.
        if (!ended_) final_checks();
        // Errors win over help: a help flag given together with any error still returns
        // FND_ERR_COMMAND_LINE.
        if (error_) return FND_ERR_COMMAND_LINE;
        return help_ ? FND_ERR_HELP : kOk;
    }

   private:
    // A missing entry reads as empty text.
    DynString arg_at(size_t i) const {
        auto s = static_cast<DynString>(arr_get(p_->args, i));
        return s != nullptr ? s : dstr_empty_block;
    }

    // Sections run parallel to args, index for index. Arguments from opt_parser_set_args carry an
    // empty section.
    std::string_view section_of(size_t i) const {
        auto s = static_cast<DynString>(arr_get(p_->arg_sections, i));
        return s != nullptr ? opt_view(s) : std::string_view();
    }

    template <typename... Args>
    void message(const char *format, Args... args) {
        // The run is marked failed before the message is appended, so even a message that could
        // not be formatted fails the parse.
        error_ = true;
        opt_errors_format(p_, format, args...);
    }

    // Stops the argument loop and skips final_checks.
    void end() { ended_ = true; }

    void positional(std::string_view arg) {
        size_t params = arr_count(p_->parameters);
        // More positionals than the records can take stops the run. A repeating record never
        // advances next_param_, so it absorbs every later positional.
        if (next_param_ >= params) {
            message(kMsgUnexpectedParam, text_of(arg).c_str());
            end();
            return;
        }
        DynString value = new_text(arg);
        if (value == nullptr || !arr_push(p_->param_values, value)) {
            dstr_release(&value);
            // A failure to allocate is reported with the same message as an unexpected argument.
            message(kMsgUnexpectedParam, text_of(arg).c_str());
            end();
            return;
        }
        dstr_release(&value);
        // Example: with records "src" and "dst", neither repeating, two positionals fill them in
        // turn and a third gives the unexpected-parameter message.
        if (param_at(p_, next_param_)->flags & OPT_REPEATING) {
            ++filled_current_;
        } else {
            ++next_param_;
            filled_current_ = 0;
        }
    }

    void set_flag(OptionRecord *r) {
        // Setting a flag twice is harmless. A help flag also makes run return FND_ERR_HELP,
        // provided nothing failed.
        r->is_set = 1;
        if (r->flags & OPT_HELP) help_ = true;
    }

    void long_option(std::string_view arg, std::string_view section) {
        if (!p_->long_options) {
            // With long options off, the whole "--name" is reported as unknown, cut off at any
            // "=".
            message(kMsgUnknownOption, text_of(arg.substr(0, arg.find('='))).c_str());
            end();
            return;
        }
        std::string_view rest = arg.substr(2);
        size_t eq = rest.find('=');
        std::string_view name = rest.substr(0, eq);
        // "--=x" has an empty name. It is reported as invalid, but parsing goes on.
        if (name.empty()) {
            message(kMsgInvalidOption, text_of(arg).c_str());
            return;
        }
        // Matches by name and, under OPTP_MATCH_SECTION, also by the section the argument came
        // from.
        int64_t index = opt_find_long_view(p_, name, section);
        if (index < 0) {
            // With ignore_unknown set, an unknown long option is dropped silently, together with
            // any "=value".
            if (p_->ignore_unknown) return;
            message(kMsgUnknownLong, text_of(name).c_str());
            end();
            return;
        }
        OptionRecord *r = record_at(p_, static_cast<size_t>(index));
        if (r->kind == OPT_KIND_FLAG) {
            // "--flag=1" is reported, but parsing continues with the next argument.
            if (eq != std::string_view::npos) {
                message(kMsgNoValueWanted, text_of(name).c_str());
                return;
            }
            set_flag(r);
            return;
        }
        if (eq == std::string_view::npos) {
            message(kMsgValueRequired, text_of(name).c_str());
            // A configuration file's "name" line has no next argument to confuse.
            if (p_->ops == &kParserOps) message(kMsgValueHint, text_of(arg).c_str());
            end();
            return;
        }
        // Example: "--name=  a b " yields "a b ". Leading blanks are removed here; trailing ones
        // stay for text values, and opt_read_number skips them for numbers.
        std::string_view value = rest.substr(eq + 1);
        while (!value.empty() && is_value_blank(value.front())) value.remove_prefix(1);
        store(r, name, value);
    }

    // Returns the index of the last argument used.
    size_t short_option(std::string_view arg, size_t i, size_t count) {
        // Short options stand alone, so "-ab" and "-ofile" are invalid. A short option's value
        // comes as the next argument.
        if (arg.size() != 2) {
            message(kMsgInvalidOption, text_of(arg).c_str());
            end();
            return i;
        }
        std::string_view letter = arg.substr(1, 1);
        int64_t index = opt_find_short_view(p_, letter);
        if (index < 0) {
            // An ignored unknown short option consumes nothing, so a value written after it is
            // read as an argument of its own.
            if (p_->ignore_unknown) return i;
            message(kMsgUnknownOption, text_of(letter).c_str());
            end();
            return i;
        }
        OptionRecord *r = record_at(p_, static_cast<size_t>(index));
        if (r->kind == OPT_KIND_FLAG) {
            set_flag(r);
            return i;
        }
        if (i + 1 >= count) {
            // The list is used up, so the final checks still run.
            message(kMsgValueRequired, text_of(letter).c_str());
            return i;
        }
        // The next argument is taken as the value even if it starts with a prefix, so "-o -x"
        // stores "-x" for o.
        store(r, letter, opt_view(arg_at(i + 1)));
        return i + 1;
    }

    void store(OptionRecord *r, std::string_view name, std::string_view value) {
        switch (r->value_type) {
            case OPT_TYPE_STRING:
            case OPT_TYPE_LIST:
                store_text(r, name, value);
                return;
            case OPT_TYPE_INT:
            case OPT_TYPE_INT64:
            case OPT_TYPE_UINT64:
            case OPT_TYPE_BOOL:
                store_number(r, name, value);
                return;
            // A value option declared with OPT_TYPE_NONE accepts any text after "=" and only
            // records that it was given.
            default:
                // A value option without a value type keeps only its mark.
                r->is_set = 1;
                return;
        }
    }

    void store_text(OptionRecord *r, std::string_view name, std::string_view value) {
        // "--name=" with nothing after the equals sign (or only blanks) counts as no value.
        if (value.empty()) {
            message(kMsgValueRequired, text_of(name).c_str());
            end();
            return;
        }
        DynString text = new_text(value);
        bool ok = text != nullptr;
        // A string option keeps the last value given. A list option collects every occurrence, in
        // order.
        if (ok && r->value_type == OPT_TYPE_STRING) {
            dstr_assign_share(&r->string_value, text);
        } else if (ok) {
            // A list record without an array fails the same way as a failed allocation.
            ok = r->list_value != nullptr && arr_push(r->list_value, text);
        }
        // The record or its list now holds its own reference, so this one is dropped in every
        // case.
        dstr_release(&text);
        if (!ok) {
            // Storing failed for want of memory; the value is lost, so say so.
            message(kMsgValueRequired, text_of(name).c_str());
            end();
            return;
        }
        r->is_set = 1;
    }

    void store_number(OptionRecord *r, std::string_view name, std::string_view value) {
        int64_t n = 0;
        // opt_read_number accepts any signed 64-bit value. The option type's own range is checked
        // next.
        bool ok = opt_read_number(value, &n);
        if (ok) {
            switch (r->value_type) {
                case OPT_TYPE_INT:
                    ok = n >= -2147483647LL && n <= 2147483646LL;
                    break;
                case OPT_TYPE_UINT64:
                    // UINT64 values are limited to 0 through 2^63-1, because they pass through the
                    // signed reader.
                    ok = n >= 0;
                    break;
                case OPT_TYPE_BOOL:
                    // Booleans are accepted only as 0 or 1, so "true" or "2" are reported as not
                    // numeric.
                    ok = n == 0 || n == 1;
                    break;
                default:
                    break;
            }
        }
        if (!ok) {
            // Both the value and the name are escaped. The value appears as the user wrote it,
            // blanks included.
            message(kMsgNotNumeric, text_of(value).c_str(), text_of(name).c_str());
            end();
            return;
        }
        switch (r->value_type) {
            case OPT_TYPE_INT:
                r->int_value = static_cast<int32_t>(n);
                break;
            // A boolean also fills int_value, so opt_get_int reads it as 0 or 1.
            case OPT_TYPE_BOOL:
                r->bool_value = static_cast<uint8_t>(n);
                r->int_value = static_cast<int32_t>(n);
                break;
            default:
                // INT64 and UINT64 values both land in int64_value.
                r->int64_value = n;
                break;
        }
        r->is_set = 1;
    }

    void final_checks() {
        size_t records = arr_count(p_->options);
        for (size_t i = 0; i < records; ++i) {
            const OptionRecord *r = record_at(p_, i);
            if (!is_option_record(r) || !(r->flags & OPT_MANDATORY) || r->is_set) continue;
            // A mandatory option is named by its long name when long options are on and it has
            // one; otherwise by its short name.
            DynString name =
                (p_->long_options && !dstr_is_empty(r->long_name)) ? r->long_name : r->short_name;
            message(kMsgMandatory, dstr_cstr(name));
        }
        size_t params = arr_count(p_->parameters);
        // Records before next_param_ were filled. Each later record is reported missing unless it
        // is optional, or it is the last record, repeating, still current, and has taken at least
        // one value.
        for (size_t j = next_param_; j < params; ++j) {
            const ParamRecord *pr = param_at(p_, j);
            if (pr->flags & OPT_OPTIONAL) continue;
            bool last = j + 1 == params;
            if ((pr->flags & OPT_REPEATING) && last && j == next_param_ && filled_current_ > 0)
                continue;
            message(kMsgMissingParam, dstr_cstr(pr->name));
        }
    }

    OptionParser *p_;
    // Set by every message. It alone decides whether run fails.
    bool error_ = false;
    bool help_ = false;
    // Set by end. It stops the loop and suppresses final_checks.
    bool ended_ = false;
    size_t next_param_ = 0;      // the parameter record the next positional fills
    size_t filled_current_ = 0;  // values a repeating record has taken
};

}  // namespace

// Records.

int opt_record_new(OptionRecord **out, int32_t kind, const char *short_name, const char *long_name,
                   const char *help_text, const char *section, int32_t value_type, int32_t flags) {
    // out is cleared first, so the caller sees null after any failure from here on.
    if (out == nullptr) return kBadArgument;
    *out = nullptr;
    // value_type must lie between 0 and OPT_TYPE_NONE, inclusive.
    if (value_type < 0 || value_type > OPT_TYPE_NONE) return kBadArgument;
    auto *r = new (std::nothrow) OptionRecord{};
    if (r == nullptr) return kNoMemory;
    r->kind = kind;
    // Each text field starts as the empty block, so opt_record_destroy can release a half-built
    // record.
    r->short_name = dstr_empty_block;
    r->long_name = dstr_empty_block;
    r->help_text = dstr_empty_block;
    r->section = dstr_empty_block;
    r->string_value = dstr_empty_block;
    r->value_type = value_type;
    r->flags = flags;
    // heap_owned makes opt_record_destroy delete the record itself, not only its fields.
    r->heap_owned = 1;
    DynString *texts[] = {&r->short_name, &r->long_name, &r->help_text, &r->section};
    const char *sources[] = {short_name, long_name, help_text, section};
    bool ok = true;
    for (size_t i = 0; i < 4 && ok; ++i) {
        // Null or empty sources become empty texts without allocating.
        DynString t = new_text(cview(sources[i]));
        ok = t != nullptr;
        if (ok) *texts[i] = t;
    }
    // Only list options get an array; every other record keeps list_value null.
    if (ok && value_type == OPT_TYPE_LIST) {
        r->list_value = arr_str_new(0);
        ok = r->list_value != nullptr;
    }
    if (!ok) {
        opt_record_destroy(r);
        return kNoMemory;
    }
    *out = r;
    return kOk;
}

void opt_record_destroy(void *record) {
    auto *r = static_cast<OptionRecord *>(record);
    if (r == nullptr) return;
    release_record_fields(r);
    if (r->heap_owned) delete r;
}

void *opt_record_copy(void *record) {
    auto *src = static_cast<OptionRecord *>(record);
    if (src == nullptr) return nullptr;
    // The member-wise copy brings over the value fields and flags. The texts are then re-shared
    // and the list rebuilt, so the copy holds its own references.
    auto *r = new (std::nothrow) OptionRecord(*src);
    if (r == nullptr) return nullptr;
    r->short_name = dstr_share(src->short_name);
    r->long_name = dstr_share(src->long_name);
    r->help_text = dstr_share(src->help_text);
    r->section = dstr_share(src->section);
    r->string_value = dstr_share(src->string_value);
    // Cleared before rebuilding, so destroying a partly built copy never touches the source's
    // array.
    r->list_value = nullptr;
    r->heap_owned = 1;
    if (src->list_value != nullptr) {
        r->list_value = arr_str_new(0);
        bool ok = r->list_value != nullptr;
        for (size_t i = 0; ok && i < arr_count(src->list_value); ++i)
            ok = arr_push(r->list_value, arr_get(src->list_value, i));
        if (!ok) {
            opt_record_destroy(r);
            return nullptr;
        }
    }
    return r;
}

void opt_param_destroy(void *record) {
    auto *r = static_cast<ParamRecord *>(record);
    if (r == nullptr) return;
    dstr_release(&r->name);
    if (r->heap_owned) delete r;
}

void *opt_param_copy(void *record) {
    auto *src = static_cast<ParamRecord *>(record);
    if (src == nullptr) return nullptr;
    auto *r = new (std::nothrow) ParamRecord(*src);
    if (r == nullptr) return nullptr;
    // Only the name needs its own reference. The other fields come with the member-wise copy.
    r->name = dstr_share(src->name);
    r->heap_owned = 1;
    return r;
}

// The parser.

int opt_parser_init(OptionParser *parser) {
    if (parser == nullptr) return kBadArgument;
    *parser = OptionParser{};
    parser->ops = &kParserOps;
    // The defaults are: "/" and "-" start options, long options are on, and messages end in CR LF
    // with paging enabled.
    parser->prefixes = dstr_new_cstr("/-");
    parser->long_options = 1;
    parser->flags = OPTP_CRLF | OPTP_PAGER;
    parser->description = dstr_empty_block;
    parser->errors = dstr_empty_block;
    parser->args = arr_str_new(0);
    parser->arg_sections = arr_str_new(0);
    parser->options = arr_new(ARR_OWNING, opt_record_copy, opt_record_destroy, nullptr);
    parser->parameters = arr_new(ARR_OWNING, opt_param_copy, opt_param_destroy, nullptr);
    parser->param_values = arr_str_new(0);
    // A failed dstr_new_cstr shows up as empty prefixes. Any failure releases what was made and
    // returns ENOMEM.
    if (dstr_is_empty(parser->prefixes) || parser->args == nullptr ||
        parser->arg_sections == nullptr || parser->options == nullptr ||
        parser->parameters == nullptr || parser->param_values == nullptr) {
        opt_parser_release(parser);
        return kNoMemory;
    }
    return kOk;
}

void opt_parser_release(OptionParser *parser) {
    if (parser == nullptr) return;
    dstr_release(&parser->prefixes);
    dstr_release(&parser->description);
    dstr_release(&parser->errors);
    arr_destroy(parser->args);
    arr_destroy(parser->arg_sections);
    arr_destroy(parser->options);
    arr_destroy(parser->parameters);
    arr_destroy(parser->param_values);
    // The name index goes with the lists. The pointers are nulled afterwards, so later calls
    // return EINVAL instead of touching freed arrays.
    drop_index(parser);
    parser->args = nullptr;
    parser->arg_sections = nullptr;
    parser->options = nullptr;
    parser->parameters = nullptr;
    parser->param_values = nullptr;
}

void opt_parser_destroy(OptionParser *parser) {
    if (parser == nullptr) return;
    // A parser of another kind (the configuration-file reader) owns more.
    if (parser->ops != nullptr && parser->ops->destroy != nullptr &&
        parser->ops->destroy != opt_parser_destroy) {
        parser->ops->destroy(parser);
        return;
    }
    // Only a parser allocated on the heap frees its own record. An embedded parser only loses its
    // fields.
    bool free_record = parser->heap_owned != 0;
    opt_parser_release(parser);
    if (free_record) mem_free(parser);
}

void opt_parser_clear_flags(OptionParser *parser, uint32_t bits) {
    // Clearing OPTP_CRLF, for example, makes messages end without a line break.
    if (parser != nullptr) parser->flags &= ~bits;
}

int opt_parser_add_flag(OptionParser *parser, const char *short_name, const char *long_name,
                        const char *help_text, const char *section, int32_t flags) {
    if (parser == nullptr || parser->options == nullptr) return kBadArgument;
    OptionRecord *r = nullptr;
    // A flag takes no value type. Parsing only sets its mark and never reaches store.
    int rv = opt_record_new(&r, OPT_KIND_FLAG, short_name, long_name, help_text, section,
                            OPT_TYPE_NONE, flags);
    return rv != kOk ? rv : push_record(parser, r);
}

int opt_parser_add_text(OptionParser *parser, const char *text) {
    if (parser == nullptr || parser->options == nullptr) return kBadArgument;
    OptionRecord *r = nullptr;
    // A text record holds only help_text and no names, so no lookup ever finds it.
    int rv = opt_record_new(&r, OPT_KIND_TEXT, nullptr, nullptr, text, nullptr, OPT_TYPE_NONE, 0);
    return rv != kOk ? rv : push_record(parser, r);
}

int opt_parser_add_param(OptionParser *parser, const char *name, int32_t value_type,
                         int32_t flags) {
    if (parser == nullptr || parser->parameters == nullptr) return kBadArgument;
    auto *r = new (std::nothrow) ParamRecord{};
    if (r == nullptr) return kNoMemory;
    // A null name becomes an empty one.
    r->name = new_text(cview(name));
    r->value_type = value_type;
    r->flags = flags;
    r->heap_owned = 1;
    if (r->name == nullptr) {
        // The failed name is replaced with the empty block before opt_param_destroy releases it.
        r->name = dstr_empty_block;
        opt_param_destroy(r);
        return kNoMemory;
    }
    if (!arr_push(parser->parameters, r)) {
        opt_param_destroy(r);
        return kNoMemory;
    }
    return kOk;
}

int opt_parser_load_table(OptionParser *parser, const OptionRow *rows) {
    if (parser == nullptr || rows == nullptr || parser->options == nullptr) return kBadArgument;
    int first = kOk;
    // Rows are read until an OPT_KIND_END row. A row that fails does not stop the load.
    for (const OptionRow *row = rows; row->kind != OPT_KIND_END; ++row) {
        int rv = kOk;
        switch (row->kind) {
            case OPT_KIND_FLAG:
                rv = opt_parser_add_flag(parser, row->short_name, row->long_name, row->help_text,
                                         row->section, row->flags);
                break;
            case OPT_KIND_VALUE: {
                OptionRecord *r = nullptr;
                rv = opt_record_new(&r, OPT_KIND_VALUE, row->short_name, row->long_name,
                                    row->help_text, row->section, row->value_type, row->flags);
                if (rv == kOk) rv = push_record(parser, r);
                break;
            }
            case OPT_KIND_PARAM:
                // A parameter row's name comes from its help_text field.
                rv = opt_parser_add_param(parser, row->help_text, row->value_type, row->flags);
                break;
            case OPT_KIND_TEXT:
                rv = opt_parser_add_text(parser, row->help_text);
                // A heading row may be hidden like any other row.
                if (rv == kOk) {
                    // The row's flags are copied onto the heading just pushed, which is the last
                    // record in the list.
                    record_at(parser, arr_count(parser->options) - 1)->flags = row->flags;
                }
                break;
            default:
                // An unknown row kind counts as EINVAL, and the load goes on.
                rv = kBadArgument;
                break;
        }
        // Only the first failure's code is kept. Example: rows failing with ENOMEM and then EINVAL
        // return ENOMEM.
        if (first == kOk) first = rv;
    }
    return first;
}

int opt_parser_add_arg(OptionParser *parser, DynString arg, DynString section) {
    if (parser == nullptr || parser->args == nullptr || parser->arg_sections == nullptr)
        return kBadArgument;
    // Null stands for empty text in both lists.
    if (arg == nullptr) arg = dstr_empty_block;
    if (section == nullptr) section = dstr_empty_block;
    if (!arr_push(parser->args, arg)) return kNoMemory;
    if (!arr_push(parser->arg_sections, section)) {
        // The first push is undone so args and arg_sections keep the same length, index for index.
        arr_remove_at(parser->args, arr_count(parser->args) - 1);
        return kNoMemory;
    }
    return kOk;
}

void opt_parser_truncate_args(OptionParser *parser, size_t keep) {
    if (parser == nullptr) return;
    while (arr_count(parser->args) > keep) arr_remove_at(parser->args, arr_count(parser->args) - 1);
    while (arr_count(parser->arg_sections) > keep)
        arr_remove_at(parser->arg_sections, arr_count(parser->arg_sections) - 1);
}

int opt_parser_set_args(OptionParser *parser, int count, const char *const *argv) {
    // Arguments are appended to any already present; they do not replace them.
    if (parser == nullptr || count < 0 || (count > 0 && argv == nullptr)) return kBadArgument;
    for (int i = 0; i < count; ++i) {
        DynString arg = new_text(cview(argv[i]));
        if (arg == nullptr) return kNoMemory;
        // Arguments added here carry an empty section.
        int rv = opt_parser_add_arg(parser, arg, dstr_empty_block);
        dstr_release(&arg);
        // A failure partway leaves the earlier arguments appended.
        if (rv != kOk) return rv;
    }
    return kOk;
}

// Errors.

std::string opt_shown_text(std::string_view text) {
    // Empty input returns empty text without any conversion.
    if (text.empty()) return std::string();
    DynString narrow = dstr_empty_block;
    char16_t *wide = nullptr;
    DynString escaped = dstr_empty_block;
    std::string out;
    // The text is widened and then escaped. If any step fails the result is empty, so a message
    // shows '' rather than the raw bytes.
    if (dstr_append_bytes(&narrow, text.data(), text.size()) &&
        enc_str_to_wide(&wide, narrow) == 0 && dstr_assign_wide_escaped(&escaped, wide) == 0)
        out.assign(dstr_cstr(escaped), dstr_length(escaped));
    dstr_release(&escaped);
    // Each buffer is released whether or not the chain of steps succeeded.
    mem_free_unchecked(wide);
    dstr_release(&narrow);
    return out;
}

int opt_errors_append(OptionParser *parser, const char *text) {
    if (parser == nullptr) return kBadArgument;
    // Empty text adds nothing, but a line end is still added once the errors hold anything.
    if (text != nullptr && *text != '\0' && !dstr_append_cstr(&parser->errors, text))
        return kNoMemory;
    // While the errors are still empty no CR LF is added, so an empty message on a fresh parser
    // leaves them empty.
    if ((parser->flags & OPTP_CRLF) && !dstr_is_empty(parser->errors) &&
        !dstr_append_cstr(&parser->errors, "\r\n"))
        return kNoMemory;
    return kOk;
}

int opt_errors_end_line(OptionParser *parser) {
    if (parser == nullptr) return kBadArgument;
    // Unlike opt_errors_append, this adds the line end even when the errors are empty, as long as
    // OPTP_CRLF is set.
    if ((parser->flags & OPTP_CRLF) && !dstr_append_cstr(&parser->errors, "\r\n")) return kNoMemory;
    return kOk;
}

void opt_errors_format(OptionParser *parser, const char *format, ...) {
    if (parser == nullptr || format == nullptr) return;
    DynString text = dstr_empty_block;
    va_list ap;
    va_start(ap, format);
    bool ok = dstr_vformat(&text, msgcat_translate(format), ap);
    va_end(ap);
    // A message too large to format still leaves its line end behind, so the
    // caller sees that something failed.
    opt_errors_append(parser, ok ? dstr_cstr(text) : "");
    // Needed only when the errors were empty, since otherwise opt_errors_append has already added
    // the line end. Without OPTP_CRLF nothing is added.
    if (!ok && dstr_is_empty(parser->errors)) opt_errors_end_line(parser);
    dstr_release(&text);
}

void opt_parser_print_errors(const OptionParser *parser, OptPrintFn print) {
    if (parser == nullptr || print == nullptr || dstr_is_empty(parser->errors)) return;
    // The errors are passed through "%s", so any percent signs in them print as they are.
    print("%s", dstr_cstr(parser->errors));
}

// Lookups.

namespace {

// Only option records match; a heading's empty short name never does.
bool short_matches(const OptionParser *parser, const OptionRecord *r, std::string_view name) {
    return r != nullptr && is_option_record(r) &&
           names_equal(parser, opt_view(r->short_name), name);
}

bool long_matches(const OptionParser *parser, const OptionRecord *r, std::string_view name,
                  std::string_view section) {
    if (r == nullptr || !is_option_record(r) || !names_equal(parser, opt_view(r->long_name), name))
        return false;
    // Sections only count under OPTP_MATCH_SECTION. Then "--x" from section "a" finds only a
    // record whose section equals "a" under the same case rule.
    return !(parser->flags & OPTP_MATCH_SECTION) ||
           names_equal(parser, opt_view(r->section), section);
}

}  // namespace

int64_t opt_find_short_view(const OptionParser *parser, std::string_view name) {
    if (parser == nullptr || parser->options == nullptr || name.empty()) return -1;
    const std::vector<size_t> *candidates = nullptr;
    // With a live index, only records listed under the folded name are compared, and the exact
    // comparison still applies the case rule.
    if (indexed(parser, false, name, &candidates)) {
        for (size_t i : *candidates)
            if (short_matches(parser, record_at(parser, i), name)) return static_cast<int64_t>(i);
        return -1;
    }
    size_t count = arr_count(parser->options);
    // The scan returns the first match in table order, the same record the index would yield.
    for (size_t i = 0; i < count; ++i) {
        if (short_matches(parser, record_at(parser, i), name)) return static_cast<int64_t>(i);
    }
    return -1;
}

int64_t opt_find_long_view(const OptionParser *parser, std::string_view name,
                           std::string_view section) {
    if (parser == nullptr || parser->options == nullptr || name.empty()) return -1;
    const std::vector<size_t> *candidates = nullptr;
    if (indexed(parser, true, name, &candidates)) {
        for (size_t i : *candidates)
            if (long_matches(parser, record_at(parser, i), name, section))
                return static_cast<int64_t>(i);
        return -1;
    }
    size_t count = arr_count(parser->options);
    for (size_t i = 0; i < count; ++i) {
        if (long_matches(parser, record_at(parser, i), name, section))
            return static_cast<int64_t>(i);
    }
    return -1;
}

bool opt_section_exists_view(const OptionParser *parser, std::string_view section) {
    if (parser == nullptr || parser->options == nullptr) return false;
    size_t count = arr_count(parser->options);
    for (size_t i = 0; i < count; ++i)
        if (names_equal(parser, opt_view(record_at(parser, i)->section), section)) return true;
    return false;
}

int64_t opt_find_short(const OptionParser *parser, const char *name) {
    return opt_find_short_view(parser, cview(name));
}

int64_t opt_find_long(const OptionParser *parser, const char *name, const char *section) {
    return opt_find_long_view(parser, cview(name), cview(section));
}

bool opt_section_exists(const OptionParser *parser, const char *section) {
    return opt_section_exists_view(parser, cview(section));
}

// Queries.

bool opt_is_set(const OptionParser *parser, const char *name) {
    return given(parser, name) != nullptr;
}

bool opt_get_int(const OptionParser *parser, const char *name, int32_t *out) {
    const OptionRecord *r = given(parser, name);
    if (r == nullptr) return false;
    if (out != nullptr) *out = r->int_value;
    return true;
}

bool opt_get_string(const OptionParser *parser, const char *name, DynString *out) {
    const OptionRecord *r = given(parser, name);
    if (r == nullptr) return false;
    // out receives a shared reference to the stored text.
    if (out != nullptr) dstr_assign_share(out, r->string_value);
    return true;
}

bool opt_get_list(const OptionParser *parser, const char *name, StrArray **out) {
    const OptionRecord *r = given(parser, name);
    if (r == nullptr) return false;
    // The array is not copied and stays the record's. The next parse clears it.
    if (out != nullptr) *out = r->list_value;
    return true;
}

void opt_parser_reset_values(OptionParser *parser) {
    if (parser == nullptr || parser->options == nullptr) return;
    size_t count = arr_count(parser->options);
    for (size_t i = 0; i < count; ++i) {
        OptionRecord *r = record_at(parser, i);
        // Records that were not given are left as they are.
        if (!r->is_set) continue;
        dstr_release(&r->string_value);
        // A list option keeps its array, emptied of its values.
        arr_clear(r->list_value);
        r->is_set = 0;
    }
}

// Parsing.

bool opt_read_number(std::string_view text, int64_t *value) {
    size_t i = 0, n = text.size();
    while (i < n && is_value_blank(text[i])) ++i;
    bool negative = false;
    // Example: "-12" sets negative, and the index moves past the sign.
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A digit must follow the sign, so "+", "-" or a text of only blanks fails.
    if (i >= n || text[i] < '0' || text[i] > '9') return false;
    // Magnitudes up to 2^63 fit; the positive side stops one short.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Example: for "9223372036854775808", magnitude is 922337203685477580 at the last digit 8,
        // and (limit-8)/10 is 922337203685477579, so the check fails. With a leading "-" the limit
        // is one higher and the same digits pass.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    while (i < n && is_value_blank(text[i])) ++i;
    // Anything other than blanks after the digits fails, such as "12a" or "1 2".
    if (i != n) return false;
    if (value != nullptr) {
        *value = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
    }
    return true;
}

int opt_parser_parse(OptionParser *parser) {
    if (parser == nullptr || parser->args == nullptr || parser->options == nullptr ||
        parser->parameters == nullptr || parser->param_values == nullptr)
        return kBadArgument;
    // Errors, option values and positional values are reset, so a repeated parse starts fresh. The
    // arguments and the tables stay as they are.
    dstr_clear(&parser->errors);
    opt_parser_reset_values(parser);
    arr_clear(parser->param_values);
    return Parse(parser).run();
}
