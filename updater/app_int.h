// Internals of the updater program that tests reach: the executable-path seam and the
// path of the master copy that the interrupt handler deletes.
#ifndef DVX_UPDATER_APP_INT_H
#define DVX_UPDATER_APP_INT_H

#include "updater/app_context.h"

// When set, taken as the running executable's full path, so that a test can
// give the program a directory of its own (catalogue, configuration, logs).
extern const char *app_program_path_override;

// The path app_forget_master_file deletes (empty when none can be named).
DynString app_master_copy_path(const AppData *app);

#endif
