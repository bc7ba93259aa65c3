// The configuration and the logs opened through a checked directory descriptor.
#include "foundation/ownfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

bool fs_open_own_dir(const char *path, int *dir_fd, size_t *name_at, FsVerdict *verdict) {
    fs_verdict_set(verdict, FS_FAULT_NONE, 0, "");
    if (dir_fd != nullptr) *dir_fd = -1;
    if (path == nullptr || dir_fd == nullptr || name_at == nullptr) {
        fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN, EINVAL, path);
        return false;
    }
    const char *slash = std::strrchr(path, '/');
    std::string dir = slash == nullptr ? "." : std::string(path, slash == path ? 1 : slash - path);
    *name_at = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    // Links on the way to the directory are the administrator's (a /var/log
    // that leads elsewhere); the directory they lead to is what is checked,
    // and what the file is then opened in.
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN, errno, dir.c_str());
        return false;
    }
    FsFault fault = fs_dir_fault(fd, FS_RULE_ADMIN);
    if (fault != FS_FAULT_NONE) {
        fs_verdict_set(verdict, fault, fault == FS_FAULT_CANNOT_OPEN ? errno : 0, dir.c_str());
        close(fd);
        return false;
    }
    *dir_fd = fd;
    return true;
}

bool fs_open_own_file_at(int dir_fd, const char *name, int flags, unsigned mode, const char *shown,
                         int *fd, FsVerdict *verdict) {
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
    int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int file = openat(dir_fd, name, open_flags, static_cast<mode_t>(mode));
    if (file < 0) {
        int error = errno;
        // A link, a FIFO without a reader, a directory: what is under the
        // name is the fault, not the open.
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            fs_verdict_set(verdict, FS_FAULT_NOT_REGULAR, error, shown);
        else
            fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN, error, shown);
        return false;
    }
    FsFault fault = fs_file_fault(file);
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
        if (fstat(file, &st) != 0 || (st.st_size != 0 && ftruncate(file, 0) != 0)) {
            fault = FS_FAULT_CANNOT_OPEN;
            error = errno;
        }
    }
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
    size_t name_at = 0;
    if (!fs_open_own_dir(path, &dir, &name_at, verdict)) return false;
    bool ok = fs_open_own_file_at(dir, path + name_at, flags, mode, path, fd, verdict);
    if (ok && dir_fd != nullptr)
        *dir_fd = dir;
    else
        close(dir);
    return ok;
}

bool fs_own_file_at_is(int dir_fd, const char *name, int fd) {
    if (dir_fd < 0 || name == nullptr || name[0] == '\0') return false;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (fs_stat_file_fault(&st) != FS_FAULT_NONE) return false;
    if (fd < 0) return true;
    struct stat held;
    return fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino;
}

bool fs_verdict_refuses(const FsVerdict *verdict) {
    return verdict != nullptr && verdict->fault != FS_FAULT_NONE &&
           verdict->fault != FS_FAULT_CANNOT_OPEN;
}
