// Module program for the tests that run the real updater, called as
// "dvx_modprog PHASE MODULE". It appends "PHASE-MODULE" as one line to the
// file named by DVX_MODPROG_LOG, then:
//   DVX_MODPROG_FAIL=PHASE-MODULE   ends with exit code 7 (having removed
//                                   the file named by DVX_MODPROG_FAIL_UNLINK
//                                   when that is set);
//   DVX_MODPROG_BLOCK=PHASE-MODULE  writes its process id to the file named
//                                   by DVX_MODPROG_BLOCK_FILE and waits until
//                                   that name + ".go" exists (then ends with
//                                   0) or it is killed (at most two minutes);
//   DVX_MODPROG_NOTE_TERM=1         a blocked program that gets SIGTERM
//                                   appends "TERM-PHASE-MODULE" to the log
//                                   before it ends;
//   DVX_MODPROG_CHILDREN=PHASE-MODULE first starts two children in its
//                                   process group and writes their ids
//                                   ("IGNORING NOTING") to the file named by
//                                   DVX_MODPROG_CHILDREN_FILE: one ignores
//                                   SIGTERM, the other appends "TERM" to that
//                                   name + ".term" when SIGTERM comes (after
//                                   DVX_MODPROG_TERM_DELAY_MS milliseconds of
//                                   cleaning up, when that is set); both
//                                   wait at most two minutes;
// otherwise it ends with 0. With DVX_MODPROG_ENV_FILE it first appends to
// that file what it inherited from the updater: one line per environment
// variable of the run ("PHASE-MODULE var NAME", for DORVINAX_RUN_*) and one
// per open descriptor above 2 ("PHASE-MODULE fd N TARGET").
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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

void record_inheritance(const char *path, const std::string &tag) {
    if (path == nullptr || path[0] == '\0') return;
    std::string lines;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.rfind("DORVINAX_RUN_", 0) == 0)
            lines += tag + " var " + entry.substr(0, entry.find('=')) + "\n";
    }
    DIR *dir = opendir("/proc/self/fd");
    if (dir != nullptr) {
        for (dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
            if (fd <= 2 || fd == dirfd(dir)) continue;
            char target[4096] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            lines += tag + " fd " + e->d_name + " " + (n > 0 ? std::string(target, n) : "?") + "\n";
        }
        closedir(dir);
    }
    append(path, lines);
}

// What the SIGTERM handlers write, prepared before they are installed.
std::string g_term_path;
std::string g_term_line;
useconds_t g_term_delay_us = 0;

void note_term(int) {
    if (g_term_delay_us > 0) usleep(g_term_delay_us);
    int fd = open(g_term_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, g_term_line.data(), g_term_line.size());
        (void)n;
        fsync(fd);
        close(fd);
    }
    _exit(143);
}

void wait_two_minutes() {
    for (int i = 0; i < 1200; ++i) usleep(100000);
}

// A child in this program's group, its output going nowhere. It is
// returned once its SIGTERM disposition is set, so that whoever learns its
// process id may signal it at once.
pid_t start_child(bool ignore_term, const std::string &term_file) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        char byte = 0;
        while (pid > 0 && read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        return pid;
    }
    close(ready[0]);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    if (ignore_term) {
        signal(SIGTERM, SIG_IGN);
    } else {
        g_term_path = term_file;
        g_term_line = "TERM\n";
        const char *delay = std::getenv("DVX_MODPROG_TERM_DELAY_MS");
        if (delay != nullptr)
            g_term_delay_us = static_cast<useconds_t>(std::strtol(delay, nullptr, 10)) * 1000;
        signal(SIGTERM, note_term);
    }
    ssize_t n = write(ready[1], "", 1);
    (void)n;
    close(ready[1]);
    wait_two_minutes();
    _exit(0);
}

void start_children(const char *file) {
    if (file == nullptr || file[0] == '\0') return;
    std::string term = std::string(file) + ".term";
    pid_t ignoring = start_child(true, term);
    pid_t noting = start_child(false, term);
    std::string part = std::string(file) + ".part";
    append(part.c_str(), std::to_string(ignoring) + " " + std::to_string(noting) + "\n");
    rename(part.c_str(), file);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    std::string tag = std::string(argv[1]) + "-" + argv[2];
    record_inheritance(std::getenv("DVX_MODPROG_ENV_FILE"), tag);
    append(std::getenv("DVX_MODPROG_LOG"), tag + "\n");
    if (is("DVX_MODPROG_FAIL", tag)) {
        const char *doomed = std::getenv("DVX_MODPROG_FAIL_UNLINK");
        if (doomed != nullptr && doomed[0] != '\0') unlink(doomed);
        return 7;
    }
    if (is("DVX_MODPROG_CHILDREN", tag)) start_children(std::getenv("DVX_MODPROG_CHILDREN_FILE"));
    if (is("DVX_MODPROG_BLOCK", tag)) {
        const char *log = std::getenv("DVX_MODPROG_LOG");
        const char *note = std::getenv("DVX_MODPROG_NOTE_TERM");
        if (log != nullptr && note != nullptr && note[0] != '\0') {
            g_term_path = log;
            g_term_line = "TERM-" + tag + "\n";
            signal(SIGTERM, note_term);
        }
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
