// The install journal: what the install phase did to the installation, kept
// on disk so that a run interrupted at any moment can be undone by the next.
//
// On-disk format. The file "dorvinax_journal.txt" in the backup directory is
// UTF-8 text with LF line ends:
//   DVXJOURNAL 1                 first line, the format
//   B<TAB>target<TAB>backup      the installed file target is about to be
//                                moved to backup
//   N<TAB>target                 target does not exist; a new file is about
//                                to be placed there
// Each record is appended and flushed before the step it announces. The file
// exists exactly while an install phase is unfinished: it is removed (and its
// directory flushed) once every module is installed and its programs ran, and
// only after that are the module-information cache and the local master copy
// committed. Undoing walks the records last to first: B moves backup back
// over target when backup exists (when it does not, the move never happened
// or was already undone, so target holds its old content); N removes target.
// Every target's temporary ".dvx_part" file goes too. Undoing twice is
// harmless, so an undo interrupted in turn is finished by the next run.
#ifndef DORVINAX_UPDATELIB_UPDATEJOURNAL_H
#define DORVINAX_UPDATELIB_UPDATEJOURNAL_H

#include <cstdint>

#include "foundation/dstring.h"
#include "updater/updatelib/src/UpdateReport.h"
#include "updater/updatelib/src/UpdateSession.h"

// Name of the journal in the backup directory.
inline constexpr const char *JOURNAL_FILE_NAME = "dorvinax_journal.txt";

// What the journal knows of one target in this run.
enum JournalKind { JOURNAL_NONE = 0, JOURNAL_BACKED_UP = 1, JOURNAL_NEW = 2 };

// The journal path for a backup directory (empty for an empty directory).
DynString journal_path(DynString backup_dir);

// True when the backup directory holds a journal.
bool journal_exists(DynString backup_dir);

// Starts the journal of this session's install phase: records of an earlier
// process of the same run (a journal already on disk) are read in.
int journal_begin(UpdateSession *session);

// Announces a move of target to backup, or a new file at target when backup
// is empty, without flushing: one journal_flush then covers every record of
// a module before the first of them is acted on. 0 or 564 after a report.
int journal_record_deferred(UpdateSession *session, DynString target, DynString backup);

// Flushes the deferred records to disk; 0 or 564 after a report.
int journal_flush(UpdateSession *session);

// True once for a target whose deferred record is flushed and not yet acted
// on (never while records wait for their flush).
bool journal_take_pending(UpdateSession *session, DynString target);

// Marks a recorded backup as done (the move succeeded).
void journal_mark_moved(UpdateSession *session, DynString target);

// What the journal holds for target; *backup receives the backup path and
// *moved whether this process saw the move succeed.
int32_t journal_lookup(UpdateSession *session, DynString target, DynString *backup, bool *moved);

// Undoes one target as the journal says. 0, or 564 after reporting a restore
// that failed.
int journal_undo_target(UpdateSession *session, DynString target);

// Undoes every record on disk, last to first, then removes the journal. 0, or
// 564 when a file could not be restored (the journal stays for the next run).
int journal_undo_all(UpdateSession *session);

// The install phase is complete: the journal is removed. 0 or 564.
int journal_finish(UpdateSession *session);

// The session ends: what this process knew of its journal is dropped (the
// file stays as it is).
void journal_forget(const UpdateSession *session);

// Start of a run: undoes the journal an interrupted run left in backup_dir.
// 0 when there was none or it was undone; 564 after a report otherwise.
int journal_recover(DynString backup_dir, ReportFn fn, void *context);

// The same for a session: undoes what an interrupted run of this installation
// left (the session's backup directory), reporting through its callbacks.
// The host calls it before the check. 0 or 564.
int upd_recover_installation(UpdateSession *session);

#endif
