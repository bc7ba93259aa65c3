// Certificate policies of the HTTP transport: TLS options of a handle, the
// CA-file list and its fall-back, public-key pins from PEM certificates, and
// the chain check that lets a pinned key stand without a trusted root.
#include "updater/updatelib/UpdateCertificateUtils.h"

#include <cstring>
#include <memory>
#include <string_view>

#include <apr_base64.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "updater/updatelib/HttpTransport_int.h"
#include "foundation/holders.h"

namespace {

using dvx::Str;

// An entry of cert_path that starts with this prefix is taken as a finished pin in libcurl's
// CURLOPT_PINNEDPUBLICKEY form; any other entry is read as a certificate file.
constexpr std::string_view kPinPrefix = "sha256//";

// These deleters let the unique_ptr holders below free each OpenSSL object on every early return.
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct OsslFree {
    void operator()(unsigned char *p) const { OPENSSL_free(p); }
};

// Calls fn for every non-empty ";"-separated entry; stops at a non-zero
// result and returns it.
template <typename Fn>
int for_each_entry(DynString list, Fn fn) {
    // Entries are cut at each ';' and empty ones are skipped. For example, "a;;b;" calls fn with
    // "a" and then "b". The first non-zero result ends the walk.
    std::string_view rest(dstr_cstr(list), dstr_length(list));
    while (!rest.empty()) {
        size_t cut = rest.find(';');
        std::string_view entry = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (entry.empty()) continue;
        int st = fn(entry);
        if (st != 0) return st;
    }
    return 0;
}

}  // namespace

// Only these three libcurl results count as a certificate failure; network or protocol errors
// return false.
bool cert_is_certificate_error(int curl_result) {
    return curl_result == CURLE_SSL_CERTPROBLEM || curl_result == CURLE_PEER_FAILED_VERIFICATION ||
           curl_result == CURLE_SSL_CACERT_BADFILE;
}

// Because this is empty, http_set_ca_files adds no extra bundle and relies on the native store and
// the SSL-context callback.
DynString cert_default_ca_bundle(void) {
    return dstr_empty_block;
}

// Only the first PEM certificate in the file is read. Its key is encoded to DER in two passes: the
// first call only measures the length, and the second writes the bytes. The SHA-256 of those bytes
// is then base64-encoded into 44 characters.
int cert_public_key_pin(const char *cert_file, DynString *out) {
    if (cert_file == nullptr || out == nullptr) return UPD_ERR_PINS;
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_file()));
    if (!bio) return UPD_ERR_MEMORY;
    if (BIO_read_filename(bio.get(), cert_file) <= 0) return UPD_ERR_PINS;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return UPD_ERR_PINS;
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(cert.get()));
    if (!key) return UPD_ERR_PINS;
    int length = i2d_PUBKEY(key.get(), nullptr);
    if (length <= 0) return UPD_ERR_MEMORY;
    std::unique_ptr<unsigned char, OsslFree> der(
        static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(length))));
    if (!der) return UPD_ERR_MEMORY;
    unsigned char *cursor = der.get();
    // i2d_PUBKEY moves cursor past the bytes it writes, so der.get() still points at the start for
    // the hash.
    if (i2d_PUBKEY(key.get(), &cursor) != length) return UPD_ERR_MEMORY;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.get(), static_cast<size_t>(length), digest);
    char encoded[64];
    static_assert(sizeof(encoded) >= 45, "base64 of 32 bytes with its NUL");
    apr_base64_encode_binary(encoded, digest, SHA256_DIGEST_LENGTH);
    dstr_assign_cstr(out, encoded);
    // Stored text that differs from the encoded text is treated as a failed allocation.
    return dstr_compare_cstr(*out, encoded) == 0 ? 0 : UPD_ERR_MEMORY;
}

// For example, "sha256//AAA;ca.pem" gives "sha256//AAA;sha256//" followed by the pin of ca.pem.
// The ';' is put in before each entry after the first, and one unreadable certificate fails the
// whole list with its status.
int cert_build_pin_list(DynString cert_path, DynString *out) {
    if (out == nullptr) return UPD_ERR_PINS;
    Str list;
    int st = for_each_entry(cert_path, [&](std::string_view entry) {
        if (!dstr_is_empty(list.s) && !dstr_append_cstr(&list.s, ";")) return int(UPD_ERR_MEMORY);
        if (entry.substr(0, kPinPrefix.size()) == kPinPrefix) {
            return dstr_append_bytes(&list.s, entry.data(), entry.size()) ? 0 : int(UPD_ERR_MEMORY);
        }
        Str path;
        if (!dstr_append_bytes(&path.s, entry.data(), entry.size())) return int(UPD_ERR_MEMORY);
        Str pin;
        int status = cert_public_key_pin(dstr_cstr(path.s), &pin.s);
        if (status != 0) return status;
        if (!dstr_append_bytes(&list.s, kPinPrefix.data(), kPinPrefix.size()) ||
            !dstr_append_str(&list.s, pin.s)) {
            return int(UPD_ERR_MEMORY);
        }
        return 0;
    });
    if (st != 0) return st;
    // Without any pin every self-signed certificate would pass the chain check.
    if (dstr_is_empty(list.s)) return UPD_ERR_PINS;
    dstr_assign_share(out, list.s);
    return 0;
}

// The head is taken out of the list, so repeated calls move through the bundles in order. file
// holds the text before arr_remove_at drops the entry. An empty list gives UPD_ERR_HTTP_SETUP.
int http_use_next_ca_file(HttpTransport *t, CURL *handle) {
    if (t == nullptr || arr_is_empty(t->ca_files)) return UPD_ERR_HTTP_SETUP;
    Str file(arr_str_get(t->ca_files, 0));
    arr_remove_at(t->ca_files, 0);
    return http_setopt_ptr(t, handle, CURLOPT_CAINFO, "CURLOPT_CAINFO", dstr_cstr(file.s),
                           UPD_ERR_HTTP_SETUP);
}

// Builds the list in this order: the cert_path entries, then the default bundle under the auto
// policy. Auto also turns on libcurl's native CA store. After the CA directory and CRL are set,
// the first listed file becomes CAINFO.
int http_set_ca_files(HttpTransport *t, CURL *handle) {
    const UpdateConfig *c = t->config;
    const int F = UPD_ERR_HTTP_SETUP;
    // Each handle starts again with the first bundle.
    arr_clear(t->ca_files);
    int st = for_each_entry(c->cert_path, [&](std::string_view entry) {
        Str path;
        if (!dstr_append_bytes(&path.s, entry.data(), entry.size()) ||
            !arr_push(t->ca_files, path.s)) {
            http_report(t, REPORT_ERROR, UPD_ERR_MEMORY, MSG_NO_MEMORY);
            return F;
        }
        return 0;
    });
    if (st != 0) return st;
    if (c->cert_verify_policy == CERT_POLICY_AUTO) {
        Str bundle(cert_default_ca_bundle());
        if (!dstr_is_empty(bundle.s)) {
            http_report(t, REPORT_INFO, 0, MSG_CA_BUNDLE, dstr_cstr(bundle.s));
            if (!arr_push(t->ca_files, bundle.s)) {
                http_report(t, REPORT_ERROR, UPD_ERR_MEMORY, MSG_NO_MEMORY);
                return F;
            }
        }
        if ((st = http_setopt_long(t, handle, CURLOPT_SSL_OPTIONS, "CURLOPT_SSL_OPTIONS",
                                   CURLSSLOPT_NATIVE_CA, F))) {
            return st;
        }
    }
    // Clearing the CA directory limits trust to the listed files and, under auto, to the native or
    // default store.
    if ((st = http_setopt_ptr(t, handle, CURLOPT_CAPATH, "CURLOPT_CAPATH", nullptr, F))) return st;
    if (!dstr_is_empty(c->crl_path) &&
        (st = http_setopt_ptr(t, handle, CURLOPT_CRLFILE, "CURLOPT_CRLFILE", dstr_cstr(c->crl_path),
                              F))) {
        return st;
    }
    // With no file listed, the handle keeps the CAINFO of NULL that http_set_tls_options set
    // earlier.
    if (!arr_is_empty(t->ca_files)) return http_use_next_ca_file(t, handle);
    return 0;
}

// With verification off, only peer checking is turned off and the host check still follows
// host_check. With verification on, the SSL-context callback is installed first and CAINFO is
// cleared. The policy then adds pins or CA files, and peer checking is turned on last.
int http_set_tls_options(HttpTransport *t, CURL *handle) {
    if (t == nullptr || handle == nullptr) return UPD_ERR_HTTP_SETUP;
    const UpdateConfig *c = t->config;
    const int F = UPD_ERR_HTTP_SETUP;
    // libcurl's value 2 checks the name in the certificate against the host; 0 skips that check.
    const long verify_host = c->host_check ? 2 : 0;
    int st = 0;
    if (!c->cert_verify) {
        if ((st = http_setopt_long(t, handle, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 0,
                                   F)) ||
            (st = http_setopt_long(t, handle, CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST",
                                   verify_host, F))) {
            return st;
        }
        return 0;
    }
    // The SSL-context callback needs the transport as its data, and CAINFO starts cleared so that
    // only the policy decides which bundle is used.
    if ((st = http_setopt_ptr(t, handle, CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", t, F)) ||
        (st = http_setopt_ptr(t, handle, CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION",
                              reinterpret_cast<void *>(http_ssl_ctx_setup), F)) ||
        (st = http_setopt_ptr(t, handle, CURLOPT_CAINFO, "CURLOPT_CAINFO", nullptr, F))) {
        return st;
    }
    if (c->cert_verify_policy == CERT_POLICY_PUBKEY_PINNING) {
        Str pins;
        int status = cert_build_pin_list(c->cert_path, &pins.s);
        // A memory failure returns UPD_ERR_MEMORY. Any other failure, including a cert_path with
        // no entry, becomes UPD_ERR_PINS reported with that path.
        if (status == UPD_ERR_MEMORY) {
            http_report(t, REPORT_ERROR, F, MSG_NO_MEMORY);
            return UPD_ERR_MEMORY;
        }
        if (status != 0) {
            http_report(t, REPORT_ERROR, UPD_ERR_PINS, MSG_PINS, dstr_cstr(c->cert_path));
            return UPD_ERR_PINS;
        }
        if ((st = http_setopt_ptr(t, handle, CURLOPT_PINNEDPUBLICKEY, "CURLOPT_PINNEDPUBLICKEY",
                                  dstr_cstr(pins.s), F))) {
            return st;
        }
    } else if (c->cert_verify_policy == CERT_POLICY_AUTO ||
               c->cert_verify_policy == CERT_POLICY_CA_PINNING) {
        if ((st = http_set_ca_files(t, handle))) return st;
    }
    if ((st =
             http_setopt_long(t, handle, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1, F)) ||
        (st = http_setopt_long(t, handle, CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST",
                               verify_host, F))) {
        return st;
    }
    return 0;
}

// Under ca-pinning nothing is changed here, so trust comes only from the CA files set on the
// handle.
CURLcode http_ssl_ctx_setup(CURL *, void *ssl_ctx, void *transport) {
    auto *t = static_cast<HttpTransport *>(transport);
    if (t == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    auto *ctx = static_cast<SSL_CTX *>(ssl_ctx);
    if (t->config->cert_verify_policy == CERT_POLICY_PUBKEY_PINNING) {
        SSL_CTX_set_cert_verify_callback(ctx, cert_verify_callback, nullptr);
    } else if (t->config->cert_verify_policy == CERT_POLICY_AUTO) {
        // The system's trust store: OpenSSL's default file and directory,
        // which SSL_CERT_FILE and SSL_CERT_DIR override.
        SSL_CTX_set_default_verify_paths(ctx);
    }
    return CURLE_OK;
}

// arg must be NULL, as set in http_ssl_ctx_setup. A chain that OpenSSL already trusts passes
// unchanged. Only errors about a missing or self-signed issuer are relaxed; every other error is
// returned as it is. The key itself is compared by libcurl's pinned-key check.
int cert_verify_callback(X509_STORE_CTX *store, void *arg) {
    if (store == nullptr || arg != nullptr) return 0;
    int result = X509_verify_cert(store);
    if (result == 1) return result;
    int error = X509_STORE_CTX_get_error(store);
    if (error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT &&
        error != X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN &&
        error != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY &&
        error != X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
        return result;
    }
    // Trust comes from the pinned key; the dates still have to hold.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store);
    int count = chain != nullptr ? sk_X509_num(chain) : 0;
    // An empty or missing chain keeps the failed result of X509_verify_cert.
    if (count <= 0) return result;
    // X509_cmp_time returns -1 for a time before now, 1 for one after, and 0 when it cannot
    // compare. So notBefore must be -1 and notAfter must be 1, and an unreadable date is rejected
    // with its own error.
    for (int i = count - 1; i >= 0; --i) {
        X509 *cert = sk_X509_value(chain, i);
        int before = X509_cmp_time(X509_get0_notBefore(cert), nullptr);
        if (before >= 0) {
            X509_STORE_CTX_set_error(store, before == 0 ? X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD
                                                        : X509_V_ERR_CERT_NOT_YET_VALID);
            return 0;
        }
        int after = X509_cmp_time(X509_get0_notAfter(cert), nullptr);
        if (after <= 0) {
            X509_STORE_CTX_set_error(store, after == 0 ? X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD
                                                       : X509_V_ERR_CERT_HAS_EXPIRED);
            return 0;
        }
    }
    return 1;
}
