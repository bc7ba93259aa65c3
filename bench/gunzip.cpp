// Unpacking speed: a 256 MiB file (generated here, packed with zlib) unpacked
// with xfer_unpack against `gzip -dc` into a file. Target: at most 1.10 times
// gzip's time. Usage: bench_gunzip [work directory] [MiB]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>
#include <zlib.h>

#include "updater/updatelib/src/Decompressor.h"

extern char **environ;

namespace {

constexpr int kRounds = 3;
constexpr double kTarget = 1.10;

int32_t ignore_message(int32_t, int32_t, int32_t id, void *, const char16_t *const *) {
    std::fprintf(stderr, "unpack reported message %d\n", id);
    return 0;
}

// Text-like data with some binary runs: roughly the 3:1 ratio of the
// product's information and module files.
bool write_input(const std::string &path, size_t mib) {
    gzFile gz = gzopen(path.c_str(), "wb6");
    if (gz == nullptr) return false;
    static const char *const words[] = {"<FILE NAME=\"", "module",   "\" VERSION=\"", "engine",
                                        "definition ",   "\"/>\r\n", "CHECKSUM ",     "x64"};
    std::string block;
    uint32_t x = 12345;
    bool ok = true;
    for (size_t done = 0; ok && done < mib * 1024 * 1024;) {
        block.clear();
        while (block.size() < 1024 * 1024) {
            x = x * 1664525u + 1013904223u;
            block += words[(x >> 24) & 7];
            for (int i = 0; i < static_cast<int>((x >> 8) & 7); ++i) {
                x = x * 1664525u + 1013904223u;
                block.push_back(static_cast<char>(x >> 16));
            }
        }
        block.resize(1024 * 1024);
        ok = gzwrite(gz, block.data(), static_cast<unsigned>(block.size())) ==
             static_cast<int>(block.size());
        done += block.size();
    }
    return gzclose(gz) == Z_OK && ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `gzip -dc input > output`; the wall time, or a negative value on failure.
double time_gzip(const std::string &input, const std::string &output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char *> argv = {const_cast<char *>("gzip"), const_cast<char *>("-dc"),
                                const_cast<char *>(input.c_str()), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return seconds_since(start);
}

double time_unpack(Decompressor *d, const std::string &input, const std::string &output) {
    DynString in = dstr_new_cstr(input.c_str());
    DynString out = dstr_new_cstr(output.c_str());
    auto start = std::chrono::steady_clock::now();
    int status = xfer_unpack(d, in, out);
    double elapsed = seconds_since(start);
    dstr_release(&in);
    dstr_release(&out);
    return status == 0 ? elapsed : -1;
}

long long file_size(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    std::fseek(f, 0, SEEK_END);
    long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    const char *tmp = std::getenv("TMPDIR");
    std::string base = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    size_t mib = 256;
    if (argc > 2) mib = std::strtoul(argv[2], nullptr, 10);
    std::string dir = base + "/bench_gunzip.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    std::string input = dir + "/input.gz";
    std::string ours = dir + "/unpacked";
    std::string theirs = dir + "/gzip-dc";

    int result = 2;
    if (apr_initialize() != APR_SUCCESS) return 2;
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    UpdateSettings settings{};
    Decompressor *d = nullptr;
    std::printf("generating %zu MiB ...\n", mib);
    if (write_input(input, mib) && xfer_unpacker_create(&d, &settings, ignore_message, pool) == 0) {
        double best_gzip = 1e9, best_ours = 1e9;
        bool ok = true;
        for (int round = 0; ok && round < kRounds; ++round) {
            unlink(theirs.c_str());
            unlink(ours.c_str());
            double g = time_gzip(input, theirs);
            double o = time_unpack(d, input, ours);
            ok = g >= 0 && o >= 0 && file_size(ours) == file_size(theirs);
            best_gzip = std::min(best_gzip, g);
            best_ours = std::min(best_ours, o);
            std::printf("round %d: gzip -dc %.3f s, xfer_unpack %.3f s\n", round + 1, g, o);
        }
        if (ok) {
            double ratio = best_ours / best_gzip;
            std::printf("compressed %lld bytes, unpacked %lld bytes\n", file_size(input),
                        file_size(ours));
            std::printf(
                "best: gzip -dc %.3f s, xfer_unpack %.3f s (%.0f MiB/s), ratio %.2f "
                "(target <= %.2f): %s\n",
                best_gzip, best_ours, static_cast<double>(mib) / best_ours, ratio, kTarget,
                ratio <= kTarget ? "PASS" : "FAIL");
            result = ratio <= kTarget ? 0 : 1;
        } else {
            std::fprintf(stderr, "a run failed or the outputs differ in size\n");
        }
        xfer_unpacker_destroy(&d);
    } else {
        std::fprintf(stderr, "cannot generate the input or make the unpacker\n");
    }
    unlink(input.c_str());
    unlink(ours.c_str());
    unlink(theirs.c_str());
    rmdir(dir.c_str());
    apr_pool_destroy(pool);
    apr_terminate();
    return result;
}
