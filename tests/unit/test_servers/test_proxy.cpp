// Tests of the HTTP test proxy with libcurl: forwarding, CONNECT tunnels, authentication.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_material.h"
#include "tests/unit/test_servers/curl_client.h"

using namespace dvx_test;

namespace {

// Each test gets its own origin HTTP server, started in SetUp and holding a.txt. The proxy is
// started by each test so that the test can choose its ProxyOptions first.
class ProxyTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        ASSERT_TRUE(server.put_file("a.txt", "through the proxy"));
    }
    void start_proxy(const ProxyOptions &options = {}) {
        std::string error;
        ASSERT_TRUE(proxy.start(options, &error)) << error;
    }
    // Returns a libcurl option setter. FAILONERROR makes responses of 400 and above end as
    // CURLE_HTTP_RETURNED_ERROR. tunnel makes libcurl send CONNECT even for plain http URLs.
    std::function<void(CURL *)> via_proxy(bool tunnel = false) {
        return [this, tunnel](CURL *h) {
            curl_easy_setopt(h, CURLOPT_PROXY, proxy.url().c_str());
            curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
            if (tunnel) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        };
    }

    TestHttpServer server;
    TestProxy proxy;
};

}  // namespace

// Without a tunnel, libcurl sends the full URL as the request target. The proxy records that
// absolute URI, while the origin sees only the path, the client's User-Agent, and a Host header
// naming the origin.
TEST_F(ProxyTest, ForwardsAbsoluteUriRequests) {
    start_proxy();
    Fetched f = fetch(server.url("/a.txt"), [&](CURL *h) {
        via_proxy()(h);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "dvx-agent/2");
    });
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    EXPECT_EQ("through the proxy", f.body);
    auto seen = proxy.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("GET", seen[0].method);
    EXPECT_EQ(server.url("/a.txt"), seen[0].target);
    auto origin = server.requests();
    ASSERT_EQ(1u, origin.size());
    EXPECT_EQ("/a.txt", origin[0].target);
    EXPECT_EQ("dvx-agent/2", origin[0].header("User-Agent"));
    EXPECT_EQ(server.host_port(), origin[0].header("Host"));
}

// connect_code is the proxy's reply to CONNECT and is kept apart from status, which is the
// origin's response code inside the tunnel.
TEST_F(ProxyTest, TunnelsConnectAndReportsTheConnectCode) {
    start_proxy();
    Fetched f = fetch(server.url("/a.txt"), via_proxy(true));
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    EXPECT_EQ("through the proxy", f.body);
    EXPECT_EQ(200, f.connect_code);
    auto seen = proxy.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("CONNECT", seen[0].method);
    EXPECT_EQ(server.host_port(), seen[0].target);

    // The tunnel is up but the server says 404: the response code is the server's.
    Fetched missing = fetch(server.url("/missing"), via_proxy(true));
    EXPECT_EQ(CURLE_HTTP_RETURNED_ERROR, missing.rc);
    EXPECT_EQ(200, missing.connect_code);
    EXPECT_EQ(404, missing.status);
}

// For an https URL, libcurl tunnels without being asked, so the proxy sees only a CONNECT. TLS
// then runs end to end to the origin, which records the request as tls. CAINFO names the CA that
// signed the server certificate.
TEST_F(ProxyTest, TunnelsTlsToAnHttpsServer) {
    TempDir dir;
    TlsMaterial m;
    std::string error;
    ASSERT_TRUE(make_tls_material(dir.path(), &m, &error)) << error;
    TestHttpServer https;
    HttpServerOptions options;
    options.cert_file = m.server_ca1.cert;
    options.key_file = m.server_ca1.key;
    ASSERT_TRUE(https.start(options, &error)) << error;
    ASSERT_TRUE(https.put_file("s.txt", "secret"));
    start_proxy();
    Fetched f = fetch(https.url("/s.txt"), [&](CURL *h) {
        via_proxy()(h);
        curl_easy_setopt(h, CURLOPT_CAINFO, m.ca1.cert.c_str());
    });
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    EXPECT_EQ("secret", f.body);
    ASSERT_EQ(1u, proxy.requests().size());
    EXPECT_EQ("CONNECT", proxy.requests()[0].method);
    ASSERT_EQ(1u, https.requests().size());
    EXPECT_TRUE(https.requests()[0].tls);
}

TEST_F(ProxyTest, BasicAuthenticationIsDemanded) {
    ProxyOptions options;
    options.user = "proxyuser";
    options.password = "proxypass";
    start_proxy(options);
    struct Case {
        const char *name;
        const char *credentials;  // nullptr: none
        unsigned long mask;
        bool tunnel;
        long status;        // response code
        long connect_code;  // CONNECT reply
    };
    // For a plain request, the 407 is the response code and connect_code stays 0. Through a
    // tunnel, the 407 is the CONNECT reply and no response ever arrives, so status stays 0.
    const Case cases[] = {
        {"no credentials", nullptr, CURLAUTH_BASIC, false, 407, 0},
        {"wrong password", "proxyuser:bad", CURLAUTH_BASIC, false, 407, 0},
        {"right credentials", "proxyuser:proxypass", CURLAUTH_BASIC, false, 200, 0},
        {"any method", "proxyuser:proxypass", CURLAUTH_ANY, false, 200, 0},
        {"tunnel without credentials", nullptr, CURLAUTH_BASIC, true, 0, 407},
        {"tunnel with credentials", "proxyuser:proxypass", CURLAUTH_BASIC, true, 200, 200},
        {"tunnel, any method", "proxyuser:proxypass", CURLAUTH_ANY, true, 200, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // With CURLAUTH_ANY, libcurl can first send without credentials and retry after the 407.
        // Clearing per case and checking seen.back() therefore looks at this case's final request.
        proxy.clear_requests();
        Fetched f = fetch(server.url("/a.txt"), [&](CURL *h) {
            via_proxy(c.tunnel)(h);
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(c.mask));
            if (c.credentials) curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, c.credentials);
        });
        EXPECT_EQ(c.status, f.status);
        EXPECT_EQ(c.connect_code, f.connect_code);
        // For the success cases rc must be CURLE_OK. For the others this line compares rc with
        // itself, and the else branch checks that the transfer failed.
        EXPECT_EQ(c.status == 200 ? CURLE_OK : f.rc, f.rc);
        if (c.status == 200) {
            EXPECT_EQ("through the proxy", f.body);
            auto seen = proxy.requests();
            ASSERT_FALSE(seen.empty());
            // base64("proxyuser:proxypass")
            EXPECT_EQ("Basic cHJveHl1c2VyOnByb3h5cGFzcw==",
                      seen.back().header("Proxy-Authorization"));
        } else {
            EXPECT_NE(CURLE_OK, f.rc);
        }
    }
    // The origin never sees the proxy credentials.
    for (const auto &r : server.requests()) EXPECT_FALSE(r.has_header("Proxy-Authorization"));
}

// set_connect_status(403) forces the CONNECT reply, and 0 restores normal tunnelling.
// set_forward_status(503) makes the proxy answer forwarded requests itself, so the cleared origin
// log stays empty.
TEST_F(ProxyTest, RefusalsChosenByTheTest) {
    start_proxy();
    ASSERT_TRUE(proxy.set_connect_status(403));
    Fetched refused = fetch(server.url("/a.txt"), via_proxy(true));
    EXPECT_NE(CURLE_OK, refused.rc);
    EXPECT_EQ(403, refused.connect_code);
    ASSERT_TRUE(proxy.set_connect_status(0));
    EXPECT_EQ(CURLE_OK, fetch(server.url("/a.txt"), via_proxy(true)).rc);

    ASSERT_TRUE(proxy.set_forward_status(503));
    server.clear_requests();
    Fetched f = fetch(server.url("/a.txt"), via_proxy());
    EXPECT_EQ(CURLE_HTTP_RETURNED_ERROR, f.rc);
    EXPECT_EQ(503, f.status);
    EXPECT_TRUE(server.requests().empty());
}

// HttpRule::cut(5) makes the origin stop after five body bytes. The proxy must pass the short body
// on as it is, so libcurl reports CURLE_PARTIAL_FILE and holds "throu".
TEST_F(ProxyTest, RelaysFailuresOfTheOriginUnchanged) {
    start_proxy();
    ASSERT_TRUE(server.set_rule("/a.txt", HttpRule::cut(5)));
    Fetched cut = fetch(server.url("/a.txt"), via_proxy());
    EXPECT_EQ(CURLE_PARTIAL_FILE, cut.rc);
    EXPECT_EQ("throu", cut.body);
    ASSERT_TRUE(server.set_rule("/a.txt", HttpRule::status_code(404)));
    Fetched missing = fetch(server.url("/a.txt"), via_proxy());
    EXPECT_EQ(404, missing.status);
}

// A target that is not loopback gets 403 without being contacted: as the response for a forwarded
// request and as the CONNECT reply for a tunnel, whether it is named by host name or by IP
// address.
TEST_F(ProxyTest, NeverContactsNonLoopbackTargets) {
    start_proxy();
    Fetched f = fetch("http://update.example.invalid/x.bin", via_proxy());
    EXPECT_EQ(403, f.status);
    Fetched t = fetch("http://update.example.invalid/x.bin", via_proxy(true));
    EXPECT_EQ(403, t.connect_code);
    Fetched ip = fetch("http://192.0.2.1:8080/x.bin", via_proxy());
    EXPECT_EQ(403, ip.status);
}

// An ftp URL sent through an HTTP proxy arrives as an absolute URI. The proxy fetches the file
// over FTP, returns its bytes as the HTTP body, and reports a missing file as HTTP 404.
TEST_F(ProxyTest, FetchesFtpUrlsForHttpClients) {
    TestFtpServer ftp;
    std::string error;
    ASSERT_TRUE(ftp.start({}, &error)) << error;
    ASSERT_TRUE(ftp.put_file("dir/f.bin", "ftp via http"));
    start_proxy();
    Fetched f = fetch(ftp.url("/dir/f.bin"), via_proxy());
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    EXPECT_EQ("ftp via http", f.body);
    ASSERT_EQ(1u, proxy.requests().size());
    EXPECT_EQ(ftp.url("/dir/f.bin"), proxy.requests()[0].target);
    Fetched missing = fetch(ftp.url("/dir/none.bin"), via_proxy());
    EXPECT_EQ(404, missing.status);
}
