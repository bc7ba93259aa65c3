// The running program's record in a lock file: written after the holder's
// line, removed again, and acted on only for the very group it names.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/progrecord.h"
#include "tests/support/tempdir.h"

namespace {

// A child leading a process group of its own, waiting to be ended.
pid_t start_group_leader() {
    // Parent and child both call setpgid, so the group exists when this returns whichever runs
    // first, and callers can use the pid as a group id with kill(-pid). The child gives up after
    // 600 sleeps of 100 ms, about a minute.
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        for (int i = 0; i < 600; ++i) usleep(100000);
        _exit(0);
    }
    setpgid(pid, pid);
    return pid;
}

// Polls with WNOHANG 250 times, 20 ms apart, about five seconds; true only once this process has
// reaped the child, so it works only for its own children.
bool ended(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class ProgRecordTest : public ::testing::Test {
   public:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        path_ = dir_.file("dorvinax.lock");
        // Each test starts with a lock file holding only the holder's line "4242\n"; records are
        // expected after it, and removing one leaves just that line.
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0);
        // The mode given to open is reduced by the umask, so it is set outright; the case of a
        // file others may write starts from this known mode.
        fchmod(fd_, 0644);
        ASSERT_EQ(pwrite(fd_, "4242\n", 5, 0), 5);
    }
    void TearDown() override {
        // A negative pid signals the whole group. Tests set child_ to 0 once they have reaped it,
        // so it is not killed and waited for twice.
        if (child_ > 0) {
            kill(-child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(fd_);
    }
    std::string text() const { return dvx_test::file_or_missing(path_); }
    void set_text(const std::string &t) {
        // Truncating first keeps a shorter text from leaving the old tail behind.
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        ASSERT_EQ(pwrite(fd_, t.data(), t.size(), 0), static_cast<ssize_t>(t.size()));
    }

    dvx_test::TempDir dir_;
    std::string path_;
    int fd_ = -1;
    pid_t child_ = 0;
};

TEST_F(ProgRecordTest, RecordFollowsTheHolderAndGoesAgain) {
    child_ = start_group_leader();
    ASSERT_EQ(progrec_note(fd_, child_), 0);
    std::string recorded = text();
    // rfind at position 0 is a starts-with test: the holder's line, then "program <pid> "; the
    // rest of the record is not checked.
    EXPECT_EQ(recorded.rfind("4242\nprogram " + std::to_string(child_) + " ", 0), 0u) << recorded;
    progrec_clear(fd_);
    EXPECT_EQ(text(), "4242\n");
}

TEST_F(ProgRecordTest, RecordedGroupThatStillRunsIsEndedAndTheRecordRemoved) {
    child_ = start_group_leader();
    ASSERT_EQ(progrec_note(fd_, child_), 0);
    pid_t group = 0;
    EXPECT_EQ(progrec_end_left(fd_, 2000, &group), ProgRecEnd::kEnded);
    EXPECT_EQ(group, child_);
    EXPECT_TRUE(ended(child_));
    child_ = 0;
    EXPECT_EQ(text(), "4242\n");
}

// Records that must not end the group they seem to name.
TEST_F(ProgRecordTest, OnlyTheRecordedGroupOfThisBootInATrustedFileIsEnded) {
    struct Case {
        const char *name;
        // Changes the written record or the file; returns whether the record stays.
        bool (*change)(ProgRecordTest *t, pid_t child);
    } cases[] = {
        {"another boot",
         [](ProgRecordTest *t, pid_t) {
             // Overwrites the four characters before the last one with "ffff", the field the case
             // name calls the boot; such a record is dropped.
             std::string s = t->text();
             s.replace(s.size() - 5, 4, "ffff");
             t->set_text(s);
             return false;
         }},
        {"another process under the leader's number",
         [](ProgRecordTest *t, pid_t child) {
             std::string s = t->text();
             // For a record "program P A B …", session_end finds the space after A and start_end
             // the one after B, and B becomes "1".
             std::string head = "4242\nprogram " + std::to_string(child) + " ";
             size_t session_end = s.find(' ', head.size());
             size_t start_end = s.find(' ', session_end + 1);
             s.replace(session_end + 1, start_end - session_end - 1, "1");
             t->set_text(s);
             return false;
         }},
        {"a file others may write",
         [](ProgRecordTest *t, pid_t) {
             fchmod(t->fd_, 0666);
             return true;
         }},
        {"a damaged record",
         [](ProgRecordTest *t, pid_t) {
             t->set_text("4242\nprogram x y z\n");
             return true;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restores mode and text, which the previous case may have changed.
        fchmod(fd_, 0644);
        set_text("4242\n");
        child_ = start_group_leader();
        ASSERT_EQ(progrec_note(fd_, child_), 0);
        bool kept = c.change(this, child_);
        std::string before = text();
        // Nothing may be ended: the result is kNone, the leader still answers kill 0, and the file
        // stays or is cut back to the holder's line as the case's return value says.
        EXPECT_EQ(progrec_end_left(fd_, 200, nullptr), ProgRecEnd::kNone);
        EXPECT_EQ(kill(child_, 0), 0) << "a group the record does not really name was ended";
        if (kept)
            EXPECT_EQ(text(), before);
        else
            EXPECT_EQ(text(), "4242\n");
        kill(-child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        child_ = 0;
    }
}

TEST_F(ProgRecordTest, GroupThatEndedLeavesNothingToDo) {
    child_ = start_group_leader();
    ASSERT_EQ(progrec_note(fd_, child_), 0);
    // Killed and reaped before progrec_end_left looks: nothing is left to end, yet the stale
    // record is still removed.
    kill(-child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = 0;
    EXPECT_EQ(progrec_end_left(fd_, 200, nullptr), ProgRecEnd::kNone);
    EXPECT_EQ(text(), "4242\n");
}

// A process out of descriptors cannot list /proc: whether the group still
// runs is unknown then, and the record stays for whoever holds the lock next.
TEST_F(ProgRecordTest, RecordStaysWhenTheProcessesCannotBeListed) {
    child_ = start_group_leader();
    ASSERT_EQ(progrec_note(fd_, child_), 0);
    const std::string before = text();
    // Runs in a child so that using up descriptors does not touch the test process; exit 2 means
    // the setup failed, 3 a wrong result.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit limit = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        // Duplicates fd_ until the call fails; under a limit of 64 the failure must be EMFILE.
        while (fcntl(fd_, F_DUPFD_CLOEXEC, 0) >= 0) {
        }
        if (errno != EMFILE) _exit(2);
        if (progrec_end_left(fd_, 200, nullptr) != ProgRecEnd::kNone) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "cannot use up the descriptors";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: a result other than none";
    EXPECT_EQ(kill(child_, 0), 0) << "the group was ended";
    EXPECT_EQ(text(), before);
}

// In a container the updater's session leader often lies outside its PID
// namespace, and /proc gives the session as 0 there; a program left by a
// killed run must still be found and ended.
TEST_F(ProgRecordTest, GroupIsEndedWhereTheSessionLeaderIsOutsideThePidNamespace) {
    constexpr int kNoNamespace = 77;
    pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        // Only children made after unshare enter the new PID namespace, so a second fork is
        // needed.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(kNoNamespace);
        pid_t inner = fork();
        if (inner < 0) _exit(kNoNamespace);
        if (inner == 0) {
            // Our own /proc, showing this namespace's numbers.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(kNoNamespace);
            pid_t leader = start_group_leader();
            if (progrec_note(fd_, leader) != 0) _exit(2);
            std::string recorded = text();
            // The session leader lies outside the namespace, so the recorded session must read 0
            // here.
            if (recorded.find(" 0 ") == std::string::npos) _exit(3);  // session not 0 here
            if (progrec_end_left(fd_, 2000, nullptr) != ProgRecEnd::kEnded) _exit(4);
            if (!ended(leader)) _exit(5);
            if (text() != "4242\n") _exit(6);
            _exit(0);
        }
        int status = 0;
        waitpid(inner, &status, 0);
        // Passes the inner exit status on; an abnormal end becomes 1.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    waitpid(outer, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace)
        GTEST_SKIP() << "cannot make a PID and mount namespace here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: not recorded, 3: session not 0, 4: not ended, 5: still running, 6: record kept";
}

}  // namespace
