// The install journal: what the install phase did to the installation, kept
// on disk so that a run interrupted at any moment can be undone by the next.
//
// On-disk format. The file "dorvinax_journal.txt" in the backup directory is
// UTF-8 text with LF line ends; its first line names the format:
//   DVXJOURNAL 2                 written by this version
//   L<TAB>target<TAB>backup      backup is a hard link to the installed
//                                file target (made before the record)
//   C<TAB>target<TAB>backup      backup is a copy of target, made where a
//                                link is impossible (another filesystem, an
//                                immutable file); flushed before the record
//   F<TAB>fsid<TAB>inode         follows an L or C record: the backup as the
//                                run made it, by its inode and the identity
//                                its file system gives itself (16 hex
//                                digits): a remount and a reboot keep both
//                                where that identity comes from the file
//                                system's UUID (ext4, btrfs), not where it
//                                comes from the device (xfs) or is 0; the
//                                previous release wrote
//                                I<TAB>device<TAB>inode instead
//   N<TAB>target                 target does not exist; a new file is about
//                                to be placed there
//   D<TAB>directory              directory does not exist; the install is
//                                about to create it
//   U<TAB>name                   a file the relaunched updater's check
//                                found (for an updater of an earlier
//                                release, which hands over its own list,
//                                those too); written with the E record that
//                                follows
//   E<TAB>status                 a relaunched updater finished its part of
//                                the run with this exit status; undoes nothing
// A journal of format 1 (a previous version) holds B and N records:
//   B<TAB>target<TAB>backup      target is about to be moved to backup
// and a relaunched updater that continues under such a journal writes its
// backups as B records (undoing them the same way is right) and no D.
// Names holding a TAB, CR or LF are never installed (message 62), so every
// line is one record; a last line without its LF was cut short by a crash
// and announced nothing that happened, whatever file it seems to name.
//
// Backups never take the installed file away: a link (or a copy) is made
// in the backup directory's "files", and the install renames the new file over
// the target, so each installed path holds its old file or its new one at
// every instant. Records of a module are flushed before its first file is
// replaced. The file exists exactly while an install phase is unfinished:
// it is removed (and its directory flushed) once every module is installed
// and its programs ran, and only after that are the module-information
// cache and the local master copy committed, by the process that removed
// it. A relaunched updater runs under the journal of the updater that
// started it: it adds its records, stages what it would commit, marks its
// end with an E record and leaves the rest to that updater.
//
// Undoing walks the records last to first and goes on past a record it
// cannot undo (each is reported; the journal then stays for the next run):
// a backup record whose target is the backup's own file, or holds its
// content, needs nothing; else the backup is renamed (on another filesystem
// copied) over the target; a backup that is gone was put back already or
// never made; a backup is put back only when it is the file the run made
// (see the F line; after a change of the file system's identity, or for an
// I line, the same inode as a regular file of the user's or root's with one
// name). N removes target, D removes directory when it is empty. Every
// target's temporary ".dvx_part" file goes too. Undoing twice is harmless,
// so an undo interrupted in turn is finished by the next run.
//
// Trust. The journal is read only from a backup directory that the running
// user owns and that nobody else may write (the journal likewise); the
// directory is made 0700 and the journal 0600 whatever the umask. Every
// record read is checked before it is acted on: its target must lie below
// one of the installation's roots (journal_roots) and be none of the
// updater's own files (its lock, logs, master copy: session_is_own_path),
// and its backup below the backup directory's "files" (and never inside the
// backup directory); a record that fails is reported (message 60) and
// skipped.
#ifndef DORVINAX_UPDATELIB_UPDATEJOURNAL_H
#define DORVINAX_UPDATELIB_UPDATEJOURNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/dstring.h"
#include "updateapi/UpdateReport.h"
#include "updater/updatelib/UpdateSession.h"

// Name of the journal in the backup directory.
inline constexpr const char *JOURNAL_FILE_NAME = "dorvinax_journal.txt";

// What the journal knows of one target in this run.
enum JournalKind { JOURNAL_NONE = 0, JOURNAL_BACKED_UP = 1, JOURNAL_NEW = 2 };

// The journal path for a backup directory (empty for an empty directory).
DynString journal_path(DynString backup_dir);

// True when the backup directory holds a journal.
bool journal_exists(DynString backup_dir);

// The directories below which this session's installation may place files:
// the install directory, every directory placeholder's directory, the module
// install paths and the values of the administrator's variables, each
// without a trailing separator. Journal targets must lie below one of them.
std::vector<std::string> journal_roots(const UpdateSession *session);

// Starts the journal of this session's install phase: records of an earlier
// process of the same run (a journal already on disk) are read in. 564
// after a report when the backup directory or the journal is not safe to
// use (not the running user's, or writable by others).
int journal_begin(UpdateSession *session);

// Makes the backup of target at backup (a hard link, or a flushed copy where
// linking is impossible) and announces it, or announces a new file at target
// (and the directories the install will create for it) when target does not
// exist. Nothing is flushed: one journal_flush covers every record of a
// module before the first of its files is replaced. A target handled before
// in this run keeps its first backup (*made stays false). 0; 566 after a
// report when target is not a regular file (or a symlink to one), its name
// holds a TAB, CR or LF, or the backup cannot be made; 609 after message
// 309 for a target inside the backup directory (the journal and the backups
// are never installed over); 564 when the journal cannot be written.
int journal_backup_file(UpdateSession *session, DynString target, DynString backup, bool *made);

// Flushes the deferred records to disk; 0 or 564 after a report.
int journal_flush(UpdateSession *session);

// What the journal holds for target; *backup receives the backup path.
int32_t journal_lookup(UpdateSession *session, DynString target, DynString *backup);

// Undoes one target as the journal says. 0, or 564 after a warning that the
// restore failed: journal_undo_all tries it again and decides.
int journal_undo_target(UpdateSession *session, DynString target);

// Undoes every record on disk, last to first, then removes the journal. 0, or
// 564 when some file could not be restored or the journal cannot be used
// (each is reported as an error; the journal stays for the next run). The
// targets still not back are added to not_back when it is given.
int journal_undo_all(UpdateSession *session, std::vector<std::string> *not_back = nullptr);

// The install phase is complete: the journal is removed. 0 or 564.
int journal_finish(UpdateSession *session);

// True when the journal on disk belongs to the updater that relaunched this
// process: this session neither removes it nor commits the module cache or
// the master copy, it stages them for that updater.
bool journal_held_by_parent(UpdateSession *session);

// A relaunched updater has finished its part of the run with the exit status
// given: recorded in its parent's journal, so that the parent can tell a
// finished run from an interrupted one when this process dies later. Nothing
// happens outside a relaunched updater. 0 or 564.
int journal_mark_finished(UpdateSession *session, int32_t status);

// Whether the relaunched updater recorded that it finished: false when it
// recorded no end (or there is no journal). status, when given, receives the
// exit status it recorded; files, when given, the files it named with that
// same end record.
bool journal_relaunched_finished(UpdateSession *session, int32_t *status,
                                 std::vector<std::string> *files = nullptr);

// The session ends: what it knew of its journal is dropped (the file stays
// as it is).
void journal_forget(UpdateSession *session);

// Start of a run: undoes what an interrupted run of this installation left
// in the session's backup directory, reporting through its callbacks. The
// host calls it before the check. 0 when there was nothing or it was
// undone; 564 after a report otherwise (an unsafe backup directory or
// journal included: nothing is done then).
int upd_recover_installation(UpdateSession *session);

#endif
