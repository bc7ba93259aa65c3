// The system-log target: each text goes to syslog(3) under the target's source name.
#include <cerrno>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "logging/logtarget.h"
#include "logging/logtarget_int.h"

const LogTargetOps log_eventlog_ops = {
    .destroy = log_eventlog_destroy,
    .logf = log_target_log,
    .vlog = log_target_vlog,
    .vlog_always = log_target_vlog_always,
    .write = log_eventlog_write,
};

namespace {

// The system log keeps one identity per process, and keeps the very pointer
// it was given: the open identity is a copy of our own that lives until the
// next openlog or closelog, and one lock covers open, report and close.
std::mutex g_mutex;
char *g_ident = nullptr;
const LogTarget *g_owner = nullptr;  // the target whose source is open

void close_identity() {
    closelog();
    std::free(g_ident);
    g_ident = nullptr;
    g_owner = nullptr;
}

// 0, or 12 when the name cannot be copied.
int open_identity(const LogTarget *target) {
    const char *source = dstr_cstr(target->source);
    if (g_owner == target && g_ident != nullptr && std::strcmp(g_ident, source) == 0) return 0;
    char *ident = strdup(source);
    if (ident == nullptr) return ENOMEM;
    openlog(ident, LOG_PID, LOG_USER);
    std::free(g_ident);
    g_ident = ident;
    g_owner = target;
    return 0;
}

}  // namespace

int log_eventlog_priority(int32_t level) {
    switch (level) {
        case LOG_LEVEL_WARNING:
        case LOG_LEVEL_ALERT:
            return LOG_WARNING;
        case LOG_LEVEL_ERROR:
        case LOG_LEVEL_FATAL:
            return LOG_ERR;
        default:
            return LOG_INFO;
    }
}

int log_eventlog_new(LogTarget **out) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    auto *target = static_cast<LogTarget *>(std::calloc(1, sizeof(LogTarget)));
    if (target == nullptr) return ENOMEM;
    log_target_init(target);
    target->ops = &log_eventlog_ops;
    *out = target;
    return 0;
}

int log_eventlog_write(LogTarget *target, int32_t level, DynString text) {
    if (target == nullptr) return EINVAL;
    // The system log ends each record itself; a CR would show as a control.
    size_t length = dstr_length(text);
    const char *bytes = dstr_cstr(text);
    while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r')) --length;
    std::lock_guard<std::mutex> hold(g_mutex);
    int status = open_identity(target);
    if (status != 0) return status;
    syslog(log_eventlog_priority(level), "%.*s", static_cast<int>(length), bytes);
    if ((target->flags & LOG_KEEP_OPEN) == 0) close_identity();
    return 0;
}

int log_eventlog_destroy(LogTarget *target) {
    if (target == nullptr || target->ops != &log_eventlog_ops) return EINVAL;
    log_target_stop_async(target);
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        if (g_owner == target) close_identity();
    }
    log_target_release_head(target);
    if (target->heap_owned != 0) std::free(target);
    return 0;
}
