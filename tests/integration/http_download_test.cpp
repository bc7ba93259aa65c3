// Downloads through the HTTP transport from the real test servers on
// 127.0.0.1: headers, status and body failures, cancellation, full disks,
// fall-back over resolved addresses, IPv6 literals, redirects, server
// authentication and FTP.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/http/http_harness.h"

using dvx_test::HttpRule;
using dvx_test::TempDir;
using dvx_test::TestFtpServer;
using dvx_test::TestHttpServer;
using http_test::FakeDnsScope;
using http_test::file_text;
using http_test::Harness;
using http_test::random_bytes;

namespace {

class HttpDownloadTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.start({}, &error)) << error;
        ASSERT_TRUE(work_.ok());
        // The body is random, so a download that loses, repeats or reorders bytes cannot match it
        // by chance. At 200 * 1024 = 204800 bytes it is also the body that FullDiskIsNeverASuccess
        // relies on to be larger than the write buffer.
        body_ = random_bytes(200 * 1024);
        ASSERT_TRUE(server_.put_file("file.bin", body_));
    }
    // Text form of the live port, for URLs whose host name the fake DNS resolves to this server.
    std::string port() const { return std::to_string(server_.port()); }
    // Every test writes to the same default file, so a later download must truncate what an
    // earlier one left there.
    std::string dest(const std::string &name = "out.bin") const { return work_.file(name); }

    TestHttpServer server_;
    TempDir work_;
    std::string body_;
};

TEST_F(HttpDownloadTest, FetchesTheFileWithUserAgentAndCacheControl) {
    Harness h;
    // Harness::set fills a config string field before create() builds the transport. The server
    // then checks that the text arrives unchanged.
    Harness::set(&h.config.user_agent, "@ZEKU@1.0;Product-UpdateCP/1.0 (test)");
    ASSERT_EQ(h.create(), 0);
    // Zeroed first, so the later checks show that download() filled in both the length and the
    // flag that says it is known.
    DownloadSizeInfo size{};
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest(), 0, &size), 0);
    EXPECT_EQ(file_text(dest()), body_);
    EXPECT_TRUE(h.reports.empty());
    // progress_bytes is the total the progress callback saw, so it must equal the whole body.
    EXPECT_EQ(h.progress_bytes, body_.size());
    EXPECT_EQ(size.length_known, 1u);
    EXPECT_EQ(size.content_length, body_.size());

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), "@ZEKU@1.0;Product-UpdateCP/1.0 (test)");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-store, no-cache, must-revalidate");
    // The count matters as well as the value: a Host set by the transport must replace libcurl's
    // own Host header, not be added beside it.
    EXPECT_EQ(requests[0].header_count("Host"), 1);

    // The same transport fetches again, over the same options, truncating.
    ASSERT_TRUE(server_.put_file("small.bin", "tiny"));
    // Same harness, same destination: if the file were not truncated, the 4 bytes "tiny" would be
    // followed by the rest of the earlier 204800-byte body, and the comparison would fail.
    ASSERT_EQ(h.download(server_.url("/small.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), "tiny");
}

TEST_F(HttpDownloadTest, BlankInTheNameIsSentAsPercent20) {
    ASSERT_TRUE(server_.put_file("a b.bin", "spaced"));
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.download(server_.url("/a b.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), "spaced");
    // target is the raw request line the server received, so it shows the blank went out encoded
    // as %20.
    EXPECT_EQ(server_.requests().back().target, "/a%20b.bin");

    // Messages name the URL as the caller gave it.
    std::string missing = server_.url("/no such.bin");
    EXPECT_EQ(h.download(missing, dest()), UPD_ERR_TRANSFER);
    // with_id keeps only the reports carrying that message id. Its single argument is the URL
    // exactly as passed in, with the blank, not the encoded form.
    auto reports = h.with_id(8);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].args, std::vector<std::string>{missing});
    EXPECT_EQ(server_.requests().back().target, "/no%20such.bin");
}

TEST_F(HttpDownloadTest, HostHeaderNamesTheCurrentServerOnlyWhenFlagged) {
    FakeDnsScope scope;
    // The fake DNS maps the made-up name to the live loopback server, so the URL's host differs
    // from the address actually used.
    scope.dns().v4["updates.test"] = {"127.0.0.1"};
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.resolve("updates.test", port()), 0);
    const std::string url = "http://updates.test:" + port() + "/file.bin";

    // Each case gives the session's current host, the download flags, and the Host header
    // expected. With HTTP_FLAG_HOST_HEADER and a non-empty current host, that host is sent.
    // Without the flag, or with an empty current host, the URL's "updates.test:port" is sent. A
    // bare IPv6 literal gains brackets, while a bracketed one with a port is kept as given.
    const struct {
        const char *current;
        uint32_t flags;
        std::string expected;
    } cases[] = {
        {"mirror.test:8080", HTTP_FLAG_HOST_HEADER, "mirror.test:8080"},
        {"mirror.test:8080", 0, "updates.test:" + port()},
        {"", HTTP_FLAG_HOST_HEADER, "updates.test:" + port()},
        {"::1", HTTP_FLAG_HOST_HEADER, "[::1]"},  // a bare literal gets its brackets
        {"[::1]:8443", HTTP_FLAG_HOST_HEADER, "[::1]:8443"},
    };
    for (const auto &c : cases) {
        Harness::set(&h.current_host, c.current);
        // Cleared before each case, so requests() holds only this case's single request.
        server_.clear_requests();
        ASSERT_EQ(h.download(url, dest(), c.flags), 0) << c.current;
        auto requests = server_.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header_count("Host"), 1) << c.current;
        EXPECT_EQ(requests[0].header("Host"), c.expected) << c.current;
        EXPECT_EQ(requests[0].header("Cache-Control"), "no-store, no-cache, must-revalidate");
    }
    // All five cases wrote the same destination; the last full download must leave exactly the
    // body.
    EXPECT_EQ(file_text(dest()), body_);
}

TEST_F(HttpDownloadTest, ErrorStatusesAreReportedAndNeverStored) {
    // Each status is paired with the report id it must produce. 418 and 599 share id 7, the only
    // id whose report carries the status as a second argument, as the loop below checks.
    const struct {
        int status;
        int32_t message;
    } cases[] = {
        {404, 8}, {500, 96}, {503, 67}, {403, 84}, {401, 82}, {410, 89}, {418, 7}, {599, 7},
    };
    Harness h;
    ASSERT_EQ(h.create(), 0);
    for (const auto &c : cases) {
        ASSERT_TRUE(server_.set_rule("/file.bin", HttpRule::status_code(c.status)));
        // The stale content is written before each case, so the check at the end proves the
        // destination is emptied on failure, not just left alone.
        ASSERT_TRUE(work_.write("out.bin", "old content"));
        h.reports.clear();
        std::string url = server_.url("/file.bin");
        EXPECT_EQ(h.download(url, dest()), UPD_ERR_TRANSFER) << c.status;
        ASSERT_EQ(h.reports.size(), 1u) << c.status;
        EXPECT_EQ(h.reports[0].id, c.message) << c.status;
        EXPECT_EQ(h.reports[0].code, UPD_ERR_TRANSFER);
        EXPECT_EQ(h.reports[0].level, REPORT_ERROR);
        std::vector<std::string> args{url};
        if (c.message == 7) args.push_back(std::to_string(c.status));
        EXPECT_EQ(h.reports[0].args, args) << c.status;
        // Neither the error page nor the old content is left.
        EXPECT_EQ(file_text(dest()), "") << c.status;
    }
}

TEST_F(HttpDownloadTest, ConnectionRefusedIsAConnectFailure) {
    Harness h;
    ASSERT_EQ(h.create(), 0);
    std::string url = server_.url("/file.bin");
    // The URL is taken while the port is still known; once the server stops, nothing listens
    // there, so the connect is refused.
    server_.stop();
    EXPECT_EQ(h.download(url, dest()), UPD_ERR_CONNECT);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].id, 68);
    EXPECT_EQ(h.reports[0].args, std::vector<std::string>{url});
}

TEST_F(HttpDownloadTest, BrokenBodiesFailClearly) {
    const long long size = static_cast<long long>(body_.size());
    // Each case gives the server rule, the expected download() result, the libcurl code whose
    // stock text must not appear as the message, and the length the server announced. For example,
    // wrong_length(size + 4096) announces 204800 + 4096 bytes but sends only 204800.
    const struct {
        const char *name;
        HttpRule rule;
        int result;
        CURLcode curl;
        long long announced;
    } cases[] = {
        {"cut mid-body", HttpRule::cut(size / 2), UPD_ERR_TRANSFER, CURLE_PARTIAL_FILE, size},
        {"shorter than announced", HttpRule::wrong_length(size + 4096), UPD_ERR_TRANSFER,
         CURLE_PARTIAL_FILE, size + 4096},
        {"empty reply", HttpRule::empty(), UPD_ERR_CONNECT, CURLE_GOT_NOTHING, size},
        {"trickle past the receive timeout", HttpRule::trickle(1, 2500), UPD_ERR_CONNECT,
         CURLE_OPERATION_TIMEDOUT, size},
    };
    Harness h;
    // A receive timeout of 1 lets the trickle case run past it, which yields
    // CURLE_OPERATION_TIMEDOUT and UPD_ERR_CONNECT.
    h.config.receive_timeout = 1;
    ASSERT_EQ(h.create(), 0);
    for (const auto &c : cases) {
        ASSERT_TRUE(server_.set_rule("/file.bin", c.rule));
        h.reports.clear();
        // The result differs by case: cut and short bodies give UPD_ERR_TRANSFER, while an empty
        // reply or a timeout gives UPD_ERR_CONNECT. The report's own code is UPD_ERR_TRANSFER in
        // all four.
        EXPECT_EQ(h.download(server_.url("/file.bin"), dest()), c.result) << c.name;
        ASSERT_EQ(h.reports.size(), 1u) << c.name;
        EXPECT_EQ(h.reports[0].id, MSG_TRANSFER_OF.id) << c.name;
        EXPECT_EQ(h.reports[0].code, UPD_ERR_TRANSFER) << c.name;
        // The URL and libcurl's own account, which says more than its text
        // for the code.
        ASSERT_EQ(h.reports[0].args.size(), 2u) << c.name;
        EXPECT_EQ(h.reports[0].args[0], server_.url("/file.bin")) << c.name;
        EXPECT_NE(h.reports[0].args[1], "") << c.name;
        // The second argument must be non-empty and must differ from curl_easy_strerror's generic
        // text, so the report carries the detailed account rather than the stock phrase.
        EXPECT_NE(h.reports[0].args[1], curl_easy_strerror(c.curl)) << c.name;
        // What is left is short of the announced length and the result says so.
        EXPECT_LT(static_cast<long long>(file_text(dest()).size()), c.announced) << c.name;
    }
}

TEST_F(HttpDownloadTest, BodyBeyondTheAnnouncedLengthIsNeverStored) {
    // libcurl stops at Content-Length: the excess is dropped with the
    // connection, so the file holds exactly what the server announced.
    Harness h;
    ASSERT_EQ(h.create(), 0);
    // The server sends 5000 bytes past its Content-Length. The download still succeeds and keeps
    // only the announced body.
    ASSERT_TRUE(server_.set_rule("/file.bin", HttpRule::overlong(5000)));
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), body_);

    // Here only 1000 bytes are announced, so a result of 0 comes with just the first 1000 bytes of
    // the body stored.
    ASSERT_TRUE(server_.set_rule("/file.bin", HttpRule::wrong_length(1000)));
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), body_.substr(0, 1000));

    // The next request on the same transport is not confused by the excess.
    ASSERT_TRUE(server_.clear_rules());
    // Once the rules are cleared, a full fetch on the same handle must return the whole body. Any
    // leftover excess from the previous answer would corrupt it.
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), body_);
    EXPECT_TRUE(h.reports.empty());
}

TEST_F(HttpDownloadTest, HtmlPageInPlaceOfTheFileIsStoredAsServed) {
    // The transport does not judge content; the session's checksums do.
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_TRUE(server_.set_rule("/file.bin", HttpRule::html_page()));
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    // Success with an HTML page in the file: download() returns 0 for any 2xx body, whatever its
    // content.
    EXPECT_NE(file_text(dest()).find("<html>"), std::string::npos);
    EXPECT_NE(file_text(dest()), body_);
}

TEST_F(HttpDownloadTest, CancelledByProgressWithAPartialFileAndNoMessage) {
    // 4 << 20 is 4194304 bytes, too large to finish before the first progress call asks to cancel.
    ASSERT_TRUE(server_.put_file("big.bin", random_bytes(4 << 20)));
    Harness h;
    // The harness's progress callback asks to stop on its first call.
    h.cancel_after_calls = 1;
    ASSERT_EQ(h.create(), 0);
    EXPECT_EQ(h.download(server_.url("/big.bin"), dest()), UPD_ERR_CANCELLED);
    EXPECT_TRUE(h.reports.empty());
    // Exactly one call shows the transfer stopped at the first request to cancel, with no further
    // callbacks.
    EXPECT_EQ(h.progress_calls, 1);
    EXPECT_LT(file_text(dest()).size(), static_cast<size_t>(4 << 20));
}

TEST_F(HttpDownloadTest, FullDiskIsNeverASuccess) {
    // /dev/full takes the file open and fails every write that reaches it.
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_TRUE(server_.put_file("small.bin", "fits in the write buffer"));
    // Every byte sits in the buffer until the close. A disk that cannot take
    // the file is this machine's failure, which no other server mends.
    EXPECT_EQ(h.download(server_.url("/small.bin"), "/dev/full"), UPD_ERR_DOWNLOAD_DIR);
    // ids() lists every report id in order, so this also proves there is no second, transfer-level
    // report.
    ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_WRITE_FAILED.id});
    EXPECT_EQ(h.reports[0].args[0], "/dev/full");
    EXPECT_EQ(h.reports[0].code, UPD_ERR_TRANSFER);

    // A body larger than the buffer fails while it is written: the write
    // is the failure, not the transfer.
    h.reports.clear();
    EXPECT_EQ(h.download(server_.url("/file.bin"), "/dev/full"), UPD_ERR_DOWNLOAD_DIR);
    ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_WRITE_FAILED.id});
    EXPECT_EQ(h.reports[0].args[0], "/dev/full");
}

TEST_F(HttpDownloadTest, FallsBackOverResolvedAddresses) {
    FakeDnsScope scope;
    // Only 127.0.0.1 listens; the others refuse.
    scope.dns().v4["updates.test"] = {"127.0.0.2", "127.0.0.3", "127.0.0.1"};
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.resolve("updates.test", port()), 0);
    const std::string url = "http://updates.test:" + port() + "/file.bin";
    ASSERT_EQ(h.download(url, dest()), 0);
    EXPECT_EQ(file_text(dest()), body_);
    auto tried = h.with_id(MSG_ADDRESS_FAILED.id);
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_EQ(tried[0].args, std::vector<std::string>{"127.0.0.2"});
    EXPECT_EQ(tried[1].args, std::vector<std::string>{"127.0.0.3"});
    // Only the two address reports: a download that ends in success adds no report of its own.
    EXPECT_EQ(h.reports.size(), 2u);

    // The address that worked stays in force for the next request.
    h.reports.clear();
    ASSERT_EQ(h.resolve("updates.test", port()), 0);
    ASSERT_EQ(h.download(url, dest()), 0);
    EXPECT_TRUE(h.reports.empty());
    EXPECT_EQ(h.resolve_entries().back(), "updates.test:" + port() + ":127.0.0.1");
}

TEST_F(HttpDownloadTest, EveryAddressFailingNamesEachThenTheLastFailure) {
    FakeDnsScope scope;
    scope.dns().v4["down.test"] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.resolve("down.test", port()), 0);
    const std::string url = "http://down.test:" + port() + "/file.bin";
    EXPECT_EQ(h.download(url, dest()), UPD_ERR_CONNECT);
    // Each refused address is named in turn, then one final report (id 68, the same id as a
    // refused single connect), whose only argument is the URL.
    ASSERT_EQ(h.ids(), (std::vector<int32_t>{MSG_ADDRESS_FAILED.id, MSG_ADDRESS_FAILED.id,
                                             MSG_ADDRESS_FAILED.id, 68}));
    EXPECT_EQ(h.reports[0].args[0], "127.0.0.2");
    EXPECT_EQ(h.reports[1].args[0], "127.0.0.3");
    EXPECT_EQ(h.reports[2].args[0], "127.0.0.4");
    EXPECT_EQ(h.reports[3].args, std::vector<std::string>{url});
}

TEST_F(HttpDownloadTest, NextAddressStartsFromAnEmptyFile) {
    // The first answer breaks off mid-body, the second address serves it all:
    // the file must not keep the broken bytes in front of the full body.
    FakeDnsScope scope;
    scope.dns().v4["twice.test"] = {"127.0.0.1", "127.0.0.1"};
    // first(1) applies the cut to the first request only: it stops at 150 KiB of the 200 KiB body,
    // and the second address is then served in full.
    ASSERT_TRUE(server_.set_rule("/file.bin", HttpRule::cut(150 * 1024).first(1)));
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.resolve("twice.test", port()), 0);
    ASSERT_EQ(h.download("http://twice.test:" + port() + "/file.bin", dest()), 0);
    EXPECT_EQ(h.ids(), std::vector<int32_t>{MSG_ADDRESS_FAILED.id});
    std::string got = file_text(dest());
    // The size is checked first for a readable failure. The full comparison uses EXPECT_TRUE, so
    // gtest does not print two 200 KiB binary strings.
    EXPECT_EQ(got.size(), body_.size());
    EXPECT_TRUE(got == body_);
    // Two requests reach the server, one for each resolved address, both on 127.0.0.1.
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(HttpDownloadTest, Ipv6AddressesAreTriedFirstInMixedMode) {
    FakeDnsScope scope;
    scope.dns().v4["dual.test"] = {"127.0.0.1"};
    scope.dns().v6["dual.test"] = {"::1"};  // nothing listens there
    Harness h;
    // HTTP_IP_V6_AND_V4 asks for both families. The single failure report, for ::1, shows the IPv6
    // address was tried before the IPv4 one that worked.
    ASSERT_EQ(h.create(HTTP_IP_V6_AND_V4), 0);
    ASSERT_EQ(h.resolve("dual.test", port()), 0);
    ASSERT_EQ(h.download("http://dual.test:" + port() + "/file.bin", dest()), 0);
    ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_ADDRESS_FAILED.id});
    EXPECT_EQ(h.reports[0].args, std::vector<std::string>{"::1"});
    EXPECT_EQ(file_text(dest()), body_);
}

TEST_F(HttpDownloadTest, RedirectsAreFollowed) {
    ASSERT_TRUE(server_.set_rule("/moved.bin", HttpRule::redirect_to("/file.bin", 301)));
    Harness h;
    ASSERT_EQ(h.create(), 0);
    DownloadSizeInfo size{};
    ASSERT_EQ(h.download(server_.url("/moved.bin"), dest(), 0, &size), 0);
    EXPECT_EQ(file_text(dest()), body_);
    // The size info describes the final answer after the 301, not the redirect response.
    EXPECT_EQ(size.content_length, body_.size());  // the last answer's length
}

// Only HTTP and HTTPS are followed, and a loop ends at the tenth redirect
// instead of running on for thousands of requests.
TEST_F(HttpDownloadTest, RedirectsAreBoundedAndStayOnHttp) {
    Harness h;
    ASSERT_EQ(h.create(), 0);
    TestFtpServer ftp;
    std::string error;
    ASSERT_TRUE(ftp.start({}, &error)) << error;
    const std::string ftp_target = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/file.bin";
    ASSERT_TRUE(server_.set_rule("/to-ftp.bin", HttpRule::redirect_to(ftp_target)));
    // A redirect to an FTP URL is refused, not followed. The report names both the URL requested
    // and the target it pointed to.
    EXPECT_EQ(h.download(server_.url("/to-ftp.bin"), dest()), UPD_ERR_TRANSFER);
    ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_REDIRECT_REFUSED.id});
    EXPECT_EQ(h.reports[0].args,
              (std::vector<std::string>{server_.url("/to-ftp.bin"), ftp_target}));

    ASSERT_TRUE(server_.set_rule("/loop.bin", HttpRule::redirect_to("/loop.bin")));
    server_.clear_requests();
    h.reports.clear();
    EXPECT_EQ(h.download(server_.url("/loop.bin"), dest()), UPD_ERR_TRANSFER);
    // The count is 11: the original request plus ten followed redirects, and no more.
    EXPECT_EQ(server_.requests().size(), 11u);  // the request and ten redirects
    ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_TRANSFER_OF.id});
    EXPECT_EQ(h.reports[0].args[0], server_.url("/loop.bin"));
    // The libcurl detail text in the second argument must mention the limit of 10.
    EXPECT_NE(h.reports[0].args[1].find("10"), std::string::npos) << h.reports[0].args[1];
}

// The Host header names the session's server: a redirect to another host or
// port gets the target's own Host, while one on the same server keeps it.
TEST_F(HttpDownloadTest, HostHeaderIsNotSentToAnotherServer) {
    TestHttpServer other;
    std::string error;
    ASSERT_TRUE(other.start({}, &error)) << error;
    ASSERT_TRUE(other.put_file("file.bin", body_));
    const std::string other_port = std::to_string(other.port());
    const struct {
        std::string target;
        TestHttpServer *answers;
        std::string host;
    } cases[] = {
        {"http://127.0.0.1:" + other_port + "/file.bin", &other, "127.0.0.1:" + other_port},
        {"http://localhost:" + other_port + "/file.bin", &other, "localhost:" + other_port},
        {"/file.bin", &server_, "127.0.0.1:" + port()},
        {"http://127.0.0.1:" + port() + "/file.bin", &server_, "127.0.0.1:" + port()},
    };
    Harness h;
    ASSERT_EQ(h.create(), 0);
    // The session's host names the first server, and HTTP_FLAG_HOST_HEADER is passed below, so a
    // Host header set by the transport is in play for every case.
    Harness::set(&h.current_host, "127.0.0.1:" + port());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(server_.set_rule("/moved.bin", HttpRule::redirect_to(c.target)));
        server_.clear_requests();
        other.clear_requests();
        ASSERT_EQ(h.download(server_.url("/moved.bin"), dest(), HTTP_FLAG_HOST_HEADER), 0);
        EXPECT_EQ(file_text(dest()), body_);
        // The last request on the answering server is the one after the redirect, which is the
        // request whose Host matters here.
        auto requests = c.answers->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().header_count("Host"), 1);
        EXPECT_EQ(requests.back().header("Host"), c.host);
    }
}

TEST_F(HttpDownloadTest, ServerAuthenticationByTheConfiguredMethods) {
    // Each case gives the scheme the server demands, the configured auth_type value, the password,
    // and the expected result. Per the inline note, auth_type 1 is basic only, which fails against
    // a digest server.
    const struct {
        const char *scheme;
        int32_t auth_type;
        const char *password;
        int result;
    } cases[] = {
        {"basic", 4, "pa:ss", 0},
        {"digest", 4, "pa:ss", 0},
        {"basic", 1, "pa:ss", 0},
        {"digest", 2, "pa:ss", 0},
        {"both", 3, "pa:ss", 0},
        {"digest", 1, "pa:ss", UPD_ERR_TRANSFER},  // basic only against a digest server
        {"basic", 4, "wrong", UPD_ERR_TRANSFER},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(
            server_.set_rule("/file.bin", HttpRule::require_auth("upd", "pa:ss", c.scheme)));
        // A new harness for each case, because the credentials and auth_type are read when
        // create() builds the transport.
        Harness h;
        h.config.auth_type = c.auth_type;
        Harness::set(&h.config.username, "upd");
        Harness::set(&h.config.password, c.password);
        ASSERT_EQ(h.create(), 0);
        std::string label = std::string(c.scheme) + "/" + std::to_string(c.auth_type);
        EXPECT_EQ(h.download(server_.url("/file.bin"), dest()), c.result) << label;
        if (c.result == 0) {
            EXPECT_EQ(file_text(dest()), body_) << label;
        } else {
            // Both failing cases give the single report id that a 401 status gives in
            // ErrorStatusesAreReportedAndNeverStored.
            EXPECT_EQ(h.ids(), std::vector<int32_t>{82}) << label;
        }
        // Checked on success and failure alike: no report text anywhere contains the password.
        EXPECT_EQ(h.all_text().find("pa:ss"), std::string::npos);
    }
}

TEST_F(HttpDownloadTest, Ipv6LiteralServerWithAndWithoutBrackets) {
    TestHttpServer v6;
    dvx_test::HttpServerOptions options;
    // The second server listens only on the IPv6 loopback, so the download must really connect
    // over IPv6.
    options.bind_address = "::1";
    std::string error;
    ASSERT_TRUE(v6.start(options, &error)) << error;
    ASSERT_TRUE(v6.put_file("six.bin", "over IPv6"));
    const std::string p = std::to_string(v6.port());

    for (const std::string &current : std::vector<std::string>{"[::1]:" + p, "::1"}) {
        Harness h;
        ASSERT_EQ(h.create(HTTP_IP_V6_AND_V4), 0);
        Harness::set(&h.current_host, current);
        // The address to connect to, as the dispatcher hands it over (the
        // transport takes the literal with or without its brackets); the
        // Host header comes from the session's host text alone.
        DynString host = dstr_new_cstr(current == "::1" ? "::1" : "[::1]");
        DynString port = dstr_new_cstr(p.c_str());
        // http_set_resolve pins the download handle to ::1 on this port; the DynStrings are
        // released right after the call.
        EXPECT_EQ(http_set_resolve(h.transport, HTTP_HANDLE_DOWNLOAD, host, port), 0);
        dstr_release(&host);
        dstr_release(&port);
        ASSERT_EQ(h.download(v6.url("/six.bin"), dest(), HTTP_FLAG_HOST_HEADER), 0) << current;
        EXPECT_EQ(file_text(dest()), "over IPv6");
        EXPECT_TRUE(h.reports.empty());
        std::string sent = v6.requests().back().header("Host");
        // A bare "::1" is sent as "[::1]", while "[::1]:port" is sent unchanged.
        EXPECT_EQ(sent, current == "::1" ? "[::1]" : current);
    }
}

TEST_F(HttpDownloadTest, JsonPostCollectsTheReplyOnce) {
    // The first answer breaks off; the retry on the next address must not
    // leave the broken part in front of the full reply.
    FakeDnsScope scope;
    scope.dns().v4["keys.test"] = {"127.0.0.1", "127.0.0.1"};
    // The reply is a bit over 3000 bytes, far beyond the 100 bytes the broken first answer
    // delivers.
    const std::string answer = "{\"location\": \"" + std::string(3000, 'k') + "\"}";
    ASSERT_TRUE(server_.put_file("key", answer));
    Harness h;
    // With this setting create() builds a separate POST handle, as the next assertion checks.
    h.config.sig_file_check = 1;
    ASSERT_EQ(h.create(), 0);
    ASSERT_NE(h.transport->post_handle, nullptr);
    // The pin is set on the POST handle, not the download handle, so the two-address fall-back
    // applies to http_post_json.
    ASSERT_EQ(h.resolve("keys.test", port(), HTTP_HANDLE_POST), 0);
    HttpRule broken = HttpRule::text(answer, "application/json");
    broken.cut_after = 100;
    ASSERT_TRUE(server_.set_rule("/key", broken.first(1)));

    DynString body = dstr_new_cstr("{\"file\": \"a.info.gz\"}");
    // The reply starts as "kept:", so the expected result shows the answer is appended to existing
    // text and the first attempt's 100 broken bytes are discarded.
    DynString reply = dstr_new_cstr("kept:");
    std::string url = "http://keys.test:" + port() + "/key";
    EXPECT_EQ(http_post_json(h.transport, url.c_str(), body, &reply), 0);
    EXPECT_EQ(std::string(dstr_cstr(reply)), "kept:" + answer);
    EXPECT_EQ(h.ids(), std::vector<int32_t>{MSG_ADDRESS_FAILED.id});
    auto requests = server_.requests();
    // Two requests, the cut one and the retry; the checks read the second, complete POST.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "{\"file\": \"a.info.gz\"}");
    EXPECT_EQ(requests[1].header("Content-type"), "application/json");
    EXPECT_EQ(requests[1].header("Cache-Control"), "no-store, no-cache, must-revalidate");
    dstr_release(&body);
    dstr_release(&reply);
}

TEST_F(HttpDownloadTest, JsonPostRefusesAnOverlongReply) {
    // The reply is one byte over HTTP_REPLY_LIMIT, the smallest size that must be refused.
    ASSERT_TRUE(server_.put_file("key", std::string(HTTP_REPLY_LIMIT + 1, 'k')));
    Harness h;
    h.config.sig_file_check = 1;
    ASSERT_EQ(h.create(), 0);
    DynString body = dstr_new_cstr("{}");
    DynString reply = dstr_empty_block;
    std::string url = "http://127.0.0.1:" + port() + "/key";
    EXPECT_NE(http_post_json(h.transport, url.c_str(), body, &reply), 0);
    // Even on refusal, the reply string never grows past the limit.
    EXPECT_LE(dstr_length(reply), HTTP_REPLY_LIMIT);
    dstr_release(&body);
    dstr_release(&reply);
}

// --- FTP -----------------------------------------------------------------

TEST(HttpFtpDownload, AnonymousNamedUserAndMissingFile) {
    TempDir work;
    {
        TestFtpServer ftp;
        std::string error;
        ASSERT_TRUE(ftp.start({}, &error)) << error;
        std::string body = random_bytes(300 * 1024, 3);
        ASSERT_TRUE(ftp.put_file("pub/file.bin", body));
        Harness h;
        ASSERT_EQ(h.create(), 0);
        ASSERT_EQ(h.download(ftp.url("/pub/file.bin"), work.file("f.bin")), 0);
        EXPECT_EQ(file_text(work.file("f.bin")), body);
        // Over FTP, too, the progress callback sees the full 300 KiB.
        EXPECT_EQ(h.progress_bytes, body.size());

        std::string missing = ftp.url("/pub/none.bin");
        EXPECT_EQ(h.download(missing, work.file("f.bin")), UPD_ERR_TRANSFER);
        ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_TRANSFER_OF.id});
        ASSERT_EQ(h.reports[0].args.size(), 2u);
        EXPECT_EQ(h.reports[0].args[0], missing);
        // The failed fetch empties the file that the previous success had filled, as it does for
        // HTTP error statuses.
        EXPECT_EQ(file_text(work.file("f.bin")), "");
    }
    {
        TestFtpServer ftp;
        dvx_test::FtpServerOptions options;
        options.user = "updater";
        options.password = "s3cret";
        // With anonymous login disabled, only the configured user and password are accepted.
        options.anonymous = false;
        std::string error;
        ASSERT_TRUE(ftp.start(options, &error)) << error;
        ASSERT_TRUE(ftp.put_file("a.txt", "for the user"));
        Harness h;
        Harness::set(&h.config.username, "updater");
        Harness::set(&h.config.password, "s3cret");
        ASSERT_EQ(h.create(), 0);
        ASSERT_EQ(h.download(ftp.url("/a.txt"), work.file("a.txt")), 0);
        EXPECT_EQ(file_text(work.file("a.txt")), "for the user");

        // A harness without credentials logs in anonymously, which this server refuses, so the
        // result is a transfer failure.
        Harness anonymous;
        ASSERT_EQ(anonymous.create(), 0);
        EXPECT_EQ(anonymous.download(ftp.url("/a.txt"), work.file("a.txt")), UPD_ERR_TRANSFER);
        EXPECT_EQ(anonymous.ids(), std::vector<int32_t>{MSG_TRANSFER_OF.id});
    }
}

}  // namespace
