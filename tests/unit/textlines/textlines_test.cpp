// The shared line reader against real files: byte-order marks, characters
// that a read cuts in two, the bound on a line and what happens past it, a
// last line without its line feed, and a reader that stops.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/textlines.h"
#include "tests/support/tempdir.h"

namespace {

// lines and numbers grow together, one entry per callback call. stop_after makes the callback
// return false once that many lines have arrived.
struct Got {
    std::vector<std::string> lines;
    std::vector<int> numbers;
    size_t stop_after = 0;  // 0: never stop
};

bool collect(void *context, std::string_view line, int number) {
    auto *got = static_cast<Got *>(context);
    got->lines.emplace_back(line);
    got->numbers.push_back(number);
    return got->stop_after == 0 || got->lines.size() < got->stop_after;
}

// Writes each UTF-16 code unit as two bytes, high byte first when big is set. A character above
// U+FFFF is already two units in a u16string, so it becomes four bytes.
std::string utf16(const std::u16string &text, bool big) {
    std::string out;
    for (char16_t u : text) {
        const char lo = static_cast<char>(u & 0xFF);
        const char hi = static_cast<char>(u >> 8);
        out += big ? hi : lo;
        out += big ? lo : hi;
    }
    return out;
}

class TextLinesTest : public ::testing::Test {
   protected:
    // Reads bytes as a file; the reader's result and *line its line number.
    int read(const std::string &bytes, const TextLinesSpec &spec, Got *got, int *line = nullptr) {
        EXPECT_TRUE(dir_.write("in.txt", bytes));
        int fd = open(dir_.file("in.txt").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        int rc = text_read_lines(fd, &spec, collect, got, line);
        close(fd);
        return rc;
    }
    dvx_test::TempDir dir_{"dvx-textlines-"};
};

// Positional fields: the encoding assumed without a mark, the 64-byte line bound, what happens to
// a longer line, and whether an unended last line is passed on. kConfigLike fails on long lines;
// kSettingsLike skips them.
const TextLinesSpec kConfigLike = {TEXT_UTF8, 64, TEXT_OVERLONG_FAILS, true};
const TextLinesSpec kSettingsLike = {TEXT_UTF16LE, 64, TEXT_OVERLONG_SKIPPED, false};

// Each case's unmarked default differs from the real encoding, so the mark must win: the UTF-8
// mark beats a UTF-16LE default, and the UTF-16 marks beat UTF-8. Output is UTF-8 with line ends
// kept and the mark removed.
TEST_F(TextLinesTest, MarksDecideAndAreNoText) {
    const std::u16string text = u"a=\u00e9\r\nb=\U0001F600\n";
    const std::vector<std::string> want = {"a=\xc3\xa9\r\n", "b=\xf0\x9f\x98\x80\n"};
    struct Case {
        const char *name;
        std::string bytes;
        TextEncoding unmarked;
    } cases[] = {
        {"UTF-8 without a mark", "a=\xc3\xa9\r\nb=\xf0\x9f\x98\x80\n", TEXT_UTF8},
        {"UTF-8 mark",
         "\xEF\xBB\xBF"
         "a=\xc3\xa9\r\nb=\xf0\x9f\x98\x80\n",
         TEXT_UTF16LE},
        {"UTF-16LE mark", "\xFF\xFE" + utf16(text, false), TEXT_UTF8},
        {"UTF-16BE mark", "\xFE\xFF" + utf16(text, true), TEXT_UTF8},
        {"UTF-16LE without a mark", utf16(text, false), TEXT_UTF16LE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextLinesSpec spec = kConfigLike;
        spec.unmarked = c.unmarked;
        Got got;
        EXPECT_EQ(read(c.bytes, spec, &got), 0);
        EXPECT_EQ(got.lines, want);
        EXPECT_EQ(got.numbers, (std::vector<int>{1, 2}));
    }
}

// Every position of a surrogate pair and of a line end against the reads
// (of 4,096 bytes): the text comes out whole.
TEST_F(TextLinesTest, ACharacterCutByAReadIsReadWhole) {
    // With the two-byte mark, unit k starts at byte 2 + 2k. At pad 2046 the high surrogate fills
    // bytes 4094 and 4095 and the low one opens the next read. At pad 2044 the read ends between
    // CR and LF. max_line 8192 keeps the line in bounds.
    for (size_t pad = 2030; pad < 2060; ++pad) {
        SCOPED_TRACE(pad);
        const std::u16string line = std::u16string(pad, u'x') + u"\U0001F600\r\n";
        TextLinesSpec spec = kSettingsLike;
        spec.max_line = 8192;
        Got got;
        EXPECT_EQ(read("\xFF\xFE" + utf16(line + u"z\n", false), spec, &got), 0);
        ASSERT_EQ(got.lines.size(), 2u);
        EXPECT_EQ(got.lines[0], std::string(pad, 'x') + "\xf0\x9f\x98\x80\r\n");
        EXPECT_EQ(got.lines[1], "z\n");
    }
}

// An odd final byte or a high surrogate with no partner at end of file becomes U+FFFD, bytes EF BF
// BD, on the last line. An empty file or a mark alone gives no lines and still returns 0.
TEST_F(TextLinesTest, TheLastLineAndWhatIsNoText) {
    struct Case {
        const char *name;
        std::string bytes;
        bool unended_last_line;
        std::vector<std::string> lines;
    } cases[] = {
        {"unended line used", "\xFF\xFE" + utf16(u"a\nb", false), true, {"a\n", "b"}},
        {"unended line dropped", "\xFF\xFE" + utf16(u"a\nb", false), false, {"a\n"}},
        {"odd last byte", "\xFF\xFE" + utf16(u"a\nb", false) + "c", true, {"a\n", "b\xEF\xBF\xBD"}},
        {"lone high surrogate at the end",
         "\xFF\xFE" + utf16(u"a\n", false) + "\x3d\xd8",
         true,
         {"a\n", "\xEF\xBF\xBD"}},
        {"empty file", "", true, {}},
        {"a mark alone", "\xFF\xFE", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextLinesSpec spec = kSettingsLike;
        spec.unended_last_line = c.unended_last_line;
        Got got;
        EXPECT_EQ(read(c.bytes, spec, &got), 0);
        EXPECT_EQ(got.lines, c.lines);
    }
}

// A line over the bound, line end included, ends the reading or is left
// out; one of exactly the bound is read; an unended one that reaches the
// bound is too long before its end comes.
TEST_F(TextLinesTest, TheBoundOnALine) {
    const std::string fits = std::string(63, 'f') + "\n";  // 64 bytes
    const std::string over = std::string(64, 'o') + "\n";  // 65 bytes
    struct Case {
        const char *name;
        std::string text;
        TextOverlong overlong;
        int result;
        std::vector<std::string> lines;
        int line;  // what *line_number says
    } cases[] = {
        {"exactly the bound", "a\n" + fits, TEXT_OVERLONG_FAILS, 0, {"a\n", fits}, 2},
        {"over it fails", "a\n" + over + "b\n", TEXT_OVERLONG_FAILS, EMSGSIZE, {"a\n"}, 2},
        {"unended at the bound fails",
         "a\n" + std::string(64, 'u'),
         TEXT_OVERLONG_FAILS,
         EMSGSIZE,
         {"a\n"},
         2},
        {"over it is skipped", "a\n" + over + "b\n", TEXT_OVERLONG_SKIPPED, 0, {"a\n", "b\n"}, 3},
        {"a long run is skipped whole",
         "a\n" + std::string(100000, 'r') + "\nb\n",
         TEXT_OVERLONG_SKIPPED,
         0,
         {"a\n", "b\n"},
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextLinesSpec spec = kConfigLike;
        spec.overlong = c.overlong;
        Got got;
        // Starts at -1 so that a reader that never sets it is caught.
        int line = -1;
        EXPECT_EQ(read(c.text, spec, &got, &line), c.result);
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(line, c.line);
    }
}

TEST_F(TextLinesTest, AReaderThatStopsEndsTheReading) {
    Got got;
    got.stop_after = 2;
    int line = 0;
    EXPECT_EQ(read("a\nb\nc\n", kConfigLike, &got, &line), ECANCELED);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"a\n", "b\n"}));
    EXPECT_EQ(line, 1);
}

// A negative descriptor and a null spec are refused with EINVAL. A directory opens fine, but
// reading it fails, and that errno, EISDIR, is returned as it is.
TEST_F(TextLinesTest, BadArgumentsAndAFailedRead) {
    Got got;
    EXPECT_EQ(text_read_lines(-1, &kConfigLike, collect, &got, nullptr), EINVAL);
    int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(text_read_lines(fd, nullptr, collect, &got, nullptr), EINVAL);
    EXPECT_EQ(text_read_lines(fd, &kConfigLike, collect, &got, nullptr), EISDIR);
    close(fd);
}

}  // namespace
