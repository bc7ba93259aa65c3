// Benchmark of a check over an information file of 20,000 modules that all
// depend on one (DEPEND): the real program against the in-tree HTTP server
// on 127.0.0.1, asked only whether an update is available (past the master
// file), so that the time is the loading and comparing of the modules, not
// their installation.
//
// Usage: bench_depend_modules [RUNS]   (default 5; DVX_BENCH_DEPEND_RUNS also works;
// with DVX_BENCH_KEEP set the fixture is kept, for profiling)
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/program_runs.h"

namespace {

using namespace dvx_bench;

constexpr int kModules = 20000;
// Loading is linear in the modules: the program's own work for a check of
// this size takes a fraction of a second, where a look-up per module through
// a list of the others took minutes.
constexpr double kTargetSeconds = 0.8;

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

// The information file: BASE and kModules modules that depend on it, each
// with one file.
std::string information_file() {
    const std::string digest = dvx_test::hex_digest("payload", EVP_sha256());
    const std::string kChecksums =
        "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" + digest + "\"/>" +
        "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" + digest + "\"/>";
    std::string body = "<MODULE NAME=\"BASE\">" + child("VERSION", "1.0.0.0") +
                       child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") + child("SOURCE", "base") +
                       "</MODULE>";
    for (int i = 0; i < kModules; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "MOD%05d", i);
        body += std::string("<MODULE NAME=\"") + name + "\">" + child("VERSION", "1.0.0.0") +
                child("DESTINATION", std::string("%INSTALL_DIR%/") + name + ";os=WINNTFAM") +
                child("SOURCE", name) + child("DEPEND", "BASE") + "<FILE>" +
                child("NAME", "f.dat") + child("OS", "WINNTFAM") + child("ZIPSIZE", "20") +
                kChecksums + "</FILE></MODULE>\n";
    }
    return dvx_test::info_document(body);
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 5;
    const char *env = getenv("DVX_BENCH_DEPEND_RUNS");
    if (argc > 1) {
        runs = static_cast<int>(strtol(argv[1], nullptr, 10));
    } else if (env != nullptr) {
        runs = static_cast<int>(strtol(env, nullptr, 10));
    }
    if (runs < 1) runs = 5;
    signal(SIGPIPE, SIG_IGN);

    char dir_template[] = "/tmp/dvx-bench-depend-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    const std::string dir = dir_template;
    const std::string source = dir + "/source";
    const std::string work = dir + "/work";
    int result = 2;
    {
        HttpServer server;
        std::vector<double> wall, user, sys;
        const std::string conf = dir + "/dorvinax.conf";
        bool ok = mkdir(source.c_str(), 0700) == 0 && server.start(source);
        if (!ok) {
            fprintf(stderr, "cannot start the HTTP server\n");
        } else {
            const std::string info = information_file();
            ok = write_file(source + "/depend.info.gz", dvx_test::gzip(info, Z_BEST_SPEED)) &&
                 write_file(source + "/product.idx",
                            with_md5_line("PRODUCTINFO=depend.info.gz\nUPDATEROOT=/\n")) &&
                 write_file(source + "/master.dat", with_md5_line("depend benchmark\n")) &&
                 write_file(conf, run_config(dir + "/install", server.url(""), work,
                                             dir + "/dorvinax.log"));
            if (!ok) fprintf(stderr, "cannot write the update source under %s\n", dir.c_str());
            for (int i = 0; i < runs && ok; ++i) {
                // A fresh installation each time: nothing cached, every module new.
                ok = timed_run({"rm", "-rf", dir + "/install", work}, 0) >= 0 &&
                     mkdir((dir + "/install").c_str(), 0755) == 0;
                double w = 0, u = 0, y = 0;
                // The module cache writes a file per module: that file system
                // work (system time, and wall time on a slow disk) is not the
                // loading this benchmark is about, so the user time is judged.
                w = ok ? timed_run({program_path(), "--config=" + conf,
                                    "--check-if-update-available", "--skip-master-file"},
                                   0, nullptr, nullptr, &u, &y)
                       : -1;
                ok = w > 0;
                if (!ok) fprintf(stderr, "a run failed (see %s/dorvinax.log)\n", dir.c_str());
                wall.push_back(w);
                user.push_back(u);
                sys.push_back(y);
            }
        }
        if (ok) {
            double m = median(user);
            printf(
                "depend_modules: a check of %d modules that all depend on one, over HTTP from "
                "%s on 127.0.0.1, %d runs, median [min .. max]\n",
                kModules, HttpServer::kName, runs);
            printf("  dorvinax user cpu : %s (target <= %.0f ms)\n", spread_ms(user).c_str(),
                   kTargetSeconds * 1000);
            printf("  system cpu        : %s (the module cache's %d files: depends on the disk)\n",
                   spread_ms(sys).c_str(), kModules);
            printf("  wall              : %s (depends on the disk)\n", spread_ms(wall).c_str());
            bool pass = m <= kTargetSeconds;
            printf("  %s\n", pass ? "PASS" : "FAIL");
            result = pass ? 0 : 1;
        }
    }
    if (getenv("DVX_BENCH_KEEP") != nullptr) {
        fprintf(stderr, "fixture kept in %s\n", dir.c_str());
    } else {
        remove_tree(dir);
    }
    return result;
}
