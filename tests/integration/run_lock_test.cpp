// The real updater and the installation's lock: a user who cannot open it,
// a symlink under its name, a descriptor handed over by a caller that is
// not the lock's holder, and the check that goes on without it.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/recorded_run_support.h"
#include "tests/integration/update_run_support.h"
#include "tests/support/servers.h"

namespace {

using dvx_run::slurp;
using dvx_run::spit;
using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;
constexpr const char kCannotLock[] = "Cannot lock the installation with ";
constexpr const char kUnlocked[] = "without its lock";

// Whether this process may start children as another user.
bool can_switch_user() {
    if (geteuid() != 0) return false;
    pid_t pid = fork();
    if (pid == 0)
        _exit(setgroups(0, nullptr) == 0 && setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                      setresuid(kOtherUser, kOtherUser, kOtherUser) == 0
                  ? 0
                  : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class RunLockTest : public dvx_run::RecordedRunFixture {
   protected:
    fs::path lock() const { return install_ / "dorvinax.lock"; }

    // The other user's own directory, where its log, downloads and module
    // program log go; the installation stays root's. Skips the test when
    // children cannot run as that user.
    fs::path prepare_other_user() {
        fs::path own = root_ / "nobody";
        fs::create_directories(own / "work");
        chown(own.c_str(), kOtherUser, kOtherUser);
        chown((own / "work").c_str(), kOtherUser, kOtherUser);
        set_option("temp-dir", (own / "work").string());
        set_option("log-file", (own / "dorvinax.log").string());
        chmod(config().c_str(), 0644);
        fs::permissions(install_ / "dorvinax", fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        return own;
    }

    // A process of the other user that opens the lock file (which an
    // earlier release left readable by everybody) and holds flock on it
    // until *stop is closed; its process id, or -1.
    pid_t hold_lock_as_other_user(int *stop) {
        int ready[2], go[2];
        if (pipe(ready) != 0) return -1;
        if (pipe(go) != 0) return -1;
        const std::string path = lock().string();
        pid_t holder = fork();
        if (holder == 0) {
            close(ready[0]);
            close(go[1]);
            if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
                _exit(120);
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(121);
            char c = 'h';
            if (write(ready[1], &c, 1) != 1) _exit(122);
            ssize_t n = read(go[0], &c, 1);  // until the test lets go
            _exit(n >= 0 ? 0 : 123);
        }
        close(ready[1]);
        close(go[0]);
        char c = 0;
        const bool holds = holder > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (!holds) {
            close(go[1]);
            if (holder > 0) wait_for(holder);
            return -1;
        }
        *stop = go[1];
        return holder;
    }

    // Starts the installed updater as another user with the configuration,
    // the extra arguments and the environment given; output to run.out.
    pid_t start_as(uid_t uid, const std::vector<std::string> &arguments,
                   const std::vector<std::string> &environment) {
        std::string program = (install_ / "dorvinax").string();
        std::string option = "--config=" + config().string();
        std::string out_path = (root_ / "run.out").string();
        std::vector<std::string> args = {program, option};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = {"DORVINAX_SKIP_XVDF_MERGE=1"};
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char *> argv, envp;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(120);
            execve(argv[0], argv.data(), envp.data());
            _exit(121);
        }
        return pid;
    }
};

// A full update needs the lock: a user who cannot open the lock file (the
// installation is root's) gets message 2053 and the run stops before it
// reads anything from a server; nothing is installed, no module program
// runs, and no lockless run is announced.
TEST_F(RunLockTest, FullUpdateByAUserWhoCannotOpenTheLockStops) {
    if (!can_switch_user()) GTEST_SKIP() << "cannot start a process as uid 65534 here";
    install_release_1();
    fs::path own = prepare_other_user();
    const std::string master = slurp(root_ / "state" / "master.dat");
    for (bool lock_present : {true, false}) {
        SCOPED_TRACE(lock_present ? "lock file of root's" : "no lock file yet");
        if (!lock_present) fs::remove(lock());
        fs::remove(root_ / "run.out");
        fs::remove(own / "dorvinax.log");
        pid_t pid =
            start_as(kOtherUser, {}, {"DVX_MODPROG_LOG=" + (own / "programs.log").string()});
        EXPECT_EQ(wait_for(pid), 255) << out();
        EXPECT_NE(out().find(kCannotLock + lock().string()), std::string::npos) << out();
        EXPECT_EQ(out().find(kUnlocked), std::string::npos) << out();
        EXPECT_EQ(log_text(own / "dorvinax.log").find(kUnlocked), std::string::npos);
        EXPECT_FALSE(fs::exists(own / "programs.log")) << slurp(own / "programs.log");
        EXPECT_TRUE(fs::is_empty(own / "work")) << "the run downloaded";
        EXPECT_TRUE(exactly(1)) << out();
        EXPECT_EQ(fs::exists(lock()), lock_present);
        EXPECT_EQ(slurp(root_ / "state" / "master.dat"), master);
    }
}

// The lock is opened without following a symlink: one under its name, to a
// file only root may read or to a name where nothing is yet, is left as it
// is, nothing is made where it points, and the run stops with 2053.
TEST_F(RunLockTest, SymlinkUnderTheLockNameIsNeverFollowed) {
    install_release_1();
    fs::path secret = root_ / "secret";
    spit(secret, "root's secret\n");
    chmod(secret.c_str(), 0600);
    struct stat before {};
    ASSERT_EQ(stat(secret.c_str(), &before), 0);
    const fs::path targets[] = {secret, root_ / "made-through-the-link"};
    for (const fs::path &target : targets) {
        SCOPED_TRACE(target.filename().string());
        fs::remove(lock());
        fs::create_symlink(target, lock());
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run(), 255) << out();
        EXPECT_NE(out().find(kCannotLock + lock().string()), std::string::npos) << out();
        EXPECT_FALSE(fs::exists(programs_log()));
        // A start that fails keeps its start-up log beside the program.
        fs::remove(install_ / "dorvinax_startup.log");
        dvx_run::Tree now = installed();
        now.erase("../secret");  // the listing follows the link
        EXPECT_EQ(now, expected(1)) << out();
        ASSERT_TRUE(fs::is_symlink(lock()));
        EXPECT_EQ(fs::read_symlink(lock()), target);
    }
    EXPECT_EQ(slurp(secret), "root's secret\n");
    struct stat after {};
    ASSERT_EQ(stat(secret.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(root_ / "made-through-the-link"));
}

// A lock descriptor handed over by a caller that is not the process the
// lock file names is no relaunch: the run holds the lock on its own, names
// itself in the lock file and first undoes what an interrupted run left, as
// every run does, and then updates.
TEST_F(RunLockTest, HandedOverLockOfAnotherHolderIsNoRelaunch) {
    install_release_1();
    // A run killed in the middle of its install leaves a journal.
    EXPECT_EQ(run({{"DORVINAX_TEST_CRASH_POINT", "install:1"}}), 128 + SIGKILL) << out();
    fs::path journal = root_ / "work" / "dorvinax_backup" / "dorvinax_journal.txt";
    ASSERT_TRUE(fs::exists(journal)) << out();
    const std::string killed_holder = slurp(lock());
    // The caller holds the lock and hands it over as a relaunch would.
    int fd = open(lock().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    fs::remove(root_ / "run.out");
    pid_t pid = start({{"DORVINAX_RUN_LOCK_FD", std::to_string(fd)}});
    EXPECT_EQ(wait_for(pid), 0) << out();
    close(fd);
    EXPECT_NE(log_text().find("Undoing the unfinished installation recorded in"), std::string::npos)
        << log_text();
    EXPECT_EQ(slurp(lock()), std::to_string(pid) + "\n") << "was " << killed_holder;
    EXPECT_FALSE(fs::exists(journal)) << out();
    EXPECT_TRUE(exactly(2)) << out();
    // Finished for good: the next run is up to date.
    EXPECT_EQ(run(), 1) << out();
}

// A check by a user who cannot open the lock goes on without it, and so
// leaves the local master copy to the runs that hold the lock: a check that
// fails, or one that is interrupted, keeps it even where that user could
// remove it.
TEST_F(RunLockTest, CheckWithoutTheLockKeepsTheMasterCopy) {
    if (!can_switch_user()) GTEST_SKIP() << "cannot start a process as uid 65534 here";
    install_release_1();
    fs::path own = prepare_other_user();
    // The master copy in a directory that user may write.
    const fs::path state = root_ / "state", copy = state / "master.dat";
    chown(state.c_str(), kOtherUser, kOtherUser);
    const std::string master = slurp(copy);
    ASSERT_FALSE(master.empty());
    dvx_test::TestHttpServer server;
    dvx_test::HttpServerOptions options;
    options.root = root_.string();
    std::string error;
    ASSERT_TRUE(server.start(options, &error)) << error;
    // The master file comes late: the check is interrupted while it waits.
    ASSERT_TRUE(server.set_rule("/source2/master.dat", dvx_test::HttpRule::delay(20000)));

    const struct {
        const char *name;
        std::string servers;
        bool interrupt;
    } cases[] = {
        {"check that fails", (root_ / "no-such-source").string(), false},
        {"check that is interrupted", server.url("/source2"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_option("internet-srvs", c.servers);
        chmod(config().c_str(), 0644);
        fs::remove(root_ / "run.out");
        fs::remove(own / "dorvinax.log");
        server.clear_requests();
        pid_t pid = start_as(kOtherUser, {"--check-if-update-available"}, {});
        if (c.interrupt) {
            bool asked = false;
            for (int i = 0; i < 400 && !asked; ++i) {
                asked = !server.requests().empty();
                if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_TRUE(asked) << out();
            kill(pid, SIGTERM);
        }
        EXPECT_EQ(wait_for(pid), 255) << out();
        EXPECT_NE(log_text(own / "dorvinax.log").find(kUnlocked), std::string::npos)
            << log_text(own / "dorvinax.log");
        if (c.interrupt) {
            EXPECT_NE(out().find("Interrupted: the update is being stopped."), std::string::npos)
                << out();
        }
        EXPECT_EQ(slurp(copy), master) << out();
    }
    EXPECT_TRUE(exactly(1));
}

// A check without the lock while root's update runs (its journal on disk,
// its backups made) leaves that run's work alone: it undoes nothing, reads
// the state as it stands and answers; the update then finishes.
TEST_F(RunLockTest, CheckWithoutTheLockLeavesARunningUpdateAlone) {
    if (!can_switch_user()) GTEST_SKIP() << "cannot start a process as uid 65534 here";
    install_release_1();
    pid_t update = start_blocked_run("PRE-DATA");
    fs::path journal = root_ / "work" / "dorvinax_backup" / "dorvinax_journal.txt";
    ASSERT_TRUE(fs::exists(journal)) << out();
    // The check's own log and downloads; the update read its options.
    fs::path own = prepare_other_user();
    const std::string records = slurp(journal);
    pid_t check = start_as(kOtherUser, {"--check-if-update-available"}, {});
    // The master copy is release 1's and the server has release 2.
    EXPECT_EQ(wait_for(check), 0) << out() << log_text(own / "dorvinax.log");
    EXPECT_NE(log_text(own / "dorvinax.log").find(kUnlocked), std::string::npos);
    EXPECT_EQ(slurp(journal), records);
    release();
    EXPECT_EQ(wait_for(update), 0) << out();
    EXPECT_TRUE(exactly(2)) << out();
}

// Another user holding flock on the lock file, which an earlier release
// left readable by everybody: the run does not wait for a process that no
// update run is. It replaces the lock file by a new one only root may
// open, names the holder in the log, and updates; so does the next run,
// while the old file is still held; and that user can no longer open the
// lock at all.
TEST_F(RunLockTest, LockHeldByAnotherUserStopsNoRun) {
    if (!can_switch_user()) GTEST_SKIP() << "cannot start a process as uid 65534 here";
    install_release_1();
    ASSERT_EQ(chmod(lock().c_str(), 0644), 0);
    const std::string path = lock().string();
    int stop = -1;
    const pid_t holder = hold_lock_as_other_user(&stop);
    ASSERT_GT(holder, 0) << "the other user could not hold the lock";

    fs::remove(root_ / "run.out");
    fs::remove(log());
    EXPECT_EQ(run({{"DORVINAX_TEST_LOCK_WAIT_MS", "3000"}}), 0) << out();
    EXPECT_TRUE(exactly(2)) << out();
    EXPECT_NE(log_text().find("held by process " + std::to_string(holder) + " of user 65534"),
              std::string::npos)
        << log_text();
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run({{"DORVINAX_TEST_LOCK_WAIT_MS", "3000"}}), 1) << out();

    pid_t opener = fork();
    if (opener == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            _exit(120);
        _exit(open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES ? 0 : 1);
    }
    EXPECT_EQ(wait_for(opener), 0) << "the other user can still open the lock";
    close(stop);
    EXPECT_EQ(wait_for(holder), 0);
}

// The wait for the lock names the run that holds it when the lock file
// names a live run, and otherwise says only that another process holds it
// (here one of root's own, while the file names the last run, long gone);
// giving up says the same.
TEST_F(RunLockTest, WaitNamesTheHolderOnlyWhenTheFileNamesALiveRun) {
    install_release_1();
    const std::string last_run = slurp(lock());
    // A process of this user's, no run, holds the lock.
    int fd = open(lock().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run({{"DORVINAX_TEST_LOCK_WAIT_MS", "300"}}), 255) << out();
    EXPECT_NE(out().find("Another process holds the lock of the installation " + install_.string() +
                         "; waiting for it to end."),
              std::string::npos)
        << out();
    EXPECT_NE(out().find("Another process still holds the lock of the installation"),
              std::string::npos)
        << out();
    EXPECT_EQ(out().find("process " + last_run.substr(0, last_run.find('\n'))), std::string::npos)
        << out();
    close(fd);

    pid_t first = start_blocked_run();
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run({{"DORVINAX_TEST_LOCK_WAIT_MS", "300"}}), 255) << out();
    EXPECT_NE(out().find("Another update run (process " + std::to_string(first) + ")"),
              std::string::npos)
        << out();
    EXPECT_NE(out().find("Another update run is still using the installation"), std::string::npos)
        << out();
    release();
    EXPECT_EQ(wait_for(first), 0) << out();
}

// Two runs beside another user's holder of the old lock file: the first
// puts a new lock file under the name and updates; the second, which had
// opened the old file before that, finds the name no longer leads to it and
// opens the name again, rather than wait for a holder that never lets go.
TEST_F(RunLockTest, ARunThatFindsTheLockFileReplacedOpensTheNameAgain) {
    if (!can_switch_user()) GTEST_SKIP() << "cannot start a process as uid 65534 here";
    install_release_1();
    ASSERT_EQ(chmod(lock().c_str(), 0644), 0);
    const std::string path = lock().string();
    int stop = -1;
    const pid_t holder = hold_lock_as_other_user(&stop);
    ASSERT_GT(holder, 0) << "the other user could not hold the lock";

    // The second run stops right after it opened the old lock file.
    const fs::path paused = root_ / "paused";
    pid_t second = start(preload({{"DVX_SHIM_PAUSE_AFTER_OPEN", path},
                                  {"DVX_SHIM_PAUSE_FILE", paused.string()},
                                  {"DORVINAX_TEST_LOCK_WAIT_MS", "5000"}}));
    for (int i = 0; i < 600 && !fs::exists(paused); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(paused)) << "the second run never opened the lock file";
    // The first run replaces the lock file and updates.
    EXPECT_EQ(run({{"DORVINAX_TEST_LOCK_WAIT_MS", "5000"}}), 0) << out();
    EXPECT_TRUE(exactly(2)) << out();
    spit(paused.string() + ".go", "go");
    EXPECT_EQ(wait_for(second), 1) << "the second run did not take the new lock file\n" << out();
    EXPECT_TRUE(exactly(2));
    close(stop);
    EXPECT_EQ(wait_for(holder), 0);
}

}  // namespace
