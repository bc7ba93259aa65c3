// Benchmark of the HTTP transport: a large file from the in-tree HTTP server
// (tests/servers/httpd.py on 127.0.0.1), fetched in this process by the
// transport and by libcurl's plain easy loop writing the same file, in
// paired runs (median and range), with the transport's throughput ratio and
// this process's peak resident memory.
//
// Usage: bench_http_download [MiB]   (default 512; DVX_BENCH_HTTP_MIB also works)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>
#include <curl/curl.h>

#include "bench/program_runs.h"
#include "foundation/dstring.h"
#include "updater/updatelib/HttpTransport.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateLib.h"

namespace {

using dvx_bench::HttpServer;
using dvx_bench::median;
using dvx_bench::now_seconds;
using dvx_bench::own_peak_kib;

// Size from stat; -1 when stat fails.
long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// libcurl write callback: returning fewer bytes than size times count makes libcurl end the
// transfer with a write error, so a short write fails the download.
size_t write_to_fd(char *data, size_t size, size_t count, void *fd) {
    size_t n = size * count;
    return write(*static_cast<int *>(fd), data, n) == static_cast<ssize_t>(n) ? n : 0;
}

// The yardstick: libcurl's plain easy loop, a new handle per download as the
// transport makes, the body written to the file as it comes.
double run_libcurl(const std::string &url, const std::string &dest) {
    // The file is opened before the clock starts, but creating the curl handle is timed, matching
    // a transport that makes a handle per download.
    int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    double start = now_seconds();
    CURL *curl = curl_easy_init();
    CURLcode rc = CURLE_FAILED_INIT;
    long code = 0;
    if (curl != nullptr) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_fd);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
        rc = curl_easy_perform(curl);
        // A transfer libcurl completes but with a status other than 200, such as a 404 page, still
        // counts as a failure.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_cleanup(curl);
    }
    // The descriptor is closed on every path, and the close is inside the timed span.
    bool ok = close(fd) == 0 && rc == CURLE_OK && code == 200;
    double elapsed = now_seconds() - start;
    return ok ? elapsed : -1;
}

// What a host's progress callback does when nothing is redrawn: one clock
// read per block, a redraw at most every 100 ms.
struct Progress {
    // Sum of bytes reported since run_transport last reset it, so after the rounds it covers only
    // the last download.
    uint64_t bytes = 0;
    // Monotonic time in seconds when the next redraw is allowed; 0 makes the first call redraw.
    double next_redraw = 0;
    int redraws = 0;
};

// Progress callback given to the transport: adds the block's bytes, reads the coarse monotonic
// clock once, and counts a redraw when the allowed time has come; it always returns 0.
int on_progress(uint64_t bytes, void *data) {
    auto *p = static_cast<Progress *>(data);
    p->bytes += bytes;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    double t = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    if (t >= p->next_redraw) {
        // A redraw at t = 5.03 s sets the next to 5.13 s, so calls before then only add bytes.
        p->next_redraw = t + 0.1;
        ++p->redraws;
    }
    return 0;
}

// Cost of the progress path per block when nothing is redrawn, beside the
// cost of the one clock read it is allowed: both in nanoseconds per call.
void progress_path_cost(double *per_call_ns, double *clock_ns) {
    constexpr int kCalls = 10000000;
    Progress p;
    // No monotonic clock reaches 1e18 seconds, so the redraw branch is never taken and only the
    // addition and clock read are measured.
    p.next_redraw = 1e18;  // never redraw
    double start = now_seconds();
    for (int i = 0; i < kCalls; ++i) on_progress(16384, &p);
    *per_call_ns = (now_seconds() - start) * 1e9 / kCalls;
    timespec ts{};
    // The clock values are summed and tested below, so the second loop's results are used.
    long sink = 0;
    start = now_seconds();
    for (int i = 0; i < kCalls; ++i) {
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        sink += ts.tv_nsec;
    }
    *clock_ns = (now_seconds() - start) * 1e9 / kCalls;
    if (sink == 42) printf(" ");
}

// Resets the byte count so that progress reflects only this download; any non-zero status from
// http_download gives -1.
double run_transport(HttpTransport *t, Progress *progress, const std::string &url,
                     const std::string &dest) {
    DynString u = dstr_new_cstr(url.c_str());
    DynString d = dstr_new_cstr(dest.c_str());
    progress->bytes = 0;
    double start = now_seconds();
    int status = http_download(t, u, d, nullptr, 0);
    double elapsed = now_seconds() - start;
    dstr_release(&u);
    dstr_release(&d);
    return status == 0 ? elapsed : -1;
}

// Writes mib MiB by repeating one 1 MiB block of xorshift bytes, with byte 0 set to the block
// index modulo 256 so consecutive blocks differ.
bool make_file(const std::string &path, long long mib) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(1 << 20);
    // xorshift32 needs a non-zero seed; it never produces zero from one.
    uint32_t x = 2463534242u;
    for (char &c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    bool ok = true;
    for (long long i = 0; i < mib && ok; ++i) {
        block[0] = static_cast<char>(i);
        ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    return close(fd) == 0 && ok;
}

// Message callback that ignores every message.
int32_t quiet(int32_t, int32_t, int32_t, void *, const char16_t *const *) {
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    long long mib = 512;
    const char *env = getenv("DVX_BENCH_HTTP_MIB");
    // argv[1] wins over the environment variable; a non-positive or unparsable value falls back to
    // 512 MiB.
    if (argc > 1) {
        mib = strtoll(argv[1], nullptr, 10);
    } else if (env != nullptr) {
        mib = strtoll(env, nullptr, 10);
    }
    if (mib <= 0) mib = 512;
    // A write to a closed socket or pipe then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (upd_init() != 0) {
        fprintf(stderr, "cannot start the update library\n");
        return 2;
    }

    // A writable array, since mkdtemp replaces the XXXXXX in place.
    char dir_template[] = "/tmp/dvx-bench-http-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    const std::string dir = dir_template;
    const std::string root = dir + "/root";
    mkdir(root.c_str(), 0700);
    const std::string source = root + "/big.bin";
    const std::string by_curl = dir + "/by-curl.bin";
    const std::string by_us = dir + "/by-transport.bin";
    int result = 2;
    {
        if (!make_file(source, mib)) {
            fprintf(stderr, "cannot write %lld MiB into %s\n", mib, dir.c_str());
        } else {
            HttpServer server;
            if (!server.start(root, "tests/servers/httpd.py")) {
                fprintf(stderr, "cannot start the HTTP server\n");
            } else {
                // The URL uses the port the server reports once it has started.
                const std::string url =
                    "http://127.0.0.1:" + std::to_string(server.port) + "/big.bin";
                apr_pool_t *pool = nullptr;
                apr_pool_create(&pool, nullptr);
                UpdateSettings settings{};
                // Defaults are filled in first; the session config is then derived from those
                // settings in the pool.
                upd_settings_defaults(&settings);
                UpdateConfig config{};
                session_config_init(&config);
                session_config_from_settings(&config, &settings, pool);
                Progress progress;
                HttpTransport *t = nullptr;
                // Peak resident memory before the transport exists, printed beside the peak after
                // all downloads.
                long before = own_peak_kib();
                if (http_transport_create(&t, &config, quiet, on_progress, &progress, pool, 1,
                                          nullptr) == 0) {
                    // Warm the page cache, then paired runs, alternating
                    // which side goes first.
                    constexpr int kPairs = 5;
                    // Untimed warm-up download whose result is discarded, so the timed rounds read
                    // the source from the page cache.
                    run_libcurl(url, by_curl);
                    std::vector<double> curl_times, our_times, ratios;
                    bool ok = true;
                    for (int round = 0; round < kPairs && ok; ++round) {
                        double c = 0, u = 0;
                        // Even rounds run libcurl first, odd rounds the transport; five rounds
                        // give libcurl the first slot three times.
                        if (round % 2 == 0) {
                            c = run_libcurl(url, by_curl);
                            u = run_transport(t, &progress, url, by_us);
                        } else {
                            u = run_transport(t, &progress, url, by_us);
                            c = run_libcurl(url, by_curl);
                        }
                        // A failed download returns -1; the round is still recorded, but the loop
                        // stops and nothing is reported.
                        ok = c > 0 && u > 0;
                        curl_times.push_back(c);
                        our_times.push_back(u);
                        // A ratio above 1 means the transport was faster; the 0.9 target lets it
                        // take up to about 1.11 times libcurl's time.
                        ratios.push_back(c / u);
                    }
                    long after = own_peak_kib();
                    // 512 MiB gives 536870912 bytes.
                    long long bytes = mib << 20;
                    // Besides both file sizes, the callback must have seen every byte of the last
                    // download.
                    ok = ok && file_size(by_curl) == bytes && file_size(by_us) == bytes &&
                         progress.bytes == static_cast<uint64_t>(bytes);
                    if (!ok) {
                        fprintf(stderr, "a download failed or came out short\n");
                    } else {
                        double mb = static_cast<double>(bytes) / (1 << 20);
                        double best_curl = median(curl_times), best_us = median(our_times);
                        double ratio = median(ratios);
                        auto [rlo, rhi] = std::minmax_element(ratios.begin(), ratios.end());
                        printf(
                            "http_download: %lld MiB from tests/servers/httpd.py on 127.0.0.1, "
                            "buffer %llu bytes, %d paired runs, median\n",
                            mib, static_cast<unsigned long long>(config.buffer_size), kPairs);
                        printf("  libcurl loop: %8.3f s  %8.1f MiB/s\n", best_curl, mb / best_curl);
                        printf("  transport   : %8.3f s  %8.1f MiB/s  (%d redraws)\n", best_us,
                               mb / best_us, progress.redraws);
                        printf(
                            "  ratio       : %.3f [%.3f .. %.3f] libcurl time / transport time "
                            "(target >= 0.90)\n",
                            ratio, *rlo, *rhi);
                        printf("  peak RSS    : %ld KiB before, %ld KiB after (target < 32768)\n",
                               before, after);
                        double per_call = 0, per_clock = 0;
                        // Measured after all downloads, outside every timed span.
                        progress_path_cost(&per_call, &per_clock);
                        printf("  progress    : %.1f ns per block, one clock read %.1f ns\n",
                               per_call, per_clock);
                        // Also requires the peak memory under 32768 KiB and a progress call
                        // costing at most twice a clock read plus 5 ns: with a 20 ns read, up to
                        // 45 ns.
                        bool pass =
                            ratio >= 0.9 && after < 32 * 1024 && per_call <= 2 * per_clock + 5;
                        printf("  %s\n", pass ? "PASS" : "FAIL");
                        result = pass ? 0 : 1;
                    }
                    // The transport is destroyed before the config, settings and pool it was
                    // created with.
                    http_transport_destroy(&t);
                }
                session_config_free(&config);
                upd_settings_free(&settings);
                apr_pool_destroy(pool);
            }
        }
    }
    // Cleanup runs on every path after mkdtemp; root is removed before dir because rmdir needs an
    // empty directory.
    unlink(source.c_str());
    unlink(by_curl.c_str());
    unlink(by_us.c_str());
    rmdir(root.c_str());
    rmdir(dir.c_str());
    upd_terminate();
    return result;
}
