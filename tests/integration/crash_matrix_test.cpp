// The real updater killed at each step of an update from release 1 to 2 of a
// three-module source (the updater's own module in the middle): the next
// plain runs bring the installation to release 2, and no run says "updated"
// or "up to date" while the installation is anything else.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::Tree;
using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

struct CrashCase {
    const char *name;
    std::map<std::string, std::string> env;
    // How the killed run ends: killed itself, or, for a kill of the new
    // updater, a failure of the run that names the signal.
    int status = 128 + SIGKILL;
};

// The case by its name, so that the test's name holds no addresses.
void PrintTo(const CrashCase &c, std::ostream *out) {
    *out << c.name;
}

class CrashMatrixTest : public UpdateRunFixture, public ::testing::WithParamInterface<CrashCase> {
   protected:
    // Plain runs until one reports success or up to date, at most two; each
    // that does must leave exactly release 2.
    void repair_and_check() {
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            int status = run();
            SCOPED_TRACE("repair run " + std::to_string(i + 1) + " ended with " +
                         std::to_string(status));
            if (status == 0 || status == 1) {
                std::vector<std::string> strays;
                Tree now = installed(&strays);
                EXPECT_EQ(now, expected(2)) << dvx_run::slurp(root_ / "run.out");
                EXPECT_TRUE(strays.empty());
                done = true;
            }
        }
        EXPECT_TRUE(done) << "no run repaired the installation\n"
                          << dvx_run::slurp(root_ / "run.out");
        EXPECT_TRUE(exactly(2));
        EXPECT_EQ(run(), 1);  // and it stays so
        EXPECT_TRUE(exactly(2));
    }
};

TEST_P(CrashMatrixTest, NextPlainRunsBringTheInstallationToTheNewRelease) {
    install_release_1();
    const CrashCase &c = GetParam();
    int status = run(c.env);
    // The point must have been reached: the run was killed, or, for a point
    // in the new updater, the updater that relaunched it failed and said why.
    EXPECT_EQ(status, c.status) << dvx_run::slurp(root_ / "run.out");
    if (c.status == 255) {
        std::string out = dvx_run::slurp(root_ / "run.out");
        EXPECT_NE(out.find("Error: The new updater was ended by signal SIGKILL (9)"),
                  std::string::npos)
            << out;
    }
    repair_and_check();
}

const CrashCase kCases[] = {
    {"DuringDownload", {{"DORVINAX_TEST_CRASH_POINT", "download:5"}}},
    {"AfterDownload", {{"DORVINAX_TEST_CRASH_POINT", "downloaded"}}},
    {"MidBackupOfTheFirstModule", {{"DORVINAX_TEST_CRASH_POINT", "backup:1"}}},
    {"MidInstallOfTheFirstModule", {{"DORVINAX_TEST_CRASH_POINT", "install:1"}}},
    {"MidInstallOfTheUpdatersModule", {{"DORVINAX_TEST_CRASH_POINT", "install:3"}}},
    {"JustBeforeTheRelaunch", {{"DORVINAX_TEST_CRASH_POINT", "relaunch"}}},
    {"MidInstallOfALaterModuleByTheNewUpdater",
     {{"DORVINAX_TEST_CRASH_POINT_RELAUNCHED", "install:1"}},
     255},
    {"DuringTheNewUpdatersRollback",
     {{"DVX_MODPROG_FAIL", "POST-DATA"}, {"DORVINAX_TEST_CRASH_POINT_RELAUNCHED", "restore:1"}},
     255},
    {"DuringTheRollbackAfterAFailedRelaunch",
     {{"DORVINAX_TEST_CRASH_POINT_RELAUNCHED", "install:1"},
      {"DORVINAX_TEST_CRASH_POINT", "restore:1"}}},
};

INSTANTIATE_TEST_SUITE_P(Steps, CrashMatrixTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase> &info) {
                             return std::string(info.param.name);
                         });

// The updater that relaunched the new one is killed while the new one runs
// (blocked in a module program): the new one does not outlive it, and the
// next plain runs finish the update.
TEST_F(UpdateRunFixture, KillDuringTheSelfUpdateIsRepaired) {
    install_release_1();
    fs::path ready = root_ / "blocked.pid";
    pid_t parent =
        start({{"DVX_MODPROG_BLOCK", "PRE-DATA"}, {"DVX_MODPROG_BLOCK_FILE", ready.string()}});
    bool blocked = false;
    for (int i = 0; i < 300 && !blocked; ++i) {
        blocked = fs::exists(ready);
        if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(blocked) << dvx_run::slurp(root_ / "run.out");
    kill(parent, SIGKILL);
    EXPECT_EQ(wait_for(parent), 128 + SIGKILL);
    pid_t program = static_cast<pid_t>(std::stol(dvx_run::slurp(ready)));
    kill(program, SIGKILL);
    // The new updater dies with its parent; give the kernel a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
        int status = run();
        if (status == 0 || status == 1) {
            EXPECT_TRUE(exactly(2)) << dvx_run::slurp(root_ / "run.out");
            done = true;
        }
    }
    EXPECT_TRUE(done) << dvx_run::slurp(root_ / "run.out");
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(exactly(2));
}

}  // namespace
