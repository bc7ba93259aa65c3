// What the platform layer reads of /proc: small files, the fields of a
// process's stat line, and the list of processes.
#ifndef DVX_PLATFORM_PROCFS_H
#define DVX_PLATFORM_PROCFS_H

#include <cstddef>
#include <string>

// The limit of procfs_read_small_file when none is given.
inline constexpr size_t PROCFS_SMALL_FILE_MAX = 65536;

// At most max bytes of a small file (a /proc entry); empty when it cannot
// be opened or read.
std::string procfs_read_small_file(const std::string &path, size_t max = PROCFS_SMALL_FILE_MAX);

// The fields of /proc/<pid>/stat that the layer uses. A session (or group)
// whose leader lies outside this PID namespace reads as 0: a valid value.
struct ProcStat {
    char state;                // 'R', 'S', 'D', 'Z', ...
    long group;                // process group
    long session;              // session
    unsigned long long start;  // start time, clock ticks since boot
};

// Reads the stat line of process pid into *out. False when the process is
// gone or the line cannot be parsed (*out is then unspecified).
bool procfs_stat(long pid, ProcStat *out);

// Calls visit for every process in /proc with its id and its directory's
// name, until visit returns non-zero, which is then returned. 0 when every
// process was visited, or the errno value of failing to list /proc.
int procfs_list(void *context, int (*visit)(void *context, long pid, const char *name));

#endif
