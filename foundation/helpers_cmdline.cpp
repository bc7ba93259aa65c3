// Splitting a command line into the argument vector that a program started
// with it reads, by the Windows rules for quotes and backslashes.
#include "foundation/helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/paths_int.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The program name: quotes group and are dropped, backslashes are plain.
bool parse_program(std::string_view t, size_t &pos, std::string &arg) {
    bool quoted = false;
    for (; pos < t.size(); ++pos) {
        char c = t[pos];
        if (!quoted && is_blank(c)) break;
        if (c == '"')
            quoted = !quoted;
        else
            arg.push_back(c);
    }
    return !quoted;
}

// Any later argument: 2n backslashes before a quote give n backslashes and
// the quote groups; 2n + 1 give n backslashes and a literal quote; other
// backslashes are plain; a doubled quote inside quotes is a literal quote.
bool parse_argument(std::string_view t, size_t &pos, std::string &arg) {
    bool quoted = false;
    while (pos < t.size()) {
        char c = t[pos];
        if (!quoted && is_blank(c)) break;
        if (c == '\\') {
            size_t n = 0;
            while (pos < t.size() && t[pos] == '\\') {
                ++n;
                ++pos;
            }
            if (pos < t.size() && t[pos] == '"') {
                arg.append(n / 2, '\\');
                if (n % 2 == 1) {
                    arg.push_back('"');
                    ++pos;
                }
            } else {
                arg.append(n, '\\');
            }
        } else if (c == '"') {
            if (quoted && pos + 1 < t.size() && t[pos + 1] == '"') {
                arg.push_back('"');
                pos += 2;
            } else {
                quoted = !quoted;
                ++pos;
            }
        } else {
            arg.push_back(c);
            ++pos;
        }
    }
    return !quoted;
}

}  // namespace

int dstr_split_command_line(DynString text, int *count, char ***argv) {
    return dstr_split_command_line_max(text, CMDLINE_MAX_ARGS, count, argv);
}

int dstr_split_command_line_max(DynString text, int max_args, int *count, char ***argv) {
    if (count != nullptr) *count = 0;
    if (count == nullptr || argv == nullptr) return ENOMEM;
    size_t capacity = max_args > 0 ? static_cast<size_t>(max_args) : 8;
    auto **vec = static_cast<char **>(std::calloc(capacity + 1, sizeof(char *)));
    if (vec == nullptr) return ENOMEM;
    *argv = vec;

    std::string_view t = dstr_view(text);
    size_t pos = 0;
    int n = 0;
    while (pos < t.size()) {
        if (max_args > 0 && n == max_args) return -1;
        while (pos < t.size() && is_blank(t[pos])) ++pos;
        if (pos == t.size()) return -1;  // trailing blanks
        std::string arg;
        bool closed = n == 0 ? parse_program(t, pos, arg) : parse_argument(t, pos, arg);
        if (!closed) return -1;
        if (static_cast<size_t>(n) == capacity) {
            // The vector stays terminated at every step, so a failure
            // still hands back a vector that dstr_free_argv can release.
            auto **grown =
                static_cast<char **>(std::realloc(vec, (2 * capacity + 1) * sizeof(char *)));
            if (grown == nullptr) return ENOMEM;
            vec = grown;
            *argv = vec;
            for (size_t i = capacity + 1; i <= 2 * capacity; ++i) vec[i] = nullptr;
            capacity *= 2;
        }
        char *copy = static_cast<char *>(std::malloc(arg.size() + 1));
        if (copy == nullptr) return ENOMEM;
        std::memcpy(copy, arg.c_str(), arg.size() + 1);
        vec[n++] = copy;
        *count = n;
    }
    vec[n] = nullptr;
    return 0;
}

int dstr_free_argv(int count, char ***argv) {
    if (argv == nullptr || *argv == nullptr) return EINVAL;
    char **vec = *argv;
    for (int i = 0; i < count && vec[i] != nullptr; ++i) std::free(vec[i]);
    std::free(vec);
    *argv = nullptr;
    return 0;
}
