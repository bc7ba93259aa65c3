// Time of one RSA-2048 public operation (e = 65537) in the verifier's own
// arithmetic next to OpenSSL's.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/filesig/filesig_int.h"

namespace {

// Repeats count operations in each of five rounds and keeps the best time per operation: 2000
// operations in 0.1 s give 50 us.
double per_op_seconds(int count, const std::function<void()> &op) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) op();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s / count < best) best = s / count;
    }
    return best;
}

}  // namespace

int main() {
    // A fresh 2048-bit key each run, with OpenSSL's default public exponent 65537.
    EVP_PKEY *key = EVP_RSA_gen(2048);
    BIGNUM *n = nullptr;
    if (key == nullptr || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) {
        std::fprintf(stderr, "cannot make a key\n");
        return 2;
    }
    uint8_t modulus[256];
    // Big-endian, left-padded with zeros to exactly 256 bytes, the form handed to filesig_rsa_open
    // with its bit length 2048.
    BN_bn2binpad(n, modulus, 256);
    // A value below the modulus.
    uint8_t input[256];
    for (int i = 0; i < 256; ++i) input[i] = static_cast<uint8_t>(i * 37 + 11);
    // A 2048-bit modulus has its top bit set, so its first byte is at least 0x80; a first byte of
    // 0x11 keeps the input below it, which unpadded RSA requires.
    input[0] = 0x11;

    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    // Without padding the encryption is the raw power modulo n, the same value filesig_rsa_open
    // gives, so the two outputs can be compared byte for byte.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    uint8_t expect[256], got[256];
    size_t len = sizeof expect;
    if (EVP_PKEY_encrypt(ctx, expect, &len, input, 256) <= 0) {
        std::fprintf(stderr, "openssl public operation failed\n");
        return 2;
    }
    filesig_rsa_open(input, got, modulus, 2048);
    // The output is written without leading zero bytes; compare aligned.
    size_t skip = 0;
    while (skip < 256 && expect[skip] == 0) ++skip;
    // If expect begins with one zero byte, skip is 1 and the first 255 bytes of got are compared
    // with expect from its second byte.
    if (std::memcmp(got, expect + skip, 256 - skip) != 0) {
        std::fprintf(stderr, "results differ\n");
        return 2;
    }

    const int count = 2000;
    const double ossl = per_op_seconds(count, [&] {
        size_t l = sizeof expect;
        EVP_PKEY_encrypt(ctx, expect, &l, input, 256);
    });
    const double own = per_op_seconds(count, [&] { filesig_rsa_open(input, got, modulus, 2048); });
    std::printf("filesig RSA-2048 public operation (e = 65537)\n");
    std::printf("  openssl %7.1f us  own %7.1f us  ratio %.2f (need <= 3.00)\n", ossl * 1e6,
                own * 1e6, own / ossl);
    // Here the ratio is own over OpenSSL, so lower is better: 30 us against 12 us gives 2.50,
    // which passes.
    const bool ok = own / ossl <= 3.0;
    std::printf("  %s\n", ok ? "PASS" : "FAIL");
    EVP_PKEY_CTX_free(ctx);
    BN_free(n);
    EVP_PKEY_free(key);
    return ok ? 0 : 1;
}
