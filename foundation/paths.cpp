// Path parsing (PathInfo, drives, separators) and the file-system helpers:
// directory and file tests, directory listing, tree removal.
#include "foundation/holders.h"
#include "foundation/paths.h"

#include <cctype>
#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include <apr_file_io.h>
#include <apr_strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/durable.h"
#include "foundation/paths_int.h"

FsRemoveSeam fs_remove_seam = {
    .dir_remove = nullptr,
    .pause = FS_REMOVE_PAUSE,
};

namespace {

constexpr const char *kSeparators = "\\/";

using dvx::PoolHolder;

PoolHolder make_pool(apr_pool_t *parent, apr_status_t *status) {
    apr_pool_t *p = nullptr;
    *status = apr_pool_create(&p, parent);
    return PoolHolder(*status == APR_SUCCESS ? p : nullptr);
}

struct DirCloser {
    void operator()(apr_dir_t *d) const { apr_dir_close(d); }
};
using DirHolder = std::unique_ptr<apr_dir_t, DirCloser>;

bool stat_ok(apr_status_t st) {
    return st == APR_SUCCESS || st == APR_INCOMPLETE;
}

apr_filetype_e stat_type(const std::string &path) {
    apr_status_t st;
    PoolHolder pool = make_pool(nullptr, &st);
    if (!pool) return APR_NOFILE;
    apr_finfo_t finfo;
    st = apr_stat(&finfo, path.c_str(), APR_FINFO_TYPE, pool.get());
    if (!stat_ok(st) || !(finfo.valid & APR_FINFO_TYPE)) return APR_NOFILE;
    return finfo.filetype;
}

// The statuses under which a directory removal is worth retrying: something
// else is still busy in the directory or still dropping files into it.
bool removal_retryable(apr_status_t st) {
    return st == EBUSY || st == ENOTEMPTY || st == EEXIST;
}

apr_status_t remove_dir_at(int parent_fd, const char *name, int fd, const std::string &path,
                           uint32_t flags);

// Deletes everything in the directory open as dir_fd (whose path, ending
// with a slash, is path); 0, or the status that stopped the listing (2 when
// a file had vanished without the flag). Every entry is reached through the
// descriptor of the directory that holds it and opened without following a
// symlink: an entry swapped for a link while the walk runs is removed as a
// link, and the walk never leaves the tree.
apr_status_t clear_dir_at(int dir_fd, const std::string &path, uint32_t flags) {
    int list_fd = dup(dir_fd);
    if (list_fd < 0) return errno;
    DIR *d = fdopendir(list_fd);
    if (d == nullptr) {
        int status = errno;
        close(list_fd);
        return status;
    }
    // The copy shares its position with dir_fd: a second clearing starts
    // from the first entry again.
    rewinddir(d);
    apr_status_t result = APR_SUCCESS;
    for (;;) {
        struct dirent *entry = readdir(d);
        if (entry == nullptr) break;
        std::string_view n(entry->d_name);
        if (n == "." || n == "..") continue;
        // What the listing says is no directory goes at once; had it become
        // one meanwhile, the unlink refuses and it is cleared as one.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            if (unlinkat(dir_fd, entry->d_name, 0) == 0) continue;
            if (errno == ENOENT && (flags & FS_REMOVE_IGNORE_VANISHED) != 0) continue;
            if (errno != EISDIR) {
                result = errno;
                break;
            }
        }
        int child = openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            result = remove_dir_at(dir_fd, entry->d_name, child, path + entry->d_name + "/", flags);
            close(child);
            if (result != APR_SUCCESS) break;
            continue;
        }
        int open_status = errno;
        if (unlinkat(dir_fd, entry->d_name, 0) == 0) continue;
        result = errno;
        // A directory that could not be opened fails for the reason it
        // could not be, not because a directory cannot be unlinked.
        if (result == EISDIR) result = open_status;
        if (result == ENOENT && (flags & FS_REMOVE_IGNORE_VANISHED) != 0) {
            result = APR_SUCCESS;
            continue;
        }
        break;
    }
    closedir(d);
    return result;
}

// Removes the directory open as fd, named name in parent_fd (path is its
// path, ending with a slash), with everything in it.
apr_status_t remove_dir_at(int parent_fd, const char *name, int fd, const std::string &path,
                           uint32_t flags) {
    apr_status_t st = clear_dir_at(fd, path, flags);
    if (st != APR_SUCCESS && st != ENOENT) return st;
    for (int attempt = 0;; ++attempt) {
        if (fs_remove_seam.dir_remove != nullptr) {
            apr_pool_t *pool = nullptr;
            st = apr_pool_create(&pool, nullptr);
            if (st == APR_SUCCESS) st = fs_remove_seam.dir_remove(path.c_str(), pool);
            if (pool != nullptr) apr_pool_destroy(pool);
        } else {
            st = unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? APR_SUCCESS : errno;
        }
        if (st == APR_SUCCESS || !removal_retryable(st) || attempt >= FS_REMOVE_RETRIES) return st;
        apr_sleep(fs_remove_seam.pause);
        if (st == ENOTEMPTY || st == EEXIST) {
            // Something dropped new entries in meanwhile: clear them again.
            apr_status_t cst = clear_dir_at(fd, path, flags);
            if (cst != APR_SUCCESS && cst != ENOENT) return cst;
        }
    }
}

}  // namespace

bool dstr_assign_view(DynString *s, std::string_view text) {
    if (s == nullptr || *s == nullptr) return false;
    DynString t = dstr_empty_block;
    if (!text.empty() && !dstr_append_bytes(&t, text.data(), text.size())) {
        dstr_release(&t);
        return false;
    }
    dstr_release(s);
    *s = t;
    return true;
}

DynString path_separators(void) {
    return dstr_new_cstr(kSeparators);
}

bool path_ends_with_separator(DynString path) {
    std::string_view v = dstr_view(path);
    return !v.empty() && path_is_sep(v.back());
}

int path_add_separator(DynString *path) {
    if (path == nullptr || *path == nullptr) return 0;
    if (!path_ends_with_separator(*path)) {
        char sep = PATH_NATIVE_SEP;
        dstr_append_bytes(path, &sep, 1);
    }
    return path_ends_with_separator(*path) ? 1 : 0;
}

size_t path_last_separator(DynString path, size_t start) {
    std::string_view v = dstr_view(path);
    if (v.empty() || start == DSTR_NPOS || start >= v.size()) return DSTR_NPOS;
    for (size_t i = start + 1; i-- > 0;)
        if (path_is_sep(v[i])) return i;
    return DSTR_NPOS;
}

void path_split_drive(DynString path, DynString *drive, DynString *rest) {
    std::string work(dstr_view(path));
    size_t start = 0;
    bool unc = false;
    size_t unc_colon = 0;
    if (work.size() >= 4 && work[0] == '\\' && work[1] == '\\') {
        if (work[2] == '.' && work[3] == '\\') {
            start = 4;  // device path: the device name is the drive
        } else {
            // UNC path: the server name reads like a drive letter.
            work.erase(0, 2);
            size_t sep = work.find_first_of(kSeparators);
            if (sep != std::string::npos) {
                work[sep] = ':';
                work.insert(sep + 1, 1, '\\');
                unc = true;
                unc_colon = sep;
            } else {
                work.insert(0, 1, '\\');
            }
        }
    }
    // Only a letter and a colon at the start of the path (or of a device
    // name) make a drive; any other colon is an ordinary character of a name,
    // as "/opt/a:b/x.txt" is here.
    std::string_view drive_part;
    std::string_view w(work);
    if (unc) {
        drive_part = w.substr(0, unc_colon);
        w.remove_prefix(unc_colon + 1);
    } else if (w.size() >= start + 2 && std::isalpha(static_cast<unsigned char>(w[start])) &&
               w[start + 1] == ':') {
        drive_part = w.substr(0, start + 1);
        w.remove_prefix(start + 2);
    }
    if (drive != nullptr) dstr_assign_view(drive, drive_part);
    if (rest != nullptr) dstr_assign_view(rest, w);
}

bool path_is_dir(DynString path) {
    std::string p(dstr_view(path));
    if (p.empty()) return false;
    bool drive_root = p.size() == 3 && p[1] == ':' && path_is_sep(p[2]);
    if (!drive_root)
        while (p.size() > 1 && path_is_sep(p.back())) p.pop_back();
    return stat_type(p) == APR_DIR;
}

bool path_is_file(DynString path) {
    std::string p(dstr_view(path));
    if (p.empty()) return false;
    return stat_type(p) == APR_REG;
}

const char *fs_finfo_name(const apr_finfo_t *finfo) {
    if (finfo == nullptr) return nullptr;
    return finfo->name != nullptr ? finfo->name : finfo->fname;
}

int fs_dir_list(DynString dir, FsDirFilter filter, void *user, apr_pool_t *parent, StrArray **out) {
    if (out == nullptr || dstr_is_empty(dir) || !path_is_dir(dir)) return EINVAL;
    apr_status_t st;
    PoolHolder pool = make_pool(parent, &st);
    if (!pool) return st;
    apr_dir_t *raw = nullptr;
    st = apr_dir_open(&raw, dstr_cstr(dir), pool.get());
    if (st != APR_SUCCESS) return st;
    DirHolder d(raw);
    StrArray *names = arr_str_new(0);
    if (names == nullptr) return ENOMEM;

    apr_finfo_t finfo;
    // Entries whose type cannot be told still count; any other read status
    // ends the listing like the end of the directory.
    while (stat_ok(apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, d.get()))) {
        if (filter != nullptr && filter(&finfo, user) == 0) continue;
        const char *name = fs_finfo_name(&finfo);
        if (name == nullptr) continue;
        DynString s = dstr_new_cstr(name);
        bool pushed = !dstr_is_empty(s) && arr_push(names, s);
        dstr_release(&s);
        if (!pushed) {
            arr_destroy(names);
            return ENOMEM;
        }
    }
    *out = names;
    return APR_SUCCESS;
}

int fs_remove_tree(DynString dir, apr_pool_t *pool, uint32_t flags) {
    if (dstr_is_empty(dir) || pool == nullptr) return EINVAL;
    std::string p(dstr_view(dir));
    for (char &c : p)
        if (c == '\\') c = '/';
    if (p.back() != '/') p.push_back('/');
    std::string bare = p;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    if (bare == "/") return EINVAL;
    std::string parent = fs_parent_of(bare);
    std::string name = bare.substr(bare.find_last_of('/') + 1);
    int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return errno;
    int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    apr_status_t status = APR_SUCCESS;
    if (fd >= 0) {
        status = remove_dir_at(parent_fd, name.c_str(), fd, p, flags);
        close(fd);
    } else {
        status = errno;
        // A link standing for the directory goes alone: what it points to is not ours.
        struct stat st;
        if ((status == ELOOP || status == ENOTDIR) &&
            fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            status = unlinkat(parent_fd, name.c_str(), 0) == 0 ? APR_SUCCESS : errno;
    }
    close(parent_fd);
    return status;
}

int fs_remove_tree_at(int parent_fd, const char *name, int fd, uint32_t flags) {
    if (parent_fd < 0 || fd < 0 || name == nullptr || name[0] == '\0') return EINVAL;
    return remove_dir_at(parent_fd, name, fd, std::string(name) + "/", flags);
}

int path_info_new(PathInfo **out, DynString path) {
    if (out == nullptr) return EINVAL;
    PathInfo *info = new (std::nothrow) PathInfo;
    if (info == nullptr) return ENOMEM;
    info->drive = dstr_empty_block;
    info->name = dstr_empty_block;
    info->ext = dstr_empty_block;
    info->relative = 0;
    info->has_ext = 0;
    info->dirs = arr_str_new(0);
    if (info->dirs == nullptr) {
        delete info;
        return ENOMEM;
    }
    if (!dstr_is_empty(path)) path_info_parse(info, path);
    *out = info;
    return APR_SUCCESS;
}

void path_info_parse(PathInfo *info, DynString path) {
    if (info == nullptr || path == nullptr) return;
    DynString drive = dstr_empty_block;
    DynString rest = dstr_empty_block;
    path_split_drive(path, &drive, &rest);
    std::string_view r = dstr_view(rest);

    size_t dot = r.rfind('.');
    size_t sep = r.find_last_of(kSeparators);
    bool ext_dot = dot != std::string_view::npos && dot != 0 && !path_is_sep(r[dot - 1]) &&
                   !(sep != std::string_view::npos && dot < sep);

    std::string_view dir_part;
    if (sep != std::string_view::npos) dir_part = sep == 0 ? r.substr(0, 1) : r.substr(0, sep);
    size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
    size_t name_end = ext_dot ? dot : r.size();
    std::string_view name_part = r.substr(name_start, name_end - name_start);
    std::string_view ext_part = ext_dot ? r.substr(dot + 1) : std::string_view();

    DynString dirs = dstr_empty_block, name = dstr_empty_block, ext = dstr_empty_block;
    dstr_assign_view(&dirs, dir_part);
    dstr_assign_view(&name, name_part);
    dstr_assign_view(&ext, ext_part);
    path_info_set(info, drive, dirs, name, ext, ext_dot);
    dstr_release(&dirs);
    dstr_release(&name);
    dstr_release(&ext);
    dstr_release(&drive);
    dstr_release(&rest);
}

void path_info_set(PathInfo *info, DynString drive, DynString dir_part, DynString name,
                   DynString ext, bool has_ext) {
    if (info == nullptr) return;
    arr_clear(info->dirs);
    if (dstr_is_empty(dir_part)) {
        info->relative = 1;
    } else {
        DynString rest = dstr_empty_block;
        path_split_drive(dir_part, nullptr, &rest);
        std::string_view r = dstr_view(rest);
        info->relative = (!r.empty() && path_is_sep(r[0])) ? 0 : 1;
        size_t pos = 0;
        while (pos < r.size()) {
            size_t end = r.find_first_of(kSeparators, pos);
            if (end == std::string_view::npos) end = r.size();
            if (end > pos) {
                DynString token = dstr_empty_block;
                dstr_assign_view(&token, r.substr(pos, end - pos));
                if (!dstr_is_empty(token)) arr_push(info->dirs, token);
                dstr_release(&token);
            }
            pos = end + 1;
        }
        dstr_release(&rest);
    }
    dstr_assign_share(&info->drive, drive != nullptr ? drive : dstr_empty_block);
    dstr_assign_share(&info->name, name != nullptr ? name : dstr_empty_block);
    dstr_assign_share(&info->ext, ext != nullptr ? ext : dstr_empty_block);
    info->has_ext = has_ext ? 1 : 0;
}

DynString path_info_name(const PathInfo *info) {
    if (info == nullptr) return dstr_empty_block;
    return dstr_share(info->name);
}

void path_info_destroy(PathInfo **info) {
    if (info == nullptr || *info == nullptr) return;
    PathInfo *p = *info;
    dstr_release(&p->drive);
    dstr_release(&p->name);
    dstr_release(&p->ext);
    arr_destroy(p->dirs);
    delete p;
    *info = nullptr;
}
