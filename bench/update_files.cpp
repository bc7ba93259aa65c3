// Benchmark of an update of 1,000 changed files: the real program against the
// in-tree HTTP server (bench/httpd_nodelay.py on 127.0.0.1), paired with a
// batched shell doing the same work with the plain tools: one curl for the
// master file, index, information file and every packed file, sha256sum of
// the packed files, one gunzip, sha256sum of the unpacked files, cp of the
// old files into a backup and of the new ones into the installation.
//
// Usage: bench_update_files [PAIRS]   (default 5; DVX_BENCH_UPDATE_PAIRS also works;
// with DVX_BENCH_KEEP set the fixture is kept, for profiling)
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/program_runs.h"

namespace {

using namespace dvx_bench;

constexpr int kFiles = 1000;
// Against the shell that does the same work: it also flushes what it wrote
// and removes the downloads and backups, as the program does.
constexpr double kTargetRatio = 1.05;

std::string gzip(const std::string &data) {
    return dvx_test::gzip(data, Z_DEFAULT_COMPRESSION);
}

std::string sha256(const std::string &bytes) {
    return dvx_test::hex_digest(bytes, EVP_sha256());
}

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

// Text of about 8 KiB that differs per file and release, and packs as real
// program text does (about 3:1), not as noise or as zeros.
std::string content(int index, int release) {
    std::string text;
    unsigned x = 2463534242u ^ static_cast<unsigned>(index * 7919 + release);
    while (text.size() < 8192) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        char line[96];
        snprintf(line, sizeof(line), "release %d file %d entry %u value %u\n", release, index,
                 x % 97, x % 100003);
        text += line;
    }
    return text;
}

struct Fixture {
    std::string dir, source, pristine, install, work, shell, conf, script, script_sync;
};

std::string name_of(int i) {
    char name[32];
    snprintf(name, sizeof(name), "file%04d.dat", i);
    return name;
}

bool make_fixture(const HttpServer &server, Fixture *f) {
    f->source = f->dir + "/source";
    f->pristine = f->dir + "/pristine";
    f->install = f->dir + "/install";
    f->work = f->dir + "/work";
    f->shell = f->dir + "/shell";
    for (const std::string &d : {f->source + "/files", f->pristine}) {
        if (mkdir(d.c_str(), 0700) != 0) return false;
    }
    std::string entries, curl_config, packed_sums, file_sums;
    curl_config = "url = \"" + server.url("master.dat") + "\"\noutput = \"master.dat\"\n" +
                  "url = \"" + server.url("product.idx") + "\"\noutput = \"product.idx\"\n" +
                  "url = \"" + server.url("bench.info.gz") + "\"\noutput = \"bench.info.gz\"\n";
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = name_of(i);
        const std::string text = content(i, 2);
        const std::string packed = gzip(text);
        if (packed.empty() || !write_file(f->source + "/files/" + name + ".gz", packed) ||
            !write_file(f->pristine + "/" + name, content(i, 1))) {
            return false;
        }
        entries += dvx_test::file_element(name, packed, text);
        curl_config += "url = \"" + server.url("files/" + name + ".gz") + "\"\noutput = \"files/" +
                       name + ".gz\"\n";
        packed_sums += sha256(packed) + "  files/" + name + ".gz\n";
        file_sums += sha256(text) + "  files/" + name + "\n";
    }
    const std::string module = "<MODULE NAME=\"BENCH\">" + child("VERSION", "2.0.0.0") +
                               child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") +
                               child("SOURCE", "files") + entries + "</MODULE>";
    if (!write_file(f->source + "/bench.info.gz", gzip(dvx_test::info_document(module))) ||
        !write_file(f->source + "/product.idx",
                    with_md5_line("PRODUCTINFO=bench.info.gz\nUPDATEROOT=/\n")) ||
        !write_file(f->source + "/master.dat", with_md5_line("dorvinax benchmark release 2\n")) ||
        !write_file(f->pristine + "/master.dat", with_md5_line("dorvinax benchmark release 1\n"))) {
        return false;
    }
    f->conf = f->dir + "/dorvinax.conf";
    const std::string conf =
        run_config(f->install, server.url(""), f->work, f->dir + "/dorvinax.log");
    // The shell's share: the same transfers, checks and copies, each tool run
    // once over all files as a batch script would.
    const std::string script =
        "set -e\n"
        "cd \"$1\"\n"
        "curl -s -f --create-dirs -K curl.conf\n"
        "sha256sum --quiet -c packed.sha256\n"
        "gunzip -d bench.info.gz files/*.gz\n"
        "sha256sum --quiet -c files.sha256\n"
        "mkdir -p backup\n"
        "cp \"$2\"/file*.dat backup/\n"
        "cp files/*.dat \"$2\"/\n"
        "cp master.dat \"$2\"/master.dat\n";
    f->script = f->dir + "/batch.sh";
    // A second yardstick: the same, then what the updater does after the
    // copies and the shell leaves out: the flush that makes the installed
    // files survive a power cut before the journal goes, and the removal of
    // the downloads and the backups.
    f->script_sync = f->dir + "/batch_sync.sh";
    return write_file(f->conf, conf) && write_file(f->script, script) &&
           write_file(f->script_sync, script + "sync -f \"$2\"\nrm -rf files backup\n") &&
           write_file(f->dir + "/curl.conf", curl_config) &&
           write_file(f->dir + "/packed.sha256", packed_sums) &&
           write_file(f->dir + "/files.sha256", file_sums);
}

// The installation before the update, and empty work directories. The
// installation is on disk before either side starts, as an installed
// release is: a copy still in the page cache would let the shell's in-place
// overwrite drop the old data unwritten, where the updater keeps the old
// files as its backups and so flushes and later frees them. Both would then
// be timed against a fixture no machine has.
bool reset(const Fixture &f) {
    if (timed_run({"rm", "-rf", f.install, f.work, f.shell}, 0) < 0) return false;
    if (timed_run({"cp", "-a", f.pristine, f.install}, 0) < 0) return false;
    for (const std::string &d :
         {f.work, f.work + "/tmp", f.work + "/backup", f.work + "/cache", f.shell}) {
        if (mkdir(d.c_str(), 0700) != 0) return false;
    }
    for (const char *name : {"/curl.conf", "/packed.sha256", "/files.sha256"}) {
        if (timed_run({"cp", f.dir + name, f.shell + name}, 0) < 0) return false;
    }
    return timed_run({"sync", "-f", f.install}, 0) >= 0;
}

// Both ends must have installed the same bytes.
bool installed_right(const Fixture &f) {
    for (int i = 0; i < kFiles; i += 97) {
        const std::string path = f.install + "/" + name_of(i);
        FILE *in = fopen(path.c_str(), "rb");
        if (in == nullptr) return false;
        std::string bytes;
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
        fclose(in);
        if (bytes != content(i, 2)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int pairs = 5;
    const char *env = getenv("DVX_BENCH_UPDATE_PAIRS");
    if (argc > 1) {
        pairs = static_cast<int>(strtol(argv[1], nullptr, 10));
    } else if (env != nullptr) {
        pairs = static_cast<int>(strtol(env, nullptr, 10));
    }
    if (pairs < 1) pairs = 5;
    signal(SIGPIPE, SIG_IGN);

    char dir_template[] = "/tmp/dvx-bench-update-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 2;
    Fixture f;
    f.dir = dir_template;
    int result = 2;
    {
        HttpServer server;
        std::vector<double> ours, shell, ratio, ours_cpu, shell_cpu, synced, synced_ratio;
        bool ok = false;
        if (mkdir((f.dir + "/source").c_str(), 0700) != 0 || !server.start(f.dir + "/source")) {
            fprintf(stderr, "cannot start the HTTP server\n");
        } else if (!make_fixture(server, &f)) {
            fprintf(stderr, "cannot write the update source under %s\n", f.dir.c_str());
        } else {
            ok = true;
            for (int i = 0; i < pairs && ok; ++i) {
                double o = -1, s = -1, y = -1, oc = 0, sc = 0, yc = 0;
                ok = reset(f) &&
                     (s = timed_run({"bash", f.script, f.shell, f.install}, 0, nullptr, &sc)) > 0 &&
                     installed_right(f) && reset(f) &&
                     (y = timed_run({"bash", f.script_sync, f.shell, f.install}, 0, nullptr, &yc)) >
                         0 &&
                     installed_right(f) && reset(f) &&
                     (o = timed_run({program_path(), "--config=" + f.conf}, 0, nullptr, &oc)) > 0 &&
                     installed_right(f);
                if (!ok) break;
                ours.push_back(o);
                shell.push_back(s);
                ours_cpu.push_back(oc);
                shell_cpu.push_back(sc);
                ratio.push_back(o / s);
                synced.push_back(y);
                synced_ratio.push_back(o / y);
            }
            if (!ok) fprintf(stderr, "a run failed (see %s/dorvinax.log)\n", f.dir.c_str());
        }
        if (ok) {
            printf(
                "update_files: %d changed files of 8 KiB over HTTP from %s on 127.0.0.1, "
                "%d pairs, median [min .. max]\n",
                kFiles, HttpServer::kName, pairs);
            printf("  dorvinax      : %s wall, %s cpu\n", spread_ms(ours).c_str(),
                   spread_ms(ours_cpu).c_str());
            printf("  batched shell : %s wall, %s cpu\n", spread_ms(shell).c_str(),
                   spread_ms(shell_cpu).c_str());
            auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
            printf("  ratio ours/shell per pair : %.3f [%.3f .. %.3f] (no target: less work)\n",
                   median(ratio), *lo, *hi);
            printf("  ratio of cpu medians      : %.3f\n", median(ours_cpu) / median(shell_cpu));
            auto [slo, shi] = std::minmax_element(synced_ratio.begin(), synced_ratio.end());
            printf("  batched shell + sync -f + removal of downloads and backups : %s wall\n",
                   spread_ms(synced).c_str());
            const double r = median(synced_ratio);
            printf(
                "  ratio ours/(shell + sync + removal) per pair : %.3f [%.3f .. %.3f] "
                "(target <= %.2f)\n",
                r, *slo, *shi, kTargetRatio);
            bool pass = r <= kTargetRatio;
            printf("  %s\n", pass ? "PASS" : "FAIL");
            result = pass ? 0 : 1;
        }
    }
    if (getenv("DVX_BENCH_KEEP") != nullptr) {
        fprintf(stderr, "fixture kept in %s\n", f.dir.c_str());
    } else {
        remove_tree(f.dir);
    }
    return result;
}
