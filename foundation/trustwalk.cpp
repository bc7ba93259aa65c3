// The walk that every path root trusts goes through, and the access control
// lists that the directory and file rules read.
#include "foundation/trustwalk.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// One component still to walk, with where it stands in the path given (npos
// for one that came from a link's target).
struct Pending {
    std::string part;
    size_t offset;
};

// One directory the walk stands in: its descriptor and the name a message
// gives it.
struct Level {
    int fd;
    std::string shown;
};

class Walk {
   public:
    Walk(FsDirRule rule, FsVerdict *verdict) : rule_(rule), verdict_(verdict) {}
    ~Walk() { drop_all(); }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    bool run(int at_fd, const char *path, unsigned flags, TrustDir *out);

   private:
    bool fail(FsFault fault, int error, const std::string &at, unsigned long owner = 0) {
        fs_verdict_set(verdict_, fault, error, at.c_str());
        if (verdict_ != nullptr) verdict_->owner = owner;
        return false;
    }
    void drop_all() {
        for (Level &l : levels_)
            if (l.fd >= 0) close(l.fd);
        levels_.clear();
    }
    std::string shown_of(const std::string &part) const {
        const std::string &at = levels_.empty() ? std::string() : levels_.back().shown;
        if (at.empty()) return part;
        return at == "/" ? "/" + part : at + "/" + part;
    }
    // Starts again from "/", which is checked like every other directory.
    bool from_root() {
        drop_all();
        int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(FS_FAULT_CANNOT_OPEN, errno, "/");
        levels_.push_back({fd, "/"});
        return check_dir(fd, "/");
    }
    bool check_dir(int fd, const std::string &shown) {
        FsFault fault = fs_dir_fault(fd, rule_);
        if (fault == FS_FAULT_NONE) return true;
        const int error = fault == FS_FAULT_CANNOT_OPEN ? errno : 0;
        // Whose directory it is, for the message, from the descriptor held.
        struct stat st {};
        const unsigned long owner =
            fault == FS_FAULT_OTHER_OWNER && fstat(fd, &st) == 0 ? st.st_uid : 0;
        return fail(fault, error, shown, owner);
    }
    void push_parts(const std::string &text, size_t base, bool from_path) {
        std::vector<Pending> parts;
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find('/', pos);
            if (end == std::string::npos) end = text.size();
            if (end > pos)
                parts.push_back(
                    {text.substr(pos, end - pos), from_path ? base + pos : std::string::npos});
            pos = end + 1;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending_.push_back(*it);
    }
    // Reads the link fd holds and puts its target's components in front of
    // what is still to walk; false when it cannot be followed.
    bool follow(int fd, const struct stat &st, const std::string &shown) {
        if (st.st_uid != 0 && st.st_uid != geteuid())
            return fail(FS_FAULT_FOREIGN_LINK, 0, shown, st.st_uid);
        if (--links_left_ < 0) return fail(FS_FAULT_CANNOT_OPEN, ELOOP, shown);
        char target[PATH_MAX];
        ssize_t got = readlinkat(fd, "", target, sizeof target);
        if (got <= 0 || static_cast<size_t>(got) >= sizeof target)
            return fail(FS_FAULT_CANNOT_OPEN, got < 0 ? errno : ENAMETOOLONG, shown);
        std::string text(target, static_cast<size_t>(got));
        if (text[0] == '/' && !from_root()) return false;
        push_parts(text, 0, false);
        return true;
    }

    FsDirRule rule_;
    FsVerdict *verdict_;
    std::vector<Level> levels_;     // the directories from the start down to here
    std::vector<Pending> pending_;  // components still to walk, the next last
    int links_left_ = kMaxLinks;
    bool above_start_allowed_ = true;  // false when the walk began at the caller's fd
};

bool Walk::run(int at_fd, const char *path, unsigned flags, TrustDir *out) {
    std::string text(path);
    if (text[0] == '/') {
        if (!from_root()) return false;
        push_parts(text, 0, true);
    } else if (at_fd == AT_FDCWD) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return fail(FS_FAULT_CANNOT_OPEN, errno, ".");
        if (!from_root()) return false;
        // The working directory's own components come first; they are not
        // the caller's to make, so a missing one is a fault.
        push_parts(text, 0, true);
        push_parts(cwd, 0, false);
    } else {
        int fd = fcntl(at_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail(FS_FAULT_CANNOT_OPEN, errno, text);
        char shown[PATH_MAX];
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", at_fd);
        ssize_t got = readlink(proc, shown, sizeof shown - 1);
        levels_.push_back({fd, got > 0 ? std::string(shown, static_cast<size_t>(got)) : "."});
        above_start_allowed_ = false;
        push_parts(text, 0, true);
    }
    const bool parent = (flags & TRUST_WALK_PARENT) != 0;
    while (!pending_.empty()) {
        Pending next = std::move(pending_.back());
        pending_.pop_back();
        if (next.part == ".") {
            if (pending_.empty() && parent) return fail(FS_FAULT_CANNOT_OPEN, EINVAL, text);
            continue;
        }
        if (next.part == "..") {
            if (levels_.size() > 1) {
                close(levels_.back().fd);
                levels_.pop_back();
            } else if (!above_start_allowed_) {
                return fail(FS_FAULT_CANNOT_OPEN, EXDEV, shown_of(".."));
            }
            if (pending_.empty() && parent) return fail(FS_FAULT_CANNOT_OPEN, EINVAL, text);
            continue;
        }
        const bool last = pending_.empty();
        const std::string shown = shown_of(next.part);
        if (next.part.size() > NAME_MAX) return fail(FS_FAULT_CANNOT_OPEN, ENAMETOOLONG, shown);
        const int dir = levels_.back().fd;
        if (last && parent) {
            if ((flags & TRUST_WALK_FOLLOW_LAST) != 0) {
                int fd = openat(dir, next.part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                struct stat st;
                if (fd >= 0 && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                    bool ok = follow(fd, st, shown);
                    close(fd);
                    if (!ok) return false;
                    continue;
                }
                if (fd >= 0) close(fd);
            }
            std::memcpy(out->name, next.part.c_str(), next.part.size() + 1);
            break;
        }
        int fd = openat(dir, next.part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == ENOENT && (flags & TRUST_WALK_MISSING_OK) != 0 &&
                next.offset != std::string::npos) {
                out->rest = next.offset;
                pending_.clear();
                break;
            }
            return fail(FS_FAULT_CANNOT_OPEN, error, shown);
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int error = errno;
            close(fd);
            return fail(FS_FAULT_CANNOT_OPEN, error, shown);
        }
        if (S_ISLNK(st.st_mode)) {
            bool ok = follow(fd, st, shown);
            close(fd);
            if (!ok) return false;
            continue;
        }
        // Known by its type, never by its link count. Anything else on the
        // way fails as the system would fail it.
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            return fail(FS_FAULT_CANNOT_OPEN, ENOTDIR, shown);
        }
        levels_.push_back({fd, shown});
        if (!check_dir(fd, shown)) return false;
    }
    out->fd = levels_.back().fd;
    levels_.back().fd = -1;
    return true;
}

// posix_acl_xattr: a version word, then entries of tag, permission and id.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                   kAclMask = 0x10, kAclOther = 0x20;
constexpr uint16_t kAclWrite = 0x02;

uint16_t le16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool trust_walk(int at_fd, const char *path, FsDirRule rule, unsigned flags, TrustDir *out,
                FsVerdict *verdict) {
    fs_verdict_set(verdict, FS_FAULT_NONE, 0, "");
    if (out == nullptr) return false;
    out->fd = -1;
    out->rest = path != nullptr ? std::strlen(path) : 0;
    out->name[0] = '\0';
    if (path == nullptr || path[0] == '\0') {
        fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN, ENOENT, "");
        return false;
    }
    Walk walk(rule, verdict);
    return walk.run(at_fd, path, flags, out);
}

bool trust_check_dir_chain(const char *dir, FsDirRule rule, FsVerdict *verdict) {
    TrustDir reached;
    if (!trust_walk(AT_FDCWD, dir, rule, TRUST_WALK_MISSING_OK, &reached, verdict)) {
        // Something other than a directory where one is to be made cannot
        // be made into one by anybody who could not already write the
        // directory above: making it fails, and says so.
        if (verdict != nullptr && verdict->fault == FS_FAULT_CANNOT_OPEN &&
            verdict->error == ENOTDIR) {
            fs_verdict_set(verdict, FS_FAULT_NONE, 0, "");
            return true;
        }
        return false;
    }
    close(reached.fd);
    return true;
}

int trust_read_acl(int fd, const struct stat *st, TrustAcl *acl) {
    *acl = TrustAcl{};
    // With a list, the group bits stand for its mask, which bounds what
    // every named entry gives: without them nobody named may write, and the
    // list need not be read (most directories on every walk).
    if ((st->st_mode & S_IWGRP) == 0) return 0;
    // The attribute calls take no O_PATH descriptor; the descriptor's own
    // entry under /proc reaches the very file it holds.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    unsigned char buf[4096];
    ssize_t got = getxattr(proc, "system.posix_acl_access", buf, sizeof buf);
    if (got < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return 0;
        return errno == ERANGE ? E2BIG : errno;
    }
    if (got < 4 || (got - 4) % 8 != 0 || le32(buf) != kAclVersion) return EINVAL;
    bool mask_seen = false;
    uint16_t mask = 0, group_obj = 0;
    for (ssize_t at = 4; at < got; at += 8)
        if (le16(buf + at) == kAclMask) {
            mask_seen = true;
            mask = le16(buf + at + 2);
        }
    auto writes = [&](uint16_t perm) {
        return (perm & kAclWrite) != 0 && (!mask_seen || (mask & kAclWrite) != 0);
    };
    for (ssize_t at = 4; at < got; at += 8) {
        uint16_t tag = le16(buf + at), perm = le16(buf + at + 2);
        uint32_t id = le32(buf + at + 4);
        switch (tag) {
            case kAclUser:
                acl->present = true;
                if (writes(perm) && id != 0 && id != geteuid() && id != st->st_uid)
                    acl->named_user_writes = true;
                break;
            case kAclGroup:
                acl->present = true;
                if (writes(perm)) {
                    if (id == 0)
                        acl->named_root_group_writes = true;
                    else
                        acl->named_group_writes = true;
                }
                break;
            case kAclGroupObj:
                group_obj = perm;
                break;
            case kAclUserObj:
            case kAclMask:
            case kAclOther:
                break;
            default:
                return EINVAL;
        }
    }
    if (mask_seen) acl->present = true;
    acl->owning_group_writes = writes(group_obj);
    return 0;
}

const char *trust_user_text(unsigned long uid, char *buf, size_t buf_size) {
    if (buf == nullptr || buf_size == 0) return buf;
    struct passwd entry, *found = nullptr;
    char scratch[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, scratch, sizeof scratch, &found) == 0 &&
        found != nullptr && found->pw_name != nullptr)
        std::snprintf(buf, buf_size, "user %s (%lu)", found->pw_name, uid);
    else
        std::snprintf(buf, buf_size, "user %lu", uid);
    return buf;
}
