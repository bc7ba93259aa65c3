// The running module program's record in the installation's lock file, and
// the end of a program that a dead updater left behind.
#include "platform/progrecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char kTag[] = "program ";
// The lock file is a line or two; anything longer is not ours.
constexpr size_t kMaxFile = 512;
// How long a group that got SIGKILL may take to be gone.
constexpr int kKillWaitMs = 5000;
constexpr int kPollMs = 20;

struct Record {
    long group = 0;
    long session = 0;
    unsigned long long start = 0;
    std::string boot;
};

bool read_all(int fd, std::string *text) {
    char buf[kMaxFile + 1];
    ssize_t n;
    do {
        n = pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) > kMaxFile) return false;
    text->assign(buf, static_cast<size_t>(n));
    return true;
}

// The holder's line, its line feed included (one is added when missing).
std::string holder_line(const std::string &text) {
    size_t end = text.find('\n');
    if (end == std::string::npos) return text.empty() ? std::string() : text + "\n";
    return text.substr(0, end + 1);
}

bool rewrite(int fd, const std::string &text) {
    ssize_t n;
    do {
        n = pwrite(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size())) return false;
    return ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

std::string file_text(const char *path, size_t max) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text(max, '\0');
    ssize_t n;
    do {
        n = read(fd, text.data(), max);
    } while (n < 0 && errno == EINTR);
    close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

std::string boot_id() {
    std::string id = file_text("/proc/sys/kernel/random/boot_id", 64);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// What /proc says of one process: state, group, session, start time.
struct ProcInfo {
    char state = 0;
    long group = 0;
    long session = 0;
    unsigned long long start = 0;
};

bool proc_info(long pid, ProcInfo *info) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::string text = file_text(path.c_str(), 1024);
    // The command name may hold blanks and parentheses: the fields follow
    // the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char *p = text.c_str() + close + 2;
    info->state = *p;
    char *end = nullptr;
    // Fields after the state: ppid, group, session, tty, tpgid, flags,
    // minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime,
    // priority, nice, threads, itrealvalue, start time.
    unsigned long long fields[19] = {};
    p += 1;
    for (int i = 0; i < 19; ++i) {
        errno = 0;
        long long v = std::strtoll(p, &end, 10);
        if (end == p || errno != 0) return false;
        fields[i] = static_cast<unsigned long long>(v);
        p = end;
    }
    info->group = static_cast<long>(fields[1]);
    info->session = static_cast<long>(fields[2]);
    info->start = fields[18];
    return true;
}

// The recorded group's live members. *reused is set when the leader's
// process id now names another process: the group has ended then, since the
// kernel gives no process the number of a group that still has members.
int live_members(const Record &r, bool *reused) {
    *reused = false;
    ProcInfo leader;
    if (proc_info(r.group, &leader) && leader.start != r.start) {
        *reused = true;
        return 0;
    }
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return -1;
    int count = 0;
    for (dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        ProcInfo info;
        if (!proc_info(pid, &info)) continue;
        if (info.group != r.group || info.session != r.session) continue;
        if (info.state == 'Z' || info.state == 'X') continue;
        if (info.start < r.start) continue;
        ++count;
    }
    closedir(dir);
    return count;
}

bool parse_record(const std::string &text, Record *r) {
    size_t at = text.find('\n');
    if (at == std::string::npos) return false;
    std::string line = text.substr(at + 1);
    if (line.compare(0, sizeof kTag - 1, kTag) != 0) return false;
    const char *p = line.c_str() + sizeof kTag - 1;
    char *end = nullptr;
    errno = 0;
    r->group = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || r->group <= 1) return false;
    p = end;
    // A session whose leader lies outside this PID namespace reads as 0 in
    // /proc (containers, service sandboxes): a valid value to match.
    r->session = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || r->session < 0) return false;
    p = end;
    r->start = std::strtoull(p, &end, 10);
    if (end == p || errno != 0) return false;
    p = end;
    while (*p == ' ') ++p;
    const char *b = p;
    while (*p != '\0' && *p != '\n' && *p != ' ') ++p;
    r->boot.assign(b, static_cast<size_t>(p - b));
    return !r->boot.empty();
}

// Only a regular file of this user that nobody else may write can name a
// process group for this process to end.
bool trusted(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void nap_ms(int ms) {
    struct timespec ts = {0, static_cast<long>(ms) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Waits up to ms for the group to have no live member; whether it has none.
bool gone_within(const Record &r, int ms) {
    bool reused = false;
    for (int waited = 0;; waited += kPollMs) {
        if (live_members(r, &reused) == 0) return true;
        if (waited >= ms) return false;
        nap_ms(kPollMs);
    }
}

}  // namespace

int progrec_note(int fd, pid_t group) {
    if (fd < 0 || group <= 1) return EINVAL;
    std::string text;
    if (!read_all(fd, &text)) return EIO;
    ProcInfo info;
    if (!proc_info(group, &info)) return ESRCH;
    std::string line = std::string(kTag) + std::to_string(static_cast<long>(group)) + " " +
                       std::to_string(info.session) + " " + std::to_string(info.start) + " " +
                       boot_id() + "\n";
    return rewrite(fd, holder_line(text) + line) ? 0 : errno != 0 ? errno : EIO;
}

void progrec_clear(int fd) {
    if (fd < 0) return;
    std::string text;
    if (!read_all(fd, &text)) return;
    std::string holder = holder_line(text);
    if (holder.size() != text.size()) rewrite(fd, holder);
}

ProgRecEnd progrec_end_left(int fd, int grace_ms, pid_t *group) {
    if (group != nullptr) *group = 0;
    std::string text;
    Record r;
    if (fd < 0 || !read_all(fd, &text) || !parse_record(text, &r) || !trusted(fd))
        return ProgRecEnd::kNone;
    if (group != nullptr) *group = static_cast<pid_t>(r.group);
    bool reused = false;
    if (r.boot != boot_id() || live_members(r, &reused) <= 0) {
        progrec_clear(fd);
        return ProgRecEnd::kNone;
    }
    // Asked first, as an interrupt asks, so that it can put its things in
    // order; then whatever of it is left is ended.
    kill(static_cast<pid_t>(-r.group), SIGTERM);
    if (!gone_within(r, grace_ms)) {
        kill(static_cast<pid_t>(-r.group), SIGKILL);
        if (!gone_within(r, kKillWaitMs)) return ProgRecEnd::kRunning;
    }
    progrec_clear(fd);
    return ProgRecEnd::kEnded;
}
