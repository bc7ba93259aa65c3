// Tests of the target head: level and category filtering, formatting, layouts, console targets.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "logging/logtarget.h"
#include "logging/logtarget_int.h"
#include "tests/unit/logging/log_test_util.h"

namespace {

using logtest::PoolTest;
using logtest::read_bytes;
using logtest::Str;
using logtest::Target;

// A plain (ANSI, here UTF-8) file target: its bytes are exactly what was written.
class TargetTest : public PoolTest {
   protected:
    void SetUp() override {
        PoolTest::SetUp();
        file_ = path("t.log");
        Str p(file_);
        // No size limit and no backups, so this target never rotates.
        ASSERT_EQ(log_file_new(&target_.t, pool_, p.s, 0, 0), 0);
        log_target_add_flags(target_.t, LOG_KEEP_OPEN);
    }
    void TearDown() override {
        // Text is ANSI, so the file holds exactly the formatted bytes, with no mark or line end
        // added.
        target_.reset();  // before its pool
        PoolTest::TearDown();
    }
    std::string content() const { return read_bytes(file_); }

    std::string file_;
    Target target_;
};

// Collects the variable arguments into a va_list, because vlog and vlog_always accept only that
// form.
int call_vlog(LogTarget *t, bool always, int32_t category, int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = always ? t->ops->vlog_always(t, category, level, format, args)
                    : t->ops->vlog(t, category, level, format, args);
    va_end(args);
    return rc;
}

// Selects which of the three logging entry points a case calls.
enum class Entry { kLogf, kVlog, kVlogAlways };

struct FilterCase {
    Entry entry;
    int32_t category;
    int32_t level;
    bool enabled;
    bool written;
};

TEST_F(TargetTest, FiltersByLevelCategoryAndEnabled) {
    // Target: minimum INFO, mask 0x6.
    const FilterCase cases[] = {
        {Entry::kLogf, 2, LOG_LEVEL_INFO, true, true},
        {Entry::kLogf, 2, LOG_LEVEL_FATAL, true, true},
        {Entry::kLogf, 2, LOG_LEVEL_MAX, true, true},
        {Entry::kLogf, 2, 1, true, false},
        {Entry::kLogf, 2, LOG_LEVEL_DEBUG, true, false},
        {Entry::kLogf, 2, -5, true, false},
        {Entry::kLogf, 1, LOG_LEVEL_ERROR, true, false},   // no shared bit
        {Entry::kLogf, 0x7, LOG_LEVEL_ERROR, true, true},  // one shared bit is enough
        {Entry::kLogf, 0, LOG_LEVEL_ERROR, true, false},
        {Entry::kLogf, 2, LOG_LEVEL_ERROR, false, false},  // disabled
        {Entry::kVlog, 4, LOG_LEVEL_WARNING, true, true},
        {Entry::kVlog, 4, 1, true, false},
        {Entry::kVlog, 8, LOG_LEVEL_WARNING, true, false},
        {Entry::kVlogAlways, 4, LOG_LEVEL_DEBUG, true, true},   // level not tested
        {Entry::kVlogAlways, 8, LOG_LEVEL_FATAL, true, false},  // category still is
        {Entry::kVlogAlways, 4, LOG_LEVEL_FATAL, false, false},
    };
    // A line passes when its level is at least INFO and its category shares at least one bit with
    // 0x6. For example, 1 & 6 is 0 and is dropped, while 7 & 6 is 6 and is kept. vlog_always skips
    // only the level test, and a disabled target writes nothing at all.
    ASSERT_EQ(log_target_set_level(target_.t, LOG_LEVEL_INFO), 0);
    ASSERT_EQ(log_target_set_categories(target_.t, 0x6), 0);
    std::string expected;
    int i = 0;
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(i);
        // The enabled field is set directly before each case, so cases do not depend on each
        // other's state.
        target_.t->enabled = c.enabled ? 1 : 0;
        int rc = 0;
        switch (c.entry) {
            case Entry::kLogf:
                rc = target_.t->ops->logf(target_.t, c.category, c.level, "line %d;", i);
                break;
            case Entry::kVlog:
                rc = call_vlog(target_.t, false, c.category, c.level, "line %d;", i);
                break;
            case Entry::kVlogAlways:
                rc = call_vlog(target_.t, true, c.category, c.level, "line %d;", i);
                break;
        }
        EXPECT_EQ(rc, 0);
        if (c.written) expected += "line " + std::to_string(i) + ";";
        // Expected text accumulates across cases, so a line written in error would show in every
        // later comparison.
        EXPECT_EQ(content(), expected.empty() ? "<missing>" : expected);
        ++i;
    }
}

TEST_F(TargetTest, DefaultsOfTheHead) {
    LogTarget *t = target_.t;
    EXPECT_EQ(t->min_level, 0);
    // The default mask covers bits 0 to 27, so category 0x10000000 is dropped even at FATAL.
    EXPECT_EQ(t->categories, 0x0FFFFFFF);
    EXPECT_EQ(t->flags, LOG_KEEP_OPEN);  // added by the fixture
    EXPECT_STREQ(dstr_cstr(t->source), "DX_Logger");
    EXPECT_EQ(t->layout, nullptr);
    EXPECT_EQ(t->enabled, 1);
    EXPECT_EQ(t->first_open, 1);
    EXPECT_EQ(t->heap_owned, 1);
    // The default mask lets every program category through, but not bit 28 and up.
    EXPECT_EQ(logtest::put(t, "a"), 0);
    EXPECT_EQ(t->ops->logf(t, 0x10000000, LOG_LEVEL_FATAL, "b"), 0);
    EXPECT_EQ(content(), "a");
}

struct FlagCase {
    uint32_t flags;
    const char *text;
    const char *expected;
};

TEST_F(PoolTest, LineEndsAndControlCharacters) {
    // Hiding control characters applies only together with CRLF, and then turns bytes below 0x20,
    // such as tab and 0x1f, into '#'. 0x7f and bytes above it pass unchanged. An empty line still
    // gets its CRLF.
    const FlagCase cases[] = {
        {0, "a\tb\x01", "a\tb\x01"},
        {LOG_HIDE_CONTROLS, "a\tb", "a\tb"},  // without CR LF nothing is hidden
        {LOG_CRLF, "a\tb", "a\tb\r\n"},
        {LOG_CRLF | LOG_HIDE_CONTROLS, "a\tb\x1f\x7f\xc3\xa4 c", "a#b#\x7f\xc3\xa4 c\r\n"},
        {LOG_CRLF | LOG_HIDE_CONTROLS, "", "\r\n"},
    };
    int i = 0;
    for (const FlagCase &c : cases) {
        SCOPED_TRACE(i);
        std::string file = path(("f" + std::to_string(i++)).c_str());
        Str p(file);
        Target t;
        ASSERT_EQ(log_file_new(&t.t, pool_, p.s, 0, 0), 0);
        log_target_add_flags(t.t, c.flags);
        EXPECT_EQ(logtest::put(t.t, c.text), 0);
        // The target is destroyed before reading, so its file is closed.
        t.reset();
        EXPECT_EQ(read_bytes(file), c.expected);
    }
}

TEST_F(TargetTest, UserTextIsNeverAFormat) {
    // Text reaches the target as an argument of "%s": directives stay as typed.
    EXPECT_EQ(logtest::put(target_.t, "100% %s %n %I64d"), 0);
    // Each directive comes out as typed, because the text is passed as an argument and never used
    // as the format.
    EXPECT_EQ(content(), "100% %s %n %I64d");
}

TEST_F(TargetTest, FormatsWindowsDirectives) {
    // The wide argument is a char16_t string, which %ls reads and writes out as UTF-8.
    const char16_t wide[] = u"w\u00e9";
    EXPECT_EQ(target_.t->ops->logf(target_.t, 1, LOG_LEVEL_INFO, "%I64d|%ls|%hs",
                                   static_cast<long long>(-5000000000LL), wide, "n"),
              0);
    // The value -5000000000 appears intact, showing %I64d reads a full 64-bit argument.
    EXPECT_EQ(content(), "-5000000000|w\xc3\xa9|n");
}

// A layout that shows what the target hands it.
DynString probe_format(LogLayout *, int32_t level, DynString message, DynString source) {
    // Returns a new string of the form "<LEVEL|source|message>", so the test can see each value
    // the target hands over.
    DynString out = dstr_empty_block;
    dstr_format(&out, "<%s|%s|%s>", log_level_name(level), dstr_cstr(source), dstr_cstr(message));
    return out;
}
void probe_destroy(LogLayout *) {}
// Layout operations for the probe. Destroy has nothing to release, because the layout lives on the
// test's stack.
const LogLayoutOps kProbeOps = {
    .format = probe_format,
    .destroy = probe_destroy,
};

TEST_F(TargetTest, LayoutGetsLevelMessageAndSource) {
    LogLayout layout{};
    layout.ops = &kProbeOps;
    Str source("UPD");
    ASSERT_EQ(log_target_set_layout(target_.t, &layout), 0);
    ASSERT_EQ(log_target_set_source(target_.t, source.s), 0);
    // The CRLF comes after the layout's output, so line ends are added by the target, not by the
    // layout.
    log_target_add_flags(target_.t, LOG_CRLF);
    EXPECT_EQ(target_.t->ops->logf(target_.t, 1, LOG_LEVEL_WARNING, "n=%d", 7), 0);
    EXPECT_EQ(content(), "<WARNING|UPD|n=7>\r\n");
    // The target shares the source; the caller's handle stays valid.
    EXPECT_EQ(source.s->refcount, 2);
    target_.reset();
    EXPECT_EQ(source.s->refcount, 1);
}

TEST(LogLevelName, EveryLevel) {
    const struct {
        int32_t level;
        const char *name;
    } cases[] = {{0, "DEBUG"},     {1, "DEBUG"},      {2, "INFO"},       {3, "WARNING"},
                 {4, "ALERT"},     {5, "ERROR"},      {6, "FATAL"},      {7, "UNDEFINED"},
                 {9, "UNDEFINED"}, {10, "MAX_LEVEL"}, {-1, "UNDEFINED"}, {11, "UNDEFINED"}};
    // Levels 0 and 1 both name DEBUG, 7 to 9 and any value outside 0 to 10 give UNDEFINED, and 10
    // gives MAX_LEVEL.
    for (const auto &c : cases) EXPECT_STREQ(log_level_name(c.level), c.name) << c.level;
}

TEST(LogTargetNull, EveryOperationRefusesNull) {
    // Each entry point checks its pointer arguments and returns 22 before using them.
    EXPECT_EQ(log_target_init(nullptr), 22);
    EXPECT_EQ(log_target_set_level(nullptr, 1), 22);
    EXPECT_EQ(log_target_set_categories(nullptr, 1), 22);
    EXPECT_EQ(log_target_set_layout(nullptr, nullptr), 22);
    EXPECT_EQ(log_target_set_source(nullptr, dstr_empty_block), 22);
    EXPECT_EQ(log_target_add_flags(nullptr, 1), 22);
    EXPECT_EQ(log_target_base_destroy(nullptr), 22);
    EXPECT_EQ(log_target_log(nullptr, 1, 2, "x"), 22);
    EXPECT_EQ(log_file_open(nullptr), 22);
    // Rotate has no result to check; it must return without touching anything.
    log_file_rotate(nullptr);
    EXPECT_EQ(log_file_write(nullptr, 2, dstr_empty_block), 22);
    EXPECT_EQ(log_file_locked_write(nullptr, 2, dstr_empty_block), 22);
    EXPECT_EQ(log_console_write(nullptr, 2, dstr_empty_block), 22);
    LogTarget *out = reinterpret_cast<LogTarget *>(0x1);
    EXPECT_EQ(log_file_new(nullptr, nullptr, dstr_empty_block, 0, 0), 22);
    // A valid out pointer with a null pool is refused the same way.
    EXPECT_EQ(log_file_new(&out, nullptr, dstr_empty_block, 0, 0), 22);
    EXPECT_EQ(log_stdout_new(nullptr, nullptr), 22);
    EXPECT_EQ(log_stderr_new(&out, nullptr), 22);
}

TEST_F(PoolTest, BaseTargetFiltersAndWritesNothing) {
    // A bare head is a working base target: it accepts and drops everything.
    auto *t = static_cast<LogTarget *>(std::calloc(1, sizeof(LogTarget)));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(log_target_init(t), 0);
    EXPECT_EQ(t->ops->logf(t, 1, LOG_LEVEL_FATAL, "x"), 0);
    // A target of another type is not a file.
    EXPECT_EQ(log_file_open(t), 22);
    log_file_rotate(t);
    EXPECT_EQ(t->ops->destroy(t), 0);
}

TEST_F(PoolTest, FailedFormatIsReported) {
    Str p(path("x.log"));
    Target t;
    ASSERT_EQ(log_file_new(&t.t, pool_, p.s, 0, 0), 0);
    // A null format makes formatting fail with 12. The failure is reported before the file is
    // opened, so no file is created.
    EXPECT_EQ(t.t->ops->logf(t.t, 1, LOG_LEVEL_FATAL, nullptr), 12);
    EXPECT_FALSE(logtest::exists(path("x.log")));
}

// Points a standard descriptor at a file for the life of the object.
class Redirect {
   public:
    Redirect(int fd, const std::string &file) : fd_(fd) {
        // Flushing first sends output already buffered for the descriptor to its original
        // destination.
        fflush(nullptr);
        saved_ = dup(fd);
        int f = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The descriptor now refers to the file, so the extra descriptor from open is closed.
        dup2(f, fd);
        close(f);
    }
    // Restores the saved original onto the descriptor and closes the copy.
    ~Redirect() {
        dup2(saved_, fd_);
        close(saved_);
    }

   private:
    int fd_;
    int saved_;
};

TEST_F(PoolTest, ConsoleTargetsWriteToTheirHandles) {
    const struct {
        int fd;
        int (*make)(LogTarget **, apr_pool_t *);
    } cases[] = {{1, log_stdout_new}, {2, log_stderr_new}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fd);
        std::string file = path(("console" + std::to_string(c.fd)).c_str());
        {
            Redirect redirect(c.fd, file);
            Target t;
            ASSERT_EQ(c.make(&t.t, pool_), 0);
            // Only INFO and above reach the console, so the DEBUG line below is dropped.
            log_target_set_level(t.t, LOG_LEVEL_INFO);
            // Console output is text as it stands; flags do not matter to it.
            log_target_add_flags(t.t, LOG_UTF16 | LOG_KEEP_OPEN);
            EXPECT_EQ(t.t->ops->logf(t.t, 1, LOG_LEVEL_INFO, "caf\xc3\xa9 %d\n", 1), 0);
            EXPECT_EQ(t.t->ops->logf(t.t, 1, LOG_LEVEL_DEBUG, "hidden\n"), 0);
            t.reset();
            // Destroying the target leaves the process's handle open.
            EXPECT_EQ(write(c.fd, "after\n", 6), 6);
        }
        // The bytes are the UTF-8 input unchanged despite LOG_UTF16, and "after" follows, written
        // through the still-open descriptor.
        EXPECT_EQ(read_bytes(file), "caf\xc3\xa9 1\nafter\n");
    }
}

}  // namespace
