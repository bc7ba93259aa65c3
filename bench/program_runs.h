// Helpers of the benchmarks that time whole programs: the in-tree HTTP server
// on 127.0.0.1, spawned programs timed to their exit, medians over pairs, and
// the files of a small update source (those need tests/support/fixture_bytes.cpp
// linked in: bench/CMakeLists.txt).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"

extern char **environ;

namespace dvx_bench {

inline double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An in-tree HTTP server serving root, killed when the holder goes: by
// default bench/httpd_nodelay.py, the test server with Nagle's algorithm off;
// `script` names another, relative to the source tree.
struct HttpServer {
    pid_t pid = -1;
    int to_child = -1;
    int port = 0;

    // The default server, as the reports name it.
    static constexpr const char *kName = "tests/servers/httpd.py with TCP_NODELAY";

    bool start(const std::string &root, const char *script_path = "bench/httpd_nodelay.py") {
        std::string script = std::string(DVX_SOURCE_DIR) + "/" + script_path;
        int in_pipe[2], out_pipe[2];
        if (pipe(in_pipe) != 0) return false;
        if (pipe(out_pipe) != 0) {
            close(in_pipe[0]);
            close(in_pipe[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
        std::vector<std::string> args = {"/usr/bin/python3", script,     "--root", root,
                                         "--bind",           "127.0.0.1"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in_pipe[0]);
        close(out_pipe[1]);
        to_child = in_pipe[1];
        if (rc != 0) {
            pid = -1;
            close(out_pipe[0]);
            return false;
        }
        std::string line;
        char c = 0;
        while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
        close(out_pipe[0]);
        char *end = nullptr;
        long v = strtol(line.c_str(), &end, 10);
        port = (end != line.c_str() && v > 0 && v < 65536) ? static_cast<int>(v) : 0;
        return port > 0;
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    ~HttpServer() {
        if (to_child >= 0) close(to_child);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts a program (looked up in PATH) with its output thrown away, in
// directory when given; its process id, or -1 when it could not start.
inline pid_t spawn_quiet(const std::vector<std::string> &args, const char *directory = nullptr) {
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (directory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, directory);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The configuration of a run that installs into install from the server at
// url, with its work directories below work and its log at log.
inline std::string run_config(const std::string &install, const std::string &url,
                              const std::string &work, const std::string &log) {
    return "install-dir=" + install + "\ninternet-srvs=" + url +
           "\nmaster-file=master.dat\nproduct-file=product.idx\nlocal-master-file=" + install +
           "/master.dat\ntemp-dir=" + work + "/tmp\nbackup-dir=" + work +
           "/backup\ncache-dir=" + work + "/cache\nlog-file=" + log + "\n";
}

// Runs a program to its end with its output thrown away; the wall time in
// seconds, or -1 when it could not run or its exit status was not `expect`.
// *cpu, when given, gets the user and system time of the program and of the
// children it waited for: on a machine that others share, the steadier figure.
// *user and *sys, when given, get the two parts of that time apart.
inline double timed_run(const std::vector<std::string> &args, int expect,
                        const char *directory = nullptr, double *cpu = nullptr,
                        double *user = nullptr, double *sys = nullptr) {
    double start = now_seconds();
    pid_t pid = spawn_quiet(args, directory);
    if (pid < 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    double elapsed = now_seconds() - start;
    if (cpu != nullptr) {
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    if (user != nullptr) {
        *user = static_cast<double>(usage.ru_utime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    }
    if (sys != nullptr) {
        *sys = static_cast<double>(usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != (expect & 0xff)) return -1;
    return elapsed;
}

// A size in KiB that /proc/self/status gives under key ("VmRSS", "VmHWM"),
// or -1 when unreadable.
inline long own_status_kib(const char *key) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// This process's peak resident size in KiB (VmHWM), or -1 when unreadable.
inline long own_peak_kib() {
    return own_status_kib("VmHWM");
}

// Starts this process's peak resident size afresh from what is resident
// now; false when the kernel would not (the peak then stays the process's
// so far: larger, never smaller).
inline bool reset_own_peak() {
    std::FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [min .. max]" of values given in seconds, printed in milliseconds.
inline std::string spread_ms(const std::vector<double> &v) {
    if (v.empty()) return "-";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char text[96];
    snprintf(text, sizeof(text), "%7.2f ms [%6.2f .. %6.2f]", median(v) * 1e3, *lo * 1e3,
             *hi * 1e3);
    return text;
}

// Master files and indexes end with an MD5 line over every byte before it.
using dvx_test::with_md5_line;

inline bool write_file(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
}

// The program under test, beside its message catalogue in the build tree;
// DVX_BENCH_PROGRAM names another build's program, to compare two builds.
inline std::string program_path() {
    const char *other = getenv("DVX_BENCH_PROGRAM");
    if (other != nullptr && other[0] != '\0') return other;
    return std::string(DVX_BINARY_DIR) + "/dorvinax";
}

// Removes a benchmark's scratch directory.
inline void remove_tree(const std::string &dir) {
    if (dir.size() < 10 || dir.compare(0, 5, "/tmp/") != 0) return;
    timed_run({"rm", "-rf", dir}, 0);
}

}  // namespace dvx_bench
