// Log targets: levels, the target operation table and head, the rotating log
// file, the console targets, the system-log target and the wrapping targets
// (tee, lock, null).
#ifndef DVX_LOGGING_LOGTARGET_H
#define DVX_LOGGING_LOGTARGET_H

#include <cstdarg>
#include <cstdint>

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include "foundation/dstring.h"
#include "foundation/workfile.h"
#include "logging/layout.h"

// Levels. 0 and 1 are both DEBUG; any value without a name prints UNDEFINED.
inline constexpr int32_t LOG_LEVEL_DEBUG = 0;
inline constexpr int32_t LOG_LEVEL_INFO = 2;
inline constexpr int32_t LOG_LEVEL_WARNING = 3;
inline constexpr int32_t LOG_LEVEL_ALERT = 4;
inline constexpr int32_t LOG_LEVEL_ERROR = 5;
inline constexpr int32_t LOG_LEVEL_FATAL = 6;
inline constexpr int32_t LOG_LEVEL_MAX = 10;

// Categories: a message passes when its bits share one with the target's mask.
inline constexpr int32_t LOG_CATEGORY_PROGRAM = 1;
inline constexpr int32_t LOG_CATEGORIES_DEFAULT = 0x0FFFFFFF;

// Target flags.
inline constexpr uint32_t LOG_KEEP_OPEN = 0x01;      // file stays open between writes
inline constexpr uint32_t LOG_OVERWRITE = 0x02;      // the first open truncates
inline constexpr uint32_t LOG_UTF16 = 0x04;          // UTF-16LE with a byte-order mark, else ANSI
inline constexpr uint32_t LOG_CRLF = 0x08;           // CR LF after the layout's output
inline constexpr uint32_t LOG_NO_CREATE = 0x10;      // a missing file is not created
inline constexpr uint32_t LOG_HIDE_CONTROLS = 0x20;  // with LOG_CRLF: bytes 1..31 become '#'

// Backups kept by a rotating file at most.
inline constexpr uint32_t LOG_MAX_BACKUPS = 999;

struct LogTarget;
struct LogQueue;

// Operations of a target type. Every slot but write must be set; a NULL write
// accepts the text and writes nothing (result 0). logf and vlog filter by
// category, level and enabled; vlog_always by category and enabled only.
// All return 0 or a status, 22 for a NULL target.
struct LogTargetOps {
    int (*destroy)(LogTarget *target);
    int (*logf)(LogTarget *target, int32_t category, int32_t level, const char *format, ...);
    int (*vlog)(LogTarget *target, int32_t category, int32_t level, const char *format,
                va_list args);
    int (*vlog_always)(LogTarget *target, int32_t category, int32_t level, const char *format,
                       va_list args);
    int (*write)(LogTarget *target, int32_t level, DynString text);
};

// The head every target starts with; a type's own part follows it. async,
// mutex, cond, thread, no_signal and queue belong to the asynchronous mode and
// are set only while its writer thread runs (log_target_start_async).
struct LogTarget {
    const LogTargetOps *ops;    // first, as in every instance behind a table
    int32_t min_level;          // messages below it are dropped; default 0
    int32_t categories;         // category mask; default LOG_CATEGORIES_DEFAULT
    uint32_t flags;             // LOG_* flags; default 0
    DynString source;           // source name for the layout; default "DX_Logger"
    LogLayout *layout;          // not owned; NULL writes the message alone
    uint8_t heap_owned;         // destroy frees the record
    uint8_t first_open;         // 1 until the file has been opened once
    uint8_t async;              // finished texts go to the queue, the writer writes them
    apr_thread_mutex_t *mutex;  // guards the queue
    apr_thread_cond_t *cond;    // wakes the writer
    uint8_t enabled;            // a disabled target passes nothing
    apr_thread_t *thread;       // the writer
    uint8_t no_signal;          // the writer is not woken per text: it looks at the queue itself
    LogQueue *queue;            // texts with their levels, oldest first
};

// The name of a level: DEBUG, INFO, WARNING, ALERT, ERROR, FATAL, MAX_LEVEL or UNDEFINED.
const char *log_level_name(int32_t level);

// Prepares the logger at foundation start-up. The operation tables are
// constant, so this has nothing left to fill; it may run any number of times.
void log_library_init(void);

// Head defaults: the base operations, level 0, the default mask, no flags,
// source "DX_Logger", no layout, enabled, first_open and heap_owned set.
// The head must not hold a source yet. 22 for NULL.
int log_target_init(LogTarget *target);

// Asynchronous mode: from now on the target's entries format and lay out each
// message on the caller's thread and queue the text; one writer thread hands
// the texts to the type's write slot in the order they were queued, so
// callers never wait for the output. Several threads may log to the target
// at once. With no_signal the callers do not wake the writer: it looks at
// the queue every LOG_ASYNC_POLL_MS milliseconds. A write slot's failure is
// not reported to anyone. 0 (also when the mode is already on), 22 for NULL,
// 12 no memory, else the status of the thread calls; on failure the target
// stays as it was.
inline constexpr int LOG_ASYNC_POLL_MS = 100;
int log_target_start_async(LogTarget *target, uint8_t no_signal);

// Ends the asynchronous mode: clears enabled, so the target passes nothing
// more, wakes the writer, waits until it has written everything queued and
// releases the queue, the thread and their lock. Every type's destroy calls
// it first; no other thread may use the target meanwhile. Nothing happens
// for NULL or a target without the mode.
void log_target_stop_async(LogTarget *target);

// Setters; 22 and nothing done for a NULL target.
int log_target_set_level(LogTarget *target, int32_t level);
int log_target_set_categories(LogTarget *target, int32_t categories);
int log_target_set_layout(LogTarget *target, LogLayout *layout);
int log_target_set_source(LogTarget *target, DynString source);  // shares the string
int log_target_add_flags(LogTarget *target, uint32_t flags);

// The base slots, for target types that filter and format the usual way.
int log_target_base_destroy(LogTarget *target);
int log_target_log(LogTarget *target, int32_t category, int32_t level, const char *format, ...);
int log_target_vlog(LogTarget *target, int32_t category, int32_t level, const char *format,
                    va_list args);
int log_target_vlog_always(LogTarget *target, int32_t category, int32_t level, const char *format,
                           va_list args);

// A rotating log file at path, not opened yet. max_size 0 means no limit;
// backups above LOG_MAX_BACKUPS are cut to it, 0 disables rotation. The
// target keeps a child pool of pool and must be destroyed before pool is.
// 22 for a NULL out or pool, 12 no memory, else the status of the lock.
int log_file_new(LogTarget **out, apr_pool_t *pool, DynString path, int64_t max_size,
                 uint32_t backups);

// Console targets over standard output and standard error (never closed by
// the target); text is written in the console's code page. 22, 12 or the APR status.
int log_stdout_new(LogTarget **out, apr_pool_t *pool);
int log_stderr_new(LogTarget **out, apr_pool_t *pool);

// Moves the file to numbered backups (path.001 is the newest) and reopens a
// fresh one. Does nothing without backups or for a target that is no file.
void log_file_rotate(LogTarget *target);

// Opens the file unless it is open: through a descriptor of its directory,
// never through another user's link under its name, and only a regular
// file of the running user's or root's with one name that nobody but its
// group may write, in a directory of theirs that not everybody may write
// unless it is sticky
// (otherwise nothing is created, emptied or written). 0, 22 for a target
// that is no file, EACCES for a file or directory that is refused, else the
// status of the failed call; log_file_verdict says which and why.
int log_file_open(LogTarget *target);

// Checks, without creating, emptying or writing anything, that the file can
// be opened as log_file_open would open it: the file when it is there, else
// that it can be made there. 0 or the status log_file_open would give. One
// exception: a regular file of another user under the name, in a directory
// that lets others make files (a group-writable log directory), is that
// user's, not this log: it is removed through the directory and the name is
// made afresh, never opened; *replaced_owner (when not NULL) then names its
// owner, and is -1 otherwise.
int log_file_check(LogTarget *target, long *replaced_owner = nullptr);

// Why the last open of a file target failed (fault FS_FAULT_NONE after a
// good one). False for a target that is no file.
bool log_file_verdict(const LogTarget *target, FsVerdict *verdict);

// Removes the file under its name when it is one the target would open (and
// the one it holds, when it holds one); anything else under the name stays.
// 0, or the status of what failed.
int log_file_remove(LogTarget *target);

// A target that hands every message to first and then, unless first returned
// non-zero, to second; its own head filters before either sees the message.
// It owns both and destroys them with itself. 22 when any argument is NULL,
// 12 no memory; on failure the caller keeps both targets.
int log_tee_new(LogTarget **out, LogTarget *first, LogTarget *second);

// A target that passes its vlog entry to inner under a mutex, so that a target
// that is not safe for threads can be shared by several. It owns inner and
// keeps a child pool of pool for the mutex: destroy it before pool. 22 when
// any argument is NULL, 12 no memory, else the status of the mutex; on
// failure the caller keeps inner.
int log_lock_new(LogTarget **out, apr_pool_t *pool, LogTarget *inner);

// A target that accepts every message and writes nothing. 22 or 12.
int log_null_new(LogTarget **out);

// A target that writes each text to the system log through syslog(3), with
// the target's source name as the identity and the process id: WARNING and
// ALERT as warnings, ERROR and FATAL as errors, every other level as
// information; line ends at the end of a text are left out. The identity is
// opened before each text and closed after it, unless LOG_KEEP_OPEN is set;
// the system log has one identity per process, so targets of different
// sources take turns. 22 or 12.
int log_eventlog_new(LogTarget **out);

#endif
