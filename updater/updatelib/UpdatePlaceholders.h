// Expansion of the directory placeholders and the user's variables in
// destinations and module program commands, and the confinement of
// destinations to the directory they start from.
#ifndef DORVINAX_UPDATELIB_UPDATEPLACEHOLDERS_H
#define DORVINAX_UPDATELIB_UPDATEPLACEHOLDERS_H

#include <cstdint>
#include <string>

#include "foundation/dstring.h"

struct UpdateSession;
struct stat;

// Expands the text in place: the seven directory placeholders from the
// configuration, the system directories and the module's install path (for
// a module name given), then the user's variables. 0, or map_expand's
// failure (558 for a reference without value or an unclosed percent sign):
// *unknown is then set to 1 and the name without value stored in
// *unknown_name (both optional). Reports nothing. 556 for a NULL session or
// text.
int session_expand_placeholders(UpdateSession *session, DynString module_name, DynString *text,
                                uint8_t *unknown, DynString *unknown_name);

// Expands a DESTINATION text (the part before its first semicolon) in place
// and keeps it inside the directory it starts from. The text must begin
// with a directory placeholder, a variable the administrator defined (whose
// value must be an absolute path; an undefined one is the expansion's 558
// with its name handed back) or a module install path, and what
// follows that directory must stay below it: a separator (or nothing) right
// after it and no ".." component. Anything else (an absolute or drive path,
// a relative or empty text) is refused before anything is written with 609
// after message 309 naming the text as written. An expansion failure is
// returned as session_expand_placeholders returns it, without a report (the
// callers report it as they do for every text). 556 for a NULL argument.
int session_resolve_destination(UpdateSession *session, DynString module_name, DynString *text,
                                uint8_t *unknown, DynString *unknown_name);

// Expands the user's variables of a text in place and leaves the directory
// placeholders as they are, so that a program command can be split into
// arguments between the two steps. Failures as session_expand_placeholders.
int session_expand_variables(UpdateSession *session, DynString *text, uint8_t *unknown,
                             DynString *unknown_name);

// Refuses (609 after message 309) a target path that names what the updater
// keeps for itself: the host's own files (configuration, lock, logs and
// their rotated copies), the updater's program (unless selfupdate_module:
// the self-update module replaces it; the catalogue, installed only
// signed, is any module's), the backup and cache directories with
// everything below them, the local master copy, and in the download
// directory the files the run fetched or writes there itself and the
// directories its modules' downloads go to (the rest of the download
// directory is a destination like any other). Paths are compared after
// normalisation with links resolved, and by identity: the target's
// directory and its name there, the file already there, and each directory
// above it, so that a second name (a bind mount, a hard link) is found too.
// 0 otherwise; 557; 556 for a NULL session.
int session_check_target(UpdateSession *session, DynString target, bool selfupdate_module);

// session_check_target with what the caller found at target without
// following a link: *file_st its status, or a null *file_st when nothing
// is there, so that the file is not looked at again (file_st NULL: looked
// at here).
int session_check_target_known(UpdateSession *session, DynString target, bool selfupdate_module,
                               const struct stat *const *file_st);

// Names a file the run fetches into its download directory (before it is
// written), so that no destination and no module program is that file
// under any of its extensions. Without a session or memory it does nothing.
void session_note_work_file(UpdateSession *session, DynString path);

// Refuses (609 after message 400 naming the module) a path that cannot exist
// on this system: a component longer than NAME_MAX bytes or a path of
// PATH_MAX bytes or more. 0 otherwise; 556 for a NULL session.
int session_check_path_bounds(UpdateSession *session, DynString module_name, DynString path);

// Whether a path names what the updater keeps for itself, as
// session_check_target tells, without a report. False for a NULL argument
// or when memory runs out.
bool session_is_own_path(UpdateSession *session, const char *path);

// Makes an expanded module program path the one to run: a path without ".."
// that, with every link resolved, lies below the installation directory (or
// its pre-test copy), a module install path, the run's download directory,
// a system directory or the system root, and is neither the running updater
// (under any name, or a copy of its bytes) nor anything session_check_target
// counts as the updater's own (the downloads of the modules excepted: a
// verified download may run). On 0 *path holds the resolved path. 609 after
// message 309 otherwise; 570 after message 133 for a path that does not
// exist; 557; 556 for a NULL argument.
int session_confine_program(UpdateSession *session, DynString *path);

// The directory of a module's destination target, walked from "/" under
// the administrator's rule (see trust_walk): every directory on the way
// must be root's or the running user's and written by nobody else (a
// group the administrator chose, or a sticky directory, excepted), and a
// symbolic link on the way is followed only when it belongs to root or the
// running user. The walk goes through the memo of the loop that places or
// checks files (session->made_dirs), so that each directory is walked once
// and its descriptor kept for every file in it; outside such a loop each
// call walks afresh and the descriptor lasts until the next call. flags are
// dir_memo_walk's (DIR_MEMO_MISSING_OK: *dir_fd -1 for a directory not
// there yet; DIR_MEMO_MAKE: the missing directories are made, 0755 less the
// umask). *dir_fd (not to be closed) and *name (the target's last
// component), each optional. 0; 609 after message 422 (another user's
// link: the module, the link, its owner) or 413 (the module, the
// directory, what is wrong with it); 566 after message 9 when the
// directory cannot be made or opened; 557; 556.
int session_destination_dir(UpdateSession *session, DynString module_name, DynString target,
                            unsigned flags, int *dir_fd, std::string *name);

// Refuses a path that someone other than root and the running user leads
// somewhere or could change. A destination (program false): its directory
// as session_destination_dir walks it, nothing made; its last component is
// replaced, never followed, and is not looked at. A program: every
// directory on its way under the administrator's rule (609 after message
// 414 naming the directory), root's and the user's links followed to the
// file itself (609 after message 422 for another user's), which must belong
// to root or the running user (609 after message 423). What does not exist
// yet ends the walk. 0 otherwise; 557; 556 for a NULL session.
int session_check_owners(UpdateSession *session, DynString module_name, DynString path,
                         bool program);

// session_check_owners for a destination, walked afresh outside a loop that
// holds a memo.
int session_recheck_destination(UpdateSession *session, DynString module_name, DynString path);

// Releases what session_check_target kept for the session.
void session_own_state_free(UpdateSession *session);

#endif
