// The real updater over an installation whose directory the service
// account's group may write (the administrator's choice): whatever the
// account renames or plants after the walk of a directory, root writes only
// into the directory it walked.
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
#include "tests/support/tempdir.h"

namespace {

using dvx_run::RecordedRunFixture;
namespace fs = std::filesystem;

constexpr uid_t kServiceAccount = 65534;

// Runs fn in a child process as the service account (its group too);
// whether it succeeded.
bool as_service_account(const std::function<bool()> &fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kServiceAccount) != 0 ||
            setuid(kServiceAccount) != 0)
            _exit(120);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class WalkedInstallTest : public RecordedRunFixture {
   protected:
    // A directory of the installation that the service account's group may
    // write.
    void group_writable(const fs::path &dir) {
        ASSERT_EQ(chown(dir.c_str(), 0, kServiceAccount), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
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
    const bool swapped = as_service_account([&] {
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

}  // namespace
