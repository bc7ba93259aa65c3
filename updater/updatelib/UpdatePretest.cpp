// The pre-test phase: flat copies of the installation into the pre-test
// directories, then the install phase's pre-test actions module by module.
#include "updater/updatelib/UpdatePretest.h"

#include <cstring>
#include <vector>

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include "foundation/helpers.h"
#include "foundation/holders.h"
#include "foundation/namemap.h"
#include "foundation/workfile.h"
#include "foundation/xml.h"
#include "logging/msgcat.h"
#include "sys/fs.h"
#include "updater/updatelib/UpdateInstall.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession_int.h"

using dvx::PoolHolder;
using dvx::Str;

namespace {

// Mode for the pre-test directories made by fs_make_dirs_with_mode; the process umask still
// applies.
constexpr unsigned kDirMode = 0755;
// Name of the pre-test copy made inside each module install path.
constexpr const char kPretestSubdir[] = "dorvinax_pretest";

ReportFn fn(const UpdateSession *s) {
    return session_report_fn(s);
}
void *ctx(const UpdateSession *s) {
    return session_report_context(s);
}

// Name match that is false for a null element or a null name, so callers need no null checks of
// their own.
bool is_element(const apr_xml_elem *e, const char *name) {
    return e != nullptr && e->name != nullptr && std::strcmp(e->name, name) == 0;
}

// install_pretest and install_any_pretest treat a root for which this is true as no tree at all.
bool unnamed(const apr_xml_elem *e) {
    return e == nullptr || e->name == nullptr || e->name[0] == '\0';
}

// Only the direct MODULE children, in document order; a null root gives an empty list, which walk
// refuses with 576.
std::vector<apr_xml_elem *> modules_of(apr_xml_elem *root) {
    std::vector<apr_xml_elem *> out;
    for (apr_xml_elem *e = root != nullptr ? root->first_child : nullptr; e != nullptr; e = e->next)
        if (is_element(e, "MODULE")) out.push_back(e);
    return out;
}

// Exact, case-sensitive match of the two self-update module names.
bool is_selfupdate_name(const char *name) {
    return std::strcmp(name, "SELFUPDATE") == 0 || std::strcmp(name, "DXSELFUPDATE") == 0;
}

// One action over the modules of root; the first dirty self-update module
// is the last one walked, since what follows it depends on the new updater.
int walk(UpdateSession *s, apr_xml_elem *root, int32_t action) {
    std::vector<apr_xml_elem *> mods = modules_of(root);
    if (mods.empty()) return session_fail(s, UPD_ERR_NO_MODULE, MSG_PRETEST_NO_MODULE);
    Str caption;
    // The caption is looked up only for the PRETEST action and only when a catalogue is loaded;
    // otherwise caption is passed unset.
    if (action == MODULE_ACTION_PRETEST && s->settings->catalogue != nullptr)
        msgcat_get(s->settings->catalogue, &caption.s, MSG_CAPTION_PRETEST.id, nullptr);
    for (apr_xml_elem *m : mods) {
        uint8_t self = 0;
        int rc = install_module_action(s, caption.s, m, action, &self);
        if (rc != 0) return rc;
        // install_module_action sets self for the self-update module, so no module after it is
        // walked.
        if (self) break;
    }
    return 0;
}

}  // namespace

// Walks the modules in order and stops at the first one that decides the answer. A module without
// isDirtyModule or NAME ends the search with false, and clean modules are skipped. Outside mirror
// mode a dirty SELFUPDATE or DXSELFUPDATE module also ends it with false. For example, [A clean, B
// dirty with PRETEST] gives true, while [A dirty SELFUPDATE, B dirty with PRETEST] gives false.
bool install_module_has_pretest(UpdateSession *s, apr_xml_elem *root) {
    if (s == nullptr) return false;
    for (apr_xml_elem *m : modules_of(root)) {
        const char *dirty = xml_attr_value(m, "isDirtyModule");
        if (dirty == nullptr) return false;
        if (std::strcmp(dirty, "true") != 0) continue;
        const char *name = xml_attr_value(m, "NAME");
        if (name == nullptr) return false;
        if (!s->mirror && is_selfupdate_name(name)) return false;
        if (xml_child_attr(m, "PRETEST", "value") != nullptr) return true;
    }
    return false;
}

// The tree is either a ROOT element holding several information-file roots or a single such root;
// any one of them with a pre-test is enough.
bool install_any_pretest(UpdateSession *s) {
    apr_xml_elem *root = s != nullptr && s->info_tree != nullptr ? s->info_tree->root : nullptr;
    if (unnamed(root)) return false;
    if (!is_element(root, "ROOT")) return install_module_has_pretest(s, root);
    for (apr_xml_elem *e = root->first_child; e != nullptr; e = e->next)
        if (install_module_has_pretest(s, e)) return true;
    return false;
}

int install_pretest_copies(UpdateSession *s, apr_xml_elem *root) {
    return walk(s, root, MODULE_ACTION_PRETEST_COPY);
}

int install_pretest_programs(UpdateSession *s, apr_xml_elem *root) {
    return walk(s, root, MODULE_ACTION_PRETEST);
}

int install_copy_directory_files(UpdateSession *s, DynString from, DynString to, apr_pool_t *pool) {
    // Buffer for the text apr_strerror writes for a report.
    char text[256];
    // A name in the way that this user or root did not make is refused,
    // never copied into.
    apr_status_t st = fs_make_dirs_with_mode(dstr_cstr(to), kDirMode);
    if (st != APR_SUCCESS) {
        report_2(fn(s), REPORT_ERROR, st, MSG_DIRECTORY, ctx(s), dstr_cstr(to),
                 apr_strerror(st, text, sizeof text));
        return st;
    }
    apr_dir_t *dir = nullptr;
    st = apr_dir_open(&dir, dstr_cstr(from), pool);
    if (st != APR_SUCCESS) {
        report_2(fn(s), REPORT_ERROR, st, MSG_LIST_DIR, ctx(s), dstr_cstr(from),
                 apr_strerror(st, text, sizeof text));
        return st;
    }
    apr_finfo_t info;
    for (;;) {
        st = apr_dir_read(&info, APR_FINFO_NAME | APR_FINFO_TYPE, dir);
        // Any status other than success or incomplete ends the listing, including the end of the
        // directory.
        if (st != APR_SUCCESS && st != APR_INCOMPLETE) break;
        // Only regular files are copied; subdirectories and every other entry type are skipped, so
        // the copy is flat.
        if (info.name == nullptr || std::strcmp(info.name, ".") == 0 ||
            std::strcmp(info.name, "..") == 0 || info.filetype != APR_REG)
            continue;
        Str source, target;
        dstr_assign_share(&source.s, from);
        path_append_cstr(&source.s, info.name);
        dstr_assign_share(&target.s, to);
        path_append_cstr(&target.s, info.name);
        // Both paths get '/' separators before they are handed to the runtime.
        path_set_separators(&source.s, '/');
        path_set_separators(&target.s, '/');
        // The copy keeps each file's mode: what may not run in the
        // installation may not run in its copy either.
        st = apr_file_copy(source.c(), target.c(), APR_FPROT_FILE_SOURCE_PERMS, pool);
        if (st != APR_SUCCESS) {
            report_3(fn(s), REPORT_ERROR, st, MSG_COPY_FAILED, ctx(s), source.c(), target.c(),
                     apr_strerror(st, text, sizeof text));
            // The directory is closed on the failure path as well, since the pool is the caller's
            // and may outlive this call.
            apr_dir_close(dir);
            return st;
        }
    }
    apr_dir_close(dir);
    return 0;
}

int install_copy_directory(UpdateSession *s, DynString from, DynString to) {
    if (s == nullptr) return UPD_ERR_ARGUMENT;
    if (dstr_is_empty(from) || dstr_is_empty(to))
        return session_fail(s, UPD_ERR_ARGUMENT, MSG_MODULE_DATA);
    Str source, target;
    dstr_assign_share(&source.s, from);
    dstr_assign_share(&target.s, to);
    path_set_separators(&source.s, '/');
    path_set_separators(&target.s, '/');
    // Nothing there (or nothing this account may change): nothing to try.
    if (fs_access(source.c(), FS_ACCESS_WRITE) != 0) return 0;
    apr_pool_t *raw = nullptr;
    // A private pool for the listing and the copies, freed by PoolHolder whichever way the copy
    // returns.
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS)
        return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
    PoolHolder pool(raw);
    return install_copy_directory_files(s, source.s, target.s, pool.get());
}

int install_pretest(UpdateSession *s, InfoTree **tree, uint8_t *no_pretest) {
    if (s == nullptr || s->config == nullptr || s->settings == nullptr) return UPD_ERR_ARGUMENT;
    // Set before any check, so every early return (mirror mode, nothing to pre-test) reports that
    // no pre-test ran.
    if (no_pretest != nullptr) *no_pretest = 1;
    if (s->mirror || !install_any_pretest(s)) return 0;
    // Cleared as soon as a pre-test is due, even if a later step fails.
    if (no_pretest != nullptr) *no_pretest = 0;

    const UpdateConfig *c = s->config;
    // The installation is copied first, then each module install path, for example /opt/mod, into
    // its own pre-test subdirectory inside it. Any copy failure is returned as 577, after the copy
    // has already reported its own cause.
    if (install_copy_directory(s, c->install_dir, c->pretest_dir) != 0) return UPD_ERR_PRETEST_COPY;
    NameValueMap *paths = c->module_install_paths;
    for (int i = 0; paths != nullptr && i < paths->nelts; ++i) {
        const NameValuePair &pair = APR_ARRAY_IDX(paths, i, NameValuePair);
        Str copy;
        dstr_assign_share(&copy.s, pair.value);
        path_append_cstr(&copy.s, kPretestSubdir);
        if (install_copy_directory(s, pair.value, copy.s) != 0) return UPD_ERR_PRETEST_COPY;
    }

    // The catalogue and the backup directory are checked only after the copies have been made.
    if (s->settings->catalogue == nullptr) return UPD_ERR_ARGUMENT;
    if (dstr_is_empty(c->backup_dir))
        return session_fail(s, UPD_ERR_NO_BACKUP_DIR, MSG_NO_BACKUP_DIR);
    apr_xml_elem *root = tree != nullptr && *tree != nullptr ? (*tree)->root : nullptr;
    if (unnamed(root)) return session_fail(s, UPD_ERR_NO_MODULE, MSG_PRETEST_NO_MODULE);

    // With a single information-file root, the programs run only if its copies all succeed.
    if (!is_element(root, "ROOT")) {
        int rc = install_pretest_copies(s, root);
        return rc != 0 ? rc : install_pretest_programs(s, root);
    }
    int rc = 0;
    // Under ROOT, every root's files are copied before any PRETEST program runs; the first failure
    // stops both loops, because each one tests rc.
    for (apr_xml_elem *e = root->first_child; e != nullptr && rc == 0; e = e->next)
        rc = install_pretest_copies(s, e);
    for (apr_xml_elem *e = root->first_child; e != nullptr && rc == 0; e = e->next)
        rc = install_pretest_programs(s, e);
    return rc;
}

// Public entry point that refuses to work before the library is initialised or without a session
// or tree, then runs the whole phase.
int upd_pretest(UpdateSession *session, apr_xml_doc **tree, uint8_t *no_pretest) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (session == nullptr || tree == nullptr) return UPD_ERR_ARGUMENT;
    return install_pretest(session, tree, no_pretest);
}
