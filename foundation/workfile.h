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

// Makes dir and its missing parents, each new one with mode. 0 or an errno.
int fs_make_dirs_with_mode(const char *dir, unsigned mode);

// 0 when path can be read or is not there; EACCES or EPERM when it is there
// (or may be) but this user may not read it. State that a check reads and
// cannot is a failure to report, never a file that is missing.
int fs_read_denied(const char *path);

#endif
