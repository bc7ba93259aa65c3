// New files and directories in the work directories, made without following
// symlinks and with explicit modes.
#include "foundation/workfile.h"

#include "foundation/trustwalk.h"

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

namespace {

bool owner_trusted(const struct stat &st) {
    return st.st_uid == geteuid() || st.st_uid == 0;
}

// Nobody but the owner may write by these bits and the access control list,
// unless the directory is sticky: in a sticky directory nobody but an
// entry's owner may rename or remove it, so others writing there cannot
// touch what this run makes. 0, or the errno of a list that cannot be read.
int dir_writers_fault(int fd, const struct stat &st, FsDirRule rule, FsFault *fault) {
    *fault = FS_FAULT_NONE;
    if ((st.st_mode & S_ISVTX) != 0) return 0;
    if ((st.st_mode & S_IWOTH) != 0) {
        *fault = FS_FAULT_WRITABLE_BY_OTHERS;
        return 0;
    }
    TrustAcl acl;
    if (int error = trust_read_acl(fd, &st, &acl); error != 0) return error;
    const bool group_writes = acl.present ? acl.owning_group_writes : (st.st_mode & S_IWGRP) != 0;
    bool trusted = !acl.named_user_writes;
    if (rule == FS_RULE_WORK)
        trusted = trusted && !acl.named_group_writes && (!group_writes || st.st_gid == 0);
    if (!trusted) *fault = FS_FAULT_WRITABLE_BY_OTHERS;
    return 0;
}

// fs_dir_fault under the work rule as an errno: 0, ENOTDIR, EPERM (another
// user's) or EACCES (others may write to it).
int work_dir_status(int fd) {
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

const char *fault_text(FsFault fault) {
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
        case FS_FAULT_FOREIGN_LINK:
            return "is a symbolic link of another user";
    }
    return "cannot be checked";
}

}  // namespace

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
    int status = work_dir_status(fd);
    if (status == 0 && fresh && fchmod(fd, static_cast<mode_t>(mode)) != 0) status = errno;
    close(fd);
    return status;
}

FsFault fs_dir_fault(int fd, FsDirRule rule) {
    struct stat st;
    if (fstat(fd, &st) != 0) return FS_FAULT_CANNOT_OPEN;
    // Known by its type, never by its link count: btrfs gives every
    // directory a count of 1.
    if (!S_ISDIR(st.st_mode)) return FS_FAULT_NOT_DIRECTORY;
    if (!owner_trusted(st)) return FS_FAULT_OTHER_OWNER;
    FsFault fault = FS_FAULT_NONE;
    if (int error = dir_writers_fault(fd, st, rule, &fault); error != 0) {
        errno = error;
        return FS_FAULT_CANNOT_OPEN;
    }
    return fault;
}

FsFault fs_file_fault(int fd, FsFileRule rule) {
    struct stat st;
    if (fstat(fd, &st) != 0) return FS_FAULT_CANNOT_OPEN;
    if (!S_ISREG(st.st_mode)) return FS_FAULT_NOT_REGULAR;
    if (!owner_trusted(st)) return FS_FAULT_OTHER_OWNER;
    if ((st.st_mode & S_IWOTH) != 0) return FS_FAULT_WRITABLE_BY_OTHERS;
    TrustAcl acl;
    if (int error = trust_read_acl(fd, &st, &acl); error != 0) {
        errno = error;
        return FS_FAULT_CANNOT_OPEN;
    }
    const bool group_writes = acl.present ? acl.owning_group_writes : (st.st_mode & S_IWGRP) != 0;
    if (acl.named_user_writes) return FS_FAULT_WRITABLE_BY_OTHERS;
    if (rule == FS_FILE_OWNER_ONLY &&
        (group_writes || acl.named_group_writes || acl.named_root_group_writes))
        return FS_FAULT_WRITABLE_BY_OTHERS;
    if (st.st_nlink != 1 && rule != FS_FILE_PROGRAM) return FS_FAULT_TOO_MANY_LINKS;
    return FS_FAULT_NONE;
}

void fs_verdict_set(FsVerdict *verdict, FsFault fault, int error, const char *at) {
    if (verdict == nullptr) return;
    verdict->fault = fault;
    verdict->error = error;
    verdict->owner = 0;
    size_t n = at != nullptr ? std::strlen(at) : 0;
    if (n > sizeof verdict->at - 1) n = sizeof verdict->at - 1;
    if (n > 0) std::memcpy(verdict->at, at, n);
    verdict->at[n] = '\0';
}

const char *fs_verdict_text(const FsVerdict *verdict, char *buf, size_t buf_size) {
    if (buf == nullptr || buf_size == 0) return buf;
    FsFault fault = verdict != nullptr ? verdict->fault : FS_FAULT_CANNOT_OPEN;
    std::string text = fault_text(fault);
    if (fault == FS_FAULT_FOREIGN_LINK) {
        char user[320];
        text = std::string("is a symbolic link of ") +
               trust_user_text(verdict->owner, user, sizeof user);
    } else if (verdict != nullptr && verdict->error != 0) {
        char reason[256];
        apr_strerror(verdict->error, reason, sizeof reason);
        text += std::string(" (") + reason + ")";
    }
    size_t n = text.size() < buf_size - 1 ? text.size() : buf_size - 1;
    text.copy(buf, n);
    buf[n] = '\0';
    return buf;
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
