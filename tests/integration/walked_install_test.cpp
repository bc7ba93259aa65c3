// The real updater over an installation whose directory the service
// account's group may write (the administrator's choice): whatever the
// account renames or plants after the walk of a directory, root writes only
// into the directory it walked, and the check reads no installed file that
// is not a regular file.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/recorded_run_support.h"
#include "tests/support/other_user.h"
#include "tests/support/tempdir.h"

namespace {

using dvx_run::RecordedRunFixture;
namespace fs = std::filesystem;

// The service account that owns a directory of the installation.
constexpr uid_t kServiceAccount = dvx_test::kOtherUser;
using dvx_test::as_other_user;

class WalkedInstallTest : public RecordedRunFixture {
   protected:
    // A directory of the installation that the service account's group may
    // write.
    void group_writable(const fs::path &dir) {
        ASSERT_EQ(chown(dir.c_str(), 0, kServiceAccount), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
    }

    // Waits for a run at most limit; a run still going then is killed
    // (-1): it hung.
    static int wait_at_most(pid_t pid, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
};

// The service account renames the directory of a module's files away and
// puts its link to a directory only root may enter in its place, after the
// install walked that directory and before the first file is written there
// (the run is stopped at the creation of the file's temporary name). Root
// writes into the directory it walked, wherever that is by now; the file in
// the root-only directory is never touched.
TEST_F(WalkedInstallTest, ADirectoryReplacedByALinkAfterTheWalkChangesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
    install_release_1();
    ASSERT_NO_FATAL_FAILURE(group_writable(install_));
    const fs::path root_only = root_ / "root-only";
    fs::create_directories(root_only);
    ASSERT_EQ(chmod(root_only.c_str(), 0700), 0);
    dvx_run::spit(root_only / "a.txt", "root's own");
    const fs::path app = install_ / "app";
    const fs::path moved = install_ / "app.moved";

    const std::string stop = (app / "a.txt.dvx_part").string();
    pid_t pid = start(preload({{"DVX_SHIM_STOP_AT", stop}}));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (!WIFSTOPPED(status)) {
        FAIL() << "the run never created " << stop << "\n" << out();
    }
    const bool swapped = as_other_user([&] {
        return rename(app.c_str(), moved.c_str()) == 0 &&
               symlink(root_only.c_str(), app.c_str()) == 0;
    });
    kill(pid, SIGCONT);
    wait_for(pid);
    ASSERT_TRUE(swapped) << "the service account could not swap " << app;
    EXPECT_EQ(dvx_run::slurp(root_only / "a.txt"), "root's own") << out();
    EXPECT_EQ(dvx_test::files_below(root_only.string()), std::vector<std::string>{"a.txt"});
    // The file went where the walk found its directory. (What the run
    // does after it, with the account's link in the way, does not matter
    // here: it goes through no other user's link.)
    EXPECT_EQ(dvx_run::slurp(moved / "a.txt"), "app a, release 2\n") << out();
}

// A pipe, or the service account's link to /dev/zero, at an installed
// file's name: the check neither waits on the pipe nor reads the device
// (the run would hold the lock for good); the name counts as changed, and
// the install puts the file back in its place.
TEST_F(WalkedInstallTest, APipeOrALinkAtAnInstalledFilesNameIsReplacedUnread) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
    install_release_1();
    write_config(1);
    const fs::path app = install_ / "app";
    const fs::path name = app / "a.txt";
    ASSERT_NO_FATAL_FAILURE(group_writable(app));
    const struct {
        const char *what;
        std::function<bool()> plant;
    } cases[] = {
        {"a pipe", [&] { return unlink(name.c_str()) == 0 && mkfifo(name.c_str(), 0644) == 0; }},
        {"a link to /dev/zero",
         [&] { return unlink(name.c_str()) == 0 && symlink("/dev/zero", name.c_str()) == 0; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(as_other_user(c.plant));
        // Every file is compared, not just the master file and the cache.
        fs::remove(root_ / "state" / "master.dat");
        fs::remove_all(root_ / "work" / "cache");
        fs::remove(root_ / "run.out");
        EXPECT_EQ(wait_at_most(start(), std::chrono::seconds(60)), 0) << "the run hung or failed\n"
                                                                      << out();
        struct stat st {};
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(exactly(1)) << out();
    }
}

}  // namespace
