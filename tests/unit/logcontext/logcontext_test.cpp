// Tests of the program's log context with real files: start-up and main logs, console
// targets, logging by id and by format, the error list and the fatal catalogue load.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/foundation_env.h"

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "foundation/encoding.h"
#include "logging/logcontext.h"
#include "logging/logtarget_int.h"
#include "logging/startup.h"
#include "sys/codec.h"
#include "tests/support/capture.h"
#include "tests/support/dstr.h"
#include "tests/support/tempdir.h"
#include "tests/unit/msgcat/catalogue_builder.h"

namespace {

using dvx_test::Capture;

// As in the layout tests, registered during static initialisation so the foundation environment is
// in place before any test runs.
const ::testing::Environment *const g_env = dvx_test::register_foundation_environment();

// Each line gives a message id, how many %n arguments its text takes, a key and the text; ids 0, 9
// and 2200 carry the texts the log context writes when a log cannot be made, as
// MainLogFailuresAreLoggedAndGiveMinusOne expects.
const char kMessages[] =
    "0\t2\tM0\tCannot open file %1: %2\n"
    "9\t2\tM9\tCannot create directory %1: %2\n"
    "20\t0\tM20\tplain\n"
    "21\t1\tM21\tone %1\n"
    "22\t2\tM22\ttwo %1 %2\n"
    "23\t3\tM23\tthree %1 %2 %3\n"
    "24\t4\tM24\tfour %1 %2 %3 %4\n"
    "2200\t3\tM2200\tThe log file %1 cannot be used: %2 %3.\n"
    "2201\t3\tM2201\tThe start-up log %1 cannot be used: %2 %3.\n";

// The test catalogue's messages, typed as the program's own are.
constexpr MsgId<0> kPlain{20};
// The template argument is the argument count, so kOne can only go to log_message1 and so on,
// matching the catalogue's second column.
constexpr MsgId<1> kOne{21};
constexpr MsgId<2> kTwo{22};
constexpr MsgId<3> kThree{23};
constexpr MsgId<4> kFour{24};

// The text of a UTF-16LE file after its byte-order mark; "<no mark>" or
// "<missing>" otherwise.
std::string read_log(const std::string &path) {
    // Text not starting with the FF FE mark is reported as "<no mark>" rather than decoded, so a
    // log written without its mark fails any text comparison.
    std::string bytes;
    if (!dvx_test::read_file(path, &bytes)) return "<missing>";
    if (bytes.compare(0, 2, "\xFF\xFE") != 0) return "<no mark>";
    return dvx_test::from_utf16le(bytes.substr(2));
}

bool exists(const std::string &path) {
    return std::filesystem::exists(path);
}

// Copies the error list into a vector so gtest can compare and print it.
std::vector<std::string> collected(const StrArray *list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < arr_count(list); ++i) out.push_back(arr_str_get_cstr(list, i));
    return out;
}

// settings_ holds pointers to the fixture's own fields, so a test changes quiet_, append_,
// rotate_, size_ or the strings directly and the context sees the new value at its next use; one
// test flips quiet_ mid-way. These fields must outlive ctx_.
class LogContextTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // build_catalogue writes kMessages as a catalogue file in dir_ and returns its path, or an
        // empty string when that fails.
        catalogue_ = cattest::build_catalogue(dir_, "msg", kMessages);
        ASSERT_FALSE(catalogue_.empty());
        startup_ = dir_.file("dorvinax_startup.log");
        default_log_ = dir_.file("dorvinax.log");
        errors_ = arr_str_new(0);
        // Both start as the shared empty string: an empty log file name makes log_open_main fall
        // back to default_log_file, and an empty template leaves the main log on the default
        // layout.
        log_file_ = dstr_empty_block;
        log_template_ = dstr_empty_block;
        settings_.error_list = &errors_;
        settings_.quiet = &quiet_;
        settings_.log_append = &append_;
        settings_.log_rotate = &rotate_;
        settings_.log_file_size = &size_;
        settings_.no_selfupdate = &no_selfupdate_;
        settings_.log_template = &log_template_;
        settings_.log_file = &log_file_;
        settings_.message_file = catalogue_.c_str();
        settings_.default_log_file = default_log_.c_str();
        settings_.startup_log_file = startup_.c_str();
        settings_.source = "UPD";
    }
    void TearDown() override {
        // The context is shut down before the list and strings it points at are freed; on a
        // context a test already shut down this only returns 22, which is ignored.
        log_shutdown(&ctx_);
        arr_destroy(errors_);
        dstr_release(&log_file_);
        dstr_release(&log_template_);
    }
    // May be called again within one test: a second log_init releases the targets of the first.
    void init() { ASSERT_EQ(log_init(&ctx_, &settings_), 0); }
    void set_log_file(const std::string &path) { dstr_assign_cstr(&log_file_, path.c_str()); }
    // The wide arguments go as a null-terminated pointer array; a null target sends the message to
    // the context's broadcast targets instead of one named target.
    int message(LogTarget *target, int level, int32_t id,
                const std::vector<std::u16string> &args = {}) {
        std::vector<const char16_t *> a;
        for (const auto &s : args) a.push_back(s.c_str());
        a.push_back(nullptr);
        return log_message_wide(target, &ctx_, 0, level, 0, id, a.data());
    }

    dvx_test::TempDir dir_{"dvx-logctx-"};
    std::string catalogue_;
    std::string startup_;
    std::string default_log_;
    StrArray *errors_ = nullptr;
    uint8_t quiet_ = 0;
    uint8_t append_ = 0;
    uint8_t rotate_ = 0;
    int64_t size_ = 0;
    uint8_t no_selfupdate_ = 0;
    DynString log_file_;
    DynString log_template_;
    LogSettings settings_{};
    LogContext ctx_{};
};

// log_vprintf with arguments.
int vprintf_to(LogTarget *target, LogContext *context, int level, const char *format, ...) {
    // Gathers the variadic arguments into the va_list that log_vprintf takes.
    va_list args;
    va_start(args, format);
    int rc = log_vprintf(target, context, 0, level, format, args);
    va_end(args);
    return rc;
}

// Matches text against a pattern in which '#' stands for a digit, '*' for any
// run of characters other than a line end, and everything else for itself.
bool like(const std::string &text, const std::string &pattern, size_t t = 0, size_t p = 0) {
    // Recursive: at a '*' every split point from t is tried, stopping after a line end or the end
    // of the text, so "a*c" against "abc" fails with the star taking nothing and succeeds when it
    // takes "b".
    for (; p < pattern.size(); ++p, ++t) {
        if (pattern[p] == '*') {
            for (size_t k = t;; ++k) {
                if (like(text, pattern, k, p + 1)) return true;
                if (k >= text.size() || text[k] == '\n') return false;
            }
        }
        // The text ran out while pattern characters remain.
        if (t >= text.size()) return false;
        if (pattern[p] == '#' ? std::isdigit(static_cast<unsigned char>(text[t])) == 0
                              : text[t] != pattern[p]) {
            return false;
        }
    }
    // A match must consume the whole text, so trailing characters fail it.
    return t == text.size();
}

// One line of the default layout: date, time, host, program and pid, source, level, text.
std::string default_line(const std::string &level, const std::string &text) {
    // The host varies, so '*' matches it; test_logcontext is this test binary's program name, and
    // every line ends in CR LF.
    return "##/##/#### ##:##:## * test_logcontext[" + std::to_string(getpid()) +
           "]: UPD: " + level + ": " + text + "\r\n";
}

// The lines of a log, each with its CR LF.
std::vector<std::string> lines_of(const std::string &log) {
    // A last piece without CR LF is still returned as a line, so a partly written end is not
    // dropped.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find("\r\n", start);
        end = end == std::string::npos ? log.size() : end + 2;
        lines.push_back(log.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Level and text of each line written with the source UPD.
std::vector<std::pair<std::string, std::string>> entries_of(const std::string &log) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &line : lines_of(log)) {
        // ": UPD: " is 7 characters, so the level starts right after it and runs to the next ": ";
        // lines from other sources are skipped.
        size_t at = line.find(": UPD: ");
        if (at == std::string::npos) continue;
        size_t level = at + 7;
        size_t colon = line.find(": ", level);
        if (colon == std::string::npos) continue;
        std::string text = line.substr(colon + 2);
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
            text.resize(text.size() - 2);
        out.emplace_back(line.substr(level, colon - level), text);
    }
    return out;
}

// Any non-zero status keeps the start-up log, whether or not the main log was opened; each case
// re-initialises and deletes both files so the next case sees neither.
TEST_F(LogContextTest, StartupLogIsKeptAfterAFailedStartOnly) {
    struct Case {
        bool open_main;
        int rc;
        bool kept;
    };
    const Case cases[] = {
        {true, 0, false},  // a good start deletes it
        {false, 3, true},  // options failed: kept with what was logged
        {true, -1, true},  // a later failure closed it with its status
    };
    for (const Case &c : cases) {
        init();
        EXPECT_EQ(log_open_startup(&ctx_), 0);
        // No main log is open yet, so this untargeted message lands in the start-up log.
        EXPECT_EQ(message(nullptr, LOG_LEVEL_ERROR, 21, {u"early"}), 0);
        set_log_file(dir_.file("main.log"));
        if (c.open_main) {
            EXPECT_EQ(log_open_main(&ctx_), 0);
        }
        EXPECT_EQ(log_close_startup(&ctx_, c.rc), 0);
        // Closing clears the target pointer, so later messages have no way to reach the file.
        EXPECT_EQ(ctx_.startup_target, nullptr);
        EXPECT_EQ(exists(startup_), c.kept) << c.rc;
        if (c.kept) {
            EXPECT_TRUE(like(read_log(startup_), default_line("ERROR", "one early")))
                << read_log(startup_);
        }
        // Once closed, nothing reaches the start-up log any more.
        EXPECT_EQ(message(nullptr, LOG_LEVEL_ERROR, 21, {u"late"}), 0);
        if (c.kept) {
            EXPECT_EQ(read_log(startup_).find("late"), std::string::npos);
        }
        EXPECT_EQ(log_shutdown(&ctx_), 0);
        std::filesystem::remove(startup_);
        std::filesystem::remove(dir_.file("main.log"));
    }
}

// like needs the whole file to be the one new line, so the old content must be gone, and the
// start-up log keeps the default layout though the settings ask for "${MSG}".
TEST_F(LogContextTest, StartupLogIsOverwrittenAndIgnoresTheMainTemplate) {
    ASSERT_TRUE(dvx_test::write_file(startup_, "old content"));
    dstr_assign_cstr(&log_template_, "${MSG}");
    init();
    ASSERT_EQ(log_open_startup(&ctx_), 0);
    EXPECT_EQ(log_open_startup(&ctx_), 0);  // already open: nothing more
    message(nullptr, LOG_LEVEL_WARNING, 20);
    EXPECT_TRUE(like(read_log(startup_), default_line("WARNING", "plain"))) << read_log(startup_);
}

TEST_F(LogContextTest, MainLogUsesTheDefaultLayout) {
    init();
    set_log_file(dir_.file("main.log"));
    ASSERT_EQ(log_open_main(&ctx_), 0);
    // The second argument arrives as UTF-16 and must read back as the same character in the
    // decoded log.
    EXPECT_EQ(message(nullptr, LOG_LEVEL_INFO, 22, {u"a", u"\u00e9"}), 0);
    message(nullptr, LOG_LEVEL_DEBUG, 20);  // below INFO: written nowhere
    message(nullptr, 1, 20);
    message(nullptr, LOG_LEVEL_FATAL, 20);
    std::string log = read_log(dir_.file("main.log"));
    std::vector<std::string> lines = lines_of(log);
    // Only the INFO and FATAL messages reach the file, giving two lines.
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_TRUE(like(lines[0], default_line("INFO", "two a \u00e9"))) << lines[0];
    EXPECT_TRUE(like(lines[1], default_line("FATAL", "plain"))) << lines[1];
}

// Catalogue messages end in CR LF though the template has none, while printf text carries only the
// line end in its own format.
TEST_F(LogContextTest, MainLogTemplateFromTheSettings) {
    dstr_assign_cstr(&log_template_, "${LEVEL}|${SOURCE}|${MSG}");
    init();
    set_log_file(dir_.file("main.log"));
    ASSERT_EQ(log_open_main(&ctx_), 0);
    message(nullptr, LOG_LEVEL_ALERT, 21, {u"x"});
    // The global context is not this one: nothing reaches this log.
    EXPECT_EQ(log_printf(nullptr, 0, LOG_LEVEL_INFO, "elsewhere\r\n"), 22);
    // An explicit context bypasses the global one, so this text does reach the log.
    vprintf_to(nullptr, &ctx_, LOG_LEVEL_INFO, "%s=%d\r\n", "n", 4);
    EXPECT_EQ(read_log(dir_.file("main.log")), "ALERT|UPD|one x\r\nINFO|UPD|n=4\r\n");
}

TEST_F(LogContextTest, EmptyLogFileSettingUsesTheDefaultNameInTheCurrentDirectory) {
    std::filesystem::path cwd = std::filesystem::current_path();
    // The relative default name is resolved against the working directory, which is restored
    // before any ASSERT so a failure cannot leave the process inside the test directory.
    std::filesystem::current_path(dir_.path());
    settings_.default_log_file = "dorvinax.log";
    init();
    int rc = log_open_main(&ctx_);
    message(nullptr, LOG_LEVEL_INFO, 20);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(dstr_cstr(log_file_), "dorvinax.log");  // written back
    EXPECT_NE(read_log(default_log_).find("plain"), std::string::npos);
}

struct DirCase {
    const char *relative;  // log file below the test directory
    const char *made;      // directory expected to exist afterwards
};

// Both '\\' and '/' split the log file name into directories, which log_open_main creates;
// "flat.log" needs none, and dir_.file("") names the test directory itself.
TEST_F(LogContextTest, MainLogDirectoryIsCreated) {
    const DirCase cases[] = {
        {"logs\\upd\\x.log", "logs/upd"},
        {"deep/a/b/y.log", "deep/a/b"},
        {"mixed\\c/z.log", "mixed/c"},
        {"flat.log", ""},
    };
    for (const DirCase &c : cases) {
        init();
        set_log_file(dir_.file(c.relative));
        ASSERT_EQ(log_open_main(&ctx_), 0) << c.relative;
        message(nullptr, LOG_LEVEL_INFO, 20);
        std::string native = dir_.file(c.relative);
        // The file is read back through its '/' form, since a backslash is an ordinary character
        // in a POSIX file name.
        std::replace(native.begin(), native.end(), '\\', '/');
        EXPECT_TRUE(std::filesystem::is_directory(dir_.file(c.made))) << c.relative;
        EXPECT_NE(read_log(native).find("plain"), std::string::npos) << c.relative;
        log_shutdown(&ctx_);
    }
}

// Each failure returns -1, leaves main_target null, writes one ERROR line to the start-up log and
// collects its text once; '*' in each expected line absorbs the system's reason text.
TEST_F(LogContextTest, MainLogFailuresAreLoggedAndGiveMinusOne) {
    ASSERT_TRUE(dvx_test::write_file(dir_.file("file"), "x"));
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("adir")));
    struct Case {
        std::string log_file;
        std::string expected;
    };
    const Case cases[] = {
        // The directory cannot be made: its parent is a regular file.
        {dir_.file("file/sub/x.log"),
         default_line("ERROR", "Cannot create directory " + dir_.file("file/sub") + ": *")},
        // The log file is a directory: refused, as anything but a regular file is.
        {dir_.file("adir"), default_line("ERROR", "The log file " + dir_.file("adir") +
                                                      " cannot be used: " + dir_.file("adir") +
                                                      " is not a regular file *")},
        // The file cannot be made: its name is longer than any name can be.
        {dir_.file(std::string(300, 'n')),
         default_line("ERROR", "Cannot open file " + dir_.file(std::string(300, 'n')) + ": *")},
    };
    for (const Case &c : cases) {
        init();
        // The start-up log is opened first so the failure has somewhere to be written.
        ASSERT_EQ(log_open_startup(&ctx_), 0);
        set_log_file(c.log_file);
        EXPECT_EQ(log_open_main(&ctx_), -1) << c.log_file;
        EXPECT_EQ(ctx_.main_target, nullptr);
        EXPECT_TRUE(like(read_log(startup_), c.expected)) << read_log(startup_);
        ASSERT_EQ(arr_count(errors_), 1u);  // collected for the report
        arr_clear(errors_);
        // Closing with -1 keeps the start-up log, so the failure stays readable.
        EXPECT_EQ(log_close_startup(&ctx_, -1), 0);
        EXPECT_TRUE(exists(startup_));
        log_shutdown(&ctx_);
        std::filesystem::remove(startup_);
    }
}

// The file does not exist right after opening, only once the first line is written.
TEST_F(LogContextTest, OpeningTheMainLogLeavesNoTraceUntilWritten) {
    init();
    set_log_file(dir_.file("quiet.log"));
    ASSERT_EQ(log_open_main(&ctx_), 0);
    EXPECT_FALSE(exists(dir_.file("quiet.log")));
    message(nullptr, LOG_LEVEL_INFO, 20);
    EXPECT_TRUE(exists(dir_.file("quiet.log")));
}

TEST_F(LogContextTest, AppendKeepsAnEarlierLogAndOverwriteReplacesIt) {
    // Each pass first writes "first" with overwriting, then reopens with the append setting under
    // test.
    for (uint8_t append : {0, 1}) {
        std::string path = dir_.file("main.log");
        {
            append_ = 0;
            init();
            set_log_file(path);
            ASSERT_EQ(log_open_main(&ctx_), 0);
            message(nullptr, LOG_LEVEL_INFO, 21, {u"first"});
            log_shutdown(&ctx_);
        }
        append_ = append;
        // log_file_ still names path from the first run, so it is not set again.
        init();
        ASSERT_EQ(log_open_main(&ctx_), 0);
        message(nullptr, LOG_LEVEL_INFO, 21, {u"second"});
        std::string log = read_log(path);
        EXPECT_EQ(log.find("one first") != std::string::npos, append == 1) << log;
        EXPECT_NE(log.find("one second"), std::string::npos);
        EXPECT_EQ(log.find("\xFF\xFE"), std::string::npos);  // one mark only, at the start
        log_shutdown(&ctx_);
        std::filesystem::remove(path);
    }
}

// Only rotate_ set with no_selfupdate_ off moves the older file, unchanged, to the ".001" name;
// the new log must then hold just the one new line, since like matches the whole text.
TEST_F(LogContextTest, RotationAtOpenUnlessSelfUpdateIsOff) {
    struct Case {
        uint8_t rotate;
        uint8_t no_selfupdate;
        bool rotated;
    };
    const Case cases[] = {{0, 0, false}, {1, 0, true}, {1, 1, false}, {0, 1, false}};
    for (const Case &c : cases) {
        std::string path = dir_.file("rot.log");
        ASSERT_TRUE(dvx_test::write_file(path, "older run"));
        rotate_ = c.rotate;
        no_selfupdate_ = c.no_selfupdate;
        append_ = 1;
        init();
        set_log_file(path);
        ASSERT_EQ(log_open_main(&ctx_), 0);
        message(nullptr, LOG_LEVEL_INFO, 20);
        std::string backup;
        EXPECT_EQ(dvx_test::read_file(path + ".001", &backup), c.rotated);
        if (c.rotated) {
            EXPECT_EQ(backup, "older run");
            EXPECT_TRUE(like(read_log(path), default_line("INFO", "plain")));
        }
        log_shutdown(&ctx_);
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".001");
    }
}

// Each target takes size_ when it opens: the start-up log opened while it was 0, the main log
// after it became 200. Six lines overrun 200 bytes and rotate the main log to ".001", while the
// start-up log, with limit 0, gets no ".001".
TEST_F(LogContextTest, SizeLimitIsTheOneSetWhenEachLogOpens) {
    init();
    ASSERT_EQ(log_open_startup(&ctx_), 0);  // limit still 0
    size_ = 200;
    set_log_file(dir_.file("main.log"));
    ASSERT_EQ(log_open_main(&ctx_), 0);
    // The casts reach the file target's internal fields from logtarget_int.h.
    EXPECT_EQ(reinterpret_cast<LogFileTarget *>(ctx_.startup_target)->max_size, 0);
    EXPECT_EQ(reinterpret_cast<LogFileTarget *>(ctx_.main_target)->max_size, 200);
    for (int i = 0; i < 6; ++i) message(nullptr, LOG_LEVEL_INFO, 20);
    EXPECT_TRUE(exists(dir_.file("main.log.001")));
    EXPECT_FALSE(exists(startup_ + ".001"));
}

// Console targets receive a message only when it names them and are kept off the broadcast list;
// quiet_ silences the console target while the logs still get the message.
TEST_F(LogContextTest, ConsoleTargetsWriteOnlyWhenNamedAndNotWhenQuiet) {
    init();
    set_log_file(dir_.file("main.log"));
    ASSERT_EQ(log_open_main(&ctx_), 0);
    ASSERT_EQ(log_open_stdout(&ctx_), 0);
    ASSERT_EQ(log_open_stderr(&ctx_), 0);
    EXPECT_EQ(ctx_.stdout_target->layout, ctx_.console_layout);  // one shared "${MSG}" layout
    EXPECT_EQ(ctx_.stderr_target->layout, ctx_.console_layout);
    EXPECT_EQ(arr_count(ctx_.broadcast), 1u);  // the main log only

    std::string out;
    std::string err;
    {
        // Each Capture collects what is written to descriptor 1 or 2 until stop; the braces end
        // both before any assertion prints.
        Capture o(1, dir_.file("stdout.txt"));
        Capture e(2, dir_.file("stderr.txt"));
        message(ctx_.stdout_target, LOG_LEVEL_INFO, 21, {u"to stdout"});
        message(ctx_.stderr_target, LOG_LEVEL_ERROR, 21, {u"to stderr"});
        message(nullptr, LOG_LEVEL_INFO, 21, {u"to the logs"});
        // printf text gets no extra line end: "%d%%\n" arrives as "0%\n", while catalogue messages
        // get CR LF.
        vprintf_to(ctx_.stdout_target, &ctx_, LOG_LEVEL_INFO, "%d%%\n", 0);
        log_printf(nullptr, 0, LOG_LEVEL_INFO, "ignored\n");  // global context: not set up
        message(ctx_.stdout_target, LOG_LEVEL_DEBUG, 20);     // below INFO
        quiet_ = 1;
        EXPECT_EQ(message(ctx_.stdout_target, LOG_LEVEL_INFO, 21, {u"quiet"}), 0);
        message(nullptr, LOG_LEVEL_INFO, 21, {u"still logged"});
        out = o.stop();
        err = e.stop();
    }
    EXPECT_EQ(out, "one to stdout\r\n0%\n");
    EXPECT_EQ(err, "one to stderr\r\n");
    std::string log = read_log(dir_.file("main.log"));
    EXPECT_NE(log.find("one to the logs"), std::string::npos);
    EXPECT_NE(log.find("one still logged"), std::string::npos);
    EXPECT_EQ(log.find("to stdout"), std::string::npos);
    EXPECT_EQ(errors_->count, 0u);  // named targets collect nothing
}

struct CollectCase {
    bool to_stdout;
    int level;
    int32_t id;
    bool collected;
};

// Only untargeted ERROR messages are collected; FATAL, ALERT and WARNING are not, nor an ERROR
// sent to a named target. Id 99 has no catalogue entry, so its empty text is what is collected.
TEST_F(LogContextTest, ErrorTextsAreCollectedForTheReport) {
    const CollectCase cases[] = {
        {false, LOG_LEVEL_ERROR, 21, true},
        {false, LOG_LEVEL_ERROR, 99, true},  // no text: the empty text is collected
        {false, LOG_LEVEL_FATAL, 21, false},
        {false, LOG_LEVEL_ALERT, 21, false},
        {false, LOG_LEVEL_WARNING, 21, false},
        {true, LOG_LEVEL_ERROR, 21, false},
    };
    init();
    ASSERT_EQ(log_open_stdout(&ctx_), 0);
    for (const CollectCase &c : cases) {
        arr_clear(errors_);
        {
            // Captured so the stdout case writes into a file instead of the test's own output.
            Capture o(1, dir_.file("stdout.txt"));
            message(c.to_stdout ? ctx_.stdout_target : nullptr, c.level, c.id, {u"x"});
        }
        ASSERT_EQ(arr_count(errors_), c.collected ? 1u : 0u) << c.level << " " << c.id;
        if (c.collected) {
            EXPECT_EQ(collected(errors_)[0], c.id == 21 ? "one x" : "");
        }
    }
    // Collection can be switched off, and a missing list collects nothing.
    arr_clear(errors_);
    // no_collect stops collection even while the list exists.
    ctx_.no_collect = 1;
    message(nullptr, LOG_LEVEL_ERROR, 21, {u"x"});
    ctx_.no_collect = 0;
    StrArray *list = errors_;
    // First the list pointer the settings point at is null, then the settings' pointer itself;
    // neither case collects anything.
    errors_ = nullptr;
    message(nullptr, LOG_LEVEL_ERROR, 21, {u"x"});
    settings_.error_list = nullptr;
    message(nullptr, LOG_LEVEL_ERROR, 21, {u"x"});
    // Restored so TearDown frees the list.
    errors_ = list;
    EXPECT_EQ(arr_count(errors_), 0u);
}

// Of report types 0 to 6 and -1, four produce lines, at INFO, WARNING, ERROR and FATAL in that
// order, and exactly one text is collected.
TEST_F(LogContextTest, LibraryReportsMapToLevels) {
    init();
    set_log_file(dir_.file("main.log"));
    ASSERT_EQ(log_open_main(&ctx_), 0);
    const char16_t *args[] = {u"r", nullptr};
    for (int type : {0, 1, 2, 3, 4, 5, 6, -1}) {
        log_report_message(&ctx_, 0, type, 510, 21, args);
    }
    std::string log = read_log(dir_.file("main.log"));
    std::vector<std::string> levels;
    for (const auto &[level, text] : entries_of(log)) {
        EXPECT_EQ(text, "one r");
        levels.push_back(level);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARNING", "ERROR", "FATAL"}));
    EXPECT_EQ(collected(errors_), std::vector<std::string>{"one r"});  // type 4 only
}

// log_error_printf works on the global context, so ctx_ is copied into it and the saved copy put
// back before TearDown shuts ctx_ down; the text holding %s and %n is an argument, not the format,
// so it is logged at ERROR and collected exactly, CR LF included.
TEST_F(LogContextTest, PrintfLoggingCollectsAndKeepsTextVerbatim) {
    init();
    set_log_file(dir_.file("main.log"));
    ASSERT_EQ(log_open_main(&ctx_), 0);
    LogContext *global = log_global_context();
    LogContext saved = *global;
    *global = ctx_;  // the error printer works on the global context
    // Only a non-negative result is required here.
    int rc = log_error_printf("%s\r\n", "bad option --x=100%s %n");
    log_printf(nullptr, 0, LOG_LEVEL_WARNING, "w %d\r\n", 5);
    *global = saved;
    EXPECT_GE(rc, 0);
    EXPECT_EQ(collected(errors_), std::vector<std::string>{"bad option --x=100%s %n\r\n"});
    std::string log = read_log(dir_.file("main.log"));
    EXPECT_NE(log.find(": ERROR: bad option --x=100%s %n\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": WARNING: w 5\r\n"), std::string::npos) << log;
}

int g_calls = 0;
std::string g_seen;
// Counts calls and records the latest text, flag and level, joined by '/'.
void record(DynString *text, int flag, int level) {
    ++g_calls;
    g_seen =
        std::string(dstr_cstr(*text)) + "/" + std::to_string(flag) + "/" + std::to_string(level);
}

// With flag 0 the callback is not called; flag 3 gives "one c/3/2", 2 being INFO, and log_printf
// through the global context with flag 7 at ERROR gives level 5.
TEST_F(LogContextTest, CallbackGetsUntargetedMessagesWithAFlag) {
    settings_.callback = record;
    init();
    g_calls = 0;
    const char16_t *args[] = {u"c", nullptr};
    log_message_wide(nullptr, &ctx_, 0, LOG_LEVEL_INFO, 0, 21, args);
    EXPECT_EQ(g_calls, 0);
    log_message_wide(nullptr, &ctx_, 3, LOG_LEVEL_INFO, 0, 21, args);
    EXPECT_EQ(g_seen, "one c/3/2");
    LogContext *global = log_global_context();
    LogContext saved = *global;
    *global = ctx_;
    log_printf(nullptr, 7, LOG_LEVEL_ERROR, "p%d", 1);
    *global = saved;
    EXPECT_EQ(g_seen, "p1/7/5");
    EXPECT_EQ(g_calls, 2);
}

// The narrow arguments are UTF-8 and are converted before formatting; log_message takes a count
// followed by that many strings. Both failing calls return 22 and log nothing, so the file holds
// seven INFO lines and no ERROR text is collected.
TEST_F(LogContextTest, GlobalMessageCallsConvertTheirArguments) {
    init();
    set_log_file(dir_.file("main.log"));
    ASSERT_EQ(log_open_main(&ctx_), 0);
    LogContext *global = log_global_context();
    LogContext saved = *global;
    *global = ctx_;
    EXPECT_EQ(log_message0(nullptr, 0, LOG_LEVEL_INFO, 0, kPlain), 0);
    EXPECT_EQ(log_message1(nullptr, 0, LOG_LEVEL_INFO, 0, kOne, "1"), 0);
    EXPECT_EQ(log_message2(nullptr, 0, LOG_LEVEL_INFO, 0, kTwo, "1", "2"), 0);
    EXPECT_EQ(log_message3(nullptr, 0, LOG_LEVEL_INFO, 0, kThree, "1", "2", "3"), 0);
    EXPECT_EQ(log_message4(nullptr, 0, LOG_LEVEL_INFO, 0, kFour, "1", "2", "3", "4"), 0);
    EXPECT_EQ(log_message(nullptr, 0, LOG_LEVEL_INFO, 0, 22, 2, "a", "b"), 0);
    EXPECT_EQ(log_message(nullptr, 0, LOG_LEVEL_INFO, 0, 21, 1, "\xC3\xA9t\xC3\xA9"), 0);
    // A NULL argument drops the message with its conversion code.
    EXPECT_EQ(log_message2(nullptr, 0, LOG_LEVEL_ERROR, 0, kTwo, "a", nullptr), 22);
    EXPECT_EQ(log_message(nullptr, 0, LOG_LEVEL_ERROR, 0, 22, -1), 22);
    *global = saved;
    EXPECT_EQ(arr_count(errors_), 0u);
    std::string log = read_log(dir_.file("main.log"));
    std::vector<std::string> texts;
    for (const auto &[level, text] : entries_of(log)) {
        EXPECT_EQ(level, "INFO");
        texts.push_back(text);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"plain", "one 1", "two 1 2", "three 1 2 3", "four 1 2 3 4",
                                        "two a b", "one \xC3\xA9t\xC3\xA9"}));
}

// A zero-filled context is refused with 22 by every call, and so are a null context and null
// settings.
TEST_F(LogContextTest, UninitialisedContextRefusesEverything) {
    LogContext empty{};
    const char16_t *args[] = {nullptr};
    EXPECT_EQ(log_open_startup(&empty), 22);
    EXPECT_EQ(log_open_stdout(&empty), 22);
    EXPECT_EQ(log_open_stderr(&empty), 22);
    EXPECT_EQ(log_open_main(&empty), 22);
    EXPECT_EQ(log_close_startup(&empty, 0), 22);
    EXPECT_EQ(log_message_wide(nullptr, &empty, 0, 5, 0, 20, args), 22);
    EXPECT_EQ(log_report_message(&empty, 0, 4, 0, 20, args), 22);
    EXPECT_EQ(log_shutdown(&empty), 22);
    EXPECT_EQ(log_shutdown(nullptr), 22);
    EXPECT_EQ(log_init(nullptr, &settings_), 22);
    EXPECT_EQ(log_init(&empty, nullptr), 22);
    EXPECT_EQ(log_open_stdout(nullptr), 22);

    init();
    // Shutdown clears settings, so every later call sees an uninitialised context.
    EXPECT_EQ(log_shutdown(&ctx_), 0);
    EXPECT_EQ(log_shutdown(&ctx_), 22);  // a second shutdown has nothing left
    EXPECT_EQ(ctx_.settings, nullptr);
    EXPECT_EQ(log_open_main(&ctx_), 22);
}

TEST_F(LogContextTest, InitialisingTwiceReleasesTheFirstTargets) {
    init();
    ASSERT_EQ(log_open_startup(&ctx_), 0);
    ASSERT_EQ(log_open_stdout(&ctx_), 0);
    init();  // nothing of the first set-up is left behind (checked by the leak checker)
    // The second init leaves both target slots empty until they are opened again.
    EXPECT_EQ(ctx_.startup_target, nullptr);
    EXPECT_EQ(ctx_.stdout_target, nullptr);
    EXPECT_EQ(log_open_startup(&ctx_), 0);
}

// Once closed, the start-up log is gone for good: reopening gives 22, while a second close still
// returns 0.
TEST_F(LogContextTest, StartupLogCannotBeReopenedOnceClosed) {
    init();
    ASSERT_EQ(log_open_startup(&ctx_), 0);
    ASSERT_EQ(log_close_startup(&ctx_, 0), 0);
    EXPECT_EQ(log_open_startup(&ctx_), 22);
    EXPECT_EQ(log_close_startup(&ctx_, 0), 0);  // again: nothing left to close
}

// Runs in the death-test child: exiting with 7 shows the process got through log_init and
// log_shutdown, while a missing catalogue ends it with 255 before that.
void init_and_exit(LogSettings *settings) {
    LogContext ctx{};
    log_init(&ctx, settings);
    log_shutdown(&ctx);
    std::exit(7);
}

void init_in_and_exit(LogSettings *settings, const std::string &dir) {
    // The directory changes only in the child; exit code 9 tells a failed chdir apart from both
    // expected codes.
    if (chdir(dir.c_str()) != 0) std::exit(9);
    init_and_exit(settings);
}

// The program opens the catalogue by its bare name in its own directory; the
// message says which file that was.
TEST_F(LogContextTest, MissingCatalogueIsNamedByItsFullPath) {
    // The expected text is a regular expression: "\\." matches a literal dot and '$' anchors the
    // end after the newline.
    settings_.message_file = "dorvinax_msg.dxr";
    EXPECT_EXIT(init_in_and_exit(&settings_, dir_.path()), ::testing::ExitedWithCode(255),
                "Cannot open file " + dir_.file("dorvinax_msg.dxr") +
                    "\\. Reason: Path does not exist\\.\n$");
}

TEST_F(LogContextTest, MissingCatalogueEndsTheProcess) {
    std::string missing = dir_.file("none.dxr");
    settings_.message_file = missing.c_str();
    EXPECT_EXIT(init_and_exit(&settings_), ::testing::ExitedWithCode(255),
                "Cannot open file " + missing + "\\. Reason: Path does not exist\\.\n$");
    // With the real catalogue back, the child exits with 7, and the empty pattern accepts any
    // standard error output.
    settings_.message_file = catalogue_.c_str();
    EXPECT_EXIT(init_and_exit(&settings_), ::testing::ExitedWithCode(7), "");
}

}  // namespace
