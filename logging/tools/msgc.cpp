// Build tool: compiles the message text source into the message catalogue file.
//
//   dvx_msgc SOURCE OUTPUT [HEADER]
//
// SOURCE holds one message per line: the id, the number of arguments, the
// NAME and the text, separated by blanks or tabs. Blank lines and lines
// starting with '#' are skipped. A NAME is upper case letters, digits and
// underscores; NAME@NUMBER gives the number the update library's engine
// reports the message under when it differs from the id. In the text, %1 to
// %9 insert an argument, %% is a percent sign, and \n, \r, \t, \s (a blank
// that survives at either end) and \\ are escapes. Texts are UTF-8. Every
// argument 1 to the count must appear. HEADER, when given, receives the C++
// constants that name every message for the code.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

// The first header word, the same value the loader compares with MSGCAT_MAGIC, so a file written
// here passes its check; put_u32 writes it little-endian.
constexpr uint32_t kMagic = 0x52584400;
// Upper bound for ids and engine numbers. The table reserves (highest + 1) * 16 bytes of entries,
// so the largest id allowed gives 65536 entries, 1 MiB, before any text.
constexpr long kMaxId = 65535;
// The same limit as MSGCAT_MAX_ARGS, the most arguments a lookup passes, so every compiled text
// can be filled.
constexpr long kMaxArgs = 5;

// One %N of a text: arg is N (1 to the message's count), position the byte offset in the decoded
// UTF-8 text where the argument goes. It is written as two words, one 8-byte placeholder record.
struct Placeholder {
    uint32_t arg;
    uint32_t position;
};

// One source line after parsing. The map in parse_source holds these by id.
struct Message {
    uint32_t arg_count = 0;
    std::string name;
    long engine = -1;  // the engine's own number, -1 when it is the id
    std::string text;
    std::vector<Placeholder> placeholders;
};

// where is the path or "path:line", what the reason; main prints them as "where: what".
struct Failure {
    std::string where;
    std::string what;
};

// Appends v as four little-endian bytes: 36 becomes 24 00 00 00.
void put_u32(std::string *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Overwrites four bytes at at with v little-endian; at + 4 must not pass the end, which holds for
// the zeroed entries build_table reserves up front.
void set_u32(std::string *out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Accepts only well-formed UTF-8: the lead byte gives the length (0xC3 has (c >> 5) == 6, so two
// bytes), and truncated sequences, stray continuation bytes, overlong forms, surrogates and values
// above 0x10FFFF are refused.
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80           ? 1
                   : (c >> 5) == 0x6  ? 2
                   : (c >> 4) == 0xE  ? 3
                   : (c >> 3) == 0x1E ? 4
                                      : 0;
        if (n == 0 || i + n > s.size()) return false;
        // Keeps the payload bits of the lead byte: 0xFF >> 3 = 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Smallest value each length may encode; C0 80 decodes to 0, below 0x80, and is refused as
        // overlong.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// Digits only, no sign or blanks; an empty field fails. The cap of six digits keeps v at 999999 or
// less, so it cannot overflow long before it is compared with max.
bool parse_number(const std::string &s, long max, long *out) {
    if (s.empty() || s.size() > 6) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// NAME or NAME@NUMBER.
bool parse_name(const std::string &field, Message *m, std::string *error) {
    // Without '@', at is npos, the name is the whole field and engine stays -1.
    size_t at = field.find('@');
    std::string name = field.substr(0, at);
    bool valid = !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
    for (char c : name)
        valid = valid && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!valid) {
        *error = "bad name '" + field + "' (upper case letters, digits and underscores)";
        return false;
    }
    m->name = name;
    // "NAME@" with nothing after it gives an empty number, which parse_number refuses.
    if (at != std::string::npos && !parse_number(field.substr(at + 1), kMaxId, &m->engine)) {
        *error = "bad engine number in '" + field + "' (0 to " + std::to_string(kMaxId) + ")";
        return false;
    }
    return true;
}

// Decodes the escapes and placeholders of one text. An empty result is ok.
bool parse_text(const std::string &raw, Message *m, std::string *error) {
    // Appends to m->text, so m must start with an empty text and no placeholders.
    std::string &text = m->text;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\') {
            if (i + 1 >= raw.size()) {
                *error = "a backslash ends the text";
                return false;
            }
            char e = raw[++i];
            switch (e) {
                case 'n':
                    text.push_back('\n');
                    break;
                case 'r':
                    text.push_back('\r');
                    break;
                case 't':
                    text.push_back('\t');
                    break;
                case 's':
                    text.push_back(' ');
                    break;
                case '\\':
                    text.push_back('\\');
                    break;
                default:
                    *error = std::string("unknown escape \\") + e;
                    return false;
            }
        } else if (c == '%') {
            if (i + 1 >= raw.size()) {
                *error = "a percent sign ends the text (write %% for one)";
                return false;
            }
            char e = raw[++i];
            if (e == '%') {
                text.push_back('%');
            } else if (e >= '1' && e <= '9') {
                uint32_t arg = static_cast<uint32_t>(e - '0');
                if (arg > m->arg_count) {
                    *error = std::string("placeholder %") + e + " above the argument count";
                    return false;
                }
                // The position is the length of the decoded text so far, so positions ascend as
                // msgcat_table_check requires. For raw "a\n%1" the text is "a" plus a newline and
                // the record is {1, 2}. The same argument may appear more than once.
                m->placeholders.push_back({arg, static_cast<uint32_t>(text.size())});
            } else {
                *error =
                    std::string("unknown placeholder %") + e + " (write %% for a percent sign)";
                return false;
            }
        } else {
            text.push_back(c);
        }
    }
    // Checked after decoding. Escapes and % are ASCII, so a placeholder never splits a multibyte
    // character.
    if (!valid_utf8(text)) {
        *error = "the text is not valid UTF-8";
        return false;
    }
    // Each argument 1 to the count must have at least one placeholder; with a count of 0 nothing
    // is checked.
    for (uint32_t a = 1; a <= m->arg_count; ++a) {
        bool used = false;
        for (const Placeholder &p : m->placeholders) used = used || p.arg == a;
        if (!used) {
            *error = "argument " + std::to_string(a) + " never appears in the text";
            return false;
        }
    }
    return true;
}

// The next field of line from *at on, blanks and tabs around it skipped.
std::string next_field(const std::string &line, size_t *at) {
    // When only blanks remain, *at moves to the end and the field is empty.
    size_t start = line.find_first_not_of(" \t", *at);
    if (start == std::string::npos) {
        *at = line.size();
        return "";
    }
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos) end = line.size();
    *at = end;
    return line.substr(start, end - start);
}

bool parse_source(const std::string &path, std::map<uint32_t, Message> *messages, Failure *f) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        f->where = path;
        f->what = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    std::map<std::string, uint32_t> names;
    std::map<long, uint32_t> engines;
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        f->where = path + ":" + std::to_string(number);
        // Drops the CR of a CRLF line, so sources saved with Windows line ends parse the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t at = start;
        std::string id_text = next_field(line, &at);
        std::string count_text = next_field(line, &at);
        std::string name_text = next_field(line, &at);
        // Fields are taken in order, so a non-empty name means the id and the count were found
        // too.
        if (name_text.empty()) {
            f->what = "expected: id, argument count, name, text";
            return false;
        }
        std::string raw;
        // The text starts at the first non-blank after the name, and trailing blanks are cut, so
        // blanks at either end only survive as \s.
        size_t text_start = line.find_first_not_of(" \t", at);
        if (text_start != std::string::npos) raw = line.substr(text_start);
        size_t last = raw.find_last_not_of(" \t");
        raw.erase(last == std::string::npos ? 0 : last + 1);
        long id = 0;
        long count = 0;
        if (!parse_number(id_text, kMaxId, &id)) {
            f->what = "bad id '" + id_text + "' (0 to " + std::to_string(kMaxId) + ")";
            return false;
        }
        if (!parse_number(count_text, kMaxArgs, &count)) {
            f->what =
                "bad argument count '" + count_text + "' (0 to " + std::to_string(kMaxArgs) + ")";
            return false;
        }
        // A repeated id is refused before the name is parsed, so the message names the id.
        if (messages->count(static_cast<uint32_t>(id)) != 0) {
            f->what = "id " + id_text + " appears twice";
            return false;
        }
        Message m;
        m.arg_count = static_cast<uint32_t>(count);
        if (!parse_name(name_text, &m, &f->what)) return false;
        // Two messages under one name, or one engine number reported as two
        // ids, would make a named call site ambiguous.
        if (!names.emplace(m.name, static_cast<uint32_t>(id)).second) {
            f->what = "name " + m.name + " appears twice";
            return false;
        }
        // Only messages with @NUMBER take part; engine -1 means the id is reported as it is.
        if (m.engine >= 0 && !engines.emplace(m.engine, static_cast<uint32_t>(id)).second) {
            f->what = "engine number " + std::to_string(m.engine) + " appears twice";
            return false;
        }
        // parse_text writes its reason into f->what; the message enters the map only once every
        // check has passed.
        if (!parse_text(raw, &m, &f->what)) return false;
        (*messages)[static_cast<uint32_t>(id)] = std::move(m);
    }
    // Refused because main takes the highest id from the last map element.
    if (messages->empty()) {
        f->where = path;
        f->what = "no messages";
        return false;
    }
    return true;
}

// The constants that name the messages, in the order of their ids.
std::string build_header(const std::map<uint32_t, Message> &messages) {
    // The generated header, fixed text, then one constant per message.
    std::string h =
        "// The message catalogue's names, written by dvx_msgc from logging/messages.txt:\n"
        "// edit that file, not this one.\n"
        "//\n"
        "// MSG_<NAME> is a MsgId<N>: the catalogue id of a message taking N arguments.\n"
        "// The logging and reporting calls take MsgId<N> for their N arguments, so an\n"
        "// unknown name or a wrong argument count does not compile.\n"
        "//\n"
        "// A few messages of the update library are reported by its engine under a\n"
        "// number other than the id they are published and logged under (NAME@NUMBER\n"
        "// in messages.txt; report_map_message_id turns the number into the id). Their\n"
        "// MSG_<NAME> is an EngineMsgId<N> holding the engine number: only the\n"
        "// library's report calls accept it, so the number is never logged as an id.\n"
        "#ifndef DVX_GENERATED_MSGIDS_H\n"
        "#define DVX_GENERATED_MSGIDS_H\n"
        "\n"
        "#include <cstdint>\n"
        "\n"
        "template <int N>\n"
        "struct MsgId {\n"
        "    int32_t id;\n"
        "};\n"
        "\n"
        "template <int N>\n"
        "struct EngineMsgId {\n"
        "    int32_t number;\n"
        "};\n"
        "\n";
    // std::map iterates ids in ascending order, so the constants and kMsgNames come out sorted by
    // id.
    for (const auto &[id, m] : messages) {
        if (m.engine >= 0) {
            h += "inline constexpr EngineMsgId<" + std::to_string(m.arg_count) + "> MSG_" + m.name +
                 "{" + std::to_string(m.engine) + "};  // published as " + std::to_string(id) +
                 "\n";
        } else {
            h += "inline constexpr MsgId<" + std::to_string(m.arg_count) + "> MSG_" + m.name + "{" +
                 std::to_string(id) + "};\n";
        }
    }
    h += "\n"
         "// Every message: its id, its engine number (-1: the id itself), its argument\n"
         "// count and its name.\n"
         "struct MsgName {\n"
         "    int32_t id;\n"
         "    int32_t engine;\n"
         "    int32_t arg_count;\n"
         "    const char *name;\n"
         "};\n"
         "\n"
         "inline constexpr MsgName kMsgNames[] = {\n";
    for (const auto &[id, m] : messages) {
        h += "    {" + std::to_string(id) + ", " + std::to_string(m.engine) + ", " +
             std::to_string(m.arg_count) + ", \"" + m.name + "\"},\n";
    }
    h += "};\n"
         "\n"
         "#endif\n";
    return h;
}

// Written beside the target and renamed, so a failed build never leaves a
// half-written file behind.
bool write_whole(const std::string &output, const std::string &data) {
    // When the temporary file cannot be opened, the stream is already failed, write and close do
    // nothing, and the !out test catches it.
    const std::string temp = output + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "%s: cannot write\n", temp.c_str());
            std::remove(temp.c_str());
            return false;
        }
    }
    // The target changes only here, from the complete temporary file.
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot rename to %s: %s\n", temp.c_str(), output.c_str(),
                     std::strerror(errno));
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// The uncompressed table: entries for 0 .. N, then each text with its list.
std::string build_table(const std::map<uint32_t, Message> &messages, uint32_t highest) {
    // The entries come first, all zero. An id without a message keeps an all-zero entry. With
    // highest 2 the entries take 48 bytes and the first text starts at offset 48.
    std::string table((static_cast<size_t>(highest) + 1) * 16, '\0');
    for (const auto &[id, m] : messages) {
        size_t entry = static_cast<size_t>(id) * 16;
        // Entry words: the text's offset from the start of the table, its byte length in both the
        // second and the third word, then the argument count.
        set_u32(&table, entry, static_cast<uint32_t>(table.size()));
        set_u32(&table, entry + 4, static_cast<uint32_t>(m.text.size()));
        set_u32(&table, entry + 8, static_cast<uint32_t>(m.text.size()));
        set_u32(&table, entry + 12, m.arg_count);
        table += m.text;
        for (const Placeholder &p : m.placeholders) {
            put_u32(&table, p.arg);
            put_u32(&table, p.position);
        }
        // A zero record ends the placeholder list, since real arguments start at 1. "Hi %1" takes
        // 3 text bytes, {1, 3} and {0, 0}: 19 bytes.
        put_u32(&table, 0);
        put_u32(&table, 0);
    }
    return table;
}

const char kUsage[] =
    "usage: dvx_msgc SOURCE OUTPUT [HEADER]\n"
    "       dvx_msgc --help\n"
    "Compiles the message texts of SOURCE (logging/messages.txt) into the\n"
    "message catalogue OUTPUT (dorvinax_msg.dxr, which the program loads from\n"
    "its own directory); the build runs it. SOURCE holds one message per line:\n"
    "the id, the number of arguments (0 to 5), the NAME and the text, separated\n"
    "by blanks or tabs; blank lines and lines starting with '#' are skipped.\n"
    "NAME is upper-case letters, digits and underscores; NAME@NUMBER gives the\n"
    "number the update library reports the message under when it differs from\n"
    "the id. In the text, %1 up to %N insert the N arguments (each must\n"
    "appear), %% is a percent sign, and \\n, \\r, \\t, \\s (a blank kept at either\n"
    "end) and \\\\ are escapes; texts are UTF-8. HEADER, when given, receives the\n"
    "C++ constants that name every message for the code. Exit status 0 when\n"
    "everything was written, 1 when SOURCE has a fault (the message names the\n"
    "line) or a file cannot be written, 2 on bad arguments.\n";

}  // namespace

int main(int argc, char **argv) {
    // Help goes to standard output with status 0; misuse below prints it to standard error with
    // status 2.
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // An argument starting with '-' is treated as misuse rather than as a source path.
    if ((argc != 3 && argc != 4) || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string source = argv[1];
    const std::string output = argv[2];
    std::map<uint32_t, Message> messages;
    Failure failure;
    if (!parse_source(source, &messages, &failure)) {
        std::fprintf(stderr, "%s: %s\n", failure.where.c_str(), failure.what.c_str());
        return 1;
    }
    // The largest id, since the map is ordered and parse_source refuses an empty one.
    const uint32_t highest = messages.rbegin()->first;
    const std::string table = build_table(messages, highest);

    // Stored, not packed: every run inflates the table before its first
    // line, and decoding the packed block cost more than reading the 44 KiB
    // as they stand. To the reader it is the same kind of zlib stream.
    uLongf packed_size = compressBound(table.size());
    // compressBound gives the worst-case size; compress2 then sets packed_size to the length
    // written, and resize trims the rest.
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef *>(table.data()), table.size(),
                  Z_NO_COMPRESSION) != Z_OK) {
        std::fprintf(stderr, "%s: compression failed\n", source.c_str());
        return 1;
    }
    packed.resize(packed_size);

    // The nine header words, 36 bytes, in the order of MessageFileHeader: magic, reserved, highest
    // id, block offset, compressed size, table size and three reserved zeroes.
    std::string file;
    put_u32(&file, kMagic);
    put_u32(&file, 0);
    put_u32(&file, highest);
    // The block starts straight after the header. The loader refuses an offset of 0.
    put_u32(&file, 36);
    put_u32(&file, static_cast<uint32_t>(packed.size()));
    put_u32(&file, static_cast<uint32_t>(table.size()));
    put_u32(&file, 0);
    put_u32(&file, 0);
    put_u32(&file, 0);
    file += packed;

    if (!write_whole(output, file)) return 1;
    // If the header cannot be written, the catalogue just written is removed as well, and the
    // status is 1.
    if (argc == 4 && !write_whole(argv[3], build_header(messages))) {
        std::remove(output.c_str());
        return 1;
    }
    return 0;
}
