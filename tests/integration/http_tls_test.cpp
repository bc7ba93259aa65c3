// Certificate policies against real HTTPS servers on 127.0.0.1: the system
// store, CA bundles with fall-back, public-key pins, host checks, the CRL and
// switching verification off.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_material.h"
#include "tests/unit/http/http_harness.h"
#include "updater/updatelib/UpdateCertificateUtils.h"

using dvx_test::CertKey;
using dvx_test::HttpServerOptions;
using dvx_test::TempDir;
using dvx_test::TestHttpServer;
using dvx_test::TlsMaterial;
using http_test::file_text;
using http_test::Harness;

namespace {

// Points OpenSSL's default trust store at a chosen file and an empty
// directory for one scope.
class TrustStore {
   public:
    // Both variables are saved before being overwritten. The directory given is empty, so the
    // chosen file is the only source of default CAs. With empty_store() the default store holds
    // none at all.
    explicit TrustStore(const std::string &file, const std::string &empty_dir) {
        save("SSL_CERT_FILE", &file_);
        save("SSL_CERT_DIR", &dir_);
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
    }
    // Restores the previous values and unsets variables that were absent before. Each instance
    // lives for one loop iteration or one test.
    ~TrustStore() {
        restore("SSL_CERT_FILE", file_);
        restore("SSL_CERT_DIR", dir_);
    }

   private:
    // An unset variable leaves the slot empty, and restore() reads an empty slot as "unset it
    // again".
    static void save(const char *name, std::optional<std::string> *slot) {
        const char *v = getenv(name);
        if (v != nullptr) *slot = v;
    }
    // Overwrites with the saved value when there is one. Otherwise the variable is removed, so the
    // outcome matches the state before the constructor ran.
    static void restore(const char *name, const std::optional<std::string> &value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::optional<std::string> file_;
    std::optional<std::string> dir_;
};

// The TLS material, the empty store file and the empty directory are made once for the suite and
// shared through static pointers. work_ is made anew for each test.
class HttpTlsTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("dvx-tls-");
        tls_ = new TlsMaterial;
        std::string error;
        ASSERT_TRUE(dvx_test::make_tls_material(dir_->path(), tls_, &error)) << error;
        ASSERT_TRUE(dir_->write("empty-store.pem", ""));
        ASSERT_TRUE(dvx_test::make_dirs(dir_->file("empty-dir")));
    }
    // tls_ is deleted before dir_. The paths that tls_ holds lie inside dir_, which removes them
    // when it goes.
    static void TearDownTestSuite() {
        delete tls_;
        delete dir_;
    }
    static const TlsMaterial &tls() { return *tls_; }
    static std::string empty_store() { return dir_->file("empty-store.pem"); }
    static std::string empty_dir() { return dir_->file("empty-dir"); }

    // An HTTPS server presenting cert, serving one file.
    std::unique_ptr<TestHttpServer> serve(const CertKey &cert) {
        // ASSERT cannot be used in a function that returns a value, so EXPECT is used instead. A
        // server that failed to start is still returned, and the test's download then fails.
        auto server = std::make_unique<TestHttpServer>();
        HttpServerOptions options;
        options.cert_file = cert.cert;
        options.key_file = cert.key;
        std::string error;
        EXPECT_TRUE(server->start(options, &error)) << error;
        EXPECT_TRUE(server->put_file("s.bin", "secret payload"));
        return server;
    }
    std::string dest() const { return work_.file("out.bin"); }

    TempDir work_;
    static inline TempDir *dir_ = nullptr;
    static inline TlsMaterial *tls_ = nullptr;
};

// store is the SSL_CERT_FILE for the case and server is the certificate the server presents.
// result is the expected return of download(). Cases with fewer initializers keep the defaults: no
// CRL, host check on and verification on.
struct PolicyCase {
    const char *name;
    int32_t policy;
    std::string cert_path;
    std::string store;  // SSL_CERT_FILE
    const CertKey *server;
    int result;
    std::string crl = "";
    uint8_t host_check = 1;
    uint8_t verify = 1;
};

TEST_F(HttpTlsTest, PoliciesDecideWhichServersAreTrusted) {
    const TlsMaterial &m = tls();
    const std::string missing = dir_->file("missing-bundle.pem");
    const std::string dummy_pin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // cert_path entries are separated by ';' and tried in order. "wrong then missing then right"
    // shows that a missing file is passed over like a wrong one. "ca-pinning without bundles" has
    // CA 1 in the store yet fails, so under policy 1 the store is not consulted.
    const PolicyCase cases[] = {
        // auto: the system store (OpenSSL's default paths) plus cert-path bundles
        {"auto, system store trusts CA 1", 0, "", m.ca1.cert, &m.server_ca1, 0},
        {"auto, system store without CA 1", 0, "", m.ca2.cert, &m.server_ca1, UPD_ERR_TRANSFER},
        {"auto, bundle adds CA 1", 0, m.ca1.cert, empty_store(), &m.server_ca1, 0},
        {"auto, second bundle after a failure", 0, m.ca2.cert + ";" + m.ca1.cert, empty_store(),
         &m.server_ca1, 0},
        // ca-pinning: only the bundles
        {"ca-pinning without bundles", 1, "", m.ca1.cert, &m.server_ca1, UPD_ERR_TRANSFER},
        {"ca-pinning, wrong then missing then right", 1,
         m.ca2.cert + ";" + missing + ";" + m.ca1.cert, m.ca1.cert, &m.server_ca1, 0},
        {"ca-pinning, only the wrong bundle", 1, m.ca2.cert, m.ca1.cert, &m.server_ca1,
         UPD_ERR_TRANSFER},
        {"ca-pinning, combined bundle", 1, m.bundle, empty_store(), &m.server_ca2, 0},
        {"ca-pinning, expired server", 1, m.ca1.cert, empty_store(), &m.server_ca1_expired,
         UPD_ERR_TRANSFER},
        {"ca-pinning, wrong name", 1, m.ca1.cert, empty_store(), &m.server_ca1_wrong_name,
         UPD_ERR_TRANSFER},
        {"ca-pinning, wrong name without host check", 1, m.ca1.cert, empty_store(),
         &m.server_ca1_wrong_name, 0, "", 0},
        {"ca-pinning, revoked by the CRL", 1, m.ca1.cert, empty_store(), &m.server_ca1_revoked,
         UPD_ERR_TRANSFER, m.crl_ca1},
        {"ca-pinning, CRL and a good server", 1, m.ca1.cert, empty_store(), &m.server_ca1, 0,
         m.crl_ca1},
        {"ca-pinning, revoked but no CRL", 1, m.ca1.cert, empty_store(), &m.server_ca1_revoked, 0},
        // pubkey-pinning: the key decides, the dates must hold
        {"pins: given pin and self-signed file", 2, dummy_pin + ";" + m.self_signed.cert,
         empty_store(), &m.self_signed, 0},
        {"pins: untrusted CA, pinned leaf", 2, m.server_ca1.cert, empty_store(), &m.server_ca1, 0},
        {"pins: another key", 2, m.server_ca2.cert, m.ca1.cert, &m.server_ca1, UPD_ERR_TRANSFER},
        {"pins: expired self-signed", 2, m.self_signed_expired.cert, empty_store(),
         &m.self_signed_expired, UPD_ERR_TRANSFER},
        {"pins: not yet valid", 2, m.self_signed_not_yet_valid.cert, empty_store(),
         &m.self_signed_not_yet_valid, UPD_ERR_TRANSFER},
        {"pins: CRL is not used", 2, m.server_ca1_revoked.cert, empty_store(),
         &m.server_ca1_revoked, 0, m.crl_ca1},
        {"pins: wrong name still checked", 2, m.server_ca1_wrong_name.cert, empty_store(),
         &m.server_ca1_wrong_name, UPD_ERR_TRANSFER},
        // verification off
        {"no verification, self-signed", 0, "", empty_store(), &m.self_signed, 0, "", 0, 0},
        {"no verification, wrong name with host check", 0, "", empty_store(),
         &m.server_ca1_wrong_name, UPD_ERR_TRANSFER, "", 1, 0},
    };
    // Each case gets its own TrustStore, server and Harness, so a CA file used up in one case
    // cannot carry into the next. The store is set before the harness is created.
    for (const PolicyCase &c : cases) {
        SCOPED_TRACE(c.name);
        TrustStore store(c.store, empty_dir());
        auto server = serve(*c.server);
        Harness h;
        h.config.cert_verify_policy = c.policy;
        h.config.host_check = c.host_check;
        h.config.cert_verify = c.verify;
        Harness::set(&h.config.cert_path, c.cert_path);
        Harness::set(&h.config.crl_path, c.crl);
        ASSERT_EQ(h.create(), 0);
        EXPECT_EQ(h.download(server->url("/s.bin"), dest()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(file_text(dest()), "secret payload");
            EXPECT_TRUE(h.reports.empty());
        } else {
            // The failure names the URL and says why in libcurl's own words,
            // beyond its generic text for the code.
            ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_TRANSFER_OF.id});
            ASSERT_EQ(h.reports[0].args.size(), 2u);
            EXPECT_EQ(h.reports[0].args[0], server->url("/s.bin"));
            // The detail must not be empty. It must also differ from libcurl's fixed text for the
            // two codes a certificate failure usually yields, so the message says more than the
            // code does.
            EXPECT_NE(h.reports[0].args[1], "");
            EXPECT_NE(h.reports[0].args[1], curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
            EXPECT_NE(h.reports[0].args[1], curl_easy_strerror(CURLE_SSL_CONNECT_ERROR));
            EXPECT_EQ(file_text(dest()), "");
        }
    }
}

// Three paths are given: CA 2, CA 1 and CA 2 again. ca_files holds 2 after create() and 1 after
// the CA 2 handshake fails and CA 1 succeeds. It stays at 1 after a second success and reaches 0
// once a server signed by neither CA has used up the rest.
TEST_F(HttpTlsTest, CaFileFallBackCarriesOverToTheNextRequest) {
    TrustStore store(empty_store(), empty_dir());
    auto server = serve(tls().server_ca1);
    ASSERT_TRUE(server->put_file("t.bin", "second"));
    Harness h;
    h.config.cert_verify_policy = CERT_POLICY_CA_PINNING;
    Harness::set(&h.config.cert_path, tls().ca2.cert + ";" + tls().ca1.cert + ";" + tls().ca2.cert);
    ASSERT_EQ(h.create(), 0);
    EXPECT_EQ(arr_count(h.transport->ca_files), 2u);
    ASSERT_EQ(h.download(server->url("/s.bin"), dest()), 0);
    EXPECT_EQ(arr_count(h.transport->ca_files), 1u);  // the first bundle is used up
    // The bundle that worked stays in force.
    ASSERT_EQ(h.download(server->url("/t.bin"), dest()), 0);
    EXPECT_EQ(arr_count(h.transport->ca_files), 1u);
    EXPECT_EQ(file_text(dest()), "second");
    EXPECT_TRUE(h.reports.empty());

    // A server that none of the bundles trusts uses up the rest and fails.
    auto other = serve(tls().self_signed);
    // The self-signed server matches no bundle, so the remaining entries are consumed. The
    // report's detail mentions a certificate.
    EXPECT_EQ(h.download(other->url("/s.bin"), dest()), UPD_ERR_TRANSFER);
    EXPECT_EQ(arr_count(h.transport->ca_files), 0u);
    ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_TRANSFER_OF.id});
    ASSERT_EQ(h.reports[0].args.size(), 2u);
    EXPECT_EQ(h.reports[0].args[0], other->url("/s.bin"));
    EXPECT_NE(h.reports[0].args[1].find("certificate"), std::string::npos) << h.reports[0].args[1];
}

// The pin is server_ca2's certificate while the server presents server_ca1's. The handshake itself
// fails, so the server records no request, and the detail text names a public key.
TEST_F(HttpTlsTest, PubkeyPinningIsNotRetriedWithBundles) {
    TrustStore store(empty_store(), empty_dir());
    auto server = serve(tls().server_ca1);
    Harness h;
    h.config.cert_verify_policy = CERT_POLICY_PUBKEY_PINNING;
    Harness::set(&h.config.cert_path, tls().server_ca2.cert);
    ASSERT_EQ(h.create(), 0);
    EXPECT_EQ(h.download(server->url("/s.bin"), dest()), UPD_ERR_TRANSFER);
    EXPECT_EQ(server->requests().size(), 0u);
    ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_TRANSFER_OF.id});
    ASSERT_EQ(h.reports[0].args.size(), 2u);
    EXPECT_EQ(h.reports[0].args[0], server->url("/s.bin"));
    EXPECT_NE(h.reports[0].args[1].find("public key"), std::string::npos) << h.reports[0].args[1];
}

// Default policy with CA 1 as the system store. The URL uses the name localhost, and the server
// records that name as the SNI it received.
TEST_F(HttpTlsTest, HostNameInTheUrlIsCheckedAgainstTheCertificate) {
    TrustStore store(tls().ca1.cert, empty_dir());
    auto server = serve(tls().server_ca1);
    Harness h;
    ASSERT_EQ(h.create(), 0);
    // The certificate names localhost and 127.0.0.1.
    ASSERT_EQ(h.download(server->url("/s.bin", "localhost"), dest()), 0);
    EXPECT_EQ(file_text(dest()), "secret payload");
    EXPECT_EQ(server->requests().back().sni, "localhost");
}

// An HTTPS source is followed only to HTTPS: a redirect to plain HTTP (which a
// man in the middle could then answer) or to another scheme is refused and
// named; nothing is asked of the target.
TEST_F(HttpTlsTest, RedirectsFromHttpsStayOnHttps) {
    TrustStore store(tls().ca1.cert, empty_dir());
    auto server = serve(tls().server_ca1);
    TestHttpServer plain;
    std::string error;
    ASSERT_TRUE(plain.start({}, &error)) << error;
    ASSERT_TRUE(plain.put_file("s.bin", "plain payload"));
    const struct {
        std::string target;
        bool followed;
    } cases[] = {
        {plain.url("/s.bin"), false},
        {"ftp://127.0.0.1:" + std::to_string(plain.port()) + "/s.bin", false},
        {"HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/s.bin", false},
        {"file:///etc/passwd", false},
        {server->url("/s.bin"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(server->set_rule("/moved.bin", dvx_test::HttpRule::redirect_to(c.target)));
        plain.clear_requests();
        Harness h;
        ASSERT_EQ(h.create(), 0);
        const std::string url = server->url("/moved.bin");
        if (c.followed) {
            ASSERT_EQ(h.download(url, dest()), 0);
            EXPECT_EQ(file_text(dest()), "secret payload");
            continue;
        }
        EXPECT_EQ(h.download(url, dest()), UPD_ERR_TRANSFER);
        ASSERT_EQ(h.ids(), std::vector<int32_t>{MSG_REDIRECT_REFUSED.id});
        // Two arguments: the URL that was asked for and the redirect target as the server gave it.
        EXPECT_EQ(h.reports[0].args, (std::vector<std::string>{url, c.target}));
        EXPECT_EQ(plain.requests().size(), 0u);
        EXPECT_EQ(file_text(dest()), "");
    }
}

}  // namespace
