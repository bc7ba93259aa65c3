// Tests of writing converted text to files, pipes and the standard handles,
// and of the bound on writes that make no progress.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <apr_portable.h>

#include "enc_test_util.h"
#include "foundation/dstring.h"
#include "foundation/encoding.h"
#include "foundation/encoding_int.h"
#include "foundation/status.h"

namespace {

class WriteTest : public AprTest {
   protected:
    void SetUp() override {
        AprTest::SetUp();
        // Without this, a write to a pipe whose reader is closed would end the test process
        // instead of returning EPIPE.
        signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
        ASSERT_FALSE(dir_.path().empty());
        calls_ = 0;
    }
    void TearDown() override {
        // The write function and stall limit are set through global setters with no context. They
        // are reset here so a hook or limit from one test does not carry into the next.
        enc_set_write_fn(nullptr);
        enc_set_write_stall_limit(0, 0);
        AprTest::TearDown();
    }

    apr_file_t *open_out(const std::string &path) {
        apr_file_t *f = nullptr;
        EXPECT_EQ(
            apr_file_open(&f, path.c_str(), APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE,
                          APR_FPROT_OS_DEFAULT, pool_),
            APR_SUCCESS);
        return f;
    }

    // Wraps an already open descriptor as an APR pipe. Tests close the raw descriptors themselves
    // when done.
    apr_file_t *wrap_fd(int fd) {
        apr_file_t *f = nullptr;
        EXPECT_EQ(apr_os_pipe_put(&f, &fd, pool_), APR_SUCCESS);
        return f;
    }

    // Counts the calls and passes them on.
    static apr_status_t counting_write(apr_file_t *f, const void *buf, apr_size_t *n) {
        ++calls_;
        return apr_file_write(f, buf, n);
    }

    ScratchDir dir_;
    static std::atomic<int> calls_;
};

std::atomic<int> WriteTest::calls_{0};

struct PageWriteCase {
    const char *name;
    unsigned page;
    std::string text;
    std::string bytes;
};

// Characters a page has no mapping for become '?', e.g. the euro sign in latin1 gives "? 5" and é
// in cp866 gives "?". Invalid UTF-8 written into a page also gives '?', while page 65001 copies
// every byte, invalid ones included.
TEST_F(WriteTest, WritesTextInTheGivenPage) {
    const PageWriteCase cases[] = {
        {"utf-8 passes unchanged, invalid bytes too", 65001, "a\xFF\xC3\xA9", "a\xFF\xC3\xA9"},
        {"latin1", 28591, "\xC3\xA9t\xC3\xA9\r\n", "\xE9t\xE9\r\n"},
        {"latin1 default character", 28591, "\xE2\x82\xAC 5", "? 5"},
        {"cp1252 euro", 1252, "\xE2\x82\xAC", "\x80"},
        {"cp866", 866, "\xD0\x96\xC3\xA9", "\x86?"},
        {"shift_jis", 932, "\xE6\x97\xA5\xE6\x9C\xAC", "\x93\xFA\x96\x7B"},
        {"invalid utf-8 into a page", 1252,
         "a\xFF"
         "b",
         "a?b"},
        {"empty", 1252, "", ""},
    };
    for (const PageWriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.file("page.txt");
        apr_file_t *f = open_out(path);
        ASSERT_NE(f, nullptr);
        DynString s = dstr_new_cstr(c.text.c_str());
        EXPECT_EQ(enc_write_codepage(f, s, c.page), 0);
        apr_file_close(f);
        EXPECT_EQ(read_whole_file(path), c.bytes);
        dstr_release(&s);
    }
}

// The string is A, é, one astral character and CR LF, which is 1+1+2+1+1 = 6 UTF-16 units or 12
// bytes. Writing the empty block adds nothing and still succeeds.
TEST_F(WriteTest, WritesUtf16LittleEndianWithoutMark) {
    std::string path = dir_.file("wide.txt");
    apr_file_t *f = open_out(path);
    ASSERT_NE(f, nullptr);
    DynString s = dstr_new_cstr("A\xC3\xA9\xF0\x9F\x98\x80\r\n");
    EXPECT_EQ(enc_write_utf16(f, s), 0);
    EXPECT_EQ(enc_write_utf16(f, dstr_empty_block), 0);
    apr_file_close(f);
    // The astral character is its surrogate pair, four bytes.
    EXPECT_EQ(read_whole_file(path), std::string("A\0\xE9\0\x3D\xD8\x00\xDE\r\0\n\0", 12));
    dstr_release(&s);
}

// When the locale's page is UTF-8, both the ANSI and the OEM writers pass the bytes through
// unchanged, astral character included, one after the other.
TEST_F(WriteTest, SystemPagesWriteTheLocalesBytes) {
    if (sys_get_acp() != CP_UTF8) GTEST_SKIP() << "the locale's codeset is not UTF-8";
    std::string path = dir_.file("ansi.txt");
    apr_file_t *f = open_out(path);
    ASSERT_NE(f, nullptr);
    DynString s = dstr_new_cstr("\xE2\x82\xAC\xF0\x9F\x98\x80|");
    EXPECT_EQ(enc_write_ansi(f, s), 0);
    EXPECT_EQ(enc_write_oem(f, s), 0);
    apr_file_close(f);
    EXPECT_EQ(read_whole_file(path), "\xE2\x82\xAC\xF0\x9F\x98\x80|\xE2\x82\xAC\xF0\x9F\x98\x80|");
    dstr_release(&s);
}

// A null string and an unknown page give FND_ERR_CONVERSION, while a null file gives EINVAL. The
// empty file afterwards shows that none of these calls wrote anything.
TEST_F(WriteTest, ArgumentFailures) {
    std::string path = dir_.file("none.txt");
    apr_file_t *f = open_out(path);
    ASSERT_NE(f, nullptr);
    DynString s = dstr_new_cstr("text");
    EXPECT_EQ(enc_write_codepage(f, nullptr, 1252), FND_ERR_CONVERSION);
    EXPECT_EQ(enc_write_oem(f, nullptr), FND_ERR_CONVERSION);
    EXPECT_EQ(enc_write_utf16(f, nullptr), FND_ERR_CONVERSION);
    EXPECT_EQ(enc_write_codepage(nullptr, s, 1252), EINVAL);
    EXPECT_EQ(enc_write_ansi(nullptr, s), EINVAL);
    EXPECT_EQ(enc_write_utf16(nullptr, s), EINVAL);
    EXPECT_EQ(enc_write_codepage(f, s, 12345), FND_ERR_CONVERSION);
    apr_file_close(f);
    EXPECT_EQ(read_whole_file(path), "");
    dstr_release(&s);
}

// Every write to /dev/full fails with ENOSPC. A count of exactly one call shows that this error is
// returned at once and not retried.
TEST_F(WriteTest, FullDeviceReportsItsError) {
    apr_file_t *f = nullptr;
    ASSERT_EQ(apr_file_open(&f, "/dev/full", APR_FOPEN_WRITE, APR_FPROT_OS_DEFAULT, pool_),
              APR_SUCCESS);
    enc_set_write_fn(counting_write);
    DynString s = dstr_new_cstr("no room");
    EXPECT_EQ(enc_write_utf16(f, s), ENOSPC);
    EXPECT_EQ(calls_, 1);
    dstr_release(&s);
}

// A pipe whose reader is gone fails with EPIPE at once, and the failure is
// reported rather than retried.
TEST_F(WriteTest, ClosedPipeIsReportedNotRetried) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    apr_file_t *f = wrap_fd(fds[1]);
    enc_set_write_fn(counting_write);
    DynString s = dstr_new_cstr("lost line\r\n");
    EXPECT_TRUE(APR_STATUS_IS_EPIPE(enc_write_oem(f, s)));
    EXPECT_EQ(calls_, 1);
    EXPECT_TRUE(APR_STATUS_IS_EPIPE(enc_write_utf16(f, s)));
    EXPECT_EQ(calls_, 2);
    close(fds[1]);
    dstr_release(&s);
}

// A full non-blocking pipe that nobody drains: the write gives up after the
// bounded number of attempts and says why.
TEST_F(WriteTest, FullNonBlockingPipeGivesUp) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    std::string block(4096, 'x');
    // The pipe is filled in 4096-byte blocks and then byte by byte until no room is left. EAGAIN
    // then confirms it is full rather than failing for another reason.
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    while (write(fds[1], "x", 1) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    apr_file_t *f = wrap_fd(fds[1]);
    // A timeout of 0 makes APR treat the pipe as non-blocking, so a full pipe returns EAGAIN
    // instead of waiting.
    ASSERT_EQ(apr_file_pipe_timeout_set(f, 0), APR_SUCCESS);
    enc_set_write_fn(counting_write);
    enc_set_write_stall_limit(5, 10);
    DynString s = dstr_new_cstr("never fits\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(APR_STATUS_IS_EAGAIN(enc_write_oem(f, s)));
    // With a limit of 5, the write is tried once and then retried 5 times, 6 calls in all, before
    // EAGAIN is returned.
    EXPECT_EQ(calls_, 6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(fds[0]);
    close(fds[1]);
    dstr_release(&s);
}

// A non-blocking pipe takes a large text in pieces while a slow reader
// drains it: every byte arrives, in order.
TEST_F(WriteTest, PartialWritesGoOnUntilAllIsWritten) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    apr_file_t *f = wrap_fd(fds[1]);
    ASSERT_EQ(apr_file_pipe_timeout_set(f, 0), APR_SUCCESS);
    std::string text;
    // The text grows to at least 1 << 20 = 1048576 bytes, far more than the pipe holds at once, so
    // it can only go through in several partial writes.
    for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + "\r\n";
    std::string received;
    std::thread reader([&] {
        // The reader waits 50 ms first so the writer fills the pipe and has to continue after
        // partial writes and EAGAIN.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        received = read_all_fd(fds[0]);
    });
    enc_set_write_fn(counting_write);
    DynString s = dstr_new_cstr(text.c_str());
    EXPECT_EQ(enc_write_codepage(f, s, CP_UTF8), 0);
    // Closing the write end gives the reader end of file; without it read_all_fd would never
    // return and join would hang.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_GT(calls_, 1);
    EXPECT_EQ(received, text);
    dstr_release(&s);
}

// Write calls that cannot be had from a real file on demand.
apr_status_t takes_nothing(apr_file_t *, const void *, apr_size_t *n) {
    *n = 0;
    // Reports success with zero bytes taken, a result no real file gives on demand.
    return APR_SUCCESS;
}

apr_status_t always_interrupted(apr_file_t *, const void *, apr_size_t *n) {
    *n = 0;
    return APR_FROM_OS_ERROR(EINTR);
}

std::atomic<int> g_seam_calls{0};

// Takes nothing on every other call, one byte on the others.
apr_status_t byte_then_nothing(apr_file_t *f, const void *buf, apr_size_t *n) {
    // Even-numbered calls (0, 2, 4, ...) take nothing, and odd-numbered calls write exactly one
    // byte of what was offered.
    if (g_seam_calls++ % 2 == 0) {
        *n = 0;
        return APR_SUCCESS;
    }
    *n = 1;
    return apr_file_write(f, buf, n);
}

apr_status_t three_bytes_then_no_space(apr_file_t *f, const void *buf, apr_size_t *n) {
    // The first call writes three bytes. Every later call fails with ENOSPC and takes nothing.
    if (g_seam_calls++ > 0) {
        *n = 0;
        return APR_FROM_OS_ERROR(ENOSPC);
    }
    *n = 3;
    return apr_file_write(f, buf, n);
}

struct StallCase {
    const char *name;
    EncWriteFn fn;
    int status;
};

// With a limit of 7, a writer that keeps reporting success with no bytes ends in EIO, and one that
// is always interrupted ends in EINTR. Both the OEM and the UTF-16 paths are checked.
TEST_F(WriteTest, WritesWithoutProgressAreBounded) {
    const StallCase cases[] = {
        {"success with zero bytes", takes_nothing, EIO},
        {"interrupted every time", always_interrupted, EINTR},
    };
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.name);
        apr_file_t *f = open_out(dir_.file("stall.txt"));
        ASSERT_NE(f, nullptr);
        enc_set_write_fn(c.fn);
        enc_set_write_stall_limit(7, 1);
        DynString s = dstr_new_cstr("text");
        EXPECT_EQ(enc_write_oem(f, s), c.status);
        EXPECT_EQ(enc_write_utf16(f, s), c.status);
        enc_set_write_fn(nullptr);
        apr_file_close(f);
        dstr_release(&s);
    }
}

// The text becomes E9 00 61 00 62 00 63 00, 8 bytes. Each byte costs one empty call and one
// one-byte call, so 16 calls in all. The limit of 1 is never passed because each byte of progress
// resets the count.
TEST_F(WriteTest, StallCountStartsAgainAfterProgress) {
    g_seam_calls = 0;
    std::string path = dir_.file("slow.txt");
    apr_file_t *f = open_out(path);
    ASSERT_NE(f, nullptr);
    enc_set_write_fn(byte_then_nothing);
    enc_set_write_stall_limit(1, 1);
    DynString s = dstr_new_cstr(
        "\xC3\xA9"
        "abc");
    EXPECT_EQ(enc_write_utf16(f, s), 0);
    apr_file_close(f);
    EXPECT_EQ(g_seam_calls, 16);
    EXPECT_EQ(read_whole_file(path), std::string("\xE9\0a\0b\0c\0", 8));
    dstr_release(&s);
}

// The first call writes "abc" and the second fails. ENOSPC is returned after 2 calls, and the
// three bytes already in the file stay there.
TEST_F(WriteTest, FailureAfterPartialWriteKeepsWhatWasWritten) {
    g_seam_calls = 0;
    std::string path = dir_.file("partial.txt");
    apr_file_t *f = open_out(path);
    ASSERT_NE(f, nullptr);
    enc_set_write_fn(three_bytes_then_no_space);
    DynString s = dstr_new_cstr("abcdef");
    EXPECT_EQ(enc_write_codepage(f, s, 1252), ENOSPC);
    apr_file_close(f);
    EXPECT_EQ(g_seam_calls, 2);
    EXPECT_EQ(read_whole_file(path), "abc");
    dstr_release(&s);
}

// The standard handles put onto a file and a pipe, as a redirected console is.
TEST_F(WriteTest, StandardHandlesRedirected) {
    if (sys_get_oemcp() != CP_UTF8) GTEST_SKIP() << "the locale's codeset is not UTF-8";
    std::string text = "Update finished: 3 files \xE2\x9C\x93\r\n";
    DynString s = dstr_new_cstr(text.c_str());

    std::string out_path = dir_.file("stdout.txt");
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out_fd, 0);
    int status;
    {
        // Flushed before the swap so earlier buffered output does not land in the file.
        fflush(stdout);
        HandleSwap swap(STDOUT_FILENO, out_fd);
        apr_file_t *out = nullptr;
        // Opened after the swap, so the APR handle refers to descriptor 1 while it points at the
        // file.
        status = apr_file_open_stdout(&out, pool_);
        if (status == APR_SUCCESS) status = enc_write_oem(out, s);
    }
    close(out_fd);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_whole_file(out_path), text);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // Both writes are short and fit in the pipe before anything reads it, so the reading can
        // wait until after the swap.
        HandleSwap swap(STDERR_FILENO, fds[1]);
        apr_file_t *err = nullptr;
        status = apr_file_open_stderr(&err, pool_);
        if (status == APR_SUCCESS) status = enc_write_oem(err, s);
        if (status == APR_SUCCESS) status = enc_write_utf16(err, s);
    }
    close(fds[1]);
    std::string got = read_all_fd(fds[0]);
    close(fds[0]);
    EXPECT_EQ(status, 0);
    ASSERT_GE(got.size(), text.size());
    EXPECT_EQ(got.substr(0, text.size()), text);
    // The UTF-16 copy follows the OEM one and starts with 'U' and a zero byte, the first character
    // of the text.
    EXPECT_EQ(got.substr(text.size(), 2), std::string("U\0", 2));

    // A standard error whose reader has gone: the failure comes back.
    ASSERT_EQ(pipe(fds), 0);
    // With the read end closed first, writing to standard error must return EPIPE rather than
    // succeed or be retried.
    close(fds[0]);
    {
        HandleSwap swap(STDERR_FILENO, fds[1]);
        apr_file_t *err = nullptr;
        status = apr_file_open_stderr(&err, pool_);
        if (status == APR_SUCCESS) status = enc_write_oem(err, s);
    }
    close(fds[1]);
    EXPECT_TRUE(APR_STATUS_IS_EPIPE(status));
    dstr_release(&s);
}

}  // namespace
