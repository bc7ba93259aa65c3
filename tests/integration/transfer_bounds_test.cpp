// Bounded transfers against real servers on 127.0.0.1: HTTP bodies without
// end or past their announced bound, FTP files past theirs and transfers past
// the free space stop at the limit, name the bound and leave no file.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/HttpTransport.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updater/updatelib/TransferLimits.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

namespace fs = std::filesystem;
using dvx_test::files_below;
using dvx_test::HttpRule;
using dvx_test::TempDir;

// The free-space query answers a fixed number of bytes.
uint64_t g_free_bytes = 0;
// Stands in for the free-space query once installed with xfer_set_free_space_fn: it ignores the
// path, reports g_free_bytes and returns 0, so each test fixes the room by setting g_free_bytes
// before a download.
int fixed_free_space(const char *, uint64_t *bytes) {
    *bytes = g_free_bytes;
    return 0;
}

// Each test gets a fresh temporary output directory plus an HTTP and an FTP server, and every
// download builds its own dispatcher, so no transport or progress carries over between cases.
class BoundedTransferTest : public xfer_test::LibraryTest {
   protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // A fatal failure in the base setup stops here, before any server is started.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(out_.ok());
        std::string error;
        ASSERT_TRUE(http_.start({}, &error)) << error;
        ASSERT_TRUE(ftp_.start({}, &error)) << error;
        // Messages are recorded globally, so they are cleared here and again before each case;
        // otherwise a case would see earlier messages.
        xfer_test::g_messages.clear();
        config_.config.connect_timeout = 10;
        config_.config.receive_timeout = 30;
    }
    // One download through a fresh dispatcher, as a session makes it.
    int download(const std::string &url, const std::string &destination, XferLimit limit) {
        // The previous dispatcher goes first, and progress_ is reset before xfer_create because
        // its address becomes the progress callback's context.
        if (d_ != nullptr) xfer_destroy(&d_);
        progress_ = xfer_test::ProgressLog{};
        EXPECT_EQ(xfer_create(&d_, &config_.config, xfer_test::record_message,
                              xfer_test::ProgressLog::fn, &progress_, pool_, 1),
                  0);
        // Only the limit is set; every other size field stays zero.
        DownloadSizeInfo request{};
        request.limit = limit;
        xfer_test::Str s(url), dst(destination);
        return xfer_download(d_, s.s, dst.s, &request, 0);
    }
    // Sums the block sizes passed to the progress callback, which is the number of bytes the
    // transfer took in.
    uint64_t progressed() const {
        uint64_t total = 0;
        for (uint64_t b : progress_.blocks) total += b;
        return total;
    }

    TempDir out_;
    dvx_test::TestHttpServer http_;
    dvx_test::TestFtpServer ftp_;
    xfer_test::ConfigHolder config_;
    xfer_test::ProgressLog progress_;
};

// Each failing case must return UPD_ERR_TRANSFER, report one message whose arguments are the URL
// and the bound in decimal, and leave no file below the output directory.
TEST_F(BoundedTransferTest, BodiesPastTheirLimitStopThereAndLeaveNoFile) {
    // The 100000-byte payload lets the cases sit one byte past the bound (99999) or exactly on it
    // (100000).
    const std::string data = xfer_test::pattern_data(100000, 7);
    ASSERT_TRUE(http_.put_file("a.bin", data));
    ASSERT_TRUE(ftp_.put_file("a.bin", data));
    // Far more than any bound below: an endless body for the client.
    ASSERT_TRUE(http_.set_rule("/endless.bin", HttpRule::endless(512ll << 20)));
    struct Case {
        const char *name;
        std::string url;
        XferLimit limit;
        int32_t message;  // 0: the download succeeds
    } cases[] = {
        {"endless body, cap",
         http_.url("/endless.bin"),
         {1u << 20, XFER_LIMIT_CAP},
         MSG_LIMIT_CAP.id},
        {"announced length past the cap",
         http_.url("/a.bin"),
         {99999, XFER_LIMIT_CAP},
         MSG_LIMIT_CAP.id},
        {"announced length past the declared size",
         http_.url("/a.bin"),
         {5000, XFER_LIMIT_DECLARED},
         MSG_LIMIT_DECLARED.id},
        {"exactly the limit", http_.url("/a.bin"), {100000, XFER_LIMIT_DECLARED}, 0},
        {"ftp file past the cap", ftp_.url("/a.bin"), {4096, XFER_LIMIT_CAP}, MSG_LIMIT_CAP.id},
        {"ftp file within the cap", ftp_.url("/a.bin"), {100000, XFER_LIMIT_CAP}, 0},
    };
    // Every case writes to the same got.bin, so each case must leave the directory empty for the
    // next one's files_below check.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xfer_test::g_messages.clear();
        std::string destination = out_.file("got.bin");
        int status = download(c.url, destination, c.limit);
        // The "exactly the limit" case shows the bound is inclusive: 100000 bytes against
        // max_bytes 100000 succeeds.
        if (c.message == 0) {
            EXPECT_EQ(status, 0);
            std::string got;
            EXPECT_TRUE(dvx_test::read_file(destination, &got));
            EXPECT_EQ(got, data);
            EXPECT_TRUE(xfer_test::g_messages.empty());
            // Removing the file keeps the next case's check for leftover files meaningful.
            dvx_test::remove_tree(destination);
            continue;
        }
        EXPECT_EQ(status, UPD_ERR_TRANSFER);
        ASSERT_EQ(xfer_test::message_ids(), std::vector<int32_t>{c.message});
        const xfer_test::Message &m = xfer_test::g_messages[0];
        EXPECT_EQ(m.level, 4);
        EXPECT_EQ(m.code, UPD_ERR_TRANSFER);
        // For the endless case the second argument is "1048576", which is 1u << 20.
        EXPECT_EQ(m.args, (std::vector<std::string>{c.url, std::to_string(c.limit.max_bytes)}));
        EXPECT_TRUE(files_below(out_.path()).empty());
        // Nothing past the limit was taken in.
        EXPECT_LE(progressed(), c.limit.max_bytes);
    }
}

// The room is the reported free space less XFER_FREE_SPACE_RESERVE; with the reserve plus 30000
// free, the 100000-byte file and the endless body both exceed it.
TEST_F(BoundedTransferTest, TransferStopsAtTheFreeSpaceLessTheReserve) {
    const std::string data = xfer_test::pattern_data(100000, 8);
    ASSERT_TRUE(http_.put_file("a.bin", data));
    ASSERT_TRUE(http_.set_rule("/endless.bin", HttpRule::endless(64ll << 20)));
    // The previous query is kept and put back at the end.
    XferFreeSpaceFn previous = xfer_set_free_space_fn(fixed_free_space);
    g_free_bytes = XFER_FREE_SPACE_RESERVE + 30000;
    // A file whose declared size cannot fit is the local disk's fault, which
    // no other server mends; one that is merely larger than the room (no
    // size known before, or an endless body) is the server's.
    const struct {
        std::string path;
        XferLimit limit;
        int status;
    } cases[] = {
        {"/a.bin", xfer_limit(XFER_LIMIT_CAP, XFER_INFO_FILE_CAP), UPD_ERR_TRANSFER},
        {"/endless.bin", xfer_limit(XFER_LIMIT_CAP, XFER_INFO_FILE_CAP), UPD_ERR_TRANSFER},
        {"/a.bin", xfer_limit(XFER_LIMIT_DECLARED, 100000), UPD_ERR_DOWNLOAD_DIR},
        {"/endless.bin", xfer_limit(XFER_LIMIT_DECLARED, 100000), UPD_ERR_DOWNLOAD_DIR},
    };
    // A cap-kind limit fails with UPD_ERR_TRANSFER, while a declared 100000 bytes that cannot fit
    // in 30000 fails with UPD_ERR_DOWNLOAD_DIR. Each case reports the URL, "30000" and the
    // reserve.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.limit.kind));
        xfer_test::g_messages.clear();
        EXPECT_EQ(download(http_.url(c.path), out_.file("got.bin"), c.limit), c.status);
        ASSERT_EQ(xfer_test::message_ids(), std::vector<int32_t>{MSG_LIMIT_FREE_SPACE.id});
        EXPECT_EQ(xfer_test::g_messages[0].args,
                  (std::vector<std::string>{http_.url(c.path), "30000",
                                            std::to_string(XFER_FREE_SPACE_RESERVE)}));
        EXPECT_TRUE(files_below(out_.path()).empty());
    }
    // With the reserve plus 100000 free, the 100000-byte file fits exactly even without a limit,
    // and no message is reported.
    g_free_bytes = XFER_FREE_SPACE_RESERVE + 100000;
    xfer_test::g_messages.clear();
    EXPECT_EQ(download(http_.url("/a.bin"), out_.file("got.bin"), xfer_limit(XFER_LIMIT_NONE, 0)),
              0);
    EXPECT_TRUE(xfer_test::g_messages.empty());
    xfer_set_free_space_fn(previous);
}

}  // namespace
