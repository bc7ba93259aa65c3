// The one reader of line-based text files, in UTF-8 or UTF-16 whatever their
// byte-order mark says: the configuration file and the self-update settings
// file that an updater of an earlier release hands over. It reads in chunks,
// in time linear in the file whatever its lines, holds at most one line (up
// to a bound) in memory, and hands each line on as UTF-8.
#ifndef DVX_FOUNDATION_TEXTLINES_H
#define DVX_FOUNDATION_TEXTLINES_H

#include <cstddef>
#include <string_view>

// How a file without a byte-order mark is encoded. A mark (EF BB BF, FF FE,
// FE FF) always decides, and is not part of the text.
enum TextEncoding { TEXT_UTF8, TEXT_UTF16LE, TEXT_UTF16BE };

// What a line longer than the bound does.
enum TextOverlong {
    TEXT_OVERLONG_FAILS,    // ends the reading (EMSGSIZE)
    TEXT_OVERLONG_SKIPPED,  // is left out, and the lines after it are read
};

struct TextLinesSpec {
    TextEncoding unmarked;
    // Longest line in UTF-8 bytes, its line feed included.
    size_t max_line;
    TextOverlong overlong;
    // Whether a last line without its line feed is a line: a file that a
    // crash cut short announced nothing in it.
    bool unended_last_line;
};

// Called with each line as UTF-8 (its line feed included when it has one;
// a CR before it is left), numbered from 1. UTF-16 that is no text (a lone
// surrogate, a last odd byte) becomes U+FFFD. False stops the reading.
typedef bool (*TextLineFn)(void *context, std::string_view line, int number);

// Reads the file open at fd from its current offset to its end. 0 at the
// end; ECANCELED when fn stopped the reading; EMSGSIZE for a line over the
// bound under TEXT_OVERLONG_FAILS; ENOMEM; or the errno of a failed read.
// *line_number (may be NULL) gets the number of the last line handed on or,
// after EMSGSIZE, of the line that was too long.
int text_read_lines(int fd, const TextLinesSpec *spec, TextLineFn fn, void *context,
                    int *line_number);

#endif
