// New files and directories in the work directories, made without following
// symlinks and with explicit modes.
#include "foundation/workfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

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

// A directory of this user's or root's that nobody may write to by the
// bits in forbidden, unless it is sticky: in a sticky directory nobody but
// an entry's owner may rename or remove it, so others writing there cannot
// touch what this run makes.
int dir_trust(int fd, mode_t forbidden) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != geteuid() && st.st_uid != 0) return EPERM;
    if ((st.st_mode & forbidden) != 0 && (st.st_mode & S_ISVTX) == 0) return EACCES;
    return 0;
}

// A directory above the one given: owned by this user or root and not
// writable by everybody unless sticky. A group that may write there is one
// the administrator made (as Debian's staff group for /usr/local); the rule
// for the given directory itself, and for each one the program makes, is
// fs_work_dir_trust's, as it is for the directory a missing one is made in.
int ancestor_trust(int fd) {
    return dir_trust(fd, S_IWOTH);
}

bool is_last(const std::string &path, size_t rest) {
    return path.find_first_not_of('/', rest) == std::string::npos;
}

// The rule for the directory reached when the rest of path is rest; the
// last one of path is held to the given directory's rule when strict_last.
int trust_at(int fd, const std::string &path, size_t rest, bool strict_last) {
    return strict_last && is_last(path, rest) ? fs_work_dir_trust(fd) : ancestor_trust(fd);
}

// Checks every directory of given; its last one by the given directory's
// rule when strict_last, by the rule for those above otherwise (a link that
// stands for a directory above the given one leads to one of those).
int check_work_path(const std::string &given, std::string *bad, int depth, bool strict_last) {
    if (depth > 8) return ELOOP;
    std::string path = given;
    if (path.empty()) return EINVAL;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return errno;
        path = std::string(cwd) + "/" + path;
    }
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string at = "/";
    int status = trust_at(fd, path, 0, strict_last);
    if (status != 0) *bad = at;
    size_t pos = 0;
    while (status == 0 && pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        std::string next = at == "/" ? "/" + part : at + "/" + part;
        struct stat st;
        if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // What is missing is made later, and checked as it is made; the
            // directory it is made in is held to the given directory's rule.
            if (errno != ENOENT) {
                status = errno;
                *bad = next;
            } else if ((status = fs_work_dir_trust(fd)) != 0) {
                *bad = at;
            }
            break;
        }
        int child = -1;
        // What a link leads to is checked, to its last directory, by the
        // walk of its own path.
        bool checked = false;
        if (S_ISLNK(st.st_mode)) {
            // A link the administrator made is followed when nobody else
            // can change it or what it leads to.
            if (st.st_uid != geteuid() && st.st_uid != 0) {
                status = EPERM;
                *bad = next;
                break;
            }
            char real[PATH_MAX];
            if (realpath(next.c_str(), real) == nullptr) {
                // A link to nothing: making the directory fails, and says so.
                if (errno != ENOENT && errno != ENOTDIR) {
                    status = errno;
                    *bad = next;
                }
                break;
            }
            status = check_work_path(real, bad, depth + 1, strict_last && is_last(path, pos));
            if (status != 0) break;
            checked = true;
            child = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            child = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (child < 0) {
            // Something other than a directory where one is to be made
            // cannot be made into one by anybody who could not already
            // write the directory above: making it fails and says so.
            if (errno != ENOTDIR) {
                status = errno;
                *bad = next;
            }
            break;
        }
        if (!checked && (status = trust_at(child, path, pos, strict_last)) != 0) *bad = next;
        close(fd);
        fd = child;
        at = next;
    }
    close(fd);
    return status;
}

}  // namespace

int fs_work_dir_trust(int fd) {
    return dir_trust(fd, S_IWGRP | S_IWOTH);
}

int fs_check_work_path(const char *dir, char *bad, size_t bad_size) {
    if (dir == nullptr || dir[0] == '\0') return EINVAL;
    std::string where;
    int status = check_work_path(dir, &where, 0, true);
    if (bad != nullptr && bad_size > 0) {
        size_t n = where.size() < bad_size - 1 ? where.size() : bad_size - 1;
        where.copy(bad, n);
        bad[n] = '\0';
    }
    return status;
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
