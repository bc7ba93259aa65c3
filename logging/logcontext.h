// The program's log context: the message catalogue, the start-up log, the main log and the
// console targets, logging by message id or by format, and the collection of error texts.
#ifndef DVX_LOGGING_LOGCONTEXT_H
#define DVX_LOGGING_LOGCONTEXT_H

#include <cstdarg>
#include <cstdint>

#include <apr_pools.h>

#include "dvx_msgids.h"
#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "logging/layout.h"
#include "logging/logtarget.h"
#include "logging/msgcat.h"

// The layout of the log files unless the settings give another.
inline constexpr const char *LOG_DEFAULT_TEMPLATE =
    "${DAY}/${MONTH}/${YEAR} ${HOUR}:${MINUTE}:${SECOND} ${HOST} ${PROGRAM}[${PID}]: ${SOURCE}: "
    "${LEVEL}: ${MSG}";
inline constexpr const char *LOG_CONSOLE_TEMPLATE = "${MSG}";
inline constexpr uint32_t LOG_CONTEXT_BACKUPS = 9;

// Kept by reference for the context's life. The pointer fields point into the
// application's state and are read at each open, so the values current then
// apply; any of them may be NULL (off, zero or empty).
struct LogSettings {
    StrArray **error_list;     // where ERROR texts are collected
    uint8_t *quiet;            // non-zero: nothing is written to a named target
    uint8_t *log_append;       // non-zero: the main log is appended to, else overwritten
    uint8_t *log_rotate;       // non-zero: the main log is rotated when it is opened
    int64_t *log_file_size;    // size limit of the log files in bytes, 0 = none
    uint8_t *no_selfupdate;    // non-zero: no rotation at open
    DynString *log_template;   // layout of the main log; empty: LOG_DEFAULT_TEMPLATE
    DynString *log_file;       // main log path; empty: default_log_file, written back
    const char *message_file;  // the catalogue, e.g. "dorvinax_msg.dxr"
    const char *default_log_file;
    const char *startup_log_file;
    const char *source;  // source name of every target, e.g. "UPD"
    // Called for untargeted messages when set and the caller's flag is non-zero.
    void (*callback)(DynString *text, int flag, int level);
};

struct LogContext {
    LogSettings *settings;  // set last by log_init; NULL while not initialised
    MessageCatalogue *catalogue;
    apr_pool_t *pool;  // root pool: the main log and the console targets
    LogLayout *main_layout;
    LogLayout *startup_layout;
    LogLayout *console_layout;  // shared by both console targets
    DynArray *broadcast;        // targets of untargeted messages; not owning
    apr_pool_t *startup_pool;   // child of pool: the start-up log
    LogTarget *startup_target;
    LogTarget *stderr_target;  // written only when named
    LogTarget *stdout_target;  // written only when named
    LogTarget *main_target;
    uint8_t no_collect;  // non-zero stops the collection of ERROR texts
    DynString source;
};

// Results: 0; 22 a missing argument or a context not initialised; 12 no
// memory; otherwise the code named.

// The program's one context, used by the calls that take none.
LogContext *log_global_context(void);

// Initialises the context and loads the catalogue; a catalogue that cannot be
// loaded ends the process with status -1 (the reason on standard error).
int log_init(LogContext *context, LogSettings *settings);

// The start-up log (overwritten, UTF-16, on the broadcast list), and the
// console targets (written only when named). Each does nothing when its
// target is already open.
int log_open_startup(LogContext *context);
int log_open_stdout(LogContext *context);
int log_open_stderr(LogContext *context);

// The main log: makes its directory, checks that it can be written, applies
// append and rotation, and puts it on the broadcast list. -1 after logging
// message 9 (directory) or 0 (file), or the code of a failed step.
int log_open_main(LogContext *context);

// Destroys the start-up log; rc 0 (a good start) also deletes its file.
int log_close_startup(LogContext *context, int rc);

// Destroys every target, the layouts and the catalogue and clears the
// context. 22 when it holds nothing.
int log_shutdown(LogContext *context);

// Logs message id with its UTF-8 arguments, on the global context: to target,
// or with target NULL to every broadcast target (ERROR texts are then
// collected). A NULL or unconvertible argument logs nothing and gives its
// conversion code (22, 12 or 120080). code is not used.
//
// log_message0 to log_message4 take the message's name (MSG_<NAME>), whose
// type carries its argument count. log_message takes an id and a count known
// only at run time, for messages passed on from elsewhere.
int log_message(LogTarget *target, int flag, int level, int code, int32_t id, int count, ...);
int log_message0(LogTarget *target, int flag, int level, int code, MsgId<0> id);
int log_message1(LogTarget *target, int flag, int level, int code, MsgId<1> id, const char *a1);
int log_message2(LogTarget *target, int flag, int level, int code, MsgId<2> id, const char *a1,
                 const char *a2);
int log_message3(LogTarget *target, int flag, int level, int code, MsgId<3> id, const char *a1,
                 const char *a2, const char *a3);
int log_message4(LogTarget *target, int flag, int level, int code, MsgId<4> id, const char *a1,
                 const char *a2, const char *a3, const char *a4);

// The core of logging by id: args are UTF-16 texts ended by NULL. A failed
// lookup logs the empty text. The result of the last target written, 0 when none.
int log_message_wide(LogTarget *target, LogContext *context, int flag, int level, int code,
                     int32_t id, const char16_t *const *args);

// printf-style logging; the format carries its own line end and must be
// program text: text from a user or a server goes in as an argument of "%s".
int log_printf(LogTarget *target, int flag, int level, const char *format, ...);
int log_vprintf(LogTarget *target, LogContext *context, int flag, int level, const char *format,
                va_list args);
// An ERROR to every broadcast target of the global context.
int log_error_printf(const char *format, ...);

// The update library's messages: report types 2, 3, 4, 5 become INFO,
// WARNING, ERROR, FATAL, any other DEBUG (written nowhere).
int log_report_message(LogContext *context, int flag, int report_type, int code, int32_t id,
                       const char16_t *const *args);

#endif
