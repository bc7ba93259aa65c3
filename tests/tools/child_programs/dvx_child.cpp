// Child program for the runner tests. With DVX_CHILD_ARGS_FILE set it only
// writes its argument vector there ("length:bytes" per line) and exits 0.
// Otherwise its arguments are actions, run in order:
//   out TEXT / err TEXT   write TEXT to stdout / stderr (\r \n \t \0 \\ \xHH decoded)
//   repeat N TEXT         write TEXT (decoded) N times to stdout
//   pid                   print "pid=N"
//   sleep MS              sleep MS milliseconds
//   exit CODE             end with CODE
//   signal N              kill itself with signal N
//   huge BYTES            write BYTES pattern bytes, blocks alternating
//                         between stdout and stderr (see pattern_byte)
//   fds                   print "fds=0,1,2" (open descriptors),
//                         "stdin=TARGET" (what descriptor 0 is) and
//                         "fdN=TARGET" for each descriptor N above 2
//   stdin                 print "stdin_bytes=N" after reading stdin to its end
//   sigpipe               print "sigpipe=default" or "sigpipe=ignored"
//   env NAME              print "NAME=value" or "NAME unset"
//   close-out             close stdout and stderr
//   holder MS             start a copy of itself that sleeps MS with the same
//                         stdout and stderr, print "holder=PID", go on
//   touch FILE            create FILE
//   append FILE TEXT      append TEXT (\r \n \t \\ decoded) to FILE
// Every write goes straight to the descriptor, so the order of the two
// streams is the order of the actions.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char **environ;

namespace {

void write_all(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string decode(const char *text) {
    std::string out;
    for (const char *p = text; *p != 0; ++p) {
        if (*p == '\\' && p[1] == 'x' && std::isxdigit(static_cast<unsigned char>(p[2])) &&
            std::isxdigit(static_cast<unsigned char>(p[3]))) {
            const char hex[3] = {p[2], p[3], 0};
            out += static_cast<char>(std::strtol(hex, nullptr, 16));
            p += 3;
        } else if (*p == '\\' && p[1] != 0 && std::strchr("rnt0\\", p[1]) != nullptr) {
            ++p;
            out += *p == 'r' ? '\r' : *p == 'n' ? '\n' : *p == 't' ? '\t' : *p == '0' ? '\0' : '\\';
        } else {
            out += *p;
        }
    }
    return out;
}

// The byte at position i of the huge output; the tests compute the same.
char pattern_byte(size_t i) {
    return static_cast<char>('A' + (i * 7 + i / 4093) % 26);
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int write_args(const char *path, int argc, char **argv) {
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return 2;
    for (int i = 0; i < argc; ++i) {
        std::fprintf(f, "%zu:", std::strlen(argv[i]));
        std::fwrite(argv[i], 1, std::strlen(argv[i]), f);
        std::fputc('\n', f);
    }
    return std::fclose(f) == 0 ? 0 : 2;
}

void list_fds() {
    std::string list;
    DIR *d = opendir("/proc/self/fd");
    if (d != nullptr) {
        std::vector<int> fds;
        for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
            if (fd != dirfd(d)) fds.push_back(fd);
        }
        closedir(d);
        for (size_t i = 0; i < fds.size(); ++i) {
            for (size_t j = i + 1; j < fds.size(); ++j)
                if (fds[j] < fds[i]) std::swap(fds[i], fds[j]);
            if (!list.empty()) list += ',';
            list += std::to_string(fds[i]);
        }
    }
    auto target_of = [](int fd) {
        char target[256] = {0};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0)
            std::snprintf(target, sizeof target, "closed");
        return std::string(target);
    };
    std::string above;
    for (size_t from = 0; from < list.size();) {
        size_t comma = list.find(',', from);
        const int fd = std::stoi(list.substr(from, comma - from));
        if (fd > 2) above += "fd" + std::to_string(fd) + "=" + target_of(fd) + "\n";
        from = comma == std::string::npos ? list.size() : comma + 1;
    }
    write_all(1, "fds=" + list + "\nstdin=" + target_of(0) + "\n" + above);
}

}  // namespace

int main(int argc, char **argv) {
    const char *args_file = std::getenv("DVX_CHILD_ARGS_FILE");
    if (args_file != nullptr && *args_file != 0) return write_args(args_file, argc, argv);

    for (int i = 1; i < argc; ++i) {
        std::string action = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : "";
        if (action == "out") {
            write_all(1, decode(value));
            ++i;
        } else if (action == "repeat") {
            const std::string text = decode(i + 2 < argc ? argv[i + 2] : "");
            unsigned long long count = std::strtoull(value, nullptr, 10);
            std::string block;
            for (unsigned long long k = 0; k < count; ++k) {
                block += text;
                if (block.size() >= 65536 || k + 1 == count) {
                    write_all(1, block);
                    block.clear();
                }
            }
            i += 2;
        } else if (action == "err") {
            write_all(2, decode(value));
            ++i;
        } else if (action == "pid") {
            write_all(1, "pid=" + std::to_string(getpid()) + "\n");
        } else if (action == "sleep") {
            sleep_ms(std::strtol(value, nullptr, 10));
            ++i;
        } else if (action == "exit") {
            _exit(static_cast<int>(std::strtol(value, nullptr, 10)));
        } else if (action == "signal") {
            kill(getpid(), static_cast<int>(std::strtol(value, nullptr, 10)));
            ++i;
        } else if (action == "huge") {
            size_t total = std::strtoull(value, nullptr, 10);
            std::string block;
            size_t pos = 0;
            int k = 0;
            while (pos < total) {
                size_t n = total - pos < 4093 ? total - pos : 4093;
                block.resize(n);
                for (size_t j = 0; j < n; ++j) block[j] = pattern_byte(pos + j);
                write_all(k++ % 2 == 0 ? 1 : 2, block);
                pos += n;
            }
            ++i;
        } else if (action == "fds") {
            list_fds();
        } else if (action == "stdin") {
            char buf[256];
            size_t total = 0;
            ssize_t n;
            while ((n = read(0, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
            write_all(1, "stdin_bytes=" + std::to_string(total) + "\n");
        } else if (action == "sigpipe") {
            struct sigaction sa;
            sigaction(SIGPIPE, nullptr, &sa);
            write_all(1, std::string("sigpipe=") +
                             (sa.sa_handler == SIG_IGN ? "ignored" : "default") + "\n");
        } else if (action == "env") {
            const char *v = std::getenv(value);
            write_all(1,
                      std::string(value) + (v != nullptr ? std::string("=") + v : " unset") + "\n");
            ++i;
        } else if (action == "close-out") {
            close(1);
            close(2);
        } else if (action == "holder") {
            std::string self = "/proc/self/exe";
            char *child_argv[] = {argv[0], const_cast<char *>("sleep"), const_cast<char *>(value),
                                  nullptr};
            pid_t pid = 0;
            if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, child_argv, environ) == 0)
                write_all(1, "holder=" + std::to_string(pid) + "\n");
            ++i;
        } else if (action == "append") {
            const char *text = i + 2 < argc ? argv[i + 2] : "";
            int fd = open(value, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                write_all(fd, decode(text));
                close(fd);
            }
            i += 2;
        } else if (action == "touch") {
            int fd = open(value, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) close(fd);
            ++i;
        } else {
            write_all(2, "dvx_child: unknown action " + action + "\n");
            return 99;
        }
    }
    return 0;
}
