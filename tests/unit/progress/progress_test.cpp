// Tests of the console progress line and the host callbacks against a real log context
// with the product's message catalogue: line text, redraw pacing, erasing, message levels,
// program output routing and the interrupt answer of the file callbacks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/foundation_env.h"

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "logging/logcontext.h"
#include "logging/logtarget.h"
#include "logging/startup.h"
#include "sys/codec.h"
#include "tests/support/capture.h"
#include "tests/support/dstr.h"
#include "tests/support/tempdir.h"
#include "tests/unit/msgcat/catalogue_builder.h"
#include "updater/app_context.h"
#include "updater/progress.h"
#include "updater/progress_int.h"

namespace {

using dvx_test::Capture;

// Keeping the registration result in a namespace-scope constant makes it run during static
// initialisation, so the environment is in place before any test starts.
const ::testing::Environment *const g_env = dvx_test::register_foundation_environment();

// The fake system: a settable clock and console.
int64_t g_now = 0;
int g_columns = 79;  // as the query reports: the width minus one
int g_rows = 24;
bool g_console_ok = true;
// Returns the settable clock. The tests count it in microseconds, so a step of 200'000 is one
// redraw interval in the pacing test.
int64_t fake_now() {
    return g_now;
}
// Null checks let a caller ask for only one dimension. With g_console_ok false it returns nonzero
// and writes neither output, which makes progress_init fall back to 120 by 40.
int fake_console(int *columns, int *rows) {
    if (!g_console_ok) return 25;
    if (columns != nullptr) *columns = g_columns;
    if (rows != nullptr) *rows = g_rows;
    return 0;
}
// SetUp installs this table through progress_set_system and TearDown puts the previous one back;
// stdout_is_terminal is left null.
const ProgressSystem kFake = {
    .now = fake_now, .console_size = fake_console, .stdout_is_terminal = nullptr};

// Skips the file's first two bytes and decodes the rest as UTF-16LE. A missing file, or one
// shorter than two bytes, gives "", which is what the tests compare against when nothing was
// logged.
std::string utf16_file_text(const std::string &path) {
    std::string bytes;
    if (!dvx_test::read_file(path, &bytes) || bytes.size() < 2) return "";
    return dvx_test::from_utf16le(bytes.substr(2));
}

// A FileProgress whose strings live with it.
struct Progress {
    std::u16string url = u"http://127.0.0.1/dir/file.vdf";
    std::u16string local = u"/tmp/dl/file.vdf";
    apr_xml_elem *element = reinterpret_cast<apr_xml_elem *>(0x1);  // only tested for NULL
    // fp is zero-initialised, so counts, sizes and reused are 0 unless a test sets them.
    FileProgress fp{};
    // The pointers are set on every call, not at construction, because tests reassign url and
    // local (for example p.url = c.url). That can move the string buffers, so data() must be read
    // after the last assignment.
    const FileProgress *get() {
        fp.url = url.data();
        fp.local_path = local.data();
        fp.file_element = element;
        return &fp;
    }
};

class ProgressTest : public ::testing::Test {
   protected:
    // The fake clock and console are globals shared by all tests, so each test resets them here.
    // progress_set_system must run before progress_init, because init reads the console size
    // through the installed system.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        g_now = 0;
        g_columns = 79;
        g_rows = 24;
        g_console_ok = true;
        previous_ = progress_set_system(&kFake);
        app_signals.interrupted = 0;
        // AppContext{} clears state left by the previous test, such as progress_erased. The
        // DynString fields are then set to the empty block rather than left as zero bytes.
        context_ = AppContext{};
        context_.app.update_dir = dstr_empty_block;
        context_.app.product_file = dstr_empty_block;
        context_.app.product_info_file = dstr_empty_block;
        context_.app.product_name_file = dstr_empty_block;
        context_.app.local_product_info_file = dstr_empty_block;
        ASSERT_EQ(progress_init(&context_.app.progress), 0);
    }
    // The log is shut down first because settings_ still points at errors_, log_file_ and
    // log_template_, which are released only afterwards. The previous system is restored last.
    void TearDown() override {
        log_shutdown(log_global_context());
        progress_free(&context_.app.progress);
        arr_destroy(errors_);
        dstr_release(&log_file_);
        dstr_release(&log_template_);
        progress_set_system(previous_);
        app_signals.interrupted = 0;
    }

    // Opens the global log context on catalogue with both console targets and a main log
    // whose lines are "LEVEL: text".
    void open_logs(const std::string &catalogue = DVX_MESSAGE_CATALOGUE) {
        // Kept as members because settings_ stores their c_str() pointers, and these must stay
        // valid for as long as the log context is open.
        catalogue_ = catalogue;
        main_log_ = dir_.file("dorvinax.log");
        startup_ = dir_.file("dorvinax_startup.log");
        errors_ = arr_str_new(0);
        dstr_assign_cstr(&log_file_, main_log_.c_str());
        // With this template, each main-log line reads "LEVEL: text", for example "INFO: > a",
        // which the expectations below spell out.
        dstr_assign_cstr(&log_template_, "${LEVEL}: ${MSG}");
        settings_ = LogSettings{};
        // Fixture fields are passed by address, so a test can change them after open_logs.
        // QuietDrawsNothing sets quiet_ to 1 after the log is opened.
        settings_.error_list = &errors_;
        settings_.quiet = &quiet_;
        settings_.log_append = &append_;
        settings_.log_rotate = &rotate_;
        settings_.log_file_size = &size_;
        // Points into context_.settings, so NoSelfupdateKeepsTheLine changes the same flag the log
        // sees.
        settings_.no_selfupdate = &context_.settings.no_selfupdate;
        settings_.log_template = &log_template_;
        settings_.log_file = &log_file_;
        settings_.message_file = catalogue_.c_str();
        settings_.default_log_file = main_log_.c_str();
        settings_.startup_log_file = startup_.c_str();
        settings_.source = "UPD";
        // log_init must succeed before the stdout, stderr and main targets are opened on the same
        // global context.
        ASSERT_EQ(log_init(log_global_context(), &settings_), 0);
        ASSERT_EQ(log_open_stdout(log_global_context()), 0);
        ASSERT_EQ(log_open_stderr(log_global_context()), 0);
        ASSERT_EQ(log_open_main(log_global_context()), 0);
    }
    std::string main_log() { return utf16_file_text(main_log_); }
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        // Copies the collected error messages out of the StrArray, in order, so they can be
        // compared as a vector.
        for (size_t i = 0; i < arr_count(errors_); ++i) out.push_back(arr_str_get_cstr(errors_, i));
        return out;
    }
    std::string out_path() { return dir_.file("stdout.txt"); }

    dvx_test::TempDir dir_;
    AppContext context_{};
    const ProgressSystem *previous_ = nullptr;
    std::string catalogue_, main_log_, startup_;
    StrArray *errors_ = nullptr;
    DynString log_file_ = dstr_empty_block;
    DynString log_template_ = dstr_empty_block;
    // All zero, so quiet output, log append and rotation start off and the size setting is 0.
    uint8_t quiet_ = 0, append_ = 0, rotate_ = 0;
    int64_t size_ = 0;
    LogSettings settings_{};
};

// progress_init stores the reported width as is (79, not 80), unlike progress_load_formats and
// progress_render, which add one.
TEST_F(ProgressTest, InitStoresTheConsoleSizeAsReportedAndTheDefaults) {
    EXPECT_EQ(context_.app.progress.width, 79);
    EXPECT_EQ(context_.app.progress.height, 24);
    EXPECT_STREQ(dstr_cstr(context_.app.progress.fmt_item), "[%d/%d %s %d (%d%%)]");
    EXPECT_STREQ(dstr_cstr(context_.app.progress.fmt_eta_dhms), "%lid %lih %lim %lis");
    // Freed before re-initialising so the second progress_init does not overwrite live strings.
    progress_free(&context_.app.progress);
    g_console_ok = false;  // standard output is no console
    ASSERT_EQ(progress_init(&context_.app.progress), 0);
    EXPECT_EQ(context_.app.progress.width, 120);
    EXPECT_EQ(context_.app.progress.height, 40);
    // A null state is rejected with a nonzero code instead of being dereferenced.
    EXPECT_EQ(progress_init(nullptr), 22);
}

TEST_F(ProgressTest, ProductCatalogueFormatsEqualTheBuiltInOnes) {
    open_logs();
    // progress_load_formats queries the console again and stores the reported 99 plus one.
    g_columns = 99;
    ProgressState &s = context_.app.progress;
    ASSERT_EQ(progress_load_formats(&s), 0);
    EXPECT_EQ(s.width, 100);
    EXPECT_STREQ(dstr_cstr(s.fmt_percent), "%.0f%%");
    EXPECT_STREQ(dstr_cstr(s.fmt_item), "[%d/%d %s %d (%d%%)]");
    EXPECT_STREQ(dstr_cstr(s.fmt_speed), "%.0f kB/s %s");
    EXPECT_STREQ(dstr_cstr(s.fmt_eta_dhms), "%lid %lih %lim %lis");
    EXPECT_STREQ(dstr_cstr(s.fmt_eta_hms), "%lih %lim %lis");
    EXPECT_STREQ(dstr_cstr(s.fmt_eta_ms), "%lim %lis");
    EXPECT_STREQ(dstr_cstr(s.fmt_eta_s), "%lis");
}

// Entries 2032 to 2035 replace the built-in forms: each %N is rewritten to the directive type the
// line passes. For 2035, "%1 T. %2 h %3 min %4 s" becomes four %li fields, and the shorter forms
// drop leading groups: "%li h %li min %li s", then "%li min %li s", then "%li s".
TEST_F(ProgressTest, CatalogueFormatsAreCheckedAndCut) {
    // 2033 reads a string where the line passes a number: kept as built in.
    std::string path = cattest::build_catalogue(dir_, "cat",
                                                "0\t2\tM0\tCannot open file %1: %2\n"
                                                "9\t2\tM9\tCannot create directory %1: %2\n"
                                                "2032\t1\tM2032\t%1 done\n"
                                                "2033\t1\tM2033\t<%1> %%s\n"
                                                "2034\t2\tM2034\t%2 at %1 KiB/s\n"
                                                "2035\t4\tM2035\t%1 T. %2 h %3 min %4 s\n");
    // build_catalogue returns an empty path when it cannot write the catalogue.
    ASSERT_FALSE(path.empty());
    open_logs(path);
    ProgressState &s = context_.app.progress;
    ASSERT_EQ(progress_load_formats(&s), 0);
    // "%1 done" with %1 replaced by the percentage directive "%.0f%%".
    EXPECT_STREQ(dstr_cstr(s.fmt_percent), "%.0f%% done");
    EXPECT_STREQ(dstr_cstr(s.fmt_item), "[%d/%d %s %d (%d%%)]");
    // The speed and the remaining time swapped places: rejected.
    EXPECT_STREQ(dstr_cstr(s.fmt_speed), "%.0f kB/s %s");
    EXPECT_STREQ(dstr_cstr(s.fmt_eta_dhms), "%li T. %li h %li min %li s");
    EXPECT_STREQ(dstr_cstr(s.fmt_eta_hms), "%li h %li min %li s");
    EXPECT_STREQ(dstr_cstr(s.fmt_eta_ms), "%li min %li s");
    EXPECT_STREQ(dstr_cstr(s.fmt_eta_s), "%li s");
}

// This catalogue holds no entries 2032 to 2035. So the -1 can only come from the remaining-time
// form set on the state just below, which has no groups to cut away.
TEST_F(ProgressTest, RemainingTimeTextWithoutGroupsFailsTheLoad) {
    ProgressState &s = context_.app.progress;
    // A remaining-time form with a single group cannot be cut into the three shorter forms.
    dstr_assign_cstr(&s.fmt_eta_dhms, "%lis total");
    open_logs(cattest::build_catalogue(dir_, "c2",
                                       "0\t2\tM0\tCannot open file %1: %2\n"
                                       "9\t2\tM9\tCannot create directory %1: %2\n"));
    EXPECT_EQ(progress_load_formats(&s), -1);
    EXPECT_STREQ(dstr_cstr(s.fmt_eta_hms), "%lih %lim %lis");  // untouched after the failure
}

// One case: a printf format, the argument kinds it is handed as one letter each (f, i or s, in
// order), and whether progress_format_matches should accept it.
struct FormatCase {
    const char *format;
    const char *signature;
    bool ok;
};

// Each directive must take exactly the next letter of the signature, and the counts must agree
// both ways ("%d %d" against "i" and "%d" against "ii" both fail). %% is literal text and a
// trailing lone % fails. The l and h size prefixes pass for i and s, but %ls, *, I64 and %n are
// refused.
TEST(ProgressFormat, DirectivesMustTakeTheArgumentsPassed) {
    const FormatCase cases[] = {
        {"%.0f%%", "f", true},
        {"[%d/%d %s %d (%d%%)]", "iisii", true},
        {"%lid %lih %lim %lis", "iiii", true},
        {"%-5.2f kB/s %hs", "fs", true},
        {"%d", "f", false},
        {"%s", "i", false},
        {"%*d", "i", false},
        {"%ls", "s", false},
        {"%I64d", "i", false},
        {"%n", "i", false},
        {"%d %d", "i", false},
        {"%d", "ii", false},
        {"no directives %%", "", true},
        {"trailing %", "", false},
    };
    for (const FormatCase &c : cases) {
        EXPECT_EQ(progress_format_matches(c.format, c.signature), c.ok) << c.format;
    }
}

// One rendering case: the fake console width, the FileProgress counts, and the expected line cut
// into the part before the space padding and the right-aligned tail.
struct LineCase {
    const char *what;
    int columns;  // as the console query reports
    const char16_t *url;
    uint64_t file_index, file_count, file_size, file_done, total_size, total_done;
    // Elapsed time in microseconds from the start of the transfer to the moment the line is drawn.
    int64_t elapsed_us;
    const char *left;  // the text before the padding
    const char *tail;  // the text that ends in column width - 1
};

// The tail's speed is total_bytes_done divided by whole elapsed seconds and by 1024. The "speed
// over whole seconds" case shows it: 2'999'999 us counts as 2 s, and 5120 / 2 / 1024 gives "2
// kB/s". The remaining time is remaining bytes over that rate in whole seconds, (10240 - 5120) /
// 2560 = 2 s. Hours appear only above 3600 s and minutes only above 60 s, so 3600 s shows as "60m
// 0s". A zero rate or overshoot shows "0s".
TEST_F(ProgressTest, LineTextAtGivenCountsSpeedsAndWidths) {
    const LineCase cases[] = {
        {"full line", 79, u"http://127.0.0.1/dir/file.vdf", 0, 3, 1000, 500, 4000, 1024, 1'500'000,
         "26% [0/3 file.vdf 1000 (50%)]", "1 kB/s 2s"},
        {"no byte yet", 79, u"http://127.0.0.1/a.dat", 1, 2, 0, 0, 4000, 0, 5'000'000,
         "0% [1/2 a.dat 0 (0%)]", "0 kB/s 0s"},
        {"exactly an hour", 79, u"x/b", 0, 1, 10, 5, 3601, 1, 1'000'000, "0% [0/1 b 10 (50%)]",
         "0 kB/s 60m 0s"},
        {"an hour and a second", 79, u"x/b", 0, 1, 10, 5, 3602, 1, 1'000'000, "0% [0/1 b 10 (50%)]",
         "0 kB/s 1h 0m 1s"},
        {"exactly a minute", 79, u"x/b", 0, 1, 10, 5, 61, 1, 1'000'000, "2% [0/1 b 10 (50%)]",
         "0 kB/s 60s"},
        {"a minute and a second", 79, u"x/b", 0, 1, 10, 5, 62, 1, 1'000'000, "2% [0/1 b 10 (50%)]",
         "0 kB/s 1m 1s"},
        {"over a day", 79, u"x/b", 0, 1, 10, 5, 86402, 1, 1'000'000, "0% [0/1 b 10 (50%)]",
         "0 kB/s 1d 0h 0m 1s"},
        {"speed over whole seconds", 79, u"x/c", 2, 5, 2048, 2048, 10240, 5120, 2'999'999,
         "50% [2/5 c 2048 (100%)]", "2 kB/s 2s"},
        {"more received than announced", 79, u"x/c", 0, 1, 10, 10, 4000, 5000, 1'000'000,
         "125% [0/1 c 10 (100%)]", "5 kB/s 0s"},
        {"narrower than the percentage", 3, u"x/c", 0, 1, 10, 5, 100, 50, 1'000'000, "50%", ""},
        {"a name that does not fit", 29, u"x/a-rather-long-file-name.vdf", 0, 1, 10, 5, 100, 50,
         1'000'000, "50%", ""},
        {"an item without room for the tail", 29, u"x/d", 0, 1, 10, 5, 100, 50, 1'000'000,
         "50% [0/1 d 10 (50%)]", ""},
    };
    // The cases are drawn in a loop, and only g_columns and the FileProgress change from one case
    // to the next.
    open_logs();
    for (const LineCase &c : cases) {
        g_columns = c.columns;
        Progress p;
        p.url = c.url;
        p.fp.file_index = c.file_index;
        p.fp.file_count = c.file_count;
        p.fp.file_size = c.file_size;
        p.fp.file_bytes_done = c.file_done;
        p.fp.total_size = c.total_size;
        p.fp.total_bytes_done = c.total_done;
        // progress_render takes the elapsed time as last_redraw minus start_time, so these two set
        // it without the clock.
        context_.app.progress.start_time = 1'000'000;
        context_.app.progress.last_redraw = 1'000'000 + c.elapsed_us;
        Capture out(1, out_path());
        // In the full-line case, 1024 of 4000 is 25.6%, printed as "26%". The file is 500 of 1000
        // (50%). The item shows file_index as given (0), and the file name is the URL's last path
        // segment.
        progress_render(p.get(), &context_.app);
        std::string text = out.stop();
        std::string tail = c.tail;
        std::string expected = c.left;
        // The padding puts the tail's last character in column `columns`. For the full line: 79 -
        // 9 - 29 = 41 spaces. The "item without room" case has a 20-character left part and a
        // 9-character tail that together fill all 29 columns, and the tail is dropped there.
        expected.append(static_cast<size_t>(c.columns) - tail.size() - expected.size(), ' ');
        expected = "\r" + expected + tail;
        EXPECT_EQ(text, expected) << c.what;
        // Each render queries the console again and stores the reported width plus one.
        EXPECT_EQ(context_.app.progress.width, c.columns + 1) << c.what;
    }
}

// The catalogue percentage "50% done" exactly fills 8 columns. So the line falls back to the fixed
// "%.0f%%" form, "50%", padded with 5 spaces to 8 columns.
TEST_F(ProgressTest, NarrowConsoleShowsThePercentageInTheFixedFormat) {
    open_logs();
    dstr_assign_cstr(&context_.app.progress.fmt_percent, "%.0f%% done");
    g_columns = 8;  // "50% done" leaves no room
    Progress p;
    p.fp.total_size = 100;
    p.fp.total_bytes_done = 50;
    Capture out(1, out_path());
    progress_render(p.get(), &context_.app);
    EXPECT_EQ(out.stop(), "\r50%     ");
}

// quiet_ is changed after open_logs and is read through the settings pointer. Neither rendering
// nor erasing writes anything, even with show_progress on.
TEST_F(ProgressTest, QuietDrawsNothing) {
    open_logs();
    quiet_ = 1;
    Progress p;
    Capture out(1, out_path());
    progress_render(p.get(), &context_.app);
    context_.app.show_progress = 1;
    progress_erase_line(&context_.app);
    EXPECT_EQ(out.stop(), "");
}

// Begin draws at once. Progress redraws only when at least 200'000 us have passed since
// last_redraw, so 199'999 is skipped and 200'000 draws. End draws regardless. A file with no XML
// element, or one marked reused, is never drawn. The capture therefore holds exactly three
// carriage returns.
TEST_F(ProgressTest, RedrawsArePacedAndOnlyModuleFilesAreDrawn) {
    open_logs();
    context_.app.show_progress = 1;
    Progress module;
    Progress index;
    index.element = nullptr;
    Progress reused;
    reused.fp.reused = 1;
    Capture out(1, out_path());
    g_now = 10'000'000;
    EXPECT_EQ(progress_on_file_begin(module.get(), &context_), 0);  // draws
    EXPECT_EQ(context_.app.progress.last_redraw, 10'000'000);
    g_now += 199'999;
    EXPECT_EQ(progress_on_file_progress(module.get(), &context_), 0);  // too soon
    g_now += 1;
    EXPECT_EQ(progress_on_file_progress(module.get(), &context_), 0);  // draws
    EXPECT_EQ(context_.app.progress.last_redraw, 10'200'000);
    g_now += 1;
    EXPECT_EQ(progress_on_file_end(module.get(), &context_), 0);  // always draws
    g_now += 1'000'000;
    // Each of these skipped files gets a full begin, progress, end sequence, 300'000 us apart,
    // which would be enough for a redraw if they were drawn.
    for (Progress *p : {&index, &reused}) {
        EXPECT_EQ(progress_on_file_begin(p->get(), &context_), 0);
        g_now += 300'000;
        EXPECT_EQ(progress_on_file_progress(p->get(), &context_), 0);
        EXPECT_EQ(progress_on_file_end(p->get(), &context_), 0);
    }
    EXPECT_EQ(context_.app.progress.last_redraw, g_now);  // still measured
    std::string text = out.stop();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 3) << text;
}

// show_progress is 0 after AppContext{}. The file callbacks and the message callback then write
// nothing to standard output, even after a full second.
TEST_F(ProgressTest, WithoutShowProgressNothingIsDrawn) {
    open_logs();
    Progress p;
    Capture out(1, out_path());
    EXPECT_EQ(progress_on_file_begin(p.get(), &context_), 0);
    g_now += 1'000'000;
    EXPECT_EQ(progress_on_file_progress(p.get(), &context_), 0);
    EXPECT_EQ(progress_on_file_end(p.get(), &context_), 0);
    EXPECT_EQ(app_on_message(2, 0, 168, &context_, nullptr), 0);
    EXPECT_EQ(out.stop(), "");
}

// The begin callback logs one INFO line per file. A module file shows its zero-based index plus
// one ("file 1"). A file without an element is logged by URL and local path alone. A reused file
// logs "File 5 is already downloaded" from index 4 with its local path.
TEST_F(ProgressTest, FileBeginLogsWhichFileIsFetched) {
    open_logs();
    Progress module;
    module.fp.file_index = 0;
    Progress index;
    index.element = nullptr;
    index.url = u"http://127.0.0.1/idx/product.info.gz";
    index.local = u"/tmp/dl/product.info.gz";
    Progress reused;
    reused.fp.reused = 1;
    reused.fp.file_index = 4;
    EXPECT_EQ(progress_on_file_begin(module.get(), &context_), 0);
    EXPECT_EQ(progress_on_file_begin(index.get(), &context_), 0);
    EXPECT_EQ(progress_on_file_begin(reused.get(), &context_), 0);
    const std::string log = main_log();
    EXPECT_NE(log.find("INFO: Downloading file 1 from http://127.0.0.1/dir/file.vdf to "
                       "/tmp/dl/file.vdf.\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO: Downloading http://127.0.0.1/idx/product.info.gz to "
                       "/tmp/dl/product.info.gz.\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO: File 5 is already downloaded: /tmp/dl/file.vdf\r\n"),
              std::string::npos)
        << log;
}

// Once app_signals.interrupted is set, each file callback returns -1 before drawing or logging.
// The clock is advanced so that pacing cannot be why nothing was drawn.
TEST_F(ProgressTest, FileCallbacksRefuseAfterAnInterrupt) {
    open_logs();
    context_.app.show_progress = 1;
    Progress p;
    app_signals.interrupted = 1;
    Capture out(1, out_path());
    EXPECT_EQ(progress_on_file_begin(p.get(), &context_), -1);
    g_now += 1'000'000;
    EXPECT_EQ(progress_on_file_progress(p.get(), &context_), -1);
    EXPECT_EQ(progress_on_file_end(p.get(), &context_), -1);
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(main_log().find("Downloading"), std::string::npos);
}

// Blanking writes a carriage return, width - 1 spaces (10 for width 11) and another carriage
// return. Unlike program output, it leaves progress_erased at 0, and this message adds nothing to
// the main log.
TEST_F(ProgressTest, MessageEraseOnlyBlanksTheLine) {
    open_logs();
    context_.app.show_progress = 1;
    context_.app.progress.width = 11;
    Capture out(1, out_path());
    EXPECT_EQ(app_on_message(2, 0, 168, &context_, nullptr), 0);
    EXPECT_EQ(out.stop(), "\r          \r");
    EXPECT_EQ(context_.app.progress_erased, 0);
    EXPECT_EQ(main_log(), "");
    // A line of no columns has nothing to blank.
    context_.app.progress.width = 1;
    Capture again(1, out_path());
    progress_erase_line(&context_.app);
    EXPECT_EQ(again.stop(), "");
}

// Pairs an engine report level with the log level it should produce; LOG_LEVEL_DEBUG marks a level
// that is not written to the main log.
struct LevelCase {
    int32_t report_level;
    int32_t log_level;  // LOG_LEVEL_DEBUG: written nowhere
};

// Levels 2 to 5 map to INFO, WARNING, ERROR and FATAL. Levels 0, 1, 6 and -1 are dropped. The
// argument array is null-terminated and fills the message's single URL parameter.
TEST_F(ProgressTest, EngineLevelsMapToLogLevels) {
    const LevelCase cases[] = {
        {2, LOG_LEVEL_INFO},  {3, LOG_LEVEL_WARNING}, {4, LOG_LEVEL_ERROR}, {5, LOG_LEVEL_FATAL},
        {0, LOG_LEVEL_DEBUG}, {1, LOG_LEVEL_DEBUG},   {6, LOG_LEVEL_DEBUG}, {-1, LOG_LEVEL_DEBUG},
    };
    open_logs();
    for (const LevelCase &c : cases) {
        const char16_t *args[] = {u"http://127.0.0.1/x", nullptr};
        Capture out(1, out_path());
        EXPECT_EQ(app_on_message(c.report_level, 7, 8, &context_, args), 0);
        EXPECT_EQ(out.stop(), "");  // messages go to the logs, not the console
    }
    const std::string text = "Not found on the server (HTTP 404): http://127.0.0.1/x";
    std::string expected;
    // The expected log is built in case order because the main log is appended in the order the
    // messages were sent.
    for (const LevelCase &c : cases) {
        if (c.log_level != LOG_LEVEL_DEBUG)
            expected += std::string(log_level_name(c.log_level)) + ": " + text + "\r\n";
    }
    EXPECT_EQ(main_log(), expected);
    // Of the eight messages, exactly one reaches the error list.
    EXPECT_EQ(errors(), std::vector<std::string>{text});
}

// UPD_OUTPUT_NORMAL goes to standard output, UPD_OUTPUT_ERROR to standard error, and
// UPD_OUTPUT_OTHER to the main log as INFO. The unknown type 3 and a null text are dropped, and
// each function returns 0. Every line is prefixed with "> ".
TEST_F(ProgressTest, OutputGoesToTheTargetOfItsType) {
    open_logs();
    Capture out(1, out_path());
    Capture err(2, dir_.file("stderr.txt"));
    EXPECT_EQ(app_on_output("to stdout\n", UPD_OUTPUT_NORMAL, &context_), 0);
    EXPECT_EQ(app_on_output("to stderr\n", UPD_OUTPUT_ERROR, &context_), 0);
    EXPECT_EQ(app_on_output("to the log\n", UPD_OUTPUT_OTHER, &context_), 0);
    EXPECT_EQ(app_on_output("dropped\n", 3, &context_), 0);
    EXPECT_EQ(app_on_output("100% %s %n\n", UPD_OUTPUT_NORMAL, &context_), 0);  // not a format
    EXPECT_EQ(app_on_output(nullptr, UPD_OUTPUT_NORMAL, &context_), 0);
    // Every line ends in CR LF, on the console as in the log.
    EXPECT_EQ(out.stop(), "> to stdout\r\n> 100% %s %n\r\n");
    EXPECT_EQ(err.stop(), "> to stderr\r\n");
    EXPECT_EQ(main_log(), "INFO: > to the log\r\n");
    EXPECT_TRUE(errors().empty());  // only untargeted ERROR messages are collected
}

// With no stdout target, normal output is dropped rather than rerouted to the main log. The saved
// target is put back so that log_shutdown in TearDown still finds and closes it.
TEST_F(ProgressTest, OutputWithoutTargetsIsDropped) {
    open_logs();
    LogContext *log = log_global_context();
    LogTarget *saved = log->stdout_target;
    log->stdout_target = nullptr;
    EXPECT_EQ(app_on_output("lost\n", UPD_OUTPUT_NORMAL, &context_), 0);
    log->stdout_target = saved;
    EXPECT_EQ(main_log(), "");
}

// The first program line erases the progress line (a carriage return, 5 spaces for width 6, then a
// carriage return) and sets progress_erased. The flag stops the second line from erasing again.
// The unknown type 7 writes nothing.
TEST_F(ProgressTest, ProgramOutputErasesTheLineOnce) {
    open_logs();
    context_.app.show_progress = 1;
    context_.app.progress.width = 6;
    Capture out(1, out_path());
    app_on_output("a\n", UPD_OUTPUT_NORMAL, &context_);
    app_on_output("b\n", UPD_OUTPUT_NORMAL, &context_);
    app_on_output("c\n", 7, &context_);
    EXPECT_EQ(out.stop(), "\r     \r> a\r\n> b\r\n");
    EXPECT_EQ(context_.app.progress_erased, 1);
}

// With no_selfupdate set, program output is written without erasing first, and progress_erased
// stays 0.
TEST_F(ProgressTest, NoSelfupdateKeepsTheLine) {
    open_logs();
    context_.app.show_progress = 1;
    context_.settings.no_selfupdate = 1;
    Capture out(1, out_path());
    app_on_output("a\n", UPD_OUTPUT_NORMAL, &context_);
    EXPECT_EQ(out.stop(), "> a\r\n");
    EXPECT_EQ(context_.app.progress_erased, 0);
}

// A program prints what it is handed, a server's text included. Each of its
// lines is marked as the program's and a log entry of its own, so that none
// can pass for one of the updater's lines, whatever line breaks it holds.
TEST_F(ProgressTest, EveryOutputLineIsMarkedAsTheProgramsOwn) {
    // Imitates the layout of an updater log line carrying the source and an ERROR level. The test
    // checks that it only ever appears after the "> " prefix, as a line of its own.
    const std::string forged = "13/12/2026 06:00:00 host dorvinax[1]: UPD: ERROR: forged";
    // pieces are handed to the output callback in order, and lines are the lines expected in both
    // the console and the log.
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF", {"x\r\n" + forged + "\r\ny"}, {"x", forged, "y"}},
        {"LF", {"x\n" + forged + "\n"}, {"x", forged}},
        // A lone CR would let the console draw the forged text over the line.
        {"lone CR", {"x\r" + forged + "\r\n"}, {"x", forged}},
        {"CR LF cut between pieces", {"x\r", "\n" + forged + "\n"}, {"x", forged}},
        // A line that comes in pieces stays one line.
        {"a line cut between pieces", {"x", "y\n" + forged + "\n"}, {"xy", forged}},
        {"empty lines stay", {"a\n\nb\n"}, {"a", "", "b"}},
    };
    open_logs();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The main log grows across cases, so only what this case appends is compared.
        const std::string before = main_log();
        Capture out(1, out_path());
        for (const std::string &piece : c.pieces) {
            // Every piece goes to both the console stream and the log stream. "a line cut between
            // pieces" still gives "xy" in each, so each output type keeps its own unfinished line.
            app_on_output(piece.c_str(), UPD_OUTPUT_NORMAL, &context_);
            app_on_output(piece.c_str(), UPD_OUTPUT_OTHER, &context_);
        }
        // The program has ended: an unended last line is written now.
        app_flush_output();
        std::string console;
        std::string log;
        for (const std::string &line : c.lines) {
            console += "> " + line + "\r\n";
            log += "INFO: > " + line + "\r\n";
        }
        EXPECT_EQ(out.stop(), console);
        EXPECT_EQ(main_log().substr(before.size()), log);
    }
}

// A last line without its line end is written before the updater's next
// message, and once: nothing a program prints is lost or doubled.
TEST_F(ProgressTest, AnUnendedLastLineIsWrittenBeforeTheNextMessage) {
    // The message callback first writes out the unfinished "01" and "2". The later
    // app_flush_output finds nothing left, so each appears once. The message itself adds nothing
    // to either capture.
    open_logs();
    Capture out(1, out_path());
    app_on_output("0", UPD_OUTPUT_NORMAL, &context_);
    app_on_output("1", UPD_OUTPUT_NORMAL, &context_);
    app_on_output("2", UPD_OUTPUT_OTHER, &context_);
    EXPECT_EQ(app_on_message(2, 0, 168, &context_, nullptr), 0);
    app_flush_output();
    EXPECT_EQ(out.stop(), "> 01\r\n");
    EXPECT_EQ(main_log(), "INFO: > 2\r\n");
}

// Control characters a program prints (C0, DEL and C1, as UTF-8 or as
// bytes that are not UTF-8) reach neither the console nor the log: a CSI or
// an escape would let the text move the cursor or recolour what follows.
TEST_F(ProgressTest, ControlCharactersInOutputAreEscaped) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    std::vector<Case> cases;
    // Every C0 control except tab, LF and CR. LF and CR end lines, and the tab case below checks
    // that tab is kept. Each must show as a lowercase two-digit \x escape.
    for (int c = 1; c < 0x20; ++c) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        cases.push_back({std::string(1, char(c)), hex});
    }
    cases.push_back({"\x7f", "\\x7f"});
    // Each C1 control gives two cases: its two-byte UTF-8 form and the lone byte. Both must be
    // escaped to the same \x80 to \x9f text.
    for (int c = 0x80; c <= 0x9f; ++c) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        // U+0080 to U+009F as UTF-8 (U+0085 NEL and U+009B CSI among them),
        // and the lone byte that a terminal may take for the same control.
        cases.push_back({std::string{char(0xc2), char(c)}, hex});
        cases.push_back({std::string(1, char(c)), hex});
    }
    // What is text stays as it is: a tab, and characters beyond ASCII.
    cases.push_back({"\t", "\t"});
    // U+00A0 is the first character after the C1 range and shares its 0xc2 lead byte, so this case
    // checks the edge of the escaping. The é and the three-byte euro sign must pass unchanged.
    cases.push_back({"\xc2\xa0\xc3\xa9\xe2\x82\xac", "\xc2\xa0\xc3\xa9\xe2\x82\xac"});
    open_logs();
    Capture out(1, out_path());
    std::string console;
    std::string log;
    for (const Case &c : cases) {
        // Each byte sequence sits between "a" and "b" on a line of its own, so the escape must
        // appear exactly in place.
        const std::string text = "a" + c.bytes + "b\n";
        app_on_output(text.c_str(), UPD_OUTPUT_NORMAL, &context_);
        app_on_output(text.c_str(), UPD_OUTPUT_OTHER, &context_);
        console += "> a" + c.shown + "b\r\n";
        log += "INFO: > a" + c.shown + "b\r\n";
    }
    EXPECT_EQ(out.stop(), console);
    EXPECT_EQ(main_log(), log);
}

// A line is kept whole up to the bound, however many pieces bring it; past
// the bound it goes out once, cut before a character the bound would split
// and marked, and the rest of it up to its end is dropped.
TEST_F(ProgressTest, ALineIsWholeUpToTheBoundThenCutOnce) {
    const std::string euro = "\xe2\x82\xac";
    const std::string mark = "[cut]";
    // The line bound in bytes; the cases below sit at it or just past it.
    const size_t max = kOutputLineMax;
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"exactly the bound, in pieces",
         {std::string(max - 1, 'a'), "b\n"},
         {std::string(max - 1, 'a') + "b"}},
        {"one byte over",
         {std::string(max + 1, 'a') + "\nnext\n"},
         {std::string(max, 'a') + " " + mark, "next"}},
        {"the bound inside a sign",
         {std::string(max - 1, 'a') + euro + "tail\nnext\n"},
         {std::string(max - 1, 'a') + " " + mark, "next"}},
        {"the rest dropped over many pieces",
         {std::string(max, 'a'), std::string(max, 'b'), "c\r", "\nnext\n"},
         {std::string(max, 'a') + " " + mark, "next"}},
    };
    // Each case starts with a fresh OutputStream. Every case ends its input with a line end, so
    // afterwards nothing must be pending and no cut must be in progress.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OutputStream stream;
        std::vector<std::string> lines;
        // progress_output_lines returns the lines that each piece completes. A piece ending
        // mid-line returns nothing and leaves the text in stream.pending.
        for (const std::string &piece : c.pieces)
            for (std::string &line : progress_output_lines(piece.c_str(), &stream, mark))
                lines.push_back(std::move(line));
        // "one byte over" keeps max bytes and appends " [cut]". "the bound inside a sign" keeps
        // max - 1, because the euro sign's three bytes would straddle the bound. In "the rest
        // dropped over many pieces", the dropping continues across pieces, and a CR LF split
        // between pieces ends the line once.
        EXPECT_EQ(lines.size(), c.lines.size());
        EXPECT_TRUE(lines == c.lines);
        EXPECT_TRUE(stream.pending.empty());
        EXPECT_FALSE(stream.cutting);
    }
}

}  // namespace
