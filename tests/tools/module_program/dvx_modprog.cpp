// Module program for the tests that run the real updater, called as
// "dvx_modprog PHASE MODULE". It appends "PHASE-MODULE" as one line to the
// file named by DVX_MODPROG_LOG, then:
//   DVX_MODPROG_FAIL=PHASE-MODULE   ends with exit code 7;
//   DVX_MODPROG_BLOCK=PHASE-MODULE  writes its process id to the file named
//                                   by DVX_MODPROG_BLOCK_FILE and waits until
//                                   that name + ".go" exists (then ends with
//                                   0) or it is killed (at most two minutes);
// otherwise it ends with 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void append(const char *path, const std::string &line) {
    if (path == nullptr || path[0] == '\0') return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    fsync(fd);
    close(fd);
}

bool is(const char *variable, const std::string &tag) {
    const char *value = std::getenv(variable);
    return value != nullptr && tag == value;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    std::string tag = std::string(argv[1]) + "-" + argv[2];
    append(std::getenv("DVX_MODPROG_LOG"), tag + "\n");
    if (is("DVX_MODPROG_FAIL", tag)) return 7;
    if (is("DVX_MODPROG_BLOCK", tag)) {
        const char *file = std::getenv("DVX_MODPROG_BLOCK_FILE");
        std::string pid = std::to_string(getpid()) + "\n";
        std::string part = std::string(file != nullptr ? file : "") + ".part";
        if (file != nullptr) {
            append(part.c_str(), pid);
            rename(part.c_str(), file);
        }
        std::string go = std::string(file != nullptr ? file : "") + ".go";
        for (int i = 0; i < 1200; ++i) {
            if (access(go.c_str(), F_OK) == 0) return 0;
            usleep(100000);
        }
        return 3;
    }
    return 0;
}
