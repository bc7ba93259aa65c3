// Self-update: the hand-over to the newly installed updater (its argument
// vector, its start, the verdict on its part, and the finish or undo of the
// run), and the host's view of it (exit code and updated-file list).
#include "updater/updatelib/UpdateSelfUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <apr_errno.h>
#include <apr_file_io.h>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/holders.h"
#include "foundation/testhooks.h"
#include "foundation/textlines.h"
#include "foundation/xml.h"
#include "platform/extprog.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/ModuleInfoCache.h"
#include "updater/updatelib/UpdateInstall.h"
#include "updater/updatelib/UpdateInstall_int.h"
#include "updater/updatelib/UpdateJournal.h"
#include "updater/updatelib/UpdateMaster.h"
#include "updater/updatelib/UpdateSelfUpdate_int.h"
#include "updater/updatelib/UpdateSession_int.h"

namespace {

using dvx::Str;

std::string error_text(apr_status_t status) {
    char buf[256];
    return apr_strerror(status, buf, sizeof buf);
}

void report_relaunch_failed(UpdateSession *s) {
    report_0(session_report_fn(s), REPORT_INFO, 0, MSG_RELAUNCH_FAILED, session_report_context(s));
}

// The verdict on the new updater's part, from how it ended and what it
// recorded in the journal: its exit code (0 and 1 are its success, -1 its
// failure, any other its own failure status), reported when it failed.
int32_t relaunch_verdict(UpdateSession *s, DynString program_path, const ExtProgOutcome &ended) {
    const std::string program(dstr_cstr(program_path), dstr_length(program_path));
    int32_t code = ended.exited ? ended.code : -1;
    if (ended.signal != 0) {
        // Killed after it had recorded the end of its part, it keeps the
        // status it recorded; killed before, it failed the run.
        int32_t recorded = -1;
        if (!journal_relaunched_finished(s, &recorded)) {
            std::string name = extprog_signal_name(ended.signal);
            std::string number = std::to_string(ended.signal);
            report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_PROGRAM, MSG_RELAUNCH_SIGNALLED,
                     session_report_context(s), name.c_str(), number.c_str());
            report_relaunch_failed(s);
            return -1;
        }
        code = recorded;
    }
    if (code != 0 && code != 1) {
        // -1 reaches a parent as 255: the relaunched updater's failure status.
        if (code == 255) code = -1;
        report_relaunch_failed(s);
        std::string shown = std::to_string(code == -1 ? 255 : code);
        report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_PROGRAM, MSG_RELAUNCH_FAILED_STATUS,
                 session_report_context(s), program.c_str(), shown.c_str());
        return code;
    }
    // An updater records the end of its part in the journal before it
    // exits; a program that exits without it, whatever its status, is no
    // updater (or did not get that far), and the old one comes back.
    std::vector<std::string> files;
    if (!journal_relaunched_finished(s, nullptr, &files)) {
        std::string shown = std::to_string(code);
        report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_PROGRAM, MSG_RELAUNCH_UNFINISHED,
                 session_report_context(s), program.c_str(), shown.c_str());
        return -1;
    }
    // Its part's files follow this process's own: the check here listed
    // the files up to the updater's own module, the new updater's check
    // those of the modules it installed. This process reports the run.
    for (const std::string &name : files) {
        Str entry(name);
        if (!arr_push(s->files_to_update, entry.s)) return -1;
    }
    return code;
}

// The backup copies of the old updater's files are needed until the new
// updater has ended well; then they go. One that cannot be removed is
// reported and left for the removal of the backup directory.
void remove_selfupdate_backups(UpdateSession *s) {
    if (s->selfupdate_files == nullptr) return;
    for (size_t i = 0; i < arr_count(s->selfupdate_files); ++i) {
        const char *path = arr_str_get_cstr(s->selfupdate_files, i);
        apr_status_t st = apr_file_remove(path, s->object_pool);
        if (st != APR_SUCCESS && !APR_STATUS_IS_ENOENT(st)) {
            std::string text = error_text(st);
            report_2(session_report_fn(s), REPORT_WARNING, 0, MSG_DIRECTORY,
                     session_report_context(s), path, text.c_str());
        }
    }
}

// The new updater did not end well, or this run was interrupted while it
// ran: the whole run is undone here, the files it may have restored itself
// included (what is left to undo is what the journal on disk still says).
int undo_after_relaunch(UpdateSession *s, apr_xml_elem *root, apr_xml_elem *module, int32_t kind) {
    session_discard_staged_master_copy(s);
    if (s->info_cache != nullptr) infocache_discard_staged(s->info_cache);
    s->relaunch_exit_code = -1;
    s->rolled_back = 1;
    int back = journal_begin(s);
    if (back == 0) back = install_rollback(s, root, module, kind);
    return back != 0 ? back : UPD_ROLLED_BACK;
}

int undo_failed_post(UpdateSession *s, apr_xml_elem *root, apr_xml_elem *module) {
    return undo_after_relaunch(s, root, module, ROLLBACK_AFTER_POST);
}

// The new updater ended well, having installed and started (PRE, POST) the
// modules after the updater's own: they are marked so, and the one POST walk
// gives the modules whose PRE ran here their POST, last first, while the
// journal still protects the run: a failing POST is rolled back like any
// other (the new updater's modules with it), and a kill leaves the journal
// for the next run. Only then the journal goes (a crash from here on leaves
// the new installation), then what marks the installation current, and last
// the old updater's files, which the journal needed for an undo.
int finish_after_relaunch(UpdateSession *s, apr_xml_elem *root, apr_xml_elem *self) {
    bool after = false;
    for (apr_xml_elem *m : install_modules_of_run(root)) {
        if (after && xml_attr_equals(m, "isDirtyModule", "true"))
            for (InstallMark mark : {INSTALL_MARK_PRE_RAN, INSTALL_MARK_POST_RAN,
                                     INSTALL_MARK_POST_DONE, INSTALL_MARK_INSTALLED})
                install_mark(s, m, mark);
        after = after || m == self;
    }
    for (apr_xml_elem *r : install_roots_of_run(root)) {
        int rc = install_post_walk(s, r, undo_failed_post);
        if (s->rolled_back) return rc;
    }
    int rc = journal_finish(s);
    if (rc == 0) rc = install_commit_staged_cache(s);
    if (rc == 0) rc = session_commit_master_copy(s);
    if (rc == 0) remove_selfupdate_backups(s);
    // Reported already; the run's status must not claim success.
    if (rc != 0) s->relaunch_exit_code = -1;
    return UPD_SELF_UPDATE_RELAUNCHED;
}

// One line of a settings file: KEY=value, the value running to the line's
// end (a path may hold '=' itself) less trailing CR, LF and blanks.
bool take_setting(void *context, std::string_view line, int /*number*/) {
    auto *s = static_cast<UpdateSession *>(context);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    if (key == "UPDATED_FILE") {
        Str entry(value);
        arr_push(s->files_to_update, entry.s);
    }
    return true;
}

void free_list(FileListNode *node) {
    while (node != nullptr) {
        FileListNode *next = node->next;
        mem_free(node->text);
        std::free(node);
        node = next;
    }
}

}  // namespace

std::vector<std::string> selfupd_relaunch_argv(const UpdateSession *s, DynString program_path) {
    std::vector<std::string> argv = {
        std::string(dstr_cstr(program_path), dstr_length(program_path))};
    const char *const *own =
        s != nullptr && s->settings != nullptr ? s->settings->relaunch_argv : nullptr;
    size_t options_at = 0;
    for (const char *const *a = own; a != nullptr && *a != nullptr; ++a) {
        if (options_at == 0 && std::strcmp(*a, "--") == 0) options_at = argv.size();
        argv.emplace_back(*a);
    }
    if (options_at == 0) options_at = argv.size();
    argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(options_at),
                std::begin(SELFUPD_RELAUNCH_OPTIONS), std::end(SELFUPD_RELAUNCH_OPTIONS));
    return argv;
}

int selfupd_relaunch(UpdateSession *s, DynString module_name, DynString program_path) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_PROGRAM;
    ExtProgSession runner;
    session_program_runner(s, &runner);
    const std::vector<std::string> words = selfupd_relaunch_argv(s, program_path);
    std::vector<const char *> argv;
    for (const std::string &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    ExtProgOptions options{};
    options.own_dir = s->program_dir;
    options.module_name = module_name;
    options.argv = argv.data();
    options.time_limit = EXTPROG_NO_LIMIT;
    options.relaunch = true;
    options.capture = true;
    ExtProgOutcome ended{};
    int rc = extprog_run(&runner, &options, &ended);
    if (rc == 0) s->relaunch_exit_code = relaunch_verdict(s, program_path, ended);
    extprog_outcome_release(&ended);
    if (rc == 0 || rc == UPD_ERR_CANCELLED) return rc;
    return UPD_ERR_PROGRAM;
}

int selfupd_hand_over(UpdateSession *s, apr_xml_elem *root, apr_xml_elem *module) {
    if (s == nullptr || s->config == nullptr || module == nullptr) return UPD_ERR_ARGUMENT;
    UpdateConfig *c = s->config;
    Str name(xml_attr_value(module, "NAME"));
    // The new master copy waits beside the old one: the new updater removes
    // the download directory when it ends well. Module files staged by an
    // earlier relaunched updater are not this run's.
    int rc = session_stage_master_copy(s);
    if (rc == 0 && s->info_cache != nullptr) infocache_discard_staged(s->info_cache);
    if (rc == 0) {
        dvx_test_crash_point("relaunch");
        rc = selfupd_relaunch(s, name.s, c->program_path);
    }
    if (rc != 0) {
        // The new updater never ran: a failed install step, undone as any.
        // An interrupt that came first is said as for any step.
        if (rc == UPD_ERR_CANCELLED) install_interrupted(s);
        session_discard_staged_master_copy(s);
        s->rolled_back = 1;
        return install_rollback(s, root, module, ROLLBACK_AFTER_INSTALL);
    }
    // This process decides the run's outcome and reports it, the new
    // updater's failure included; an interrupt while it ran stops the run,
    // and nothing of it stays.
    if (!selfupd_relaunch_succeeded(s) || install_interrupted(s))
        return undo_after_relaunch(s, root, module, ROLLBACK_AFTER_INSTALL);
    return finish_after_relaunch(s, root, module);
}

bool selfupd_relaunch_succeeded(const UpdateSession *s) {
    // 1 is the new updater's "up to date": nothing was left for it to do.
    return s != nullptr && (s->relaunch_exit_code == 0 || s->relaunch_exit_code == 1);
}

int selfupd_read_settings(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_READ_SELFUPDATE;
    int fd = open(dstr_cstr(s->config->selfupdate_settings_file),
                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return UPD_ERR_READ_SELFUPDATE;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return UPD_ERR_READ_SELFUPDATE;
    }
    const TextLinesSpec spec = {TEXT_UTF16LE, SELFUPD_SETTINGS_MAX_LINE, TEXT_OVERLONG_SKIPPED,
                                false};
    int rc = text_read_lines(fd, &spec, take_setting, s, nullptr);
    close(fd);
    return rc == 0 ? APR_EOF : rc;
}

int upd_get_info(UpdateSession *session, UpdInfoRequest what, void *out) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (session == nullptr || out == nullptr) return UPD_ERR_ARGUMENT;
    if (what == UPD_INFO_RELAUNCH_EXIT_CODE) {
        *static_cast<int32_t *>(out) = session->relaunch_exit_code;
    } else if (what == UPD_INFO_UPDATED_FILES) {
        FileListNode *head = nullptr;
        FileListNode **tail = &head;
        size_t count = arr_count(session->files_to_update);
        for (size_t i = 0; i < count; ++i) {
            auto *node = static_cast<FileListNode *>(std::malloc(sizeof(FileListNode)));
            if (node == nullptr) {
                free_list(head);
                return 0;
            }
            node->next = nullptr;
            node->text = nullptr;
            Str entry;
            entry.s = arr_str_get(session->files_to_update, i);
            if (enc_str_to_wide(&node->text, entry.s) != 0) {
                std::free(node);
                free_list(head);
                return 0;
            }
            *tail = node;
            tail = &node->next;
        }
        *static_cast<FileListNode **>(out) = head;
    }
    return 0;
}

int upd_free_string_list(UpdInfoRequest what, FileListNode **list) {
    if (list == nullptr) return UPD_ERR_ARGUMENT;
    if (what == UPD_INFO_UPDATED_FILES) {
        free_list(*list);
        *list = nullptr;
    }
    return 0;
}
