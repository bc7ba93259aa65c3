// The program's own executable path and file access checks.
#ifndef DVX_PLATFORM_SYS_FS_H
#define DVX_PLATFORM_SYS_FS_H

#include <cstddef>

// Access modes of fs_access (the values callers already pass).
inline constexpr int FS_ACCESS_EXISTS = 0;
inline constexpr int FS_ACCESS_WRITE = 2;
inline constexpr int FS_ACCESS_READ = 4;
inline constexpr int FS_ACCESS_READ_WRITE = 6;

// 0 when the UTF-8 path exists (mode 0) and allows the access asked for;
// otherwise the errno of the check (ENOENT, ENOTDIR, EACCES, EROFS ...),
// never 0. 22 for a NULL path or an unknown mode.
int fs_access(const char *path, int mode);

// The full path of the running executable, snprintf-style: returns the
// length of the whole path (without NUL) and writes at most cap - 1 bytes
// and a NUL when cap > 0 (buf may be NULL when cap is 0). 0 when the path
// cannot be read; buf then holds the empty text.
size_t sys_module_path(char *buf, size_t cap);

#endif
