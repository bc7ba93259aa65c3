// The files that steer the updater or that it writes as whoever runs it
// (the configuration, the logs): opened through a descriptor of their
// directory, never through a link under their name, and only when nobody
// but the running user or root can change them.
#ifndef DVX_FOUNDATION_OWNFILE_H
#define DVX_FOUNDATION_OWNFILE_H

#include <cstddef>

#include "foundation/workfile.h"

// Walks to the directory of path under FS_RULE_ADMIN, every directory from
// "/" checked; a link of root's or the user's is followed, the file's own
// name included (an administrator's /etc/dorvinax.conf -> site.conf), and
// another user's link is refused. True with *dir_fd (an O_PATH descriptor;
// the caller closes it) and name (NAME_MAX + 1 bytes), the name of the file
// in that directory; false with *verdict naming what is at fault and why.
bool fs_open_own_dir(const char *path, int *dir_fd, char *name, FsVerdict *verdict);

// Opens name in the directory dir_fd without following a link under it:
// flags are O_RDONLY, or O_WRONLY with O_CREAT, O_APPEND and O_TRUNC as
// wanted; mode is that of a new file. Only a file that fs_file_fault
// accepts under rule is used (O_TRUNC empties it only then); nothing but a
// regular file is waited for (a FIFO never blocks the open). shown names the
// file in *verdict. True with *fd (the caller closes it); false with
// *verdict.
bool fs_open_own_file_at(int dir_fd, const char *name, int flags, unsigned mode, FsFileRule rule,
                         const char *shown, int *fd, FsVerdict *verdict);

// Both: the directory of path, then the file in it. dir_fd may be NULL
// (the directory is closed again). True with *fd; false with *verdict.
bool fs_open_own_file(const char *path, int flags, unsigned mode, int *dir_fd, int *fd,
                      FsVerdict *verdict);

// Whether name in dir_fd is a file that fs_open_own_file_at would use under
// rule, and when fd is not -1, the very file fd holds open: only such a file
// is ever removed by its name.
bool fs_own_file_at_is(int dir_fd, const char *name, int fd, FsFileRule rule = FS_FILE_OWNER_ONLY);

// Whether the verdict refuses what is there (another user's, writable by
// others, a link, a second name ...), as against a file or directory that
// is missing or cannot be reached.
bool fs_verdict_refuses(const FsVerdict *verdict);

#endif
