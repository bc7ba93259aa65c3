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
#include "updater/updatelib/src/Decompressor.h"
#include "updater/updatelib/src/TransferDispatcher.h"
#include "updater/updatelib/src/UpdateLib.h"
#include "updater/updatelib/src/UpdateResults.h"

namespace {

using namespace xfer_test;
using dvx_test::TempDir;

class FetchAndUnpackTest : public ::testing::Test {
   protected:
    bool started_library_ = false;
    void SetUp() override {
        // Leave the library running when another fixture of this program
        // started it.
        started_library_ = !upd_is_initialized();
        ASSERT_EQ(upd_init(), 0);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        ASSERT_TRUE(source_.ok());
        ASSERT_TRUE(work_.ok());
        if (const char *old = std::getenv("DORVINAX_SHARE_ROOT")) old_root_ = old;
        setenv("DORVINAX_SHARE_ROOT", source_.path().c_str(), 1);
        g_messages.clear();
        settings_.user_context = &config_.context;
        config_.config.connect_timeout = 10;
        config_.config.receive_timeout = 30;
        ASSERT_EQ(xfer_unpacker_create(&unpacker_, &settings_, record_message, pool_), 0);
        info_ = pattern_data(300000, 31);
        packed_ = gzip_bytes(info_);
    }
    void TearDown() override {
        if (d_ != nullptr) {
            EXPECT_EQ(xfer_destroy(&d_), 0);
        }
        EXPECT_EQ(xfer_unpacker_destroy(&unpacker_), 0);
        if (old_root_) {
            setenv("DORVINAX_SHARE_ROOT", old_root_->c_str(), 1);
        } else {
            unsetenv("DORVINAX_SHARE_ROOT");
        }
        apr_pool_destroy(pool_);
        if (started_library_) upd_terminate();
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

    apr_pool_t *pool_ = nullptr;
    TempDir source_;
    TempDir work_;
    ConfigHolder config_;
    UpdateSettings settings_{};
    TransferDispatcher *d_ = nullptr;
    Decompressor *unpacker_ = nullptr;
    std::string info_, packed_;
    std::optional<std::string> old_root_;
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
