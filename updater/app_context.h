// The application's one context: the update settings followed by the application's own
// state, and the process-wide values through which the callbacks and the signal handler
// reach it. Holds only the members the progress display and the user agent use so far.
#ifndef DVX_UPDATER_APP_CONTEXT_H
#define DVX_UPDATER_APP_CONTEXT_H

#include <csignal>
#include <cstdint>

#include "foundation/dstring.h"
#include "updater/progress.h"
#include "updater/updatelib/src/UpdateLib.h"

struct apr_pool_t;

// The updater's own version, sent in the user agent and logged at start.
inline constexpr const char *APP_PROGRAM_VERSION = "2.7.2.160";

// The application part. Strings are UTF-8 and never NULL (empty: dstr_empty_block).
struct AppData {
    apr_pool_t *pool;
    DynString update_dir;  // engine and definition files; "." once the user agent found it empty
    DynString product_file;
    DynString product_info_file;
    DynString product_name_file;
    DynString local_product_info_file;
    uint8_t show_progress;
    ProgressState progress;
    uint8_t progress_erased;  // erased for good by program output or the report
};

// The settings come first so that the context can stand in for them.
struct AppContext {
    UpdateSettings settings;
    AppData app;
};

// Set by the signal handler at any moment; the file callbacks and the mail step read it.
inline volatile sig_atomic_t app_interrupted = 0;

// Set at the start of main; the host callbacks and the signal handler have no other way in.
inline AppContext *app_global_context = nullptr;
inline AppData *app_global_data = nullptr;

#endif
