// Helpers of the detached-signature tests: key pairs made at run time, PEM
// public keys, and base64 SHA-512 signatures over file contents.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace sigfile_test {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey make_rsa_key() {
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

inline Pkey make_ec_key() {
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// The public half as a PEM "PUBLIC KEY" block.
inline std::string public_pem(EVP_PKEY *key) {
    BIO *bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1) {
        char *data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return out;
}

// The SHA-512 signature of data, raw.
inline std::string sign_raw(EVP_PKEY *key, const std::string &data) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    std::string sig;
    size_t n = 0;
    if (ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha512(), nullptr, key) == 1 &&
        EVP_DigestSignUpdate(ctx, data.data(), data.size()) == 1 &&
        EVP_DigestSignFinal(ctx, nullptr, &n) == 1) {
        sig.resize(n);
        if (EVP_DigestSignFinal(ctx, reinterpret_cast<unsigned char *>(sig.data()), &n) == 1) {
            sig.resize(n);
        } else {
            sig.clear();
        }
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

// Base64 of bytes, one line; with wrap set, broken into lines of that many
// characters ended by CR LF.
inline std::string base64(const std::string &bytes, size_t wrap = 0) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    if (wrap == 0) return out;
    std::string lines;
    for (size_t i = 0; i < out.size(); i += wrap) lines += out.substr(i, wrap) + "\r\n";
    return lines;
}

inline std::string sign(EVP_PKEY *key, const std::string &data, size_t wrap = 0) {
    return base64(sign_raw(key, data), wrap);
}

}  // namespace sigfile_test
