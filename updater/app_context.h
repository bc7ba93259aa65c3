// The application's one context: the update settings, the application part and the
// run's own state, handed to every step and, as the settings' user context, to every
// callback. Beside it, the one process-wide record: what the interrupt handler reaches.
#ifndef DVX_UPDATER_APP_CONTEXT_H
#define DVX_UPDATER_APP_CONTEXT_H

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "updater/progress.h"
#include "updateapi/UpdateLib.h"

struct apr_pool_t;

// The updater's own version, sent in the user agent and logged at start.
inline constexpr const char *APP_PROGRAM_VERSION = "2.7.2.160";

// The application part. Strings are UTF-8 and never NULL (empty: dstr_empty_block).
struct AppData {
    apr_pool_t *pool;
    DynString log_template;
    DynString log_file;
    DynString config_file;  // the configuration file read, empty with no-config
    // The configuration (when one is read) passed its checks: no setting of
    // an unchecked file, its mail program least of all, is ever used.
    uint8_t config_checked;
    DynString install_dir;  // copies of the settings' directories once derived
    DynString pretest_dir;
    DynString temp_dir;  // the download directory
    DynString backup_dir;
    DynString cache_dir;
    DynString update_dir;  // engine and definition files; "." once the user agent found it empty
    DynString product_file;
    DynString product_info_file;
    DynString product_name_file;
    DynString local_product_info_file;
    uint8_t log_append;
    uint8_t log_rotate;
    int64_t log_file_size;  // 0: no limit
    uint8_t quiet;
    uint8_t mirror;          // 1 when the settings' install_mode is 0
    DynString program_dir;   // directory of the running executable
    DynString program_path;  // full path of the running executable
    DynString arguments;     // each argument after the program name as: blank "arg"
    DynString master_file;
    DynString local_master_file;
    DynString smtp_server;
    DynString smtp_user;
    DynString smtp_password;
    DynString mailer;
    DynString sendmail_path;
    DynString sendmail_arguments;
    int32_t smtp_timeout;  // seconds
    uint8_t auth_method;
    int32_t smtp_port;
    int32_t notify_when;  // 0 never, 1 always, 2 failures, 3 successes
    DynString email_to;
    DynString email_from;
    DynString email_footer;
    uint8_t show_progress;
    ProgressState progress;
    uint8_t progress_erased;    // erased for good by program output or the report
    uint8_t xvdf_merge;         // merge the definitions only
    uint8_t xvdf_always_merge;  // merge even when up to date
    uint8_t selfupdate_same_rc;
    apr_xml_doc *info_tree;       // the check's tree, handed to the later phases
    FileListNode *updated_files;  // files reported as updated
    StrArray *error_list;         // ERROR texts collected by the log context
    // The closing line of a rollback (whether the installation is back), held
    // back by the message callback so that it ends the console report, the
    // log and the mail; rollback_level is its log level.
    DynString rollback_outcome;
    int32_t rollback_level;
};

// What a run came to. app_exit_status turns it into the exit status, in one
// place; the outcome line of the log, the console report and the mail are
// chosen by it.
enum class RunOutcome : uint8_t {
    kUpdated,           // installed; a check found an update; definitions merged
    kSelfUpdated,       // the updater was replaced and the new one finished the run
    kUpToDate,          // nothing needed an update
    kNothingInstalled,  // self-update switched off, and nothing else needed an update
    kFailed,
    kInterrupted,  // an interrupt came before the outcome was settled
};

// What the run knows of the installation when it ends.
enum class InstallState : uint8_t {
    kUnchanged,       // nothing was written into it
    kComplete,        // the update is installed and committed
    kToldByRollback,  // the rollback's closing line says what is back
    kUnknown,         // a failure after changes, without a rollback line
};

struct RunResult {
    RunOutcome outcome;
    InstallState installation;
    // kFailed: the status that ended the run; kSelfUpdated: the new
    // updater's exit status (0, or 1 when it found nothing left to do).
    int32_t code;
};

// The run's own state: what the start and the run learn about this process
// and hand on to its end. Only the main flow (and the callbacks it calls)
// reads or writes it. Descriptors are -1 when not held.
struct AppRun {
    int lock_fd;  // the installation's lock, held to the end of the process
    // The download directory, open so that a relaunched updater is handed
    // exactly this directory, not whatever carries its name by then.
    int temp_fd;
    // The parent's download directory that a relaunched updater inherited,
    // until app_make_download_dir takes it (or closes it and makes its own).
    int inherited_temp_fd;
    // Relaunched under the lock of the updater that started it: that one
    // decides the run's outcome once this one has ended, and alone reports
    // it and mails it.
    uint8_t lock_inherited;
    // A check by a user who cannot write the installation, run without the lock.
    uint8_t unlocked_check;
    // The run gave up waiting for another run's lock: it started well, and
    // only that, of the failures to take the lock, leaves no start-up log.
    uint8_t lock_gave_up;
    uint8_t interrupt_logged;  // the interrupt has its line in the log
    // The process written in the lock file of the run waited for (0 when
    // the file names none).
    long waited_for;
    // The process group of a module program that an earlier run left
    // running and this one ended before it started anything, or 0.
    long left_program;
    // A process of another user that held the lock file, which this run
    // replaced (0 when none), and that user.
    long foreign_holder;
    long foreign_holder_uid;
};

// The settings come first so that the context can stand in for them.
struct AppContext {
    UpdateSettings settings;
    AppData app;
    AppRun run;
};

// The one record of the process that is not passed around: the interrupt
// handler can be reached by nothing else.
//
// Contents. path names the local master copy, which the first interrupt
// deletes so that the next run checks everything again; text is what it
// prints on standard output (the catalogue's message 2036 between two line
// breaks). Both are empty until app_install_signal_handlers fills them,
// once, before the handlers are installed, and nothing writes them after:
// the handler only ever reads whole strings. interrupted, signal, late and
// the two counts are the handler's to write; the main flow reads them.
// settled is the main flow's, written with the interrupts blocked.
//
// Invariants. interrupted goes from 0 to 1 at most once in a process, and
// signal is set before it (SIGHUP recorded as SIGTERM, which a relaunched
// updater is handed). Once settled is 1 the run's outcome is fixed: an
// interrupt then only sets late (nothing is deleted or printed, and the
// exit status stays the outcome's), and one more ends the process by the
// signal's default action. Before that, a second interrupt ends the module
// program or relaunched updater being waited for and then the process.
//
// Rules. The handler uses async-signal-safe calls only (unlink, write,
// signal, raise, and extprog_interrupt_again) and touches nothing outside
// this record. The main flow reads interrupted wherever it may stop (the
// file callbacks, the mail step, the module program runner through
// extprog_set_stop_flag) and settles the outcome in app_settle_outcome.
inline constexpr size_t APP_SIGNAL_TEXT_MAX = 4096;
struct AppSignals {
    volatile sig_atomic_t interrupted;
    volatile sig_atomic_t signal;
    volatile sig_atomic_t settled;
    volatile sig_atomic_t late;  // an interrupt came after the outcome was settled
    // Interrupts counted by where they come from: the updater that
    // relaunched this one hands on every interrupt it gets, and one sent to
    // the whole process group (Ctrl-C) reaches both: the same interrupt
    // twice is still one.
    volatile sig_atomic_t direct;
    volatile sig_atomic_t from_parent;
    char path[APP_SIGNAL_TEXT_MAX];
    char text[APP_SIGNAL_TEXT_MAX];
};
inline AppSignals app_signals{};

#endif
