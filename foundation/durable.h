// Durable file writes: every file that a later step or the next run relies on
// reaches the disk (file and directory flushed) before that step, and is put
// in place under its final name by one rename, so that a crash leaves either
// the old file or the new one whole. The steps that such a crash must survive
// are named to the test seams (dvx_test_crash_point).
#ifndef DVX_FOUNDATION_DURABLE_H
#define DVX_FOUNDATION_DURABLE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/testhooks.h"

// Suffix of the temporary name beside a file being placed.
inline constexpr const char *FS_DURABLE_PART_SUFFIX = ".dvx_part";

// The path of a file beside path whose name is path's name followed by
// suffix: that name where it fits in NAME_MAX bytes. A name too long for
// that (any legal name is up to NAME_MAX bytes) gives up its end instead:
// as much of its start as leaves room, "~", 16 hexadecimal digits that
// depend on the whole name, and the suffix, no longer than the name itself
// (so the path grows by nothing). The same path and suffix always give the
// same result, so a leftover can be found again from the name it stood for.
std::string fs_fitting_sibling(std::string_view path, std::string_view suffix);

// The temporary name beside a file being placed: fs_fitting_sibling with
// FS_DURABLE_PART_SUFFIX.
std::string fs_part_path(std::string_view path);

// The directory that holds path, by its text: what comes before the last
// '/', "/" for a name right below the root, "." for a name without one.
std::string fs_parent_of(std::string_view path);

// Flushes the file's data to disk. 0 or an errno value.
int fs_sync_file(const char *path);

// Flushes the directory holding path (its entry for path). 0 or an errno value.
int fs_sync_parent_dir(const char *path);

// Renames from to to (replacing to) and flushes both directories; from is
// flushed first, so to never names a file whose data is not on disk.
// 0 or an errno value.
int fs_durable_rename(const char *from, const char *to);

// Copies from to to through fs_part_path(to): the copy is flushed,
// renamed over to and the directory flushed. The temporary file is removed on
// failure. mode is the new file's permission bits. 0 or an errno value.
int fs_durable_copy(const char *from, const char *to, unsigned mode);

// Whether both paths name readable files of the same size and bytes: a
// durable copy between them would change nothing. 1 or 0.
int fs_same_content(const char *a, const char *b);

// fs_same_content of two open files, read from their start: 1 when both
// are regular files of the same size and bytes, 0 otherwise.
int fs_same_content_fd(int a, int b);

// Copies from to to through fs_part_path(to) and renames it over
// to without flushing anything: a crash never leaves a partial file under
// the name, but the new content may not survive a power cut. For files whose
// placing a journal can undo until fs_sync_filesystem has run. 0 or an errno.
int fs_copy_replace(const char *from, const char *to, unsigned mode);

// fs_copy_replace from an open file, read from where it stands: the bytes
// placed are those of the file that was checked, whatever its name names
// by now. 0 or an errno.
int fs_copy_replace_fd(int from_fd, const char *to, unsigned mode);

// fs_durable_copy from an open file, as fs_copy_replace_fd reads it.
int fs_durable_copy_fd(int from_fd, const char *to, unsigned mode);

// Flushes the directory dir_fd holds (a descriptor opened with O_PATH will
// do). 0 or an errno value.
int fs_sync_dir(int dir_fd);

// Copies what is left to read of from_fd into the entry name of the
// directory dir_fd holds (O_PATH will do), every step relative to that
// descriptor: the part name beside it is made with O_EXCL|O_NOFOLLOW (a
// leftover there is removed first, a link there is never written through),
// filled, given mode, and renamed over name with renameat. durable flushes
// the file before the rename and the directory after. The part file goes on
// failure. 0 or an errno value.
int fs_copy_into(int from_fd, int dir_fd, const char *name, unsigned mode, bool durable);

// Removes the entry name (not a directory) of the directory dir_fd holds;
// durable flushes the directory. A missing entry is success.
int fs_remove_at(int dir_fd, const char *name, bool durable);

// Flushes everything written to the filesystem that holds path (a file or
// a directory): one barrier for many files placed by fs_copy_replace or
// renamed without a flush. 0 or an errno value.
int fs_sync_filesystem(const char *path);

// Writes the bytes as the whole content of path the same way. 0 or an errno.
int fs_durable_write(const char *path, const void *data, size_t length, unsigned mode);

// Removes path and flushes its directory; a missing file is success.
int fs_durable_remove(const char *path);

#endif
