// Internals of the path and file-system helpers shared with their tests.
#ifndef DVX_FOUNDATION_PATHS_INT_H
#define DVX_FOUNDATION_PATHS_INT_H

#include <cstddef>
#include <string_view>

#include <apr_pools.h>
#include <apr_time.h>

#include "foundation/dstring.h"

// Directory removal retries: how often and how far apart.
inline constexpr int FS_REMOVE_RETRIES = 100;
inline constexpr apr_interval_time_t FS_REMOVE_PAUSE = 50 * 1000;

// Seam of the tree removal: tests replace the directory removal to make it
// refuse on purpose, and shorten the pause between retries.
struct FsRemoveSeam {
    // NULL (the default): through the descriptor of the directory above.
    apr_status_t (*dir_remove)(const char *path, apr_pool_t *pool);
    apr_interval_time_t pause;  // FS_REMOVE_PAUSE by default
};
extern FsRemoveSeam fs_remove_seam;

// The text of a handle as a view; empty for NULL.
inline std::string_view dstr_view(DynString s) {
    if (s == nullptr) return {};
    return std::string_view(dstr_cstr(s), dstr_length(s));
}

inline bool path_is_sep(char c) {
    return c == '\\' || c == '/';
}

// Replaces *s by the bytes (which may lie inside *s); false leaves *s as it was.
bool dstr_assign_view(DynString *s, std::string_view text);

#endif
