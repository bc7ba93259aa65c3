// How the real updater ends a run that something outside cuts short: a new
// updater killed by a signal fails the run with an error naming the signal
// and the failure mail, and an interrupt while a module program runs ends
// that program and rolls the installation back.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Waits up to ten seconds for a file to appear.
bool wait_for_file(const fs::path &p) {
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The new updater killed while it installs the module after its own: the
// run fails with status 255, says which signal ended it, and mails the
// failure as asked; the next plain runs finish the update.
TEST_F(UpdateRunFixture, KilledNewUpdaterFailsTheRunAndMailsTheFailure) {
    fs::path record = root_ / "mail.txt";
    extra_options_ =
        "notify-when=2\nmailer=SENDMAIL\nsendmail-path=" + std::string(DVX_FAKE_SENDMAIL_PATH) +
        "\nsendmail-arguments=-t -i\nemail-to=admin@example.com\nemail-from=updater@example.com\n";
    install_release_1();
    ASSERT_FALSE(fs::exists(record)) << "a successful run mailed although only failures should";

    fs::remove(root_ / "run.out");
    int status = run({{"DORVINAX_TEST_CRASH_POINT_RELAUNCHED", "install:1"},
                      {"FAKE_SENDMAIL_RECORD", record.string()}});
    std::string out = dvx_run::slurp(root_ / "run.out");
    EXPECT_EQ(status, 255) << out;
    EXPECT_TRUE(contains(out, "Error: The new updater was ended by signal SIGKILL (9)")) << out;
    ASSERT_TRUE(fs::exists(record)) << "no failure mail was sent\n" << out;
    std::string mail = dvx_run::slurp(record);
    EXPECT_TRUE(contains(mail, "admin@example.com")) << mail;
    EXPECT_TRUE(exactly(1)) << out;
    EXPECT_TRUE(fs::exists(install_ / "dorvinax"));

    int repaired = run();
    EXPECT_EQ(repaired, 0) << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(exactly(2));
}

struct InterruptCase {
    const char *name;
    int signal_number;
};

void PrintTo(const InterruptCase &c, std::ostream *out) {
    *out << c.name;
}

class InterruptDuringProgramTest : public UpdateRunFixture,
                                   public ::testing::WithParamInterface<InterruptCase> {};

// One second into a POST program that would run for a minute, the run is
// interrupted: it ends the program (and its process group) within seconds,
// undoes the installation and fails; it never claims success.
TEST_P(InterruptDuringProgramTest, EndsTheProgramAndRollsBack) {
    // Without the updater's own module the run stays in one process, which
    // is the one the signal reaches; an up-to-date run still ends with 1.
    extra_options_ = "no-selfupdate\nselfupdate-same-rc\n";
    install_release_1();
    fs::path ready = root_ / "blocked.pid";
    fs::remove(root_ / "run.out");
    pid_t updater =
        start({{"DVX_MODPROG_BLOCK", "POST-DATA"}, {"DVX_MODPROG_BLOCK_FILE", ready.string()}});
    ASSERT_TRUE(wait_for_file(ready)) << dvx_run::slurp(root_ / "run.out");
    pid_t program = static_cast<pid_t>(std::stol(dvx_run::slurp(ready)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(updater, GetParam().signal_number);
    Clock::time_point sent = Clock::now();

    int ws = 0;
    bool ended = false;
    bool released = false;
    while (!(ended = waitpid(updater, &ws, WNOHANG) == updater) &&
           Clock::now() - sent < std::chrono::seconds(10)) {
        // Once the interrupted program is gone, the rollback starts the
        // module's POST again over the old files: that one may finish.
        if (!released && kill(program, 0) != 0) {
            std::ofstream(ready.string() + ".go").put('\n');
            released = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        kill(updater, SIGKILL);
        kill(program, SIGKILL);
        waitpid(updater, &ws, 0);
    }
    std::string out = dvx_run::slurp(root_ / "run.out");
    ASSERT_TRUE(ended) << "still running 10 s after the signal\n" << out;
    ASSERT_TRUE(WIFEXITED(ws)) << out;
    EXPECT_EQ(WEXITSTATUS(ws), 255) << out;
    EXPECT_TRUE(contains(out, "Interrupted")) << out;
    EXPECT_FALSE(contains(out, "finished successfully")) << out;
    EXPECT_TRUE(exactly(1)) << out;
    // The program is gone with its group, not left running.
    EXPECT_NE(kill(program, 0), 0);
    if (kill(program, 0) == 0) kill(program, SIGKILL);
}

const InterruptCase kInterrupts[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

INSTANTIATE_TEST_SUITE_P(Signals, InterruptDuringProgramTest, ::testing::ValuesIn(kInterrupts),
                         [](const ::testing::TestParamInfo<InterruptCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
