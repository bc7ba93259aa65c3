// The runner's side of a relaunch: it reports how the new updater ended
// (code, signal) and leaves the verdict to the caller; it never starts one
// once an interrupt came, while the programs that undo an update still run.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/unit/extprog/extprog_fixture.h"

namespace extprog_test {
namespace {

using RelaunchTest = ExtProgTest;

TEST_F(RelaunchTest, OutcomeTellsHowTheNewUpdaterEndedAndNothingIsJudged) {
    struct Case {
        const char *arguments;
        int32_t code;
        int32_t signal;
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 1", 1, 0},
        {"exit 6", 6, 0},
        {"exit 255", 255, 0},
        {"signal 15", 128 + 15, 15},
        {"exit 137", 137, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        messages_.clear();
        int32_t code = 12345;
        EXPECT_EQ(run(kChild, c.arguments, EXTPROG_NO_LIMIT, 0, &code, 1, "SELFUPDATE", true), 0);
        EXPECT_TRUE(outcome_.started);
        EXPECT_TRUE(outcome_.exited);
        EXPECT_FALSE(outcome_.timed_out);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(outcome_.signal, c.signal);
        EXPECT_EQ(ids(), std::vector<int32_t>{149});
    }
}

TEST_F(RelaunchTest, OutputOfTheNewUpdaterIsKeptInTheOutcome) {
    int32_t code = 0;
    EXPECT_EQ(run(kChild, "out \"new updater\\r\\n\" exit 0", EXTPROG_NO_LIMIT, 0, &code, 1,
                  "SELFUPDATE", true),
              0);
    EXPECT_EQ(std::string(dstr_cstr(outcome_.output), dstr_length(outcome_.output)), "new updater");
}

// An interrupt that came before the start: the new updater is not started
// (and nothing is reported: the interrupt is the caller's to say), while a
// module program, as the undo runs them, still is.
TEST_F(RelaunchTest, NoNewUpdaterIsStartedOnceAnInterruptCame) {
    static volatile sig_atomic_t stop = 1;
    extprog_set_stop_flag(&stop);
    struct Unset {
        ~Unset() { extprog_set_stop_flag(nullptr); }
    } unset;
    const std::string marker = path("started");
    int32_t code = 0;
    EXPECT_EQ(run(kChild, "touch " + marker + " exit 0", EXTPROG_NO_LIMIT, 0, &code, 1,
                  "SELFUPDATE", true),
              UPD_ERR_CANCELLED);
    EXPECT_FALSE(outcome_.started);
    EXPECT_FALSE(outcome_.exited);
    EXPECT_TRUE(messages_.empty());
    EXPECT_FALSE(std::filesystem::exists(marker));

    EXPECT_EQ(run(kChild, "touch " + marker + " exit 0", 30, 1, &code), 0);
    EXPECT_TRUE(outcome_.started);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace extprog_test
