// A stand-in mail program for the sendmail transport's tests. It records its
// arguments, the descriptors it inherited beyond 0 to 2 and its standard
// input to the file named by FAKE_SENDMAIL_RECORD, then exits with the code
// in FAKE_SENDMAIL_EXIT (default 0). With FAKE_SENDMAIL_EARLY set it closes
// its standard input and exits without reading anything. A line holding a
// lone dot ends what it records unless -i or -oi is among its arguments.
//
// Record layout, lines ending in LF:
//   argc N, then N lines "arg <length> <bytes>"
//   fds <list of inherited descriptor numbers, blank-separated>
//   stdin <length>, then the bytes read
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    const char *exit_text = std::getenv("FAKE_SENDMAIL_EXIT");
    int code = exit_text != nullptr ? static_cast<int>(std::strtol(exit_text, nullptr, 10)) : 0;
    if (std::getenv("FAKE_SENDMAIL_EARLY") != nullptr) {
        close(0);
        return code;
    }

    std::string record = "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        record += "arg " + std::to_string(a.size()) + " " + a + "\n";
    }

    std::string fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
            if (fd > 2 && fd != own) fds += (fds.empty() ? "" : " ") + std::to_string(fd);
        }
        closedir(dir);
    }
    record += "fds " + fds + "\n";

    std::string input;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        input.append(buffer, static_cast<size_t>(n));
    }
    // Like a real sendmail, a line holding a lone dot ends the message unless
    // -i or -oi was given; the rest is read but not delivered.
    bool ignore_dots = false;
    for (int i = 1; i < argc; ++i)
        ignore_dots = ignore_dots || std::string(argv[i]) == "-i" || std::string(argv[i]) == "-oi";
    if (!ignore_dots) {
        for (size_t at = 0; at < input.size();) {
            size_t end = input.find('\n', at);
            std::string line = input.substr(at, end == std::string::npos ? end : end - at);
            if (line == "." || line == ".\r") {
                input.resize(at);
                break;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    record += "stdin " + std::to_string(input.size()) + "\n" + input;

    if (const char *path = std::getenv("FAKE_SENDMAIL_RECORD")) {
        FILE *f = std::fopen(path, "wb");
        if (f == nullptr) return 99;
        std::fwrite(record.data(), 1, record.size(), f);
        std::fclose(f);
    }
    return code;
}
