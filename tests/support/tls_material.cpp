// Test certificate authorities, server and client certificates and a CRL, built with OpenSSL.
#include "tests/support/tls_material.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

namespace dvx_test {

namespace {

// Deleters for unique_ptr, so every early return frees the OpenSSL objects already made.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CrlFree {
    void operator()(X509_CRL *c) const { X509_CRL_free(c); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct TimeFree {
    void operator()(ASN1_TIME *t) const { ASN1_TIME_free(t); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using TimePtr = std::unique_ptr<ASN1_TIME, TimeFree>;

constexpr long kDay = 24L * 3600L;

// ERR_get_error returns the oldest queued error. The rest of the queue is cleared so a later
// message does not show stale errors.
std::string openssl_error(const char *what) {
    std::string text = what;
    unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

// A certificate to issue: who it is for and when it is valid, relative to now.
struct CertPlan {
    // not_before and not_after are offsets from now in seconds and may be negative. For example,
    // -60 * kDay to -kDay is a certificate that expired yesterday.
    const char *common_name;
    const char *alt_names;  // subjectAltName value, or nullptr
    long not_before;        // seconds from now
    long not_after;
    bool is_ca;
    bool client;  // clientAuth instead of serverAuth
};

// Owns a certificate and its private key. When it is passed as issuer, the key signs the new
// certificate.
struct Issued {
    X509Ptr cert;
    KeyPtr key;
};

// The value is parsed against ctx. X509_add_ext stores its own copy, so the parsed extension is
// freed here. -1 appends it.
bool add_ext(X509 *cert, X509V3_CTX *ctx, int nid, const char *value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) return false;
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1;
}

// With 63 random bits and any top bit, the serial is non-negative and below 2^63. Distinct serials
// matter because the CRL revokes a certificate by serial alone.
bool random_serial(X509 *cert) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
    if (!bn || !BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) return false;
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Issues a certificate for a fresh P-256 key; self-signed when issuer is null.
bool issue(const CertPlan &plan, const Issued *issuer, Issued *out, std::string *error) {
    KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        *error = openssl_error("key or certificate allocation");
        return false;
    }
    X509_NAME *name = X509_get_subject_name(cert.get());
    // Version 2 means X.509 v3. The subject is filled in before X509_set_issuer_name, because a
    // self-signed certificate copies its own subject as issuer.
    bool ok = X509_set_version(cert.get(), 2) == 1 && random_serial(cert.get()) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), plan.not_before) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), plan.not_after) &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>("dvx tests"), -1,
                                         -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>(plan.common_name),
                                         -1, -1, 0) == 1 &&
              X509_set_issuer_name(
                  cert.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : name) == 1 &&
              X509_set_pubkey(cert.get(), key.get()) == 1;
    if (!ok) {
        *error = openssl_error("certificate fields");
        return false;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer certificate is the certificate itself when self-signed. The subject key
    // identifier is added before the authority key identifier.
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
    // CAs get keyCertSign and cRLSign; make_crl signs with CA 1's key. Leaves get digitalSignature
    // and keyAgreement for their EC keys.
    ok = add_ext(cert.get(), &ctx, NID_basic_constraints,
                 plan.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
         add_ext(cert.get(), &ctx, NID_key_usage,
                 plan.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                            : "critical,digitalSignature,keyAgreement") &&
         add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
         add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    // Extended key usage goes only on leaves, clientAuth or serverAuth.
    if (ok && !plan.is_ca)
        ok =
            add_ext(cert.get(), &ctx, NID_ext_key_usage, plan.client ? "clientAuth" : "serverAuth");
    if (ok && plan.alt_names) ok = add_ext(cert.get(), &ctx, NID_subject_alt_name, plan.alt_names);
    if (!ok) {
        *error = openssl_error("certificate extensions");
        return false;
    }
    EVP_PKEY *signer = issuer ? issuer->key.get() : key.get();
    if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) {
        *error = openssl_error("certificate signature");
        return false;
    }
    // *out is filled only on success.
    out->cert = std::move(cert);
    out->key = std::move(key);
    return true;
}

// Certificates, then key, then CRL go into one file, truncated by "w". The key is written without
// a cipher, so no passphrase is needed. Each step runs only if all earlier ones succeeded.
bool write_pem(const std::string &path, const std::vector<X509 *> &certs, EVP_PKEY *key,
               X509_CRL *crl, std::string *error) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    bool ok = bio != nullptr;
    for (X509 *c : certs) ok = ok && PEM_write_bio_X509(bio.get(), c) == 1;
    if (key)
        ok = ok &&
             PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (crl) ok = ok && PEM_write_bio_X509_CRL(bio.get(), crl) == 1;
    ok = ok && BIO_flush(bio.get()) == 1;
    if (!ok) *error = openssl_error(("writing " + path).c_str());
    return ok;
}

// The paths are set in *out even when writing fails.
bool save(const std::string &dir, const char *stem, const Issued &issued, CertKey *out,
          std::string *error) {
    out->cert = dir + "/" + stem + ".pem";
    out->key = dir + "/" + stem + ".key";
    return write_pem(out->cert, {issued.cert.get()}, nullptr, nullptr, error) &&
           write_pem(out->key, {}, issued.key.get(), nullptr, error);
}

// lastUpdate is an hour ago, nextUpdate is 30 days ahead and the revocation half an hour ago, so
// the CRL is current when built.
bool make_crl(const Issued &ca, X509 *revoked, const std::string &path, std::string *error) {
    CrlPtr crl(X509_CRL_new());
    TimePtr last(X509_gmtime_adj(nullptr, -3600));
    TimePtr next(X509_gmtime_adj(nullptr, 30 * kDay));
    TimePtr when(X509_gmtime_adj(nullptr, -1800));
    X509_REVOKED *entry = X509_REVOKED_new();
    // CRL version 1 means a v2 CRL, which may carry extensions.
    bool ok = crl && last && next && when && entry && X509_CRL_set_version(crl.get(), 1) == 1 &&
              X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get())) == 1 &&
              X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 &&
              X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1 &&
              X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked)) == 1 &&
              X509_REVOKED_set_revocationDate(entry, when.get()) == 1;
    if (ok) {
        ok = X509_CRL_add0_revoked(crl.get(), entry) == 1;
        // add0 takes ownership of entry. Nulling it makes the following free a no-op instead of a
        // double free.
        if (ok) entry = nullptr;
    }
    X509_REVOKED_free(entry);
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, ca.cert.get(), nullptr, nullptr, crl.get(), 0);
        X509_EXTENSION *ext =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
        ok = ext && X509_CRL_add_ext(crl.get(), ext, -1) == 1;
        X509_EXTENSION_free(ext);
    }
    // Sorting happens before signing, since the signature covers the encoded revoked list.
    ok = ok && X509_CRL_sort(crl.get()) == 1 &&
         X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()) > 0;
    if (!ok) {
        *error = openssl_error("CRL");
        return false;
    }
    return write_pem(path, {}, nullptr, crl.get(), error);
}

}  // namespace

// Every file is written to dir, which must already exist. Results build up in m and move to *out
// only after all writes succeed, so a failure leaves *out unchanged but may leave files behind.
bool make_tls_material(const std::string &dir, TlsMaterial *out, std::string *error) {
    std::string local_error;
    if (!error) error = &local_error;
    if (!out) {
        *error = "no output record";
        return false;
    }
    // The server certificates match only "localhost" and 127.0.0.1. A client must use one of these
    // names for the name check to pass.
    const char *server_names = "DNS:localhost,IP:127.0.0.1";
    // The CAs are valid from a year ago to ten years ahead. The two are independent, so a chain
    // can be checked against the wrong anchor.
    const CertPlan ca_plan1{"dvx test CA 1", nullptr, -365 * kDay, 3650 * kDay, true, false};
    const CertPlan ca_plan2{"dvx test CA 2", nullptr, -365 * kDay, 3650 * kDay, true, false};
    const CertPlan valid{"localhost", server_names, -3600, 30 * kDay, false, false};
    // Issued for the same names as valid, differing only in dates: -60 days to -1 day, and +1 day
    // to +60 days for not_yet.
    const CertPlan expired{"localhost", server_names, -60 * kDay, -kDay, false, false};
    const CertPlan not_yet{"localhost", server_names, kDay, 60 * kDay, false, false};
    const CertPlan wrong{
        "wrong-name.invalid", "DNS:wrong-name.invalid", -3600, 30 * kDay, false, false};
    const CertPlan client{"dvx test client", nullptr, -3600, 30 * kDay, false, true};
    // Self-signed server certificates are their own anchors, so they carry CA:TRUE
    // as a request-made self-signed certificate does.
    const CertPlan self_valid{"localhost", server_names, -3600, 30 * kDay, true, false};
    const CertPlan self_expired{"localhost", server_names, -60 * kDay, -kDay, true, false};
    const CertPlan self_not_yet{"localhost", server_names, kDay, 60 * kDay, true, false};

    TlsMaterial m;
    m.dir = dir;
    Issued ca1, ca2;
    if (!issue(ca_plan1, nullptr, &ca1, error) || !issue(ca_plan2, nullptr, &ca2, error) ||
        !save(dir, "ca1", ca1, &m.ca1, error) || !save(dir, "ca2", ca2, &m.ca2, error))
        return false;

    struct Leaf {
        const CertPlan *plan;
        const Issued *issuer;
        const char *stem;
        CertKey *slot;
    };
    Issued revoked;
    const Leaf leaves[] = {
        {&valid, &ca1, "server-ca1", &m.server_ca1},
        {&valid, &ca2, "server-ca2", &m.server_ca2},
        {&expired, &ca1, "server-ca1-expired", &m.server_ca1_expired},
        {&not_yet, &ca1, "server-ca1-notyet", &m.server_ca1_not_yet_valid},
        {&wrong, &ca1, "server-ca1-wrongname", &m.server_ca1_wrong_name},
        {&self_valid, nullptr, "selfsigned", &m.self_signed},
        {&self_expired, nullptr, "selfsigned-expired", &m.self_signed_expired},
        {&self_not_yet, nullptr, "selfsigned-notyet", &m.self_signed_not_yet_valid},
        {&client, &ca1, "client-ca1", &m.client_ca1},
    };
    for (const Leaf &leaf : leaves) {
        Issued issued;
        if (!issue(*leaf.plan, leaf.issuer, &issued, error) ||
            !save(dir, leaf.stem, issued, leaf.slot, error))
            return false;
    }
    // Issued apart from the table because make_crl needs its serial. It uses the valid plan, so
    // only the CRL sets it apart from server-ca1.
    if (!issue(valid, &ca1, &revoked, error) ||
        !save(dir, "server-ca1-revoked", revoked, &m.server_ca1_revoked, error))
        return false;

    m.crl_ca1 = dir + "/ca1.crl.pem";
    m.bundle = dir + "/ca-bundle.pem";
    // The bundle holds both CA certificates, CA 2 first.
    if (!make_crl(ca1, revoked.cert.get(), m.crl_ca1, error) ||
        !write_pem(m.bundle, {ca2.cert.get(), ca1.cert.get()}, nullptr, nullptr, error))
        return false;
    *out = std::move(m);
    return true;
}

// Reads only the first certificate in the file and hashes the DER SubjectPublicKeyInfo with
// SHA-256. It returns "sha256//" plus the base64 digest, or "" on any failure.
std::string tls_public_key_pin(const std::string &cert_file) {
    BioPtr bio(BIO_new_file(cert_file.c_str(), "r"));
    if (!bio) return {};
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        ERR_clear_error();
        return {};
    }
    // The first call, with no output pointer, only measures the encoding. The second writes it and
    // must give the same length.
    int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), nullptr);
    if (len <= 0) return {};
    std::vector<unsigned char> der(static_cast<size_t>(len));
    unsigned char *p = der.data();
    if (i2d_PUBKEY(X509_get0_pubkey(cert.get()), &p) != len) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    // Base64 of 32 bytes is 4 * 11 = 44 characters. EVP_EncodeBlock adds a NUL, so 45 bytes; n
    // excludes the NUL.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "sha256//" + std::string(reinterpret_cast<char *>(b64), static_cast<size_t>(n));
}

}  // namespace dvx_test
