// The transfer dispatcher over real HTTP and FTP servers: the first source
// fixes the HTTP transport, and the host step hands the current server's name
// and port to the transport's resolution for every download.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/ShareCopy_int.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updater/updatelib/TransferDispatcher_int.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace xfer_test;
using dvx_test::TempDir;

// One recorded resolution call; the defaulted == lets whole vectors of calls be compared in the
// expectations.
struct ResolveCall {
    int32_t handle;
    std::string host, port;
    bool operator==(const ResolveCall &) const = default;
};
// The resolve hook is a plain function pointer with no context, so calls are collected in this
// global, which SetUp clears.
std::vector<ResolveCall> g_resolves;

// Records the call and lets the transport resolve for real.
int recording_resolve(HttpTransport *t, int32_t handle, DynString host, DynString port) {
    // Host and port are copied to std::string before the call is delegated to http_set_resolve, so
    // the download still resolves for real.
    g_resolves.push_back({handle, dstr_cstr(host), dstr_cstr(port)});
    return http_set_resolve(t, handle, host, port);
}

// Counts add_connection calls; counting_add makes no connection and returns 0, so a nonzero count
// would show the share step ran.
int g_connects = 0;
int counting_add(const char *, const char *, const char *) {
    ++g_connects;
    return 0;
}
int counting_cancel(const char *) {
    return 0;
}
const ShareConnector kCounting = {
    .add_connection = counting_add,
    .cancel_connection = counting_cancel,
};

// Unlike the bounds tests, one dispatcher created in SetUp serves every download of a test, so
// what the first download fixes persists across later ones.
class DispatcherHttpTest : public LibraryTest {
   protected:
    void SetUp() override {
        LibraryTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(out_.ok());
        std::string error;
        ASSERT_TRUE(server_.start({}, &error)) << error;
        data_ = pattern_data(100000, 21);
        ASSERT_TRUE(server_.put_file("a.bin", data_));
        g_messages.clear();
        g_resolves.clear();
        g_connects = 0;
        // The previous hooks are saved before the dispatcher is created and are restored in
        // TearDown.
        previous_resolve_ = xfer_set_resolve_fn(recording_resolve);
        previous_connector_ = sharecopy_set_connector(&kCounting);
        config_.config.connect_timeout = 10;
        config_.config.receive_timeout = 30;
        ASSERT_EQ(xfer_create(&d_, &config_.config, record_message, ProgressLog::fn, &progress_,
                              pool_, 1),
                  0);
    }
    void TearDown() override {
        // The dispatcher is destroyed before the hooks it may call are put back.
        destroy_dispatcher();
        xfer_set_resolve_fn(previous_resolve_);
        sharecopy_set_connector(previous_connector_);
        LibraryTest::TearDown();
    }
    int download(const std::string &source, const std::string &destination, uint32_t flags = 0) {
        Str s(source), dst(destination);
        // No size request is passed, so these downloads run without a limit; flags go through
        // unchanged.
        return xfer_download(d_, s.s, dst.s, nullptr, flags);
    }
    void set_host(const std::string &host) {
        Str h(host);
        ASSERT_EQ(xfer_set_host(d_, h.s), 0);
    }
    std::string read(const std::string &path) {
        std::string got;
        EXPECT_TRUE(dvx_test::read_file(path, &got)) << path;
        return got;
    }

    TempDir out_;
    dvx_test::TestHttpServer server_;
    std::string data_;
    ConfigHolder config_;
    ProgressLog progress_;
    XferResolveFn previous_resolve_ = nullptr;
    const ShareConnector *previous_connector_ = nullptr;
};

// No host is set in this test, so none of its downloads may reach the resolve hook.
TEST_F(DispatcherHttpTest, FirstHttpSourceFixesTheHttpTransport) {
    ASSERT_EQ(download(server_.url("/a.bin"), out_.file("1")), 0);
    EXPECT_EQ(read(out_.file("1")), data_);
    uint64_t total = 0;
    for (uint64_t b : progress_.blocks) total += b;
    EXPECT_EQ(total, data_.size());
    // The transport pointer is saved to show the share path below does not replace it.
    void *transport = d_->transport;
    ASSERT_NE(d_->ops->post, nullptr);

    // A share path goes to the HTTP transport too, which cannot fetch it.
    g_messages.clear();
    // The UNC path fails on the HTTP transport without any share connection and without a
    // share-connect message.
    EXPECT_NE(download("\\\\srv\\share\\a.bin", out_.file("2")), 0);
    EXPECT_EQ(g_connects, 0);
    EXPECT_FALSE(g_messages.empty());
    for (const Message &m : g_messages) EXPECT_NE(m.id, MSG_SHARE_CONNECT.id);
    EXPECT_EQ(d_->transport, transport);

    ASSERT_EQ(download(server_.url("/a.bin"), out_.file("3")), 0);
    EXPECT_EQ(read(out_.file("3")), data_);
    EXPECT_TRUE(g_resolves.empty());
}

TEST_F(DispatcherHttpTest, EveryDownloadHandsTheHostAndPortToTheResolution) {
    // "localhost:8080" is split on each download into host "localhost" and port "8080", recorded
    // with handle 1 all three times.
    set_host("localhost:8080");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(download(server_.url("/a.bin"), out_.file("f" + std::to_string(i))), 0) << i;
    }
    ResolveCall expected{1, "localhost", "8080"};
    EXPECT_EQ(g_resolves, (std::vector<ResolveCall>{expected, expected, expected}));
    // The split works on a copy; current_host keeps the joined form.
    EXPECT_STREQ(dstr_cstr(d_->current_host), "localhost:8080");  // not changed by the split
}

TEST_F(DispatcherHttpTest, PinnedHostServesTheRequestAndNamesItInTheHostHeader) {
    std::string host = "localhost:" + std::to_string(server_.port());
    set_host(host);
    // Flag 1 is passed with a URL naming the pinned host; the server must see exactly one request
    // whose Host header is host:port.
    ASSERT_EQ(download("http://" + host + "/a.bin", out_.file("1"), 1), 0);
    EXPECT_EQ(read(out_.file("1")), data_);
    EXPECT_EQ(g_resolves,
              (std::vector<ResolveCall>{{1, "localhost", std::to_string(server_.port())}}));
    std::vector<dvx_test::RecordedRequest> requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Host"), host);
}

// Without a port the scheme's default is handed on: 80 for http, 443 for https, 21 for ftp. That
// gives three recorded calls in download order.
TEST_F(DispatcherHttpTest, HostWithoutPortTakesTheSchemesDefault) {
    set_host("localhost");
    ASSERT_EQ(download(server_.url("/a.bin"), out_.file("1")), 0);
    // The plain server does not speak TLS; only the port handed on matters here.
    download("https://127.0.0.1:" + std::to_string(server_.port()) + "/a.bin", out_.file("2"));

    // A local FTP server supplies the third scheme; the HTTP fixture server has no FTP side.
    dvx_test::TestFtpServer ftp;
    std::string error;
    ASSERT_TRUE(ftp.start({}, &error)) << error;
    ASSERT_TRUE(ftp.put_file("b.bin", "over ftp"));
    ASSERT_EQ(download(ftp.url("/b.bin"), out_.file("3")), 0);
    EXPECT_EQ(read(out_.file("3")), "over ftp");

    EXPECT_EQ(g_resolves,
              (std::vector<ResolveCall>{
                  {1, "localhost", "80"}, {1, "localhost", "443"}, {1, "localhost", "21"}}));
}

TEST_F(DispatcherHttpTest, EmptyHostRunsNoResolution) {
    ASSERT_EQ(download(server_.url("/a.bin"), out_.file("1")), 0);
    set_host("localhost:8080");
    // After the host is cleared, neither a download nor a direct xfer_apply_host call records a
    // resolution, and xfer_apply_host still returns 0.
    xfer_clear_host(d_);
    ASSERT_EQ(download(server_.url("/a.bin"), out_.file("2")), 0);
    EXPECT_TRUE(g_resolves.empty());
    EXPECT_EQ(xfer_apply_host(d_, URL_KIND_HTTP, 1), 0);
    EXPECT_TRUE(g_resolves.empty());
}

}  // namespace
