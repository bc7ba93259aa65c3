// Unpacking speed: a 256 MiB file (generated here, packed with zlib) unpacked
// with xfer_unpack against two yardsticks writing the same file: `gzip -dc`,
// and a plain zlib gzread loop in this process. Every output is compared
// with gzip's byte for byte. Median and range over paired rounds. Target: at
// most 1.10 times gzip's time. Usage: bench_gunzip [work directory] [MiB]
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

#include "updater/updatelib/Decompressor.h"

// The process's own environment, passed unchanged to the spawned gzip.
extern char **environ;

namespace {

// Number of paired rounds; with an odd count the median is a single measured value, here the third
// of five sorted ones.
constexpr int kRounds = 5;
// Read size of the zlib yardstick loop, also printed in KiB beside its ratio (128).
constexpr size_t kZlibBuffer = 128 * 1024;
// Pass limit for the median of xfer_unpack time divided by gzip time: the unpacker may be at most
// 10% slower.
constexpr double kTarget = 1.10;

// Message callback for the unpacker: only the message id is printed, the other arguments are
// ignored, and it always returns 0.
int32_t ignore_message(int32_t, int32_t, int32_t id, void *, const char16_t *const *) {
    std::fprintf(stderr, "unpack reported message %d\n", id);
    return 0;
}

// Text-like data with some binary runs: roughly the 3:1 ratio of the
// product's information and module files.
bool write_input(const std::string &path, size_t mib) {
    // Mode "wb6" writes a gzip file at compression level 6.
    gzFile gz = gzopen(path.c_str(), "wb6");
    if (gz == nullptr) return false;
    static const char *const words[] = {"<FILE NAME=\"", "module",   "\" VERSION=\"", "engine",
                                        "definition ",   "\"/>\r\n", "CHECKSUM ",     "x64"};
    std::string block;
    // A fixed seed makes every run generate the same input bytes.
    uint32_t x = 12345;
    bool ok = true;
    // Appends 1 MiB blocks until mib MiB are written, stopping after the first failed write; with
    // mib 0 the result is an empty gzip stream.
    for (size_t done = 0; ok && done < mib * 1024 * 1024;) {
        block.clear();
        while (block.size() < 1024 * 1024) {
            // Linear congruential step, wrapping modulo 2^32; the top three bits pick one of the
            // eight words, and bits 8 to 10 give 0 to 7 pseudo-random bytes after it.
            x = x * 1664525u + 1013904223u;
            block += words[(x >> 24) & 7];
            for (int i = 0; i < static_cast<int>((x >> 8) & 7); ++i) {
                x = x * 1664525u + 1013904223u;
                block.push_back(static_cast<char>(x >> 16));
            }
        }
        // The last word or byte run can overshoot 1 MiB; trimming keeps every block at exactly 1
        // MiB, so the total is exactly mib MiB.
        block.resize(1024 * 1024);
        // gzwrite returns the count of bytes it took; any other value counts as a failure.
        ok = gzwrite(gz, block.data(), static_cast<unsigned>(block.size())) ==
             static_cast<int>(block.size());
        done += block.size();
    }
    // gzclose runs even after a failed write, and its result matters because it flushes the last
    // compressed data.
    return gzclose(gz) == Z_OK && ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `gzip -dc input > output`; the wall time, or a negative value on failure.
double time_gzip(const std::string &input, const std::string &output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is opened on the output file, truncated, as a shell redirection would.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char *> argv = {const_cast<char *>("gzip"), const_cast<char *>("-dc"),
                                const_cast<char *>(input.c_str()), nullptr};
    // The clock starts before the spawn, so process creation counts in gzip's time.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // Fails if the wait fails, gzip died of a signal, or it exited non-zero.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return seconds_since(start);
}

// Only xfer_unpack itself is timed; building and releasing the path strings lies outside the span.
// Any non-zero status gives -1.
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

// The plain zlib loop: gzread into a buffer, write(2) it out.
double time_zlib(const std::string &input, const std::string &output) {
    // The clock starts before both opens, so opening costs count here as they do for the spawned
    // gzip.
    auto start = std::chrono::steady_clock::now();
    gzFile gz = gzopen(input.c_str(), "rb");
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buffer(kZlibBuffer);
    bool ok = gz != nullptr && fd >= 0;
    int got = 0;
    // gzread gives the bytes decompressed, 0 at the end of the stream and a negative value on
    // error; the loop runs while it is positive and every write is complete.
    while (ok && (got = gzread(gz, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
        ok = write(fd, buffer.data(), static_cast<size_t>(got)) == got;
    }
    // Only a clean end of stream (got 0) succeeds; a read error leaves got negative and fails the
    // run.
    ok = ok && got == 0;
    // Each handle that was opened is closed even after a failure; gzclose can still report an
    // error for the read.
    if (gz != nullptr) ok = gzclose(gz) == Z_OK && ok;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    return ok ? seconds_since(start) : -1;
}

// Whether two files hold the same bytes.
bool same_bytes(const std::string &a, const std::string &b) {
    FILE *fa = std::fopen(a.c_str(), "rb");
    FILE *fb = std::fopen(b.c_str(), "rb");
    bool same = fa != nullptr && fb != nullptr;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    // Both files are read in 1 MiB chunks; a chunk count or content mismatch ends the loop with
    // false, and a longer file shows up as unequal counts.
    while (same) {
        size_t na = std::fread(ba.data(), 1, ba.size(), fa);
        size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && std::equal(ba.begin(), ba.begin() + static_cast<long>(na), bb.begin());
        // Both files reached their end together after every earlier chunk matched, so same stays
        // true.
        if (na == 0) break;
    }
    if (fa != nullptr) std::fclose(fa);
    if (fb != nullptr) std::fclose(fb);
    return same;
}

// Taken by value so the caller's order is kept; for {3, 1, 2, 4} the sorted middle pair gives (2 +
// 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints median and minimum to maximum; v must not be empty.
void print_spread(const char *name, const std::vector<double> &v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("  %-22s %.3f s [%.3f .. %.3f]\n", name, median(v), *lo, *hi);
}

// Size found by seeking to the end; -1 when the file cannot be opened.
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
    // Work directory: argv[1], else TMPDIR when set and non-empty, else /tmp.
    std::string base = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    size_t mib = 256;
    // strtoul yields 0 for text without digits.
    if (argc > 2) mib = std::strtoul(argv[2], nullptr, 10);
    std::string dir = base + "/bench_gunzip.XXXXXX";
    // mkdtemp rewrites the XXXXXX in dir's own buffer, giving a new directory with a unique name.
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    std::string input = dir + "/input.gz";
    std::string ours = dir + "/unpacked";
    std::string theirs = dir + "/gzip-dc";
    std::string plain = dir + "/zlib-loop";

    // Exit code 2 means setup or run failure, 1 a ratio above target, 0 a pass.
    int result = 2;
    if (apr_initialize() != APR_SUCCESS) return 2;
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    UpdateSettings settings{};
    Decompressor *d = nullptr;
    std::printf("generating %zu MiB ...\n", mib);
    // The unpacker is created only when the input was generated.
    if (write_input(input, mib) && xfer_unpacker_create(&d, &settings, ignore_message, pool) == 0) {
        std::vector<double> gzip_times, zlib_times, our_times, vs_gzip, vs_zlib;
        bool ok = true;
        for (int round = 0; ok && round < kRounds; ++round) {
            // Outputs from the previous round are removed, so each tool creates its file anew.
            unlink(theirs.c_str());
            unlink(plain.c_str());
            unlink(ours.c_str());
            // Each round starts with another of the three.
            double g = 0, z = 0, o = 0;
            for (int step = 0; step < 3; ++step) {
                // Rotates the starting tool: round 0 runs gzip, zlib, unpack; round 1 runs zlib,
                // unpack, gzip; round 2 starts with unpack.
                switch ((step + round) % 3) {
                    case 0:
                        g = time_gzip(input, theirs);
                        break;
                    case 1:
                        z = time_zlib(input, plain);
                        break;
                    default:
                        o = time_unpack(d, input, ours);
                        break;
                }
            }
            // A round fails if any tool returned -1 or either output differs from gzip's; its
            // values are still pushed, but then nothing is reported.
            ok =
                g >= 0 && z >= 0 && o >= 0 && same_bytes(ours, theirs) && same_bytes(plain, theirs);
            gzip_times.push_back(g);
            zlib_times.push_back(z);
            our_times.push_back(o);
            // Each ratio pairs times of the same round, so a load change between rounds weighs on
            // both sides.
            vs_gzip.push_back(o / g);
            vs_zlib.push_back(o / z);
        }
        if (ok) {
            // The verdict uses the median of per-round ratios, not the ratio of median times.
            double ratio = median(vs_gzip);
            std::printf("compressed %lld bytes, unpacked %lld bytes, outputs equal byte for byte\n",
                        file_size(input), file_size(ours));
            std::printf("%d paired rounds, median [min .. max]\n", kRounds);
            print_spread("gzip -dc", gzip_times);
            print_spread("zlib gzread loop", zlib_times);
            print_spread("xfer_unpack", our_times);
            auto [glo, ghi] = std::minmax_element(vs_gzip.begin(), vs_gzip.end());
            auto [zlo, zhi] = std::minmax_element(vs_zlib.begin(), vs_zlib.end());
            std::printf("  ratio to gzip -dc      %.2f [%.2f .. %.2f] (target <= %.2f)\n", ratio,
                        *glo, *ghi, kTarget);
            std::printf("  ratio to zlib loop     %.2f [%.2f .. %.2f] (%zu KiB reads)\n",
                        median(vs_zlib), *zlo, *zhi, kZlibBuffer / 1024);
            std::printf("  %s\n", ratio <= kTarget ? "PASS" : "FAIL");
            result = ratio <= kTarget ? 0 : 1;
        } else {
            std::fprintf(stderr, "a run failed or the outputs differ\n");
        }
        // Reached only when the unpacker was created.
        xfer_unpacker_destroy(&d);
    } else {
        std::fprintf(stderr, "cannot generate the input or make the unpacker\n");
    }
    // Cleanup runs on every path after mkdtemp; removing a file that was never written just fails,
    // and rmdir needs the directory empty.
    unlink(input.c_str());
    unlink(ours.c_str());
    unlink(theirs.c_str());
    unlink(plain.c_str());
    rmdir(dir.c_str());
    apr_pool_destroy(pool);
    apr_terminate();
    return result;
}
