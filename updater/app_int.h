// Internals of the updater program that tests reach: the executable-path seam and the
// texts the signal handler was prepared with.
#ifndef DVX_UPDATER_APP_INT_H
#define DVX_UPDATER_APP_INT_H

#include <cstddef>

#include "updater/app_context.h"

// When set, taken as the running executable's full path, so that a test can
// give the program a directory of its own (catalogue, configuration, logs).
extern const char *app_program_path_override;

// What app_on_signal uses; empty texts mean nothing to delete or print.
inline constexpr size_t APP_SIGNAL_TEXT_MAX = 4096;
extern char app_signal_path[APP_SIGNAL_TEXT_MAX];
extern char app_signal_text[APP_SIGNAL_TEXT_MAX];

// The path app_forget_master_file deletes (empty when none can be named).
DynString app_master_copy_path(const AppData *app);

#endif
