// The usage printer: the header line, the option columns with their dot leaders, word wrapping
// to the console width and the pager.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/encoding.h"
#include "foundation/paths.h"
#include "logging/translate.h"
#include "options/options.h"
#include "options/options_int.h"

namespace {

constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 25;
constexpr const char *kPagerPrompt = "--- Press RETURN to continue ---\r";

struct ConsoleSize {
    int width = kDefaultColumns;
    int height = kDefaultRows;
};

// Falls back to 80 by 25 when there is no size callback, the callback returns nonzero, or it
// reports a width or height that is not positive.
ConsoleSize read_size(const OptUsageConsole *console) {
    ConsoleSize size;
    int columns = 0, rows = 0;
    if (console->window_size != nullptr && console->window_size(&columns, &rows) == 0 &&
        columns > 0 && rows > 0) {
        size.width = columns;
        size.height = rows;
    }
    return size;
}

// Takes the last path component of argument 0 through PathInfo; if that lookup fails the name is
// empty and the header reads "Usage: " followed directly by the tail.
std::string program_name(const OptionParser *parser) {
    DynString path = arr_str_get(parser->args, 0);
    std::string name;
    PathInfo *info = nullptr;
    if (path_info_new(&info, path) == 0) {
        name = opt_view(info->name);
        path_info_destroy(&info);
    }
    dstr_release(&path);
    return name;
}

const OptionRecord *record_at(const OptionParser *parser, size_t index) {
    return static_cast<const OptionRecord *>(arr_get(parser->options, index));
}

// Hidden records and any kind other than flag, value or text are left out of both the column-width
// pass and the printing pass.
bool visible(const OptionRecord *r) {
    return !(r->flags & OPT_HIDDEN) &&
           (r->kind == OPT_KIND_FLAG || r->kind == OPT_KIND_VALUE || r->kind == OPT_KIND_TEXT);
}

// Builds the left column. For example, short name v, long name verbose and an integer value give "
// -v, --verbose=N". Without long options it gives "  -v:N". Text records get an empty column
// because they print only their help.
std::string column_of(const OptionParser *parser, const OptionRecord *r) {
    std::string column;
    if (r->kind == OPT_KIND_TEXT) return column;
    if (!dstr_is_empty(r->short_name)) {
        column = "  ";
        column.push_back(dstr_is_empty(parser->prefixes) ? '-' : dstr_char_at(parser->prefixes, 0));
        column.append(opt_view(r->short_name));
    }
    bool shows_long = parser->long_options && !dstr_is_empty(r->long_name);
    if (shows_long) {
        column.append(column.empty() ? "  " : ", ");
        column.append("--");
        column.append(opt_view(r->long_name));
    }
    if (r->kind == OPT_KIND_VALUE) {
        column.push_back(shows_long ? '=' : ':');
        switch (r->value_type) {
            case OPT_TYPE_INT:
            case OPT_TYPE_INT64:
            case OPT_TYPE_UINT64:
                column.push_back('N');
                break;
            case OPT_TYPE_BOOL:
                column.push_back('B');
                break;
            case OPT_TYPE_STRING:
            case OPT_TYPE_LIST:
                column.append("str");
                break;
            default:
                break;
        }
    }
    return column;
}

// For example, a visible parameter files that is optional and repeating adds " [files...]". Hidden
// parameters are skipped, and the newline ends the header line started by "Usage:".
std::string header_tail(const OptionParser *parser) {
    std::string tail = " [options]";
    size_t count = arr_count(parser->parameters);
    for (size_t i = 0; i < count; ++i) {
        auto *p = static_cast<const ParamRecord *>(arr_get(parser->parameters, i));
        if (p->flags & OPT_HIDDEN) continue;
        bool optional = (p->flags & OPT_OPTIONAL) != 0;
        tail.push_back(' ');
        if (optional) tail.push_back('[');
        tail.append(opt_view(p->name));
        if (p->flags & OPT_REPEATING) tail.append("...");
        if (optional) tail.push_back(']');
    }
    tail.push_back('\n');
    return tail;
}

// Greedy word wrap. Room is width minus indent minus one, so width 79 with indent 20 leaves 58
// characters. Only continuation lines get the margin, because the caller has already printed the
// column before the first line.
std::string wrap(std::string_view text, int indent, int width) {
    if (indent < 0) indent = 0;
    if (text.empty()) return "\n";
    const size_t room = width > indent ? static_cast<size_t>(width - indent - 1) : 0;
    const std::string margin(static_cast<size_t>(indent), ' ');
    std::string out, line;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t blank = text.find(' ', pos);
        if (blank != std::string_view::npos) {
            // The word keeps its trailing blank, and the test subtracts that blank so a space at
            // the end of a line does not count against the room.
            std::string_view word = text.substr(pos, blank - pos + 1);
            if (line.size() + word.size() - 1 < room) {
                line.append(word);
                pos = blank + 1;
            } else if (!line.empty()) {
                out.append(line).append("\n").append(margin);
                line.clear();
            } else {
                // Nothing can break a word that is too long for a whole line.
                out.append(text.substr(pos)).append("\n");
                return out;
            }
            continue;
        }
        // This is the last word, which has no blank after it. It either fits on the current line
        // or moves to a new margin-indented line.
        std::string_view word = text.substr(pos);
        if (line.size() + word.size() < room) {
            line.append(word);
            break;
        }
        if (line.empty()) {
            out.append(word).append("\n");
            return out;
        }
        out.append(line).append("\n").append(margin).append(word).append("\n");
        return out;
    }
    out.append(line).append("\n");
    return out;
}

// Gives the number of screen lines a body adds, which the pager uses to decide when to break.
size_t count_line_ends(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

int real_is_terminal() {
    return isatty(STDOUT_FILENO);
}

}  // namespace

// A null text is treated as empty and becomes a single newline. If the append fails, the partial
// string is released before it is returned.
DynString opt_wrap_text(DynString text, int indent, int width) {
    std::string wrapped =
        wrap(text != nullptr ? opt_view(text) : std::string_view(), indent, width);
    DynString out = dstr_empty_block;
    if (!dstr_append_bytes(&out, wrapped.data(), wrapped.size())) dstr_release(&out);
    return out;
}

// Clearing ICANON and ECHO with VMIN 1 and VTIME 0 makes read return after one unechoed key,
// without waiting for Enter. The old settings are restored only if raw mode was actually set. The
// result is -1 on end of input or a read error.
int opt_read_console_key(void) {
    termios saved{};
    bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        termios t = saved;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        raw = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    }
    unsigned char c = 0;
    ssize_t n;
    do {
        n = read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return n == 1 ? c : -1;
}

void opt_print_usage_on(const OptionParser *parser, OptPrintFn print,
                        const OptUsageConsole *console) {
    // Any missing input makes the function print nothing at all.
    if (parser == nullptr || print == nullptr || console == nullptr || parser->options == nullptr ||
        parser->parameters == nullptr)
        return;
    if (!dstr_is_empty(parser->description)) print("%s\n", dstr_cstr(parser->description));
    print("Usage: %s", program_name(parser).c_str());

    size_t count = arr_count(parser->options);
    // The vector is indexed by option position, so hidden entries stay empty strings and are never
    // read. m becomes the widest visible column.
    std::vector<std::string> columns(count);
    size_t m = 0;
    for (size_t i = 0; i < count; ++i) {
        const OptionRecord *r = record_at(parser, i);
        if (!visible(r)) continue;
        columns[i] = column_of(parser, r);
        if (columns[i].size() > m) m = columns[i].size();
    }
    print("%s", header_tail(parser).c_str());

    ConsoleSize size = read_size(console);
    // Help is wrapped to one column less than the console width.
    int width = size.width - 1;
    const bool paging = console->is_terminal && (parser->flags & OPTP_PAGER);
    size_t screen_lines = 6;
    for (size_t i = 0; i < count; ++i) {
        const OptionRecord *r = record_at(parser, i);
        if (!visible(r)) continue;
        const bool is_text = r->kind == OPT_KIND_TEXT;
        std::string_view help(msgcat_translate(dstr_cstr(r->help_text)));
        std::string body;
        // Wrapping happens only on a terminal. Piped output gets each help text unwrapped on a
        // single line.
        if (console->is_terminal) {
            body = wrap(help, is_text ? 0 : static_cast<int>(m) + 3, width);
        } else {
            body.assign(help).push_back('\n');
        }
        size_t ends = count_line_ends(body);
        // Breaks the page when this body would take the count past height minus one. Any key other
        // than Enter stops printing entirely.
        if (paging &&
            screen_lines + ends > static_cast<size_t>(size.height > 0 ? size.height - 1 : 0)) {
            print("%s", kPagerPrompt);
            int key = console->read_key != nullptr ? console->read_key() : -1;
            if (key != '\r' && key != '\n') return;
            // The prompt ends in a carriage return, so a line of blanks followed by a carriage
            // return wipes it in place. The size is then read again before the next page.
            print("%s\r", std::string(static_cast<size_t>(width > 0 ? width : 0), ' ').c_str());
            size = read_size(console);
            width = size.width - 1;
            screen_lines = 1;
        }
        if (!is_text) {
            const std::string &column = columns[i];
            std::string leader;
            // The leader pads every column out to the help indent of m plus 3. With m 16, a
            // 10-character column prints as column, space, 6 dots and two blanks, which is 19
            // characters. A column of 15 gets one blank instead of dots, and a column of 16 gets
            // only the two blanks.
            if (column.size() + 1 < m) {
                leader.assign(m - column.size(), '.');
            } else if (column.size() + 1 == m) {
                leader = " ";
            }
            leader.append("  ");
            print("%s ", column.c_str());
            print("%s", leader.c_str());
        }
        print("%s", body.c_str());
        screen_lines += ends;
    }
}

// Supplies the real console: the terminal test on standard output, the encoding layer's window
// size, and the raw single-key reader.
void opt_parser_print_usage(const OptionParser *parser, OptPrintFn print) {
    const OptUsageConsole console = {
        .is_terminal = real_is_terminal() != 0,
        .window_size = enc_console_window_size,
        .read_key = opt_read_console_key,
    };
    opt_print_usage_on(parser, print, &console);
}
