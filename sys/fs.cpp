// The program's own executable path and file access checks.
#include "sys/fs.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

int fs_access(const char *path, int mode) {
    if (path == nullptr) return EINVAL;
    int how;
    switch (mode) {
        case FS_ACCESS_EXISTS:
            how = F_OK;
            break;
        case FS_ACCESS_WRITE:
            how = W_OK;
            break;
        case FS_ACCESS_READ:
            how = R_OK;
            break;
        case FS_ACCESS_READ_WRITE:
            how = R_OK | W_OK;
            break;
        default:
            return EINVAL;
    }
    errno = 0;
    if (access(path, how) == 0) return 0;
    // A failed check is never reported as success, whatever errno says.
    return errno != 0 ? errno : EACCES;
}

size_t sys_module_path(char *buf, size_t cap) {
    std::string path;
    // readlink does not say how long the target is: grow until it fits.
    for (size_t size = 256; size <= (1u << 20); size *= 2) {
        path.resize(size);
        ssize_t n = readlink("/proc/self/exe", path.data(), size);
        if (n < 0) {
            path.clear();
            break;
        }
        if (static_cast<size_t>(n) < size) {
            path.resize(static_cast<size_t>(n));
            break;
        }
        path.clear();
    }
    if (cap > 0 && buf != nullptr) {
        size_t n = path.size() < cap - 1 ? path.size() : cap - 1;
        std::memcpy(buf, path.data(), n);
        buf[n] = '\0';
    }
    return path.size();
}
