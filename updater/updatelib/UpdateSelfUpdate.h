// Self-update: the settings file handed to the newly installed updater, its
// relaunch, and the reading of that file in the new updater.
#ifndef DORVINAX_UPDATELIB_UPDATESELFUPDATE_H
#define DORVINAX_UPDATELIB_UPDATESELFUPDATE_H

#include <cstddef>

#include <apr_file_io.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "updater/updatelib/UpdateSession.h"

// Name of the settings file in the temporary directory.
inline constexpr const char *SELFUPD_SETTINGS_NAME = "selfUpdateSettings.txt";

// Writes the settings file (FF FE, then the FILE_TO_REMOVE lines of the
// self-update backup list and the UPDATED_FILE lines of the updated-file
// list) and appends the quoted settings-file option to the relaunch
// arguments. Both lists empty: nothing is written or appended. 0 or 573.
int selfupd_write_settings(UpdateSession *session);

// One UTF-16LE line per entry of list (count entries), format taking the
// entry as its one %s. 0 or 573 after reporting message 142.
int selfupd_write_lines(UpdateSession *session, apr_file_t *file, const StrArray *list,
                        size_t count, const char *format);

// Starts program_path with the relaunch arguments, waits without limit and
// keeps the exit code in the session (a 255 from the child is -1). 0, 565,
// or 570 when it could not run.
int selfupd_relaunch(UpdateSession *session, DynString module_name, DynString program_path,
                     DynString arguments);

// Whether the relaunched updater ended well: 0 (updated) or 1 (up to date).
bool selfupd_relaunch_succeeded(const UpdateSession *session);

// Reads the file named by the selfupdate_settings_file setting: adds the
// UPDATED_FILE entries to the updated-file list. The FILE_TO_REMOVE files are
// left: the relaunching updater removes them once this one ended well. 574 when the file cannot be
// opened or its start read; otherwise the status of the last read (APR_EOF at the end).
int selfupd_read_settings(UpdateSession *session);

#endif
