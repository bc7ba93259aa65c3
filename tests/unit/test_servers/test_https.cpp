// Tests of the generated TLS material against the HTTPS test server, with libcurl as client.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_material.h"
#include "tests/unit/test_servers/curl_client.h"

using namespace dvx_test;

namespace {

// The TLS material is made once per suite in a shared temporary directory; SetUp then fails each
// test with the stored error text if that step failed.
class HttpsTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("dvx-tls-");
        material_ = new TlsMaterial;
        std::string error;
        made_ = make_tls_material(dir_->path(), material_, &error);
        // Kept on the heap like the other statics so that every test's SetUp can print it.
        error_ = new std::string(error);
    }
    static void TearDownTestSuite() {
        // The material is deleted before the directory that holds its files.
        delete material_;
        delete dir_;
        delete error_;
    }
    void SetUp() override { ASSERT_TRUE(made_) << *error_; }

    // Starts an HTTPS server presenting the given certificate, serving hello.txt.
    void serve(TestHttpServer &server, const CertKey &cert, const std::string &client_ca = {}) {
        HttpServerOptions options;
        options.cert_file = cert.cert;
        options.key_file = cert.key;
        // An empty path leaves client certificates off; with a CA given, the server demands one.
        options.client_ca_file = client_ca;
        std::string error;
        ASSERT_TRUE(server.start(options, &error)) << error;
        ASSERT_TRUE(server.put_file("hello.txt", "hello over tls"));
    }

    static const TlsMaterial &m() { return *material_; }

    static TempDir *dir_;
    static TlsMaterial *material_;
    static bool made_;
    static std::string *error_;
};

TempDir *HttpsTest::dir_ = nullptr;
TlsMaterial *HttpsTest::material_ = nullptr;
bool HttpsTest::made_ = false;
std::string *HttpsTest::error_ = nullptr;

// Member pointers select fields of the shared TlsMaterial; ca_file is used when set, and otherwise
// ca_cert's certificate file is the trust anchor.
struct TrustCase {
    const char *name;
    const CertKey TlsMaterial::*server;
    std::string TlsMaterial::*ca_file;    // CURLOPT_CAINFO
    const CertKey TlsMaterial::*ca_cert;  // or the cert of a pair as CAINFO
    bool with_crl;
    // 2 checks the certificate's name against the host, and 0 skips that check.
    long verify_host;
    CURLcode rc;
    const char *error_part;  // in curl's error text when the fetch fails
};

}  // namespace

TEST_F(HttpsTest, MaterialFilesExistWithClearNames) {
    const std::string files[] = {m().ca1.cert,
                                 m().ca1.key,
                                 m().ca2.cert,
                                 m().server_ca1.cert,
                                 m().server_ca1.key,
                                 m().server_ca2.cert,
                                 m().server_ca1_expired.cert,
                                 m().server_ca1_not_yet_valid.cert,
                                 m().server_ca1_wrong_name.cert,
                                 m().server_ca1_revoked.cert,
                                 m().self_signed.cert,
                                 m().self_signed_expired.cert,
                                 m().self_signed_not_yet_valid.cert,
                                 m().client_ca1.cert,
                                 m().crl_ca1,
                                 m().bundle};
    for (const auto &f : files) {
        SCOPED_TRACE(f);
        // Every file lies directly under the suite's temporary directory.
        EXPECT_EQ(0u, f.find(dir_->path() + "/"));
        std::string content;
        ASSERT_TRUE(read_file(f, &content));
        // Each file is PEM: its content starts with a BEGIN line.
        EXPECT_EQ(0u, content.find("-----BEGIN "));
    }
    EXPECT_EQ(dir_->path() + "/server-ca1-expired.pem", m().server_ca1_expired.cert);
    std::string bundle;
    ASSERT_TRUE(read_file(m().bundle, &bundle));
    // The bundle has to contain exactly two certificates; each search resumes one byte past the
    // previous match.
    EXPECT_EQ(2u, [&] {
        size_t n = 0;
        for (size_t p = bundle.find("BEGIN CERTIFICATE"); p != std::string::npos;
             p = bundle.find("BEGIN CERTIFICATE", p + 1))
            ++n;
        return n;
    }());
}

TEST_F(HttpsTest, TrustDecisionsFollowTheMaterial) {
    using M = TlsMaterial;
    const TrustCase cases[] = {
        {"CA 1 server, CA 1 trusted", &M::server_ca1, nullptr, &M::ca1, false, 2, CURLE_OK, ""},
        {"CA 1 server, CA 2 trusted", &M::server_ca1, nullptr, &M::ca2, false, 2,
         CURLE_PEER_FAILED_VERIFICATION, "unable to get local issuer"},
        {"CA 2 server, bundle", &M::server_ca2, &M::bundle, nullptr, false, 2, CURLE_OK, ""},
        {"CA 1 server, bundle", &M::server_ca1, &M::bundle, nullptr, false, 2, CURLE_OK, ""},
        {"expired", &M::server_ca1_expired, nullptr, &M::ca1, false, 2,
         CURLE_PEER_FAILED_VERIFICATION, "expired"},
        {"not yet valid", &M::server_ca1_not_yet_valid, nullptr, &M::ca1, false, 2,
         CURLE_PEER_FAILED_VERIFICATION, "not yet valid"},
        {"wrong name", &M::server_ca1_wrong_name, nullptr, &M::ca1, false, 2,
         CURLE_PEER_FAILED_VERIFICATION, "127.0.0.1"},
        {"wrong name, host check off", &M::server_ca1_wrong_name, nullptr, &M::ca1, false, 0,
         CURLE_OK, ""},
        {"revoked, CRL given", &M::server_ca1_revoked, nullptr, &M::ca1, true, 2,
         CURLE_PEER_FAILED_VERIFICATION, "revoked"},
        {"revoked, no CRL", &M::server_ca1_revoked, nullptr, &M::ca1, false, 2, CURLE_OK, ""},
        {"not revoked, CRL given", &M::server_ca1, nullptr, &M::ca1, true, 2, CURLE_OK, ""},
        {"self-signed, itself trusted", &M::self_signed, nullptr, &M::self_signed, false, 2,
         CURLE_OK, ""},
        {"self-signed, CA 1 trusted", &M::self_signed, nullptr, &M::ca1, false, 2,
         CURLE_PEER_FAILED_VERIFICATION, "self-signed"},
        {"self-signed expired", &M::self_signed_expired, nullptr, &M::self_signed_expired, false, 2,
         CURLE_PEER_FAILED_VERIFICATION, "expired"},
        {"self-signed not yet valid", &M::self_signed_not_yet_valid, nullptr,
         &M::self_signed_not_yet_valid, false, 2, CURLE_PEER_FAILED_VERIFICATION, "not yet valid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        serve(server, m().*c.server);
        // Picks the trust file for this case: the bundle path, or a pair's certificate.
        std::string ca = c.ca_file ? m().*c.ca_file : (m().*c.ca_cert).cert;
        Fetched f = fetch(server.url("/hello.txt"), [&](CURL *h) {
            curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
            // Unsetting CAPATH leaves the chosen file as the only source of trust.
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, c.verify_host);
            // The CRL is for CA 1; the revoked certificate only fails when this list is supplied.
            if (c.with_crl) curl_easy_setopt(h, CURLOPT_CRLFILE, m().crl_ca1.c_str());
        });
        EXPECT_EQ(c.rc, f.rc) << f.error;
        if (c.rc == CURLE_OK) {
            EXPECT_EQ("hello over tls", f.body);
        } else {
            // error_part has to appear somewhere in curl's error text, not match it exactly.
            EXPECT_NE(std::string::npos, f.error.find(c.error_part)) << f.error;
        }
    }
}

TEST_F(HttpsTest, ServerNamesLocalhostAndRecordsSni) {
    TestHttpServer server;
    serve(server, m().server_ca1);
    // With the host named localhost, the SNI and the Host header both carry that name.
    Fetched f = fetch(server.url("/hello.txt", "localhost"),
                      [&](CURL *h) { curl_easy_setopt(h, CURLOPT_CAINFO, m().ca1.cert.c_str()); });
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    auto log = server.requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_TRUE(log[0].tls);
    EXPECT_EQ("localhost", log[0].sni);
    EXPECT_EQ("localhost:" + std::to_string(server.port()), log[0].header("Host"));
}

TEST_F(HttpsTest, PublicKeyPinsMatchOnlyTheirOwnKey) {
    std::string pin = tls_public_key_pin(m().self_signed.cert);
    // 8 characters for "sha256//" plus 44 base64 characters for the 32-byte SHA-256 digest.
    ASSERT_EQ(8u + 44u, pin.size());
    EXPECT_EQ(0u, pin.find("sha256//"));
    EXPECT_NE(pin, tls_public_key_pin(m().self_signed_expired.cert));
    // A key file or a missing file yields an empty pin.
    EXPECT_EQ("", tls_public_key_pin(m().self_signed.key));
    EXPECT_EQ("", tls_public_key_pin(dir_->file("no-such-file.pem")));

    TestHttpServer server;
    serve(server, m().self_signed);
    auto with_pin = [&](const std::string &p) {
        return fetch(server.url("/hello.txt"), [&](CURL *h) {
            // With peer and host checks off, only the pin decides whether the connection succeeds.
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, p.c_str());
        });
    };
    EXPECT_EQ(CURLE_OK, with_pin(pin).rc);
    // Pins separated by ';' pass when any one of them matches.
    EXPECT_EQ(CURLE_OK, with_pin(tls_public_key_pin(m().ca1.cert) + ";" + pin).rc);
    EXPECT_EQ(CURLE_SSL_PINNEDPUBKEYNOTMATCH, with_pin(tls_public_key_pin(m().ca1.cert)).rc);
}

TEST_F(HttpsTest, ClientCertificateRequiredWhenAClientCaIsGiven) {
    TestHttpServer server;
    // Clients must present a certificate that chains to CA 1.
    serve(server, m().server_ca1, m().ca1.cert);
    auto base = [&](CURL *h) { curl_easy_setopt(h, CURLOPT_CAINFO, m().ca1.cert.c_str()); };
    Fetched without = fetch(server.url("/hello.txt"), base);
    // Without a client certificate the handshake or request fails.
    EXPECT_NE(CURLE_OK, without.rc);
    Fetched with = fetch(server.url("/hello.txt"), [&](CURL *h) {
        base(h);
        curl_easy_setopt(h, CURLOPT_SSLCERT, m().client_ca1.cert.c_str());
        curl_easy_setopt(h, CURLOPT_SSLKEY, m().client_ca1.key.c_str());
    });
    ASSERT_EQ(CURLE_OK, with.rc) << with.error;
    EXPECT_EQ("hello over tls", with.body);
    auto log = server.requests();
    ASSERT_EQ(1u, log.size());
    // The log keeps the client certificate's details, which include the test client's name.
    EXPECT_NE(std::string::npos, log[0].client_cert.find("dvx test client"));
}

TEST_F(HttpsTest, FailureRulesWorkOverTlsAndLargeFilesArriveWhole) {
    TestHttpServer server;
    serve(server, m().server_ca1);
    std::string big(48u << 20, '\0');
    // Index-derived bytes, so misplaced or repeated blocks change the content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    ASSERT_TRUE(server.put_file("big.bin", big));
    auto tls = [&](CURL *h) { curl_easy_setopt(h, CURLOPT_CAINFO, m().ca1.cert.c_str()); };
    Fetched f = fetch(server.url("/big.bin"), tls);
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    // EXPECT_TRUE keeps gtest from printing 48 MiB strings when they differ.
    EXPECT_TRUE(f.body == big);

    ASSERT_TRUE(server.set_rule("/big.bin", HttpRule::cut(100000)));
    f = fetch(server.url("/big.bin"), tls);
    EXPECT_NE(CURLE_OK, f.rc);
    // Exactly 100000 bytes arrive before the connection is cut, even over TLS.
    EXPECT_EQ(100000u, f.body.size());
    ASSERT_TRUE(server.set_rule("/big.bin", HttpRule::status_code(404)));
    f = fetch(server.url("/big.bin"), [&](CURL *h) {
        tls(h);
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    });
    EXPECT_EQ(CURLE_HTTP_RETURNED_ERROR, f.rc);
    EXPECT_EQ(404, f.status);
}
