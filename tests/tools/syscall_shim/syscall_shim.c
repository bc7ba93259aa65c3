/* Preloaded into the real updater by the crash, durability and work-
 * directory tests. In a process whose executable is named "dorvinax" it
 * counts every call that changes a file or directory (rename, renameat,
 * renameat2, link, linkat, unlink, unlinkat, remove, open/openat/creat/
 * fopen that create or truncate, write/pwrite/writev to a regular file,
 * ftruncate, fsync, fdatasync, syncfs, mkdir, mkdirat, rmdir, chmod,
 * fchmod, fchmodat).
 *
 * The first such process is the "parent" (P); the updater it relaunches
 * finds DVX_SHIM_ROLE set and is the "relaunched" one (R). Each has its own
 * count, starting at 1.
 *   DVX_SHIM_KILL_AT=N             SIGKILL the parent before its N-th call
 *   DVX_SHIM_KILL_AT_RELAUNCHED=N  the same for the relaunched updater
 *   DVX_SHIM_KILL_SIGNAL=NUMBER    the signal sent there instead of SIGKILL
 *                                  (SIGTERM: an interrupt at exactly that
 *                                  call; the process goes on as it would)
 *   DVX_SHIM_KILL_FROM="CALL PATH", DVX_SHIM_KILL_FROM_NTH=K
 *                                  the kill's N counts from the K-th call
 *                                  named CALL whose first path is PATH
 *                                  (that call is 1): a point that calls
 *                                  made earlier in the run cannot shift
 *                                  (the lock record's truncation, say,
 *                                  which comes only when the last run's
 *                                  process number had more digits)
 *   DVX_SHIM_RECORD=FILE           append one line per call:
 *                                  "ROLE N CALL PATH[ -> PATH2]"
 *   DVX_SHIM_REFUSE_FLOCK=PREFIX   flock on a directory whose name begins
 *                                  with PREFIX fails with EWOULDBLOCK, as
 *                                  when another process holds it (not
 *                                  counted)
 *   DVX_SHIM_CUT_AT=N, DVX_SHIM_CUT_AT_RELAUNCHED=N, DVX_SHIM_CUT_PATH=DIR
 *                                  a power cut before the N-th call: the
 *                                  file system holding DIR is shut down
 *                                  without flushing its log (what was not
 *                                  committed is lost), then SIGKILL
 *   DVX_SHIM_STOP_AT=PATH          stop (SIGSTOP) before the first such call
 *                                  whose first path is PATH, a directory
 *                                  descriptor's part named by where it
 *                                  stands at that moment; the test lets it
 *                                  go on with SIGCONT
 *   DVX_SHIM_PAUSE_AFTER_OPEN=PATH, DVX_SHIM_PAUSE_FILE=FILE
 *                                  the first time the parent has opened
 *                                  the file at PATH (under any name, not
 *                                  with O_PATH), it creates FILE and waits
 *                                  until FILE.go exists (at most a minute)
 * Other programs (module programs, the mail program) are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static int g_state = -1; /* -1 unknown, 0 inactive, 1 active */
static char g_role = 'P';
static long g_count = 0;
static long g_kill_at = 0;
static int g_kill_signal = SIGKILL;
static char g_kill_from[4096];
static long g_kill_from_nth = 0;
static long g_kill_count = -1; /* counts from the anchor once it is reached */
static char g_record[4096];
static long g_cut_at = 0;
static char g_cut_path[4096];
static char g_stop_at[4096];
static char g_pause_path[4096];
static char g_pause_file[4096];
static int g_paused = 0;
static char g_refuse_flock[256];

/* The shutdown request of ext4 and xfs, and its flag that drops the log. */
#ifndef FS_IOC_GOINGDOWN
#define FS_IOC_GOINGDOWN _IOR('X', 125, uint32_t)
#endif
#define SHIM_GOING_NOLOGFLUSH 0x2

static void init(void) {
    if (g_state >= 0) return;
    int saved = errno;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    g_state = 0;
    if (n > 0) {
        exe[n] = 0;
        const char *base = strrchr(exe, '/');
        base = base != NULL ? base + 1 : exe;
        if (strcmp(base, "dorvinax") == 0) g_state = 1;
    }
    if (g_state == 1) {
        const char *role = getenv("DVX_SHIM_ROLE");
        g_role = role != NULL && role[0] == 'R' ? 'R' : 'P';
        if (g_role == 'P') setenv("DVX_SHIM_ROLE", "R", 1);
        const char *kill_at =
            getenv(g_role == 'P' ? "DVX_SHIM_KILL_AT" : "DVX_SHIM_KILL_AT_RELAUNCHED");
        g_kill_at = kill_at != NULL ? strtol(kill_at, NULL, 10) : 0;
        const char *kill_signal = getenv("DVX_SHIM_KILL_SIGNAL");
        long number = kill_signal != NULL ? strtol(kill_signal, NULL, 10) : 0;
        if (number > 0 && number < NSIG) g_kill_signal = (int)number;
        const char *kill_from = getenv("DVX_SHIM_KILL_FROM");
        const char *kill_from_nth = getenv("DVX_SHIM_KILL_FROM_NTH");
        if (kill_from != NULL) {
            snprintf(g_kill_from, sizeof g_kill_from, "%s", kill_from);
            g_kill_from_nth = kill_from_nth != NULL ? strtol(kill_from_nth, NULL, 10) : 1;
        } else {
            g_kill_count = 0;
        }
        const char *cut_at =
            getenv(g_role == 'P' ? "DVX_SHIM_CUT_AT" : "DVX_SHIM_CUT_AT_RELAUNCHED");
        g_cut_at = cut_at != NULL ? strtol(cut_at, NULL, 10) : 0;
        const char *cut_path = getenv("DVX_SHIM_CUT_PATH");
        if (cut_path != NULL) snprintf(g_cut_path, sizeof g_cut_path, "%s", cut_path);
        const char *stop_at = getenv("DVX_SHIM_STOP_AT");
        if (stop_at != NULL) snprintf(g_stop_at, sizeof g_stop_at, "%s", stop_at);
        const char *pause_path = getenv("DVX_SHIM_PAUSE_AFTER_OPEN");
        const char *pause_file = getenv("DVX_SHIM_PAUSE_FILE");
        if (g_role == 'P' && pause_path != NULL && pause_file != NULL) {
            snprintf(g_pause_path, sizeof g_pause_path, "%s", pause_path);
            snprintf(g_pause_file, sizeof g_pause_file, "%s", pause_file);
        }
        const char *refuse = getenv("DVX_SHIM_REFUSE_FLOCK");
        if (refuse != NULL) snprintf(g_refuse_flock, sizeof g_refuse_flock, "%s", refuse);
        const char *record = getenv("DVX_SHIM_RECORD");
        if (record != NULL) snprintf(g_record, sizeof g_record, "%s", record);
    }
    errno = saved;
}

__attribute__((constructor)) static void shim_start(void) {
    init();
}

static void path_of_fd(int fd, char *out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = 0;
}

static void path_at(int dirfd, const char *path, char *out, size_t size) {
    if (path == NULL) {
        out[0] = 0;
        return;
    }
    if (path[0] == '/' || dirfd == AT_FDCWD) {
        snprintf(out, size, "%s", path);
        return;
    }
    char dir[4096];
    path_of_fd(dirfd, dir, sizeof dir);
    /* A path too long for the record is cut; it is only shown. */
    int n = snprintf(out, size, "%s/%s", dir, path);
    (void)n;
}

/* One counted call: recorded, and the kill comes before it is made. */
static void counted(const char *call, const char *a, const char *b) {
    init();
    if (g_state != 1) return;
    int saved = errno;
    ++g_count;
    if (g_record[0] != 0) {
        char line[9000];
        int len = snprintf(line, sizeof line, "%c %ld %s %s%s%s\n", g_role, g_count, call,
                           a != NULL ? a : "", b != NULL ? " -> " : "", b != NULL ? b : "");
        if (len > (int)sizeof line - 1) len = (int)sizeof line - 1;
        int fd = (int)syscall(SYS_openat, AT_FDCWD, g_record,
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t w = syscall(SYS_write, fd, line, (size_t)len);
            (void)w;
            syscall(SYS_close, fd);
        }
    }
    if (g_cut_at > 0 && g_count == g_cut_at && g_cut_path[0] != 0) {
        int fd = (int)syscall(SYS_openat, AT_FDCWD, g_cut_path, O_RDONLY | O_CLOEXEC);
        uint32_t flags = SHIM_GOING_NOLOGFLUSH;
        if (fd >= 0) ioctl(fd, FS_IOC_GOINGDOWN, &flags);
        kill(getpid(), SIGKILL);
    }
    if (g_kill_count >= 0) {
        ++g_kill_count;
    } else {
        size_t call_len = strlen(call);
        if (a != NULL && strncmp(g_kill_from, call, call_len) == 0 &&
            g_kill_from[call_len] == ' ' && strcmp(g_kill_from + call_len + 1, a) == 0 &&
            --g_kill_from_nth <= 0)
            g_kill_count = 1;
    }
    if (g_kill_at > 0 && g_kill_count == g_kill_at) kill(getpid(), g_kill_signal);
    if (g_stop_at[0] != 0 && a != NULL && strcmp(a, g_stop_at) == 0) {
        g_stop_at[0] = 0;
        kill(getpid(), SIGSTOP);
    }
    errno = saved;
}

/* A call naming two paths, each relative to a directory descriptor. */
static void counted_at2(const char *call, int fd1, const char *from, int fd2, const char *to) {
    init();
    if (g_state != 1) return;
    char a[4096], b[4096];
    path_at(fd1, from, a, sizeof a);
    path_at(fd2, to, b, sizeof b);
    counted(call, a, b);
}

static void counted_fd(const char *call, int fd) {
    init();
    if (g_state != 1) return;
    char path[4096];
    path_of_fd(fd, path, sizeof path);
    counted(call, path, NULL);
}

static int is_file_fd(int fd) {
    struct stat st;
    return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

#define REAL(name)                               \
    static __typeof__(&name) real_##name = NULL; \
    if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int rename(const char *from, const char *to) {
    REAL(rename);
    counted("rename", from, to);
    return real_rename(from, to);
}

int renameat(int fd1, const char *from, int fd2, const char *to) {
    REAL(renameat);
    counted_at2("rename", fd1, from, fd2, to);
    return real_renameat(fd1, from, fd2, to);
}

int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
    REAL(renameat2);
    counted_at2("rename", fd1, from, fd2, to);
    return real_renameat2(fd1, from, fd2, to, flags);
}

int link(const char *from, const char *to) {
    REAL(link);
    counted("link", from, to);
    return real_link(from, to);
}

int linkat(int fd1, const char *from, int fd2, const char *to, int flags) {
    REAL(linkat);
    counted_at2("link", fd1, from, fd2, to);
    return real_linkat(fd1, from, fd2, to, flags);
}

int unlink(const char *path) {
    REAL(unlink);
    counted("unlink", path, NULL);
    return real_unlink(path);
}

int unlinkat(int fd, const char *path, int flags) {
    REAL(unlinkat);
    char a[4096];
    path_at(fd, path, a, sizeof a);
    counted((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", a, NULL);
    return real_unlinkat(fd, path, flags);
}

int remove(const char *path) {
    REAL(remove);
    counted("unlink", path, NULL);
    return real_remove(path);
}

/* The mode argument that follows flags when they ask for one. */
#define TAKE_MODE(flags)                   \
    mode_t mode = 0;                       \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
        va_list ap;                        \
        va_start(ap, flags);               \
        mode = va_arg(ap, mode_t);         \
        va_end(ap);                        \
    }

static void opening(int dirfd, const char *path, int flags) {
    if ((flags & (O_CREAT | O_TRUNC)) == 0) return;
    char a[4096];
    path_at(dirfd, path, a, sizeof a);
    counted("open", a, NULL);
}

/* The pause after the first open of the file at the pause path: the test
 * changes the file system meanwhile, as another process could. */
static int opened(int fd, int flags) {
    if (fd < 0 || g_state != 1 || g_paused || g_pause_path[0] == 0 || (flags & O_PATH) != 0)
        return fd;
    int saved = errno;
    char name[4096];
    path_of_fd(fd, name, sizeof name);
    if (strcmp(name, g_pause_path) == 0) {
        g_paused = 1;
        int marker = (int)syscall(SYS_openat, AT_FDCWD, g_pause_file,
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (marker >= 0) syscall(SYS_close, marker);
        char go[4200];
        snprintf(go, sizeof go, "%s.go", g_pause_file);
        for (int i = 0; i < 6000; ++i) {
            struct stat st;
            if (stat(go, &st) == 0) break;
            usleep(10000);
        }
    }
    errno = saved;
    return fd;
}

int open(const char *path, int flags, ...) {
    REAL(open);
    TAKE_MODE(flags);
    opening(AT_FDCWD, path, flags);
    return opened(real_open(path, flags, mode), flags);
}

int open64(const char *path, int flags, ...) {
    REAL(open64);
    TAKE_MODE(flags);
    opening(AT_FDCWD, path, flags);
    return opened(real_open64(path, flags, mode), flags);
}

int openat(int dirfd, const char *path, int flags, ...) {
    REAL(openat);
    TAKE_MODE(flags);
    opening(dirfd, path, flags);
    return opened(real_openat(dirfd, path, flags, mode), flags);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    REAL(openat64);
    TAKE_MODE(flags);
    opening(dirfd, path, flags);
    return opened(real_openat64(dirfd, path, flags, mode), flags);
}

int creat(const char *path, mode_t mode) {
    REAL(creat);
    counted("open", path, NULL);
    return real_creat(path, mode);
}

int creat64(const char *path, mode_t mode) {
    REAL(creat64);
    counted("open", path, NULL);
    return real_creat64(path, mode);
}

static void fopening(const char *path, const char *mode) {
    if (mode != NULL && (strchr(mode, 'w') != NULL || strchr(mode, 'a') != NULL))
        counted("open", path, NULL);
}

FILE *fopen(const char *path, const char *mode) {
    REAL(fopen);
    fopening(path, mode);
    return real_fopen(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
    REAL(fopen64);
    fopening(path, mode);
    return real_fopen64(path, mode);
}

ssize_t write(int fd, const void *buffer, size_t length) {
    REAL(write);
    if (g_state == 1 && is_file_fd(fd)) counted_fd("write", fd);
    return real_write(fd, buffer, length);
}

ssize_t pwrite(int fd, const void *buffer, size_t length, off_t at) {
    REAL(pwrite);
    if (g_state == 1 && is_file_fd(fd)) counted_fd("write", fd);
    return real_pwrite(fd, buffer, length, at);
}

ssize_t pwrite64(int fd, const void *buffer, size_t length, off_t at) {
    REAL(pwrite64);
    if (g_state == 1 && is_file_fd(fd)) counted_fd("write", fd);
    return real_pwrite64(fd, buffer, length, at);
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
    REAL(writev);
    if (g_state == 1 && is_file_fd(fd)) counted_fd("write", fd);
    return real_writev(fd, iov, count);
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    counted_fd("ftruncate", fd);
    return real_ftruncate(fd, length);
}

int fsync(int fd) {
    REAL(fsync);
    counted_fd("fsync", fd);
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    counted_fd("fdatasync", fd);
    return real_fdatasync(fd);
}

int syncfs(int fd) {
    REAL(syncfs);
    counted_fd("syncfs", fd);
    return real_syncfs(fd);
}

int mkdir(const char *path, mode_t mode) {
    REAL(mkdir);
    counted("mkdir", path, NULL);
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
    REAL(mkdirat);
    char a[4096];
    path_at(dirfd, path, a, sizeof a);
    counted("mkdir", a, NULL);
    return real_mkdirat(dirfd, path, mode);
}

int rmdir(const char *path) {
    REAL(rmdir);
    counted("rmdir", path, NULL);
    return real_rmdir(path);
}

int chmod(const char *path, mode_t mode) {
    REAL(chmod);
    counted("chmod", path, NULL);
    return real_chmod(path, mode);
}

int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    counted_fd("chmod", fd);
    return real_fchmod(fd, mode);
}

/* Whether fd is a directory whose name begins with the refused prefix. */
static int refused_dir(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    char path[4096];
    path_of_fd(fd, path, sizeof path);
    const char *base = strrchr(path, '/');
    base = base != NULL ? base + 1 : path;
    return strncmp(base, g_refuse_flock, strlen(g_refuse_flock)) == 0;
}

int flock(int fd, int operation) {
    REAL(flock);
    init();
    if (g_state == 1 && g_refuse_flock[0] != 0 && refused_dir(fd)) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return real_flock(fd, operation);
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags) {
    REAL(fchmodat);
    char a[4096];
    path_at(dirfd, path, a, sizeof a);
    counted("chmod", a, NULL);
    return real_fchmodat(dirfd, path, mode, flags);
}
