// The application's one context: the update settings followed by the application's own
// state, and the process-wide values through which the callbacks and the signal handler
// reach it. Holds the members that option binding, the progress display and the user agent use.
#ifndef DVX_UPDATER_APP_CONTEXT_H
#define DVX_UPDATER_APP_CONTEXT_H

#include <csignal>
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

// The settings come first so that the context can stand in for them.
struct AppContext {
    UpdateSettings settings;
    AppData app;
};

// Set by the signal handler at any moment; the file callbacks and the mail step read it.
inline volatile sig_atomic_t app_interrupted = 0;
// The signal of that interrupt, handed on to a relaunched updater.
inline volatile sig_atomic_t app_interrupt_signal = 0;

// Set at the start of main; the host callbacks and the signal handler have no other way in.
inline AppContext *app_global_context = nullptr;
inline AppData *app_global_data = nullptr;

#endif
