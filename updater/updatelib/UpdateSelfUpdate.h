// Self-update: the hand-over to the newly installed updater, the host's view
// of it (the new updater's exit code and the run's updated files), and the
// settings file an updater of an earlier release hands over.
//
// The hand-over has one channel each way. The first updater starts the new
// one with an argument vector built once (its own arguments as it received
// them, then the relaunch options, each one element) and with the run's
// lock and download directory as inherited descriptors. The new updater
// answers through the install journal alone: with the end of its part it
// records its exit status and the files its check found, those of the
// modules it installed (journal_mark_finished). The first updater reports
// the run: the files its own check found (up to the updater's own module),
// then those. It removes the old updater's backups itself once the new one
// has ended well.
//
// An updater of an earlier release hands over differently: it adds the
// option selfupdate-settings-file naming a UTF-16 file with its backups
// (FILE_TO_REMOVE lines) and its updated files (UPDATED_FILE lines), and it
// reports the files the new updater records instead of its own. For it, and
// only for it, the new updater reads that file and records those files too.
// No updater of this release writes one.
#ifndef DORVINAX_UPDATELIB_UPDATESELFUPDATE_H
#define DORVINAX_UPDATELIB_UPDATESELFUPDATE_H

#include <cstddef>

#include <apr_xml.h>

#include "foundation/dstring.h"
#include "updater/updatelib/UpdateSession.h"

// Starts program_path (the new updater) with the relaunch vector
// (selfupd_relaunch_argv), waits without limit, and keeps its verdict in the
// session's relaunch exit code: 0 or 1 when it finished its part (recorded
// in the journal), else its failure status (-1 for 255, a signal, or no
// record), reported. 0 once it ran; 522 when an interrupt came before it was
// started (nothing reported); 570 when it could not run.
int selfupd_relaunch(UpdateSession *session, DynString module_name, DynString program_path);

// The hand-over, once the files of the updater's own module (module, in the
// information-file root root) are in place: the staged master copy, the
// relaunch and the verdict on it, then the finish of the run (the POSTs of
// this process's modules, the journal's end, the commit) or its undo. 571
// (UPD_SELF_UPDATE_RELAUNCHED) after the finish, with the new updater's
// status in the relaunch exit code (-1 when the finish failed); 580 after
// the undo; the undo's failure (564).
int selfupd_hand_over(UpdateSession *session, apr_xml_elem *root, apr_xml_elem *module);

// Whether the relaunched updater ended well: 0 (updated) or 1 (up to date).
bool selfupd_relaunch_succeeded(const UpdateSession *session);

// Name of the settings file that an updater of an earlier release writes
// into its download directory.
inline constexpr const char *SELFUPD_SETTINGS_NAME = "selfUpdateSettings.txt";

// The longest line of a settings file that is read; a longer one is left
// out (a path is far shorter).
inline constexpr size_t SELFUPD_SETTINGS_MAX_LINE = 65536;

// Reads the settings file named by the selfupdate_settings_file setting
// (UTF-16LE, with or without its mark): each UPDATED_FILE value is added to
// the updated-file list. FILE_TO_REMOVE names a backup of the old updater,
// which the updater that started this one removes once this one has ended
// well: it is left alone, as every other key. A last line without its line
// feed is not used. 574 when the file cannot be opened or is not a regular
// file; APR_EOF once it was read to its end; otherwise the failure of a read.
int selfupd_read_settings(UpdateSession *session);

#endif
