// The real updater in situations an administrator's machines meet: two runs
// of one installation at once, and a new updater that fails after the old
// one relaunched it.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

class ConcurrentRunTest : public UpdateRunFixture {
   protected:
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// A second run that cannot get the installation in time stops with a failure
// and changes nothing, not even the first run's master copy or its log.
TEST_F(ConcurrentRunTest, SecondRunGivesUpWithAMessageAndChangesNothing) {
    install_release_1();
    std::string master = dvx_run::slurp(root_ / "state" / "master.dat");
    pid_t first = start_blocked_run();
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run({{"DORVINAX_TEST_LOCK_WAIT_MS", "300"}}), 255);
    std::string out = dvx_run::slurp(root_ / "run.out");
    EXPECT_NE(out.find("Another update run is still using the installation"), std::string::npos)
        << out;
    EXPECT_EQ(dvx_run::slurp(root_ / "state" / "master.dat"), master);
    release();
    EXPECT_EQ(wait_for(first), 0);
    EXPECT_TRUE(exactly(2));
    // The first run and its new updater; the second run never opened the log.
    EXPECT_EQ(count(log_text(), "Updater version"), 2u);
}

// A second run that waits for the first sees its result (up to date), and the
// main log keeps the lines of both.
TEST_F(ConcurrentRunTest, SecondRunWaitsForTheFirstAndSeesItsResult) {
    install_release_1();
    pid_t first = start_blocked_run();
    pid_t second = start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(fs::exists(ready()));
    release();
    EXPECT_EQ(wait_for(first), 0);
    EXPECT_EQ(wait_for(second), 1) << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(exactly(2));
    // Each PRE has its POST, last module first, across the relaunch.
    EXPECT_EQ(program_calls(),
              (std::vector<std::string>{"PRE-APP", "PRE-SELFUPDATE", "PRE-DATA", "POST-DATA",
                                        "POST-SELFUPDATE", "POST-APP"}));
    std::string out = dvx_run::slurp(root_ / "run.out");
    EXPECT_NE(out.find("waiting for it to end"), std::string::npos) << out;
    std::string text = log_text();
    EXPECT_EQ(count(text, "Updater version"), 3u) << text;  // first, its new updater, second
    EXPECT_NE(text.find("Everything is up to date"), std::string::npos);
    EXPECT_NE(text.find("waiting for it to end"), std::string::npos);
}

// Two installations whose runs share a temporary parent: a live run's
// download directory is never another run's, so neither loses its
// downloads to the other's clean-up.
TEST_F(ConcurrentRunTest, RunsOfTwoInstallationsKeepTheirOwnDownloadDirectories) {
    install_release_1();
    fs::path other = root_ / "install2", other_conf = root_ / "other.conf";
    fs::copy(install_, other, fs::copy_options::recursive);
    fs::remove(other / "dorvinax.lock");
    fs::create_directories(root_ / "work2");
    write_config(1, other, other_conf, "2");
    ASSERT_EQ(wait_for(start({}, other, other_conf)), 1);  // release 1, compared file by file
    write_config(2, other, other_conf, "2");

    pid_t first = start_blocked_run();
    EXPECT_EQ(wait_for(start({}, other, other_conf)), 0) << dvx_run::slurp(root_ / "run.out");
    release();
    EXPECT_EQ(wait_for(first), 0) << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(installed(nullptr, other), expected(2));
}

// The updater's own module comes last, so the new updater finds nothing
// left; with selfupdate-same-rc it ends with 1, "up to date". That is no
// failed relaunch: the new release stays, updater included, and the run
// ends with the new updater's status, saying that the updater was replaced.
TEST_F(ConcurrentRunTest, NewUpdaterEndingUpToDateKeepsTheNewRelease) {
    selfupdate_last_ = true;
    extra_options_ = "selfupdate-same-rc\n";
    publish(1);
    publish(2);
    install_release_1();
    EXPECT_EQ(run(), 1) << dvx_run::slurp(root_ / "run.out");
    EXPECT_NE(dvx_run::slurp(root_ / "run.out").find("the updater was replaced"), std::string::npos)
        << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(2));
    EXPECT_EQ(program_calls(),
              (std::vector<std::string>{"PRE-APP", "PRE-DATA", "PRE-SELFUPDATE", "POST-SELFUPDATE",
                                        "POST-DATA", "POST-APP"}));
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(exactly(2));
}

// The new updater fails (POST of the module it installs): the whole run is
// undone, the installed updater is the old one again, the failed module gets
// its PRE again before its files are restored and its POST after, every
// other module whose PRE ran gets one POST, and the next plain run updates.
TEST_F(ConcurrentRunTest, FailedNewUpdaterLeavesTheOldReleaseAndItsUpdater) {
    install_release_1();
    EXPECT_EQ(run({{"DVX_MODPROG_FAIL", "POST-DATA"}}), 255);
    EXPECT_TRUE(exactly(1)) << dvx_run::slurp(root_ / "run.out");
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));
    EXPECT_EQ(program_calls(),
              (std::vector<std::string>{"PRE-APP", "PRE-SELFUPDATE", "PRE-DATA", "POST-DATA",
                                        "PRE-DATA", "POST-DATA", "POST-SELFUPDATE", "POST-APP"}));
    fs::remove(programs_log());
    EXPECT_EQ(run(), 0) << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(run(), 1);
}

}  // namespace
