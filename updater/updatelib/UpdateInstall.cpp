// The install phase: PRE, backup and install walks, POST walk, module
// programs, file placement and the rollback walks.
#include "updater/updatelib/UpdateInstall.h"
#include "updater/updatelib/UpdateInstall_int.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <apr_env.h>
#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include "foundation/dirmemo.h"
#include "foundation/durable.h"
#include "foundation/encoding.h"
#include "foundation/holders.h"
#include "foundation/helpers.h"
#include "foundation/namemap.h"
#include "foundation/testhooks.h"
#include "foundation/xml.h"
#include "logging/msgcat.h"
#include "platform/extprog.h"
#include "platform/filesig/filesig.h"
#include "updater/updatelib/ModuleInfoCache.h"
#include "updater/updatelib/UpdateDownload.h"
#include "updater/updatelib/UpdateJournal.h"
#include "updateapi/UpdateLib.h"
#include "updater/updatelib/UpdateMaster.h"
#include "updater/updatelib/UpdatePlaceholders.h"
#include "updater/updatelib/UpdateProgram.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSelfUpdate.h"
#include "updater/updatelib/UpdateSession_int.h"

using dvx::PoolHolder;
using dvx::Str;
using dvx::view;

namespace {

constexpr apr_fileperms_t kPerms = 0x755;
constexpr const char kInstallDir[] = "%INSTALL_DIR%";
constexpr const char kPretestDir[] = "%PRETEST_INSTALL_DIR%";

ReportFn fn(const UpdateSession *s) {
    return session_report_fn(s);
}
void *ctx(const UpdateSession *s) {
    return session_report_context(s);
}

const char *child_value(const apr_xml_elem *e, const char *name) {
    return xml_child_attr(e, name, "value");
}

bool is_element(const apr_xml_elem *e, const char *name) {
    return e != nullptr && e->name != nullptr && std::strcmp(e->name, name) == 0;
}

// The information-file roots that a merged ROOT holds.
std::vector<apr_xml_elem *> roots_in(apr_xml_elem *merged) {
    std::vector<apr_xml_elem *> roots;
    for (apr_xml_elem *r = merged->first_child; r != nullptr; r = r->next) roots.push_back(r);
    return roots;
}

// The walks' marks of this install, beside the documents they are about: a
// table in the documents' own pool, which goes with them. Nothing in an
// information file can set or clear one.
using MarkTable = std::unordered_map<const apr_xml_elem *, unsigned>;
constexpr const char kMarksKey[] = "dvx-install-marks";

MarkTable *mark_table(const UpdateSession *s, bool create) {
    void *data = nullptr;
    if (s->xml_pool == nullptr) return nullptr;
    apr_pool_userdata_get(&data, kMarksKey, s->xml_pool);
    if (data != nullptr || !create) return static_cast<MarkTable *>(data);
    auto *table = new (std::nothrow) MarkTable;
    if (table == nullptr) return nullptr;
    auto release = [](void *t) -> apr_status_t {
        delete static_cast<MarkTable *>(t);
        return APR_SUCCESS;
    };
    if (apr_pool_userdata_set(table, kMarksKey, release, s->xml_pool) != APR_SUCCESS) {
        delete table;
        return nullptr;
    }
    return table;
}

}  // namespace

void install_mark(UpdateSession *s, const apr_xml_elem *module, InstallMark mark) {
    MarkTable *table = mark_table(s, true);
    if (table == nullptr) return;
    try {
        (*table)[module] |= 1u << mark;
    } catch (const std::bad_alloc &) {
        // As a mark never made: the rollback then leaves that module's
        // program out, and the journal still restores its files.
    }
}

bool install_marked(const UpdateSession *s, const apr_xml_elem *module, InstallMark mark) {
    const MarkTable *table = mark_table(s, false);
    if (table == nullptr) return false;
    auto it = table->find(module);
    return it != table->end() && (it->second & (1u << mark)) != 0;
}

std::vector<apr_xml_elem *> install_modules_of(apr_xml_elem *root) {
    std::vector<apr_xml_elem *> out;
    for (apr_xml_elem *e = root != nullptr ? root->first_child : nullptr; e != nullptr; e = e->next)
        if (is_element(e, "MODULE")) out.push_back(e);
    return out;
}

std::vector<apr_xml_elem *> install_roots_of_run(apr_xml_elem *root) {
    if (root != nullptr && is_element(root->parent, "ROOT")) return roots_in(root->parent);
    return {root};
}

std::vector<apr_xml_elem *> install_modules_of_run(apr_xml_elem *root) {
    std::vector<apr_xml_elem *> mods;
    for (apr_xml_elem *r : install_roots_of_run(root))
        for (apr_xml_elem *m : install_modules_of(r)) mods.push_back(m);
    return mods;
}

void install_caption(const UpdateSession *s, MsgId<0> id, DynString *out) {
    dstr_assign_cstr(out, "");
    if (s->settings != nullptr && s->settings->catalogue != nullptr)
        msgcat_get(s->settings->catalogue, out, id.id, nullptr);
}

bool install_interrupted(UpdateSession *s) {
    if (!extprog_stop_requested()) return false;
    report_0(fn(s), REPORT_ERROR, UPD_ERR_CANCELLED, MSG_INSTALL_INTERRUPTED, ctx(s));
    return true;
}

namespace {

// The text before the first semicolon.
void assign_cut(DynString *out, const char *text) {
    std::string_view v(text);
    size_t semi = v.find(';');
    if (semi != std::string_view::npos) v = v.substr(0, semi);
    dstr_assign_cstr(out, "");
    dstr_append_bytes(out, v.data(), v.size());
}

bool begins_with_install_dir(DynString text) {
    std::string_view v = view(text);
    return v.find(kInstallDir) == 0 || (v.size() > 1 && v.substr(1).find(kInstallDir) == 0);
}

void redirect_to_pretest(DynString *text) {
    std::string v(view(*text));
    size_t at = v.find(kInstallDir);
    if (at == std::string::npos) return;
    v.replace(at, std::strlen(kInstallDir), kPretestDir);
    dstr_assign_cstr(text, v.c_str());
}

void strip_trailing_separator(DynString *path) {
    while (dstr_length(*path) > 1 &&
           (dstr_ends_with_cstr(*path, "/") || dstr_ends_with_cstr(*path, "\\"))) {
        std::string v(view(*path));
        v.pop_back();
        dstr_assign_cstr(path, v.c_str());
    }
}

int unsafe(UpdateSession *s, DynString path) {
    report_1(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_UNSAFE_PATH, ctx(s), dstr_cstr(path));
    return UPD_ERR_UNSAFE_PATH;
}

bool is_selfupdate_module(const UpdateSession *s, const char *name) {
    return !s->mirror && name != nullptr &&
           (std::strcmp(name, "SELFUPDATE") == 0 || std::strcmp(name, "DXSELFUPDATE") == 0);
}

// Where the download phase put the module's files.
int source_directory(UpdateSession *s, const char *source, DynString *out) {
    Str root;
    dstr_assign_share(&root.s, s->config->product_root_path);
    if (dstr_is_empty(root.s)) dstr_assign_cstr(&root.s, "/");
    Str src(source);
    Str relative;
    path_join_with_sep(&relative.s, root.s, src.s, dstr_empty_block, dstr_empty_block,
                       dstr_empty_block, '/');
    if (!session_path_is_safe(src.s) ||
        path_confine(out, s->config->temp_dir, relative.s, PATH_CONFINE_ROOTED) != 0)
        return unsafe(s, src.s);
    return 0;
}

// Expands a destination text into a native path confined to the directory
// it starts from (refused, with 609, before anything is written there).
int expand_destination(UpdateSession *s, DynString module_name, DynString *text) {
    Str raw;
    dstr_assign_share(&raw.s, *text);
    uint8_t unknown = 0;
    int rc = session_resolve_destination(s, module_name, text, &unknown, nullptr);
    if (rc == UPD_ERR_UNSAFE_PATH) return rc;
    if (rc != 0) {
        report_1(fn(s), REPORT_ERROR, 0, MSG_PATH_PROBLEM, ctx(s), raw.c());
        return rc;
    }
    path_set_separators(text, '/');
    return 0;
}

// What a result of a rollback step means, in words: the number alone tells
// an administrator nothing.
void result_text(const UpdateSession *s, int rc, DynString *out) {
    if (rc < UPD_STOP_EARLY || rc > UPD_ERR_SIG_FILE) {
        char text[256];
        apr_strerror(rc, text, sizeof text);
        dstr_assign_cstr(out, text);
        return;
    }
    install_caption(s,
                    rc == UPD_ERR_PROGRAM       ? MSG_RESULT_PROGRAM
                    : rc == UPD_ERR_RESTORE     ? MSG_RESULT_RESTORE
                    : rc == UPD_ERR_MODULE_DATA ? MSG_RESULT_MODULE_DATA
                                                : MSG_RESULT_OTHER,
                    out);
}

// Where a target's backup goes: its whole path below the backup directory's
// "files" directory, so that two targets never share a backup.
void backup_path_of(const UpdateSession *s, DynString target, DynString *out) {
    dstr_assign_share(out, s->config->backup_dir);
    path_set_separators(out, '/');
    strip_trailing_separator(out);
    dstr_append_cstr(out, "/files");
    if (view(target).substr(0, 1) != "/") dstr_append_cstr(out, "/");
    dstr_append_str(out, target);
}

// Program actions: PRETEST, PRE, POST, UNPOST; the element's name is the
// program's kind.
int run_program_action(UpdateSession *s, DynString caption, apr_xml_elem *module, DynString name,
                       const char *kind, MsgId<2> message) {
    const char *value = child_value(module, kind);
    if (value == nullptr) return 0;
    report_2(fn(s), REPORT_INFO, 0, message, ctx(s), dstr_cstr(name), dstr_cstr(caption));
    Str command;
    assign_cut(&command.s, value);
    return install_run_module_command(s, command.s, name, kind);
}

// Install mode's module destination, or "%INSTALL_DIR%" for a mirror.
int file_action_setup(UpdateSession *s, apr_xml_elem *module, DynString name, bool need_dest,
                      bool pretest, const char **source, DynString *dest) {
    *source = child_value(module, "SOURCE");
    const char *destination = child_value(module, "DESTINATION");
    if (*source == nullptr || (need_dest && destination == nullptr))
        return session_fail(s, UPD_ERR_MODULE_DATA, MSG_MODULE_DATA);
    if (destination == nullptr)
        dstr_assign_cstr(dest, kInstallDir);
    else
        assign_cut(dest, destination);
    if (pretest) redirect_to_pretest(dest);
    int rc = expand_destination(s, name, dest);
    if (rc != 0) return rc;
    strip_trailing_separator(dest);
    return 0;
}

// The rollback step on one module; 0 to go on, 564 to end.
int rollback_step(UpdateSession *s, apr_xml_elem *module, int32_t action, DynString caption) {
    const char *dirty = module != nullptr ? xml_attr_value(module, "isDirtyModule") : nullptr;
    if (dirty == nullptr) return session_fail(s, UPD_ERR_RESTORE, MSG_RESTORE_IMPOSSIBLE);
    if (std::strcmp(dirty, "true") != 0) return 0;
    const char *name = xml_attr_value(module, "NAME");
    if (name == nullptr) return session_fail(s, UPD_ERR_RESTORE, MSG_RESTORE_IMPOSSIBLE);
    if (is_selfupdate_module(s, name) && s->config->no_selfupdate) return 0;
    int rc = install_module_action(s, caption, module, action, nullptr);
    if (rc != 0) {
        char number[16];
        apr_snprintf(number, sizeof number, "%d", rc);
        Str meaning;
        result_text(s, rc, &meaning.s);
        // The step's line keeps its two arguments, which catalogues of
        // earlier releases format; what the result means follows on its own.
        report_2(fn(s), REPORT_INFO, 0, MSG_ROLLBACK_STEP, ctx(s), name, number);
        report_3(fn(s), REPORT_INFO, 0, MSG_ROLLBACK_STEP_MEANING, ctx(s), name, number,
                 meaning.c());
    }
    return 0;
}

// The last word of a rollback that this process decides: whether the
// installation is back, or which of its files are not.
int rollback_verdict(UpdateSession *s) {
    std::vector<std::string> not_back;
    if (journal_undo_all(s, &not_back) == 0) {
        report_0(fn(s), REPORT_INFO, 0, MSG_ROLLBACK_COMPLETE, ctx(s));
        return 0;
    }
    session_fail(s, UPD_ERR_RESTORE, MSG_RESTORE_IMPOSSIBLE);
    if (not_back.empty()) {
        report_0(fn(s), REPORT_ERROR, UPD_ERR_RESTORE, MSG_ROLLBACK_UNKNOWN, ctx(s));
        return UPD_ERR_RESTORE;
    }
    std::string names;
    for (const std::string &name : not_back) names += (names.empty() ? "" : ", ") + name;
    report_1(fn(s), REPORT_ERROR, UPD_ERR_RESTORE, MSG_ROLLBACK_INCOMPLETE, ctx(s), names.c_str());
    return UPD_ERR_RESTORE;
}

// The first bytes of the file to place: those the download step read, or
// read now where it read none. False when the file cannot be opened.
bool placed_file_head(const apr_xml_elem *file, DynString from, unsigned char *head, size_t *length,
                      apr_pool_t *pool) {
    if (session_file_head(file, head, length)) return true;
    apr_file_t *f = nullptr;
    if (apr_file_open(&f, dstr_cstr(from), APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT,
                      pool) != APR_SUCCESS)
        return false;
    apr_size_t got = 0;
    apr_file_read_full(f, head, 4, &got);
    apr_file_close(f);
    *length = got;
    return true;
}

// The mode of a placed file. Only content that may run is executable (see
// session_file_run_verdict): a script without a valid signature is data,
// installed but never run. A file that replaces an installed one keeps
// that file's permission bits, with execute bits by the content alone; a
// new file gets the usual mode less the umask.
unsigned placed_file_mode(UpdateSession *s, apr_xml_elem *file, DynString from, DynString to,
                          int dir_fd, const std::string &name, apr_pool_t *pool) {
    struct stat info {};
    unsigned char head[4] = {};
    size_t length = 0;
    placed_file_head(file, from, head, &length, pool);
    bool executable = session_file_run_verdict(s, file, from, head, length) == FILE_RUN_PROGRAM;
    // What is replaced: the installed file in the directory walked for it
    // (never through a link), or its backup once it was moved.
    bool replaces =
        fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    if (!replaces) {
        Str backup;
        replaces = journal_lookup(s, to, &backup.s) == JOURNAL_BACKED_UP &&
                   lstat(backup.c(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (!replaces) {
        // Asked by setting it back: the program starts no thread.
        mode_t mask = umask(0);
        umask(mask);
        return (executable ? 0755u : 0644u) & ~static_cast<unsigned>(mask);
    }
    // Set-id bits never pass to new content.
    unsigned mode = info.st_mode & 0777;
    return executable ? mode | ((mode & 0444) >> 2) : mode & ~0111u;
}

int cache_commit_failed(UpdateSession *s, int rc) {
    report_1(fn(s), REPORT_ERROR, UPD_ERR_CACHE_COMMIT, MSG_CACHE_COMMIT, ctx(s),
             dstr_cstr(s->config->cache_dir));
    return rc;
}

// The module-information cache's commit, by the process that removed the
// journal and only after that.
int commit_cache(UpdateSession *s, int (*commit)(ModuleInfoCache *)) {
    if (s->info_cache == nullptr) return 0;
    // A partial run leaves the cache as it was: its new parts wait for a
    // run that compares every module they describe.
    if (!session_marks_current(s)) {
        infocache_remove_temp(s->info_cache);
        infocache_discard_staged(s->info_cache);
        return 0;
    }
    int rc = commit(s->info_cache);
    return rc == 0 ? 0 : cache_commit_failed(s, rc);
}

int stage_cache(UpdateSession *s) {
    return commit_cache(s, infocache_stage);
}

}  // namespace

namespace {

// The name of the module a FILE element belongs to ("" when it has none).
const char *module_of(const apr_xml_elem *file) {
    const char *name =
        file != nullptr && file->parent != nullptr ? xml_attr_value(file->parent, "NAME") : nullptr;
    return name != nullptr ? name : "";
}

// Places one file; durable also flushes it before its rename and its
// directory after (see install_place_file). Every step acts through the
// descriptor of the target's directory, walked (and made where missing)
// once for the files of the loop: whoever renames a directory on the way
// after the walk changes nothing, root writes into the directory it
// checked.
int place_file(UpdateSession *s, apr_xml_elem *file, DynString from, DynString to, bool durable,
               apr_pool_t *pool) {
    Str module(module_of(file));
    int dir_fd = -1;
    std::string name;
    int rc = session_destination_dir(s, module.s, to, DIR_MEMO_MAKE, &dir_fd, &name);
    if (rc != 0) return rc;
    // Nothing is flushed file by file: every move and placement is announced
    // in the journal first, which undoes it after a crash, and the journal
    // goes only after one flush of every filesystem the run wrote to. A new
    // directory is flushed into the one above it as it is made.
    // Copied beside the target first, so that a failure mid-copy leaves the
    // installed file whole and no partial file under its name.
    unsigned mode = placed_file_mode(s, file, from, to, dir_fd, name, pool);
    // A download is placed from the very file that was checked, read through
    // a descriptor: never from whatever its name may lead to by now.
    int checked_fd = -1;
    int st = session_open_checked_file(file, from, &checked_fd);
    if (st == ESTALE) {
        report_1(fn(s), REPORT_ERROR, UPD_ERR_PLACE_FILE, MSG_VERIFIED_FILE_CHANGED, ctx(s),
                 dstr_cstr(from));
        return UPD_ERR_PLACE_FILE;
    }
    if (st == 0 && checked_fd < 0) {
        checked_fd = open(dstr_cstr(from), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info {};
        if (checked_fd < 0)
            st = errno;
        else if (fstat(checked_fd, &info) != 0)
            st = errno;
        else if (!S_ISREG(info.st_mode))
            st = EINVAL;
    }
    if (st == 0) st = fs_copy_into(checked_fd, dir_fd, name.c_str(), mode, durable);
    if (checked_fd >= 0) close(checked_fd);
    if (st != 0) {
        char text[256];
        apr_strerror(st, text, sizeof text);
        report_3(fn(s), REPORT_ERROR, UPD_ERR_PLACE_FILE, MSG_COPY_FAILED, ctx(s), dstr_cstr(from),
                 dstr_cstr(to), text);
        return UPD_ERR_PLACE_FILE;
    }
    report_2(fn(s), REPORT_DEBUG, 0, MSG_COPIED, ctx(s), dstr_cstr(from), dstr_cstr(to));
    return 0;
}

}  // namespace

int install_place_file(UpdateSession *s, apr_xml_elem *file, DynString from, DynString to,
                       apr_pool_t *pool) {
    return place_file(s, file, from, to, false, pool);
}

int install_file_action(UpdateSession *s, apr_xml_elem *file, DynString source_dir,
                        DynString install_dir, DynString source_text, DynString destination,
                        int32_t action, uint8_t selfupdate) {
    const char *name = child_value(file, "NAME");
    if (name == nullptr || (!s->mirror && child_value(file, "OS") == nullptr))
        return session_fail(s, UPD_ERR_FILE_ACTION, MSG_FILE_OS_MISSING);
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, s->object_pool) != APR_SUCCESS) {
        report_0(fn(s), REPORT_ERROR, UPD_ERR_FILE_ACTION, MSG_NO_MEMORY, ctx(s));
        return session_fail(s, UPD_ERR_FILE_ACTION, MSG_FILE_OS_MISSING);
    }
    PoolHolder pool(raw);
    Str name_text(name);
    if (!session_path_is_safe(name_text.s)) return unsafe(s, name_text.s);
    Str fresh, target;
    if (s->mirror) {
        Str suffix;
        const char *ext = child_value(file, "EXT");
        if (ext != nullptr)
            dstr_assign_cstr(&suffix.s, ext);
        else
            dstr_assign_share(&suffix.s, s->download_suffix);
        Str root;
        dstr_assign_share(&root.s, s->config->product_root_path);
        if (dstr_is_empty(root.s)) dstr_assign_cstr(&root.s, "/");
        Str relative;
        path_join_with_sep(&relative.s, root.s, source_text, name_text.s, dstr_empty_block,
                           suffix.s, '/');
        path_join(&fresh.s, source_dir, name_text.s, dstr_empty_block, dstr_empty_block, suffix.s);
        if (!session_path_is_safe(suffix.s) ||
            path_confine(&target.s, install_dir, relative.s, PATH_CONFINE_ROOTED) != 0)
            return unsafe(s, relative.s);
    } else {
        if (!session_path_is_safe(destination)) return unsafe(s, destination);
        path_join(&fresh.s, source_dir, name_text.s, dstr_empty_block, dstr_empty_block,
                  dstr_empty_block);
        if (dstr_ends_with_cstr(destination, "/") || dstr_ends_with_cstr(destination, "\\")) {
            Str last;
            path_last_component(&last.s, name_text.s, '/');
            Str tmp;
            path_last_component(&tmp.s, last.s, '\\');
            path_join(&target.s, destination, tmp.s, dstr_empty_block, dstr_empty_block,
                      dstr_empty_block);
        } else {
            dstr_assign_share(&target.s, destination);
        }
    }
    path_set_separators(&fresh.s, '/');
    path_set_separators(&target.s, '/');
    // The check walked the destination's directories long before: the
    // backup walks them again first, so that a refusal names the module.
    // What the backup then does goes through the descriptors of that walk
    // (kept for every file of the module in the loop's memo), and the
    // install, a loop of its own, walks once more; neither uses the path
    // again.
    if (!s->mirror && action == MODULE_ACTION_BACKUP) {
        Str module_name(module_of(file));
        if (int rc = session_destination_dir(s, module_name.s, target.s, DIR_MEMO_MISSING_OK,
                                             nullptr, nullptr);
            rc != 0)
            return rc;
    }
    apr_finfo_t info;
    switch (action) {
        case MODULE_ACTION_PRETEST_COPY:
            return install_place_file(s, file, fresh.s, target.s, pool.get());
        case MODULE_ACTION_INSTALL: {
            // The updater's own files run before the journal could protect
            // them: a power cut after the relaunch must find them whole, or
            // nothing would be left to read the journal. Each is on disk
            // before its rename, and its name after.
            const bool runs = selfupdate != 0 && !s->config->no_selfupdate;
            int rc = place_file(s, file, fresh.s, target.s, runs, pool.get());
            if (rc == 0) dvx_test_crash_point("install");
            // A script meant to run that never will: whoever signed it with
            // a key this updater does not trust, or forgot to, hears of it.
            FileRunVerdict verdict = FILE_RUN_DATA;
            if (rc == 0 && session_kept_run_verdict(file, &verdict) &&
                verdict == FILE_RUN_UNSIGNED_SCRIPT)
                report_1(fn(s), REPORT_WARNING, 0, MSG_UNSIGNED_SCRIPT, ctx(s), target.c());
            return rc;
        }
        case MODULE_ACTION_BACKUP: {
            // The installed file stays in place: its backup is a link or a
            // copy, and the install renames the new file over it.
            Str backup;
            backup_path_of(s, target.s, &backup.s);
            bool made = false;
            int rc = journal_backup_file(s, target.s, backup.s, &made);
            if (rc != 0 || !made) return rc;
            dvx_test_crash_point("backup");
            if (selfupdate && s->selfupdate_files != nullptr &&
                !arr_push(s->selfupdate_files, backup.s))
                return UPD_ERR_MEMORY;
            return 0;
        }
        case MODULE_ACTION_RESTORE: {
            Str backup;
            int32_t kind = journal_lookup(s, target.s, &backup.s);
            // Nothing of this file was touched in this run: what is in place
            // stays, whatever the backup directory holds.
            if (kind == JOURNAL_NONE) {
                report_1(fn(s), REPORT_INFO, 0, MSG_RESTORE_MISSING, ctx(s), target.c());
                return 0;
            }
            // A file that came new with this run has no backup: it goes.
            if (kind == JOURNAL_NEW)
                report_1(fn(s), REPORT_INFO, 0, MSG_RESTORE_MISSING, ctx(s), target.c());
            else if (apr_stat(&info, backup.c(), APR_FINFO_TYPE, pool.get()) != APR_SUCCESS)
                report_1(fn(s), REPORT_INFO, 0, MSG_RESTORE_MISSING, ctx(s), backup.c());
            return journal_undo_target(s, target.s);
        }
        default:
            return 0;
    }
}

int install_module_files(UpdateSession *s, apr_xml_elem *module, DynString module_name,
                         DynString source_dir, DynString install_dir, DynString source_text,
                         DynString destination, int32_t action, uint8_t selfupdate) {
    // Only files are placed in this loop, so a directory made stays made.
    DirMemoScope made_dirs(&s->made_dirs, s->object_pool);
    int result = 0;
    for (apr_xml_elem *f = module->first_child; f != nullptr; f = f->next) {
        if (!is_element(f, "FILE") || !xml_attr_equals(f, "isDirty", "true")) continue;
        Str dest;
        dstr_assign_share(&dest.s, destination);
        const char *own = s->mirror ? nullptr : child_value(f, "DESTINATION");
        if (own != nullptr) {
            assign_cut(&dest.s, own);
            if (action == MODULE_ACTION_PRETEST_COPY) {
                // Only the pre-test tree may be written before the backups
                // exist: a file going elsewhere waits for the install.
                if (!begins_with_install_dir(dest.s)) continue;
                redirect_to_pretest(&dest.s);
            }
            int rc = expand_destination(s, module_name, &dest.s);
            if (rc != 0) return rc;
        }
        int rc = install_file_action(s, f, source_dir, install_dir, source_text, dest.s, action,
                                     selfupdate);
        // A restore goes on past a file it cannot put back: every other file
        // of the module still comes back.
        if (rc != 0 && action == MODULE_ACTION_RESTORE) {
            if (result == 0) result = rc;
            continue;
        }
        if (rc != 0) return rc;
    }
    return result;
}

int install_module_action(UpdateSession *s, DynString caption, apr_xml_elem *module, int32_t action,
                          uint8_t *is_selfupdate) {
    const char *dirty = module != nullptr ? xml_attr_value(module, "isDirtyModule") : nullptr;
    const char *name_attr = module != nullptr ? xml_attr_value(module, "NAME") : nullptr;
    if (dirty == nullptr || name_attr == nullptr)
        return session_fail(s, UPD_ERR_MODULE_DATA, MSG_MODULE_DATA);
    if (std::strcmp(dirty, "true") != 0) return 0;
    const bool self = is_selfupdate_module(s, name_attr);
    if (self && is_selfupdate != nullptr) *is_selfupdate = 1;
    Str name(name_attr);
    const UpdateConfig *c = s->config;

    switch (action) {
        case MODULE_ACTION_PRETEST_COPY: {
            if (s->mirror || self) return 0;
            const char *source = child_value(module, "SOURCE");
            const char *destination = child_value(module, "DESTINATION");
            if (source == nullptr || destination == nullptr)
                return session_fail(s, UPD_ERR_MODULE_DATA, MSG_MODULE_DATA);
            Str dest;
            assign_cut(&dest.s, destination);
            if (!begins_with_install_dir(dest.s)) return 0;
            const char *unused = nullptr;
            int rc = file_action_setup(s, module, name.s, true, true, &unused, &dest.s);
            if (rc != 0) return rc;
            Str src;
            if ((rc = source_directory(s, source, &src.s)) != 0) return rc;
            report_3(fn(s), REPORT_INFO, 0, MSG_INSTALL_MODULE, ctx(s), name.c(), src.c(),
                     dest.c());
            dstr_append_cstr(&dest.s, "/");
            Str source_text(source);
            return install_module_files(s, module, name.s, src.s, c->install_dir, source_text.s,
                                        dest.s, action, self);
        }
        case MODULE_ACTION_PRETEST:
            if (s->mirror || self) return 0;
            return run_program_action(s, caption, module, name.s, "PRETEST", MSG_RUN_PRETEST);
        case MODULE_ACTION_PRE:
            if (s->mirror) return 0;
            return run_program_action(s, caption, module, name.s, "PRE", MSG_RUN_PRE);
        case MODULE_ACTION_POST:
            if (s->mirror) return 0;
            return run_program_action(s, caption, module, name.s, "POST", MSG_RUN_POST);
        case MODULE_ACTION_UNPOST:
            if (s->mirror) return 0;
            return run_program_action(s, caption, module, name.s, "UNPOST", MSG_RUN_UNPOST);
        case MODULE_ACTION_INSTALL: {
            if (self && c->no_selfupdate) return 0;
            const char *source = nullptr;
            Str dest;
            int rc = file_action_setup(s, module, name.s, !s->mirror, false, &source, &dest.s);
            if (rc != 0) return rc;
            Str src;
            if ((rc = source_directory(s, source, &src.s)) != 0) return rc;
            report_3(fn(s), REPORT_INFO, 0, MSG_INSTALL_MODULE, ctx(s), name.c(), src.c(),
                     dest.c());
            dstr_append_cstr(&dest.s, "/");
            Str source_text(source);
            // The updater's own module hands over to the new updater once its
            // files are in place (selfupd_hand_over, from the install walk).
            return install_module_files(s, module, name.s, src.s, c->install_dir, source_text.s,
                                        dest.s, action, self);
        }
        case MODULE_ACTION_BACKUP:
        case MODULE_ACTION_RESTORE: {
            if (self && c->no_selfupdate) return 0;
            const char *source = nullptr;
            Str dest;
            int rc = file_action_setup(s, module, name.s, true, false, &source, &dest.s);
            if (rc != 0) return rc;
            dstr_append_cstr(&dest.s, "/");
            Str source_text(source);
            if (action == MODULE_ACTION_BACKUP)
                report_1(fn(s), REPORT_INFO, 0, MSG_BACKUP_MODULE, ctx(s), name.c());
            rc = install_module_files(s, module, name.s, c->backup_dir, c->install_dir,
                                      source_text.s, dest.s, action, self);
            // Every record of the module is on disk, in one flush, before the
            // install replaces the first file.
            if (rc == 0 && action == MODULE_ACTION_BACKUP) rc = journal_flush(s);
            return rc;
        }
        default:
            return 0;
    }
}

namespace {

// Module programs are always waited for: a program started without waiting
// could fail, or still be changing the installation, after the run reported
// success.
constexpr int32_t kDefaultProgramLimit = 1800;

// A module program as the install runs it: the path it is started by, and
// its argument vector, each argument expanded on its own.
struct ModuleProgram {
    Str path;
    std::vector<std::string> words;  // the program as written (expanded) first
};

// A program that did not end well, named with its module and kind: an
// administrator reads which program of which module failed, and how.
int program_failed(UpdateSession *s, const ModuleProgram &p, DynString module_name,
                   const char *kind, const ExtProgOutcome &ended) {
    if (dstr_length(ended.output) > 0) {
        // Shown as the program's lines are: bytes that are no text as \xHH.
        std::string shown;
        enc_append_shown(&shown, dstr_cstr(ended.output), dstr_length(ended.output),
                         ENC_SHOW_INVALID);
        report_1(fn(s), REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_OUTPUT, ctx(s), shown.c_str());
    }
    if (ended.signal != 0) {
        std::string name = extprog_signal_name(ended.signal);
        std::string number = std::to_string(ended.signal);
        report_5(fn(s), REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_FAILED_SIGNAL, ctx(s),
                 p.path.c(), dstr_cstr(module_name), kind, name.c_str(), number.c_str());
    } else {
        std::string code = std::to_string(ended.code);
        report_4(fn(s), REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_FAILED_EXIT, ctx(s), p.path.c(),
                 dstr_cstr(module_name), kind, code.c_str());
    }
    return UPD_ERR_PROGRAM;
}

// Runs the program checked as checked and judges how it ended: only an exit
// with 0 is its success. Right before the start its path must still lead
// to the file that was checked.
int run_module_program(UpdateSession *s, const ModuleProgram &p, DynString module_name,
                       const char *kind, const CheckedProgram &checked) {
    int rc = program_check_unchanged(s, module_name, p.path.s, checked);
    if (rc != 0) return rc;
    ExtProgSession runner;
    session_program_runner(s, &runner);
    std::vector<const char *> argv = {p.path.c()};
    for (size_t i = 1; i < p.words.size(); ++i) argv.push_back(p.words[i].c_str());
    argv.push_back(nullptr);
    ExtProgOptions options{};
    options.own_dir = s->program_dir;
    options.module_name = module_name;
    options.argv = argv.data();
    options.time_limit =
        s->config->ext_program_timeout > 0 ? s->config->ext_program_timeout : kDefaultProgramLimit;
    options.terminate_on_timeout = true;
    options.capture = true;
    ExtProgOutcome ended{};
    rc = extprog_run(&runner, &options, &ended);
    if (rc == 0 && !(ended.exited && ended.code == 0))
        rc = program_failed(s, p, module_name, kind, ended);
    extprog_outcome_release(&ended);
    return rc == 0 ? 0 : UPD_ERR_PROGRAM;
}

enum CommandFault { kCommandOk, kCommandUnknownVariable, kCommandMalformed };

// A module command as the information file writes it: split into words by
// the Windows rules, then each word expanded on its own.
CommandFault split_module_command(UpdateSession *s, DynString command, DynString module_name,
                                  ModuleProgram *out, Str *unknown_name) {
    std::string_view raw = view(command);
    const bool placeholder = raw[0] == '%' || (raw.size() > 1 && raw[1] == '%');
    // The administrator's variables go in before the command is split, so
    // that one may hold several arguments; the directories go in after, so
    // that a directory with a blank in its name stays one argument.
    Str expanded_text;
    dstr_assign_share(&expanded_text.s, command);
    uint8_t unknown = 0;
    if (session_expand_variables(s, &expanded_text.s, &unknown, &unknown_name->s) != 0)
        return kCommandUnknownVariable;
    std::vector<std::string> words;
    if (extprog_split_command_line(expanded_text.s, &words) != 0) return kCommandMalformed;

    for (const std::string &word : words) {
        Str expanded(word);
        if (session_expand_placeholders(s, module_name, &expanded.s, &unknown, &unknown_name->s) !=
            0)
            return kCommandUnknownVariable;
        out->words.emplace_back(view(expanded.s));
    }
    if (placeholder) {
        dstr_assign_cstr(&out->path.s, out->words[0].c_str());
        path_set_separators(&out->path.s, '/');
    } else {
        const std::string &program = out->words[0];
        size_t cut = program.find_last_of("/\\");
        Str base(cut == std::string::npos ? program : program.substr(cut + 1));
        path_join(&out->path.s, s->config->install_dir, base.s, dstr_empty_block, dstr_empty_block,
                  dstr_empty_block);
    }
    return kCommandOk;
}

}  // namespace

int install_check_module_programs(UpdateSession *s, apr_xml_elem *module, DynString module_name) {
    if (s == nullptr || module == nullptr) return UPD_ERR_ARGUMENT;
    if (s->mirror) return 0;
    for (const char *kind : {"PRETEST", "PRE", "POST", "UNPOST"}) {
        const char *value = child_value(module, kind);
        if (value == nullptr) continue;
        Str command;
        assign_cut(&command.s, value);
        if (dstr_is_empty(command.s)) continue;
        // A command that cannot be split or expanded fails where it is run,
        // with its own message.
        ModuleProgram program;
        Str unknown_name;
        if (split_module_command(s, command.s, module_name, &program, &unknown_name) != kCommandOk)
            continue;
        CheckedProgram checked;
        int rc = program_check(s, module_name, program.path.s, PROGRAM_CHECK_OWNERS, &checked);
        if (rc != 0) return rc;
    }
    return 0;
}

int install_run_module_command(UpdateSession *s, DynString command, DynString module_name,
                               const char *kind) {
    if (s->mirror || dstr_is_empty(command)) return 0;
    ModuleProgram program;
    Str unknown_name;
    CommandFault fault = split_module_command(s, command, module_name, &program, &unknown_name);
    if (fault == kCommandUnknownVariable && !dstr_is_empty(unknown_name.s))
        report_1(fn(s), REPORT_ERROR, UPD_ERR_MODULE_DATA, MSG_COMMAND_EXPANSION, ctx(s),
                 unknown_name.c());
    if (fault != kCommandOk) return session_fail(s, UPD_ERR_MODULE_DATA, MSG_MODULE_DATA);
    Str &path = program.path;
    int rc = 0;

    NameValueMap *paths = s->config->module_install_paths;
    for (int i = 0; paths != nullptr && i < paths->nelts; ++i) {
        const NameValuePair &pair = APR_ARRAY_IDX(paths, i, NameValuePair);
        std::string base(view(pair.name));
        Str pretest;
        dstr_assign_share(&pretest.s, pair.value);
        path_append_cstr(&pretest.s, "dorvinax_pretest");
        setenv((base + "_MODULE_INSTALL_DIR").c_str(), dstr_cstr(pair.value), 1);
        setenv((base + "_MODULE_PRETEST_DIR").c_str(), pretest.c(), 1);
    }

    // Only a program that no other user owns, leads to or can replace, and
    // that lies in the installation or this run's verified downloads, runs,
    // whatever the command's text and links say.
    CheckedProgram checked;
    if ((rc = program_check(s, module_name, path.s, PROGRAM_CHECK_ALL, &checked)) != 0) return rc;
    if ((rc = session_confine_program(s, &path.s)) != 0) return rc;
    return run_module_program(s, program, module_name, kind, checked);
}

int install_rollback(UpdateSession *s, apr_xml_elem *root, apr_xml_elem *failed, int32_t kind) {
    report_0(fn(s), REPORT_INFO, 0, MSG_ROLLBACK, ctx(s));
    // The walks cover the modules of every information file of the run: the
    // journal restores the files of all of them, so their programs follow.
    std::vector<apr_xml_elem *> mods = install_modules_of_run(root);
    const int n = static_cast<int>(mods.size());
    // Which modules a walk concerns: every module whose files this run
    // touched is restored; UNPOST undoes exactly the POSTs that ran; after a
    // failed install or PRE every module whose PRE ran and that had no POST
    // yet gets it once. After a failed POST the services of every module
    // were started once already: each module up to the failed one gets its
    // PRE again, so that the restore happens with them stopped, and every
    // module its POST over the restored files.
    enum Filter { kInstalled, kPostDone, kPreWithoutPost, kEvery };
    struct Walk {
        int from, to;  // inclusive; from > to walks down
        int32_t action;
        MsgId<0> caption;
        Filter filter;
    };
    int k = n - 1;
    for (int i = 0; i < n; ++i)
        if (mods[i] == failed) k = i;
    std::vector<Walk> walks;
    switch (kind) {
        case ROLLBACK_AFTER_PRE:
        case ROLLBACK_AFTER_INSTALL:
            walks = {{0, n - 1, MODULE_ACTION_RESTORE, MSG_ROLLBACK_RESTORE, kInstalled},
                     {n - 1, 0, MODULE_ACTION_POST, MSG_ROLLBACK_POST, kPreWithoutPost}};
            break;
        case ROLLBACK_AFTER_POST:
            walks = {{n - 1, 0, MODULE_ACTION_UNPOST, MSG_ROLLBACK_UNPOST, kPostDone},
                     {0, k, MODULE_ACTION_PRE, MSG_ROLLBACK_PRE, kEvery},
                     {0, n - 1, MODULE_ACTION_RESTORE, MSG_ROLLBACK_RESTORE, kInstalled},
                     {n - 1, 0, MODULE_ACTION_POST, MSG_ROLLBACK_POST, kEvery}};
            break;
        default:
            return 0;
    }
    if (n == 0) return 0;
    for (const Walk &w : walks) {
        Str caption;
        install_caption(s, w.caption, &caption.s);
        int step = w.from <= w.to ? 1 : -1;
        for (int i = w.from;; i += step) {
            apr_xml_elem *m = mods[i];
            bool wanted = w.filter == kInstalled  ? install_marked(s, m, INSTALL_MARK_INSTALLED)
                          : w.filter == kPostDone ? install_marked(s, m, INSTALL_MARK_POST_DONE)
                          : w.filter == kPreWithoutPost
                              ? install_marked(s, m, INSTALL_MARK_PRE_RAN) &&
                                    !install_marked(s, m, INSTALL_MARK_POST_RAN)
                              : true;
            if (wanted) {
                if (w.action == MODULE_ACTION_POST) install_mark(s, m, INSTALL_MARK_POST_RAN);
                rollback_step(s, m, w.action, caption.s);
            }
            if (i == w.to) break;
        }
    }
    // A relaunched updater leaves the journal to the updater that started
    // it, which undoes what is left once this one has ended and alone says
    // whether the installation is back.
    if (journal_held_by_parent(s)) return 0;
    // The journal decides whether the old installation is back: what the
    // walks could not restore (a module whose data cannot name its files, the
    // files of a relaunched updater, a file whose restore needed the room a
    // new file of the update held) it restores now, and a backup that
    // vanished it reports. Then it goes.
    return rollback_verdict(s);
}

int install_on_program_failure(UpdateSession *s, DynString caption, apr_xml_elem *module,
                               int32_t mode) {
    static const int32_t actions[] = {MODULE_ACTION_PRE, MODULE_ACTION_POST, MODULE_ACTION_UNPOST,
                                      MODULE_ACTION_RESTORE};
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    if (mode < 0 || mode > 3) return 0;
    return rollback_step(s, module, actions[mode], caption);
}

int install_commit_staged_cache(UpdateSession *s) {
    return commit_cache(s, infocache_commit_staged);
}

int install_modules(UpdateSession *s, apr_xml_elem *root) {
    std::vector<apr_xml_elem *> mods = install_modules_of(root);
    if (mods.empty()) return session_fail(s, UPD_ERR_INSTALL, MSG_INSTALL_NO_MODULE);
    auto roll = [&](apr_xml_elem *m, int32_t kind) {
        s->rolled_back = 1;
        return install_rollback(s, root, m, kind);
    };
    auto dirty = [](const apr_xml_elem *m) { return xml_attr_equals(m, "isDirtyModule", "true"); };
    Str caption;
    install_caption(s, MSG_CAPTION_PRE, &caption.s);
    for (apr_xml_elem *m : mods) {
        uint8_t self = 0;
        if (install_interrupted(s)) return roll(m, ROLLBACK_AFTER_PRE);
        if (dirty(m)) install_mark(s, m, INSTALL_MARK_PRE_RAN);
        int rc = install_module_action(s, caption.s, m, MODULE_ACTION_PRE, &self);
        if (rc != 0) return roll(m, ROLLBACK_AFTER_PRE);
        if (self) break;
    }
    for (apr_xml_elem *m : mods) {
        if (install_interrupted(s)) return roll(m, ROLLBACK_AFTER_PRE);
        if (dirty(m)) install_mark(s, m, INSTALL_MARK_INSTALLED);
        int rc = install_module_action(s, dstr_empty_block, m, MODULE_ACTION_BACKUP, nullptr);
        if (rc == 0 && install_interrupted(s)) rc = UPD_ERR_CANCELLED;
        if (rc != 0) return roll(m, ROLLBACK_AFTER_PRE);
        uint8_t self = 0;
        rc = install_module_action(s, dstr_empty_block, m, MODULE_ACTION_INSTALL, &self);
        // From the new updater's start on, the hand-over decides the run:
        // it finishes it, or undoes it.
        if (rc == 0 && self && !s->config->no_selfupdate) return selfupd_hand_over(s, root, m);
        if (rc != 0) return roll(m, ROLLBACK_AFTER_INSTALL);
    }
    return 0;
}

int install_post_walk(UpdateSession *s, apr_xml_elem *root, InstallPostUndo undo) {
    Str caption;
    install_caption(s, MSG_CAPTION_POST, &caption.s);
    std::vector<apr_xml_elem *> mods = install_modules_of(root);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
        apr_xml_elem *m = *it;
        if (install_marked(s, m, INSTALL_MARK_POST_RAN)) continue;
        if (install_interrupted(s)) return undo(s, root, m);
        const bool dirty = xml_attr_equals(m, "isDirtyModule", "true");
        if (dirty) install_mark(s, m, INSTALL_MARK_POST_RAN);
        dvx_test_crash_point("post");
        int rc = install_module_action(s, caption.s, m, MODULE_ACTION_POST, nullptr);
        if (rc != 0) return undo(s, root, m);
        if (dirty) install_mark(s, m, INSTALL_MARK_POST_DONE);
    }
    return 0;
}

namespace {

// The install's undo after a failed POST.
int roll_back_post(UpdateSession *s, apr_xml_elem *root, apr_xml_elem *module) {
    s->rolled_back = 1;
    return install_rollback(s, root, module, ROLLBACK_AFTER_POST);
}

}  // namespace

int install_post(UpdateSession *s, apr_xml_elem *root) {
    if (install_modules_of(root).empty())
        return session_fail(s, UPD_ERR_INSTALL, MSG_INSTALL_NO_MODULE);
    return install_post_walk(s, root, roll_back_post);
}

int install_run(UpdateSession *s, InfoTree **tree) {
    if (s == nullptr || s->config == nullptr || s->settings == nullptr ||
        s->settings->catalogue == nullptr)
        return UPD_ERR_ARGUMENT;
    if (dstr_is_empty(s->config->backup_dir))
        return session_fail(s, UPD_ERR_NO_BACKUP_DIR, MSG_NO_BACKUP_DIR);
    apr_xml_elem *root = tree != nullptr && *tree != nullptr ? (*tree)->root : nullptr;
    if (root == nullptr || root->name == nullptr || root->name[0] == '\0')
        return session_fail(s, UPD_ERR_INSTALL, MSG_INSTALL_NO_MODULE);
    s->rolled_back = 0;
    int rc = journal_begin(s);
    if (rc != 0) return rc;

    std::vector<apr_xml_elem *> roots =
        is_element(root, "ROOT") ? roots_in(root) : std::vector<apr_xml_elem *>{root};
    // A rollback ends the phase at its root, whatever the walks returned.
    for (apr_xml_elem *r : roots)
        if ((rc = install_modules(s, r)) != 0 || s->rolled_back) break;
    if (rc == 0 && !s->rolled_back) {
        upd_merge_definitions(s);
        for (apr_xml_elem *r : roots)
            if ((rc = install_post(s, r)) != 0 || s->rolled_back) break;
    }
    if (rc == 0 && !s->rolled_back && !roots.empty() && install_interrupted(s)) {
        s->rolled_back = 1;
        rc = install_rollback(s, roots.back(), nullptr, ROLLBACK_AFTER_POST);
    }
    if (rc == UPD_SELF_UPDATE_RELAUNCHED) return rc;
    // 580 only when the old installation is back; a restore that failed is
    // an error of its own.
    if (s->rolled_back) return rc == UPD_ERR_RESTORE ? rc : UPD_ROLLED_BACK;
    if (rc != 0) return rc;
    // A relaunched updater's part is done: the journal, and with it the
    // word that the installation is current, are the relaunching updater's.
    if (journal_held_by_parent(s)) return stage_cache(s);
    // The installation is complete: first the journal goes (a crash from
    // here on leaves the new installation), then what marks it current.
    if ((rc = journal_finish(s)) != 0) return rc;
    if ((rc = commit_cache(s, infocache_commit)) != 0) return rc;
    return session_commit_master_copy(s);
}

int upd_install(UpdateSession *session, apr_xml_doc **tree) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (session == nullptr || tree == nullptr) return UPD_ERR_ARGUMENT;
    return install_run(session, tree);
}
