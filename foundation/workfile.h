// New files and directories in the updater's work directories (downloads,
// the module cache, the self-update settings): made fresh with explicit
// modes whatever the umask, and never reached through a symlink that
// someone planted under their names.
#ifndef DVX_FOUNDATION_WORKFILE_H
#define DVX_FOUNDATION_WORKFILE_H

#include <apr_file_io.h>

struct stat;

// Opens path for writing from its start, made with mode when missing. Never
// through a symlink under the name (O_NOFOLLOW: ELOOP), and never into a
// regular file of another user's or one with a second name (EEXIST), which
// someone may have put there to have it overwritten. A regular file gets
// mode whatever the umask. apr_flags are the APR flags of the open file
// (APR_FOPEN_WRITE is implied; APR_FOPEN_BUFFERED is honoured). The caller
// closes *file. APR_SUCCESS or an errno value.
apr_status_t fs_create_work_file(apr_file_t **file, const char *path, apr_int32_t apr_flags,
                                 unsigned mode, apr_pool_t *pool);

// Makes a new directory named template (ending in XXXXXX) as mkdtemp does and
// gives it mode. The name is written back into template. 0 or an errno value.
int fs_make_work_dir(char *name_template, unsigned mode);

// Makes dir and its missing parents, each new one with mode. A directory
// that another process made under one of those names first is used only
// when the work rule (fs_dir_fault) accepts it. 0 or an errno.
int fs_make_dirs_with_mode(const char *dir, unsigned mode);

// Makes the one directory path (its parent must be there) with mode, or
// takes the one already there when the work rule (fs_dir_fault) accepts it; never
// through a symlink under the name. *made (when not NULL) tells whether
// this call made it. 0 or an errno.
int fs_make_dir_trusted(const char *path, unsigned mode, bool *made);

// Why a directory or file cannot be trusted with the updater's work or
// state. Every check of a directory or file at the edge of trust gives one
// of these, with the errno of a failed call kept beside it, so that the
// message can name the real cause.
enum FsFault {
    FS_FAULT_NONE = 0,
    FS_FAULT_OTHER_OWNER,         // belongs to neither the running user nor root
    FS_FAULT_WRITABLE_BY_OTHERS,  // others may write it, and it is not sticky
    FS_FAULT_NOT_DIRECTORY,
    FS_FAULT_NOT_REGULAR,     // a file that is a FIFO, device, directory ...
    FS_FAULT_TOO_MANY_LINKS,  // a file with a second name
    FS_FAULT_CANNOT_OPEN,     // error says why (EACCES, ENOENT ...)
    FS_FAULT_FOREIGN_LINK,    // a symbolic link of another user (owner says whose)
};

// Which writers a directory may have besides its owner (the running user or
// root; others only where the directory is sticky, so that nobody else may
// rename or remove what this user puts there).
enum FsDirRule {
    // The work directories (temp, backup, cache) and every directory above
    // them: group write only for group 0.
    FS_RULE_WORK,
    // The installation, module install paths and the directories of the log
    // and the configuration, and every directory above them: a group may
    // write (the administrator's choice, as Debian's staff for /usr/local),
    // everybody only where sticky.
    FS_RULE_ADMIN,
};

struct FsVerdict {
    FsFault fault;
    int error;            // the errno of a failed call, else 0
    char at[4096];        // the directory or file at fault (may be cut)
    unsigned long owner;  // FS_FAULT_FOREIGN_LINK: the link's owner; from a walk,
                          // FS_FAULT_OTHER_OWNER: the directory's
};

// The fault of the open directory fd (an O_PATH descriptor will do) under
// rule; write permission that an access control list gives counts like the
// mode bits.
FsFault fs_dir_fault(int fd, FsDirRule rule);

// Which writers besides its owner a file of the updater's may have.
enum FsFileRule {
    // Nobody: what the file says steers the updater (the configuration,
    // state the next run relies on).
    FS_FILE_OWNER_ONLY,
    // Its group too (a log that a rotation tool made root:adm 0664): a
    // group that may write the file gains nothing from root appending to it.
    FS_FILE_GROUP_WRITE,
    // Its group too, and it may have other names: a program or interpreter
    // the administrator installed (the packaging gives some two names).
    FS_FILE_PROGRAM,
};

// The fault of the open file fd (an O_PATH descriptor will do) as a file
// the updater reads its settings from or writes its state to: a regular
// file of the running user's or root's, with one name (unless the rule
// allows more), that nobody but the writers rule allows may write, by its
// mode or its access control list.
FsFault fs_file_fault(int fd, FsFileRule rule = FS_FILE_OWNER_ONLY);

// Sets *verdict (when not NULL) to fault, error and at (cut to fit; NULL
// for none).
void fs_verdict_set(FsVerdict *verdict, FsFault fault, int error, const char *at);

// What the verdict says of a directory or file, as a message puts it after
// the name ("belongs to another user", "is a symbolic link of user nobody
// (65534)", ...), with the errno's text in parentheses where there is one,
// into buf (buf_size bytes, cut when longer). Returns buf.
const char *fs_verdict_text(const FsVerdict *verdict, char *buf, size_t buf_size);

// 0 when path can be read or is not there; EACCES or EPERM when it is there
// (or may be) but this user may not read it. State that a check reads and
// cannot is a failure to report, never a file that is missing.
int fs_read_denied(const char *path);

#endif
