// Tests of the standard handles and the console window size, on a real
// pseudo-terminal and with standard output redirected.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "enc_test_util.h"
#include "foundation/encoding.h"
#include "sys/console.h"

namespace {

// Owns both ends of one pseudo-terminal pair. If openpty fails, both descriptors are set to -1, so
// ok() reports false and the destructor closes nothing.
class Pty {
   public:
    Pty() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) master_ = slave_ = -1;
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    bool ok() const { return master_ >= 0; }
    int slave() const { return slave_; }
    // The size is set on the master end, and the slave end is the one the console functions are
    // asked about. Callers may change it between cases on the same pair.
    void set_size(unsigned short cols, unsigned short rows) {
        struct winsize ws = {};
        ws.ws_col = cols;
        ws.ws_row = rows;
        ioctl(master_, TIOCSWINSZ, &ws);
    }

   private:
    int master_ = -1;
    int slave_ = -1;
};

TEST(ConsoleTest, StandardHandles) {
    EXPECT_EQ(sys_std_handle(SYS_STD_INPUT), 0);
    EXPECT_EQ(sys_std_handle(SYS_STD_OUTPUT), 1);
    EXPECT_EQ(sys_std_handle(SYS_STD_ERROR), 2);
    // Indices outside the three standard ones, above or below, give -1 rather than a descriptor.
    EXPECT_EQ(sys_std_handle(3), -1);
    EXPECT_EQ(sys_std_handle(-1), -1);
    int handle;
    {
        // A replacement of -1 makes HandleSwap close descriptor 1 for the block. The result is
        // only checked after the block, once standard output is back, so a failure message still
        // reaches the real output.
        HandleSwap closed(STDOUT_FILENO, -1);
        handle = sys_std_handle(SYS_STD_OUTPUT);
    }
    EXPECT_EQ(handle, -1);
}

TEST(ConsoleTest, PlatformSizeOfATerminal) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    pty.set_size(132, 43);
    int cols = -1, rows = -1;
    EXPECT_EQ(sys_console_window_size(pty.slave(), &cols, &rows), 0);
    EXPECT_EQ(cols, 132);
    EXPECT_EQ(rows, 43);
    // Both outputs may be null; the call still succeeds and only the status is reported.
    EXPECT_EQ(sys_console_window_size(pty.slave(), nullptr, nullptr), 0);
    EXPECT_EQ(sys_console_window_size(-1, &cols, &rows), EBADF);
}

struct SizeCase {
    const char *name;
    unsigned short cols, rows;
    bool ask_cols, ask_rows;
    int status;
    // The test fills cols and rows with -7 before each call, so an expected -7 means the function
    // wrote nothing to that output.
    int want_cols, want_rows;  // -7: left as it was
};

TEST(ConsoleTest, WindowSizeOfStandardOutput) {
    // The reported values are one less than the terminal's size, e.g. 80x25 gives 79 and 24. A
    // zero size or a single row or column gives ERANGE and leaves both outputs alone. A single row
    // passes when rows are not asked for, so only requested dimensions are checked.
    const SizeCase cases[] = {
        {"80x25", 80, 25, true, true, 0, 79, 24},
        {"132x43", 132, 43, true, true, 0, 131, 42},
        {"rows only", 80, 25, false, true, 0, -7, 24},
        {"columns only", 80, 25, true, false, 0, 79, -7},
        {"neither", 80, 25, false, false, 0, -7, -7},
        {"size unknown", 0, 0, true, true, ERANGE, -7, -7},
        {"one row", 80, 1, true, true, ERANGE, -7, -7},
        {"one column", 1, 25, true, true, ERANGE, -7, -7},
        {"one row, rows not asked", 80, 1, true, false, 0, 79, -7},
    };
    Pty pty;
    ASSERT_TRUE(pty.ok());
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        pty.set_size(c.cols, c.rows);
        int cols = -7, rows = -7;
        int status;
        {
            // Buffered test output is flushed first, so it goes to the real standard output and
            // not to the terminal or file swapped in.
            fflush(stdout);
            HandleSwap swap(STDOUT_FILENO, pty.slave());
            status =
                enc_console_window_size(c.ask_cols ? &cols : nullptr, c.ask_rows ? &rows : nullptr);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(cols, c.want_cols);
        EXPECT_EQ(rows, c.want_rows);
    }
}

// Standard output on a regular file or a pipe gives ENOTTY, and a closed one gives EBADF. In every
// case the outputs keep their earlier 55 and 66.
TEST(ConsoleTest, RedirectedStandardOutputHasNoWindow) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    int file_fd = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file_fd, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Target {
        const char *name;
        int fd;
        int status;
    } targets[] = {
        {"file", file_fd, ENOTTY},
        {"pipe", fds[1], ENOTTY},
        {"closed", -1, EBADF},
    };
    for (const Target &t : targets) {
        SCOPED_TRACE(t.name);
        int cols = 55, rows = 66;
        int status;
        {
            fflush(stdout);
            HandleSwap swap(STDOUT_FILENO, t.fd);
            status = enc_console_window_size(&cols, &rows);
        }
        EXPECT_EQ(status, t.status);
        EXPECT_EQ(cols, 55);
        EXPECT_EQ(rows, 66);
    }
    // The descriptors are closed only after the loop, because each case only duplicates them onto
    // descriptor 1 and restores it afterwards.
    close(file_fd);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
