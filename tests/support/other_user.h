// Acting as another user in a test that runs as root: uid and gid 65534,
// in a child process, so that the test itself stays root.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace dvx_test {

// The other user (and group) of the trust tests.
inline constexpr uid_t kOtherUser = 65534;

// Runs fn in a child process as the other user, without supplementary
// groups; whether it succeeded.
inline bool as_other_user(const std::function<bool()> &fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
            _exit(120);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace dvx_test
