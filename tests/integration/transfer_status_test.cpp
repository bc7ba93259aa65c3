// An error answer whose page is longer than the file asked for: the real HTTP
// server on 127.0.0.1 answers with the status and an HTML page, and the
// download names the status, as it does for a page within the bound.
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

using dvx_test::HttpRule;
using dvx_test::TempDir;

// A web server's usual "not found" page: 470 bytes, far more than a small
// payload's declared size.
std::string error_page(int status) {
    std::string page = "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status) +
                       "</title></head><body><h1>" + std::to_string(status) + "</h1><p>";
    while (page.size() < 450) page += "The requested resource is not available here. ";
    page.resize(450);
    page += "</p></body></html>\n";
    page.resize(470, ' ');
    return page;
}

class ErrorStatusTest : public xfer_test::LibraryTest {
   protected:
    void SetUp() override {
        LibraryTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(out_.ok());
        std::string error;
        ASSERT_TRUE(http_.start({}, &error)) << error;
        xfer_test::g_messages.clear();
        config_.config.connect_timeout = 10;
        config_.config.receive_timeout = 30;
    }
    int download(const std::string &url, XferLimit limit) {
        if (d_ != nullptr) xfer_destroy(&d_);
        progress_ = xfer_test::ProgressLog{};
        EXPECT_EQ(xfer_create(&d_, &config_.config, xfer_test::record_message,
                              xfer_test::ProgressLog::fn, &progress_, pool_, 1),
                  0);
        DownloadSizeInfo request{};
        request.limit = limit;
        xfer_test::Str s(url), dst(out_.file("a.txt"));
        return xfer_download(d_, s.s, dst.s, &request, 0);
    }

    TempDir out_;
    dvx_test::TestHttpServer http_;
    xfer_test::ConfigHolder config_;
    xfer_test::ProgressLog progress_;
};

TEST_F(ErrorStatusTest, AnErrorPageLongerThanTheBoundIsReportedByItsStatus) {
    struct Case {
        const char *name;
        int status;  // 0: the file is served
        XferLimit limit;
        int32_t message;
    } cases[] = {
        // A 6-byte file packs into 26 bytes; the page is 470.
        {"404 on a small file", 404, {26, XFER_LIMIT_DECLARED}, MSG_HTTP_404.id},
        {"404 on a small file, cap", 404, {26, XFER_LIMIT_CAP}, MSG_HTTP_404.id},
        {"503 on a small file", 503, {26, XFER_LIMIT_DECLARED}, MSG_HTTP_503.id},
        {"418 on a small file", 418, {26, XFER_LIMIT_DECLARED}, MSG_HTTP_STATUS.id},
        {"404 within the bound", 404, {5000, XFER_LIMIT_DECLARED}, MSG_HTTP_404.id},
        // A good answer past the bound is still too large.
        {"200 past the bound", 0, {26, XFER_LIMIT_DECLARED}, MSG_LIMIT_DECLARED.id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/" + std::to_string(c.status) + "/a.txt";
        HttpRule rule = HttpRule::text(error_page(c.status == 0 ? 200 : c.status), "text/html");
        rule.status = c.status;
        ASSERT_TRUE(http_.set_rule(path, rule));
        xfer_test::g_messages.clear();
        const std::string url = http_.url(path);
        EXPECT_EQ(download(url, c.limit), UPD_ERR_TRANSFER);
        ASSERT_EQ(xfer_test::message_ids(), std::vector<int32_t>{c.message});
        const xfer_test::Message &m = xfer_test::g_messages[0];
        EXPECT_EQ(m.level, 4);
        EXPECT_EQ(m.code, UPD_ERR_TRANSFER);
        ASSERT_FALSE(m.args.empty());
        EXPECT_EQ(m.args[0], url);
        // Nothing past the bound stays behind.
        if (c.limit.max_bytes < 470) {
            EXPECT_TRUE(dvx_test::files_below(out_.path()).empty());
        }
        dvx_test::remove_tree(out_.file("a.txt"));
    }
}

}  // namespace

namespace {

// A header past what the transfer takes is named as such, not as a lack of
// memory: one long line, and many lines that are long together.
TEST_F(ErrorStatusTest, AnOversizedHeaderIsNamed) {
    struct Case {
        const char *name;
        dvx_test::HeaderList headers;
    } cases[] = {
        {"one line of 300 KB", {{"X-Padding", std::string(300 * 1024, 'p')}}},
        {"300 lines of 1 KB", {}},
    };
    for (int i = 0; i < 300; ++i)
        cases[1].headers.emplace_back("X-Padding-" + std::to_string(i), std::string(1024, 'p'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpRule rule = HttpRule::text("small body");
        rule.headers = c.headers;
        const std::string path = std::string("/") + (c.headers.size() == 1 ? "one" : "many");
        ASSERT_TRUE(http_.set_rule(path, rule));
        xfer_test::g_messages.clear();
        const std::string url = http_.url(path);
        EXPECT_EQ(download(url, {1u << 20, XFER_LIMIT_CAP}), UPD_ERR_TRANSFER);
        ASSERT_EQ(xfer_test::message_ids(), std::vector<int32_t>{MSG_HEADER_TOO_LARGE.id})
            << (xfer_test::g_messages.empty() ? "" : xfer_test::g_messages[0].args.back());
        const xfer_test::Message &m = xfer_test::g_messages[0];
        EXPECT_EQ(m.level, 4);
        EXPECT_EQ(m.code, UPD_ERR_TRANSFER);
        EXPECT_EQ(m.args, std::vector<std::string>{url});
        EXPECT_TRUE(dvx_test::files_below(out_.path()).empty());
    }
}

}  // namespace
