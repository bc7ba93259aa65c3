// Temporary directories for tests: mkdtemp and a recursive removal that never follows links.
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace dvx_test {

namespace {

// nftw callback. With FTW_DEPTH a directory is reported as FTW_DP only after its contents, so
// rmdir can succeed; every other entry, a symbolic link included, is unlinked. An entry already
// gone counts as removed; any other failure returns -1, which stops the walk.
int remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
    int rc = (type == FTW_DP) ? rmdir(path) : unlink(path);
    return (rc == 0 || errno == ENOENT) ? 0 : -1;
}

}  // namespace

// mkdtemp rewrites the six X characters in place, so it needs a writable, NUL-terminated copy. An
// empty TMPDIR counts as unset: prefix "dvx-test-" gives "/tmp/dvx-test-XXXXXX". On failure path_
// stays empty.
TempDir::TempDir(std::string_view prefix) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = (base && *base) ? base : "/tmp";
    tmpl += "/";
    tmpl += prefix;
    tmpl += "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_tree(path_);
}

std::string TempDir::file(std::string_view relative) const {
    std::string p = path_;
    p += '/';
    p += relative;
    return p;
}

// The ok() check keeps a failed TempDir from writing to "/" + relative at the filesystem root.
bool TempDir::write(std::string_view relative, std::string_view content) const {
    return ok() && write_file(file(relative), content);
}

// lstat rather than stat, so a link given as path is unlinked itself. FTW_PHYS keeps nftw from
// following links; 16 caps the descriptors it holds open.
bool remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// mkdir runs on every prefix that ends before a '/' and on the whole path: "/a/b" tries "/a" then
// "/a/b". EEXIST is also returned for an existing file, hence the closing directory check.
bool make_dirs(const std::string &path) {
    if (path.empty()) return false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_file(const std::string &path, std::string_view content) {
    size_t slash = path.rfind('/');
    // slash > 0 skips make_dirs("") for a file directly under "/".
    if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write is treated as failure so the loop cannot spin forever.
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

// *content is replaced only after the whole file was read.
bool read_file(const std::string &path, std::string *content) {
    if (!content) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    *content = std::move(out);
    return true;
}

std::string file_or_missing(const std::string &path) {
    std::string content;
    return read_file(path, &content) ? content : "<missing>";
}

std::vector<std::string> files_below(const std::string &dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overloads end the walk at the first error and keep what was found so far.
    // Sorting makes the order independent of the directory listing.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace dvx_test
