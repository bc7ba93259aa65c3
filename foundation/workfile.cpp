// New files and directories in the work directories, made without following
// symlinks and with explicit modes.
#include "foundation/workfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    if (chmod(name_template, static_cast<mode_t>(mode)) != 0) {
        int status = errno;
        rmdir(name_template);
        return status;
    }
    return 0;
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
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return errno == EEXIST ? 0 : errno;
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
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
