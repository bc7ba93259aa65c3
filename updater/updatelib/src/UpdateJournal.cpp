// The install journal: records written ahead of every change to the
// installation, and the undo that a rollback and the next run use.
#include "updater/updatelib/src/UpdateJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <apr_file_info.h>
#include <apr_pools.h>
#include <apr_strings.h>

#include "foundation/durable.h"
#include "foundation/helpers.h"
#include "foundation/holders.h"
#include "updater/updatelib/src/UpdateResults.h"
#include "updater/updatelib/src/UpdateSession_int.h"

using dvx::Str;
using dvx::view;

namespace {

// Messages of the journal, written as numbers at the calls so that the
// catalogue test checks their arguments: 131 undoing (journal path), 132 a
// restore failed (target, error text), 143 the journal cannot be written
// (journal path, error text).

constexpr const char kHeader[] = "DVXJOURNAL 1\n";

struct Record {
    char kind = 0;  // 'B' or 'N'
    std::string target;
    std::string backup;
    bool moved = false;
    // Announced by a deferred record and not yet acted on.
    bool pending = false;
};

// The journal of the install phase running in this process.
struct Live {
    const UpdateSession *owner = nullptr;
    std::string path;
    bool on_disk = false;
    std::vector<Record> records;
    std::map<std::string, size_t> by_target;
    // Deferred records written but not yet flushed.
    bool unflushed = false;
    // A restore of this process failed: the installation is not the old one.
    bool undo_failed = false;
};
Live g_live;

std::string error_text(int status) {
    char buf[256];
    return apr_strerror(status, buf, sizeof buf);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Records of a journal file; false when it is not one of ours.
bool parse(const std::string &text, std::vector<Record> *out) {
    if (text.compare(0, std::strlen(kHeader), kHeader) != 0) return false;
    size_t at = std::strlen(kHeader);
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A line cut short by a crash announced nothing that happened.
        if (nl == std::string::npos) break;
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.size() < 3 || line[1] != '\t') continue;
        Record r;
        r.kind = line[0];
        std::string rest = line.substr(2);
        if (r.kind == 'B') {
            size_t tab = rest.find('\t');
            if (tab == std::string::npos) continue;
            r.target = rest.substr(0, tab);
            r.backup = rest.substr(tab + 1);
        } else if (r.kind == 'N') {
            r.target = rest;
        } else {
            continue;
        }
        if (!r.target.empty()) out->push_back(r);
    }
    return true;
}

bool read_records(const std::string &path, std::vector<Record> *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str(), out);
}

int append_line(const std::string &path, const std::string &line, bool flush) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return errno;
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
    if (status == 0 && flush && fsync(fd) != 0) status = errno;
    close(fd);
    return status;
}

int make_dirs(const std::string &dir) {
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return ENOMEM;
    dvx::PoolHolder pool(raw);
    apr_status_t st = apr_dir_make_recursive(dir.c_str(), APR_FPROT_OS_DEFAULT, raw);
    if (st != APR_SUCCESS) return st;
    return fs_sync_parent_dir(dir.c_str());
}

// The journal file exists with its header, durably.
int ensure_file(Live *live) {
    if (live->on_disk) return 0;
    std::string dir = live->path.substr(0, live->path.find_last_of('/'));
    int status = make_dirs(dir);
    if (status == 0 && !exists(live->path))
        status = fs_durable_write(live->path.c_str(), kHeader, std::strlen(kHeader), 0600);
    if (status == 0) live->on_disk = true;
    return status;
}

// Flushes, once per filesystem, everything written where the records
// point: the moves into the backup and the files placed without a flush of
// their own. Until this has run the journal must stay.
int sync_written_filesystems(const std::vector<Record> &records) {
    std::set<dev_t> done;
    int status = 0;
    auto sync_dir_of = [&](const std::string &path) {
        size_t cut = path.find_last_of('/');
        if (cut == std::string::npos) return;
        std::string dir = cut == 0 ? "/" : path.substr(0, cut);
        struct stat info {};
        // A directory that is gone holds nothing to flush.
        if (stat(dir.c_str(), &info) != 0 || !done.insert(info.st_dev).second) return;
        int rc = fs_sync_filesystem(dir.c_str());
        if (status == 0) status = rc;
    };
    for (const Record &r : records) {
        sync_dir_of(r.target);
        if (r.kind == 'B') sync_dir_of(r.backup);
    }
    return status;
}

int write_failure(UpdateSession *s, int status) {
    report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_RESTORE, 143, session_report_context(s),
             g_live.path.c_str(), error_text(status).c_str());
    return UPD_ERR_RESTORE;
}

// Appends one record, flushed at once unless deferred (then journal_flush
// must run before anything it announces is done).
int record(UpdateSession *s, Record r, bool deferred = false) {
    if (g_live.owner != s) {
        int status = journal_begin(s);
        if (status != 0) return status;
    }
    if (g_live.path.empty()) return write_failure(s, EINVAL);
    // A line must stay one record.
    if (r.target.find_first_of("\t\n") != std::string::npos ||
        r.backup.find_first_of("\t\n") != std::string::npos)
        return write_failure(s, EINVAL);
    int status = ensure_file(&g_live);
    std::string line =
        r.kind == 'B' ? "B\t" + r.target + "\t" + r.backup + "\n" : "N\t" + r.target + "\n";
    if (status == 0) status = append_line(g_live.path, line, !deferred);
    if (status != 0) return write_failure(s, status);
    if (deferred) g_live.unflushed = true;
    r.pending = deferred;
    g_live.by_target[r.target] = g_live.records.size();
    g_live.records.push_back(std::move(r));
    return 0;
}

// Puts one record's target back; 0, or an errno value with *what naming the
// file that could not be handled.
int undo(const Record &r, std::string *what) {
    std::string part = r.target + FS_DURABLE_PART_SUFFIX;
    unlink(part.c_str());
    *what = r.target;
    if (r.kind == 'N') return fs_durable_remove(r.target.c_str());
    if (!exists(r.backup)) return 0;
    *what = r.backup;
    int status = fs_durable_rename(r.backup.c_str(), r.target.c_str());
    if (status == EXDEV) {
        struct stat st;
        unsigned mode = lstat(r.backup.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        status = fs_durable_copy(r.backup.c_str(), r.target.c_str(), mode);
        if (status == 0) status = fs_durable_remove(r.backup.c_str());
    }
    return status;
}

int undo_records(const std::vector<Record> &records, ReportFn fn, void *context) {
    int result = 0;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        std::string what;
        int status = undo(*it, &what);
        if (status != 0) {
            report_2(fn, REPORT_ERROR, UPD_ERR_RESTORE, 132, context, it->target.c_str(),
                     error_text(status).c_str());
            result = UPD_ERR_RESTORE;
        }
    }
    return result;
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

int journal_begin(UpdateSession *s) {
    g_live = Live();
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    g_live.owner = s;
    Str path(journal_path(s->config->backup_dir));
    g_live.path = std::string(view(path.s));
    if (g_live.path.empty()) return 0;
    if (exists(g_live.path)) {
        // The updater that relaunched this one keeps its records here.
        if (!read_records(g_live.path, &g_live.records)) return write_failure(s, EINVAL);
        for (size_t i = 0; i < g_live.records.size(); ++i)
            g_live.by_target[g_live.records[i].target] = i;
        g_live.on_disk = true;
    }
    return 0;
}

int journal_record_deferred(UpdateSession *s, DynString target, DynString backup) {
    Record r;
    r.kind = dstr_is_empty(backup) ? 'N' : 'B';
    r.target = std::string(view(target));
    r.backup = std::string(view(backup));
    return record(s, std::move(r), true);
}

int journal_flush(UpdateSession *s) {
    if (g_live.owner != s || !g_live.unflushed) return 0;
    int fd = open(g_live.path.c_str(), O_WRONLY | O_CLOEXEC);
    int status = fd < 0 ? errno : 0;
    if (status == 0 && fsync(fd) != 0) status = errno;
    if (fd >= 0) close(fd);
    if (status != 0) return write_failure(s, status);
    g_live.unflushed = false;
    return 0;
}

bool journal_take_pending(UpdateSession *s, DynString target) {
    if (g_live.owner != s || g_live.unflushed) return false;
    auto it = g_live.by_target.find(std::string(view(target)));
    if (it == g_live.by_target.end() || !g_live.records[it->second].pending) return false;
    g_live.records[it->second].pending = false;
    return true;
}

void journal_mark_moved(UpdateSession *s, DynString target) {
    if (g_live.owner != s) return;
    auto it = g_live.by_target.find(std::string(view(target)));
    if (it != g_live.by_target.end()) g_live.records[it->second].moved = true;
}

int32_t journal_lookup(UpdateSession *s, DynString target, DynString *backup, bool *moved) {
    if (g_live.owner != s) return JOURNAL_NONE;
    auto it = g_live.by_target.find(std::string(view(target)));
    if (it == g_live.by_target.end()) return JOURNAL_NONE;
    const Record &r = g_live.records[it->second];
    if (backup != nullptr) dstr_assign_cstr(backup, r.backup.c_str());
    if (moved != nullptr) *moved = r.moved;
    return r.kind == 'B' ? JOURNAL_BACKED_UP : JOURNAL_NEW;
}

int journal_undo_target(UpdateSession *s, DynString target) {
    if (g_live.owner != s) return 0;
    auto it = g_live.by_target.find(std::string(view(target)));
    if (it == g_live.by_target.end()) return 0;
    Record &r = g_live.records[it->second];
    // A backup this process made and that is gone now cannot be put back:
    // the file in place is the new one.
    if (r.kind == 'B' && r.moved && !exists(r.backup)) {
        g_live.undo_failed = true;
        report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_RESTORE, 132,
                 session_report_context(s), r.target.c_str(), error_text(ENOENT).c_str());
        return UPD_ERR_RESTORE;
    }
    std::string what;
    int status = undo(r, &what);
    if (status != 0) {
        g_live.undo_failed = true;
        report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_RESTORE, 132,
                 session_report_context(s), r.target.c_str(), error_text(status).c_str());
        return UPD_ERR_RESTORE;
    }
    r.moved = false;
    dvx_test_crash_point("restore");
    return 0;
}

int journal_undo_all(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    // A backup this process saw vanish cannot be made good by the records:
    // the journal stays, and the result says that the old state is not back.
    if (g_live.owner == s && g_live.undo_failed) return UPD_ERR_RESTORE;
    Str path(journal_path(s->config->backup_dir));
    std::vector<Record> records;
    if (dstr_is_empty(path.s) || !exists(path.c())) return 0;
    if (!read_records(path.c(), &records)) return write_failure(s, EINVAL);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        std::string what;
        int status = undo(*it, &what);
        if (status != 0) {
            report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_RESTORE, 132,
                     session_report_context(s), it->target.c_str(), error_text(status).c_str());
            return UPD_ERR_RESTORE;
        }
        dvx_test_crash_point("restore");
    }
    for (Record &r : g_live.records) r.moved = false;
    int status = fs_durable_remove(path.c());
    if (status != 0) return write_failure(s, status);
    g_live.on_disk = false;
    return 0;
}

int journal_finish(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    Str path(journal_path(s->config->backup_dir));
    if (dstr_is_empty(path.s)) return 0;
    int status = g_live.owner == s ? sync_written_filesystems(g_live.records) : 0;
    if (status == 0) status = fs_durable_remove(path.c());
    if (status != 0) return write_failure(s, status);
    if (g_live.owner == s) {
        g_live.on_disk = false;
        g_live.records.clear();
        g_live.by_target.clear();
    }
    return 0;
}

void journal_forget(const UpdateSession *s) {
    if (g_live.owner == s) g_live = Live();
}

int journal_recover(DynString backup_dir, ReportFn fn, void *context) {
    Str path(journal_path(backup_dir));
    if (dstr_is_empty(path.s) || !exists(path.c())) return 0;
    report_1(fn, REPORT_WARNING, 0, 131, context, path.c());
    std::vector<Record> records;
    if (!read_records(path.c(), &records)) {
        report_2(fn, REPORT_ERROR, UPD_ERR_RESTORE, 143, context, path.c(),
                 error_text(EINVAL).c_str());
        return UPD_ERR_RESTORE;
    }
    int status = undo_records(records, fn, context);
    if (status != 0) {
        report_0(fn, REPORT_ERROR, UPD_ERR_RESTORE, MSG_RESTORE_IMPOSSIBLE, context);
        return status;
    }
    status = fs_durable_remove(path.c());
    if (status != 0) {
        report_2(fn, REPORT_ERROR, UPD_ERR_RESTORE, 143, context, path.c(),
                 error_text(status).c_str());
        return UPD_ERR_RESTORE;
    }
    return 0;
}

int upd_recover_installation(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    return journal_recover(s->config->backup_dir, session_report_fn(s), session_report_context(s));
}
