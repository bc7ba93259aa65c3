// The install journal: records written ahead of every change to the
// installation, the backups they announce, and the undo that a rollback and
// the next run use.
#include "updater/updatelib/UpdateJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <apr_strings.h>

#include "foundation/dirmemo.h"
#include "foundation/durable.h"
#include "foundation/helpers.h"
#include "foundation/holders.h"
#include "foundation/namemap.h"
#include "foundation/trustwalk.h"
#include "foundation/workfile.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdatePlaceholders.h"
#include "updater/updatelib/UpdateSession_int.h"

using dvx::Str;
using dvx::view;

namespace {

constexpr const char kHeaderV1[] = "DVXJOURNAL 1\n";
constexpr const char kHeaderV2[] = "DVXJOURNAL 2\n";

struct Record {
    char kind = 0;  // 'L', 'C', 'B', 'N' or 'D'
    std::string target;
    std::string backup;
    // This process made the backup and has not put it back yet.
    bool backed_up = false;
    // The backup's inode as the run made it, with the identity of its file
    // system ("F" line after the record) or, written by an earlier version,
    // with its device number ("I" line); a record of a still earlier
    // version has neither.
    char identity = 0;  // 'F', 'I' or 0
    uint64_t fsid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// What a restore finds where a record's backup should be when it is not
// the file the run made: never an errno value.
constexpr int kForeignBackup = -1;

bool has_backup(char kind) {
    return kind == 'L' || kind == 'C' || kind == 'B';
}

std::string error_text(int status) {
    char buf[256];
    return apr_strerror(status, buf, sizeof buf);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A name as it may appear in a message: control characters written out.
std::string printable(const std::string &name) {
    std::string out;
    for (char c : name) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string line_of(const Record &r) {
    std::string line(1, r.kind);
    line += "\t" + r.target;
    if (has_backup(r.kind)) line += "\t" + r.backup;
    return line + "\n";
}

// The line after a backup record that names the backup's identity: the
// file system's own identity and the inode, which a remount or a reboot
// keeps where that identity comes from the file system's UUID (the device
// number does not, nor an identity made from it, as xfs makes it). A
// reader of an earlier version passes over it as a kind it does not know.
std::string identity_line(const Record &r) {
    if (!has_backup(r.kind) || r.identity != 'F') return std::string();
    char fsid[24];
    apr_snprintf(fsid, sizeof fsid, "%016" APR_UINT64_T_HEX_FMT, r.fsid);
    return std::string("F\t") + fsid + "\t" +
           std::to_string(static_cast<unsigned long long>(r.ino)) + "\n";
}

// Reads "F<tab>FSID<tab>INO" (FSID in hex), or "I<tab>DEV<tab>INO" of an
// earlier version, into r; false when the line is no such line.
bool parse_identity(const std::string &line, Record *r) {
    if (line.size() < 5 || (line[0] != 'I' && line[0] != 'F') || line[1] != '\t') return false;
    const char *p = line.c_str() + 2;
    char *end = nullptr;
    errno = 0;
    unsigned long long first = std::strtoull(p, &end, line[0] == 'F' ? 16 : 10);
    if (end == p || *end != '\t' || errno != 0) return false;
    p = end + 1;
    unsigned long long ino = std::strtoull(p, &end, 10);
    if (end == p || *end != '\0' || errno != 0) return false;
    r->identity = line[0];
    if (line[0] == 'F')
        r->fsid = first;
    else
        r->dev = static_cast<dev_t>(first);
    r->ino = static_cast<ino_t>(ino);
    return true;
}

// Records of a journal file; false when it is not one of ours.
bool parse(const std::string &text, std::vector<Record> *out, int *version) {
    if (text.compare(0, std::strlen(kHeaderV2), kHeaderV2) == 0)
        *version = 2;
    else if (text.compare(0, std::strlen(kHeaderV1), kHeaderV1) == 0)
        *version = 1;
    else
        return false;
    const std::string kinds = *version == 2 ? "LCND" : "BN";
    size_t at = std::strlen(kHeaderV1);
    // Whether the line before was a backup record, which an identity follows.
    bool backup_before = false;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A line cut short by a crash announced nothing that happened.
        if (nl == std::string::npos) break;
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        const bool identity_due = backup_before;
        backup_before = false;
        if (identity_due && parse_identity(line, &out->back())) continue;
        if (line.size() < 3 || line[1] != '\t' || kinds.find(line[0]) == std::string::npos)
            continue;
        Record r;
        r.kind = line[0];
        std::string rest = line.substr(2);
        if (has_backup(r.kind)) {
            size_t tab = rest.find('\t');
            if (tab == std::string::npos) continue;
            r.target = rest.substr(0, tab);
            r.backup = rest.substr(tab + 1);
        } else {
            r.target = rest;
        }
        if (r.target.empty()) continue;
        out->push_back(r);
        backup_before = has_backup(r.kind);
    }
    return true;
}

// Reads a journal's text without following a symlink. 0 or an errno value.
int read_text(const std::string &path, std::string *text) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    int status = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) status = errno;
        if (n <= 0) break;
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return status;
}

// Reads a journal's records. 0, ENOENT, EINVAL for a file that is not a
// journal, or another errno value.
int read_records(const std::string &path, std::vector<Record> *out, int *version) {
    std::string text;
    int status = read_text(path, &text);
    if (status != 0) return status;
    return parse(text, out, version) ? 0 : EINVAL;
}

// The status a relaunched updater recorded when it had finished its part of
// the run: the last whole "E" line of the journal that holds a number. files
// (when given) receives the "U" lines written with that line, the ones since
// the "E" line before it; an "E" line without a number ends nothing, and the
// names written with it belong to no end.
bool read_finished(const std::string &path, int32_t *status, std::vector<std::string> *files) {
    std::string text;
    std::vector<Record> ignored;
    int version = 0;
    if (read_text(path, &text) != 0 || !parse(text, &ignored, &version)) return false;
    bool found = false;
    std::vector<std::string> pending;
    size_t at = std::strlen(kHeaderV1);
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        if (text.compare(at, 2, "U\t") == 0) {
            pending.push_back(text.substr(at + 2, nl - at - 2));
            continue;
        }
        if (text.compare(at, 2, "E\t") != 0) continue;
        std::string value = text.substr(at + 2, nl - at - 2);
        std::vector<std::string> named = std::move(pending);
        pending.clear();
        char *end = nullptr;
        long v = std::strtol(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0') continue;
        if (status != nullptr) *status = static_cast<int32_t>(v);
        if (files != nullptr) *files = std::move(named);
        found = true;
    }
    return found;
}

// Whether path (a directory, or a file when dir is false) may be trusted:
// missing, or the running user's and writable by nobody else, and no
// symlink. 0 or the errno value that says why not.
int trusted(const std::string &path, bool dir) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return dir ? ENOTDIR : EINVAL;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
    return 0;
}

// The backup directory and its journal are safe to use; otherwise
// MSG_JOURNAL_UNSAFE names the one that is not, and the result is 564.
int check_trust(const std::string &journal, ReportFn fn, void *context) {
    std::string dir = fs_parent_of(journal);
    const std::string *bad = nullptr;
    if (trusted(dir, true) != 0)
        bad = &dir;
    else if (trusted(journal, false) != 0)
        bad = &journal;
    if (bad == nullptr) return 0;
    report_1(fn, REPORT_ERROR, UPD_ERR_RESTORE, MSG_JOURNAL_UNSAFE, context, bad->c_str());
    return UPD_ERR_RESTORE;
}

// Makes dir and its missing parents; the ones made get mode, whatever the
// umask says. 0 or an errno value.
int make_dirs(const std::string &dir, mode_t mode) {
    if (dir.empty() || dir == "/" || dir == ".") return 0;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    int status = make_dirs(fs_parent_of(dir), mode);
    if (status != 0) return status;
    bool made = false;
    status = fs_make_dir_trusted(dir.c_str(), mode, &made);
    if (status != 0 || !made) return status;
    return fs_sync_parent_dir(dir.c_str());
}

// Whether path is absolute, has no empty, "." or ".." component and no
// control character: a path whose place below a root its text tells.
bool plain_path(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    size_t at = 1;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        if ((part.empty() && end != path.size()) || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

bool below(std::string_view path, std::string_view root) {
    if (root == "/") return true;
    return path.substr(0, root.size()) == root &&
           (path.size() == root.size() || path[root.size()] == '/');
}

std::string trimmed(std::string path) {
    for (char &c : path)
        if (c == '\\') c = '/';
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// What a session's journal is checked against.
struct Bounds {
    std::vector<std::string> roots;
    std::string dir;      // the backup directory: its files are no target
    std::string backups;  // "<backup directory>/files"
    // Tells the updater's own files (lock, logs, master copy), which no
    // install ever replaces, so no record of a genuine journal names them.
    UpdateSession *session = nullptr;
};

Bounds bounds_of(UpdateSession *s) {
    Bounds b;
    b.session = s;
    b.roots = journal_roots(s);
    b.dir = trimmed(std::string(view(s->config->backup_dir)));
    b.backups = b.dir + "/files";
    return b;
}

bool acceptable(const Record &r, const Bounds &b) {
    if (!plain_path(r.target) || below(r.target, b.dir)) return false;
    bool inside = false;
    for (const std::string &root : b.roots) inside = inside || below(r.target, root);
    if (!inside || session_is_own_path(b.session, r.target.c_str())) return false;
    return !has_backup(r.kind) ||
           (plain_path(r.backup) && below(r.backup, b.backups) && r.backup != b.backups);
}

// The records that may be acted on; every other one is reported and
// dropped.
std::vector<Record> checked(std::vector<Record> records, const Bounds &b, ReportFn fn,
                            void *context) {
    std::vector<Record> out;
    for (Record &r : records) {
        if (acceptable(r, b)) {
            out.push_back(std::move(r));
            continue;
        }
        std::string text = line_of(r);
        text.pop_back();
        report_1(fn, REPORT_ERROR, 0, MSG_JOURNAL_OUTSIDE, context, printable(text).c_str());
    }
    return out;
}

// A path that names nothing and never can: too long, or a component above
// it missing or not a directory.
bool cannot_exist(int status) {
    return status == ENOENT || status == ENOTDIR || status == ENAMETOOLONG;
}

// The directory of path walked under rule through the memo (see
// dir_memo_walk), and path's last component. False with *verdict.
bool walk_dir_of(DirMemo *memo, const std::string &path, FsDirRule rule, unsigned flags,
                 unsigned mode, int *fd, std::string *name, FsVerdict *verdict) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos || cut + 1 == path.size()) {
        fs_verdict_set(verdict, FS_FAULT_CANNOT_OPEN, EINVAL, path.c_str());
        return false;
    }
    *name = path.substr(cut + 1);
    return dir_memo_walk(memo, cut == 0 ? "/" : path.substr(0, cut).c_str(), rule, flags, mode, fd,
                         verdict);
}

// Why a walk on the way to a target was refused, as a message puts it
// after the target: another user's link (or directory) decides where it
// leads by now.
std::string walk_refusal(const FsVerdict &verdict) {
    char user[320];
    if (verdict.fault == FS_FAULT_FOREIGN_LINK)
        return std::string("the link ") + verdict.at + " on its way belongs to " +
               trust_user_text(verdict.owner, user, sizeof user);
    char text[512];
    return std::string(verdict.at) + " on its way " + fs_verdict_text(&verdict, text, sizeof text);
}

// A record's backup held for its restore: the directory that holds it and
// the file in it, so that what is put back is the file that was looked at,
// whatever its path names meanwhile.
struct HeldBackup {
    int dir = -1;  // the memo's: not closed here
    int fd = -1;
    std::string name;
    struct stat st {};
    HeldBackup() = default;
    HeldBackup(const HeldBackup &) = delete;
    HeldBackup &operator=(const HeldBackup &) = delete;
    ~HeldBackup() {
        if (fd >= 0) close(fd);
    }
};

// The identity of the file system that holds fd, as it names itself: for
// ext4 and btrfs made from its UUID, which a remount or a reboot keeps,
// unlike the device number; xfs makes it from the device number. 0 when it
// gives none.
uint64_t filesystem_id(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return 0;
    uint32_t words[2];
    static_assert(sizeof info.f_fsid == sizeof words, "two words of file system identity");
    std::memcpy(words, &info.f_fsid, sizeof words);
    return (static_cast<uint64_t>(words[0]) << 32) | words[1];
}

// Opens r's backup (in the backup directory dir) into *held when it is the
// file the run made: the inode its record keeps on the file system it
// names, or, where the file system names itself differently by now (or the
// record is of an earlier version, which kept the device number, which a
// remount or a reboot changes), the inode alone on a regular file of this
// user's or root's with one name, as every backup was made in a directory
// that was checked to be this user's alone. A record of a still earlier
// version keeps no inode: its backup is taken when it is a regular file of
// this user's or root's. 0, kForeignBackup or an errno value.
int hold_backup(const Record &r, int dir, const std::string &name, HeldBackup *held) {
    held->dir = dir;
    held->name = name;
    // Never through a link, and never blocked by a FIFO.
    int probe = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) return errno;
    int status = fstat(probe, &held->st) == 0 ? 0 : errno;
    const uint64_t fsid = status == 0 ? filesystem_id(probe) : 0;
    close(probe);
    if (status != 0) return status;
    const struct stat &st = held->st;
    if (!S_ISREG(st.st_mode)) return kForeignBackup;
    held->fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (held->fd < 0) return errno == ELOOP ? kForeignBackup : errno;
    struct stat again {};
    if (fstat(held->fd, &again) != 0) return errno;
    if (again.st_ino != st.st_ino || again.st_dev != st.st_dev) return kForeignBackup;
    const bool trusted_owner = st.st_uid == geteuid() || st.st_uid == 0;
    if (r.identity == 0) return trusted_owner ? 0 : kForeignBackup;
    if (st.st_ino != r.ino) return kForeignBackup;
    if (r.identity == 'F' && r.fsid != 0 && fsid == r.fsid) return 0;
    if (r.identity == 'I' && st.st_dev == r.dev) return 0;
    return trusted_owner && st.st_nlink == 1 ? 0 : kForeignBackup;
}

// Moves the held backup over the target name in target_dir: flushed first,
// so that the target never names a file whose data is not on disk, and
// both directories after.
int rename_held(const HeldBackup &held, int target_dir, const std::string &target_name) {
    if (held.fd >= 0 && fsync(held.fd) != 0) return errno;
    if (renameat(held.dir, held.name.c_str(), target_dir, target_name.c_str()) != 0) return errno;
    int status = fs_sync_dir(target_dir);
    if (status == 0) status = fs_sync_dir(held.dir);
    return status;
}

// Whether the entry name of dir is the backup the walk holds (a link of
// the same file), or a regular file with the same bytes.
bool holds_backup(int dir, const std::string &name, const HeldBackup &held) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (st.st_dev == held.st.st_dev && st.st_ino == held.st.st_ino) return true;
    if (!S_ISREG(st.st_mode) || held.fd < 0) return false;
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool same = fs_same_content_fd(held.fd, fd) == 1;
    close(fd);
    return same;
}

// Puts one record's target back through the directories walked for it
// (through memo); 0 or an errno value, with *reason saying why a walk was
// refused. known: this process made the backup and has not put it back,
// so a missing backup is a loss. *left is set when an N target is not a
// file: the update never placed anything there that it could take away.
int undo(DirMemo *memo, const Record &r, bool known, bool *left, std::string *reason) {
    int dir = -1;
    std::string name;
    FsVerdict verdict{};
    if (!walk_dir_of(memo, r.target, FS_RULE_ADMIN, DIR_MEMO_MISSING_OK, 0, &dir, &name,
                     &verdict)) {
        // A path that no directory can have holds nothing of the update.
        if (verdict.fault != FS_FAULT_CANNOT_OPEN || !cannot_exist(verdict.error)) {
            *reason = walk_refusal(verdict);
            return EACCES;
        }
        dir = -1;
    }
    // The target's directory is gone: nothing the update placed is in it,
    // and a backup has nowhere to go back to.
    const int dir_error = dir < 0 ? (verdict.error != 0 ? verdict.error : ENOENT) : 0;
    struct stat st;
    if (dir < 0 && (r.kind == 'N' || r.kind == 'D')) return 0;
    if (dir >= 0) {
        std::string part = fs_fitting_sibling(name, FS_DURABLE_PART_SUFFIX);
        if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dir, part.c_str(), 0);
    }
    if (r.kind == 'N') {
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return cannot_exist(errno) ? 0 : errno;
        if (!S_ISREG(st.st_mode)) {
            *left = true;
            return 0;
        }
        int status = fs_remove_at(dir, name.c_str(), true);
        return cannot_exist(status) ? 0 : status;
    }
    if (r.kind == 'D') {
        // Only an empty directory goes: what someone put there stays.
        if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) fs_sync_dir(dir);
        return 0;
    }
    int backup_dir = -1;
    std::string backup_name;
    if (!walk_dir_of(memo, r.backup, FS_RULE_WORK, DIR_MEMO_MISSING_OK, 0, &backup_dir,
                     &backup_name, &verdict)) {
        if (verdict.fault != FS_FAULT_CANNOT_OPEN || !cannot_exist(verdict.error)) {
            *reason = walk_refusal(verdict);
            return EACCES;
        }
        backup_dir = -1;
    }
    // Gone: put back already, or (B) never moved.
    if (backup_dir < 0 || fstatat(backup_dir, backup_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return known ? ENOENT : 0;
    if (dir < 0) return dir_error;
    // Killed before the install replaced it, the target is still the
    // backup's other name: nothing to put back, whatever its identity
    // record says (and its two names would fail the rule for a backup
    // whose file system names itself differently by now).
    struct stat in_place {};
    if (fstatat(dir, name.c_str(), &in_place, AT_SYMLINK_NOFOLLOW) == 0 &&
        in_place.st_dev == st.st_dev && in_place.st_ino == st.st_ino)
        return 0;
    // Only the file the run made is put back (kForeignBackup otherwise).
    HeldBackup held;
    int status = hold_backup(r, backup_dir, backup_name, &held);
    if (status != 0) return status;
    if (holds_backup(dir, name, held)) return 0;
    status = rename_held(held, dir, name);
    if (status == 0) return 0;
    // A target that holds the old content needs nothing: no copy that a
    // full disk could refuse.
    if (holds_backup(dir, name, held)) return 0;
    if (status == EXDEV && held.fd >= 0)
        status = fs_copy_into(held.fd, dir, name.c_str(), held.st.st_mode & 07777, true);
    return status;
}

}  // namespace

// The journal of the install phase running in a session.
struct JournalState {
    std::string path;
    int version = 2;
    bool on_disk = false;
    // The identity of the file system of the last backup made, by the
    // device number it has in this run.
    bool fsid_known = false;
    dev_t fsid_dev = 0;
    uint64_t fsid = 0;
    std::vector<Record> records;
    std::map<std::string, size_t> by_target;
    // Directories announced by D records.
    std::set<std::string> dirs;
    // Deferred records written but not yet flushed.
    bool unflushed = false;
    // The journal was on disk when this process began its install: the
    // updater that relaunched this one owns it, removes it and commits after
    // it.
    bool inherited = false;
    // The journal open for appending while it is on disk: one open for all
    // the records of a run instead of one per record.
    int fd = -1;

    JournalState() = default;
    JournalState(const JournalState &) = delete;
    JournalState &operator=(const JournalState &) = delete;
    ~JournalState() { close_file(); }
    void close_file() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

namespace {

int write_failure(UpdateSession *s, const std::string &path, int status) {
    report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_RESTORE, MSG_JOURNAL_WRITE,
             session_report_context(s), path.c_str(), error_text(status).c_str());
    return UPD_ERR_RESTORE;
}

int read_failure(UpdateSession *s, const std::string &path, int status) {
    report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_RESTORE, MSG_JOURNAL_READ,
             session_report_context(s), path.c_str(), error_text(status).c_str());
    return UPD_ERR_RESTORE;
}

int write_line(int fd, const std::string &line) {
    int status = 0;
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0 && status == 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            status = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return status;
}

int open_for_append(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
}

int append_line(const std::string &path, const std::string &line) {
    int fd = open_for_append(path);
    if (fd < 0) return errno;
    int status = write_line(fd, line);
    close(fd);
    return status;
}

// The journal file exists with its header, durably, in a directory only
// the running user may write.
int ensure_file(UpdateSession *s, JournalState *j) {
    if (j->on_disk) return 0;
    // A descriptor left from a journal that has gone names a removed file.
    j->close_file();
    int status = make_dirs(fs_parent_of(j->path), 0700);
    if (status != 0) return write_failure(s, j->path, status);
    if ((status = check_trust(j->path, session_report_fn(s), session_report_context(s))) != 0)
        return status;
    if (!exists(j->path)) {
        status = fs_durable_write(j->path.c_str(), kHeaderV2, std::strlen(kHeaderV2), 0600);
        if (status != 0) return write_failure(s, j->path, status);
        j->version = 2;
    }
    j->on_disk = true;
    return 0;
}

// Flushes, once per filesystem, everything written where the records
// point: the backups and the files placed without a flush of their own.
// Until this has run the journal must stay.
int sync_written_filesystems(const std::vector<Record> &records) {
    std::set<dev_t> done;
    int status = 0;
    auto sync_dir_of = [&](const std::string &path) {
        std::string dir = fs_parent_of(path);
        struct stat info {};
        // A directory that is gone holds nothing to flush.
        if (stat(dir.c_str(), &info) != 0 || !done.insert(info.st_dev).second) return;
        int rc = fs_sync_filesystem(dir.c_str());
        if (status == 0) status = rc;
    };
    for (const Record &r : records) {
        sync_dir_of(r.target);
        if (has_backup(r.kind)) sync_dir_of(r.backup);
    }
    return status;
}

JournalState *state_of(UpdateSession *s) {
    if (s->journal == nullptr && journal_begin(s) != 0) return nullptr;
    return s->journal;
}

// Appends one record without flushing (journal_flush must run before
// anything it announces is done).
int record(UpdateSession *s, Record r) {
    JournalState *j = state_of(s);
    if (j == nullptr) return UPD_ERR_RESTORE;
    if (j->path.empty()) return write_failure(s, j->path, EINVAL);
    int status = ensure_file(s, j);
    if (status != 0) return status;
    Record written = r;
    // A journal of the previous format is continued in its own terms.
    if (j->version == 1) {
        if (r.kind == 'D') return 0;
        if (has_backup(r.kind)) written.kind = 'B';
    }
    if (j->fd < 0 && (j->fd = open_for_append(j->path)) < 0)
        return write_failure(s, j->path, errno);
    status = write_line(j->fd, line_of(written) + identity_line(written));
    if (status != 0) return write_failure(s, j->path, status);
    j->unflushed = true;
    if (r.kind == 'D') {
        j->dirs.insert(r.target);
    } else {
        j->by_target[r.target] = j->records.size();
    }
    j->records.push_back(std::move(r));
    return 0;
}

// Announces the directories above target that do not exist yet, outermost
// first, so that an undo removes them after the file.
int record_new_dirs(UpdateSession *s, const std::string &target) {
    std::vector<std::string> missing;
    for (std::string dir = fs_parent_of(target); dir != "/" && dir != "." && !exists(dir);
         dir = fs_parent_of(dir))
        missing.push_back(dir);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (s->journal->dirs.count(*it) != 0) continue;
        Record r;
        r.kind = 'D';
        r.target = *it;
        int status = record(s, std::move(r));
        if (status != 0) return status;
    }
    return 0;
}

// Links (or, where that is impossible, durably copies) the regular file
// target_name of target_dir to backup_name in backup_dir, both walked
// before: no name on the way is resolved again. 'L' or 'C' in *kind; 0 or
// an errno value.
int make_backup(int target_dir, const std::string &target_name, int backup_dir,
                const std::string &backup_name, char *kind) {
    // A name already taken is a crash's leftover.
    int linked = linkat(target_dir, target_name.c_str(), backup_dir, backup_name.c_str(), 0) == 0
                     ? 0
                     : errno;
    if (linked == EEXIST) {
        if (unlinkat(backup_dir, backup_name.c_str(), 0) != 0 && errno != ENOENT) return errno;
        linked = linkat(target_dir, target_name.c_str(), backup_dir, backup_name.c_str(), 0) == 0
                     ? 0
                     : errno;
    }
    if (linked == 0) {
        *kind = 'L';
        return 0;
    }
    int from =
        openat(target_dir, target_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) return errno;
    struct stat st {};
    int status = fstat(from, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ESTALE;
    *kind = 'C';
    if (status == 0)
        status = fs_copy_into(from, backup_dir, backup_name.c_str(), st.st_mode & 07777, true);
    close(from);
    return status;
}

// final: the last try for this record in this run, whose failure is an
// error; an earlier try's failure is a warning, since what holds the file
// back (the last free inode or block held by a new file of this update) may
// be gone by the last one.
int undo_reported(DirMemo *memo, const Record &r, bool known, ReportFn fn, void *context,
                  bool final) {
    bool left = false;
    // A link planted on the way by now (or a directory that is not the
    // administrator's) would decide where putting back or removing acts:
    // the target is left and said to be not back.
    std::string reason;
    int status = undo(memo, r, known, &left, &reason);
    if (left)
        report_1(fn, REPORT_WARNING, 0, MSG_JOURNAL_NOT_PLACED, context,
                 printable(r.target).c_str());
    if (status == 0) return 0;
    if (reason.empty()) reason = error_text(status);
    const int level = final ? REPORT_ERROR : REPORT_WARNING;
    const int result = final ? UPD_ERR_RESTORE : 0;
    if (status == kForeignBackup)
        report_2(fn, level, result, MSG_JOURNAL_BACKUP_FOREIGN, context,
                 printable(r.backup).c_str(), printable(r.target).c_str());
    else if (final)
        report_2(fn, level, result, MSG_JOURNAL_RESTORE_FAILED, context,
                 printable(r.target).c_str(), printable(reason).c_str());
    else
        report_2(fn, level, result, MSG_RESTORE_RETRY, context, printable(r.target).c_str(),
                 printable(reason).c_str());
    return UPD_ERR_RESTORE;
}

// Undoes the records on disk after checking them, last to first, every one
// it can; known marks the targets this process backed up and has not put
// back. 0 or 564 (each failure reported, and its target added to not_back
// when given).
int undo_journal(UpdateSession *s, const std::string &path, const std::set<std::string> &known,
                 std::vector<std::string> *not_back = nullptr) {
    ReportFn fn = session_report_fn(s);
    void *context = session_report_context(s);
    int status = check_trust(path, fn, context);
    if (status != 0) return status;
    std::vector<Record> raw;
    int version = 0;
    status = read_records(path, &raw, &version);
    if (status == ENOENT) return 0;
    if (status != 0) return read_failure(s, path, status);
    std::vector<Record> records = checked(std::move(raw), bounds_of(s), fn, context);
    // Each directory is walked once for the whole pass.
    DirMemoScope walks(&s->made_dirs, s->object_pool);
    if (s->made_dirs == nullptr) return read_failure(s, path, ENOMEM);
    int result = 0;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        bool mine = has_backup(it->kind) && known.count(it->target) != 0;
        if (undo_reported(s->made_dirs, *it, mine, fn, context, true) != 0) {
            result = UPD_ERR_RESTORE;
            if (not_back != nullptr) not_back->push_back(printable(it->target));
        }
        dvx_test_crash_point("restore");
    }
    if (result != 0) return result;
    status = fs_durable_remove(path.c_str());
    if (status != 0) return write_failure(s, path, status);
    return 0;
}

}  // namespace

DynString journal_path(DynString backup_dir) {
    if (dstr_is_empty(backup_dir)) return dstr_empty_block;
    DynString path = dstr_copy(backup_dir);
    path_set_separators(&path, '/');
    path_append_cstr(&path, JOURNAL_FILE_NAME);
    return path;
}

bool journal_exists(DynString backup_dir) {
    Str path(journal_path(backup_dir));
    return !dstr_is_empty(path.s) && exists(path.c());
}

std::vector<std::string> journal_roots(const UpdateSession *s) {
    std::vector<std::string> roots;
    auto add = [&](DynString dir) {
        if (dstr_is_empty(dir)) return;
        std::string root = trimmed(std::string(view(dir)));
        if (plain_path(root)) roots.push_back(root);
    };
    const UpdateConfig *c = s->config;
    for (DynString dir : {c->install_dir, c->pretest_dir, c->temp_dir, s->windows_dir,
                          s->system_dir, s->common_appdata_dir, s->drivers_dir})
        add(dir);
    for (int i = 0; c->module_install_paths != nullptr && i < c->module_install_paths->nelts; ++i)
        add(APR_ARRAY_IDX(c->module_install_paths, i, NameValuePair).value);
    // A relative variable names a directory below the program's, as the
    // destinations that start with it do.
    for (int i = 0; c->variables != nullptr && i < c->variables->nelts; ++i) {
        DynString value = APR_ARRAY_IDX(c->variables, i, NameValuePair).value;
        std::string_view v = view(value);
        if (!v.empty() && v[0] != '/' && v[0] != '\\' && !dstr_is_empty(s->program_dir)) {
            // One separator between them, also for a program directly
            // under "/".
            Str joined(dstr_copy(s->program_dir));
            path_append(&joined.s, value);
            add(joined.s);
        } else {
            add(value);
        }
    }
    return roots;
}

int journal_begin(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    // Read in again by the process that wrote it (after its relaunched
    // updater failed), the journal stays this process's own.
    const bool was_mine = s->journal != nullptr && s->journal->on_disk && !s->journal->inherited;
    journal_forget(s);
    auto *j = new (std::nothrow) JournalState();
    if (j == nullptr) return UPD_ERR_MEMORY;
    s->journal = j;
    Str path(journal_path(s->config->backup_dir));
    j->path = std::string(view(path.s));
    if (j->path.empty()) return 0;
    int status = check_trust(j->path, session_report_fn(s), session_report_context(s));
    if (status != 0 || !exists(j->path)) return status;
    // The updater that relaunched this one keeps its records here.
    std::vector<Record> raw;
    status = read_records(j->path, &raw, &j->version);
    if (status != 0) return read_failure(s, j->path, status);
    for (Record &r :
         checked(std::move(raw), bounds_of(s), session_report_fn(s), session_report_context(s))) {
        if (r.kind == 'D') {
            j->dirs.insert(r.target);
        } else {
            j->by_target[r.target] = j->records.size();
        }
        j->records.push_back(std::move(r));
    }
    j->on_disk = true;
    j->inherited = !was_mine;
    return 0;
}

int journal_backup_file(UpdateSession *s, DynString target_text, DynString backup_text,
                        bool *made) {
    if (made != nullptr) *made = false;
    JournalState *j = state_of(s);
    if (j == nullptr) return UPD_ERR_RESTORE;
    std::string target(view(target_text));
    // A target already handled in this run keeps its first backup, the only
    // copy of what was there before the run.
    if (j->by_target.count(target) != 0) return 0;
    ReportFn fn = session_report_fn(s);
    void *context = session_report_context(s);
    if (target.find_first_of("\t\r\n") != std::string::npos) {
        report_1(fn, REPORT_ERROR, UPD_ERR_PLACE_FILE, MSG_FILE_NAME_CONTROL, context,
                 printable(target).c_str());
        return UPD_ERR_PLACE_FILE;
    }
    // The journal and the backups are never replaced by what they protect.
    if (below(target, bounds_of(s).dir)) {
        report_1(fn, REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_UNSAFE_PATH, context, target.c_str());
        return UPD_ERR_UNSAFE_PATH;
    }
    // Outside the loop that backs up a module, a memo of its own.
    DirMemoScope walks(s->made_dirs == nullptr ? &s->made_dirs : nullptr, s->object_pool);
    if (s->made_dirs == nullptr) return UPD_ERR_MEMORY;
    int target_dir = -1;
    std::string target_name;
    int status = session_destination_dir(s, dstr_empty_block, target_text, DIR_MEMO_MISSING_OK,
                                         &target_dir, &target_name);
    if (status != 0) return status;
    struct stat st;
    const bool missing =
        target_dir < 0 || fstatat(target_dir, target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    // Only a file is replaced: a directory in its place is never moved or
    // removed.
    if (!missing && S_ISDIR(st.st_mode)) {
        report_1(fn, REPORT_ERROR, UPD_ERR_PLACE_FILE, MSG_NOT_A_FILE, context, target.c_str());
        return UPD_ERR_PLACE_FILE;
    }
    // Anything else in a file's place (a link, a pipe, a device) is no
    // installed file: nothing of it is kept, the install replaces it like a
    // missing file, and an undo takes the new file away again.
    if (missing || !S_ISREG(st.st_mode)) {
        report_1(fn, REPORT_INFO, 0, MSG_BACKUP_MISSING, context, target.c_str());
        if (missing && (status = record_new_dirs(s, target)) != 0) return status;
        Record r;
        r.kind = 'N';
        r.target = target;
        return record(s, std::move(r));
    }
    Record r;
    r.target = target;
    r.backup = std::string(view(backup_text));
    int backup_dir = -1;
    std::string backup_name;
    FsVerdict verdict{};
    // Why the backup's way was refused, when it was: the walk's own words.
    std::string refused;
    if (!walk_dir_of(s->made_dirs, r.backup, FS_RULE_WORK, DIR_MEMO_MAKE, 0700, &backup_dir,
                     &backup_name, &verdict)) {
        status = verdict.error != 0 ? verdict.error : EACCES;
        refused = walk_refusal(verdict);
    }
    if (status == 0)
        status = make_backup(target_dir, target_name, backup_dir, backup_name, &r.kind);
    // The file just made is the one a restore may take, and no other.
    struct stat made_st;
    if (status == 0 && fstatat(backup_dir, backup_name.c_str(), &made_st, AT_SYMLINK_NOFOLLOW) != 0)
        status = errno;
    if (status == 0) {
        // One file system names itself once for all the backups it holds.
        if (!j->fsid_known || j->fsid_dev != made_st.st_dev) {
            j->fsid = filesystem_id(backup_dir);
            j->fsid_dev = made_st.st_dev;
            j->fsid_known = true;
        }
        r.identity = 'F';
        r.fsid = j->fsid;
        r.ino = made_st.st_ino;
    }
    if (status != 0) {
        report_3(fn, REPORT_ERROR, UPD_ERR_PLACE_FILE, MSG_COPY_FAILED, context, r.target.c_str(),
                 r.backup.c_str(), refused.empty() ? error_text(status).c_str() : refused.c_str());
        return UPD_ERR_PLACE_FILE;
    }
    r.backed_up = true;
    status = record(s, std::move(r));
    if (status == 0 && made != nullptr) *made = true;
    return status;
}

int journal_flush(UpdateSession *s) {
    JournalState *j = s != nullptr ? s->journal : nullptr;
    if (j == nullptr || !j->unflushed) return 0;
    int fd = j->fd >= 0 ? j->fd : open(j->path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    int status = fd < 0 ? errno : 0;
    if (status == 0 && fsync(fd) != 0) status = errno;
    if (fd >= 0 && fd != j->fd) close(fd);
    if (status != 0) return write_failure(s, j->path, status);
    j->unflushed = false;
    return 0;
}

int32_t journal_lookup(UpdateSession *s, DynString target, DynString *backup) {
    JournalState *j = s != nullptr ? s->journal : nullptr;
    if (j == nullptr) return JOURNAL_NONE;
    auto it = j->by_target.find(std::string(view(target)));
    if (it == j->by_target.end()) return JOURNAL_NONE;
    const Record &r = j->records[it->second];
    if (backup != nullptr) dstr_assign_cstr(backup, r.backup.c_str());
    return has_backup(r.kind) ? JOURNAL_BACKED_UP : JOURNAL_NEW;
}

int journal_undo_target(UpdateSession *s, DynString target) {
    JournalState *j = s != nullptr ? s->journal : nullptr;
    if (j == nullptr) return 0;
    auto it = j->by_target.find(std::string(view(target)));
    if (it == j->by_target.end()) return 0;
    Record &r = j->records[it->second];
    // A file not put back here is not lost yet: every rollback ends with the
    // pass over the whole journal (this process's, or under the journal of
    // the updater that relaunched this one, that updater's once this one has
    // ended with its files closed), which removes the new files of the
    // update first and then tries again. That pass alone tells whether the
    // installation is back.
    // Outside the loop that restores a module, a memo of its own.
    DirMemoScope walks(s->made_dirs == nullptr ? &s->made_dirs : nullptr, s->object_pool);
    if (s->made_dirs == nullptr) return UPD_ERR_MEMORY;
    int status = undo_reported(s->made_dirs, r, r.backed_up, session_report_fn(s),
                               session_report_context(s), false);
    if (status != 0) return status;
    r.backed_up = false;
    dvx_test_crash_point("restore");
    return 0;
}

int journal_undo_all(UpdateSession *s, std::vector<std::string> *not_back) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    Str path(journal_path(s->config->backup_dir));
    if (dstr_is_empty(path.s) || !exists(path.c())) return 0;
    // A backup this process made and saw vanish is a loss the records on
    // disk cannot tell.
    std::set<std::string> known;
    if (s->journal != nullptr)
        for (const Record &r : s->journal->records)
            if (r.backed_up) known.insert(r.target);
    int status = undo_journal(s, path.c(), known, not_back);
    if (status != 0) return status;
    if (s->journal != nullptr) {
        for (Record &r : s->journal->records) r.backed_up = false;
        s->journal->on_disk = false;
        s->journal->close_file();
    }
    return 0;
}

int journal_finish(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    Str path(journal_path(s->config->backup_dir));
    if (dstr_is_empty(path.s)) return 0;
    JournalState *j = s->journal;
    // A relaunched updater wrote its own records into the file: what they
    // point at is flushed as well before the journal goes.
    std::vector<Record> records;
    int version = 0;
    if (exists(path.c())) read_records(path.c(), &records, &version);
    if (j != nullptr) records.insert(records.end(), j->records.begin(), j->records.end());
    int status = sync_written_filesystems(records);
    if (status == 0) status = fs_durable_remove(path.c());
    if (status != 0) return write_failure(s, path.c(), status);
    if (j != nullptr) {
        j->on_disk = false;
        j->close_file();
        j->records.clear();
        j->by_target.clear();
        j->dirs.clear();
    }
    return 0;
}

bool journal_held_by_parent(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return false;
    if (s->journal != nullptr) return s->journal->inherited && s->journal->on_disk;
    // No install phase of this process began it: a journal on disk is the
    // relaunching updater's (a run of its own undoes a stale one first).
    return journal_exists(s->config->backup_dir);
}

int journal_mark_finished(UpdateSession *s, int32_t status) {
    if (!journal_held_by_parent(s)) return 0;
    Str path(journal_path(s->config->backup_dir));
    // The files this check found, for the report of the updater that
    // relaunched this one; written with the end record in one append, so
    // that they are there whenever the end is.
    std::string text;
    for (size_t i = 0; i < arr_count(s->files_to_update); ++i) {
        std::string name = arr_str_get_cstr(s->files_to_update, i);
        if (name.find_first_of("\r\n") == std::string::npos) text += "U\t" + name + "\n";
    }
    char line[32];
    apr_snprintf(line, sizeof line, "E\t%d\n", static_cast<int>(status));
    text += line;
    int rc = append_line(path.c(), text);
    if (rc == 0) return 0;
    return write_failure(s, path.c(), rc);
}

bool journal_relaunched_finished(UpdateSession *s, int32_t *status,
                                 std::vector<std::string> *files) {
    if (s == nullptr || s->config == nullptr) return false;
    Str path(journal_path(s->config->backup_dir));
    return !dstr_is_empty(path.s) && read_finished(path.c(), status, files);
}

void journal_forget(UpdateSession *s) {
    if (s == nullptr) return;
    delete s->journal;
    s->journal = nullptr;
}

int upd_recover_installation(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    Str path(journal_path(s->config->backup_dir));
    if (dstr_is_empty(path.s)) return 0;
    ReportFn fn = session_report_fn(s);
    void *context = session_report_context(s);
    // An unsafe directory is refused even without a journal: this run would
    // write its own journal there.
    int status = check_trust(path.c(), fn, context);
    if (status != 0 || !exists(path.c())) return status;
    report_1(fn, REPORT_WARNING, 0, MSG_JOURNAL_RECOVER, context, path.c());
    status = undo_journal(s, path.c(), {});
    if (status != 0) report_0(fn, REPORT_ERROR, UPD_ERR_RESTORE, MSG_RESTORE_IMPOSSIBLE, context);
    return status;
}
