// Readers of /proc shared by the platform layer.
#include "platform/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

std::string procfs_read_small_file(const std::string &path, size_t max) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[512];
    while (out.size() < max) {
        size_t want = max - out.size() < sizeof buf ? max - out.size() : sizeof buf;
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

bool procfs_stat(long pid, ProcStat *out) {
    if (pid <= 0) return false;
    std::string text = procfs_read_small_file("/proc/" + std::to_string(pid) + "/stat", 1024);
    // The command name may hold blanks and parentheses: the fields follow
    // the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char *p = text.c_str() + close + 2;
    out->state = *p;
    ++p;
    // Fields after the state: ppid, group, session, tty, tpgid, flags,
    // minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime,
    // priority, nice, threads, itrealvalue, start time.
    long long fields[19] = {};
    for (long long &field : fields) {
        char *end = nullptr;
        errno = 0;
        field = std::strtoll(p, &end, 10);
        if (end == p || errno != 0) return false;
        p = end;
    }
    out->group = static_cast<long>(fields[1]);
    out->session = static_cast<long>(fields[2]);
    out->start = static_cast<unsigned long long>(fields[18]);
    return true;
}

int procfs_list(void *context, int (*visit)(void *context, long pid, const char *name)) {
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return errno != 0 ? errno : EIO;
    int status = 0;
    while (dirent *d = readdir(dir)) {
        // Only the all-digit names are processes.
        const char *name = d->d_name;
        if (*name < '0' || *name > '9') continue;
        char *end = nullptr;
        errno = 0;
        long pid = std::strtol(name, &end, 10);
        if (*end != '\0' || errno != 0 || pid <= 0) continue;
        status = visit(context, pid, name);
        if (status != 0) break;
    }
    closedir(dir);
    return status;
}
