// Tests of the usage printer: columns and dot leaders, hidden rows, word wrapping at given
// widths, the pager, and the real standard output as a file and as a terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/dstring.h"
#include "options/options.h"
#include "options/options_int.h"
#include "tests/support/tempdir.h"
#include "tests/unit/options/opt_test_util.h"

namespace {

using opt_test::captured;
using opt_test::str;

// The rows mix headings, value options with and without a short name, flags, a short-only option
// and one value option each of type string, int and bool. The value option and heading marked
// OPT_HIDDEN must not appear in any expected output, and the OPT_KIND_END row closes the table.
const OptionRow kUsageTable[] = {
    {OPT_KIND_TEXT, nullptr, nullptr, "\nCommand Line :", OPT_TYPE_NONE, 0, nullptr},
    {OPT_KIND_VALUE, "c", "config", "Configuration file", OPT_TYPE_STRING, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "selfupdate-settings-file", "Internal", OPT_TYPE_STRING, OPT_HIDDEN,
     nullptr},
    {OPT_KIND_FLAG, nullptr, "no-config", "Do not read a configuration file", OPT_TYPE_NONE, 0,
     nullptr},
    {OPT_KIND_FLAG, "q", "quiet", "If is present, the updater will not log messages on screen",
     OPT_TYPE_NONE, 0, nullptr},
    {OPT_KIND_FLAG, "h", "help", "Print this help", OPT_TYPE_NONE, OPT_HELP, nullptr},
    {OPT_KIND_TEXT, nullptr, nullptr, "\nGeneral :", OPT_TYPE_NONE, 0, nullptr},
    {OPT_KIND_TEXT, nullptr, nullptr, "hidden heading", OPT_TYPE_NONE, OPT_HIDDEN, nullptr},
    {OPT_KIND_VALUE, nullptr, "log-file-size", "Maximum log file size", OPT_TYPE_INT, 0, nullptr},
    {OPT_KIND_VALUE, nullptr, "switch", "A switch", OPT_TYPE_BOOL, 0, nullptr},
    {OPT_KIND_VALUE, "x", nullptr, "Short only", OPT_TYPE_STRING, 0, nullptr},
    {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// m is 19 ("  --log-file-size=N"), so every help starts at column 22.
const std::string kPlainUsage =
    "Usage: dorvinax [options]\n"
    "\nCommand Line :\n"
    "  /c, --config=str    Configuration file\n"
    "  --no-config ......  Do not read a configuration file\n"
    "  /q, --quiet ......  If is present, the updater will not log messages on screen\n"
    "  /h, --help .......  Print this help\n"
    "\nGeneral :\n"
    "  --log-file-size=N   Maximum log file size\n"
    "  --switch=B .......  A switch\n"
    "  /x:str ...........  Short only\n";

// The hanging indent for continuation lines: 22 blanks, the column where every help text starts in
// kPlainUsage.
const std::string M(22, ' ');

// The same at 40 columns: the room per line is 40 - 1 - 22 - 1 = 16 bytes.
const std::string kUsage40 =
    "Usage: dorvinax [options]\n"
    "\nCommand Line :\n"
    "  /c, --config=str    Configuration \n" +
    M + "file\n" + "  --no-config ......  Do not read a \n" + M + "configuration \n" + M +
    "file\n" + "  /q, --quiet ......  If is present, \n" + M + "the updater \n" + M +
    "will not log \n" + M + "messages on \n" + M + "screen\n" +
    "  /h, --help .......  Print this help\n"
    "\nGeneral :\n"
    "  --log-file-size=N   Maximum log \n" +
    M + "file size\n" + "  --switch=B .......  A switch\n" + "  /x:str ...........  Short only\n";

// A parser over the usage table whose program path is a Windows-style one.
class UsageParser {
   public:
    // Each step only records a failure with EXPECT_EQ, so a broken setup still lets the test run
    // on and show its own mismatch. The table defaults to kUsageTable.
    explicit UsageParser(const OptionRow *table = kUsageTable) {
        EXPECT_EQ(opt_parser_init(&p_), 0);
        EXPECT_EQ(opt_parser_load_table(&p_, table), 0);
        const char *argv[] = {"C:\\Program Files\\Dvx\\dorvinax.exe"};
        // The program path is Windows-style with an extension, yet every expected header reads
        // "Usage: dorvinax", so the printer uses the base name without ".exe".
        EXPECT_EQ(opt_parser_set_args(&p_, 1, argv), 0);
    }
    // Every test builds its own parser in a scope and destroys it there, so no flags or
    // description leak from one test into the next.
    ~UsageParser() { opt_parser_destroy(&p_); }
    OptionParser *get() { return &p_; }

   private:
    // Zeroed before opt_parser_init sees it.
    OptionParser p_{};
};

// The console hooks are plain function pointers, so the fake keeps its state in static members.
// That state survives from test to test, which is why every use starts with reset.
struct FakeConsole {
    static inline int columns = 80;
    static inline int rows = 25;
    static inline int status = 0;
    static inline std::vector<int> keys;
    // Counts every size query, failing ones too, so tests can check whether the printer asked at
    // all and how often.
    static inline int size_reads = 0;

    // A nonzero status is returned without writing *c or *r, which mimics a size query that fails,
    // for example with ENOTTY.
    static int window_size(int *c, int *r) {
        ++size_reads;
        if (status != 0) return status;
        *c = columns;
        *r = rows;
        return 0;
    }
    // Hands out the queued keys in order and returns -1 once the queue is empty.
    static int read_key() {
        if (keys.empty()) return -1;
        int k = keys.front();
        keys.erase(keys.begin());
        return k;
    }
    static void reset(int c, int r, int s = 0) {
        columns = c;
        rows = r;
        status = s;
        keys.clear();
        size_reads = 0;
    }
};

// Runs the printer with the fake console and the capture function. The capture buffer is cleared
// first, so the result holds only this call's output.
std::string usage_on(OptionParser *p, bool terminal) {
    const OptUsageConsole console = {
        .is_terminal = terminal,
        .window_size = FakeConsole::window_size,
        .read_key = FakeConsole::read_key,
    };
    captured().clear();
    opt_print_usage_on(p, opt_test::capture, &console);
    return captured();
}

// Not a terminal: the 30 columns and 5 rows are ignored, so nothing wraps and no pager prompt
// appears.
TEST(OptUsage, NotOnATerminalEveryHelpStaysOnOneLine) {
    UsageParser p;
    FakeConsole::reset(30, 5);
    EXPECT_EQ(usage_on(p.get(), false), kPlainUsage);
}

// The pager is cleared so that only wrapping is under test at 40 columns.
TEST(OptUsage, OnATerminalHelpsWrapUnderAHangingIndent) {
    UsageParser p;
    opt_parser_clear_flags(p.get(), OPTP_PAGER);
    FakeConsole::reset(40, 100);
    EXPECT_EQ(usage_on(p.get(), true), kUsage40);
}

// At 80 columns only "screen" of the quiet help moves to a second line. A failing query, zero
// columns and negative rows each give the very same 80-column output, so one bad dimension is
// enough to fall back.
TEST(OptUsage, UnreadableConsoleWrapsAsEightyColumns) {
    UsageParser p;
    opt_parser_clear_flags(p.get(), OPTP_PAGER);
    FakeConsole::reset(80, 25);
    std::string eighty = usage_on(p.get(), true);
    EXPECT_NE(eighty.find("  /q, --quiet ......  If is present, the updater will not log "
                          "messages on \n" +
                          M + "screen\n"),
              std::string::npos)
        << eighty;
    FakeConsole::reset(0, 0, ENOTTY);
    EXPECT_EQ(usage_on(p.get(), true), eighty);
    FakeConsole::reset(0, 25);
    EXPECT_EQ(usage_on(p.get(), true), eighty);
    FakeConsole::reset(120, -1);
    EXPECT_EQ(usage_on(p.get(), true), eighty);
}

// The three key cases share one expectation: RETURN and newline both clear the prompt and let the
// rest follow, while any other key stops output right after the prompt.
TEST(OptUsage, PagerWaitsForReturnAndStopsOnAnyOtherKey) {
    const std::string prompt = "--- Press RETURN to continue ---\r";
    // 200 columns: nothing wraps. 10 rows: the count starts at 6, the
    // heading adds 2 and config 1; no-config would pass 9.
    size_t cut = kPlainUsage.find("  --no-config");
    // After the prompt comes a carriage return, 199 blanks (one fewer than the 200 columns) and
    // another carriage return, which blanks the prompt line before no-config prints over it.
    std::string with_prompt = kPlainUsage.substr(0, cut) + prompt + std::string(199, ' ') + "\r" +
                              kPlainUsage.substr(cut);
    {
        UsageParser p;
        FakeConsole::reset(200, 10);
        FakeConsole::keys = {'\n'};
        EXPECT_EQ(usage_on(p.get(), true), with_prompt);
        EXPECT_EQ(FakeConsole::size_reads, 2);  // read again after the prompt
    }
    {
        UsageParser p;
        FakeConsole::reset(200, 10);
        FakeConsole::keys = {'\r'};
        EXPECT_EQ(usage_on(p.get(), true), with_prompt);
    }
    {
        UsageParser p;
        FakeConsole::reset(200, 10);
        FakeConsole::keys = {'q'};
        // After 'q' neither the clearing line nor any further row is printed.
        EXPECT_EQ(usage_on(p.get(), true), kPlainUsage.substr(0, cut) + prompt);
    }
    {
        // Without a terminal, or with the pager cleared, nothing waits.
        UsageParser p;
        // Without a terminal no pager runs, even though OPTP_PAGER is still set.
        FakeConsole::reset(200, 10);
        EXPECT_EQ(usage_on(p.get(), false), kPlainUsage);
        opt_parser_clear_flags(p.get(), OPTP_PAGER);
        EXPECT_EQ(usage_on(p.get(), true), kPlainUsage);
    }
}

// In the header a required parameter is shown bare, an optional one in brackets and a repeating
// one with "...". A hidden parameter is left out.
TEST(OptUsage, HeaderNamesParametersAndDescription) {
    const OptionRow table[] = {
        {OPT_KIND_FLAG, "q", nullptr, "Quiet", OPT_TYPE_NONE, 0, nullptr},
        {OPT_KIND_PARAM, nullptr, nullptr, "source", OPT_TYPE_STRING, 0, nullptr},
        {OPT_KIND_PARAM, nullptr, nullptr, "target", OPT_TYPE_STRING, OPT_OPTIONAL, nullptr},
        {OPT_KIND_PARAM, nullptr, nullptr, "secret", OPT_TYPE_STRING, OPT_HIDDEN, nullptr},
        {OPT_KIND_PARAM, nullptr, nullptr, "files", OPT_TYPE_STRING, OPT_REPEATING | OPT_OPTIONAL,
         nullptr},
        {OPT_KIND_END, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    UsageParser p(table);
    // The percent sign has to come out unchanged in the first line of the output.
    dstr_assign_cstr(&p.get()->description, "Updates 100% of it");
    FakeConsole::reset(80, 25);
    EXPECT_EQ(usage_on(p.get(), false),
              "Updates 100% of it\n"
              "Usage: dorvinax [options] source [target] [files...]\n"
              "  /q   Quiet\n");
}

// Without a parser, a print function or a console nothing is printed and the
// console is never asked for its size.
TEST(OptUsage, NothingWithoutAPrintFunction) {
    UsageParser p;
    const OptUsageConsole console = {
        .is_terminal = true,
        .window_size = FakeConsole::window_size,
        .read_key = FakeConsole::read_key,
    };
    FakeConsole::reset(80, 25);
    captured().clear();
    // Each of the five calls lacks one of parser, print function or console. The last two go
    // through opt_parser_print_usage, which picks its own console.
    opt_print_usage_on(p.get(), nullptr, &console);
    opt_print_usage_on(nullptr, opt_test::capture, &console);
    opt_print_usage_on(p.get(), opt_test::capture, nullptr);
    opt_parser_print_usage(p.get(), nullptr);
    opt_parser_print_usage(nullptr, opt_test::capture);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(FakeConsole::size_reads, 0);
    // The same parser prints with both.
    EXPECT_EQ(usage_on(p.get(), false), kPlainUsage);
}

// One wrapping case: the text, the indent for continuation lines, the width and the exact expected
// output, including the final newline.
struct WrapCase {
    const char *text;
    int indent;
    int width;
    std::string expected;
};

// At width 10 with no indent, the eight bytes of "abc efgh" stay on one line, while the nine of
// "abcd efgh" break after the blank. A blank that ends a line is kept, and a double blank stays
// whole on the first line.
TEST(OptUsage, WrapText) {
    const std::vector<WrapCase> cases = {
        {"", 5, 40, "\n"},
        {"word", 0, 10, "word\n"},
        {"alpha beta gamma", 0, 12, "alpha beta \ngamma\n"},
        {"alpha beta gamma", 3, 15, "alpha beta \n   gamma\n"},
        {"abc efgh", 0, 10, "abc efgh\n"},
        {"abcd efgh", 0, 10, "abcd \nefgh\n"},
        {"abcd efgh ij", 2, 12, "abcd \n  efgh ij\n"},
        {"abcd efgh ijklm", 2, 12, "abcd \n  efgh \n  ijklm\n"},
        // A first word longer than the room: no wrapping at all.
        {"supercalifragilistic word and more", 4, 14, "supercalifragilistic word and more\n"},
        // The same at the start of a continuation line.
        {"ab averyveryverylongword and more", 2, 12, "ab \n  averyveryverylongword and more\n"},
        // Width below the indent leaves no room.
        {"a b", 10, 5, "a b\n"},
        // A trailing blank stays on the last line and adds no empty line.
        {"abc ", 0, 10, "abc \n"},
        {"abcdefgh ", 0, 10, "abcdefgh \n"},
        {"ab  cd", 0, 6, "ab  \ncd\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.indent) + "/" +
                     std::to_string(c.width));
        DynString text = dstr_new_cstr(c.text);
        // opt_wrap_text returns a new string, so both it and the input are released on every pass.
        DynString out = opt_wrap_text(text, c.indent, c.width);
        EXPECT_EQ(str(out), c.expected);
        dstr_release(&out);
        dstr_release(&text);
    }
}

// Points standard output somewhere else for the length of a scope.
class StdoutRedirect {
   public:
    // Flushing first sends text already buffered in stdio to the old target. The saved duplicate
    // lets the destructor put the original descriptor back.
    explicit StdoutRedirect(int fd) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        EXPECT_GE(saved_, 0);
        EXPECT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
    }
    ~StdoutRedirect() {
        // Flushing again makes output written during the scope reach the redirected file before
        // stdout is restored.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

   private:
    int saved_ = -1;
};

// The text still arrives through the capture function. The redirect only decides what kind of
// standard output the printer finds, and a regular file counts as no terminal, so neither wrapping
// nor the pager is used.
TEST(OptUsage, RedirectedToAFileNothingWraps) {
    dvx_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    int fd = open(dir.file("out.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    UsageParser p;
    captured().clear();
    {
        StdoutRedirect redirect(fd);
        opt_parser_print_usage(p.get(), opt_test::capture);
    }
    close(fd);
    EXPECT_EQ(captured(), kPlainUsage);
}

TEST(OptUsage, OnARealTerminalTheWindowWidthCounts) {
    // A pseudo-terminal pair with O_NOCTTY, so neither end becomes the process's controlling
    // terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const char *name = ptsname(master);
    ASSERT_NE(name, nullptr);
    int slave = open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    winsize ws{};
    ws.ws_col = 50;
    ws.ws_row = 30;
    // The window size is set on the slave end, which then becomes standard output for the printer
    // to query.
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);

    UsageParser p;
    // The pager is cleared so that the test checks only the width taken from the real window.
    opt_parser_clear_flags(p.get(), OPTP_PAGER);
    captured().clear();
    {
        StdoutRedirect redirect(slave);
        opt_parser_print_usage(p.get(), opt_test::capture);
    }
    close(slave);
    close(master);
    // 50 columns: W is 48, the room 48 - 22 - 1 = 25 bytes.
    const std::string quiet = "  /q, --quiet ......  If is present, the \n" + M +
                              "updater will not log \n" + M + "messages on screen\n";
    EXPECT_NE(captured().find(quiet), std::string::npos) << captured();
}

}  // namespace
