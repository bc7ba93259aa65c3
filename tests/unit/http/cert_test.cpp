// Certificate helpers: public-key pins from PEM files, the pin list, the
// certificate-failure test and the chain check used with pinned keys.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tests/support/tempdir.h"
#include "tests/support/tls_material.h"
#include "tests/unit/http/http_harness.h"
#include "updater/updatelib/UpdateCertificateUtils.h"

namespace {

// One set of certificates and keys is built in a temporary directory and shared by every test in
// the suite. The material is deleted before the directory that holds its files.
class CertTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        dir_ = new dvx_test::TempDir("dvx-cert-");
        std::string error;
        material_ = new dvx_test::TlsMaterial;
        ASSERT_TRUE(dvx_test::make_tls_material(dir_->path(), material_, &error)) << error;
    }
    static void TearDownTestSuite() {
        delete material_;
        delete dir_;
    }
    static const dvx_test::TlsMaterial &tls() { return *material_; }

    // Returns the pin text for a PEM file, or an empty string on any nonzero status. The DynString
    // is released on both paths.
    static std::string pin_of(const std::string &file) {
        DynString pin = dstr_empty_block;
        int status = cert_public_key_pin(file.c_str(), &pin);
        std::string text = status == 0 ? dstr_cstr(pin) : "";
        dstr_release(&pin);
        return text;
    }

    static inline dvx_test::TempDir *dir_ = nullptr;
    static inline dvx_test::TlsMaterial *material_ = nullptr;
};

// A SHA-256 digest is 32 bytes. In base64 that is 11 groups of 4 characters, 44 in all, with one
// '=' of padding at the end. Each pin must equal the support library's pin without its "sha256//"
// prefix. A bundle file also yields a pin.
TEST_F(CertTest, PublicKeyPinIsBase64Sha256OfTheKey) {
    for (const std::string &file :
         {tls().self_signed.cert, tls().server_ca1.cert, tls().ca2.cert, tls().bundle}) {
        std::string pin = pin_of(file);
        EXPECT_EQ(pin.size(), 44u) << file;
        EXPECT_EQ(pin.back(), '=');
        EXPECT_EQ("sha256//" + pin, dvx_test::tls_public_key_pin(file)) << file;
    }
    // The two servers have different keys, so their pins differ.
    EXPECT_NE(pin_of(tls().server_ca1.cert), pin_of(tls().server_ca2.cert));
}

// Missing, empty, malformed and key-only files all give UPD_ERR_PINS, and none of them writes into
// pin.
TEST_F(CertTest, PublicKeyPinFailures) {
    dvx_test::TempDir dir;
    ASSERT_TRUE(dir.write("empty.pem", ""));
    ASSERT_TRUE(dir.write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n"));
    DynString pin = dstr_empty_block;
    EXPECT_EQ(cert_public_key_pin(dir.file("missing.pem").c_str(), &pin), UPD_ERR_PINS);
    EXPECT_EQ(cert_public_key_pin(dir.file("empty.pem").c_str(), &pin), UPD_ERR_PINS);
    EXPECT_EQ(cert_public_key_pin(dir.file("garbage.pem").c_str(), &pin), UPD_ERR_PINS);
    // A key file holds no certificate.
    EXPECT_EQ(cert_public_key_pin(tls().self_signed.key.c_str(), &pin), UPD_ERR_PINS);
    EXPECT_TRUE(dstr_is_empty(pin));
}

// The path is split on ';' and empty entries are skipped. An entry starting with lower-case
// "sha256//" is kept verbatim. Any other entry is read as a certificate file and replaced by its
// pin. The results are joined with single ';' and no trailing separator.
TEST_F(CertTest, PinListKeepsPinsAndComputesFiles) {
    const std::string given = "sha256//abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ=";
    DynString path = dstr_new_cstr((given + ";;" + tls().self_signed.cert + ";").c_str());
    DynString list = dstr_empty_block;
    ASSERT_EQ(cert_build_pin_list(path, &list), 0);
    EXPECT_EQ(std::string(dstr_cstr(list)),
              given + ";" + dvx_test::tls_public_key_pin(tls().self_signed.cert));
    dstr_release(&path);

    // "SHA256//" is not a pin: it names a file, which does not exist.
    path = dstr_new_cstr("SHA256//abc");
    EXPECT_EQ(cert_build_pin_list(path, &list), UPD_ERR_PINS);
    dstr_release(&path);
    // An empty path list yields no pin at all and is refused.
    EXPECT_EQ(cert_build_pin_list(dstr_empty_block, &list), UPD_ERR_PINS);
    dstr_release(&list);
}

// Across codes 0 to 99, only 58, 60 and 77 count as certificate failures. The default CA bundle
// text comes back empty.
TEST(CertErrors, OnlyCertificateResultsCount) {
    for (int code = 0; code < 100; ++code) {
        bool expected = code == 58 || code == 60 || code == 77;
        EXPECT_EQ(cert_is_certificate_error(code), expected) << code;
    }
    DynString bundle = cert_default_ca_bundle();
    EXPECT_TRUE(dstr_is_empty(bundle));
}

// Runs the pinning chain check on a certificate file with an optional
// trusted CA; returns the verdict and the store's error.
struct Verdict {
    // accepted is cert_verify_callback's return value. error is the store context's error read
    // after that call.
    int accepted;
    int error;
};

// load returns null for a file that cannot be opened or parsed. The trusted CA is freed right
// after X509_STORE_add_cert, since the store keeps its own reference. The context is given no
// untrusted chain, so the leaf alone is checked.
Verdict verify(const std::string &cert_file, const std::string &trusted_ca = "") {
    auto load = [](const std::string &file) {
        BIO *bio = BIO_new_file(file.c_str(), "r");
        X509 *x = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        return x;
    };
    X509 *leaf = load(cert_file);
    EXPECT_NE(leaf, nullptr) << cert_file;
    X509_STORE *store = X509_STORE_new();
    if (!trusted_ca.empty()) {
        X509 *ca = load(trusted_ca);
        X509_STORE_add_cert(store, ca);
        X509_free(ca);
    }
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    // The verdict is read before the context is freed, because the error lives in the context.
    Verdict v{cert_verify_callback(ctx, nullptr), X509_STORE_CTX_get_error(ctx)};
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(leaf);
    return v;
}

// A missing issuer or a self-signed leaf is accepted, and the callback resets the error to
// X509_V_OK. A date error is refused and its error stays set, even when the issuing CA is trusted.
TEST_F(CertTest, ChainCheckAcceptsUntrustedChainsInsideTheirDates) {
    const struct {
        std::string cert;
        std::string ca;
        int accepted;
        int error;
    } cases[] = {
        {tls().self_signed.cert, "", 1, X509_V_OK},                            // 18 forgiven
        {tls().server_ca1.cert, "", 1, X509_V_OK},                             // 20 forgiven
        {tls().server_ca1.cert, tls().ca1.cert, 1, X509_V_OK},                 // trusted
        {tls().self_signed_expired.cert, "", 0, X509_V_ERR_CERT_HAS_EXPIRED},  // 10
        {tls().self_signed_not_yet_valid.cert, "", 0, X509_V_ERR_CERT_NOT_YET_VALID},  // 9
        {tls().server_ca1_expired.cert, "", 0, X509_V_ERR_CERT_HAS_EXPIRED},
        // Trusted but expired: not one of the forgiven errors.
        {tls().server_ca1_expired.cert, tls().ca1.cert, 0, X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const auto &c : cases) {
        Verdict v = verify(c.cert, c.ca);
        EXPECT_EQ(v.accepted, c.accepted) << c.cert << " with " << c.ca;
        EXPECT_EQ(v.error, c.error) << c.cert << " with " << c.ca;
    }
}

// A null context or a non-null second argument is refused with 0. http_ssl_ctx_setup given all
// nulls returns CURLE_BAD_FUNCTION_ARGUMENT.
TEST(CertChainCheck, RefusesWithoutStoreOrWithAnArgument) {
    EXPECT_EQ(cert_verify_callback(nullptr, nullptr), 0);
    int dummy = 0;
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    EXPECT_EQ(cert_verify_callback(ctx, &dummy), 0);
    X509_STORE_CTX_free(ctx);
    EXPECT_EQ(http_ssl_ctx_setup(nullptr, nullptr, nullptr), CURLE_BAD_FUNCTION_ARGUMENT);
}

}  // namespace
