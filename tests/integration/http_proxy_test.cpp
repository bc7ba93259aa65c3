// The HTTP transport through the test proxy on 127.0.0.1: an explicit proxy
// with Basic authentication, the proxy's refusals, the system proxy from
// the environment, and no proxy at all when none is configured.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dvx_msgids.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_material.h"
#include "tests/unit/http/http_harness.h"

using dvx_test::HttpServerOptions;
using dvx_test::ProxyOptions;
using dvx_test::TempDir;
using dvx_test::TestHttpServer;
using dvx_test::TestProxy;
using http_test::file_text;
using http_test::Harness;
using http_test::random_bytes;

namespace {

// The lower- and upper-case spelling of each of the five proxy variables, no_proxy included.
// Clearing both spellings keeps a test's settings, and the runner's own environment, out of every
// other test.
const char *const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "ftp_proxy",  "FTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                       "no_proxy",   "NO_PROXY"};

// Clears the proxy variables for one test and puts them back afterwards.
class ProxyEnvironment {
   public:
    // Records each variable that is present, even one set to an empty value, and then unsets it. A
    // test therefore starts with none of these ten variables set.
    ProxyEnvironment() {
        for (const char *name : kProxyVariables) {
            const char *value = getenv(name);
            if (value != nullptr) saved_[name] = value;
            unsetenv(name);
        }
    }
    // Unsets every listed variable first and only then restores the saved ones. A variable that a
    // test set but that was absent before the test ends up absent again, not left holding the
    // test's value.
    ~ProxyEnvironment() {
        for (const char *name : kProxyVariables) unsetenv(name);
        for (const auto &[name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }
    // The third argument 1 overwrites any value already set. Whatever is set here is cleared or
    // restored by the destructor.
    void set(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

   private:
    // Keyed by variable name. Only variables that were set at construction appear here.
    std::map<std::string, std::string> saved_;
};

// environment_ is declared first, so it is constructed before the servers and the proxy and
// destroyed after them. The proxy environment is already cleared when SetUp runs. https_ is
// declared after tls_dir_, so that server is destroyed before the directory holding its
// certificate.
class HttpProxyTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.start({}, &error)) << error;
        body_ = random_bytes(64 * 1024, 11);
        ASSERT_TRUE(server_.put_file("file.bin", body_));
    }
    // A failed start records a non-fatal failure with the error text and returns false. Callers
    // wrap the call in ASSERT_TRUE to stop the test.
    bool start_proxy(const ProxyOptions &options = {}) {
        std::string error;
        bool ok = proxy_.start(options, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    // Points the harness configuration at the test proxy on 127.0.0.1. The default empty user and
    // password are what the tests use against a proxy without authentication. Every call in this
    // file comes before create().
    void use_proxy(Harness &h, const std::string &user = "", const std::string &password = "") {
        Harness::set(&h.config.proxy_host, "127.0.0.1");
        h.config.proxy_port = proxy_.port();
        Harness::set(&h.config.proxy_username, user);
        Harness::set(&h.config.proxy_password, password);
    }
    std::string dest() const { return work_.file("out.bin"); }
    // An HTTPS server with a certificate of the first test CA, serving
    // secure.bin.
    void start_https() {
        // ASSERT inside a void helper returns only from this function. Callers wrap it in
        // ASSERT_NO_FATAL_FAILURE so that the test stops too. The client later gets tls_.ca1.cert
        // as its bundle, matching the server_ca1 certificate the server presents.
        std::string error;
        ASSERT_TRUE(dvx_test::make_tls_material(tls_dir_.path(), &tls_, &error)) << error;
        HttpServerOptions options;
        options.cert_file = tls_.server_ca1.cert;
        options.key_file = tls_.server_ca1.key;
        ASSERT_TRUE(https_.start(options, &error)) << error;
        ASSERT_TRUE(https_.put_file("secure.bin", "through the tunnel"));
    }

    ProxyEnvironment environment_;
    TestHttpServer server_;
    TestProxy proxy_;
    TempDir work_;
    std::string body_;
    TempDir tls_dir_;
    dvx_test::TlsMaterial tls_;
    TestHttpServer https_;
};

// Both the user name and the password contain colons, and the password also contains a space. The
// proxy is started with exactly these credentials, so a successful download shows the proxy
// accepted the Proxy-Authorization header the client built from them.
TEST_F(HttpProxyTest, ExplicitProxyWithAColonInTheUserName) {
    ProxyOptions options;
    options.user = "corp:alice";
    options.password = "pa:ss word";
    ASSERT_TRUE(start_proxy(options));
    Harness h;
    use_proxy(h, "corp:alice", "pa:ss word");
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), body_);
    EXPECT_TRUE(h.reports.empty());
    auto via_proxy = proxy_.requests();
    ASSERT_FALSE(via_proxy.empty());
    // A request sent through an HTTP proxy carries the absolute URL as its target. That is what
    // distinguishes it here from a direct request.
    EXPECT_EQ(via_proxy.back().target, server_.url("/file.bin"));
    EXPECT_FALSE(via_proxy.back().header("Proxy-Authorization").empty());
    EXPECT_EQ(proxy_.requests().size(), via_proxy.size());
}

// The proxy expects right-secret and receives wrong-secret. Both contain the word "secret", so one
// search of all report text catches either password if it leaks into a message.
TEST_F(HttpProxyTest, RefusedProxyCredentialsNeverShowThePassword) {
    ProxyOptions options;
    options.user = "alice";
    options.password = "right-secret";
    ASSERT_TRUE(start_proxy(options));
    Harness h;
    use_proxy(h, "alice", "wrong-secret");
    ASSERT_EQ(h.create(), 0);
    std::string url = server_.url("/file.bin");
    EXPECT_EQ(h.download(url, dest()), UPD_ERR_TRANSFER);
    ASSERT_EQ(h.ids(), std::vector<int32_t>{66});  // 407 from the proxy
    EXPECT_EQ(h.reports[0].args, std::vector<std::string>{url});
    EXPECT_EQ(h.all_text().find("secret"), std::string::npos);
    // An empty dest shows that nothing from the refused answer was written.
    EXPECT_EQ(file_text(dest()), "");
}

// One harness is used for two downloads. The first meets the status 503 set on the proxy. The
// second runs after that status is set back to 0 and asks for missing.bin, which the server does
// not have.
TEST_F(HttpProxyTest, ProxyAnswersAreMappedLikeServerAnswers) {
    ASSERT_TRUE(start_proxy());
    Harness h;
    use_proxy(h);
    ASSERT_EQ(h.create(), 0);
    ASSERT_TRUE(proxy_.set_forward_status(503));
    EXPECT_EQ(h.download(server_.url("/file.bin"), dest()), UPD_ERR_TRANSFER);
    EXPECT_EQ(h.ids(), std::vector<int32_t>{67});
    ASSERT_TRUE(proxy_.set_forward_status(0));
    // Without this clear, ids() would hold the reports of both downloads and the second comparison
    // would fail.
    h.reports.clear();
    EXPECT_EQ(h.download(server_.url("/missing.bin"), dest()), UPD_ERR_TRANSFER);
    EXPECT_EQ(h.ids(), std::vector<int32_t>{8});
}

TEST_F(HttpProxyTest, TunnelledHttpsThroughTheProxy) {
    ASSERT_NO_FATAL_FAILURE(start_https());
    const dvx_test::TlsMaterial &tls = tls_;
    TestHttpServer &https = https_;
    ASSERT_TRUE(start_proxy());

    Harness h;
    use_proxy(h);
    // Policy 1 with CA 1 as the only bundle is what lets the handshake inside the tunnel succeed
    // against server_ca1. The last request the proxy records is the CONNECT, not the file request.
    h.config.cert_verify_policy = 1;
    Harness::set(&h.config.cert_path, tls.ca1.cert);
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.download(https.url("/secure.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), "through the tunnel");
    EXPECT_EQ(proxy_.requests().back().method, "CONNECT");

    // A CONNECT answered 200 and a 404 from the server: the server's status wins.
    EXPECT_EQ(h.download(https.url("/missing.bin"), dest()), UPD_ERR_TRANSFER);
    EXPECT_EQ(h.ids(), std::vector<int32_t>{8});

    // A refused CONNECT is mapped by the proxy's status.
    ASSERT_TRUE(proxy_.set_connect_status(403));
    // A new harness with the same settings meets the CONNECT status of 403. Its single report
    // carries the requested URL as its only argument.
    Harness fresh;
    use_proxy(fresh);
    fresh.config.cert_verify_policy = 1;
    Harness::set(&fresh.config.cert_path, tls.ca1.cert);
    ASSERT_EQ(fresh.create(), 0);
    EXPECT_EQ(fresh.download(https.url("/secure.bin"), dest()), UPD_ERR_TRANSFER);
    ASSERT_EQ(fresh.ids(), std::vector<int32_t>{84});
    EXPECT_EQ(fresh.reports[0].args, std::vector<std::string>{https.url("/secure.bin")});
}

// The environment names the running proxy, but a fresh Harness leaves use_system_proxy unset. The
// proxy therefore records nothing, and the server sees exactly one request.
TEST_F(HttpProxyTest, NoProxyConfiguredMeansDirectWhateverTheEnvironmentSays) {
    ASSERT_TRUE(start_proxy());
    environment_.set("http_proxy", proxy_.url());
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), body_);
    EXPECT_TRUE(proxy_.requests().empty());
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpProxyTest, SystemProxyIsChosenPerUrl) {
    ASSERT_TRUE(start_proxy());
    environment_.set("http_proxy", proxy_.url());
    Harness h;
    h.config.use_system_proxy = 1;
    ASSERT_EQ(h.create(), 0);
    ASSERT_NE(h.transport->system_proxy, nullptr);
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), body_);
    ASSERT_EQ(proxy_.requests().size(), 1u);
    EXPECT_EQ(proxy_.requests()[0].target, server_.url("/file.bin"));
    EXPECT_EQ(std::string(dstr_cstr(h.transport->proxy_prefix)),
              "http://127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpProxyTest, SystemProxyBypassGoesDirect) {
    ASSERT_TRUE(start_proxy());
    environment_.set("http_proxy", proxy_.url());
    environment_.set("no_proxy", "127.0.0.1");
    Harness h;
    h.config.use_system_proxy = 1;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), body_);
    EXPECT_TRUE(proxy_.requests().empty());
}

// With only https_proxy set, plain http goes direct and https through the
// proxy, on the same transport.
TEST_F(HttpProxyTest, SystemProxyVariableServesItsSchemeOnly) {
    // Two downloads run on one harness. The plain one goes direct: the server sees one request and
    // the proxy none. The HTTPS one that follows leaves exactly one CONNECT at the proxy, so the
    // choice is made per URL, not once at create().
    ASSERT_NO_FATAL_FAILURE(start_https());
    const dvx_test::TlsMaterial &tls = tls_;
    TestHttpServer &https = https_;
    ASSERT_TRUE(start_proxy());
    environment_.set("https_proxy", proxy_.url());

    Harness h;
    h.config.use_system_proxy = 1;
    h.config.cert_verify_policy = 1;
    Harness::set(&h.config.cert_path, tls.ca1.cert);
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), body_);
    EXPECT_TRUE(proxy_.requests().empty());
    EXPECT_EQ(server_.requests().size(), 1u);

    ASSERT_EQ(h.download(https.url("/secure.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), "through the tunnel");
    ASSERT_EQ(proxy_.requests().size(), 1u);
    EXPECT_EQ(proxy_.requests()[0].method, "CONNECT");
}

// no_proxy names hosts and domains, not the beginnings of names: a longer
// name that merely begins with the host does not send it direct.
TEST_F(HttpProxyTest, SystemProxyBypassNamesWholeHosts) {
    ASSERT_TRUE(start_proxy());
    environment_.set("http_proxy", proxy_.url());
    environment_.set("no_proxy", "127.0.0.10,localhost.example");
    Harness h;
    h.config.use_system_proxy = 1;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(file_text(dest()), body_);
    ASSERT_EQ(proxy_.requests().size(), 1u);
    EXPECT_EQ(proxy_.requests()[0].target, server_.url("/file.bin"));
}

// proxy_ is configured explicitly and other comes from http_proxy. With both present, create()
// leaves system_proxy null, and only proxy_ records the request.
TEST_F(HttpProxyTest, ExplicitProxyWinsOverTheSystemProxy) {
    ASSERT_TRUE(start_proxy());
    TestProxy other;
    std::string error;
    ASSERT_TRUE(other.start({}, &error)) << error;
    environment_.set("http_proxy", other.url());
    Harness h;
    use_proxy(h);
    h.config.use_system_proxy = 1;
    ASSERT_EQ(h.create(), 0);
    EXPECT_EQ(h.transport->system_proxy, nullptr);
    ASSERT_EQ(h.download(server_.url("/file.bin"), dest()), 0);
    EXPECT_EQ(proxy_.requests().size(), 1u);
    EXPECT_TRUE(other.requests().empty());
}

}  // namespace

namespace {

// A proxy whose name does not resolve is named in the message, whether the
// administrator configured it or the environment gave it: the URL would send
// the reader to look at the update server.
TEST_F(HttpProxyTest, AProxyThatDoesNotResolveIsNamed) {
    // shown is the single argument the message must carry. It is host:port for the configured
    // proxy and the whole variable value for the environment one. .invalid is a reserved domain
    // that never resolves.
    struct Case {
        const char *name;
        bool system;
        std::string shown;
    } cases[] = {
        {"configured", false, "proxy.invalid:3128"},
        {"from http_proxy", true, "http://proxy.invalid:3128"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.system) {
            // The configured case runs first, so http_proxy is not yet set then. environment_
            // clears it again at the end of the test.
            environment_.set("http_proxy", "http://proxy.invalid:3128");
            h.config.use_system_proxy = 1;
        } else {
            Harness::set(&h.config.proxy_host, "proxy.invalid");
            h.config.proxy_port = 3128;
        }
        ASSERT_EQ(h.create(), 0);
        const std::string url = server_.url("/file.bin");
        EXPECT_EQ(h.download(url, dest()), UPD_ERR_TRANSFER);
        // with_id picks the proxy message out of whatever else the failure reports. Exactly one
        // such message must name the proxy.
        auto found = h.with_id(MSG_PROXY_UNRESOLVED.id);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].args, std::vector<std::string>{c.shown});
    }
}

}  // namespace
