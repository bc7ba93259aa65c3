// Self-update: the hand-over to the newly installed updater (its settings
// file, its argument vector, its start, the verdict on its part, and the
// finish or undo of the run), the reading of the file in the new updater,
// and the host's view of the relaunch (exit code and updated-file list).
#include "updater/updatelib/UpdateSelfUpdate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <apr_errno.h>
#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_strings.h>

#include "foundation/workfile.h"
#include "foundation/encoding.h"
#include "foundation/holders.h"
#include "foundation/helpers.h"
#include "platform/extprog.h"
#include "sys/codec.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateReport.h"
#include "updater/updatelib/UpdateInstall.h"
#include "updater/updatelib/UpdateInstall_int.h"
#include "updater/updatelib/UpdateMaster.h"
#include "updater/updatelib/ModuleInfoCache.h"
#include "foundation/testhooks.h"
#include "foundation/xml.h"
#include "updater/updatelib/UpdateJournal.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession_int.h"
#include "updater/updatelib/UpdateSelfUpdate_int.h"

namespace {

using dvx::FileHolder;
using dvx::PoolHolder;
using dvx::Str;

std::string error_text(apr_status_t status) {
    char buf[256];
    return apr_strerror(status, buf, sizeof buf);
}

PoolHolder make_pool(const UpdateSession *s) {
    apr_pool_t *parent = s->object_pool != nullptr ? s->object_pool : s->root_pool;
    apr_pool_t *p = nullptr;
    if (apr_pool_create(&p, parent) != APR_SUCCESS) return PoolHolder();
    return PoolHolder(p);
}

bool read_proc_cmdline(std::vector<std::string> *args) {
    FILE *f = std::fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) return false;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (!ok || all.empty()) return false;
    std::vector<std::string> vec;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        vec.emplace_back(all, start, end - start);
        start = end + 1;
    }
    args->assign(vec.begin() + 1, vec.end());
    return true;
}

SelfUpdArgvFn g_argv_fn = nullptr;

// The name of a signal as the system's headers write it ("SIGKILL").
std::string signal_name(int number) {
    const char *abbrev = sigabbrev_np(number);
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(number);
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
            std::string name = signal_name(ended.signal);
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
    if (files.empty()) return code;
    // Its report named the files of the whole run; this process reports
    // now, and names the same: every one of them, never a part.
    StrArray *named = arr_str_new(0);
    bool whole = named != nullptr;
    for (size_t i = 0; whole && i < files.size(); ++i) {
        Str entry(files[i]);
        whole = arr_push(named, entry.s);
    }
    if (!whole) {
        if (named != nullptr) arr_str_free(&named);
        return -1;
    }
    std::swap(s->files_to_update, named);
    arr_str_free(&named);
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

// The new updater ended well, having installed and started (PRE, POST) the
// modules after the updater's own. The modules whose PRE ran here get their
// POST now, last first, while the journal still protects the run: a failing
// POST is rolled back like any other (the new updater's modules with it),
// and a kill leaves the journal for the next run. Only then the journal goes
// (a crash from here on leaves the new installation), then what marks the
// installation current, and last the old updater's files, which the journal
// needed for an undo.
int finish_after_relaunch(UpdateSession *s, apr_xml_elem *root, apr_xml_elem *self) {
    std::vector<apr_xml_elem *> all = install_modules_of_run(root);
    bool after = false;
    for (apr_xml_elem *m : all) {
        if (after && xml_attr_equals(m, "isDirtyModule", "true"))
            for (InstallMark mark : {INSTALL_MARK_PRE_RAN, INSTALL_MARK_POST_RAN,
                                     INSTALL_MARK_POST_DONE, INSTALL_MARK_INSTALLED})
                install_mark(s, m, mark);
        after = after || m == self;
    }
    Str caption;
    install_caption(s, MSG_CAPTION_POST, &caption.s);
    for (apr_xml_elem *r : install_roots_of_run(root)) {
        std::vector<apr_xml_elem *> mods = install_modules_of(r);
        for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
            if (!install_marked(*it, INSTALL_MARK_PRE_RAN) ||
                install_marked(*it, INSTALL_MARK_POST_RAN))
                continue;
            if (install_interrupted(s)) return undo_after_relaunch(s, r, *it, ROLLBACK_AFTER_POST);
            install_mark(s, *it, INSTALL_MARK_POST_RAN);
            dvx_test_crash_point("post");
            int rc = install_module_action(s, caption.s, *it, MODULE_ACTION_POST, nullptr);
            if (rc != 0) return undo_after_relaunch(s, r, *it, ROLLBACK_AFTER_POST);
            install_mark(s, *it, INSTALL_MARK_POST_DONE);
        }
    }
    int rc = journal_finish(s);
    if (rc == 0) rc = install_commit_staged_cache(s);
    if (rc == 0) rc = session_commit_master_copy(s);
    if (rc == 0) remove_selfupdate_backups(s);
    // Reported already; the run's status must not claim success.
    if (rc != 0) s->relaunch_exit_code = -1;
    return UPD_SELF_UPDATE_RELAUNCHED;
}

// One complete line of the file.
void take_line(UpdateSession *s, const char *line, size_t length) {
    const char *eq = static_cast<const char *>(std::memchr(line, '=', length));
    if (eq == nullptr) return;
    std::string key(line, static_cast<size_t>(eq - line));
    // The value runs to the end of the line: a path may hold '=' itself.
    size_t vlen = length - static_cast<size_t>(eq - line) - 1;
    while (vlen > 0 && (eq[vlen] == '\r' || eq[vlen] == '\n' || eq[vlen] == ' ')) --vlen;
    Str value;
    if (!dstr_append_bytes(&value.s, eq + 1, vlen)) return;
    // FILE_TO_REMOVE names a backup of the old updater: the only copy the
    // updater that started this one can restore from should this one fail.
    // That updater removes them once this one has ended well, so they are
    // left alone here.
    if (key == "UPDATED_FILE") {
        arr_push(s->files_to_update, value.s);
    }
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

SelfUpdArgvFn selfupd_set_argv_fn(SelfUpdArgvFn fn) {
    SelfUpdArgvFn previous = g_argv_fn;
    g_argv_fn = fn;
    return previous;
}

std::string selfupd_argument_text(const std::vector<std::string> &args) {
    std::string text;
    for (const std::string &a : args) {
        text += " \"";
        text += a;
        text += '"';
    }
    return text;
}

int selfupd_write_lines(UpdateSession *s, apr_file_t *file, const StrArray *list, size_t count,
                        const char *format) {
    if (s == nullptr || file == nullptr || format == nullptr) return UPD_ERR_WRITE_SELFUPDATE;
    for (size_t i = 0; i < count; ++i) {
        Str line;
        const char *entry = arr_str_get_cstr(list, i);
        if (entry == nullptr || !dstr_format(&line.s, format, entry) ||
            enc_write_utf16(file, line.s) != 0) {
            report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_WRITE_SELFUPDATE,
                     MSG_SELFUPDATE_WRITE, session_report_context(s));
            return UPD_ERR_WRITE_SELFUPDATE;
        }
    }
    return 0;
}

int selfupd_write_settings(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_WRITE_SELFUPDATE;
    size_t removes = arr_count(s->selfupdate_files);
    size_t updated = arr_count(s->files_to_update);
    if (removes == 0 && updated == 0) return 0;

    Str path;
    if (!dstr_assign_copy(&path.s, s->config->temp_dir)) return UPD_ERR_WRITE_SELFUPDATE;
    path_append_cstr(&path.s, SELFUPD_SETTINGS_NAME);
    PoolHolder pool = make_pool(s);
    apr_file_t *raw = nullptr;
    apr_status_t rc = pool ? fs_create_work_file(&raw, path.c(), 0, 0600, pool.get()) : APR_ENOMEM;
    if (rc != APR_SUCCESS) {
        std::string text = error_text(rc);
        report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_WRITE_SELFUPDATE, MSG_OPEN_FAILED,
                 session_report_context(s), path.c(), text.c_str());
        report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_WRITE_SELFUPDATE, MSG_SELFUPDATE_WRITE,
                 session_report_context(s));
        return UPD_ERR_WRITE_SELFUPDATE;
    }
    FileHolder file(raw);
    static const char kMark[2] = {'\xFF', '\xFE'};
    apr_size_t written = 0;
    int status = apr_file_write_full(file.get(), kMark, sizeof kMark, &written) == APR_SUCCESS
                     ? 0
                     : UPD_ERR_WRITE_SELFUPDATE;
    if (status != 0) {
        report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_WRITE_SELFUPDATE, MSG_SELFUPDATE_WRITE,
                 session_report_context(s));
        return status;
    }
    status =
        selfupd_write_lines(s, file.get(), s->selfupdate_files, removes, "FILE_TO_REMOVE=%s\r\n");
    if (status == 0)
        status =
            selfupd_write_lines(s, file.get(), s->files_to_update, updated, "UPDATED_FILE=%s\r\n");
    // A file that did not reach the disk whole must not be handed over.
    if (apr_file_close(file.release()) != APR_SUCCESS && status == 0) {
        report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_WRITE_SELFUPDATE, MSG_SELFUPDATE_WRITE,
                 session_report_context(s));
        status = UPD_ERR_WRITE_SELFUPDATE;
    }
    if (status != 0) return status;

    DynString *args = &s->config->relaunch_arguments;
    if (!dstr_append_cstr(args, " \"--selfupdate-settings-file=") ||
        !dstr_append_str(args, path.s) || !dstr_append_cstr(args, "\""))
        return UPD_ERR_WRITE_SELFUPDATE;
    return 0;
}

int selfupd_relaunch(UpdateSession *s, DynString module_name, DynString program_path,
                     DynString arguments) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_PROGRAM;
    ExtProgSession runner;
    session_program_runner(s, &runner);

    // The relaunch keeps the updater's own argument vector, so that no
    // quoting round trip can change an argument; the text stands in only for
    // a host whose arguments are not this process's own.
    Str own_text;
    if (s->settings != nullptr && s->settings->relaunch_arguments != nullptr)
        dstr_assign_wide(&own_text.s, s->settings->relaunch_arguments);
    std::vector<std::string> own;
    SelfUpdArgvFn source = g_argv_fn != nullptr ? g_argv_fn : read_proc_cmdline;
    std::vector<const char *> leading;
    Str rest;
    size_t own_length = dstr_length(own_text.s);
    if (source(&own) && selfupd_argument_text(own) == dstr_cstr(own_text.s) &&
        dstr_length(arguments) >= own_length &&
        std::memcmp(dstr_cstr(arguments), dstr_cstr(own_text.s), own_length) == 0) {
        for (const std::string &a : own) leading.push_back(a.c_str());
        leading.push_back(nullptr);
        if (!dstr_append_cstr_range(&rest.s, dstr_cstr(arguments), own_length,
                                    dstr_length(arguments) - own_length))
            return UPD_ERR_PROGRAM;
    } else {
        dstr_assign_share(&rest.s, arguments);
    }
    ExtProgOptions options{};
    options.own_dir = s->program_dir;
    options.module_name = module_name;
    options.program = program_path;
    options.leading_args = leading.empty() ? nullptr : leading.data();
    options.arguments = rest.s;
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
    int rc =
        dstr_append_cstr(&c->relaunch_arguments, " --no-selfupdate --skip-master-file --log-append")
            ? 0
            : UPD_ERR_MEMORY;
    // The new master copy waits beside the old one: the new updater removes
    // the download directory when it ends well. Module files staged by an
    // earlier relaunched updater are not this run's.
    if (rc == 0) rc = session_stage_master_copy(s);
    if (rc == 0 && s->info_cache != nullptr) infocache_discard_staged(s->info_cache);
    if (rc == 0) rc = selfupd_write_settings(s);
    if (rc == 0) {
        dvx_test_crash_point("relaunch");
        rc = selfupd_relaunch(s, name.s, c->program_path, c->relaunch_arguments);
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
    PoolHolder pool = make_pool(s);
    if (!pool) return UPD_ERR_READ_SELFUPDATE;
    apr_file_t *raw = nullptr;
    if (apr_file_open(&raw, dstr_cstr(s->config->selfupdate_settings_file), APR_FOPEN_READ,
                      APR_FPROT_OS_DEFAULT, pool.get()) != APR_SUCCESS)
        return UPD_ERR_READ_SELFUPDATE;
    FileHolder file(raw);
    unsigned char mark[2] = {0, 0};
    if (apr_file_read_full(file.get(), mark, 2, nullptr) != APR_SUCCESS)
        return UPD_ERR_READ_SELFUPDATE;
    if (mark[0] != 0xFF || mark[1] != 0xFE) {
        apr_off_t start = 0;
        if (apr_file_seek(file.get(), APR_SET, &start) != APR_SUCCESS)
            return UPD_ERR_READ_SELFUPDATE;
    }

    std::string pending;
    std::string carry;  // an odd byte or a high surrogate cut off by a read
    // Only text appended since the last search can hold a new line end:
    // searching pending from its start again would make a long line without
    // one cost quadratic time.
    size_t searched = 0;
    apr_status_t status = APR_SUCCESS;
    for (;;) {
        char buffer[2048];
        std::memset(buffer, 0, sizeof buffer);
        apr_size_t got = 2046;
        status = apr_file_read(file.get(), buffer, &got);
        if (status != APR_SUCCESS) break;
        std::string bytes = carry + std::string(buffer, got);
        carry.clear();
        size_t usable = bytes.size() & ~static_cast<size_t>(1);
        if (usable >= 2) {
            auto last = static_cast<unsigned>(static_cast<unsigned char>(bytes[usable - 2])) |
                        static_cast<unsigned>(static_cast<unsigned char>(bytes[usable - 1])) << 8;
            if (last >= 0xD800 && last <= 0xDBFF) usable -= 2;
        }
        carry.assign(bytes, usable, std::string::npos);
        std::vector<char16_t> units(usable / 2);
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
        size_t need = sys_utf16_to_utf8(units.data(), units.size(), nullptr, 0);
        std::string text(need + 1, '\0');
        sys_utf16_to_utf8(units.data(), units.size(), text.data(), text.size());
        text.resize(need);
        pending += text;

        size_t begin = 0;
        for (size_t nl = pending.find('\n', searched); nl != std::string::npos;
             nl = pending.find('\n', begin)) {
            take_line(s, pending.data() + begin, nl + 1 - begin);
            begin = nl + 1;
        }
        pending.erase(0, begin);
        searched = pending.size();
    }
    return status;
}

int upd_get_info(UpdateSession *session, int32_t what, void *out) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (session == nullptr || out == nullptr) return UPD_ERR_ARGUMENT;
    if (what == 0) {
        *static_cast<int32_t *>(out) = session->relaunch_exit_code;
    } else if (what == 1) {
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

int upd_free_string_list(int32_t what, FileListNode **list) {
    if (list == nullptr) return UPD_ERR_ARGUMENT;
    if (what == 1) {
        free_list(*list);
        *list = nullptr;
    }
    return 0;
}
