// New files and directories in the updater's work directories (downloads,
// the module cache, the self-update settings): made fresh with explicit
// modes whatever the umask, and never reached through a symlink that
// someone planted under their names.
#ifndef DVX_FOUNDATION_WORKFILE_H
#define DVX_FOUNDATION_WORKFILE_H

#include <apr_file_io.h>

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
// when fs_work_dir_trust accepts it. 0 or an errno.
int fs_make_dirs_with_mode(const char *dir, unsigned mode);

// Makes the one directory path (its parent must be there) with mode, or
// takes the one already there when fs_work_dir_trust accepts it; never
// through a symlink under the name. *made (when not NULL) tells whether
// this call made it. 0 or an errno.
int fs_make_dir_trusted(const char *path, unsigned mode, bool *made);

// Whether the open directory fd may hold the updater's work: a directory of
// the running user's or root's that nobody else may write to, unless it is
// sticky (then nobody else may rename or remove what this user puts there).
// 0, ENOTDIR, EPERM (another user's) or EACCES (others may write to it).
int fs_work_dir_trust(int fd);

// Checks dir with fs_work_dir_trust and every directory above it with the
// same rule save that a group may write there (the administrator's), each
// opened without following a symlink under its name; a symlink on the way
// must be the running user's or root's, and the path it leads to is checked
// the same way, its last directory by the rule of the place the link holds.
// A missing tail is left to whoever makes it. 0 or the reason (above, or an
// errno of the walk); bad (bad_size bytes) gets the path up to the directory
// at fault.
int fs_check_work_path(const char *dir, char *bad, size_t bad_size);

// 0 when path can be read or is not there; EACCES or EPERM when it is there
// (or may be) but this user may not read it. State that a check reads and
// cannot is a failure to report, never a file that is missing.
int fs_read_denied(const char *path);

#endif
