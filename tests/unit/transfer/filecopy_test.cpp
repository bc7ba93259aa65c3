// The local transport: block copies with progress and abort, source paths on
// this system, and failures that leave no half-written destination.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/FileCopy.h"
#include "updater/updatelib/FileCopy_int.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace xfer_test;
using dvx_test::TempDir;

// Sets or unsets an environment variable for one scope.
class EnvVar {
   public:
    // The current value, if there is one, is saved before the change so the destructor can put it
    // back. A null value unsets the variable.
    EnvVar(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Puts back the saved value, or unsets the variable if it had none. name_ points at the
    // caller's text, which must outlive this object.
    ~EnvVar() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // Copying is deleted so that only one object restores a given variable.
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

   private:
    const char *name_;
    std::optional<std::string> old_;
};

class FileCopyTest : public AprTest {
   protected:
    void SetUp() override {
        AprTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        // A 4096-byte buffer is the block size that the block-size tests expect.
        // ZeroBufferSizeUsesTheDefaultBlock changes buffer_size after creation and still sees the
        // change, so the transport reads it from config_ at copy time.
        config_.config.buffer_size = 4096;
        ASSERT_EQ(filecopy_create(&transport_, &config_.config, record_message, ProgressLog::fn,
                                  &progress_, pool_),
                  0);
    }
    void TearDown() override {
        if (transport_ != nullptr) {
            EXPECT_EQ(filecopy_destroy(&transport_), 0);
        }
        AprTest::TearDown();
    }
    // Copies with no extra argument and flags 0.
    int copy(const std::string &source, const std::string &destination) {
        Str s(source), d(destination);
        return filecopy_copy(transport_, s.s, d.s, nullptr, 0);
    }

    TempDir dir_;
    ConfigHolder config_;
    ProgressLog progress_;
    FileTransport *transport_ = nullptr;
};

// Each read makes one progress call with the number of bytes it got. A read that fills the
// 4096-byte buffer is followed by another read. So 8192 gives 4096, 4096, 0, while 10000 gives
// 4096, 4096, 1808, because the short last read ends the copy. An empty file still reports a
// single 0.
TEST_F(FileCopyTest, CopiesInFullBlocksWithOneProgressCallPerRead) {
    struct Case {
        size_t size;
        std::vector<uint64_t> blocks;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {4095, {4095}},
        {4096, {4096, 0}},
        {8192, {4096, 4096, 0}},
        {10000, {4096, 4096, 1808}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        progress_.blocks.clear();
        // The size is also the pattern's seed, so each case writes different content.
        std::string data = pattern_data(c.size, static_cast<uint32_t>(c.size));
        ASSERT_TRUE(dir_.write("src.bin", data));
        ASSERT_EQ(copy(dir_.file("src.bin"), dir_.file("dst.bin")), 0);
        std::string got;
        ASSERT_TRUE(dvx_test::read_file(dir_.file("dst.bin"), &got));
        EXPECT_EQ(got, data);
        EXPECT_EQ(progress_.blocks, c.blocks);
        EXPECT_TRUE(g_messages.empty());
        // Only the source and the destination remain, which shows that no temporary file is left
        // behind.
        EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"dst.bin", "src.bin"}));
    }
}

// A leading drive letter of either case is dropped and backslashes read as slashes. So "C:" plus
// the path, and "d:" plus its backslashed form, open the same file as the plain path.
TEST_F(FileCopyTest, DrivePathsAndBackslashesNameTheSameFile) {
    ASSERT_TRUE(dir_.write("sub/src.bin", "payload"));
    std::string path = dir_.file("sub/src.bin");
    std::string back = backslashed(path);
    for (const std::string &source : {path, "C:" + path, "d:" + back, "C:" + back}) {
        SCOPED_TRACE(source);
        // The destination is removed before each copy, so a file left by the previous case cannot
        // pass the content check.
        std::remove(dir_.file("dst.bin").c_str());
        ASSERT_EQ(copy(source, dir_.file("dst.bin")), 0);
        std::string got;
        ASSERT_TRUE(dvx_test::read_file(dir_.file("dst.bin"), &got));
        EXPECT_EQ(got, "payload");
    }
}

// Drive letters are dropped and backslashes become slashes. A share path is placed under
// DORVINAX_SHARE_ROOT with the root's trailing slashes trimmed, so "/srv/shares//" and
// "\\server\share\dir\a.gz" give "/srv/shares/server/share/dir/a.gz". A single leading backslash
// becomes a rooted path, and a relative text stays relative.
TEST(FileCopyPathTest, SourceTextsMapToLocalPaths) {
    EnvVar root("DORVINAX_SHARE_ROOT", "/srv/shares//");
    struct Case {
        const char *source;
        const char *local;
    } cases[] = {
        {"/opt/updates/a.gz", "/opt/updates/a.gz"},
        {"C:\\updates\\a.gz", "/updates/a.gz"},
        {"c:/updates/a.gz", "/updates/a.gz"},
        {"C:\\updates/mixed\\a.gz", "/updates/mixed/a.gz"},
        {"\\\\server\\share\\dir\\a.gz", "/srv/shares/server/share/dir/a.gz"},
        {"\\\\server\\share/dir/a.gz", "/srv/shares/server/share/dir/a.gz"},
        {"\\rooted\\a.gz", "/rooted/a.gz"},
        {"relative\\a.gz", "relative/a.gz"},
    };
    for (const Case &c : cases) {
        Str source(c.source), local;
        EXPECT_EQ(xfer_local_path(source.s, &local.s), 0) << c.source;
        EXPECT_EQ(local.text(), c.local) << c.source;
    }
}

// With the share root unset or empty, a share path has no local form. xfer_local_path then returns
// ENONET and leaves the output as it was.
TEST(FileCopyPathTest, SharePathWithoutShareRootHasNoLocalPath) {
    EnvVar root("DORVINAX_SHARE_ROOT", nullptr);
    Str source("\\\\server\\share\\a.gz"), local("unchanged");
    EXPECT_EQ(xfer_local_path(source.s, &local.s), ENONET);
    EXPECT_EQ(local.text(), "unchanged");
    EnvVar empty("DORVINAX_SHARE_ROOT", "");
    EXPECT_EQ(xfer_local_path(source.s, &local.s), ENONET);
}

// Each failure reports once, with the path concerned and a text, and leaves
// no file behind: no destination, no temporary file.
TEST_F(FileCopyTest, FailuresReportThePathAndLeaveNothingBehind) {
    ASSERT_TRUE(dir_.write("src.bin", pattern_data(10000, 1)));
    ASSERT_TRUE(dir_.write("plain", "a regular file"));
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("dir")));
    // Each row gives the source, the destination, the expected message id, the path the message
    // must report, and the status. Destination-side failures return UPD_ERR_DOWNLOAD_DIR and
    // source-side failures return UPD_ERR_FILE_COPY, yet every message carries UPD_ERR_FILE_COPY
    // as its code.
    struct Case {
        const char *name;
        std::string source, destination;
        int32_t message;
        std::string reported;
        int result;  // what fails on this machine's side is no server's fault
    } cases[] = {
        {"missing source", dir_.file("absent.bin"), dir_.file("dst.bin"), 0,
         dir_.file("absent.bin"), UPD_ERR_FILE_COPY},
        {"parent is a file", dir_.file("src.bin"), dir_.file("plain/dst.bin"), 0,
         dir_.file("plain/dst.bin"), UPD_ERR_DOWNLOAD_DIR},
        {"missing parent", dir_.file("src.bin"), dir_.file("nowhere/dst.bin"), 0,
         dir_.file("nowhere/dst.bin"), UPD_ERR_DOWNLOAD_DIR},
        {"destination is a directory", dir_.file("src.bin"), dir_.file("dir"), 0, dir_.file("dir"),
         UPD_ERR_DOWNLOAD_DIR},
        // Only a regular file is a source; nothing else is read.
        {"source is a directory", dir_.file("dir"), dir_.file("dst.bin"), 464, dir_.file("dir"),
         UPD_ERR_FILE_COPY},
        {"source is a device", "/dev/null", dir_.file("dst.bin"), 464, "/dev/null",
         UPD_ERR_FILE_COPY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        EXPECT_EQ(copy(c.source, c.destination), c.result);
        ASSERT_EQ(g_messages.size(), 1u);
        const Message &m = g_messages[0];
        EXPECT_EQ(m.id, c.message);
        EXPECT_EQ(m.level, 4);
        EXPECT_EQ(m.code, UPD_ERR_FILE_COPY);
        EXPECT_EQ(m.context, &config_.context);
        // The runtime's text of the failure, where one is.
        ASSERT_EQ(m.args.size(), c.message == 464 ? 1u : 2u);
        EXPECT_EQ(m.args[0], c.reported);
        EXPECT_FALSE(m.args.back().empty());
        // After each failure the directory holds exactly what this test's setup created, and "dir"
        // is still empty. So neither a destination nor a temporary file survived.
        EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"dir", "plain", "src.bin"}));
        EXPECT_TRUE(list_dir(dir_.file("dir")).empty());
    }
}

TEST_F(FileCopyTest, CancelStopsAtOnceAndKeepsTheOldDestination) {
    ASSERT_TRUE(dir_.write("src.bin", pattern_data(10000, 2)));
    ASSERT_TRUE(dir_.write("dst.bin", "old content"));
    // With stop_at at 2, the copy ends at the second progress call. It returns UPD_ERR_CANCELLED
    // without raising any message.
    progress_.stop_at = 2;
    EXPECT_EQ(copy(dir_.file("src.bin"), dir_.file("dst.bin")), UPD_ERR_CANCELLED);
    EXPECT_EQ(progress_.blocks.size(), 2u);
    EXPECT_TRUE(g_messages.empty());
    std::string got;
    ASSERT_TRUE(dvx_test::read_file(dir_.file("dst.bin"), &got));
    EXPECT_EQ(got, "old content");
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"dst.bin", "src.bin"}));

    // The transport stays usable and replaces the old file once a copy completes.
    progress_.stop_at = 0;
    ASSERT_EQ(copy(dir_.file("src.bin"), dir_.file("dst.bin")), 0);
    ASSERT_TRUE(dvx_test::read_file(dir_.file("dst.bin"), &got));
    EXPECT_EQ(got, pattern_data(10000, 2));
}

// A write that the file-size limit refuses is a real write error.
TEST_F(FileCopyTest, WriteErrorReportsTheDestination) {
    ASSERT_TRUE(dir_.write("src.bin", pattern_data(20000, 3)));
    // SIGXFSZ is ignored so that exceeding the size limit makes the write fail instead of killing
    // the test process. The 8192-byte limit is below the 20000-byte source, so the copy fails
    // partway.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int status = copy(dir_.file("src.bin"), dir_.file("dst.bin"));
    // The limit and the signal handler are restored straight after the copy. The checks below can
    // return early, and they must not run with the lowered limit still in force.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    // A destination that cannot be written is this machine's failure.
    EXPECT_EQ(status, UPD_ERR_DOWNLOAD_DIR);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].id, 2);
    EXPECT_EQ(g_messages[0].args.at(0), dir_.file("dst.bin"));
    // The partly written destination has been removed, and only the source is left.
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"src.bin"}));
}

TEST_F(FileCopyTest, ZeroBufferSizeUsesTheDefaultBlock) {
    // With buffer_size 0 the default block is 16384 bytes. 40000 bytes then give 16384, 16384 and
    // 7232. The last read is short, so no 0-byte call follows it.
    config_.config.buffer_size = 0;
    std::string data = pattern_data(40000, 4);
    ASSERT_TRUE(dir_.write("src.bin", data));
    ASSERT_EQ(copy(dir_.file("src.bin"), dir_.file("dst.bin")), 0);
    EXPECT_EQ(progress_.blocks, (std::vector<uint64_t>{16384, 16384, 40000 - 32768}));
}

TEST_F(FileCopyTest, WithoutProgressFunctionCopiesAll) {
    FileTransport *plain = nullptr;
    // A null progress function and null progress data are accepted, and the copy still runs to
    // completion.
    ASSERT_EQ(filecopy_create(&plain, &config_.config, record_message, nullptr, nullptr, pool_), 0);
    std::string data = pattern_data(9000, 5);
    ASSERT_TRUE(dir_.write("src.bin", data));
    Str s(dir_.file("src.bin")), d(dir_.file("dst.bin"));
    EXPECT_EQ(filecopy_copy(plain, s.s, d.s, nullptr, 0), 0);
    std::string got;
    ASSERT_TRUE(dvx_test::read_file(dir_.file("dst.bin"), &got));
    EXPECT_EQ(got, data);
    // filecopy_destroy nulls the caller's pointer.
    EXPECT_EQ(filecopy_destroy(&plain), 0);
    EXPECT_EQ(plain, nullptr);
}

// A null out-pointer, null settings, a null transport, an empty source or destination, and a
// pointer to a null transport are all refused with UPD_ERR_ARGUMENT, and no message is raised.
TEST_F(FileCopyTest, MissingArguments) {
    FileTransport *t = nullptr;
    EXPECT_EQ(filecopy_create(nullptr, &config_.config, nullptr, nullptr, nullptr, pool_),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(filecopy_create(&t, nullptr, nullptr, nullptr, nullptr, pool_), UPD_ERR_ARGUMENT);
    Str some("/x"), empty;
    EXPECT_EQ(filecopy_copy(nullptr, some.s, some.s, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(filecopy_copy(transport_, empty.s, some.s, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(filecopy_copy(transport_, some.s, empty.s, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(filecopy_destroy(nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(filecopy_destroy(&t), UPD_ERR_ARGUMENT);
    EXPECT_TRUE(g_messages.empty());
}

}  // namespace
