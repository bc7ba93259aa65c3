// Self-update: the settings file handed to the newly installed updater, its
// relaunch, and the reading of that file in the new updater.
#ifndef DORVINAX_UPDATELIB_UPDATESELFUPDATE_H
#define DORVINAX_UPDATELIB_UPDATESELFUPDATE_H

#include <cstddef>

#include <apr_file_io.h>
#include <apr_xml.h>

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

// Starts program_path (the new updater) with the updater's own argument
// vector and the options appended to the relaunch arguments, waits without
// limit, and keeps its verdict in the session's relaunch exit code: 0 or 1
// when it finished its part (recorded in the journal), else its failure
// status (-1 for 255, a signal, or no record), reported. 0 once it ran; 522
// when an interrupt came before it was started (nothing reported); 570 when
// it could not run.
int selfupd_relaunch(UpdateSession *session, DynString module_name, DynString program_path,
                     DynString arguments);

// The hand-over, once the files of the updater's own module (module, in the
// information-file root root) are in place: the relaunch options, the staged
// master copy, the settings file, the relaunch and the verdict on it, then
// the finish of the run (the POSTs of this process's modules, the journal's
// end, the commit) or its undo. 571 (UPD_SELF_UPDATE_RELAUNCHED) after the
// finish, with the new updater's status in the relaunch exit code (-1 when
// the finish failed); 580 after the undo; the undo's failure (564).
int selfupd_hand_over(UpdateSession *session, apr_xml_elem *root, apr_xml_elem *module);

// Whether the relaunched updater ended well: 0 (updated) or 1 (up to date).
bool selfupd_relaunch_succeeded(const UpdateSession *session);

// Reads the file named by the selfupdate_settings_file setting: adds the
// UPDATED_FILE entries to the updated-file list. The FILE_TO_REMOVE files are
// left: the relaunching updater removes them once this one ended well. 574 when the file cannot be
// opened or its start read; otherwise the status of the last read (APR_EOF at the end).
int selfupd_read_settings(UpdateSession *session);

#endif
