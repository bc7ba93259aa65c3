// The configuration and the logs opened through a checked directory descriptor.
#include "foundation/ownfile.h"

#include "foundation/trustwalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

// The verdict is reset first, so a success leaves FS_FAULT_NONE in it, and *dir_fd is set to -1
// before the argument checks, so a failed call never hands back an old descriptor.
// TRUST_WALK_PARENT with TRUST_WALK_FOLLOW_LAST makes trust_walk stop at the directory that holds
// the last name and report that name.
bool fs_open_own_dir(const char *path, int *dir_fd, char *name, FsVerdict *verdict) {
    fs_verdict_set(verdict, FS_FAULT_NONE, 0, "");
    if (dir_fd != nullptr) *dir_fd = -1;
    if (path == nullptr || dir_fd == nullptr || name == nullptr) {
        fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN, EINVAL, path);
        return false;
    }
    TrustDir reached;
    if (!trust_walk(AT_FDCWD, path, FS_RULE_ADMIN, TRUST_WALK_PARENT | TRUST_WALK_FOLLOW_LAST,
                    &reached, verdict))
        return false;
    // The whole of reached.name is copied, not just its text, so the caller's buffer must be at
    // least that size.
    std::memcpy(name, reached.name, sizeof reached.name);
    *dir_fd = reached.fd;
    return true;
}

bool fs_open_own_file_at(int dir_fd, const char *name, int flags, unsigned mode, FsFileRule rule,
                         const char *shown, int *fd, FsVerdict *verdict) {
    fs_verdict_set(verdict, FS_FAULT_NONE, 0, "");
    if (fd != nullptr) *fd = -1;
    if (shown == nullptr) shown = name;
    if (fd == nullptr || name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN,
                       name != nullptr && name[0] == '\0' ? ENOENT : EINVAL, shown);
        return false;
    }
    // Emptying waits for the checks: a file that is not this user's to
    // write keeps its content.
    const bool truncate = (flags & O_TRUNC) != 0;
    // The open adds O_NOFOLLOW, which makes a link under the name fail the open, and O_NONBLOCK,
    // so a FIFO cannot stall it. Nonblocking mode is taken off again only once the file has been
    // accepted.
    int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int file = openat(dir_fd, name, open_flags, static_cast<mode_t>(mode));
    if (file < 0) {
        // errno is saved here because the fstatat below may overwrite it.
        int error = errno;
        // A link, a FIFO without a reader, a directory: what is under the
        // name is the fault, not the open.
        struct stat st;
        // If something other than a regular file is under the name, the fault is
        // FS_FAULT_NOT_REGULAR, which fs_verdict_refuses counts as a refusal. If nothing is there,
        // for example with ENOENT, the fault is FS_FAULT_CANNOT_OPEN and it carries the open's
        // errno.
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            fs_verdict_set(verdict, FS_FAULT_NOT_REGULAR, error, shown);
        else
            fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN, error, shown);
        return false;
    }
    FsFault fault = fs_file_fault(file, rule);
    // errno is read only for FS_FAULT_CANNOT_OPEN, where the check's failing call set it; every
    // other fault is reported with 0.
    int error = fault == FS_FAULT_CANNOT_OPEN ? errno : 0;
    if (fault == FS_FAULT_NONE) {
        int status_flags = fcntl(file, F_GETFL);
        if (status_flags < 0 || fcntl(file, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
            fault = FS_FAULT_CANNOT_OPEN;
            error = errno;
        }
    }
    if (fault == FS_FAULT_NONE && truncate) {
        struct stat st;
        // A file that is already empty is not passed to ftruncate; only a file with content is
        // truncated.
        if (fstat(file, &st) != 0 || (st.st_size != 0 && ftruncate(file, 0) != 0)) {
            fault = FS_FAULT_CANNOT_OPEN;
            error = errno;
        }
    }
    // Every fault closes the new descriptor, so a failure leaves *fd at -1 with nothing open.
    if (fault != FS_FAULT_NONE) {
        fs_verdict_set(verdict, fault, error, shown);
        close(file);
        return false;
    }
    *fd = file;
    return true;
}

bool fs_open_own_file(const char *path, int flags, unsigned mode, int *dir_fd, int *fd,
                      FsVerdict *verdict) {
    if (dir_fd != nullptr) *dir_fd = -1;
    if (fd != nullptr) *fd = -1;
    int dir = -1;
    char name[NAME_MAX + 1];
    if (!fs_open_own_dir(path, &dir, name, verdict)) return false;
    bool ok = fs_open_own_file_at(dir, name, flags, mode, FS_FILE_OWNER_ONLY, path, fd, verdict);
    // The directory descriptor goes to the caller only on success and only when asked for; in
    // every other case it is closed here.
    if (ok && dir_fd != nullptr)
        *dir_fd = dir;
    else
        close(dir);
    return ok;
}

bool fs_own_file_at_is(int dir_fd, const char *name, int fd, FsFileRule rule) {
    if (dir_fd < 0 || name == nullptr || name[0] == '\0') return false;
    int named = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (named < 0) return false;
    struct stat st, held;
    // The rule is checked on the file the name itself holds, opened with O_PATH and not followed.
    // A device and inode pair equal to fd's then shows they are the same file; an fd below 0 skips
    // that comparison.
    bool same = fs_file_fault(named, rule) == FS_FAULT_NONE &&
                (fd < 0 || (fstat(named, &st) == 0 && fstat(fd, &held) == 0 &&
                            held.st_dev == st.st_dev && held.st_ino == st.st_ino));
    close(named);
    return same;
}

// A NULL verdict, FS_FAULT_NONE and FS_FAULT_CANNOT_OPEN give false; every other fault describes
// what is present and gives true.
bool fs_verdict_refuses(const FsVerdict *verdict) {
    return verdict != nullptr && verdict->fault != FS_FAULT_NONE &&
           verdict->fault != FS_FAULT_CANNOT_OPEN;
}
