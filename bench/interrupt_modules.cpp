// Benchmark of how promptly SIGTERM ends a run over a million modules: the
// real program against the in-tree HTTP server on 127.0.0.1, two
// information files of half a million compared modules each, a fresh
// installation every time, and the signal sent at several moments of the
// run (loading, the reload of the full comparison, the comparison and the
// commit of the module cache). The figure is the time from the signal to
// the program's end.
//
// Usage: bench_interrupt_modules [RUNS]   (default 3 per moment;
// DVX_BENCH_SIGNAL_AT=1,2.5 sends the signal at other moments, in seconds)
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/program_runs.h"

namespace {

using namespace dvx_bench;

constexpr int kFiles = 2;
constexpr int kPerFile = 500000;
constexpr double kTargetSeconds = 2.0;
// A run that outlives the signal by this much is killed and counted so.
constexpr double kGiveUpSeconds = 60.0;

std::string information_file(int first) {
    std::string body;
    body.reserve(static_cast<size_t>(kPerFile) * 110);
    for (int i = 0; i < kPerFile; ++i) {
        body += "<MODULE NAME=\"M" + std::to_string(first + i) +
                "\"><VERSION value=\"1.0.0.0\"/><DESTINATION "
                "value=\"%INSTALL_DIR%;os=WINNTFAM\"/></MODULE>\n";
    }
    return dvx_test::info_document(body);
}

// Starts the program, signals it after delay seconds; the seconds from the
// signal to its end, or -1 when it ended before the signal or could not run.
double signal_to_end(const std::vector<std::string> &args, double delay) {
    pid_t pid = spawn_quiet(args);
    if (pid < 0) return -1;
    const double start = now_seconds();
    int status = 0;
    while (now_seconds() - start < delay) {
        if (waitpid(pid, &status, WNOHANG) == pid) return -1;
        usleep(5000);
    }
    kill(pid, SIGTERM);
    const double signalled = now_seconds();
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return now_seconds() - signalled;
        if (now_seconds() - signalled > kGiveUpSeconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return now_seconds() - signalled;
        }
        usleep(2000);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? static_cast<int>(strtol(argv[1], nullptr, 10)) : 3;
    if (runs < 1) runs = 3;
    signal(SIGPIPE, SIG_IGN);

    char dir_template[] = "/tmp/dvx-bench-interrupt-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    const std::string dir = dir_template;
    const std::string source = dir + "/source";
    const std::string conf = dir + "/dorvinax.conf";
    bool pass = true;
    {
        HttpServer server;
        std::string names;
        bool ok = mkdir(source.c_str(), 0700) == 0 && server.start(source);
        for (int f = 0; f < kFiles && ok; ++f) {
            const std::string name = "part" + std::to_string(f) + ".info.gz";
            ok = write_file(source + "/" + name,
                            dvx_test::gzip(information_file(f * kPerFile), Z_BEST_SPEED));
            names += (f == 0 ? "" : ",") + name;
        }
        ok = ok &&
             write_file(source + "/product.idx",
                        with_md5_line("PRODUCTINFO=" + names + "\nUPDATEROOT=/\n")) &&
             write_file(conf, run_config(dir + "/install", server.url(""), dir + "/work",
                                         dir + "/dorvinax.log"));
        if (!ok) {
            fprintf(stderr, "cannot set up the update source under %s\n", dir.c_str());
            pass = false;
        }
        printf(
            "interrupt_modules: SIGTERM into a run over %d compared modules (%d information "
            "files) from %s on 127.0.0.1, %d runs per moment; seconds from the signal to the "
            "end, median [min .. max]\n",
            kFiles * kPerFile, kFiles, HttpServer::kName, runs);
        const std::vector<std::string> args = {program_path(), "--config=" + conf,
                                               "--skip-master-file"};
        std::vector<double> delays = {2.0, 4.0, 6.0, 10.0};
        if (const char *list = getenv("DVX_BENCH_SIGNAL_AT")) {
            delays.clear();
            for (char *at = const_cast<char *>(list); *at != '\0';) {
                char *end = nullptr;
                double v = strtod(at, &end);
                if (end == at) break;
                delays.push_back(v);
                at = *end == ',' ? end + 1 : end;
            }
        }
        for (double delay : delays) {
            std::vector<double> ends;
            for (int i = 0; i < runs && ok; ++i) {
                ok = timed_run({"rm", "-rf", dir + "/install", dir + "/work"}, 0) >= 0 &&
                     mkdir((dir + "/install").c_str(), 0755) == 0;
                double end = ok ? signal_to_end(args, delay) : -1;
                if (end < 0) {
                    fprintf(stderr, "the run at %.0f s ended before the signal or did not run\n",
                            delay);
                    continue;
                }
                ends.push_back(end);
            }
            if (ends.empty()) continue;
            bool good = median(ends) <= kTargetSeconds;
            pass = pass && good;
            printf("  signal at %4.1f s: %s (target <= %.0f ms)  %s\n", delay,
                   spread_ms(ends).c_str(), kTargetSeconds * 1000, good ? "ok" : "FAIL");
        }
        pass = pass && ok;
    }
    printf("  %s\n", pass ? "PASS" : "FAIL");
    if (getenv("DVX_BENCH_KEEP") != nullptr) {
        fprintf(stderr, "fixture kept in %s\n", dir.c_str());
    } else {
        remove_tree(dir);
    }
    return pass ? 0 : 1;
}
