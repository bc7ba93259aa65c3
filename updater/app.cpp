// The updater program: start-up, the update run and its report, the interrupt handler,
// shutdown and the exit status.
#include "updater/app.h"

#include <apr_pools.h>
#include <apr_strings.h>
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dvx_msgids.h"
#include "foundation/durable.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/trustwalk.h"
#include "foundation/workfile.h"
#include "logging/logcontext.h"
#include "logging/startup.h"
#include "platform/extprog.h"
#include "platform/progrecord.h"
#include "updater/app_int.h"
#include "updater/binding.h"
#include "updater/notify.h"
#include "updater/progress.h"
#include "updater/updatelib/UpdateJournal.h"
#include "updater/useragent.h"

const char *app_program_path_override = nullptr;

namespace {

// Every string slot of the application part.
template <typename F>
void for_each_string(AppData *app, F f) {
    DynString *all[] = {
        &app->log_template,      &app->log_file,           &app->install_dir,
        &app->pretest_dir,       &app->temp_dir,           &app->backup_dir,
        &app->cache_dir,         &app->update_dir,         &app->product_file,
        &app->product_info_file, &app->product_name_file,  &app->local_product_info_file,
        &app->program_dir,       &app->program_path,       &app->arguments,
        &app->master_file,       &app->local_master_file,  &app->smtp_server,
        &app->smtp_user,         &app->smtp_password,      &app->mailer,
        &app->sendmail_path,     &app->sendmail_arguments, &app->email_to,
        &app->email_from,        &app->email_footer,       &app->config_file,
        &app->rollback_outcome,
    };
    for (DynString *s : all) f(s);
}

// 0, or the failure of the mail.
int notify(AppContext *context, int status) {
    // A start that refused its configuration has no mail settings anybody
    // vouches for: a program named there is never started.
    if (context->run.lock_inherited != 0 || context->app.config_checked == 0) return 0;
    return app_send_notification(context, status);
}

// The library's closing line of a rollback is kept for the end of the run:
// whatever the run logs or prints after the rollback (the report of its
// errors, the mail) comes before it.
int32_t on_run_message(int32_t level, int32_t code, int32_t id, void *user_context,
                       const char16_t *const *args) {
    auto *context = static_cast<AppContext *>(user_context);
    if (context != nullptr) app_note_interrupt(context);
    if (id != MSG_ROLLBACK_COMPLETE.id && id != MSG_ROLLBACK_INCOMPLETE.id &&
        id != MSG_ROLLBACK_UNKNOWN.id)
        return app_on_message(level, code, id, user_context, args);
    LogContext *log = log_global_context();
    if (log == nullptr || context == nullptr) return 0;
    AppData *app = &context->app;
    // File names are text from outside: escaped as every logged argument is.
    std::vector<char16_t *> escaped;
    std::vector<const char16_t *> shown;
    for (int i = 0; args != nullptr && args[i] != nullptr; ++i) {
        char16_t *copy = nullptr;
        enc_wide_escape_controls(&copy, args[i]);
        escaped.push_back(copy);
        shown.push_back(copy != nullptr ? copy : args[i]);
    }
    shown.push_back(nullptr);
    msgcat_get(log->catalogue, &app->rollback_outcome, id, shown.data());
    for (char16_t *copy : escaped) mem_free(copy);
    app->rollback_level = level >= REPORT_ERROR ? LOG_LEVEL_ERROR : LOG_LEVEL_INFO;
    return 0;
}

// The rollback's closing line, last on the console and in the log.
void report_rollback_outcome(AppContext *context) {
    LogContext *log = log_global_context();
    AppData *app = &context->app;
    if (log == nullptr || dstr_is_empty(app->rollback_outcome)) return;
    const char *text = dstr_cstr(app->rollback_outcome);
    if (context->run.lock_inherited == 0 && log->stdout_target != nullptr)
        log_printf(log->stdout_target, 0, LOG_LEVEL_INFO, "%s\r\n", text);
    log_printf(nullptr, 0, app->rollback_level, "%s\r\n", text);
}

int32_t on_server(const char16_t * /*server*/, uint8_t *skip) {
    if (skip != nullptr) *skip = 0;
    return 0;
}

// Removal outcomes that mean there is nothing left to remove.
bool removal_done(int status) {
    return status == 0 || APR_STATUS_IS_ENOENT(status) || APR_STATUS_IS_ENOTDIR(status);
}

// One run per installation: the lock file in the installation directory,
// held from before the main log is opened to the end of the process; the
// kernel drops it when the process dies, however it dies. A relaunched
// updater holds its parent's lock through the descriptor it inherits.
constexpr const char kLockFileName[] = "dorvinax.lock";
// How long a second run waits for the first.
constexpr long kLockWaitMs = 30000;
constexpr long kLockPollMs = 100;
// Times a lock whose file was replaced under its name is taken again.
constexpr int kLockAttempts = 16;
// Only the user running the update (or root) may open the lock: anybody who
// can open it can hold it and stop every run.
constexpr mode_t kLockFileMode = 0600;

// Messages 2051 (waiting for the other run), 2052 (gave up) and 2053 (the
// lock file cannot be used) are written as numbers at their calls.
constexpr int kStatusLocked = 16;  // EBUSY

// The run's download directory is private to the run; the directory above
// it, when the run has to make it, is an ordinary one.
constexpr unsigned kTempDirMode = 0700;
constexpr unsigned kTempParentMode = 0755;
// The module cache is read by checks of other users too.
constexpr unsigned kCacheDirMode = 0755;

// The module cache's work directories (a relaunched updater's staged
// files, a check's private parts) inside the cache directory.
constexpr const char kCacheStagedName[] = "cache-staged";
constexpr const char kCacheTempPrefix[] = "cache-tmp_";

std::string lock_path_of(const AppData *app) {
    DynString path = dstr_copy(app->install_dir);
    path_set_separators(&path, '/');
    path_append_cstr(&path, kLockFileName);
    std::string text(dstr_cstr(path));
    dstr_release(&path);
    return text;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether fd is the file that path names (not through a symlink).
bool is_file_at(int fd, const char *path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && lstat(path, &named) == 0 &&
           same_file(held, named);
}

// The process id the lock's holder wrote into the lock file; 0 when none.
long lock_holder(int fd) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char *end = nullptr;
    long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

// The processes that hold a flock on the file fd is open on, as the kernel
// lists them (waiters, marked "->", are not holders).
std::vector<long> flock_holders(int fd) {
    std::vector<long> holders;
    struct stat st;
    if (fstat(fd, &st) != 0) return holders;
    FILE *locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return holders;
    char line[256];
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        if (std::strstr(line, "->") != nullptr || std::strstr(line, " FLOCK ") == nullptr) continue;
        // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END"
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        const char *fields = std::strchr(line, ':');
        if (fields == nullptr ||
            std::sscanf(fields + 1, "%15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid,
                        &major_number, &minor_number, &inode) != 7)
            continue;
        if (inode == st.st_ino && major_number == major(st.st_dev) &&
            minor_number == minor(st.st_dev) && pid > 0)
            holders.push_back(pid);
    }
    std::fclose(locks);
    return holders;
}

// The run the lock file names, when that process holds the lock; else 0.
long named_holder(int fd, const std::vector<long> &holders) {
    const long named = lock_holder(fd);
    for (long pid : holders)
        if (named > 0 && pid == named) return named;
    return 0;
}

// The owner of a live process, or -1 when it is gone.
long process_owner(long pid) {
    struct stat st;
    std::string dir = "/proc/" + std::to_string(pid);
    return stat(dir.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

// A holder of another user's (neither root nor this run's user) is no
// update run of this installation: no run of that user can open the lock
// file, which is this user's and 0600. Only an earlier release's lock file,
// which everybody could read, let such a process take it. *uid receives
// the user. 0 when every holder is a run's.
long foreign_holder(const std::vector<long> &holders, long *uid) {
    for (long pid : holders) {
        long owner = process_owner(pid);
        if (owner >= 0 && owner != 0 && owner != static_cast<long>(geteuid())) {
            *uid = owner;
            return pid;
        }
    }
    return 0;
}

// Puts a new lock file, locked by this run and open only to this user,
// under the name of one that a process of another user holds (fd, open on
// it). The name is exchanged atomically, so that a file another run put
// there meanwhile is put back at once and never lost: the exchanged-out
// file must be the one fd holds. The new file's descriptor, or -1 when the
// name could not be taken (the caller goes on waiting).
int replace_lock_file(const std::string &path, int fd) {
    const std::string dir = fs_parent_of(path);
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    std::string name = (dir == "/" ? dir : dir + "/") + "." + kLockFileName + ".XXXXXX";
    int new_fd = mkostemp(name.data(), O_CLOEXEC);
    if (new_fd < 0) {
        close(dir_fd);
        return -1;
    }
    const std::string base = name.substr(name.rfind('/') + 1);
    struct stat held, out;
    bool keep_temp = false;
    bool taken = fchmod(new_fd, kLockFileMode) == 0 && flock(new_fd, LOCK_EX | LOCK_NB) == 0 &&
                 renameat2(dir_fd, base.c_str(), dir_fd, kLockFileName, RENAME_EXCHANGE) == 0;
    if (taken) {
        // Whatever is now under the temporary name left the lock's name.
        bool theirs = fstat(fd, &held) == 0 &&
                      fstatat(dir_fd, base.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
                      same_file(held, out);
        if (!theirs) {
            // Another run's file goes back under the name (by a plain rename
            // should the exchange fail); it is never removed.
            if (renameat2(dir_fd, base.c_str(), dir_fd, kLockFileName, RENAME_EXCHANGE) != 0 &&
                renameat(dir_fd, base.c_str(), dir_fd, kLockFileName) != 0)
                keep_temp = true;
            taken = false;
        }
    }
    if (!keep_temp) unlinkat(dir_fd, base.c_str(), 0);
    if (taken) fsync(dir_fd);
    close(dir_fd);
    if (!taken) {
        close(new_fd);
        return -1;
    }
    return new_fd;
}

// The wait for the lock, on target (the console before the main log is
// open, the log after): it names the run that holds the lock when the
// lock file names a live one, and otherwise says only that another process
// holds it.
void log_lock_waiting(LogTarget *target, const AppRun &run, const char *install_dir) {
    if (run.waited_for > 0)
        log_message2(target, 0, LOG_LEVEL_INFO, 0, MSG_APP_LOCK_WAITING,
                     std::to_string(run.waited_for).c_str(), install_dir);
    else
        log_message1(target, 0, LOG_LEVEL_INFO, 0, MSG_APP_LOCK_WAITING_OTHER, install_dir);
}

// The runtime's text for a status, as messages name it.
std::string status_text(int status) {
    char *text = nullptr;
    errtext_apr(&text, status);
    std::string out = text != nullptr ? text : "";
    errtext_free(&text);
    return out;
}

// A work directory that could not be removed is named in the log only.
void log_removal_failed(int status, const char *dir) {
    log_message2(nullptr, 0, LOG_LEVEL_DEBUG, status, MSG_REMOVE_DIR, dir,
                 status_text(status).c_str());
}

void log_lock_failed(int status, const char *path) {
    log_message2(nullptr, 0, LOG_LEVEL_ERROR, status, MSG_APP_LOCK_FAILED, path,
                 status_text(status).c_str());
}

// The descriptor that the named variable hands over (a relaunched updater's
// inheritance), or -1. The variable is gone afterwards, so that nothing this
// process starts sees it.
int take_inherited_fd(const char *variable) {
    const char *text = std::getenv(variable);
    int fd = -1;
    if (text != nullptr && text[0] != '\0') {
        char *end = nullptr;
        long number = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && number > STDERR_FILENO && number < 1024 &&
            fcntl(static_cast<int>(number), F_GETFD) >= 0)
            fd = static_cast<int>(number);
    }
    unsetenv(variable);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// The path of an inherited download directory when it may be used: a
// directory of this user's with mode 0700 that its name still leads to.
// Empty otherwise.
std::string usable_temp_dir(int fd) {
    struct stat st, named;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 07777) != kTempDirMode)
        return std::string();
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    target[n] = '\0';
    if (lstat(target, &named) != 0 || !same_file(st, named)) return std::string();
    return target;
}

void log_temp_dir_failed(int status, const std::string &dir) {
    log_message2(nullptr, 0, LOG_LEVEL_ERROR, status, MSG_APP_TEMP_DIR_FAILED, dir.c_str(),
                 status_text(status).c_str());
}

// The settings' and the application's download directory become dir. A
// failure is reported here: the run ends on it, and the log must say why.
int use_temp_dir(AppContext *context, const std::string &dir) {
    char16_t *wide = nullptr;
    DynString text = dstr_new_cstr(dir.c_str());
    int status = enc_str_to_wide(&wide, text);
    if (status == 0) status = upd_set_wide_string(&context->settings.temp_dir, wide);
    if (status == 0) dstr_assign_share(&context->app.temp_dir, text);
    mem_free(wide);
    dstr_release(&text);
    if (status != 0) log_temp_dir_failed(status, fs_parent_of(dir));
    return status;
}

// Attempts at a download directory that an earlier run's clean-up took
// away between its making and its locking.
constexpr int kTempDirAttempts = 8;

// Takes an attempt at a download directory away again: the directory that
// fd holds, when its name still leads to it (an empty directory of a name
// that mkdtemp chose when fd is -1); never one that took the name since.
void drop_temp_dir_attempt(int fd, const std::string &name) {
    struct stat held, named;
    if (fd < 0 ||
        (fstat(fd, &held) == 0 && lstat(name.c_str(), &named) == 0 && same_file(held, named)))
        rmdir(name.c_str());
    if (fd >= 0) close(fd);
}

// Makes this run's download directory: always a new one (0700) beside the
// name the options derived, never one found there, which another user may
// have made for this run to use. The directory stays locked (flock) for as
// long as this run, or the updater it relaunches, may use it: the clean-up
// of other runs passes over it. An attempt that such a clean-up took away
// first is made again; none that fails stays behind. 0 or errno, reported
// with the directory that was tried.
int claim_temp_dir(AppContext *context) {
    AppData *app = &context->app;
    if (dstr_is_empty(app->temp_dir)) return 0;
    std::string parent = fs_parent_of(dstr_cstr(app->temp_dir));
    int status = fs_make_dirs_with_mode(parent.c_str(), kTempParentMode);
    if (status != 0) {
        log_temp_dir_failed(status, parent);
        return status;
    }
    for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
        std::string name = (parent == "/" ? parent : parent + "/") + APP_TEMP_DIR_PREFIX + "XXXXXX";
        status = fs_make_work_dir(name.data(), kTempDirMode);
        if (status != 0) {
            log_temp_dir_failed(status, parent);
            return status;
        }
        int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            status = errno;
            drop_temp_dir_attempt(-1, name);
            log_temp_dir_failed(status, parent);
            return status;
        }
        // Locked, and its name still leads to it: a clean-up that came first
        // removed it (it locks what it removes). A directory is known by its
        // type and identity, never by its link count, which btrfs keeps at 1.
        struct stat held, named;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISDIR(held.st_mode) &&
            lstat(name.c_str(), &named) == 0 && same_file(held, named)) {
            context->run.temp_fd = fd;
            status = use_temp_dir(context, name);
            if (status != 0) {
                context->run.temp_fd = -1;
                drop_temp_dir_attempt(fd, name);
            }
            return status;
        }
        drop_temp_dir_attempt(fd, name);
    }
    log_temp_dir_failed(EAGAIN, parent);
    return EAGAIN;
}

// What makes a directory an earlier run's leftover that this run may
// remove: its name, a real directory of this user's with the mode the run
// gave it, and no run holding it.
bool leftover_work_dir(const AppRun &run, int parent_fd, const char *name, const char *prefix,
                       int *fd_out) {
    size_t length = std::strlen(prefix);
    if (std::strncmp(name, prefix, length) != 0 || std::strlen(name) != length + 6) return false;
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st, own;
    bool ours = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                (st.st_mode & 07777) == kTempDirMode;
    // Never this run's own directory, which a relaunched updater shares.
    if (ours && run.temp_fd >= 0 && fstat(run.temp_fd, &own) == 0 && same_file(st, own))
        ours = false;
    if (ours && flock(fd, LOCK_EX | LOCK_NB) != 0) ours = false;
    if (!ours) {
        close(fd);
        return false;
    }
    *fd_out = fd;
    return true;
}

// Calls visit(dir_fd, name) for each entry of the directory at path. The
// entries are listed and visited through one descriptor of the directory,
// so that a rename of the path meanwhile cannot send visit elsewhere.
template <typename Visit>
void for_each_entry(const char *path, Visit visit) {
    int dir_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    int list_fd = dup(dir_fd);
    DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
        if (list_fd >= 0) close(list_fd);
        close(dir_fd);
        return;
    }
    while (struct dirent *entry = readdir(d)) visit(dir_fd, entry->d_name);
    closedir(d);
    close(dir_fd);
}

// Removes the download directories that earlier runs left in the parent of
// this run's: found through the parent's descriptor, each one only when
// leftover_work_dir says it is such a leftover.
void remove_leftover_temp_dirs(const AppContext *context) {
    const AppData *app = &context->app;
    if (dstr_is_empty(app->temp_dir)) return;
    std::string parent = fs_parent_of(dstr_cstr(app->temp_dir));
    for_each_entry(parent.c_str(), [&parent, context](int parent_fd, const char *name) {
        int fd = -1;
        if (!leftover_work_dir(context->run, parent_fd, name, APP_TEMP_DIR_PREFIX, &fd)) return;
        int status = fs_remove_tree_at(parent_fd, name, fd, FS_REMOVE_IGNORE_VANISHED);
        close(fd);
        if (!removal_done(status)) log_removal_failed(status, (parent + "/" + name).c_str());
    });
}

// Removes what an earlier run's module-cache work left in the cache
// directory: the staged files of a relaunched updater whose run is over and
// the private directories of checks that never committed. Only while no
// journal is pending: until it is finished the staged files may still be
// needed.
void remove_leftover_cache_dirs(const AppData *app) {
    if (dstr_is_empty(app->cache_dir) || journal_exists(app->backup_dir)) return;
    for_each_entry(dstr_cstr(app->cache_dir), [](int cache_fd, const char *name) {
        const bool staged = std::strcmp(name, kCacheStagedName) == 0;
        if (!staged && std::strncmp(name, kCacheTempPrefix, std::strlen(kCacheTempPrefix)) != 0)
            return;
        int fd = openat(cache_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            fs_remove_tree_at(cache_fd, name, fd, FS_REMOVE_IGNORE_VANISHED);
        close(fd);
    });
}

// The directories of this run under rule, with every directory above them:
// under FS_RULE_ADMIN the installation and the module install paths (which
// hold the pre-test copies), where a group may also write, the
// administrator's choice; under FS_RULE_WORK the download directory's
// parent, the backup and the cache directories, where nobody but this user
// or root may rename or replace anything. A check without the lock passes
// over the backup directory: it neither reads nor writes it. Otherwise the
// run stops before anything is written there. 0 or a status (reported).
int check_work_dirs(AppContext *context, FsDirRule rule) {
    AppData *app = &context->app;
    std::vector<std::string> dirs;
    if (rule == FS_RULE_WORK) {
        if (!dstr_is_empty(app->temp_dir)) dirs.push_back(fs_parent_of(dstr_cstr(app->temp_dir)));
        if (!dstr_is_empty(app->backup_dir) && context->run.unlocked_check == 0)
            dirs.emplace_back(dstr_cstr(app->backup_dir));
        if (!dstr_is_empty(app->cache_dir)) dirs.emplace_back(dstr_cstr(app->cache_dir));
    } else {
        if (!dstr_is_empty(app->install_dir)) dirs.emplace_back(dstr_cstr(app->install_dir));
        if (context->settings.module_install_paths != nullptr) {
            for (const WidePair *p = context->settings.module_install_paths; p->name != nullptr;
                 ++p) {
                DynString dir = dstr_empty_block;
                if (p->value != nullptr && dstr_assign_wide(&dir, p->value) == 0 &&
                    !dstr_is_empty(dir))
                    dirs.emplace_back(dstr_cstr(dir));
                dstr_release(&dir);
            }
        }
    }
    for (std::string &dir : dirs) {
        for (char &c : dir)
            if (c == '\\') c = '/';
        FsVerdict verdict;
        if (trust_check_dir_chain(dir.c_str(), rule, &verdict)) continue;
        char why[512];
        fs_verdict_text(&verdict, why, sizeof why);
        int status = verdict.error != 0 ? verdict.error : EACCES;
        log_message3(nullptr, 0, LOG_LEVEL_ERROR, status,
                     rule == FS_RULE_WORK ? MSG_APP_WORK_DIR_UNSAFE : MSG_APP_INSTALL_DIR_UNSAFE,
                     dir.c_str(), verdict.at, why);
        return EACCES;
    }
    return 0;
}

// The installation directory is the administrator's to make: a run never
// makes it (a mistyped one would get a fresh installation that later runs
// call current while the real one stays old). It must be there, as a
// directory, before anything is made. 0, or a status after an ERROR message.
int check_install_dir(const AppContext *context) {
    const AppData *app = &context->app;
    if (dstr_is_empty(app->install_dir)) return 0;
    struct stat st;
    int status = 0;
    if (stat(dstr_cstr(app->install_dir), &st) != 0) {
        status = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        status = ENOTDIR;
    }
    if (status != 0)
        log_message1(nullptr, 0, LOG_LEVEL_ERROR, status, MSG_APP_INSTALL_DIR_MISSING,
                     dstr_cstr(app->install_dir));
    return status;
}

// The module cache's directory, made with its missing parents as the other
// work directories are, before the download directory: a start that
// cannot make it leaves nothing behind. 0, or a status after an ERROR
// message.
int make_cache_dir(const AppContext *context) {
    const AppData *app = &context->app;
    if (dstr_is_empty(app->cache_dir)) return 0;
    std::string dir(dstr_cstr(app->cache_dir));
    for (char &c : dir)
        if (c == '\\') c = '/';
    int status = fs_make_dirs_with_mode(dir.c_str(), kCacheDirMode);
    if (status != 0)
        log_message2(nullptr, 0, LOG_LEVEL_ERROR, status, MSG_DIRECTORY, dir.c_str(),
                     status_text(status).c_str());
    return status;
}

// A relaunched updater takes over its parent's lock, inherited as a
// descriptor: only when the descriptor is the lock file of this installation
// and holds its lock. Whether the lock was taken; *temp_fd is the inherited
// download directory's descriptor or -1.
bool take_handover(AppContext *context, int *temp_fd) {
    int lock_fd = take_inherited_fd(EXTPROG_LOCK_FD_VARIABLE);
    *temp_fd = take_inherited_fd(EXTPROG_TEMP_FD_VARIABLE);
    AppData *app = &context->app;
    bool held = lock_fd >= 0 && !dstr_is_empty(app->install_dir) &&
                is_file_at(lock_fd, lock_path_of(app).c_str());
    while (held && flock(lock_fd, LOCK_EX | LOCK_NB) != 0) held = errno == EINTR;
    if (!held) {
        if (lock_fd >= 0) close(lock_fd);
        return false;
    }
    context->run.lock_fd = lock_fd;
    // The relaunched updater must not outlive the updater waiting for it,
    // which alone can finish or undo the run. When that one is not (or no
    // longer) the holder, this run holds the lock on its own, as any run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (lock_holder(lock_fd) != static_cast<long>(getppid())) {
        prctl(PR_SET_PDEATHSIG, 0);
        progrec_set_holder(lock_fd);
        return true;
    }
    context->run.lock_inherited = 1;
    dvx_test_relaunched();
    return true;
}

// Takes the installation's lock into run.lock_fd, waiting a bounded time for
// a run that holds it. 0 also when a check cannot write the installation
// (run.unlocked_check).
int lock_installation(AppContext *context, bool *waited) {
    const AppData *app = &context->app;
    AppRun *run = &context->run;
    if (dstr_is_empty(app->install_dir)) return 0;
    const std::string path = lock_path_of(app);
    const bool check_only = context->settings.check_only != 0;
    const long wait_ms = dvx_test_lock_wait_ms(kLockWaitMs);
    long waited_ms = 0;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
        if (fd < 0 && check_only && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            // A check changes nothing in the installation: one by a user who
            // may not write it reads the state as it stands.
            run->unlocked_check = 1;
            return 0;
        }
        if (fd < 0) {
            int status = errno;
            log_lock_failed(status, path.c_str());
            return status;
        }
        // A file of another user's, or one with a second name, is not ours
        // to write the holder's number into: it may be linked to a file that
        // someone wants overwritten.
        struct stat st;
        const bool stated = fstat(fd, &st) == 0;
        // Removed or replaced since it was opened (a run that put a new lock
        // file under the name): the name is opened again.
        if (stated && S_ISREG(st.st_mode) && st.st_nlink == 0) {
            close(fd);
            continue;
        }
        if (!stated || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
            close(fd);
            log_message1(nullptr, 0, LOG_LEVEL_ERROR, EACCES, MSG_APP_LOCK_UNSAFE, path.c_str());
            return EACCES;
        }
        // An earlier release made the lock readable by everybody.
        if ((st.st_mode & 07777) != kLockFileMode) fchmod(fd, kLockFileMode);
        bool renamed = false;  // the name no longer leads to the file held
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            const int failed = errno;
            std::vector<long> holders =
                failed == EWOULDBLOCK ? flock_holders(fd) : std::vector<long>();
            long uid = -1;
            const long foreign = foreign_holder(holders, &uid);
            if (foreign > 0) {
                int taken = replace_lock_file(path, fd);
                if (taken >= 0) {
                    close(fd);
                    fd = taken;
                    run->foreign_holder = foreign;
                    run->foreign_holder_uid = uid;
                    break;
                }
                // Another run put its own file under the name meanwhile: the
                // one held here locks out nobody any more, and its holder
                // may never let go of it.
                if (!is_file_at(fd, path.c_str())) {
                    renamed = true;
                    break;
                }
            }
            if (failed != EWOULDBLOCK || waited_ms >= wait_ms) {
                int status = failed == EWOULDBLOCK ? kStatusLocked : failed;
                run->lock_gave_up = status == kStatusLocked ? 1 : 0;
                const bool a_run =
                    run->waited_for > 0 || (!*waited && named_holder(fd, holders) > 0);
                if (status == kStatusLocked && !a_run)
                    log_message1(nullptr, 0, LOG_LEVEL_ERROR, status, MSG_APP_LOCK_GAVE_UP_OTHER,
                                 dstr_cstr(app->install_dir));
                else
                    log_message1(nullptr, 0, LOG_LEVEL_ERROR, status, MSG_APP_LOCK_GAVE_UP,
                                 dstr_cstr(app->install_dir));
                close(fd);
                return status;
            }
            if (!*waited) {
                // The main log is not open yet: whoever watches the console
                // learns why nothing happens, and which run it waits for.
                run->waited_for = named_holder(fd, holders);
                LogContext *log = log_global_context();
                if (log != nullptr && log->stdout_target != nullptr)
                    log_lock_waiting(log->stdout_target, *run, dstr_cstr(app->install_dir));
                *waited = true;
            }
            usleep(static_cast<useconds_t>(kLockPollMs * 1000));
            waited_ms += kLockPollMs;
        }
        if (renamed) {
            close(fd);
            continue;
        }
        // The run that held the lock may have removed or replaced the file
        // meanwhile: a lock on a file that no longer has the name locks out
        // nobody, so the file under the name is locked again.
        if (is_file_at(fd, path.c_str())) {
            // A run that died while its module program ran left that program
            // running: this run starts nothing (no undo, no program) beside it.
            pid_t group = 0;
            ProgRecEnd left = progrec_end_left(fd, EXTPROG_STOP_GRACE_MS, &group);
            if (left == ProgRecEnd::kRunning) {
                std::string number = std::to_string(static_cast<long>(group));
                log_message1(nullptr, 0, LOG_LEVEL_ERROR, kStatusLocked,
                             MSG_APP_PROGRAM_LEFT_RUNNING, number.c_str());
                close(fd);
                return kStatusLocked;
            }
            if (left == ProgRecEnd::kEnded) run->left_program = group;
            run->lock_fd = fd;
            progrec_set_holder(fd);
            return 0;
        }
        close(fd);
    }
    log_lock_failed(kStatusLocked, path.c_str());
    return kStatusLocked;
}

void remove_tree_logged(DynString dir, apr_pool_t *pool) {
    if (dstr_is_empty(dir)) return;
    int status = fs_remove_tree(dir, pool, 0);
    if (!removal_done(status)) log_removal_failed(status, dstr_cstr(dir));
}

// The file callbacks: where the run notices an interrupt, the log says so;
// every file end passes the download crash point (test seam) first.
int32_t on_file_begin(const FileProgress *progress, void *user_context) {
    if (user_context != nullptr) app_note_interrupt(static_cast<AppContext *>(user_context));
    return progress_on_file_begin(progress, user_context);
}

int32_t on_file_progress(const FileProgress *progress, void *user_context) {
    if (user_context != nullptr) app_note_interrupt(static_cast<AppContext *>(user_context));
    return progress_on_file_progress(progress, user_context);
}

int32_t on_file_end(const FileProgress *progress, void *user_context) {
    if (user_context != nullptr) app_note_interrupt(static_cast<AppContext *>(user_context));
    dvx_test_crash_point("download");
    return progress_on_file_end(progress, user_context);
}

}  // namespace

void app_context_clear(AppContext *context) {
    std::memset(context, 0, sizeof(*context));
    for_each_string(&context->app, [](DynString *s) { *s = dstr_empty_block; });
    progress_init(&context->app.progress);
    context->run.lock_fd = -1;
    context->run.temp_fd = -1;
    context->run.inherited_temp_fd = -1;
}

int app_init(AppContext *context, int *argc, const char *const **argv) {
    int status = foundation_initialize(FOUNDATION_WITH_LOGGER, argc, argv, nullptr);
    if (status != 0) {
        std::fputs("Can not init application\n", stderr);
        return status;
    }
    status = upd_init();
    if (status != 0) {
        std::fputs("Can not init update library\n", stderr);
        return status;
    }
    UpdateSettings *settings = &context->settings;
    status = upd_settings_defaults(settings);
    if (status != 0) {
        std::fputs("Can not set default update data\n", stderr);
        return status;
    }
    settings->all_dirty_initially = 0;
    settings->direct_file_names = 1;
    settings->save_index_files = 1;
    settings->check_only = 0;
    settings->impersonation_mode = 1;
    settings->signature_check = 1;
    settings->retries = 0;
    settings->no_selfupdate = 0;
    settings->user_context = context;

    AppData *app = &context->app;
    progress_free(&app->progress);
    for_each_string(app, [](DynString *s) { dstr_release(s); });
    std::memset(app, 0, sizeof(*app));
    for_each_string(app, [](DynString *s) { *s = dstr_empty_block; });
    app->smtp_timeout = 30;
    app->smtp_port = 25;
    if (apr_pool_create(&app->pool, nullptr) != APR_SUCCESS) {
        app->pool = nullptr;
        std::fputs("Not enough memory\n", stderr);
        upd_settings_free(settings);
        std::fputs("Can not init updater handle\n", stderr);
        return ENOMEM;
    }
    app->error_list = arr_str_new(0);
    if (app->error_list == nullptr) {
        std::fputs("Can not init error logs array\n", stderr);
        upd_settings_free(settings);
        std::fputs("Can not init updater handle\n", stderr);
        return ENOMEM;
    }
    progress_init(&app->progress);

    if (app_program_path_override != nullptr) {
        dstr_assign_cstr(&app->program_path, app_program_path_override);
    } else {
        DynString path = fs_module_path();
        dstr_assign_share(&app->program_path, path);
        dstr_release(&path);
    }
    size_t cut = dstr_is_empty(app->program_path)
                     ? DSTR_NPOS
                     : path_last_separator(app->program_path, dstr_length(app->program_path) - 1);
    if (dstr_is_empty(app->program_path) || cut == DSTR_NPOS) {
        upd_settings_free(settings);
        std::fputs("Can not get program parameters\n", stderr);
        return EINVAL;
    }
    DynString dir = dstr_left(app->program_path, cut == 0 ? 1 : cut);
    dstr_assign_share(&app->program_dir, dir);
    dstr_release(&dir);
    if (chdir(dstr_cstr(app->program_dir)) != 0) {
        upd_settings_free(settings);
        std::fputs("Can not get program parameters\n", stderr);
        return 34;
    }
    for (int i = 1; i < *argc; ++i) {
        dstr_append_cstr(&app->arguments, " \"");
        dstr_append_cstr(&app->arguments, (*argv)[i]);
        dstr_append_cstr(&app->arguments, "\"");
    }
    return 0;
}

int app_cleanup(AppContext *context) {
    if (context == nullptr) return 0;
    upd_settings_free(&context->settings);
    AppData *app = &context->app;
    for_each_string(app, [](DynString *s) { dstr_release(s); });
    if (app->updated_files != nullptr)
        upd_free_string_list(UPD_INFO_UPDATED_FILES, &app->updated_files);
    if (app->error_list != nullptr) arr_destroy(app->error_list);
    app->error_list = nullptr;
    progress_free(&app->progress);
    if (app->pool != nullptr) apr_pool_destroy(app->pool);
    app->pool = nullptr;
    if (upd_is_initialized() != 0) upd_terminate();
    if (foundation_is_initialized()) foundation_terminate();
    return 0;
}

DynString app_master_copy_path(const AppData *app) {
    if (!dstr_is_empty(app->local_master_file)) return dstr_share(app->local_master_file);
    if (dstr_is_empty(app->master_file)) return dstr_empty_block;
    DynString path = dstr_copy(app->install_dir);
    path_append(&path, app->master_file);
    return path;
}

int app_forget_master_file(AppContext *context) {
    if (context == nullptr) return EINVAL;
    // A check without the lock leaves the state to the run that may hold it.
    if (context->run.unlocked_check != 0) return 0;
    DynString path = app_master_copy_path(&context->app);
    if (!dstr_is_empty(path) && path_is_file(path)) unlink(dstr_cstr(path));
    dstr_release(&path);
    return 0;
}

void app_on_signal(int signal_number) {
    AppSignals &s = app_signals;
    if (s.settled != 0) {
        // The outcome stands and is being reported: one interrupt changes
        // nothing (the mail, if not yet begun, is left out), the next one
        // ends the process.
        if (s.interrupted == 0 && s.late == 0) {
            s.late = 1;
            return;
        }
        std::signal(signal_number, SIG_DFL);
        raise(signal_number);
        return;
    }
    if (s.interrupted != 0) {
        // Again: the run ends at once, and the program that the undo runs
        // (or a relaunched updater) must not go on without it.
        extprog_interrupt_again(signal_number);
        std::signal(signal_number, SIG_DFL);
        raise(signal_number);
        return;
    }
    if (s.path[0] != '\0') unlink(s.path);
    // A hang-up (the terminal closed, the session dropped) stops the run as
    // SIGTERM does, and a relaunched updater is handed SIGTERM for it.
    s.signal = signal_number == SIGHUP ? SIGTERM : signal_number;
    s.interrupted = 1;
    size_t n = std::strlen(s.text);
    if (n > 0) {
        ssize_t w = write(STDOUT_FILENO, s.text, n);
        (void)w;
    }
}

namespace {

void on_signal_info(int signal_number, siginfo_t *info, void * /*context*/) {
    AppSignals &s = app_signals;
    const bool from_parent = info != nullptr && info->si_code == SI_USER && info->si_pid > 1 &&
                             info->si_pid == getppid();
    if (from_parent) {
        s.from_parent = s.from_parent + 1;
        if (s.from_parent <= s.direct) return;
    } else {
        s.direct = s.direct + 1;
        if (s.direct <= s.from_parent) return;
    }
    app_on_signal(signal_number);
}

// Nothing of an earlier run in this process (tests run the program more
// than once) carries over.
void reset_signals() {
    AppSignals &s = app_signals;
    s.interrupted = 0;
    s.signal = 0;
    s.settled = 0;
    s.late = 0;
    s.direct = 0;
    s.from_parent = 0;
    s.path[0] = '\0';
    s.text[0] = '\0';
}

}  // namespace

void app_note_interrupt(AppContext *context) {
    if (context == nullptr || app_signals.interrupted == 0 || context->run.interrupt_logged != 0)
        return;
    context->run.interrupt_logged = 1;
    log_message0(nullptr, 0, LOG_LEVEL_WARNING, 0, MSG_APP_INTERRUPTED);
}

RunResult app_settle_outcome(AppContext *context, RunResult result) {
    sigset_t both, old;
    extprog_interrupt_signals(&both);
    sigprocmask(SIG_BLOCK, &both, &old);
    const bool interrupted = app_signals.interrupted != 0;
    app_signals.settled = 1;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!interrupted) return result;
    // Once the run said that it stops, it never reports a success, whatever
    // it achieved: the installation's state goes with the outcome.
    app_note_interrupt(context);
    result.outcome = RunOutcome::kInterrupted;
    return result;
}

int app_install_signal_handlers(AppContext *context) {
    if (context == nullptr) return EINVAL;
    AppSignals &s = app_signals;
    DynString path =
        context->run.unlocked_check != 0 ? dstr_empty_block : app_master_copy_path(&context->app);
    apr_cpystrn(s.path, dstr_cstr(path), sizeof(s.path));
    if (dstr_length(path) >= sizeof(s.path)) s.path[0] = '\0';
    dstr_release(&path);
    DynString text = dstr_empty_block;
    LogContext *log = log_global_context();
    if (log != nullptr && log->catalogue != nullptr)
        msgcat_get(log->catalogue, &text, MSG_APP_INTERRUPTED.id, nullptr);
    apr_snprintf(s.text, sizeof(s.text), "\n%s\n", dstr_cstr(text));
    dstr_release(&text);
    // A module program that runs when the interrupt comes is ended by it.
    extprog_set_stop_flag(&s.interrupted);
    extprog_set_stop_signal(&s.signal);
    struct sigaction action {};
    action.sa_sigaction = on_signal_info;
    action.sa_flags = SA_SIGINFO;
    // The two never interrupt each other's handler: the second always finds
    // the first one's work done.
    extprog_interrupt_signals(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0) return errno;
    if (sigaction(SIGTERM, &action, nullptr) != 0) return errno;
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) != 0) return errno;
    if (hangup.sa_handler == SIG_IGN) return 0;
    // SIGHUP is an interrupt unless the updater was started with it
    // ignored (nohup, or a parent that ignores it): then it stays ignored.
    if (sigaction(SIGHUP, &action, nullptr) != 0) return errno;
    return 0;
}

int app_lock_installation(AppContext *context, bool *waited) {
    bool ignored = false;
    if (waited == nullptr) waited = &ignored;
    *waited = false;
    if (context == nullptr) return EINVAL;
    AppRun *run = &context->run;
    if (run->lock_fd >= 0 || run->unlocked_check != 0) return 0;
    int status = check_install_dir(context);
    if (status != 0) return status;
    // The lock file goes into the installation: its directories first.
    status = check_work_dirs(context, FS_RULE_ADMIN);
    if (status != 0) return status;
    int temp_fd = -1;
    if (!take_handover(context, &temp_fd)) {
        status = lock_installation(context, waited);
        if (status != 0) {
            if (temp_fd >= 0) close(temp_fd);
            return status;
        }
    }
    // Only now is it known whether this is a check without the lock, which
    // uses fewer of them.
    status = check_work_dirs(context, FS_RULE_WORK);
    if (status != 0) {
        if (temp_fd >= 0) close(temp_fd);
        return status;
    }
    if (run->inherited_temp_fd >= 0) close(run->inherited_temp_fd);
    run->inherited_temp_fd = temp_fd;
    // Only an updater relaunched by this run gets the lock; no module
    // program inherits it.
    return extprog_set_handover(run->lock_fd, -1);
}

int app_make_download_dir(AppContext *context) {
    if (context == nullptr) return EINVAL;
    AppRun *run = &context->run;
    if (run->temp_fd >= 0) return 0;
    int status = make_cache_dir(context);
    if (status != 0) {
        if (run->inherited_temp_fd >= 0) close(run->inherited_temp_fd);
        run->inherited_temp_fd = -1;
        return status;
    }
    int temp_fd = run->inherited_temp_fd;
    run->inherited_temp_fd = -1;
    // The relaunched updater goes on in its parent's download directory
    // when that is private to this user; every other run makes its own.
    std::string temp = run->lock_inherited != 0 ? usable_temp_dir(temp_fd) : std::string();
    if (!temp.empty()) {
        run->temp_fd = temp_fd;
        status = use_temp_dir(context, temp);
    } else {
        if (temp_fd >= 0) close(temp_fd);
        status = claim_temp_dir(context);
    }
    if (status != 0) return status;
    // Only an updater relaunched by this run gets these two; no module
    // program inherits either.
    return extprog_set_handover(run->lock_fd, run->temp_fd);
}

int app_remove_work_dirs(AppContext *context, uint32_t flags) {
    apr_pool_t *pool = nullptr;
    int status = apr_pool_create(&pool, nullptr);
    if (status != APR_SUCCESS) return status;
    AppData *app = &context->app;
    // A journal in the backup directory means that the directory holds the
    // only copies of files an unfinished install phase moved away.
    if ((flags & APP_WORK_BACKUP) != 0 && !journal_exists(app->backup_dir))
        remove_tree_logged(app->backup_dir, pool);
    if ((flags & APP_WORK_DOWNLOAD) != 0) remove_tree_logged(app->temp_dir, pool);
    if ((flags & APP_WORK_PRETEST) != 0 && !dstr_is_empty(app->pretest_dir)) {
        int rc = fs_remove_tree(app->pretest_dir, pool, 0);
        if (!removal_done(rc)) {
            log_removal_failed(rc, dstr_cstr(app->pretest_dir));
        } else if (rc == 0 && context->settings.module_install_paths != nullptr) {
            for (const WidePair *p = context->settings.module_install_paths; p->name != nullptr;
                 ++p) {
                DynString dir = dstr_empty_block;
                if (p->value != nullptr && dstr_assign_wide(&dir, p->value) == 0 &&
                    !dstr_is_empty(dir)) {
                    path_append_cstr(&dir, APP_PRETEST_DIR_NAME);
                    remove_tree_logged(dir, pool);
                }
                dstr_release(&dir);
            }
        }
    }
    apr_pool_destroy(pool);
    return 0;
}

namespace {

// Hands the files this program keeps for itself to the session, which
// refuses to install over them: an update that could rewrite the
// configuration, the lock or the logs could steer every later run.
int name_own_files(AppContext *context) {
    AppData *app = &context->app;
    if (context->settings.own_files != nullptr) return 0;
    NameValueMap *map = nullptr;
    if (map_new(&map, app->pool) != 0) return UPD_ERR_MEMORY;
    DynString lock = dstr_empty_block;
    if (!dstr_is_empty(app->install_dir)) {
        lock = dstr_copy(app->install_dir);
        path_set_separators(&lock, '/');
        path_append_cstr(&lock, kLockFileName);
    }
    DynString startup = dstr_new_cstr(APP_STARTUP_LOG_FILE);
    // The default configuration counts whatever this run reads: the next
    // run without a configuration option reads it. The program and its
    // catalogue are the self-update module's to replace, no other's.
    DynString default_config = dstr_empty_block;
    DynString catalogue = dstr_empty_block;
    if (!dstr_is_empty(app->program_dir)) {
        default_config = dstr_copy(app->program_dir);
        path_set_separators(&default_config, '/');
        catalogue = dstr_copy(default_config);
        path_append_cstr(&default_config, APP_DEFAULT_CONFIG_FILE);
        path_append_cstr(&catalogue, APP_MESSAGE_FILE);
    }
    const std::pair<const char *, DynString> files[] = {{"config", app->config_file},
                                                        {"default-config", default_config},
                                                        {"lock", lock},
                                                        {"log", app->log_file},
                                                        {"startup-log", startup},
                                                        {"program", app->program_path},
                                                        {"catalogue", catalogue}};
    int status = 0;
    for (const auto &[role, path] : files) {
        if (status != 0 || dstr_is_empty(path)) continue;
        DynString name = dstr_new_cstr(role);
        status = map_set(map, name, path, false, false);
        dstr_release(&name);
    }
    if (status == 0) status = enc_wide_pairs_from_map(&context->settings.own_files, map);
    dstr_release(&lock);
    dstr_release(&startup);
    dstr_release(&default_config);
    dstr_release(&catalogue);
    map_destroy(&map);
    return status;
}

// The code messages 2022 and 2023 carry: the run failed before installing.
constexpr int32_t kRunFailedCode = 6;
// A check that found an update, inside the run only.
constexpr int32_t kUpdateAvailable = 2;
constexpr int32_t kUpToDate = 1;
constexpr int32_t kPretestFailed = 7;

RunResult run_result(RunOutcome outcome, InstallState installation, int32_t code = 0) {
    return RunResult{outcome, installation, code};
}

RunResult failed_before_install(int32_t code) {
    return run_result(RunOutcome::kFailed, InstallState::kUnchanged, code);
}

// A failure after the installation may have changed: the rollback's
// closing line, when there is one, says what is back.
RunResult failed_in_install(const AppContext *context, int32_t code) {
    return run_result(RunOutcome::kFailed,
                      dstr_is_empty(context->app.rollback_outcome) ? InstallState::kUnknown
                                                                   : InstallState::kToldByRollback,
                      code);
}

// A relaunched updater's last log entry: its part is over, and the outcome
// of the run is the word of the updater that started it.
void log_part_ended(const AppContext *context, int status) {
    if (context->run.lock_inherited == 0) return;
    char code[16];
    apr_snprintf(code, sizeof code, "%d", status == -1 ? 255 : status);
    log_message1(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_PART_ENDED, code);
}

// The run's outcome line in the log, written once the outcome is settled so
// that it agrees with the exit status and the console. A failure's line is
// its error, and the rollback's closing line, which comes last; an
// interrupted run's says what became of the installation, unless that
// closing line does. A relaunched updater writes none: its part-ended line
// is its last word.
void log_outcome(const AppContext *context, RunResult result) {
    if (context->run.lock_inherited != 0) return;
    auto info = [](MsgId<0> id) { log_message0(nullptr, 0, LOG_LEVEL_INFO, 0, id); };
    // An ERROR, so that the console's report carries it too.
    auto error = [](MsgId<0> id) { log_message0(nullptr, 0, LOG_LEVEL_ERROR, -1, id); };
    switch (result.outcome) {
        case RunOutcome::kUpdated:
            info(context->settings.check_only != 0 ? MSG_APP_UPDATE_AVAILABLE : MSG_APP_UPDATED);
            break;
        case RunOutcome::kSelfUpdated:
            info(result.code == 0 ? MSG_APP_UPDATED : MSG_APP_UPDATER_ONLY);
            break;
        case RunOutcome::kUpToDate:
            info(MSG_APP_UP_TO_DATE);
            break;
        case RunOutcome::kNothingInstalled:
            info(MSG_APP_NOTHING_SELF_UPDATE_OFF);
            break;
        case RunOutcome::kFailed:
            break;
        case RunOutcome::kInterrupted:
            if (result.installation == InstallState::kComplete) error(MSG_APP_INTERRUPTED_COMPLETE);
            if (result.installation == InstallState::kUnchanged)
                error(MSG_APP_INTERRUPTED_UNCHANGED);
            if (result.installation == InstallState::kUnknown) error(MSG_APP_INTERRUPTED_UNKNOWN);
            break;
    }
}

// The kind of mail a result gets: 0 updated (with the file list), 1 up to
// date, -1 failed. A run that installed nothing is told as up to date and
// one that replaced the updater as updated, whatever status the
// administrator asked for.
int mail_kind(RunResult result) {
    switch (result.outcome) {
        case RunOutcome::kUpdated:
        case RunOutcome::kSelfUpdated:
            return 0;
        case RunOutcome::kUpToDate:
        case RunOutcome::kNothingInstalled:
            return 1;
        default:
            return -1;
    }
}

}  // namespace

int app_exit_status(const AppContext *context, RunResult result) {
    switch (result.outcome) {
        case RunOutcome::kUpdated:
            return 0;
        case RunOutcome::kSelfUpdated:
            return result.code == 1 ? 1 : 0;
        case RunOutcome::kUpToDate:
            return 1;
        case RunOutcome::kNothingInstalled:
            return context->app.selfupdate_same_rc != 0 ? 1 : 0;
        case RunOutcome::kFailed:
        case RunOutcome::kInterrupted:
            break;
    }
    return -1;
}

RunResult app_run_update(const UpdateCallbacks *callbacks, AppContext *context) {
    AppData *app = &context->app;
    AppRun *run = &context->run;
    UpdateSettings *settings = &context->settings;
    UpdateSession *session = nullptr;
    int status = name_own_files(context);
    if (status == 0) status = upd_session_create(&session, callbacks, settings);
    if (status != 0) {
        char code[16];
        apr_snprintf(code, sizeof(code), "%d", status);
        log_message1(nullptr, 0, LOG_LEVEL_ERROR, kRunFailedCode, MSG_APP_SESSION_FAILED, code);
        // Nothing was fetched into it; a relaunched updater's is its parent's.
        if (run->lock_inherited == 0) app_remove_work_dirs(context, APP_WORK_DOWNLOAD);
        return failed_before_install(kRunFailedCode);
    }
    // What an interrupted run left undone comes first: nothing is checked,
    // and no work directory removed, over a half-installed installation. A
    // relaunched updater continues its parent's run instead, and a check
    // without the lock must not touch what a locked run may be doing.
    if (run->lock_inherited == 0 && run->unlocked_check == 0) {
        status = upd_recover_installation(session);
        if (status != 0) {
            upd_session_destroy(&session);
            // Nothing was fetched into it: the run leaves nothing behind.
            app_remove_work_dirs(context, APP_WORK_DOWNLOAD);
            return failed_in_install(context, kRunFailedCode);
        }
        // Under the lock, and with no journal left: what earlier runs of
        // this user left in the work directories is no longer anybody's.
        remove_leftover_temp_dirs(context);
        remove_leftover_cache_dirs(app);
    }
    int result = 0;
    bool nothing_installed = false;
    if (app->xvdf_merge != 0) {
        upd_merge_definitions(session);
        result = 0;
    } else {
        uint8_t up_to_date = 0;
        app->info_tree = nullptr;
        status = upd_check(session, &app->info_tree, &up_to_date);
        if (status != 0) {
            if (arr_is_empty(app->error_list))
                log_message1(nullptr, 0, LOG_LEVEL_ERROR, kRunFailedCode, MSG_APP_CHECK_FAILED,
                             status_text(status).c_str());
            upd_session_destroy(&session);
            return failed_before_install(kRunFailedCode);
        }
        if (settings->check_only != 0) {
            result = up_to_date != 0 ? kUpToDate : kUpdateAvailable;
        } else if (up_to_date != 0) {
            if (app->xvdf_always_merge != 0) upd_merge_definitions(session);
            // With self-update switched off the updater's own module was not
            // even checked: the run installed nothing, which is no claim
            // that everything is up to date (app_exit_status gives its
            // status). A relaunched updater, started with self-update off,
            // takes the files its parent installed from the session.
            nothing_installed = settings->no_selfupdate != 0;
            result = nothing_installed && app->selfupdate_same_rc == 0 ? 0 : kUpToDate;
        } else {
            if (app->show_progress != 0) progress_load_formats(&app->progress);
            if (upd_download(session, &app->info_tree) != 0) {
                upd_session_destroy(&session);
                return failed_before_install(kRunFailedCode);
            }
            dvx_test_crash_point("downloaded");
            uint8_t no_pretest = 1;
            status = upd_pretest(session, &app->info_tree, &no_pretest);
            if (no_pretest == 0) app_remove_work_dirs(context, APP_WORK_PRETEST);
            if (status != 0) {
                upd_session_reset(session);
                upd_session_destroy(&session);
                return failed_before_install(kPretestFailed);
            }
            result = upd_install(session, &app->info_tree);
        }
    }
    // The run's programs are over: a last line one left without its line end
    // comes before the run's outcome.
    app_flush_output();
    // Once the run said that it stops, it never reports a success: what it
    // installed is complete, and the outcome says so (a run that installed
    // nothing left the installation as it was).
    if (result == 0 && app_signals.interrupted != 0) {
        upd_session_destroy(&session);
        return run_result(RunOutcome::kFailed,
                          nothing_installed ? InstallState::kUnchanged : InstallState::kComplete,
                          kRunFailedCode);
    }
    RunResult outcome = failed_in_install(context, result);
    // A relaunched updater's part of the run is over: the updater that
    // started it reports this status even if this process dies from here on.
    if (result == 0 || result == kUpToDate) journal_mark_finished(session, result);
    switch (result) {
        case 0:
            upd_get_info(session, UPD_INFO_UPDATED_FILES, &app->updated_files);
            app_remove_work_dirs(context, APP_WORK_BACKUP | APP_WORK_DOWNLOAD);
            outcome = nothing_installed
                          ? run_result(RunOutcome::kNothingInstalled, InstallState::kUnchanged)
                          : run_result(RunOutcome::kUpdated, InstallState::kComplete);
            break;
        case kUpToDate:
            app_remove_work_dirs(context, APP_WORK_BACKUP | APP_WORK_DOWNLOAD);
            outcome = run_result(
                nothing_installed ? RunOutcome::kNothingInstalled : RunOutcome::kUpToDate,
                InstallState::kUnchanged);
            break;
        case kUpdateAvailable:
            // The documents go before the list is copied out of the session:
            // a check of millions of files would hold both at once.
            app->info_tree = nullptr;
            upd_session_reset(session);
            upd_get_info(session, UPD_INFO_UPDATED_FILES, &app->updated_files);
            app_remove_work_dirs(context, APP_WORK_DOWNLOAD);
            upd_session_destroy(&session);
            return run_result(RunOutcome::kUpdated, InstallState::kUnchanged);
        case UPD_SELF_UPDATE_RELAUNCHED: {
            // When the new updater ended well (0, or 1 when nothing was left
            // to it and selfupdate-same-rc asked for 1) and this process
            // committed the run, the run replaced at least the updater: the
            // files are listed, and the status is the new updater's. Any
            // other code says this process could not finish it. Either way
            // the report and the mail come from here.
            int32_t code = -1;
            upd_get_info(session, UPD_INFO_RELAUNCH_EXIT_CODE, &code);
            if (code == 0 || code == 1) {
                upd_get_info(session, UPD_INFO_UPDATED_FILES, &app->updated_files);
                // After a new updater that ended well only backups are left.
                app_remove_work_dirs(context, APP_WORK_BACKUP);
                dvx_test_crash_point("relaunch-outcome");
                outcome = run_result(RunOutcome::kSelfUpdated, InstallState::kComplete, code);
            } else {
                outcome = failed_in_install(context, -1);
            }
            break;
        }
        default:
            break;
    }
    app->info_tree = nullptr;
    upd_session_reset(session);
    upd_session_destroy(&session);
    return outcome;
}

void app_report_result(AppContext *context, const char *program_name, uint8_t usage_hint,
                       RunResult result) {
    // A program's last line without its line end comes before the report.
    app_flush_output();
    LogContext *log = log_global_context();
    if (log == nullptr || log->stdout_target == nullptr || log->stderr_target == nullptr) return;
    AppData *app = &context->app;
    const int status = app_exit_status(context, result);
    // A relaunched updater's word is not the run's outcome: the updater that
    // started it may still fail the run (a POST of its own, its commit) or
    // undo it, and alone reports it. What went wrong in the relaunched one
    // is said on the console as it is anywhere; its success is not.
    LogTarget *out = log->stdout_target;
    const bool relaunched = context->run.lock_inherited != 0;
    if (relaunched && status != -1) return;
    if (!relaunched && context->settings.no_selfupdate == 0 && app->progress_erased == 0) {
        progress_erase_line(app);
        app->progress_erased = 1;
    }
    auto list_files = [&](MsgId<0> header) {
        if (app->updated_files == nullptr) return;
        log_message0(out, 0, LOG_LEVEL_INFO, 0, header);
        for (FileListNode *node = app->updated_files; node != nullptr; node = node->next) {
            DynString name = dstr_empty_block;
            dstr_assign_wide_escaped(&name, node->text);
            log_printf(out, 0, LOG_LEVEL_INFO, "%s\r\n", dstr_cstr(name));
            dstr_release(&name);
        }
    };
    const bool check = context->settings.check_only != 0;
    switch (result.outcome) {
        case RunOutcome::kFailed:
        case RunOutcome::kInterrupted: {
            size_t n = app->error_list != nullptr ? arr_count(app->error_list) : 0;
            for (size_t i = 0; i < n; ++i) {
                DynString text = arr_str_get_copy(app->error_list, i);
                size_t len = dstr_length(text);
                while (len > 0 &&
                       (dstr_char_at(text, len - 1) == '\r' || dstr_char_at(text, len - 1) == '\n'))
                    --len;
                dstr_truncate(&text, len);
                log_printf(log->stderr_target, 0, LOG_LEVEL_ERROR, "Error: %s\r\n",
                           dstr_cstr(text));
                dstr_release(&text);
            }
            if (usage_hint != 0 && program_name != nullptr) {
                log_printf(log->stdout_target, 0, LOG_LEVEL_INFO, "\r\n");
                log_message1(log->stdout_target, 0, LOG_LEVEL_INFO, 0, MSG_APP_HELP_HINT,
                             program_name);
            }
            break;
        }
        case RunOutcome::kUpdated:
            list_files(check ? MSG_APP_FILES_TO_UPDATE : MSG_APP_UPDATED_FILES);
            log_message0(out, 0, LOG_LEVEL_INFO, 0,
                         check ? MSG_APP_UPDATE_AVAILABLE : MSG_APP_UPDATED);
            break;
        case RunOutcome::kSelfUpdated:
            list_files(MSG_APP_UPDATED_FILES);
            log_message0(out, 0, LOG_LEVEL_INFO, 0,
                         result.code == 0 ? MSG_APP_UPDATED : MSG_APP_UPDATER_ONLY);
            break;
        case RunOutcome::kUpToDate:
            log_message0(out, 0, LOG_LEVEL_INFO, 0, MSG_APP_UP_TO_DATE);
            break;
        case RunOutcome::kNothingInstalled:
            log_message0(out, 0, LOG_LEVEL_INFO, 0, MSG_APP_NOTHING_SELF_UPDATE_OFF);
            break;
    }
}

namespace {

// An updater that another run started as a module program: its arguments
// are a server's choice, and as root they name what it would run, write or
// mail. It says so on standard error and stops before it reads an option,
// a configuration or a server, and without a log of its own.
int refuse_module_program(AppContext *context, const char *started_by) {
    LogContext *log = log_global_context();
    // The value comes from outside: only a process number is shown.
    char *end = nullptr;
    apr_int64_t pid = apr_strtoi64(started_by, &end, 10);
    std::string shown = end != started_by && *end == '\0' && pid > 0 ? std::to_string(pid) : "?";
    if (log_open_stderr(log) == 0)
        log_message1(log->stderr_target, 0, LOG_LEVEL_ERROR, 0, MSG_APP_MODULE_PROGRAM,
                     shown.c_str());
    app_flush_output();
    log_shutdown(log);
    app_cleanup(context);
    return -1;
}

// The line that says why the mail was not sent: the last error the mail
// step logged, or one logged here when it logged none. Empty when nothing
// was collected (the log context has no error list).
std::string mail_failure_text(const AppContext *context, int status, size_t errors_before) {
    const StrArray *errors = context->app.error_list;
    if (errors == nullptr) return std::string();
    if (arr_count(errors) <= errors_before)
        log_message1(nullptr, 0, LOG_LEVEL_ERROR, status, MSG_MAIL_SEND_FAILED,
                     status_text(status).c_str());
    const size_t n = arr_count(errors);
    if (n <= errors_before) return std::string();
    DynString text = arr_str_get_copy(errors, n - 1);
    std::string line(dstr_cstr(text), dstr_length(text));
    dstr_release(&text);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// The end of every run, good or not: the outcome is settled, logged,
// reported and mailed, and becomes the exit status here.
// keep_master: the run never held the installation (another run does), so
// the local master copy is that run's to keep or forget.
int end_run(AppContext *context, const char *program, RunResult result, bool marked, uint8_t hint,
            bool keep_master = false) {
    result = app_settle_outcome(context, result);
    const int status = app_exit_status(context, result);
    if (status == -1 && !keep_master) app_forget_master_file(context);
    log_outcome(context, result);
    if (marked) app_report_result(context, program, hint, result);
    // A check reports nothing final, and an interrupted run has no outcome
    // to tell; nor has one interrupted while it reports.
    const size_t errors_before =
        context->app.error_list != nullptr ? arr_count(context->app.error_list) : 0;
    int mail = 0;
    if (context->settings.check_only == 0 && app_signals.interrupted == 0 && app_signals.late == 0)
        mail = notify(context, mail_kind(result));
    const std::string mail_failure =
        mail != 0 ? mail_failure_text(context, mail, errors_before) : std::string();
    log_part_ended(context, status);
    app_flush_output();
    report_rollback_outcome(context);
    // A mail that could not be sent is said at the very end, on standard
    // error, where a job run by cron keeps what matters; the exit status
    // stays the update's.
    LogContext *log = log_global_context();
    if (!mail_failure.empty() && log != nullptr && log->stderr_target != nullptr)
        log_printf(log->stderr_target, 0, LOG_LEVEL_ERROR, "Error: %s\r\n", mail_failure.c_str());
    log_shutdown(log_global_context());
    app_cleanup(context);
    return status;
}

// A start that failed with status: nothing was changed.
int end_start(AppContext *context, const char *program, int status, bool marked, uint8_t hint,
              bool keep_master = false) {
    return end_run(context, program, failed_before_install(status), marked, hint, keep_master);
}

}  // namespace

int app_main(int argc, const char *const *argv) {
    std::signal(SIGPIPE, SIG_IGN);
    reset_signals();
    AppContext context;
    app_context_clear(&context);
    AppData *app = &context.app;
    const char *program = argc > 0 ? argv[0] : nullptr;
    bool report_mark = false;
    uint8_t hint = 0;
    // Read first, before anything could change the environment.
    const char *marker = std::getenv(EXTPROG_MODULE_PROGRAM_VARIABLE);
    const bool as_module_program = marker != nullptr;
    const std::string started_by = as_module_program ? marker : "";

    int status = app_init(&context, &argc, &argv);
    LogContext *log = log_global_context();
    LogSettings log_settings{};
    if (status == 0) {
        log_settings.error_list = &app->error_list;
        log_settings.quiet = &app->quiet;
        log_settings.log_append = &app->log_append;
        log_settings.log_rotate = &app->log_rotate;
        log_settings.log_file_size = &app->log_file_size;
        log_settings.no_selfupdate = &context.settings.no_selfupdate;
        log_settings.log_template = &app->log_template;
        log_settings.log_file = &app->log_file;
        log_settings.message_file = APP_MESSAGE_FILE;
        log_settings.default_log_file = APP_LOG_FILE;
        log_settings.startup_log_file = APP_STARTUP_LOG_FILE;
        log_settings.source = "UPD";
        status = log_init(log, &log_settings);
        if (status == 0 && as_module_program)
            return refuse_module_program(&context, started_by.c_str());
    }
    if (status == 0) {
        context.settings.catalogue = log->catalogue;
        log_open_startup(log);
        status = log_open_stdout(log);
        if (status == 0) status = log_open_stderr(log);
    }
    if (status == 0) {
        status = app_process_options(&context, argc, argv);
        if (status != 0) {
            // A configuration refused for what lies on its way is no
            // mistake in the options: the list of options does not help.
            hint = status == UPD_ERR_UNSAFE_PATH ? 0 : 1;
            log_close_startup(log, status);
            return end_start(&context, program, status, true, hint);
        }
        bool waited = false;
        status = app_lock_installation(&context, &waited);
        if (status != 0) {
            // A run that only waited in vain started well: it leaves no
            // start-up log behind. Every other failure to take the lock is
            // told nowhere else, the main log not being open yet.
            log_close_startup(log, context.run.lock_gave_up != 0 ? 0 : status);
            return end_start(&context, program, status, true, hint, true);
        }
        // The run that held the lock wrote its lines into the same log.
        if (waited) app->log_append = 1;
        status = log_open_main(log);
        if (status == 0 && waited)
            log_lock_waiting(nullptr, context.run, dstr_cstr(app->install_dir));
        if (status == 0 && context.run.foreign_holder > 0)
            log_message3(nullptr, 0, LOG_LEVEL_WARNING, 0, MSG_APP_LOCK_REPLACED,
                         lock_path_of(app).c_str(),
                         std::to_string(context.run.foreign_holder).c_str(),
                         std::to_string(context.run.foreign_holder_uid).c_str());
        if (status == 0 && context.run.unlocked_check != 0)
            log_message1(nullptr, 0, LOG_LEVEL_WARNING, 0, MSG_APP_UNLOCKED_CHECK,
                         dstr_cstr(app->install_dir));
        if (status == 0 && context.run.left_program > 0)
            log_message1(nullptr, 0, LOG_LEVEL_WARNING, 0, MSG_APP_PROGRAM_LEFT_ENDED,
                         std::to_string(context.run.left_program).c_str());
        if (status != 0) {
            report_mark = true;
            log_close_startup(log, status);
            return end_start(&context, program, status, report_mark, hint);
        }
    }
    log_close_startup(log, status);
    if (status != 0) return end_start(&context, program, status, false, hint);

    if (app->xvdf_merge == 0 && app_check_required_options(&context) != 0)
        return end_start(&context, program, APP_ERR_REQUIRED_OPTION, true, 1);

    app_install_signal_handlers(&context);

    UserAgentInfo *info = nullptr;
    status = useragent_create(&context, &info);
    if (status == 0) status = useragent_build_if_unset(&context, info);
    if (status != 0) {
        if (info != nullptr) useragent_destroy(&info);
        return end_start(&context, program, status, false, hint);
    }
    // The last step of the start: a run that stopped before made nothing.
    status = app_make_download_dir(&context);
    if (status != 0) {
        useragent_destroy(&info);
        return end_start(&context, program, status, true, hint);
    }
    log_message1(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_STARTED, APP_PROGRAM_VERSION);
    log_message2(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_OS, dstr_cstr(info->os_name),
                 dstr_cstr(info->os_service_pack));
    log_message1(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_INSTALL_DIR, dstr_cstr(app->install_dir));
    log_message1(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_BACKUP_DIR, dstr_cstr(app->backup_dir));
    log_message1(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_TEMP_DIR, dstr_cstr(app->temp_dir));
    log_message1(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_CACHE_DIR, dstr_cstr(app->cache_dir));
    // The arguments are the caller's text: shown like any text from outside.
    std::string command_line;
    enc_append_shown(&command_line, dstr_cstr(app->program_path), dstr_length(app->program_path),
                     ENC_SHOW_CONTROLS);
    enc_append_shown(&command_line, dstr_cstr(app->arguments), dstr_length(app->arguments),
                     ENC_SHOW_CONTROLS);
    log_printf(nullptr, 0, LOG_LEVEL_DEBUG, "Command Line: %s\r\n", command_line.c_str());
    const char16_t *proxy = context.settings.proxy_host;
    if (proxy != nullptr && proxy[0] != u'\0') {
        DynString host = dstr_empty_block;
        dstr_assign_wide(&host, proxy);
        char port[16];
        apr_snprintf(port, sizeof(port), "%d", context.settings.proxy_port);
        log_message2(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_PROXY, dstr_cstr(host), port);
        dstr_release(&host);
    } else if (context.settings.use_system_proxy != 0) {
        log_message0(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_SYSTEM_PROXY);
    } else {
        log_message0(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_NO_PROXY);
    }
    useragent_destroy(&info);

    UpdateCallbacks callbacks{
        .on_message = on_run_message,
        .on_server = on_server,
        .on_file_begin = on_file_begin,
        .on_file_progress = on_file_progress,
        .on_file_end = on_file_end,
        .on_output = app->quiet != 0 ? nullptr : app_on_output,
    };
    RunResult result = app_run_update(&callbacks, &context);
    dvx_test_crash_point("outcome");
    result = app_settle_outcome(&context, result);
    dvx_test_crash_point("decided");
    return end_run(&context, program, result, true, 0);
}
