// Runs a helper program of the tests to its end: the fixture signer above all.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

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

#ifdef DVX_SIGNER_PATH
// The fixture signer (see `dvx_signer --help`).
inline int run_signer(const std::vector<std::string> &args) {
    return run_program(DVX_SIGNER_PATH, args);
}
#endif

}  // namespace dvx_test
