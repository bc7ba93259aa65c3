// Tests of the system-log target against a real /dev/log: each scenario runs
// in a child process with a mount namespace of its own, whose /dev/log is a
// datagram socket of the test; syslog(3) there is the C library's own.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "logging/logtarget.h"
#include "logging/logtarget_int.h"
#include "tests/unit/logging/log_test_util.h"

namespace {

using logtest::PoolTest;
using logtest::Str;

// Exit status a child uses when it cannot build its private /dev/log; RUN_OR_SKIP turns it into a
// skip, so it must differ from every status a scenario returns (0 to 3, or a failure count of at
// most nine).
constexpr int kNoNamespace = 77;

// One parsed datagram: priority is facility and severity together, ident and pid come from the
// header, message is everything after the colon and space.
struct Record {
    int priority;
    std::string ident;
    long pid;
    std::string message;
};

// In the child: a private mount table with an empty /dev whose "log" is the
// test's socket. Mounts are made private first, so nothing reaches the host.
bool enter_private_dev_log(const char *socket_path) {
    // Needs the right to make namespaces; without it the child reports kNoNamespace and the test
    // is skipped rather than failed.
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A fresh tmpfs hides the real /dev in this namespace only, since the step above stopped
    // mounts from propagating.
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) return false;
    // A bind mount needs an existing target, so an empty file stands in at /dev/log until the
    // socket is bound over it.
    int fd = open("/dev/log", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return mount(socket_path, "/dev/log", nullptr, MS_BIND, nullptr) == 0;
}

class EventLogTest : public PoolTest {
   protected:
    // The socket is bound before any fork, so the child's bind mount finds it already there.
    void SetUp() override {
        PoolTest::SetUp();
        socket_path_ = path("log");
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path plus its terminating NUL must fit, because the memcpy below copies the NUL as
        // well.
        ASSERT_LT(socket_path_.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // The 50 ms receive timeout makes recv in run() return now and then, so the loop can check
        // on the child.
        timeval timeout{0, 50 * 1000};
        ASSERT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        PoolTest::TearDown();
    }

    // Runs the scenario in the child and collects what reached the socket
    // meanwhile (the socket's queue is short, so it is read while the child
    // runs). The child's exit status, or kNoNamespace.
    int run(const std::function<int()> &scenario) {
        // The child leaves only through _exit, so it never returns into gtest or runs the parent's
        // exit handlers.
        pid_t pid = fork();
        if (pid == 0) {
            if (!enter_private_dev_log(socket_path_.c_str())) _exit(kNoNamespace);
            _exit(scenario());
        }
        child_ = pid;
        int status = -1;
        bool exited = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Datagrams are drained first and the child is checked only when recv times out; after the
        // exit is seen, the loop breaks only on a recv that returns nothing, so records sent just
        // before the exit are still kept.
        for (;;) {
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                raw_.emplace_back(buffer, static_cast<size_t>(n));
                continue;
            }
            if (exited) break;  // nothing more after the child's end
            if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
            // A child still running after 30 s is killed and reaped; it then ended by a signal and
            // run() returns 128, which fails the test.
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    // The C library's record: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE".
    std::vector<Record> records() const {
        // "[ \d]\d" accepts the space-padded day; the ident group is greedy, so it runs up to the
        // last "[digits]: " in the record.
        static const std::regex kRecord(
            R"(<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d (.*)\[(\d+)\]: (.*))");
        std::vector<Record> out;
        for (const std::string &raw : raw_) {
            std::smatch m;
            // A record that does not match adds a failure but is skipped, so the caller's count
            // check also reports it.
            if (!std::regex_match(raw, m, kRecord)) {
                ADD_FAILURE() << "not a syslog record: " << raw;
                continue;
            }
            out.push_back({std::stoi(m[1]), m[2], std::stol(m[3]), m[4]});
        }
        return out;
    }

    std::string socket_path_;
    int fd_ = -1;
    pid_t child_ = 0;
    std::vector<std::string> raw_;
};

// do/while(0) makes the macro a single statement; GTEST_SKIP returns from the test body, leaving
// the assertion unreached.
#define RUN_OR_SKIP(...)                                                                    \
    do {                                                                                    \
        int rc_ = run(__VA_ARGS__);                                                         \
        if (rc_ == kNoNamespace) GTEST_SKIP() << "no private mount namespace for /dev/log"; \
        ASSERT_EQ(rc_, 0);                                                                  \
    } while (0)

// Each level's expected severity: levels below INFO, above FATAL, 7 and LOG_LEVEL_MAX all fall
// back to LOG_INFO; for LOG_LEVEL_ALERT the priority expected is LOG_USER | LOG_WARNING, that is 8
// | 4 = 12.
TEST_F(EventLogTest, LevelsBecomePrioritiesUnderTheSourceName) {
    const struct {
        int32_t level;
        int severity;
    } cases[] = {{0, LOG_INFO},
                 {1, LOG_INFO},
                 {LOG_LEVEL_INFO, LOG_INFO},
                 {LOG_LEVEL_WARNING, LOG_WARNING},
                 {LOG_LEVEL_ALERT, LOG_WARNING},
                 {LOG_LEVEL_ERROR, LOG_ERR},
                 {LOG_LEVEL_FATAL, LOG_ERR},
                 {7, LOG_INFO},
                 {LOG_LEVEL_MAX, LOG_INFO}};
    for (uint32_t flags : {0u, LOG_KEEP_OPEN}) {
        SCOPED_TRACE(flags);
        // Each round clears raw_, so records() sees only what that round's child sent.
        raw_.clear();
        RUN_OR_SKIP([&] {
            LogTarget *t = nullptr;
            if (log_eventlog_new(&t) != 0) return 1;
            Str source("UPD");
            log_target_set_source(t, source.s);
            log_target_add_flags(t, flags);
            int failures = 0;
            for (const auto &c : cases) {
                // The line end that the program's messages carry is left out.
                if (t->ops->logf(t, 1, c.level, "level %d \xc3\xa9\r\n", c.level) != 0) ++failures;
            }
            t->ops->destroy(t);
            // The failure count becomes the child's exit status, so any logf that fails makes
            // RUN_OR_SKIP fail.
            return failures;
        });
        std::vector<Record> got = records();
        ASSERT_EQ(got.size(), std::size(cases));
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].priority, LOG_USER | cases[i].severity) << i;
            EXPECT_EQ(got[i].ident, "UPD");
            // The header's pid must be the forked child's, the process that actually called the C
            // library.
            EXPECT_EQ(got[i].pid, static_cast<long>(child_));
            EXPECT_EQ(got[i].message, "level " + std::to_string(cases[i].level) + " \xc3\xa9");
        }
    }
}

// b never gets a source, so its records are expected under the name "DX_Logger"; its INFO text
// lies below its WARNING level and is never sent, which leaves five records.
TEST_F(EventLogTest, TargetsOfTwoSourcesTakeTurns) {
    // One keeps its identity open, the other opens and closes around each
    // text; neither may write under the other's name.
    RUN_OR_SKIP([] {
        LogTarget *a = nullptr;
        LogTarget *b = nullptr;
        if (log_eventlog_new(&a) != 0 || log_eventlog_new(&b) != 0) return 1;
        Str name("first");
        log_target_set_source(a, name.s);
        log_target_add_flags(a, LOG_KEEP_OPEN);
        log_target_set_level(b, LOG_LEVEL_WARNING);
        a->ops->logf(a, 1, LOG_LEVEL_INFO, "a1");
        b->ops->logf(b, 1, LOG_LEVEL_ERROR, "b1");
        b->ops->logf(b, 1, LOG_LEVEL_INFO, "below b's level");
        a->ops->logf(a, 1, LOG_LEVEL_ERROR, "a2");
        // A source changed while open is the one used from then on.
        Str renamed("renamed");
        log_target_set_source(a, renamed.s);
        a->ops->logf(a, 1, LOG_LEVEL_WARNING, "a3");
        // b logs again after a is destroyed, to check that closing a's identity does not affect
        // b's own.
        a->ops->destroy(a);
        b->ops->logf(b, 1, LOG_LEVEL_WARNING, "b2");
        b->ops->destroy(b);
        return 0;
    });
    std::vector<Record> got = records();
    ASSERT_EQ(got.size(), 5u);
    const struct {
        const char *ident;
        int severity;
        const char *message;
    } expected[] = {{"first", LOG_INFO, "a1"},
                    {"DX_Logger", LOG_ERR, "b1"},
                    {"first", LOG_ERR, "a2"},
                    {"renamed", LOG_WARNING, "a3"},
                    {"DX_Logger", LOG_WARNING, "b2"}};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].ident, expected[i].ident) << i;
        EXPECT_EQ(got[i].priority, LOG_USER | expected[i].severity) << i;
        EXPECT_EQ(got[i].message, expected[i].message) << i;
    }
}

// ALERT text passes through the layout, so "n3" is expected to arrive as "ALERT: n3".
TEST_F(EventLogTest, UsesALayoutAndTheAsynchronousMode) {
    RUN_OR_SKIP([] {
        LogTarget *t = nullptr;
        if (log_eventlog_new(&t) != 0) return 1;
        LogLayout *layout = nullptr;
        Str templ("${LEVEL}: ${MSG}");
        // Distinct exit statuses 1 to 3 tell which setup step failed in the child.
        if (log_layout_new(&layout, templ.s) != 0) return 2;
        log_target_set_layout(t, layout);
        if (log_target_start_async(t, 0) != 0) return 3;
        for (int i = 0; i < 20; ++i) t->ops->logf(t, 1, LOG_LEVEL_ALERT, "n%d", i);
        t->ops->destroy(t);  // writes what is still queued
        // The layout is destroyed only after the target, whose destroy still formats the queued
        // lines with it.
        log_layout_destroy(layout);
        return 0;
    });
    std::vector<Record> got = records();
    ASSERT_EQ(got.size(), 20u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].message, "ALERT: n" + std::to_string(i));
        EXPECT_EQ(got[i].priority, LOG_USER | LOG_WARNING);
    }
}

// Null arguments and a target of another type each give 22.
TEST(EventLogTarget, RefusesNullAndOtherTypes) {
    EXPECT_EQ(log_eventlog_new(nullptr), 22);
    EXPECT_EQ(log_eventlog_write(nullptr, 2, dstr_empty_block), 22);
    EXPECT_EQ(log_eventlog_destroy(nullptr), 22);
    LogTarget *null_target = nullptr;
    ASSERT_EQ(log_null_new(&null_target), 0);
    EXPECT_EQ(log_eventlog_destroy(null_target), 22);
    // The null target was refused by the event-log destroy, so it is freed through its own table.
    null_target->ops->destroy(null_target);
}

}  // namespace
