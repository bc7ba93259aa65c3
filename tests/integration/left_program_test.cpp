// The real updater and a module program that an earlier run left running
// and that no signal can end: the run stops, says so, and keeps its start-up
// log, since its main log is not open yet.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/progrecord.h"
#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::slurp;
using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

// The state letter /proc gives for a process, or 0 when it is gone.
char process_state(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

bool write_all(int fd, const void *bytes, size_t n) {
    return write(fd, bytes, n) == static_cast<ssize_t>(n);
}

// A process, leader of its own group, that SIGKILL does not end for as long
// as this object lives: it waits in the kernel for the answer of a FUSE file
// system that has read its request and never answers it. A server process
// of the test mounts that file system in a mount namespace of its own (so
// nothing else ever sees it); when the server ends, the kernel fails the
// request and the process dies.
class StuckProcess {
   public:
    // False, with *why, where this system cannot make one.
    bool start(std::string *why) {
        char dir[] = "/tmp/dvx-fuse-XXXXXX";
        if (mkdtemp(dir) == nullptr) return fail(why, "mkdtemp");
        dir_ = dir;
        int report[2], hold[2];
        if (pipe2(report, O_CLOEXEC) != 0) return fail(why, "pipe");
        if (pipe2(hold, O_CLOEXEC) != 0) return fail(why, "pipe");
        // Allocated before the fork: the server only makes system calls.
        const size_t size = 1024 * 1024 + 64 * 1024;
        std::unique_ptr<char[]> buffer(new char[size]);
        std::string target = dir_ + "/x";
        server_ = fork();
        if (server_ < 0) return fail(why, "fork");
        if (server_ == 0) {
            close(report[0]);
            close(hold[1]);
            serve(report[1], hold[0], buffer.get(), size, target.c_str());
        }
        close(report[1]);
        close(hold[0]);
        hold_ = hold[1];
        long answer = 0;
        ssize_t n = read(report[0], &answer, sizeof answer);
        close(report[0]);
        if (n != static_cast<ssize_t>(sizeof answer) || answer <= 0) {
            *why = "no FUSE mount here (step " + std::to_string(-answer) + ")";
            return false;
        }
        pid_ = static_cast<pid_t>(answer);
        // A signal that would end it leaves it waiting: SIGKILL itself.
        kill(pid_, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (process_state(pid_) != 'D') {
            *why = "a process waiting on FUSE is ended by SIGKILL here";
            return false;
        }
        return true;
    }

    pid_t pid() const { return pid_; }

    ~StuckProcess() {
        if (hold_ >= 0) close(hold_);
        if (server_ > 0) waitpid(server_, nullptr, 0);
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

   private:
    static bool fail(std::string *why, const char *step) {
        *why = std::string(step) + " failed";
        return false;
    }

    // The server: reports the stuck process's id (or minus the step that
    // failed) and holds the request until the test closes its pipe.
    [[noreturn]] static void serve(int report, int hold, char *buffer, size_t size,
                                   const char *target) {
        auto give_up = [report](long step) {
            long answer = -step;
            write_all(report, &answer, sizeof answer);
            _exit(1);
        };
        std::string dir(target, std::strlen(target) - 2);
        if (unshare(CLONE_NEWNS) != 0) give_up(1);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up(2);
        int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) give_up(3);
        char options[128];
        std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0", fuse);
        if (mount("dvxtest", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options) != 0) give_up(4);
        // The kernel's first request opens the connection; it is answered.
        ssize_t n = read(fuse, buffer, size);
        const auto *in = reinterpret_cast<const fuse_in_header *>(buffer);
        if (n < static_cast<ssize_t>(sizeof *in) || in->opcode != FUSE_INIT) give_up(5);
        struct {
            fuse_out_header header;
            fuse_init_out init;
        } reply{};
        reply.header.len = sizeof reply;
        reply.header.unique = in->unique;
        reply.init.major = FUSE_KERNEL_VERSION;
        reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
        reply.init.max_write = 4096;
        if (!write_all(fuse, &reply, sizeof reply)) give_up(6);
        pid_t stuck = fork();
        if (stuck < 0) give_up(7);
        if (stuck == 0) {
            // The device must stay open in the server alone: its last close
            // is what fails the request.
            close(fuse);
            close(report);
            close(hold);
            setpgid(0, 0);
            int fd = open(target, O_RDONLY);
            _exit(fd >= 0 ? 0 : 1);
        }
        setpgid(stuck, stuck);
        // Once the request is read, the process waits for its answer
        // whatever signal it gets.
        n = read(fuse, buffer, size);
        if (n < static_cast<ssize_t>(sizeof *in)) give_up(8);
        long answer = stuck;
        write_all(report, &answer, sizeof answer);
        char byte;
        while (read(hold, &byte, 1) > 0) {
        }
        close(fuse);
        kill(stuck, SIGKILL);
        waitpid(stuck, nullptr, 0);
        _exit(0);
    }

    std::string dir_;
    pid_t server_ = -1;
    pid_t pid_ = -1;
    int hold_ = -1;
};

using LeftProgramTest = UpdateRunFixture;

// The lock's record names a program group that survives SIGKILL: the run
// starts nothing beside it and ends at once. Its start-up log, beside the
// program, keeps the reason, which would else be on the console only.
TEST_F(LeftProgramTest, ProgramThatCannotBeEndedStopsTheRunAndKeepsTheStartupLog) {
    StuckProcess stuck;
    std::string why;
    if (geteuid() != 0 || !stuck.start(&why))
        GTEST_SKIP() << "cannot make a process that outlives SIGKILL: " << why;
    const fs::path lock = install_ / "dorvinax.lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "1\n", 2));
    ASSERT_EQ(progrec_note(fd, stuck.pid()), 0);
    close(fd);

    const std::string reason = "A module program that an earlier run left running (process group " +
                               std::to_string(stuck.pid()) + ") cannot be ended";
    EXPECT_EQ(run(), 255) << out();
    EXPECT_NE(out().find(reason), std::string::npos) << out();
    const fs::path startup = install_ / "dorvinax_startup.log";
    ASSERT_TRUE(fs::exists(startup)) << out();
    EXPECT_NE(log_text(startup).find(reason), std::string::npos) << log_text(startup);
    EXPECT_FALSE(fs::exists(programs_log()));
    EXPECT_FALSE(fs::exists(log()));
    EXPECT_EQ(process_state(stuck.pid()), 'D');
}

}  // namespace
