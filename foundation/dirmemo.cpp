// The memo of directories known to exist and of directories walked.
#include "foundation/dirmemo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include <apr_file_io.h>
#include <apr_hash.h>
#include <apr_strings.h>

#include "foundation/durable.h"
#include "foundation/trustwalk.h"

namespace {

// Descriptors held at most: a tree of many directories walks some of them
// again rather than run out of descriptors.
constexpr size_t kMaxHeld = 256;

}  // namespace

struct DirMemo {
    apr_pool_t *names = nullptr;  // the remembered texts
    apr_hash_t *known = nullptr;  // directory text -> itself
    // Walked directories by rule and text: their descriptor, or -1 for one
    // found missing.
    std::map<std::string, int> walked;
    // The last walk asked for, as asked: the files of one directory come
    // one after another.
    std::string last_dir;
    FsDirRule last_rule = FS_RULE_WORK;
    int last_fd = -1;
    bool last_known = false;

    DirMemo() = default;
    DirMemo(const DirMemo &) = delete;
    DirMemo &operator=(const DirMemo &) = delete;
    ~DirMemo() { forget(); }
    void forget() {
        for (auto &[key, fd] : walked)
            if (fd >= 0) close(fd);
        walked.clear();
        last_known = false;
    }
    // Makes room: closes every descriptor but the one the last walk
    // returned, which its caller may still be using beside the next one
    // (a file's directory and its backup's).
    void trim() {
        const int keep = last_known ? last_fd : -1;
        for (auto it = walked.begin(); it != walked.end();) {
            if (keep >= 0 && it->second == keep) {
                ++it;
                continue;
            }
            if (it->second >= 0) close(it->second);
            it = walked.erase(it);
        }
    }
    void remember(const char *dir, FsDirRule rule, int fd) {
        last_dir.assign(dir);
        last_rule = rule;
        last_fd = fd;
        last_known = true;
    }
};

namespace {

apr_status_t drop_memo(void *data) {
    delete static_cast<DirMemo *>(data);
    return APR_SUCCESS;
}

std::string key_of(FsDirRule rule, std::string_view dir) {
    std::string key(1, rule == FS_RULE_WORK ? 'W' : 'A');
    // One separator between components, none at the end: two spellings of
    // one directory are one entry.
    for (size_t i = 0; i < dir.size(); ++i) {
        if (dir[i] == '/' && (key.back() == '/' || i + 1 == dir.size())) continue;
        key.push_back(dir[i]);
    }
    if (key.size() == 1) key.push_back('/');
    return key;
}

// Walks path from at (a directory the memo holds, or AT_FDCWD for an
// absolute path); missing parts are made when make is set.
bool walk_from(int at, const std::string &path, FsDirRule rule, bool missing_ok, bool make,
               unsigned mode, int *fd, FsVerdict *verdict) {
    TrustDir reached;
    const unsigned flags = missing_ok || make ? TRUST_WALK_MISSING_OK : TRUST_WALK_DIR;
    if (!trust_walk(at, path.c_str(), rule, flags, &reached, verdict)) return false;
    size_t rest = reached.rest;
    if (rest >= path.size()) {
        *fd = reached.fd;
        return true;
    }
    if (!make) {
        close(reached.fd);
        *fd = -1;
        return true;
    }
    // Each missing directory is made in the one the walk holds, and walked
    // from there before anything goes in.
    int current = reached.fd;
    while (rest < path.size()) {
        size_t end = path.find('/', rest);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(rest, end - rest);
        rest = end + 1;
        if (part.empty()) continue;
        int made_status = mkdirat(current, part.c_str(), static_cast<mode_t>(mode)) == 0
                              ? 0
                              : (errno == EEXIST ? -1 : errno);
        // The new name is on disk before anything goes in.
        if (made_status == 0) made_status = fs_sync_dir(current);
        if (made_status > 0) {
            fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN, made_status, path.c_str());
            close(current);
            return false;
        }
        TrustDir made;
        bool ok = trust_walk(current, part.c_str(), rule, TRUST_WALK_DIR, &made, verdict);
        close(current);
        if (!ok) return false;
        current = made.fd;
    }
    *fd = current;
    return true;
}

}  // namespace

int dir_memo_create(DirMemo **out, apr_pool_t *pool) {
    if (out == nullptr || pool == nullptr) return EINVAL;
    *out = nullptr;
    auto *memo = new (std::nothrow) DirMemo();
    if (memo == nullptr) return APR_ENOMEM;
    apr_pool_cleanup_register(pool, memo, drop_memo, apr_pool_cleanup_null);
    if (apr_pool_create(&memo->names, pool) != APR_SUCCESS) return APR_ENOMEM;
    memo->known = apr_hash_make(memo->names);
    if (memo->known == nullptr) return APR_ENOMEM;
    *out = memo;
    return 0;
}

bool dir_memo_knows(const DirMemo *memo, const char *dir) {
    return memo != nullptr && memo->known != nullptr &&
           apr_hash_get(memo->known, dir, APR_HASH_KEY_STRING) != nullptr;
}

apr_status_t dir_memo_make(DirMemo *memo, const char *dir, apr_fileperms_t perms,
                           apr_pool_t *pool) {
    if (dir_memo_knows(memo, dir)) return APR_SUCCESS;
    apr_status_t status = apr_dir_make_recursive(dir, perms, pool);
    if (status == APR_SUCCESS && memo != nullptr && memo->known != nullptr) {
        const char *copy = apr_pstrdup(memo->names, dir);
        apr_hash_set(memo->known, copy, APR_HASH_KEY_STRING, copy);
    }
    return status;
}

bool dir_memo_walk(DirMemo *memo, const char *dir, FsDirRule rule, unsigned flags, unsigned mode,
                   int *fd, FsVerdict *verdict) {
    fs_verdict_set(verdict, FS_FAULT_NONE, 0, "");
    if (fd != nullptr) *fd = -1;
    if (memo == nullptr || dir == nullptr || dir[0] != '/' || fd == nullptr) {
        fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN, EINVAL, dir);
        return false;
    }
    const bool make = (flags & DIR_MEMO_MAKE) != 0;
    const bool missing_ok = (flags & DIR_MEMO_MISSING_OK) != 0;
    // A directory found missing before answers only a caller that allows
    // it missing; any other walks again.
    auto usable = [&](int held) { return held >= 0 || (missing_ok && !make); };
    if (memo->last_known && memo->last_rule == rule && usable(memo->last_fd) &&
        memo->last_dir == dir) {
        *fd = memo->last_fd;
        return true;
    }
    const std::string key = key_of(rule, dir);
    auto found = memo->walked.find(key);
    if (found != memo->walked.end() && usable(found->second)) {
        *fd = found->second;
        memo->remember(dir, rule, *fd);
        return true;
    }
    // The deepest directory above that was walked under the same rule:
    // only what lies below it is walked now.
    int at = AT_FDCWD;
    std::string path = key.substr(1);
    for (size_t cut = key.rfind('/'); cut != std::string::npos && cut > 1;
         cut = key.rfind('/', cut - 1)) {
        auto above = memo->walked.find(key.substr(0, cut));
        if (above != memo->walked.end() && above->second >= 0) {
            at = above->second;
            path = key.substr(cut + 1);
            break;
        }
    }
    int reached = -1;
    bool ok = walk_from(at, path, rule, missing_ok, make, mode, &reached, verdict);
    // A link of root's that climbs above the directory the walk started
    // from is walked again from "/", as the system resolves it.
    if (!ok && at != AT_FDCWD && verdict != nullptr && verdict->fault == FS_FAULT_CANNOT_OPEN &&
        verdict->error == EXDEV)
        ok = walk_from(AT_FDCWD, key.substr(1), rule, missing_ok, make, mode, &reached, verdict);
    if (!ok) return false;
    if (found != memo->walked.end()) memo->walked.erase(found);
    if (memo->walked.size() >= kMaxHeld) memo->trim();
    memo->walked[key] = reached;
    *fd = reached;
    memo->remember(dir, rule, reached);
    return true;
}

void dir_memo_forget(DirMemo *memo) {
    if (memo != nullptr) memo->forget();
}
