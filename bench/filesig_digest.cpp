// Throughput of the verifier's own MD5 and SHA-256 next to OpenSSL's, on the
// same 64 MiB buffer in one run.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "platform/filesig/filesig_digest.h"
#include "platform/filesig/filesig_int.h"

namespace {

// 64 << 20 is 67,108,864 bytes, reported as 64 MiB by dividing by 1 << 20 below.
constexpr size_t kSize = 64u << 20;
constexpr int kRounds = 5;

// Runs the work kRounds times and keeps the shortest wall time, so a round slowed by other work on
// the machine does not count; steady_clock cannot jump with clock adjustments.
double best_seconds(const std::function<void()> &run) {
    double best = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

// Only the time of the call matters here: the digest length written to n and the return value are
// not looked at.
void openssl_digest(const EVP_MD *md, const std::vector<uint8_t> &data, uint8_t *out) {
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
}

}  // namespace

int main() {
    std::vector<uint8_t> data(kSize);
    // A linear congruential step modulo 2^32 (by unsigned wrap), taking the top byte each time,
    // gives every side the same non-constant data.
    uint32_t x = 12345;
    for (auto &b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    // 32 bytes fits the larger digest, SHA-256; MD5 writes only 16.
    uint8_t out[32];
    const double mib = static_cast<double>(kSize) / (1 << 20);

    const double ossl_md5 = best_seconds([&] { openssl_digest(EVP_md5(), data, out); });
    const double own_md5 = best_seconds([&] {
        FilesigMd5State s;
        filesig_md5_init(&s);
        filesig_md5_update_size(&s, data.data(), data.size());
        filesig_md5_final(out, &s);
    });
    const double ossl_sha = best_seconds([&] { openssl_digest(EVP_sha256(), data, out); });
    auto own_sha_run = [&] {
        FilesigSha256State s;
        filesig_sha256_init(&s);
        filesig_sha256_update(&s, data.data(), data.size());
        filesig_sha256_final(out, &s);
    };
    // Selection 0 is the default path, whose result says whether SHA extensions are in use; 1
    // forces the portable code; the last call puts the default back.
    const int extensions = filesig_sha256_select(0);
    const double own_sha = best_seconds(own_sha_run);
    filesig_sha256_select(1);
    const double portable_sha = best_seconds(own_sha_run);
    filesig_sha256_select(0);

    std::printf("filesig digests over %.0f MiB (best of %d)\n", mib, kRounds);
    // The ratio is OpenSSL's time over the own time, so higher is better: 0.100 s against 0.110 s
    // gives 0.91, which passes.
    std::printf("  MD5      openssl %8.1f MiB/s  own %8.1f MiB/s  ratio %.2f (need >= 0.90)\n",
                mib / ossl_md5, mib / own_md5, ossl_md5 / own_md5);
    std::printf("  SHA-256  openssl %8.1f MiB/s  own %8.1f MiB/s  ratio %.2f (need >= 0.90, %s)\n",
                mib / ossl_sha, mib / own_sha, ossl_sha / own_sha,
                extensions ? "SHA extensions" : "portable");
    std::printf("  SHA-256  portable fallback %8.1f MiB/s\n", mib / portable_sha);
    // Only MD5 and the default SHA-256 decide the result; the portable fallback is printed but not
    // judged.
    const bool ok = ossl_md5 / own_md5 >= 0.9 && ossl_sha / own_sha >= 0.9;
    std::printf("  %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
