// Runs a program of the tests to its end: the fixture signer above all, and
// the built updater with what it printed kept for the test to read.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.h"

extern char **environ;

namespace dvx_test {

// The program's exit status, or -1 when it could not run or did not exit.
inline int run_program(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How a run ended and what it printed on stdout and stderr together.
struct ProgramRun {
    int status = -1;  // the exit status, or -1 when it could not run or did not exit
    std::string out;
};

// Runs argv (the program first) with stdout and stderr into out_path, which
// is kept for a failure to be looked at.
inline ProgramRun run_program_output(std::vector<std::string> args, const std::string &out_path) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ProgramRun r;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = file_or_missing(out_path);
    return r;
}

// A UTF-16LE log after its byte order mark as plain text: the updater's log
// texts are ASCII, so the characters of other ranges are left out.
inline std::string log_ascii(const std::string &path) {
    std::string raw = file_or_missing(path), out;
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
        if (raw[i + 1] == 0) out.push_back(raw[i]);
    return out;
}

// The arguments of an update of the installation install from the server
// at url, with its configuration as config names it ("--no-config" or
// "--config=..."), its work directories below dir/work and its log in
// dir/dorvinax.log; extra follows.
inline std::vector<std::string> updater_args(const std::string &config, const std::string &install,
                                             const std::string &url, const TempDir &dir,
                                             const std::vector<std::string> &extra) {
    std::vector<std::string> args = {config,
                                     "--install-dir=" + install,
                                     "--internet-srvs=" + url,
                                     "--master-file=master.dat",
                                     "--product-file=product.idx",
                                     "--temp-dir=" + dir.file("work/tmp"),
                                     "--backup-dir=" + dir.file("work/backup"),
                                     "--cache-dir=" + dir.file("work/cache"),
                                     "--log-file=" + dir.file("dorvinax.log")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The updater program run with updater_args, its output in dir/program.out.
inline ProgramRun run_updater(const std::string &program, const std::string &config,
                              const std::string &install, const std::string &url,
                              const TempDir &dir, const std::vector<std::string> &extra) {
    std::vector<std::string> args = {program};
    std::vector<std::string> rest = updater_args(config, install, url, dir, extra);
    args.insert(args.end(), rest.begin(), rest.end());
    return run_program_output(args, dir.file("program.out"));
}

#ifdef DVX_SIGNER_PATH
// The fixture signer (see `dvx_signer --help`).
inline int run_signer(const std::vector<std::string> &args) {
    return run_program(DVX_SIGNER_PATH, args);
}
#endif

}  // namespace dvx_test
