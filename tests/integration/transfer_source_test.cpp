// The real program with a local directory source whose master file is a
// FIFO: opened as a file, it held the run (and the installation's lock)
// until a signal came. The run now ends, naming the file, and the next run
// finds the lock free.
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include "tests/integration/update_run_support.h"

namespace {

using namespace dvx_run;

class DirectorySourceTest : public UpdateRunFixture {
   protected:
    // The exit status of a run, or -1 when it was still running after the
    // limit (it is then killed).
    int run_limited(std::chrono::seconds limit) {
        pid_t pid = start();
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST_F(DirectorySourceTest, FifoInTheSourceEndsTheRunAndFreesTheLock) {
    const fs::path master = source(1) / "master.dat";
    const std::string saved = slurp(master);
    ASSERT_TRUE(fs::remove(master));
    ASSERT_EQ(mkfifo(master.c_str(), 0644), 0);

    int status = run_limited(std::chrono::seconds(30));
    EXPECT_NE(status, -1) << "the run still waited on the FIFO\n" << out();
    EXPECT_NE(status, 0) << out();
    EXPECT_NE(status, 1) << out();
    const std::string text = log_text();
    EXPECT_NE(text.find("The source " + master.string() + " is not a regular file"),
              std::string::npos)
        << text;
    EXPECT_FALSE(exactly(1));

    // With the file in its place the next run takes the lock and installs.
    ASSERT_TRUE(fs::remove(master));
    spit(master, saved);
    EXPECT_EQ(run_limited(std::chrono::seconds(60)), 0) << out();
    EXPECT_TRUE(exactly(1));
}

}  // namespace
