// Benchmark of the most frequent run: nothing to do. The real program checks
// the master file on the in-tree HTTP server (bench/httpd_nodelay.py on
// 127.0.0.1) and finds it up to date; paired with `curl -s -o /dev/null` of
// the same master file, for a small installation and one of 50,000 files
// (and, for information, one of 50,000 files without the build file); the
// installations take turns pair by pair. The machine's load average is
// printed with the figures, since a loaded machine widens every spread.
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
    const std::string conf = run_config(install, server.url(""), work, dir + "/dorvinax.log");
    out->config = dir + "/dorvinax.conf";
    return write_file(out->config, conf);
}

struct Pairs {
    std::vector<double> ours, curl, above, ours_cpu, curl_cpu;
};

// One pair, alternating which of the two goes first.
bool run_pair(const Installation &inst, const std::string &url, int i, Pairs *out) {
    const std::vector<std::string> ours = {program_path(), "--config=" + inst.config};
    const std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", url};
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
    return true;
}

// The installations take turns, one pair each per round (in a rotating
// order), so that a change of the machine's load during the benchmark
// weighs on all of them alike instead of on whichever ran last.
bool run_rounds(const std::vector<const Installation *> &insts, const std::string &url, int pairs,
                std::vector<Pairs> *out) {
    const size_t n = insts.size();
    out->assign(n, Pairs{});
    // Warm the page cache and the server.
    for (const Installation *inst : insts) {
        if (timed_run({program_path(), "--config=" + inst->config}, 1) < 0) return false;
    }
    if (timed_run({"curl", "-s", "-o", "/dev/null", url}, 0) < 0) return false;
    for (int i = 0; i < pairs; ++i) {
        for (size_t k = 0; k < n; ++k) {
            size_t at = (k + static_cast<size_t>(i)) % n;
            if (!run_pair(*insts[at], url, i, &(*out)[at])) return false;
        }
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
        std::vector<Pairs> runs;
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
        } else if (timed_run({"sync"}, 0) < 0 ||
                   !run_rounds({&small, &large, &unbuilt}, server.url("master.dat"), pairs,
                               &runs)) {
            // The sync first: the 100,000 files just written are flushed
            // before the timing starts, not during it.
            fprintf(stderr, "a run failed or was not up to date (see %s/*/dorvinax.log)\n",
                    dir.c_str());
        } else {
            const Pairs &small_pairs = runs[0];
            const Pairs &large_pairs = runs[1];
            const Pairs &unbuilt_pairs = runs[2];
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
            // Growth: the large installation's run minus the small one's of
            // the same round, each less its own curl.
            std::vector<double> growths;
            for (size_t i = 0; i < small_pairs.above.size(); ++i) {
                growths.push_back(large_pairs.above[i] - small_pairs.above[i]);
            }
            double growth = median(growths) * 1e3;
            printf("  above curl            : %.2f ms small, %.2f ms large (target <= %.1f)\n",
                   above, above_large, kTargetAboveCurlMs);
            printf("  growth with 50k files : %.2f ms, median per round (target <= %.1f)\n", growth,
                   kTargetGrowthMs);
            double load[3] = {0, 0, 0};
            if (getloadavg(load, 3) == 3) {
                printf("  load average          : %.2f %.2f %.2f\n", load[0], load[1], load[2]);
            }
            bool pass = above <= kTargetAboveCurlMs && above_large <= kTargetAboveCurlMs &&
                        growth <= kTargetGrowthMs;
            printf("  %s\n", pass ? "PASS" : "FAIL");
            result = pass ? 0 : 1;
        }
    }
    remove_tree(dir);
    return result;
}
