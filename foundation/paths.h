// Path parsing (PathInfo, drives, separators) and the file-system helpers:
// directory and file tests, directory listing, tree removal.
#ifndef DVX_FOUNDATION_PATHS_H
#define DVX_FOUNDATION_PATHS_H

#include <cstddef>
#include <cstdint>

#include <apr_file_info.h>
#include <apr_pools.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "sys/fs.h"

// Both separators are accepted on input; the one this layer adds is the
// native slash.
inline constexpr char PATH_NATIVE_SEP = '/';

// fs_remove_tree flag: a file whose deletion fails is passed over when it no
// longer exists.
inline constexpr uint32_t FS_REMOVE_IGNORE_VANISHED = 1u << 0;

// A path taken apart. Allocated by path_info_new, freed by path_info_destroy.
struct PathInfo {
    DynString drive;   // drive letter, UNC server or device, without the colon; empty when none
    StrArray *dirs;    // directory components, empty ones dropped
    DynString name;    // last component without its extension
    DynString ext;     // extension without its dot
    uint8_t relative;  // 1 when the directory part is empty or does not start with a separator
    uint8_t has_ext;   // 1 when the name had an extension dot, even with nothing after it
};

// Separators and simple tests.
DynString path_separators(void);  // "\\/"
bool path_ends_with_separator(DynString path);
// Appends the native separator unless the text already ends with one (an
// empty text becomes a single separator); non-zero when it ends with one after.
int path_add_separator(DynString *path);
// Index of the last separator at or before start (index 0 included);
// DSTR_NPOS for NULL or empty texts and for a start of DSTR_NPOS or at or
// beyond the length.
size_t path_last_separator(DynString path, size_t start);
// Splits off the drive (a letter and a colon at the start, "\\server" of a
// UNC path read as a drive, or a "\\.\" device with its drive letter); a
// colon anywhere else belongs to a name. Drive and rest may be NULL and are
// overwritten.
void path_split_drive(DynString path, DynString *drive, DynString *rest);

// File-system tests and access.
bool path_is_dir(DynString path);
bool path_is_file(DynString path);
// fs_access(path, mode) comes from sys/fs.h.
// The record's name, or its fname when the name is absent; NULL for NULL.
const char *fs_finfo_name(const apr_finfo_t *finfo);

// Directories. The filter keeps an entry when it returns non-zero; without a
// filter every entry is kept, "." and ".." included.
typedef int (*FsDirFilter)(const apr_finfo_t *finfo, void *user);
// 0 with *out a new StrArray (the caller's, arr_destroy) of the kept names;
// 22 for an empty path, a path that is not a directory or a NULL out; the APR
// status when the pool or the directory cannot be opened; 12 without memory.
int fs_dir_list(DynString dir, FsDirFilter filter, void *user, apr_pool_t *parent, StrArray **out);
// Removes the directory with everything in it, never following symbolic
// links out of it. 0 or the first failing status; 22 for a NULL or empty path
// or a NULL pool. A directory whose removal is refused while something is
// still busy in it is retried for up to five seconds.
int fs_remove_tree(DynString dir, apr_pool_t *pool, uint32_t flags);
// fs_remove_tree of the directory open as fd, named name in the directory
// open as parent_fd: nothing is reached by a path, so a name changed
// meanwhile cannot lead the removal elsewhere. 0 or the first failing status.
int fs_remove_tree_at(int parent_fd, const char *name, int fd, uint32_t flags);

// PathInfo.
// 0 with a new record parsed from the path (all parts empty for an empty
// path); 22 for a NULL out, 12 when the record cannot be allocated.
int path_info_new(PathInfo **out, DynString path);
void path_info_parse(PathInfo *info, DynString path);
void path_info_set(PathInfo *info, DynString drive, DynString dir_part, DynString name,
                   DynString ext, bool has_ext);
DynString path_info_name(const PathInfo *info);  // shared
void path_info_destroy(PathInfo **info);

#endif
