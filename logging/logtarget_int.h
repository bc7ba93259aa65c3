// Internals of the log targets: the type records, their operation tables and slots.
#ifndef DVX_LOGGING_LOGTARGET_INT_H
#define DVX_LOGGING_LOGTARGET_INT_H

#include <cstdint>

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_rwlock.h>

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
};

// Standard output or standard error.
struct LogConsoleTarget {
    LogTarget head;
    apr_pool_t *pool;
    apr_file_t *file;
};

extern const LogTargetOps log_base_ops;
extern const LogTargetOps log_file_ops;
extern const LogTargetOps log_file_locked_ops;
extern const LogTargetOps log_stdout_ops;
extern const LogTargetOps log_stderr_ops;

// File slots. log_file_write is the rotating file's write without lock and size test.
int log_file_destroy(LogTarget *target);
int log_file_write(LogTarget *target, int32_t level, DynString text);
int log_file_locked_destroy(LogTarget *target);
int log_file_locked_write(LogTarget *target, int32_t level, DynString text);

// Console slots.
int log_stdout_destroy(LogTarget *target);
int log_stderr_destroy(LogTarget *target);
int log_console_write(LogTarget *target, int32_t level, DynString text);

// The name of backup i of a log file: the path itself for 0, else path.NNN.
DynString log_file_backup_name(DynString path, int32_t index);

#endif
