// Durable file writes (flush, rename, flush the directory).
#include "foundation/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace {

int retry_close(int fd) {
    return close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Reads up to length bytes from offset at, fewer only at the end of the
// file. The count or -1.
ssize_t pread_full(int fd, char *data, size_t length, off_t at) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, data + done, length - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// durable_put into the entry name of the directory dir_fd holds, every
// step relative to that descriptor: no name on the way is resolved again.
template <typename Fill>
int durable_put_at(int dir_fd, const char *name, unsigned mode, Fill fill, bool flush) {
    if (dir_fd < 0 || name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr)
        return EINVAL;
    std::string part = fs_part_path(name);
    // A part left by a crash goes; whatever stands under the name (a symlink
    // planted there included) is replaced, never written through. The name
    // is almost always free, so it is only cleared when the open finds it
    // taken.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir_fd, part.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0 && errno == EEXIST) {
        if (unlinkat(dir_fd, part.c_str(), 0) != 0 && errno != ENOENT) return errno;
        fd = openat(dir_fd, part.c_str(), flags, static_cast<mode_t>(mode));
    }
    if (fd < 0) return errno;
    int status = fill(fd);
    if (status == 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) status = errno;
    if (status == 0 && flush && fsync(fd) != 0) status = errno;
    int closed = retry_close(fd);
    if (status == 0) status = closed;
    if (status == 0 && renameat(dir_fd, part.c_str(), dir_fd, name) != 0) status = errno;
    if (status != 0) {
        unlinkat(dir_fd, part.c_str(), 0);
        return status;
    }
    return flush ? fs_sync_dir(dir_fd) : 0;
}

// Writes what fill produces into the part name beside path, flushes it
// (unless flush is false) and renames it over path: durable_put_at in the
// directory path names.
template <typename Fill>
int durable_put(const char *path, unsigned mode, Fill fill, bool flush = true) {
    if (path == nullptr || path[0] == '\0') return EINVAL;
    const char *slash = std::strrchr(path, '/');
    int dir_fd = open(fs_parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return errno;
    int status = durable_put_at(dir_fd, slash == nullptr ? path : slash + 1, mode, fill, flush);
    close(dir_fd);
    return status;
}

// Copies what is left to read of in to out.
int copy_fd_to_fd(int in, int out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        int rc = write_all(out, buffer, static_cast<size_t>(n));
        if (rc != 0) return rc;
    }
}

// Copies what is left to read of the open file in through durable_put.
int copy_from_fd(int in, const char *to, unsigned mode, bool flush) {
    if (in < 0) return EBADF;
    return durable_put(
        to, mode, [in](int out) { return copy_fd_to_fd(in, out); }, flush);
}

// Copies from through durable_put.
int copy_file(const char *from, const char *to, unsigned mode, bool flush) {
    if (from == nullptr) return EINVAL;
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int status = copy_from_fd(in, to, mode, flush);
    retry_close(in);
    return status;
}

}  // namespace

std::string fs_fitting_sibling(std::string_view path, std::string_view suffix) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = path.substr(start);
    if (name.size() + suffix.size() <= NAME_MAX) return std::string(path).append(suffix);
    // FNV-1a over the name and the suffix: two long names that share their
    // start still differ here.
    uint64_t hash = 14695981039346656037ull;
    for (std::string_view part : {name, suffix}) {
        for (char c : part) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ull;
        }
    }
    char digits[18];
    digits[0] = '~';
    for (int i = 16; i >= 1; --i, hash >>= 4) digits[i] = "0123456789abcdef"[hash & 15];
    digits[17] = '\0';
    const size_t marks = 17 + suffix.size();
    const size_t room = name.size() < NAME_MAX ? name.size() : NAME_MAX;
    size_t keep = room > marks ? room - marks : 0;
    // Never half a UTF-8 sequence: the name stays readable in messages.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::string out(path.substr(0, start));
    out.append(name.substr(0, keep)).append(digits).append(suffix);
    return out;
}

std::string fs_part_path(std::string_view path) {
    return fs_fitting_sibling(path, FS_DURABLE_PART_SUFFIX);
}

std::string fs_parent_of(std::string_view path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string_view::npos) return ".";
    if (cut == 0) return "/";
    return std::string(path.substr(0, cut));
}

int fs_sync_file(const char *path) {
    if (path == nullptr) return EINVAL;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int status = fsync(fd) == 0 ? 0 : errno;
    retry_close(fd);
    return status;
}

int fs_sync_parent_dir(const char *path) {
    if (path == nullptr) return EINVAL;
    int fd = open(fs_parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int status = fs_sync_dir(fd);
    retry_close(fd);
    return status;
}

int fs_durable_rename(const char *from, const char *to) {
    if (from == nullptr || to == nullptr) return EINVAL;
    struct stat st;
    if (lstat(from, &st) != 0) return errno;
    if (S_ISREG(st.st_mode)) {
        int status = fs_sync_file(from);
        if (status != 0) return status;
    }
    if (rename(from, to) != 0) return errno;
    int status = fs_sync_parent_dir(to);
    if (status == 0 && fs_parent_of(from) != fs_parent_of(to)) status = fs_sync_parent_dir(from);
    return status;
}

int fs_durable_copy(const char *from, const char *to, unsigned mode) {
    return copy_file(from, to, mode, true);
}

int fs_same_content(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 0;
    int fa = open(a, O_RDONLY | O_CLOEXEC);
    if (fa < 0) return 0;
    int fb = open(b, O_RDONLY | O_CLOEXEC);
    int same = fb >= 0 ? fs_same_content_fd(fa, fb) : 0;
    if (fb >= 0) retry_close(fb);
    retry_close(fa);
    return same;
}

int fs_same_content_fd(int a, int b) {
    struct stat sa {
    }, sb{};
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
        sa.st_size != sb.st_size)
        return 0;
    static constexpr size_t kChunk = 65536;
    char *buffer = new (std::nothrow) char[2 * kChunk];
    if (buffer == nullptr) return 0;
    int same = 1;
    for (off_t at = 0; same;) {
        ssize_t na = pread_full(a, buffer, kChunk, at);
        ssize_t nb = pread_full(b, buffer + kChunk, kChunk, at);
        if (na < 0 || na != nb || std::memcmp(buffer, buffer + kChunk, size_t(na)) != 0) same = 0;
        if (na <= 0) break;
        at += na;
    }
    delete[] buffer;
    return same;
}

int fs_copy_replace(const char *from, const char *to, unsigned mode) {
    return copy_file(from, to, mode, false);
}

int fs_copy_replace_fd(int from_fd, const char *to, unsigned mode) {
    return copy_from_fd(from_fd, to, mode, false);
}

int fs_durable_copy_fd(int from_fd, const char *to, unsigned mode) {
    return copy_from_fd(from_fd, to, mode, true);
}

int fs_sync_filesystem(const char *path) {
    if (path == nullptr || path[0] == '\0') return EINVAL;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int status = syncfs(fd) == 0 ? 0 : errno;
    retry_close(fd);
    return status;
}

int fs_durable_write(const char *path, const void *data, size_t length, unsigned mode) {
    if (data == nullptr && length > 0) return EINVAL;
    return durable_put(path, mode, [data, length](int out) {
        return write_all(out, static_cast<const char *>(data), length);
    });
}

int fs_durable_remove(const char *path) {
    if (path == nullptr) return EINVAL;
    if (unlink(path) != 0) return errno == ENOENT ? 0 : errno;
    return fs_sync_parent_dir(path);
}

int fs_sync_dir(int dir_fd) {
    // A descriptor made only to name the directory cannot be flushed: the
    // directory it holds is opened through it.
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int status = fsync(fd) == 0 ? 0 : errno;
    // Some file systems refuse to flush a directory; what was renamed stands.
    if (status == EINVAL || status == EROFS) status = 0;
    retry_close(fd);
    return status;
}

int fs_copy_into(int from_fd, int dir_fd, const char *name, unsigned mode, bool durable) {
    if (from_fd < 0) return EBADF;
    return durable_put_at(
        dir_fd, name, mode, [from_fd](int out) { return copy_fd_to_fd(from_fd, out); }, durable);
}

int fs_remove_at(int dir_fd, const char *name, bool durable) {
    if (dir_fd < 0 || name == nullptr || name[0] == '\0') return EINVAL;
    if (unlinkat(dir_fd, name, 0) != 0) return errno == ENOENT ? 0 : errno;
    return durable ? fs_sync_dir(dir_fd) : 0;
}
