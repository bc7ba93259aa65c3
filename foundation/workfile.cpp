// New files and directories in the work directories, made without following
// symlinks and with explicit modes.
#include "foundation/workfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>

#include <apr_errno.h>
#include <apr_portable.h>

apr_status_t fs_create_work_file(apr_file_t **file, const char *path, apr_int32_t apr_flags,
                                 unsigned mode, apr_pool_t *pool) {
    if (file == nullptr || path == nullptr || path[0] == '\0' || pool == nullptr) return EINVAL;
    *file = nullptr;
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno;
    // Only a file of this user's with no other name is emptied and written:
    // one that another user made or linked here is left alone. Anything but
    // a regular file (a device) is written as it is. A file that is already
    // empty is not emptied again: the file system takes emptying a file as
    // the sign of a replacement and writes it out at close, so that a
    // download removed right after (the up-to-date master file) would go to
    // the disk and be discarded there again.
    struct stat st;
    int status = fstat(fd, &st) == 0 ? 0 : errno;
    if (status == 0 && S_ISREG(st.st_mode)) {
        if (st.st_uid != geteuid() || st.st_nlink != 1)
            status = EEXIST;
        else if ((st.st_size != 0 && ftruncate(fd, 0) != 0) ||
                 ((st.st_mode & 07777) != (mode & 07777) &&
                  fchmod(fd, static_cast<mode_t>(mode)) != 0))
            status = errno;
    }
    apr_os_file_t os = fd;
    if (status == 0) status = apr_os_file_put(file, &os, apr_flags | APR_FOPEN_WRITE, pool);
    if (status != 0) {
        close(fd);
        *file = nullptr;
    }
    return status;
}

int fs_make_work_dir(char *name_template, unsigned mode) {
    if (name_template == nullptr) return EINVAL;
    if (mkdtemp(name_template) == nullptr) return errno;
    // The mode goes to the directory just made, never to whatever its name
    // may lead to by now.
    int fd = open(name_template, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int status = fd < 0 ? errno : 0;
    if (status == 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) status = errno;
    if (fd >= 0) close(fd);
    if (status != 0) rmdir(name_template);
    return status;
}

int fs_make_dirs_with_mode(const char *dir, unsigned mode) {
    if (dir == nullptr || dir[0] == '\0') return EINVAL;
    std::string path(dir);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    size_t cut = path.find_last_of('/');
    if (cut != std::string::npos && cut > 0) {
        int status = fs_make_dirs_with_mode(path.substr(0, cut).c_str(), mode);
        if (status != 0) return status;
    }
    return fs_make_dir_trusted(path.c_str(), mode, nullptr);
}

int fs_make_dir_trusted(const char *path, unsigned mode, bool *made) {
    if (made != nullptr) *made = false;
    if (path == nullptr || path[0] == '\0') return EINVAL;
    bool fresh = mkdir(path, static_cast<mode_t>(mode)) == 0;
    if (!fresh && errno != EEXIST) return errno;
    if (made != nullptr) *made = fresh;
    // A directory that appeared under the name meanwhile was made by someone
    // else: it is used only when it could have been this program's own.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int status = fs_work_dir_trust(fd);
    if (status == 0 && fresh && fchmod(fd, static_cast<mode_t>(mode)) != 0) status = errno;
    close(fd);
    return status;
}

namespace {

bool owner_trusted(const struct stat &st) {
    return st.st_uid == geteuid() || st.st_uid == 0;
}

// Nobody but the owner may write by these bits, unless the directory is
// sticky: in a sticky directory nobody but an entry's owner may rename or
// remove it, so others writing there cannot touch what this run makes.
bool writers_trusted(const struct stat &st, FsDirRule rule) {
    if ((st.st_mode & S_ISVTX) != 0) return true;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    if ((st.st_mode & S_IWGRP) == 0) return true;
    return rule == FS_RULE_ADMIN || st.st_gid == 0;
}

void set_verdict(FsVerdict *verdict, FsFault fault, int error, const std::string &at) {
    fs_verdict_set(verdict, fault, error, at.c_str());
}

// Walks every directory of given under rule; false with *verdict at the
// first fault.
bool check_chain(const std::string &given, FsDirRule rule, FsVerdict *verdict, int depth) {
    if (depth > 8) {
        set_verdict(verdict, FS_FAULT_CANNOT_OPEN, ELOOP, given);
        return false;
    }
    std::string path = given;
    if (path.empty()) {
        set_verdict(verdict, FS_FAULT_CANNOT_OPEN, EINVAL, given);
        return false;
    }
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            set_verdict(verdict, FS_FAULT_CANNOT_OPEN, errno, given);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    std::string at = "/";
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        set_verdict(verdict, FS_FAULT_CANNOT_OPEN, errno, at);
        return false;
    }
    bool ok = true;
    if (FsFault fault = fs_dir_fault(fd, rule); fault != FS_FAULT_NONE) {
        set_verdict(verdict, fault, fault == FS_FAULT_CANNOT_OPEN ? errno : 0, at);
        ok = false;
    }
    size_t pos = 0;
    while (ok && pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        std::string next = at == "/" ? "/" + part : at + "/" + part;
        struct stat st;
        if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // What is missing is made later, and checked as it is made.
            if (errno != ENOENT) {
                set_verdict(verdict, FS_FAULT_CANNOT_OPEN, errno, next);
                ok = false;
            }
            break;
        }
        int child = -1;
        if (S_ISLNK(st.st_mode)) {
            // A link the administrator made is followed when nobody else
            // can change it or what it leads to.
            if (!owner_trusted(st)) {
                set_verdict(verdict, FS_FAULT_OTHER_OWNER, 0, next);
                ok = false;
                break;
            }
            char real[PATH_MAX];
            if (realpath(next.c_str(), real) == nullptr) {
                // A link to nothing: making the directory fails, and says so.
                if (errno != ENOENT && errno != ENOTDIR) {
                    set_verdict(verdict, FS_FAULT_CANNOT_OPEN, errno, next);
                    ok = false;
                }
                break;
            }
            if (!check_chain(real, rule, verdict, depth + 1)) {
                ok = false;
                break;
            }
            child = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        } else {
            child = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (child < 0) {
            // Something other than a directory where one is to be made
            // cannot be made into one by anybody who could not already
            // write the directory above: making it fails and says so.
            if (errno != ENOTDIR) {
                set_verdict(verdict, FS_FAULT_CANNOT_OPEN, errno, next);
                ok = false;
            }
            break;
        }
        if (FsFault fault = fs_dir_fault(child, rule); fault != FS_FAULT_NONE) {
            set_verdict(verdict, fault, fault == FS_FAULT_CANNOT_OPEN ? errno : 0, next);
            ok = false;
        }
        close(fd);
        fd = child;
        at = next;
    }
    close(fd);
    return ok;
}

}  // namespace

FsFault fs_dir_fault(int fd, FsDirRule rule) {
    struct stat st;
    if (fstat(fd, &st) != 0) return FS_FAULT_CANNOT_OPEN;
    // Known by its type, never by its link count: btrfs gives every
    // directory a count of 1.
    if (!S_ISDIR(st.st_mode)) return FS_FAULT_NOT_DIRECTORY;
    if (!owner_trusted(st)) return FS_FAULT_OTHER_OWNER;
    if (!writers_trusted(st, rule)) return FS_FAULT_WRITABLE_BY_OTHERS;
    return FS_FAULT_NONE;
}

FsFault fs_stat_file_fault(const struct stat *st) {
    if (!S_ISREG(st->st_mode)) return FS_FAULT_NOT_REGULAR;
    if (!owner_trusted(*st)) return FS_FAULT_OTHER_OWNER;
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return FS_FAULT_WRITABLE_BY_OTHERS;
    if (st->st_nlink != 1) return FS_FAULT_TOO_MANY_LINKS;
    return FS_FAULT_NONE;
}

FsFault fs_file_fault(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return FS_FAULT_CANNOT_OPEN;
    return fs_stat_file_fault(&st);
}

void fs_verdict_set(FsVerdict *verdict, FsFault fault, int error, const char *at) {
    if (verdict == nullptr) return;
    verdict->fault = fault;
    verdict->error = error;
    size_t n = at != nullptr ? std::strlen(at) : 0;
    if (n > sizeof verdict->at - 1) n = sizeof verdict->at - 1;
    if (n > 0) std::memcpy(verdict->at, at, n);
    verdict->at[n] = '\0';
}

const char *fs_fault_text(FsFault fault) {
    switch (fault) {
        case FS_FAULT_NONE:
            return "can be used";
        case FS_FAULT_OTHER_OWNER:
            return "belongs to another user";
        case FS_FAULT_WRITABLE_BY_OTHERS:
            return "may be written by other users";
        case FS_FAULT_NOT_DIRECTORY:
            return "is not a directory";
        case FS_FAULT_NOT_REGULAR:
            return "is not a regular file";
        case FS_FAULT_TOO_MANY_LINKS:
            return "has more than one name (hard links)";
        case FS_FAULT_CANNOT_OPEN:
            return "cannot be opened";
    }
    return "cannot be checked";
}

const char *fs_verdict_text(const FsVerdict *verdict, char *buf, size_t buf_size) {
    if (buf == nullptr || buf_size == 0) return buf;
    std::string text = fs_fault_text(verdict != nullptr ? verdict->fault : FS_FAULT_CANNOT_OPEN);
    if (verdict != nullptr && verdict->error != 0) {
        char reason[256];
        apr_strerror(verdict->error, reason, sizeof reason);
        text += std::string(" (") + reason + ")";
    }
    size_t n = text.size() < buf_size - 1 ? text.size() : buf_size - 1;
    text.copy(buf, n);
    buf[n] = '\0';
    return buf;
}

bool fs_check_dir_chain(const char *dir, FsDirRule rule, FsVerdict *verdict) {
    set_verdict(verdict, FS_FAULT_NONE, 0, "");
    if (dir == nullptr || dir[0] == '\0') {
        set_verdict(verdict, FS_FAULT_CANNOT_OPEN, EINVAL, "");
        return false;
    }
    return check_chain(dir, rule, verdict, 0);
}

int fs_work_dir_trust(int fd) {
    switch (fs_dir_fault(fd, FS_RULE_WORK)) {
        case FS_FAULT_NONE:
            return 0;
        case FS_FAULT_NOT_DIRECTORY:
            return ENOTDIR;
        case FS_FAULT_OTHER_OWNER:
            return EPERM;
        case FS_FAULT_WRITABLE_BY_OTHERS:
            return EACCES;
        default:
            return errno != 0 ? errno : EIO;
    }
}

int fs_read_denied(const char *path) {
    if (path == nullptr || path[0] == '\0') return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    return errno == EACCES || errno == EPERM ? errno : 0;
}
