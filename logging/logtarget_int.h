// Internals of the log targets: the type records, their operation tables and slots.
#ifndef DVX_LOGGING_LOGTARGET_INT_H
#define DVX_LOGGING_LOGTARGET_INT_H

#include <climits>
#include <cstdint>

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <apr_thread_rwlock.h>

#include "foundation/workfile.h"
#include "logging/logtarget.h"

// A log file; the rotating file is this record with its own table.
struct LogFileTarget {
    LogTarget head;
    apr_file_t *file;  // NULL while closed
    DynString path;
    uint8_t is_open;
    apr_pool_t *pool;             // child of the creator's pool: the lock and file_pool
    apr_pool_t *file_pool;        // the file is opened here; cleared at each close
    int64_t max_size;             // bytes, 0 = no limit
    apr_thread_rwlock_t *rwlock;  // exclusive for size test and rotation, shared for writes
    int32_t max_backups;          // 0 .. LOG_MAX_BACKUPS
    // The file's directory, held from the first open that found it
    // trustworthy to the destroy: every open, rotation and removal goes
    // through it. -1 until then.
    int dir_fd;
    // The log's name in dir_fd: the last part of path, or what an
    // administrator's link under that name leads to.
    char name[NAME_MAX + 1];
    FsVerdict verdict;  // why the last open failed; FS_FAULT_NONE after a good one
};

// Standard output or standard error.
struct LogConsoleTarget {
    LogTarget head;
    apr_pool_t *pool;
    apr_file_t *file;
};

// Two targets behind one.
struct LogTeeTarget {
    LogTarget head;
    LogTarget *first;   // owned
    LogTarget *second;  // owned
};

// One target behind a mutex.
struct LogLockTarget {
    LogTarget head;
    LogTarget *inner;  // owned
    apr_pool_t *pool;  // child of the creator's pool: holds the mutex
    apr_thread_mutex_t *mutex;
};

extern const LogTargetOps log_base_ops;
extern const LogTargetOps log_file_ops;
extern const LogTargetOps log_file_locked_ops;
extern const LogTargetOps log_stdout_ops;
extern const LogTargetOps log_stderr_ops;
extern const LogTargetOps log_tee_ops;
extern const LogTargetOps log_lock_ops;
extern const LogTargetOps log_null_ops;
extern const LogTargetOps log_eventlog_ops;

// File slots. log_file_write is the rotating file's write without lock and size test.
int log_file_destroy(LogTarget *target);
int log_file_write(LogTarget *target, int32_t level, DynString text);
int log_file_locked_destroy(LogTarget *target);
int log_file_locked_write(LogTarget *target, int32_t level, DynString text);

// Console slots.
int log_stdout_destroy(LogTarget *target);
int log_stderr_destroy(LogTarget *target);
int log_console_write(LogTarget *target, int32_t level, DynString text);

// The head's filters: category and enabled, and with the level as well.
bool log_target_passes_category(const LogTarget *target, int32_t category);
bool log_target_passes(const LogTarget *target, int32_t category, int32_t level);

// Hands a finished text to the writer thread of a target in asynchronous
// mode; the queue takes over the caller's reference. 0, or 12 with the text
// released.
int log_async_enqueue(LogTarget *target, int32_t level, DynString *text);

// Releases what the head holds (its source); the record stays.
void log_target_release_head(LogTarget *target);

// Tee slots: each entry goes to both inner targets through the same entry.
int log_tee_destroy(LogTarget *target);
int log_tee_log(LogTarget *target, int32_t category, int32_t level, const char *format, ...);
int log_tee_vlog(LogTarget *target, int32_t category, int32_t level, const char *format,
                 va_list args);
int log_tee_vlog_always(LogTarget *target, int32_t category, int32_t level, const char *format,
                        va_list args);

// Lock slots. Only vlog is guarded (logf reaches it through the base slot);
// vlog_always is the base slot and ends in the lock's own write, which writes nothing.
int log_lock_destroy(LogTarget *target);
int log_lock_vlog(LogTarget *target, int32_t category, int32_t level, const char *format,
                  va_list args);

// Null slot.
int log_null_destroy(LogTarget *target);

// System-log slots, and the syslog(3) priority of a level.
int log_eventlog_destroy(LogTarget *target);
int log_eventlog_write(LogTarget *target, int32_t level, DynString text);
int log_eventlog_priority(int32_t level);

// The name of backup i of a log file: the path itself for 0, else path.NNN.
DynString log_file_backup_name(DynString path, int32_t index);

#endif
