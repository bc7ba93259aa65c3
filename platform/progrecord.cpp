// The running module program's record in the installation's lock file, and
// the end of a program that a dead updater left behind.
#include "platform/progrecord.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/procfs.h"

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

// Writes text over the start of the file and then cuts off what is left of
// longer former contents. Emptying the file first made the file system give
// its block back (a discard on the device) and, at close, write the file out
// at once, as it does for every file emptied and written again: that was the
// most costly system call of an up-to-date run. A reader meanwhile sees the
// new text followed by the rest of the old one, never an empty file.
bool rewrite(int fd, const std::string &text) {
    ssize_t n;
    do {
        n = pwrite(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size())) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return st.st_size <= static_cast<off_t>(text.size()) ||
           ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

// Read once: the boot does not change while the program runs.
const std::string &boot_id() {
    static const std::string id = [] {
        std::string text = procfs_read_small_file("/proc/sys/kernel/random/boot_id", 64);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return id;
}

// The recorded group's live members, or -1 when /proc cannot be listed.
int live_members(const Record &r) {
    // The leader's process id naming another process means that the group
    // has ended: the kernel gives no process the number of a group that
    // still has members.
    ProcStat leader;
    if (procfs_stat(r.group, &leader) && leader.start != r.start) return 0;
    struct Count {
        const Record *r;
        int members;
    } count = {&r, 0};
    int status = procfs_list(&count, [](void *context, long pid, const char *) {
        auto *c = static_cast<Count *>(context);
        ProcStat info;
        if (!procfs_stat(pid, &info)) return 0;
        if (info.group != c->r->group || info.session != c->r->session) return 0;
        if (info.state == 'Z' || info.state == 'X') return 0;
        if (info.start < c->r->start) return 0;
        ++c->members;
        return 0;
    });
    return status == 0 ? count.members : -1;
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
    for (int waited = 0;; waited += kPollMs) {
        if (live_members(r) == 0) return true;
        if (waited >= ms) return false;
        nap_ms(kPollMs);
    }
}

}  // namespace

int progrec_note(int fd, pid_t group) {
    if (fd < 0 || group <= 1) return EINVAL;
    std::string text;
    if (!read_all(fd, &text)) return EIO;
    ProcStat info;
    if (!procfs_stat(group, &info)) return ESRCH;
    std::string line = std::string(kTag) + std::to_string(static_cast<long>(group)) + " " +
                       std::to_string(info.session) + " " + std::to_string(info.start) + " " +
                       boot_id() + "\n";
    errno = 0;
    return rewrite(fd, holder_line(text) + line) ? 0 : errno != 0 ? errno : EIO;
}

int progrec_set_holder(int fd) {
    if (fd < 0) return EINVAL;
    errno = 0;
    if (rewrite(fd, std::to_string(static_cast<long>(getpid())) + "\n")) return 0;
    return errno != 0 ? errno : EIO;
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
    const int members = r.boot == boot_id() ? live_members(r) : 0;
    // Whether the group still runs cannot be told: the record stays for
    // the next holder.
    if (members < 0) return ProgRecEnd::kNone;
    if (members == 0) {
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
