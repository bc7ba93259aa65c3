// The real updater's work directories and lock among other users: parents
// that another user controls, a lock file with a second name, the leftovers
// of earlier runs, and runs that stop without changing anything.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/http_run_support.h"
#include "tests/integration/update_run_support.h"
#include "tests/support/servers.h"

namespace {

using dvx_run::HttpRunFixture;
using dvx_run::matching;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

class WorkDirTest : public HttpRunFixture {
   protected:
    static bool empty_dir(const fs::path &dir) {
        return fs::is_directory(dir) && fs::is_empty(dir);
    }
    bool said(const std::string &text) const { return out().find(text) != std::string::npos; }

    // A directory owned by another user, with mode.
    fs::path foreign_dir(const fs::path &path, mode_t mode) {
        fs::create_directories(path);
        EXPECT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    // The installation holds the release; a refused start may keep its
    // start-up log beside it.
    bool holds(int release) const {
        dvx_run::Tree now = installed();
        now.erase("dorvinax_startup.log");
        return now == expected(release);
    }
};

// Work directories whose parent another user could rename or replace
// things in are refused before anything is fetched or written there; a
// sticky parent like /tmp and a root-owned one are used.
TEST_F(WorkDirTest, ParentsOthersControlAreRefusedBeforeAnythingIsFetched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make directories of another user";
    install_release_1();
    write_config(2);
    fs::path shared = root_ / "shared";
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    // A group other than root's may write it: group 0's writers are root's
    // own, as in the usual homes of this state under /var.
    fs::path grouped = root_ / "grouped";
    fs::create_directories(grouped);
    ASSERT_EQ(chown(grouped.c_str(), 0, kOtherUser), 0);
    chmod(grouped.c_str(), 0775);
    const std::string conf = dvx_run::slurp(config());
    const struct {
        const char *name;
        const char *option;
        fs::path dir;
    } refused[] = {
        {"temp-dir of another user in a sticky parent", "temp-dir",
         foreign_dir(shared / "temp", 0755)},
        {"backup-dir of another user in a sticky parent", "backup-dir",
         foreign_dir(shared / "backup", 0755)},
        {"cache-dir of another user in a sticky parent", "cache-dir",
         foreign_dir(shared / "cache", 0755)},
        {"group-writable temp-dir", "temp-dir", grouped},
        {"group-writable backup-dir", "backup-dir", grouped},
        {"temp-dir below a directory of another user", "temp-dir",
         foreign_dir(shared / "above", 0755) / "below"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        dvx_run::spit(config(), conf);
        serve_over_http(2);
        set_option(c.option, c.dir.string());
        server_->clear_requests();
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run(), 255) << out();
        EXPECT_TRUE(said("cannot hold the update's work directories")) << out();
        EXPECT_TRUE(said(c.dir.string())) << out();
        EXPECT_TRUE(server_->requests().empty()) << "fetched before the refusal";
        EXPECT_FALSE(fs::exists(c.dir) && !empty_dir(c.dir)) << "written into " << c.dir;
        EXPECT_TRUE(holds(1));
    }

    // /tmp is sticky and root's: usable, and so is the root-owned 0755
    // directory that holds the backups here (and held everything in the
    // runs that installed release 1).
    dvx_run::spit(config(), conf);
    serve_over_http(2);
    set_option("temp-dir", "/tmp");
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2));
}

// A symlink planted in the download directory while the run works is
// removed with the directory; what it leads to stays.
TEST_F(WorkDirTest, FinalRemovalNeverFollowsALinkInTheDownloadDirectory) {
    install_release_1();
    fs::path victim = root_ / "victim";
    fs::create_directories(victim / "sub");
    dvx_run::spit(victim / "keep.txt", "keep");
    dvx_run::spit(victim / "sub" / "deep.txt", "deep");
    pid_t pid = start_blocked_run();
    std::vector<std::string> dirs = matching(root_ / "work" / "dorvinax_tmp_*");
    ASSERT_EQ(dirs.size(), 1u);
    fs::create_directory_symlink(victim, fs::path(dirs[0]) / "planted_dir");
    fs::create_symlink(victim / "keep.txt", fs::path(dirs[0]) / "planted_file");
    fs::create_directories(fs::path(dirs[0]) / "nested");
    fs::create_directory_symlink(victim / "sub", fs::path(dirs[0]) / "nested" / "link");
    release();
    EXPECT_EQ(wait_for(pid), 0) << out();
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(dvx_run::slurp(victim / "keep.txt"), "keep");
    EXPECT_EQ(dvx_run::slurp(victim / "sub" / "deep.txt"), "deep");
    EXPECT_TRUE(matching(root_ / "work" / "dorvinax_tmp_*").empty());
}

// A download swapped for another file after it was checked is never
// installed: the install stops and undoes the run.
TEST_F(WorkDirTest, DownloadSwappedAfterItsCheckIsNotInstalled) {
    install_release_1();
    pid_t pid = start_blocked_run();
    std::vector<std::string> dirs = matching(root_ / "work" / "dorvinax_tmp_*");
    ASSERT_EQ(dirs.size(), 1u);
    fs::path checked = fs::path(dirs[0]) / "app" / "a.txt";
    ASSERT_TRUE(fs::exists(checked));
    dvx_run::spit(checked.string() + ".swap", "never checked\n");
    fs::rename(checked.string() + ".swap", checked);
    release();
    EXPECT_EQ(wait_for(pid), 255) << out();
    EXPECT_TRUE(said(checked.string() + " is no longer the file that was downloaded and checked"))
        << out();
    EXPECT_TRUE(exactly(1)) << out();
}

// A lock file with a second name (a hard link to a file only root may
// read) or of another user is never written: the run stops with 255.
TEST_F(WorkDirTest, LockFileWithASecondNameOrOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    install_release_1();
    fs::path secret_dir = root_ / "secret";
    fs::create_directories(secret_dir);
    chmod(secret_dir.c_str(), 0700);
    fs::path secret = secret_dir / "root-only";
    dvx_run::spit(secret, "root's own bytes\n");
    chmod(secret.c_str(), 0600);
    const fs::path lock = install_ / "dorvinax.lock";
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "hard link" : "another user's file");
        fs::remove(lock);
        if (linked) {
            ASSERT_EQ(link(secret.c_str(), lock.c_str()), 0);
        } else {
            dvx_run::spit(lock, "");
            ASSERT_EQ(chown(lock.c_str(), kOtherUser, kOtherUser), 0);
        }
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run(), 255) << out();
        EXPECT_TRUE(said("The lock file " + lock.string() + " cannot be used")) << out();
        EXPECT_EQ(dvx_run::slurp(secret), "root's own bytes\n");
        EXPECT_EQ(dvx_run::slurp(lock), linked ? "root's own bytes\n" : "");
        EXPECT_TRUE(holds(1));
    }
    fs::remove(lock);
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2));
}

// Failed runs may leave their download directories; the next good run
// removes them all, and only those: a directory of the same form that this
// user did not make as a run would is left alone.
TEST_F(WorkDirTest, GoodRunRemovesTheDownloadDirectoriesFailedRunsLeft) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    install_release_1();
    write_config(2);
    fs::path work = root_ / "work";
    fs::create_directories(work / "dorvinax_tmp_Open55");
    chmod((work / "dorvinax_tmp_Open55").c_str(), 0755);
    fs::create_directories(work / "dorvinax_tmp_Other1");
    chmod((work / "dorvinax_tmp_Other1").c_str(), 0700);
    chown((work / "dorvinax_tmp_Other1").c_str(), kOtherUser, kOtherUser);
    const std::vector<std::string> kept = {(work / "dorvinax_tmp_Open55").string(),
                                           (work / "dorvinax_tmp_Other1").string()};
    // No server answers.
    set_option("internet-srvs", "http://127.0.0.1:1/source2");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(), 255) << out();
    serve_over_http(2);
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(matching(work / "dorvinax_tmp_*"), kept);
}

// A relaunched updater's staged cache files and a check's private cache
// directory that an interrupted run left are removed by the next run.
TEST_F(WorkDirTest, LeftoverCacheWorkDirectoriesAreRemoved) {
    install_release_1();
    write_config(1);
    fs::path cache = root_ / "work" / "cache";
    fs::create_directories(cache / "cache-staged");
    dvx_run::spit(cache / "cache-staged" / "module-APP.info", "<MODULE NAME=\"APP\"/>");
    fs::create_directories(cache / "cache-tmp_Ab12Cd");
    chmod((cache / "cache-tmp_Ab12Cd").c_str(), 0700);
    EXPECT_EQ(run(), 1) << out();
    EXPECT_FALSE(fs::exists(cache / "cache-staged"));
    EXPECT_FALSE(fs::exists(cache / "cache-tmp_Ab12Cd"));
    EXPECT_TRUE(exactly(1));
}

// A run that gives up on the lock leaves no start-up log; one refused for
// an unsafe journal leaves no download directory.
TEST_F(WorkDirTest, RunsThatStopWithoutChangingAnythingLeaveNothingBehind) {
    install_release_1();
    pid_t first = start_blocked_run();
    fs::path work = root_ / "work";
    const std::vector<std::string> before = matching(work / "dorvinax_tmp_*");
    EXPECT_EQ(run({{"DORVINAX_TEST_LOCK_WAIT_MS", "300"}}), 255);
    EXPECT_TRUE(said("Another update run is still using the installation")) << out();
    EXPECT_FALSE(fs::exists(install_ / "dorvinax_startup.log"));
    EXPECT_EQ(matching(work / "dorvinax_tmp_*"), before);
    release();
    EXPECT_EQ(wait_for(first), 0) << out();

    fs::path backup = work / "dorvinax_backup";
    fs::create_directories(backup);
    chmod(backup.c_str(), 0700);
    dvx_run::spit(backup / "dorvinax_journal.txt", "DVXJOURNAL 2\n");
    chmod((backup / "dorvinax_journal.txt").c_str(), 0666);
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 255) << out();
    EXPECT_TRUE(said("is not safe to use for the installation journal")) << out();
    EXPECT_TRUE(matching(work / "dorvinax_tmp_*").empty());
}

// A journal that is no journal is said to be unreadable, not unwritable.
TEST_F(WorkDirTest, JournalThatCannotBeReadIsSaidSo) {
    install_release_1();
    fs::path backup = root_ / "work" / "dorvinax_backup";
    fs::create_directories(backup);
    chmod(backup.c_str(), 0700);
    dvx_run::spit(backup / "dorvinax_journal.txt", "not a journal\n");
    chmod((backup / "dorvinax_journal.txt").c_str(), 0600);
    EXPECT_EQ(run(), 255) << out();
    EXPECT_TRUE(
        said("Cannot read the installation journal " + (backup / "dorvinax_journal.txt").string()))
        << out();
    EXPECT_FALSE(said("Cannot write the installation journal")) << out();
    EXPECT_TRUE(holds(1));
}

// A check by a user who cannot make a download directory in temp-dir
// names that directory.
TEST_F(WorkDirTest, CheckThatCannotMakeItsDownloadDirectoryNamesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
    install_release_1();
    fs::path own = root_ / "nobody";
    fs::create_directories(own);
    chown(own.c_str(), kOtherUser, kOtherUser);
    fs::path closed = root_ / "work" / "root-only";
    fs::create_directories(closed);
    chmod(closed.c_str(), 0755);
    set_option("temp-dir", closed.string());
    set_option("log-file", (own / "dorvinax.log").string());
    chmod(config().c_str(), 0644);
    fs::permissions(install_ / "dorvinax", fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((root_ / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
            _exit(120);
        std::string program = (install_ / "dorvinax").string();
        std::string option = "--config=" + config().string();
        char *argv[] = {program.data(), option.data(),
                        const_cast<char *>("--check-if-update-available"), nullptr};
        std::string skip = "DORVINAX_SKIP_XVDF_MERGE=1";
        char *envp[] = {skip.data(), nullptr};
        execve(argv[0], argv, envp);
        _exit(121);
    }
    EXPECT_EQ(wait_for(pid), 255) << out();
    EXPECT_TRUE(said("Cannot create a download directory in " + closed.string())) << out();
    EXPECT_FALSE(said("Cannot lock the installation")) << out();
    EXPECT_TRUE(fs::is_empty(closed));
}

}  // namespace
