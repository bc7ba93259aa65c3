// The real updater among other users and callers it must not trust: work
// directories in a shared place, the umask, the installation's lock, what
// module programs inherit, the test seams of the shipped program, and a check
// by a user who may not write the installation.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/http_run_support.h"
#include "tests/integration/update_run_support.h"
#include "tests/support/servers.h"

namespace {

using dvx_run::HttpRunFixture;
using dvx_run::matching;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

unsigned mode_of(const fs::path &p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777;
}

// The lock file's first line, its line feed included.
std::string holder_line(const fs::path &lock) {
    std::string text = dvx_run::slurp(lock);
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end + 1);
}

class RunTrustTest : public HttpRunFixture {
   protected:
    // Runs the installed updater with the configuration as another user; its
    // exit status as a shell sees it.
    static int run_as(uid_t uid, const std::string &program, const std::string &conf,
                      const std::string &out_path) {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(120);
            std::string option = "--config=" + conf;
            char *argv[] = {const_cast<char *>(program.c_str()), option.data(),
                            const_cast<char *>("--check-if-update-available"), nullptr};
            std::string skip = "DORVINAX_SKIP_XVDF_MERGE=1";
            char *envp[] = {skip.data(), nullptr};
            execve(argv[0], argv, envp);
            _exit(121);
        }
        return wait_for(pid);
    }
};

// A download directory that another user made in a shared temporary parent,
// with symlinks under the names of the run's downloads, is never used: the
// file they point at stays as it was, and the run works in a new directory.
TEST_F(RunTrustTest, ForeignDownloadDirectoryInASharedParentIsNeverAdopted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    fs::path shared = root_ / "shared";
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    fs::path victim = root_ / "victim";
    dvx_run::spit(victim, "root's secret\n");
    chmod(victim.c_str(), 0600);
    fs::path foreign = shared / "dorvinax_tmp_Ab12Cd";
    fs::create_directories(foreign / "idx");
    for (const char *name : {"master.dat", "product.idx", "product.info.gz", "idx/master.idx",
                             "idx/product.idx", "source1", "app"})
        fs::create_symlink(victim, foreign / name);
    for (const auto &e : fs::recursive_directory_iterator(foreign))
        lchown(e.path().c_str(), kOtherUser, kOtherUser);
    chown(foreign.c_str(), kOtherUser, kOtherUser);
    chmod(foreign.c_str(), 0777);
    set_option("temp-dir", shared.string());
    serve_over_http(1);

    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(1)) << out();
    EXPECT_TRUE(dvx_run::slurp(victim) == "root's secret\n") << "written through a symlink";
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_TRUE(fs::is_symlink(foreign / "master.dat"));
    EXPECT_EQ(log_text().find(foreign.string()), std::string::npos) << log_text();
}

// Under umask 000 every directory the run makes has its own mode: the
// download, backup and cache-part directories are the run's alone, the cache
// and the local master copy are readable by all and writable by none.
TEST_F(RunTrustTest, UmaskZeroLeavesNoDirectoryOrStateFileOpenToOthers) {
    install_release_1();
    fs::remove_all(root_ / "work" / "cache");
    fs::remove_all(root_ / "state");
    mode_t old = umask(0);
    // In the relaunched updater: the first one's backups exist by then.
    pid_t first = start_blocked_run("PRE-DATA");
    umask(old);

    std::vector<std::string> downloads = matching(root_ / "work" / "dorvinax_tmp_*");
    ASSERT_EQ(downloads.size(), 1u) << "the relaunched updater works in its parent's directory";
    EXPECT_EQ(mode_of(downloads[0]), 0700u) << downloads[0];
    EXPECT_EQ(mode_of(root_ / "work" / "dorvinax_backup"), 0700u);
    // Nothing below them is writable by others either.
    for (const fs::path &top : {fs::path(downloads[0]), root_ / "work" / "dorvinax_backup"})
        for (const auto &e : fs::recursive_directory_iterator(top))
            EXPECT_EQ(mode_of(e.path()) & 022, 0u) << e.path();
    std::vector<std::string> parts = matching(root_ / "work" / "cache" / "cache-tmp_*");
    ASSERT_FALSE(parts.empty());
    for (const std::string &p : parts) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_EQ(mode_of(root_ / "work" / "cache"), 0755u);

    release();
    EXPECT_EQ(wait_for(first), 0) << out();
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(mode_of(root_ / "state"), 0755u);
    EXPECT_EQ(mode_of(root_ / "state" / "master.dat"), 0644u);
    std::vector<std::string> cached = matching(root_ / "work" / "cache" / "module-*.info");
    EXPECT_EQ(cached.size(), 3u);
    for (const std::string &f : cached) EXPECT_EQ(mode_of(f), 0644u) << f;
}

// The hand-over variables of a relaunch, set by whoever starts a run, skip
// nothing: a second run waits for the lock and gives up, and the first run
// finishes its update.
TEST_F(RunTrustTest, HandOverVariablesFromTheCallerDoNotSkipTheLock) {
    install_release_1();
    pid_t first = start_blocked_run();
    fs::remove(root_ / "run.out");
    int lock = open((install_ / "dorvinax.lock").c_str(), O_RDONLY);
    ASSERT_GE(lock, 0);
    int dir = open((root_ / "work").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(run({{"DORVINAX_RUN_LOCK_OWNER", std::to_string(getpid())},
                   {"DORVINAX_RUN_LOCK_FD", std::to_string(lock)},
                   {"DORVINAX_RUN_TEMP_FD", std::to_string(dir)},
                   {"DORVINAX_TEST_LOCK_WAIT_MS", "300"}}),
              255);
    close(lock);
    close(dir);
    // The second run ran no module program.
    EXPECT_EQ(program_calls(), std::vector<std::string>{"PRE-APP"});
    EXPECT_NE(out().find("Another update run is still using the installation"), std::string::npos)
        << out();
    release();
    EXPECT_EQ(wait_for(first), 0) << out();
    EXPECT_TRUE(exactly(2));
}

// The lock file's first line holds the process id of the run that holds it,
// nothing of a longer number an earlier holder left, and a run that waits
// names that process. (While a module program runs, a second line names it.)
TEST_F(RunTrustTest, LockFileNamesItsHolderAndTheWaitingRunSaysWhich) {
    install_release_1();
    dvx_run::spit(install_ / "dorvinax.lock", "1234567890123\n");
    pid_t first = start_blocked_run();
    EXPECT_EQ(holder_line(install_ / "dorvinax.lock"), std::to_string(first) + "\n");
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run({{"DORVINAX_TEST_LOCK_WAIT_MS", "300"}}), 255);
    EXPECT_NE(out().find("(process " + std::to_string(first) + ")"), std::string::npos) << out();
    release();
    EXPECT_EQ(wait_for(first), 0);
    EXPECT_TRUE(exactly(2));
}

// A run that waited on a lock file which was replaced meanwhile locks the
// file now under the name, so that no later run can start beside it.
TEST_F(RunTrustTest, LockFileReplacedWhileWaitingIsLockedAgain) {
    install_release_1();
    fs::path lock_path = install_ / "dorvinax.lock";
    int held = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    fs::remove(root_ / "run.out");
    pid_t run_pid =
        start({{"DVX_MODPROG_BLOCK", "PRE-APP"}, {"DVX_MODPROG_BLOCK_FILE", ready().string()}});
    for (int i = 0; i < 200 && out().find("waiting for it to end") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(out().find("waiting for it to end"), std::string::npos) << out();
    dvx_run::spit(install_ / "dorvinax.lock.new", "");
    fs::rename(install_ / "dorvinax.lock.new", lock_path);
    close(held);  // the run now gets the lock of a file that has no name

    for (int i = 0; i < 300 && !fs::exists(ready()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(ready())) << out();
    int now = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(now, 0);
    EXPECT_NE(flock(now, LOCK_EX | LOCK_NB), 0) << "a second run could start beside the first";
    close(now);
    EXPECT_EQ(holder_line(lock_path), std::to_string(run_pid) + "\n");
    release();
    EXPECT_EQ(wait_for(run_pid), 0) << out();
    EXPECT_TRUE(exactly(2));
}

// Module programs, in the first updater and in the relaunched one, see none
// of the run's variables (not even one the caller set) and inherit no
// descriptor but the standard three: neither the lock nor a directory.
TEST_F(RunTrustTest, ModuleProgramsInheritNoRunVariableAndNoDescriptor) {
    install_release_1();
    fs::path record = root_ / "inherited.txt";
    EXPECT_EQ(run({{"DVX_MODPROG_ENV_FILE", record.string()}, {"DORVINAX_RUN_CALLER", "x"}}), 0)
        << out();
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(program_calls(),
              (std::vector<std::string>{"PRE-APP", "PRE-SELFUPDATE", "PRE-DATA", "POST-DATA",
                                        "POST-SELFUPDATE", "POST-APP"}));
    EXPECT_EQ(dvx_run::slurp(record), "") << "inherited by module programs";
}

// The shipped program has no test seams: the crash-point and lock-wait
// variables change nothing.
TEST_F(RunTrustTest, ShippedProgramIgnoresTheTestSeams) {
    binary_ = dvx_run::slurp(DVX_PROGRAM_PATH);
    ASSERT_FALSE(binary_.empty());
    dvx_run::spit(install_ / "dorvinax", updater_bytes(1));
    publish(1);
    publish(2);
    install_release_1();
    EXPECT_EQ(run({{"DORVINAX_TEST_CRASH_POINT", "downloaded"},
                   {"DORVINAX_TEST_CRASH_POINT_RELAUNCHED", "install:1"}}),
              0)
        << out();
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(2));
}

// A check by a user who may not write the installation reads its state (the
// cache and the local master copy) and answers as for anybody: up to date is
// 1. It goes on without the lock and says so in its log. State it may not
// read is an error, never an available update.
TEST_F(RunTrustTest, CheckByAnUnprivilegedUserAnswersFromTheStateItCanRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
    install_release_1();
    write_config(1);
    fs::path own = root_ / "nobody";
    fs::create_directories(own / "work");
    chown(own.c_str(), kOtherUser, kOtherUser);
    chown((own / "work").c_str(), kOtherUser, kOtherUser);
    set_option("temp-dir", (own / "work").string());
    set_option("log-file", (own / "dorvinax.log").string());
    chmod(config().c_str(), 0644);
    fs::permissions(install_ / "dorvinax", fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    const fs::path state = root_ / "state", copy = state / "master.dat";

    const struct {
        const char *name;
        unsigned state_mode, copy_mode;
        int status;
    } cases[] = {
        {"state as the updater leaves it", 0755, 0644, 1},
        {"master copy in a private directory", 0700, 0644, 255},
        {"private master copy", 0755, 0600, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        chmod(state.c_str(), c.state_mode);
        chmod(copy.c_str(), c.copy_mode);
        fs::remove(own / "dorvinax.log");
        int status = run_as(kOtherUser, (install_ / "dorvinax").string(), config().string(),
                            (root_ / "run.out").string());
        std::string log = log_text(own / "dorvinax.log");
        EXPECT_EQ(status, c.status) << out() << log;
        EXPECT_NE(log.find("without its lock"), std::string::npos) << log;
        if (c.status == 255) {
            EXPECT_NE(out().find("Cannot open file " + copy.string()), std::string::npos) << out();
        }
        EXPECT_EQ(out().find("An update is available"), std::string::npos) << out();
    }
    chmod(state.c_str(), 0755);
    chmod(copy.c_str(), 0644);
    EXPECT_TRUE(exactly(1));
}

}  // namespace
