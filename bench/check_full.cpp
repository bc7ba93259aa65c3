// The full check of an up-to-date installation by the real program against a
// local update source, side by side with `md5sum -c` over the same files, and
// the program's peak memory per catalogue entry and per byte of information
// file (measured between a small and a large installation).
//
// Usage: bench_check_full [FILES] [PAIRS] [KEEP_DIR]   (default 10000 files,
// 5 pairs; with KEEP_DIR the fixtures are written there and kept, for profiling)
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/program_runs.h"
#include "tests/support/fixture_bytes.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 4096;
constexpr size_t kFilesPerModule = 1000;
constexpr size_t kSmallFiles = 1000;
constexpr double kRunLimitSeconds = 300;
// The floor of the one-thread design and the catalogue tree: a regression
// goes past these, a quiet machine stays within them.
constexpr double kRatioTarget = 2.0;
constexpr double kKibPerEntryTarget = 1.8;
constexpr double kBytesPerInfoByteBound = 10;

using dvx_bench::median;
using dvx_bench::now_seconds;
using dvx_bench::own_peak_kib;
using dvx_bench::reset_own_peak;

std::string md5_hex(std::string_view bytes) {
    return dvx_test::hex_digest(bytes, EVP_md5());
}

bool write_file(const fs::path &path, const std::string &bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
}

// An installation of n files of 4 KiB in modules of 1000, the information
// file that describes it (indented, as servers write them), the master file
// and index, the configuration of a run, and the list `md5sum -c` reads.
struct Fixture {
    fs::path dir;
    size_t files = 0;
    size_t info_bytes = 0;

    fs::path conf() const { return dir / "dorvinax.conf"; }
    fs::path md5_list() const { return dir / "files.md5"; }

    bool make(const fs::path &where, size_t n) {
        dir = where;
        files = n;
        const fs::path install = dir / "install", source = dir / "source";
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UPDATE>\n";
        std::string list;
        std::vector<unsigned char> content(kFileBytes);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < n; ++i) {
            char module[32], name[32];
            std::snprintf(module, sizeof(module), "data%03zu", i / kFilesPerModule);
            std::snprintf(name, sizeof(name), "f%06zu.dat", i);
            if (i % kFilesPerModule == 0) {
                if (i != 0) xml += "  </MODULE>\n";
                std::string upper(module);
                for (char &c : upper) c = static_cast<char>(std::toupper(c));
                xml += "  <MODULE NAME=\"" + upper + "\">\n";
                xml += "    <VERSION value=\"1.0.0.0\"/>\n";
                xml += "    <DESTINATION value=\"%INSTALL_DIR%\\" + std::string(module) +
                       ";os=WINNTFAM\"/>\n";
                xml += "    <SOURCE value=\"" + std::string(module) + "\"/>\n";
            }
            for (size_t b = 0; b < kFileBytes; b += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(&content[b], &x, 8);
            }
            const fs::path file = install / module / name;
            if (!write_file(file, std::string(content.begin(), content.end()))) return false;
            const std::string md5 =
                md5_hex({reinterpret_cast<const char *>(content.data()), content.size()});
            const std::string zip_md5 = md5_hex(md5);
            xml += "    <FILE>\n";
            xml += "      <NAME value=\"" + std::string(name) + "\"/>\n";
            xml += "      <OS value=\"WINNTFAM\"/>\n";
            xml += "      <FILESIZE value=\"4096\"/>\n";
            xml += "      <ZIPSIZE value=\"4131\"/>\n";
            xml += "      <CHECKSUM type=\"ZIP\" algorithm=\"MD5\" value=\"" + zip_md5 + "\"/>\n";
            xml += "      <CHECKSUM type=\"FILE\" algorithm=\"MD5\" value=\"" + md5 + "\"/>\n";
            xml += "    </FILE>\n";
            list += md5 + "  " + file.string() + "\n";
        }
        xml += "  </MODULE>\n";
        xml += "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" +
               dvx_test::hex_digest(xml, EVP_sha256()) + "\"/>\n</UPDATE>\n";
        info_bytes = xml.size();
        const std::string packed = dvx_test::gzip(xml, 6);
        const fs::path work = dir / "work";
        const std::string conf_text =
            "install-dir=" + install.string() + "\ninternet-srvs=" + source.string() +
            "\nmaster-file=master.dat\nproduct-file=product.idx\nlocal-master-file=" +
            (install / "master.dat").string() + "\ntemp-dir=" + (work / "tmp").string() +
            "\nbackup-dir=" + (work / "backup").string() +
            "\ncache-dir=" + (work / "cache").string() +
            "\nlog-file=" + (dir / "dorvinax.log").string() + "\n";
        std::error_code ec;
        for (const char *sub : {"tmp", "backup", "cache"}) fs::create_directories(work / sub, ec);
        return !packed.empty() && write_file(source / "bench.info.gz", packed) &&
               write_file(source / "product.idx",
                          dvx_bench::with_md5_line("PRODUCTINFO=bench.info.gz\nUPDATEROOT=/\n")) &&
               write_file(source / "master.dat", dvx_bench::with_md5_line("bench release 1\n")) &&
               write_file(conf(), conf_text) && write_file(md5_list(), list);
    }
};

struct RunResult {
    bool ok = false;
    int status = -1;
    double seconds = 0;
    double cpu_seconds = 0;  // user and system time of the child
    long peak_kib = 0;
};

// One child with its output discarded; its wall time and peak resident size.
RunResult run(const std::vector<std::string> &args) {
    RunResult r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const double start = now_seconds();
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 || now_seconds() - start > kRunLimitSeconds) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            return r;
        }
        timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
    r.seconds = now_seconds() - start;
    r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.peak_kib = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.ok = true;
    return r;
}

const std::string kProgram = std::string(DVX_BINARY_DIR) + "/dorvinax";

// A check that compares every file: the master file is skipped, so the
// cached modules (all current) are compared file by file.
RunResult run_check(const Fixture &f) {
    return run({kProgram, "--config=" + f.conf().string(), "--skip-master-file"});
}

RunResult run_md5sum(const Fixture &f) {
    return run({"md5sum", "-c", "--status", f.md5_list().string()});
}

// The one-minute load average, or -1 when it cannot be read: pairs measured
// beside other work spread more, and the figures say how busy the machine was.
double load_average() {
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return -1;
    char line[128] = {};
    double value = -1;
    if (std::fgets(line, sizeof(line), f) != nullptr) value = std::strtod(line, nullptr);
    std::fclose(f);
    return value;
}

// The first run fills the module cache and the local master copy; the
// second warms the page cache. Both must find the installation up to date.
bool prepare(const Fixture &f) {
    RunResult first = run({kProgram, "--config=" + f.conf().string()});
    RunResult second = run_check(f);
    RunResult sums = run_md5sum(f);
    if (!first.ok || first.status != 1 || !second.ok || second.status != 1 || !sums.ok ||
        sums.status != 0) {
        std::fprintf(stderr, "fixture in %s: first run %d, check %d, md5sum %d\n", f.dir.c_str(),
                     first.status, second.status, sums.status);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    int pairs = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 5;
    if (files <= kSmallFiles || pairs < 1) {
        std::fprintf(stderr, "usage: %s [FILES > %zu] [PAIRS >= 1] [KEEP_DIR]\n", argv[0],
                     kSmallFiles);
        return 2;
    }
    char templ[] = "/tmp/dvx_bench_check_XXXXXX";
    const bool keep = argc > 3;
    if (!keep && mkdtemp(templ) == nullptr) return 2;
    const fs::path base(keep ? argv[3] : templ);
    Fixture small, large;
    if (!small.make(base / "small", kSmallFiles) || !large.make(base / "large", files) ||
        !prepare(small) || !prepare(large)) {
        std::fprintf(stderr, "cannot prepare the fixtures in %s\n", base.c_str());
        return 2;
    }

    // A spawned child starts in this process's memory, and the kernel takes
    // this process's peak at the exec for the child's: the fixtures' texts
    // are given back and the peak is set back to what is resident now.
    malloc_trim(0);
    if (!reset_own_peak()) {
        std::fprintf(stderr, "cannot reset this process's peak: the child peaks may be its own\n");
    }
    const long own_kib = own_peak_kib();
    std::printf("full check of an up-to-date installation: %zu files of 4 KiB, MD5 records\n",
                files);
    std::vector<double> ours, yard, ratios, cpu_ratios;
    std::vector<double> peaks_large;
    bool failed = false;
    const double load_before = load_average();
    for (int i = 0; i < pairs; ++i) {
        RunResult a = run_check(large);
        RunResult b = run_md5sum(large);
        if (!a.ok || a.status != 1 || !b.ok || b.status != 0) {
            std::fprintf(stderr, "pair %d: check status %d, md5sum status %d\n", i + 1, a.status,
                         b.status);
            failed = true;
            break;
        }
        ours.push_back(a.seconds);
        yard.push_back(b.seconds);
        ratios.push_back(a.seconds / b.seconds);
        cpu_ratios.push_back(a.cpu_seconds / b.cpu_seconds);
        peaks_large.push_back(static_cast<double>(a.peak_kib));
        std::printf(
            "  pair %d: dorvinax %.3f s (cpu %.3f)  md5sum -c %.3f s (cpu %.3f)  ratio %.2f "
            "(cpu %.2f)  peak %ld KiB\n",
            i + 1, a.seconds, a.cpu_seconds, b.seconds, b.cpu_seconds, a.seconds / b.seconds,
            a.cpu_seconds / b.cpu_seconds, a.peak_kib);
    }
    const double load_after = load_average();
    std::vector<double> peaks_small;
    for (int i = 0; i < 3 && !failed; ++i) {
        RunResult s = run_check(small);
        if (!s.ok || s.status != 1) failed = true;
        peaks_small.push_back(static_cast<double>(s.peak_kib));
    }
    std::error_code ec;
    if (!keep) fs::remove_all(base, ec);
    if (failed) {
        std::printf("  FAIL (a run did not find the installation up to date)\n");
        return 1;
    }

    const double ratio = median(ratios);
    std::printf("  machine load (1-minute average) %.2f before the pairs, %.2f after, %ld cpus\n",
                load_before, load_after, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  median of %d pairs: dorvinax %.3f s (%.3f-%.3f)  md5sum -c %.3f s (%.3f-%.3f)\n",
                pairs, median(ours), *std::min_element(ours.begin(), ours.end()),
                *std::max_element(ours.begin(), ours.end()), median(yard),
                *std::min_element(yard.begin(), yard.end()),
                *std::max_element(yard.begin(), yard.end()));
    std::printf("  ratio %.2f (%.2f-%.2f), need <= %.1f; cpu time ratio %.2f (%.2f-%.2f)\n", ratio,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), kRatioTarget, median(cpu_ratios),
                *std::min_element(cpu_ratios.begin(), cpu_ratios.end()),
                *std::max_element(cpu_ratios.begin(), cpu_ratios.end()));

    const double small_kib = median(peaks_small), large_kib = median(peaks_large);
    const double growth_kib = large_kib - small_kib;
    const double per_entry = growth_kib / static_cast<double>(files - kSmallFiles);
    const double per_info_byte =
        growth_kib * 1024 / static_cast<double>(large.info_bytes - small.info_bytes);
    std::printf(
        "  peak resident: %zu files %.0f KiB, %zu files %.0f KiB (this process's peak: %ld KiB)\n",
        kSmallFiles, small_kib, files, large_kib, own_kib);
    std::printf("  memory per catalogue entry %.2f KiB, need <= %.1f\n", per_entry,
                kKibPerEntryTarget);
    std::printf("  memory per byte of information file %.2f (%zu-byte file), need < %.0f\n",
                per_info_byte, large.info_bytes, kBytesPerInfoByteBound);
    // A peak no higher than this process's own size may be this process's.
    if (small_kib <= static_cast<double>(own_kib)) {
        std::printf("  the peaks are not the program's own: this process is as large\n");
        failed = true;
    }
    const bool ok = !failed && ratio <= kRatioTarget && per_entry <= kKibPerEntryTarget &&
                    per_info_byte < kBytesPerInfoByteBound;
    std::printf("  %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
