// Verifying a signed 256 MiB file against OpenSSL computing MD5 and SHA-256
// in one pass over the same file, read in the verifier's slice size (median
// and range of paired runs), and the verifier's peak memory for a small and
// a large file (each measured in a fresh child process).
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <apr_general.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/filesig/filesig.h"
#include "platform/filesig/filesig_int.h"
#include "platform/filesig/filesig_keys.h"

extern char **environ;

namespace {

constexpr size_t kLarge = 256u << 20, kSmall = 16u << 20;

bool write_file(const std::string &path, const std::vector<uint8_t> &b) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

bool read_file(const std::string &path, std::vector<uint8_t> *b) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::fseek(f, 0, SEEK_END);
    b->resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    bool ok = std::fread(b->data(), 1, b->size(), f) == b->size();
    std::fclose(f);
    return ok;
}

// Runs a program; returns its exit status, its standard output in *out.
int run(std::vector<std::string> args, std::string *out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int verify_block(const std::string &path) {
    SignatureCheckStatus st = 0;
    filesig_verify_block(path.c_str(), &st, filesig_primary_modulus,
                         sizeof filesig_primary_modulus);
    return st;
}

// Peak resident size of this process image in KiB. VmHWM belongs to the
// address space that exec made; ru_maxrss would carry the parent's peak over.
long peak_kib() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

// Child mode: verify once and print the peak resident size in KiB.
int child(const char *path) {
    apr_initialize();
    const int st = verify_block(path);
    std::printf("%d %ld\n", st, peak_kib());
    apr_terminate();
    return 0;
}

long child_peak_kib(const std::string &path) {
    std::string out;
    if (run({self_path(), "--child", path}, &out) != 0) return -1;
    int st = 0;
    long kib = -1;
    if (std::sscanf(out.c_str(), "%d %ld", &st, &kib) != 2 || st != SIGCHECK_VALID_PRIMARY)
        return -1;
    return kib;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The yardstick: the work the verifier must at least do, with OpenSSL. One
// pass over the file in the verifier's slice size, each slice fed to MD5
// and SHA-256. False when the file cannot be read or a digest fails.
bool openssl_one_pass(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<uint8_t> slice(FILESIG_HASH_BUFFER);
    EVP_MD_CTX *md5 = EVP_MD_CTX_new();
    EVP_MD_CTX *sha = EVP_MD_CTX_new();
    bool ok = md5 != nullptr && sha != nullptr && EVP_DigestInit_ex(md5, EVP_md5(), nullptr) == 1 &&
              EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) == 1;
    size_t got = 0;
    while (ok && (got = std::fread(slice.data(), 1, slice.size(), f)) > 0) {
        ok = EVP_DigestUpdate(md5, slice.data(), got) == 1 &&
             EVP_DigestUpdate(sha, slice.data(), got) == 1;
    }
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    ok = ok && std::ferror(f) == 0 && EVP_DigestFinal_ex(md5, md, &n) == 1 &&
         EVP_DigestFinal_ex(sha, md, &n) == 1;
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha);
    std::fclose(f);
    return ok;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
    apr_initialize();

    char dir_template[] = "/tmp/dvx-bench-filesig-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (dir == nullptr) return 2;
    const std::string base(dir);
    std::vector<uint8_t> content(kLarge);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < content.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&content[i], &x, 8);
    }
    int failed = 0;
    const std::string large_in = base + "/large.in", large = base + "/large.bin";
    const std::string small_in = base + "/small.in", small = base + "/small.bin";
    std::string ignored;
    if (!write_file(large_in, content) ||
        !write_file(small_in, std::vector<uint8_t>(content.begin(), content.begin() + kSmall)) ||
        run({DVX_SIGNER_PATH, "sign", "--gap", "7", large_in, large}, &ignored) != 0 ||
        run({DVX_SIGNER_PATH, "sign", small_in, small}, &ignored) != 0) {
        std::fprintf(stderr, "cannot make the signed files in %s\n", dir);
        return 2;
    }
    std::remove(large_in.c_str());
    std::remove(small_in.c_str());
    // Read once to warm the page cache, so that both sides read from memory.
    std::vector<uint8_t> warm;
    read_file(large, &warm);
    warm.clear();
    warm.shrink_to_fit();

    constexpr int kPairs = 5;
    std::vector<double> verify_times, ossl_times, ratios;
    for (int round = 0; round < kPairs; ++round) {
        // Alternate which side goes first, so neither always finds a warmer cache.
        double v = 0, o = 0;
        for (int side = 0; side < 2; ++side) {
            auto t0 = std::chrono::steady_clock::now();
            if ((side + round) % 2 == 0) {
                if (verify_block(large) != SIGCHECK_VALID_PRIMARY) failed = 1;
                v = seconds_since(t0);
            } else {
                if (!openssl_one_pass(large)) failed = 1;
                o = seconds_since(t0);
            }
        }
        verify_times.push_back(v);
        ossl_times.push_back(o);
        ratios.push_back(v / o);
    }
    const long small_kib = child_peak_kib(small), large_kib = child_peak_kib(large);
    std::remove(large.c_str());
    std::remove(small.c_str());
    rmdir(dir);

    const double ratio = median_of(ratios);
    const long growth = large_kib - small_kib;
    auto [rlo, rhi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("filesig verification of a signed 256 MiB file, %d paired runs, median\n", kPairs);
    std::printf("  openssl MD5 + SHA-256, one pass over the file in %u KiB slices: %.3f s\n",
                FILESIG_HASH_BUFFER / 1024, median_of(ossl_times));
    std::printf("  verify: %.3f s\n", median_of(verify_times));
    std::printf("  ratio verify/openssl per pair: %.2f [%.2f .. %.2f] (need <= 1.25)\n", ratio,
                *rlo, *rhi);
    std::printf("  peak resident: 16 MiB file %ld KiB, 256 MiB file %ld KiB, growth %ld KiB\n",
                small_kib, large_kib, growth);
    const bool ok = !failed && ratio <= 1.25 && small_kib > 0 && large_kib > 0 && growth < 1024;
    std::printf("  %s\n", ok ? "PASS" : "FAIL");
    apr_terminate();
    return ok ? 0 : 1;
}
