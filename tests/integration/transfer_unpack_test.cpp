// Fetch and unpack as the session does it: a ".gz" file from a network share,
// a local directory or a web server through the dispatcher, then unpacked
// beside the download.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/Decompressor.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace xfer_test;
using dvx_test::TempDir;

class FetchAndUnpackTest : public LibraryTest {
   protected:
    void SetUp() override {
        LibraryTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(source_.ok());
        ASSERT_TRUE(work_.ok());
        share_root_.emplace(source_.path());
        g_messages.clear();
        settings_.user_context = &config_.context;
        config_.config.connect_timeout = 10;
        config_.config.receive_timeout = 30;
        ASSERT_EQ(xfer_unpacker_create(&unpacker_, &settings_, record_message, pool_), 0);
        info_ = pattern_data(300000, 31);
        packed_ = gzip_bytes(info_);
    }
    void TearDown() override {
        destroy_dispatcher();
        EXPECT_EQ(xfer_unpacker_destroy(&unpacker_), 0);
        share_root_.reset();
        LibraryTest::TearDown();
    }
    // Downloads the source to product.info.gz in the work directory and
    // unpacks it to product.info; the first failing result.
    int fetch_and_unpack(const std::string &source) {
        if (d_ == nullptr) {
            EXPECT_EQ(xfer_create(&d_, &config_.config, record_message, nullptr, nullptr, pool_, 1),
                      0);
        }
        Str s(source), gz(work_.file("product.info.gz")), info(work_.file("product.info"));
        int status = xfer_download(d_, s.s, gz.s, nullptr, 0);
        return status != 0 ? status : xfer_unpack(unpacker_, gz.s, info.s);
    }
    std::string unpacked() {
        std::string got;
        EXPECT_TRUE(dvx_test::read_file(work_.file("product.info"), &got));
        return got;
    }

    TempDir source_;
    TempDir work_;
    ConfigHolder config_;
    UpdateSettings settings_{};
    Decompressor *unpacker_ = nullptr;
    std::string info_, packed_;
    std::optional<ShareRootScope> share_root_;
};

TEST_F(FetchAndUnpackTest, FromANetworkShare) {
    ASSERT_TRUE(source_.write("updsrv/updates/product.info.gz", packed_));
    ASSERT_EQ(fetch_and_unpack("\\\\updsrv\\updates\\product.info.gz"), 0);
    EXPECT_EQ(unpacked(), info_);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(FetchAndUnpackTest, FromALocalDirectory) {
    ASSERT_TRUE(source_.write("updates/product.info.gz", packed_));
    ASSERT_EQ(fetch_and_unpack(source_.file("updates/product.info.gz")), 0);
    EXPECT_EQ(unpacked(), info_);
}

TEST_F(FetchAndUnpackTest, FromAWebServer) {
    dvx_test::TestHttpServer server;
    std::string error;
    ASSERT_TRUE(server.start({}, &error)) << error;
    ASSERT_TRUE(server.put_file("updates/product.info.gz", packed_));
    ASSERT_EQ(fetch_and_unpack(server.url("/updates/product.info.gz")), 0);
    EXPECT_EQ(unpacked(), info_);
}

// A body cut short by the server arrives as a short file (or a failed
// download); either way no complete-looking unpacked file appears.
TEST_F(FetchAndUnpackTest, CutDownloadNeverUnpacksToACompleteLookingFile) {
    dvx_test::TestHttpServer server;
    std::string error;
    ASSERT_TRUE(server.start({}, &error)) << error;
    ASSERT_TRUE(server.put_file("updates/product.info.gz", packed_));
    ASSERT_TRUE(
        server.set_rule("/updates/product.info.gz",
                        dvx_test::HttpRule::cut(static_cast<long long>(packed_.size() / 2))));
    EXPECT_NE(fetch_and_unpack(server.url("/updates/product.info.gz")), 0);
    std::string got;
    EXPECT_FALSE(dvx_test::read_file(work_.file("product.info"), &got));
}

}  // namespace
