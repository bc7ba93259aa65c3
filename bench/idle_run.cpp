// Benchmark of the most frequent run: nothing to do. The real program checks
// the master file on the in-tree HTTP server (bench/httpd_nodelay.py on
// 127.0.0.1) and finds it up to date; paired with `curl -s -o /dev/null` of
// the same master file, for a small installation and one of 50,000 files
// (and, for information, one of 50,000 files without the build file).
//
// Usage: bench_idle_run [PAIRS]   (default 25; DVX_BENCH_IDLE_PAIRS also works)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/program_runs.h"

namespace {

using namespace dvx_bench;

constexpr int kLargeFiles = 50000;
constexpr double kTargetAboveCurlMs = 3.0;
// Growth allowed from the small to the large installation: noise, not work.
constexpr double kTargetGrowthMs = 1.0;

struct Installation {
    std::string config;
};

// An installation that holds the server's master file, so the run is up to
// date, and the build file installations ship (unless told otherwise);
// `files` more small files lie beside them.
bool make_installation(const std::string &dir, const std::string &master, int files,
                       const HttpServer &server, Installation *out, bool build_file = true) {
    const std::string install = dir + "/install";
    const std::string work = dir + "/work";
    for (const std::string &d :
         {dir, install, work, work + "/tmp", work + "/backup", work + "/cache"}) {
        if (mkdir(d.c_str(), 0700) != 0) return false;
    }
    if (!write_file(install + "/master.dat", master)) return false;
    if (build_file && !write_file(install + "/build.dat", "ProductVersion=1.0.0.1\n")) return false;
    for (int i = 0; i < files; ++i) {
        char name[64];
        snprintf(name, sizeof(name), "/file%05d.bin", i);
        if (!write_file(install + name, "x")) return false;
    }
    const std::string conf =
        "install-dir=" + install + "\n" + "internet-srvs=" + server.url("") + "\n" +
        "master-file=master.dat\n"
        "product-file=product.idx\n"
        "local-master-file=" +
        install + "/master.dat\n" + "temp-dir=" + work + "/tmp\n" + "backup-dir=" + work +
        "/backup\n" + "cache-dir=" + work + "/cache\n" + "log-file=" + dir + "/dorvinax.log\n";
    out->config = dir + "/dorvinax.conf";
    return write_file(out->config, conf);
}

struct Pairs {
    std::vector<double> ours, curl, above, ours_cpu, curl_cpu;
};

// Paired runs, alternating which of the two goes first.
bool run_pairs(const Installation &inst, const std::string &url, int pairs, Pairs *out) {
    const std::vector<std::string> ours = {program_path(), "--config=" + inst.config};
    const std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", url};
    // Warm the page cache and the server.
    if (timed_run(ours, 1) < 0 || timed_run(curl, 0) < 0) return false;
    for (int i = 0; i < pairs; ++i) {
        double o = 0, c = 0, oc = 0, cc = 0;
        if (i % 2 == 0) {
            o = timed_run(ours, 1, nullptr, &oc);
            c = timed_run(curl, 0, nullptr, &cc);
        } else {
            c = timed_run(curl, 0, nullptr, &cc);
            o = timed_run(ours, 1, nullptr, &oc);
        }
        if (o < 0 || c < 0) return false;
        out->ours.push_back(o);
        out->curl.push_back(c);
        out->ours_cpu.push_back(oc);
        out->curl_cpu.push_back(cc);
        out->above.push_back(o - c);
    }
    return true;
}

void print_pairs(const char *name, const Pairs &p) {
    printf("  %s\n", name);
    printf("    dorvinax (up to date) : %s\n", spread_ms(p.ours).c_str());
    printf("    curl -s -o /dev/null  : %s\n", spread_ms(p.curl).c_str());
    printf("    ours - curl per pair  : %s\n", spread_ms(p.above).c_str());
    printf("    ratio of medians      : %.2f\n", median(p.ours) / median(p.curl));
    printf("    cpu: dorvinax         : %s\n", spread_ms(p.ours_cpu).c_str());
    printf("    cpu: curl             : %s\n", spread_ms(p.curl_cpu).c_str());
}

}  // namespace

int main(int argc, char **argv) {
    int pairs = 25;
    const char *env = getenv("DVX_BENCH_IDLE_PAIRS");
    if (argc > 1) {
        pairs = static_cast<int>(strtol(argv[1], nullptr, 10));
    } else if (env != nullptr) {
        pairs = static_cast<int>(strtol(env, nullptr, 10));
    }
    if (pairs < 20) pairs = 20;
    signal(SIGPIPE, SIG_IGN);

    char dir_template[] = "/tmp/dvx-bench-idle-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    const std::string dir = dir_template;
    const std::string root = dir + "/source";
    const std::string master = with_md5_line("dorvinax benchmark release 1\n");
    int result = 2;
    {
        HttpServer server;
        Installation small, large, unbuilt;
        Pairs small_pairs, large_pairs, unbuilt_pairs;
        if (mkdir(root.c_str(), 0700) != 0 || !write_file(root + "/master.dat", master) ||
            !write_file(root + "/product.idx", with_md5_line("PRODUCTINFO=none.info.gz\n"))) {
            fprintf(stderr, "cannot write the update source under %s\n", dir.c_str());
        } else if (!server.start(root)) {
            fprintf(stderr, "cannot start the HTTP server\n");
        } else if (!make_installation(dir + "/small", master, 0, server, &small) ||
                   !make_installation(dir + "/large", master, kLargeFiles, server, &large) ||
                   !make_installation(dir + "/unbuilt", master, kLargeFiles, server, &unbuilt,
                                      false)) {
            fprintf(stderr, "cannot write the installations under %s\n", dir.c_str());
        } else if (!run_pairs(small, server.url("master.dat"), pairs, &small_pairs) ||
                   !run_pairs(large, server.url("master.dat"), pairs, &large_pairs) ||
                   !run_pairs(unbuilt, server.url("master.dat"), pairs, &unbuilt_pairs)) {
            fprintf(stderr, "a run failed or was not up to date (see %s/*/dorvinax.log)\n",
                    dir.c_str());
        } else {
            printf(
                "idle_run: up-to-date run against %s on 127.0.0.1, %d pairs each, "
                "median [min .. max]\n",
                HttpServer::kName, pairs);
            print_pairs("installation of 2 files (master and build file)", small_pairs);
            char name[96];
            snprintf(name, sizeof(name), "installation of %d files", kLargeFiles + 2);
            print_pairs(name, large_pairs);
            // Without the build file under its shipped name the user agent
            // reads the whole listing for one: shown, not held to the target.
            snprintf(name, sizeof(name), "installation of %d files, no build.dat (no target)",
                     kLargeFiles + 1);
            print_pairs(name, unbuilt_pairs);
            double above = median(small_pairs.above) * 1e3;
            double above_large = median(large_pairs.above) * 1e3;
            double growth = above_large - above;
            printf("  above curl            : %.2f ms small, %.2f ms large (target <= %.1f)\n",
                   above, above_large, kTargetAboveCurlMs);
            printf("  growth with 50k files : %.2f ms (target <= %.1f)\n", growth, kTargetGrowthMs);
            bool pass = above <= kTargetAboveCurlMs && above_large <= kTargetAboveCurlMs &&
                        growth <= kTargetGrowthMs;
            printf("  %s\n", pass ? "PASS" : "FAIL");
            result = pass ? 0 : 1;
        }
    }
    remove_tree(dir);
    return result;
}
