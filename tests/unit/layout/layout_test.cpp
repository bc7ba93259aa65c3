// Tests of the log layouts: template parsing, every variable, the clock, host and
// program values, and a layout behind a real file target.
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/foundation_env.h"

#include "logging/layout.h"
#include "logging/layout_int.h"
#include "logging/logtarget.h"
#include "logging/startup.h"
#include "tests/support/tempdir.h"

namespace {

// Registered at namespace scope, so the foundation environment is added during static
// initialisation, before main starts the tests; the pointer exists only so the call has a variable
// to initialise.
const ::testing::Environment *const g_env = dvx_test::register_foundation_environment();

// 2024-03-07 09:05:03 UTC, a Thursday.
constexpr time_t kMorning = 1709802303;
// 2024-07-15 12:00:00 UTC, in summer time where there is one.
constexpr time_t kSummer = 1721044800;

// The instant every fake clock reports; SetUp puts it back to kMorning, and tests move it to reach
// the wall-clock fields they expect.
time_t g_now = kMorning;
// Readings taken so far: fixed_clock only counts them, while ticking_clock adds them to g_now, so
// zeroing this makes the next reading exactly g_now.
int g_clock_reads = 0;
time_t fixed_clock() {
    ++g_clock_reads;
    return g_now;
}
// Each reading a second later than the one before.
time_t ticking_clock() {
    // Post-increment, so with g_clock_reads at 0 the readings are g_now, g_now + 1, g_now + 2 and
    // so on; any second reading within one line would show a later second.
    return g_now + g_clock_reads++;
}
// Returns (time_t)-1, the value std::time gives when no time is available, to drive the layout's
// unreadable-clock path.
time_t broken_clock() {
    return static_cast<time_t>(-1);
}

// The name fake_host_name reports; HostVariables reassigns it to switch between a short name and
// one that already holds a dot.
const char *g_host = "vm";
// snprintf truncates to size and always terminates the buffer, and 0 reports success.
int fake_host_name(char *buffer, size_t size) {
    std::snprintf(buffer, size, "%s", g_host);
    return 0;
}
// Fails with a nonzero code and leaves the buffer untouched; the layout must then leave both host
// variables empty.
int failing_host_name(char *, size_t) {
    return 22;
}
// Counts resolver calls, so a test can tell whether ${FULLHOST} asked for a lookup at all.
int g_lookups = 0;
// Counts the call and fails without touching official; the layout then keeps the short host name.
int failing_resolver(const char *, DynString *) {
    ++g_lookups;
    return 670000 + 2;
}
// Succeeds with the name plus a fixed suffix, so "vm" resolves to "vm.example.test".
int naming_resolver(const char *name, DynString *official) {
    ++g_lookups;
    std::string full = std::string(name) + ".example.test";
    dstr_assign_cstr(official, full.c_str());
    return 0;
}

// A layout and the strings handed to it, released at scope end.
class LayoutTest : public ::testing::Test {
   protected:
    // TZ is process-wide and outlives the test, so its old value, or its absence, is saved before
    // the zone is forced to UTC0, under which kMorning gives the expected fields; the counters and
    // the fixed clock are reset for each test.
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        set_tz("UTC0");
        g_now = kMorning;
        g_clock_reads = 0;
        g_lookups = 0;
        log_layout_set_clock(fixed_clock);
    }
    // Destroys the last layout format built, then clears every hook a test may have set, so no
    // later test sees a fake clock, host name or resolver.
    void TearDown() override {
        log_layout_destroy(layout_);
        log_layout_set_clock(nullptr);
        log_layout_set_host_name(nullptr);
        log_layout_set_resolver(nullptr);
        // An absent TZ is unset rather than set to an empty value, and tzset makes the restored
        // zone take effect for later local-time conversions.
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // tzset follows setenv straight away because local-time conversion picks up a changed TZ only
    // once the zone is re-initialised.
    static void set_tz(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // The line for message and source at level with the template.
    std::string format(const std::string &templ, const char *message = "m",
                       const char *source = "UPD", int32_t level = 2) {
        // log_layout_new destroys any layout already in layout_, so a loop calling format for each
        // case leaks nothing; the layout shares the template string, and releasing t drops only
        // this helper's hold on it.
        DynString t = dstr_new_cstr(templ.c_str());
        EXPECT_EQ(log_layout_new(&layout_, t), 0);
        dstr_release(&t);
        return line(message, source, level);
    }
    // Formats with whatever layout format built last, so format must have run first; the result is
    // copied with its length, and all three strings are released before returning.
    std::string line(const char *message = "m", const char *source = "UPD", int32_t level = 2) {
        DynString m = dstr_new_cstr(message);
        DynString s = dstr_new_cstr(source);
        // Calls through the ops table, the same way a target calls its layout.
        DynString out = layout_->ops->format(layout_, level, m, s);
        std::string text(dstr_cstr(out), dstr_length(out));
        dstr_release(&out);
        dstr_release(&m);
        dstr_release(&s);
        return text;
    }

    LogLayout *layout_ = nullptr;
    // Kept apart from old_tz_ so TearDown can tell an unset TZ from an empty one.
    bool had_tz_ = false;
    std::string old_tz_;
};

struct TemplateCase {
    const char *templ;
    const char *expected;  // message "m", source "UPD", level INFO
};

// Names match in any case; unknown and empty names vanish; an unclosed "${" stays as text; a name
// runs to the first '}', so "${${MSG}}" reads the unknown name "${MSG" and leaves the last '}'; a
// '$' not followed by '{' is plain text.
TEST_F(LayoutTest, ParsesTemplates) {
    const TemplateCase cases[] = {
        {"${MSG}", "m"},
        {"${msg}/${Msg}/${mSg}", "m/m/m"},
        {"a${NOPE}b", "ab"},
        {"a${}b", "ab"},
        {"x ${MSG", "x ${MSG"},
        {"x ${MSG} ${", "x m ${"},
        {"", ""},
        {"plain", "plain"},
        {"${SOURCE}: ${LEVEL}: ${MSG}", "UPD: INFO: m"},
        {"}${MSG}}", "}m}"},
        {"${${MSG}}", "}"},  // the name "${MSG" is unknown
        {"$${MSG}$", "$m$"},
        {"${MSG}${MSG}", "mm"},
        {"${ MSG}", ""},  // names are not trimmed
    };
    // Each format call replaces the layout of the previous case.
    for (const TemplateCase &c : cases) EXPECT_EQ(format(c.templ), c.expected) << c.templ;
}

struct LevelCase {
    int32_t level;
    const char *name;
};

// Levels 0 and 1 share DEBUG and 10 is MAX_LEVEL; the gap 7 to 9, anything above 10 and negative
// levels down to INT32_MIN all give UNDEFINED.
TEST_F(LayoutTest, LevelNames) {
    const LevelCase cases[] = {
        {0, "DEBUG"},      {1, "DEBUG"},
        {2, "INFO"},       {3, "WARNING"},
        {4, "ALERT"},      {5, "ERROR"},
        {6, "FATAL"},      {10, "MAX_LEVEL"},
        {7, "UNDEFINED"},  {8, "UNDEFINED"},
        {9, "UNDEFINED"},  {11, "UNDEFINED"},
        {-1, "UNDEFINED"}, {INT32_MIN, "UNDEFINED"},
    };
    // One layout is built here and reused by line for every level.
    format("${LEVEL}");
    for (const LevelCase &c : cases) EXPECT_EQ(line("m", "s", c.level), c.name) << c.level;
}

struct VariableCase {
    const char *templ;
    const char *expected;  // at kMorning in UTC
};

// ${TZOFFSET} gives a signed hour count, a space and the leftover seconds, so UTC reads "+0 0";
// the half-hour zones in TimeZoneOffsetIncludesSummerTime show a non-zero second part.
TEST_F(LayoutTest, DateAndTimeVariables) {
    const VariableCase cases[] = {
        {"${YEAR}", "2024"},        {"${MONTH}", "03"},
        {"${DAY}", "07"},           {"${HOUR}", "09"},
        {"${MINUTE}", "05"},        {"${SECOND}", "03"},
        {"${WEEKDAY}", "Thursday"}, {"${TZ}", "UTC"},
        {"${TZOFFSET}", "+0 0"},    {"${WINDATE}", "2024-03-07"},
        {"${WINTIME}", "09:05:03"},
    };
    for (const VariableCase &c : cases) EXPECT_EQ(format(c.templ), c.expected) << c.templ;
    // Two-digit values are not padded further.
    g_now = kSummer - 12 * 3600 + 23 * 3600 + 59 * 60 + 58;  // 2024-07-15 23:59:58
    // kSummer is noon, so subtracting 12 hours reaches that day's midnight, and adding 23:59:58
    // gives the largest two-digit fields.
    EXPECT_EQ(format("${DAY}/${MONTH} ${HOUR}:${MINUTE}:${SECOND}"), "15/07 23:59:58");
}

TEST_F(LayoutTest, DefaultTemplateStartsWithDayMonthYearAndTime) {
    char host[1024] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // The program name is the last path part of the running executable, read from the
    // /proc/self/exe link on Linux.
    std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    std::string expected = "07/03/2024 09:05:03 " + std::string(host) + " " + program + "[" +
                           std::to_string(getpid()) + "]: UPD: ERROR: text";
    // Level 5 is named ERROR, as LevelNames shows.
    EXPECT_EQ(format("${DAY}/${MONTH}/${YEAR} ${HOUR}:${MINUTE}:${SECOND} ${HOST} "
                     "${PROGRAM}[${PID}]: ${SOURCE}: ${LEVEL}: ${MSG}",
                     "text", "UPD", 5),
              expected);
}

struct ZoneCase {
    const char *tz;
    time_t when;
    const char *offset;
    const char *name;
};

// POSIX TZ strings count west of UTC as positive, so "CET-1" is one hour ahead and shows "+1 0"; a
// half-hour zone signs only the hours, e.g. "NST3:30" gives "-3 1800", 3 hours and 1800 seconds
// behind; the rules after the comma put kSummer into summer time.
TEST_F(LayoutTest, TimeZoneOffsetIncludesSummerTime) {
    const ZoneCase cases[] = {
        {"UTC0", kMorning, "+0 0", "UTC"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kMorning, "+1 0", "CET"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "+2 0", "CEST"},
        {"IST-5:30", kMorning, "+5 1800", "IST"},
        {"NST3:30", kMorning, "-3 1800", "NST"},
        {"EST5EDT,M3.2.0,M11.1.0", kMorning, "-5 0", "EST"},
        {"EST5EDT,M3.2.0,M11.1.0", kSummer, "-4 0", "EDT"},
    };
    for (const ZoneCase &c : cases) {
        // The zone is set before format, and the layout is rebuilt for each zone.
        set_tz(c.tz);
        g_now = c.when;
        EXPECT_EQ(format("${TZOFFSET}|${TZ}"), std::string(c.offset) + "|" + c.name) << c.tz;
    }
    // Local fields follow the zone.
    set_tz("IST-5:30");
    g_now = kMorning;
    // 09:05:03 in UTC plus 5 hours 30 minutes gives 14:35:03.
    EXPECT_EQ(format("${HOUR}:${MINUTE} ${WINTIME}"), "14:35 14:35:03");
}

TEST_F(LayoutTest, ClockIsReadOncePerLine) {
    // 23:59:59 on 7 March; every further reading is a second later, so a
    // line reading the clock per variable would mix two days.
    g_now = kMorning - (9 * 3600 + 5 * 60 + 3) + 86399;
    // g_now was computed as kMorning minus its 9:05:03 time of day plus 86399 seconds; the counter
    // is zeroed again so the first reading is exactly g_now.
    log_layout_set_clock(ticking_clock);
    g_clock_reads = 0;
    EXPECT_EQ(format("${DAY}/${MONTH}/${YEAR} ${HOUR}:${MINUTE}:${SECOND} ${WINDATE} ${WINTIME}"),
              "07/03/2024 23:59:59 2024-03-07 23:59:59");
    // The reused layout's single reading for this line is g_now + 1, the following midnight, so
    // day, month and time all roll over together.
    EXPECT_EQ(line(), "08/03/2024 00:00:00 2024-03-08 00:00:00");
}

// A clock failure empties every date and time variable completely, leaving no partial field, while
// ${MSG} still appears.
TEST_F(LayoutTest, UnreadableClockLeavesTimeVariablesEmpty) {
    log_layout_set_clock(broken_clock);
    EXPECT_EQ(format("[${YEAR}${MONTH}${DAY}${HOUR}${MINUTE}${SECOND}${WEEKDAY}${TZ}${TZOFFSET}"
                     "${WINDATE}${WINTIME}]${MSG}"),
              "[]m");
}

// With no host hook set, ${HOST} matches what gethostname reports.
TEST_F(LayoutTest, HostVariables) {
    char host[1024] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(format("${HOST}"), host);

    log_layout_set_host_name(fake_host_name);
    log_layout_set_resolver(failing_resolver);
    g_host = "vm";
    // One line holding both variables makes exactly one lookup.
    EXPECT_EQ(format("${HOST}|${FULLHOST}"), "vm|vm");  // not resolved: unchanged
    EXPECT_EQ(g_lookups, 1);

    log_layout_set_resolver(naming_resolver);
    EXPECT_EQ(format("${FULLHOST}"), "vm.example.test");
    // A name that already contains a dot is taken as full and is never looked up.
    g_host = "box.corp.test";  // a dot: no lookup
    g_lookups = 0;
    EXPECT_EQ(format("${FULLHOST}"), "box.corp.test");
    EXPECT_EQ(g_lookups, 0);

    log_layout_set_host_name(failing_host_name);
    // A host-name failure leaves ${FULLHOST} empty too, with no short name to fall back on.
    EXPECT_EQ(format("[${HOST}${FULLHOST}]"), "[]");
}

// log_host_lookup returns 22 for an empty name, a null name and a null output.
TEST_F(LayoutTest, HostLookup) {
    DynString official = dstr_empty_block;
    // localhost comes from the hosts file: no name server is asked.
    ASSERT_EQ(log_host_lookup("localhost", &official), 0);
    EXPECT_STREQ(dstr_cstr(official), "localhost");
    EXPECT_EQ(log_host_lookup("", &official), 22);
    EXPECT_EQ(log_host_lookup(nullptr, &official), 22);
    EXPECT_EQ(log_host_lookup("localhost", nullptr), 22);
    dstr_release(&official);
}

TEST_F(LayoutTest, ProgramPidAndThreadVariables) {
    std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(format("${PROGRAM}|${PID}|${TID}"),
              program + "|" + std::to_string(getpid()) + "|" + std::to_string(gettid()));
    // The program name is worked out once, as a literal piece.
    ASSERT_EQ(arr_count(layout_->kinds), 5u);
    // Five pieces: the program name already turned into a literal, "|", the PID variable, "|" and
    // the TID variable; the program name is the first literal stored.
    EXPECT_EQ(*static_cast<int32_t *>(arr_get(layout_->kinds, 0)), LOG_PIECE_LITERAL);
    EXPECT_STREQ(arr_str_get_cstr(layout_->literals, 0), program.c_str());
    EXPECT_EQ(*static_cast<int32_t *>(arr_get(layout_->kinds, 2)), LOG_VAR_PID);

    DynString name = dstr_new_cstr("old");
    // log_program_name overwrites whatever the string held.
    log_program_name(&name);
    EXPECT_EQ(std::string(dstr_cstr(name)), program);
    dstr_release(&name);
}

struct DecimalCase {
    int64_t value;
    const char *text;
};

// The return value counts only the characters appended, e.g. 3 for -42 including its sign and 19
// for INT64_MAX; the leading ">" shows earlier contents are kept.
TEST_F(LayoutTest, AppendDecimal) {
    const DecimalCase cases[] = {
        {0, "0"}, {7, "7"}, {-42, "-42"}, {12345, "12345"}, {INT64_MAX, "9223372036854775807"},
    };
    for (const DecimalCase &c : cases) {
        DynString out = dstr_new_cstr(">");
        EXPECT_EQ(log_append_decimal(c.value, &out), static_cast<int>(std::strlen(c.text)));
        EXPECT_EQ(std::string(dstr_cstr(out)), std::string(">") + c.text);
        dstr_release(&out);
    }
}

TEST_F(LayoutTest, VariableTableIsComplete) {
    // Sized LOG_VAR_COUNT + 1 so each kind from 1 to LOG_VAR_COUNT indexes it directly and a kind
    // seen twice fails.
    bool seen[LOG_VAR_COUNT + 1] = {};
    for (const LogLayoutVarName &v : log_layout_var_names) {
        ASSERT_GE(v.kind, 1);
        ASSERT_LE(v.kind, LOG_VAR_COUNT);
        EXPECT_FALSE(seen[v.kind]) << v.name;
        seen[v.kind] = true;
        // Every name is found by the parser, in any case.
        std::string lower = v.name;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Lower-case names show that parsing ignores case; ${PROGRAM} parses to a literal piece
        // because its value is worked out at parse time.
        format("${" + lower + "}");
        ASSERT_EQ(arr_count(layout_->kinds), 1u) << v.name;
        int32_t kind = *static_cast<int32_t *>(arr_get(layout_->kinds, 0));
        EXPECT_EQ(kind, v.kind == LOG_VAR_PROGRAM ? LOG_PIECE_LITERAL : v.kind) << v.name;
    }
}

TEST_F(LayoutTest, NewReplacesAndSharesTheTemplate) {
    // A null slot is refused with 22.
    EXPECT_EQ(log_layout_new(nullptr, dstr_empty_block), 22);
    DynString t = dstr_new_cstr("<${MSG}>");
    ASSERT_EQ(log_layout_new(&layout_, t), 0);
    // The layout holds the caller's DynString pointer itself, and heap_owned marks a layout
    // allocated by log_layout_new.
    EXPECT_EQ(layout_->template_text, t);  // shared, not copied
    EXPECT_EQ(layout_->ops, &log_layout_ops);
    EXPECT_EQ(layout_->heap_owned, 1);
    // A layout already in the slot is destroyed first.
    DynString other = dstr_new_cstr("[${MSG}]");
    ASSERT_EQ(log_layout_new(&layout_, other), 0);
    EXPECT_EQ(line("x"), "[x]");
    dstr_release(&t);
    dstr_release(&other);
    // A NULL template makes an empty layout.
    ASSERT_EQ(log_layout_new(&layout_, nullptr), 0);
    // A null template gives a layout with no pieces, so every line is empty.
    EXPECT_EQ(line("x"), "");

    DynString m = dstr_new_cstr("m");
    // A null layout formats to the shared empty string, and destroying a null layout does nothing.
    DynString out = log_layout_format(nullptr, 2, m, m);
    EXPECT_EQ(out, dstr_empty_block);
    dstr_release(&m);
    log_layout_destroy(nullptr);
}

// The layout and source are attached after the target is made; logf at level 3 gives WARNING, and
// the target is destroyed before the file is read and before its pool goes; no line end appears
// because the template has none.
TEST_F(LayoutTest, FileTargetWritesThroughTheLayout) {
    dvx_test::TempDir dir("dvx-layout-");
    ASSERT_TRUE(dir.ok());
    apr_pool_t *pool = nullptr;
    ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
    DynString path = dstr_new_cstr(dir.file("l.log").c_str());
    LogTarget *target = nullptr;
    ASSERT_EQ(log_file_new(&target, pool, path, 0, 0), 0);
    format("${WINDATE} ${SOURCE}/${LEVEL}: ${MSG}|");
    log_target_set_layout(target, layout_);
    DynString source = dstr_new_cstr("SRC");
    log_target_set_source(target, source);
    EXPECT_EQ(target->ops->logf(target, 1, 3, "%s-%d", "a", 1), 0);
    target->ops->destroy(target);
    apr_pool_destroy(pool);
    std::string content;
    ASSERT_TRUE(dvx_test::read_file(dir.file("l.log"), &content));
    EXPECT_EQ(content, "2024-03-07 SRC/WARNING: a-1|");
    dstr_release(&source);
    dstr_release(&path);
}

}  // namespace
