// Log layouts: template parsing, line formatting and the values of the variables.
#include "logging/layout.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <apr_errno.h>

#include "foundation/dynarray.h"
#include "foundation/helpers.h"
#include "logging/layout_int.h"
#include "logging/logtarget.h"
#include "sys/format.h"

// find_kind walks these entries in order and matches a whole name without regard to case, so
// "${msg}" and "${MSG}" both pick LOG_VAR_MSG, while "${TZ}" never matches "TZOFFSET".
const LogLayoutVarName log_layout_var_names[LOG_VAR_COUNT] = {
    {"SOURCE", LOG_VAR_SOURCE},     {"LEVEL", LOG_VAR_LEVEL},     {"YEAR", LOG_VAR_YEAR},
    {"MONTH", LOG_VAR_MONTH},       {"DAY", LOG_VAR_DAY},         {"HOUR", LOG_VAR_HOUR},
    {"MINUTE", LOG_VAR_MINUTE},     {"SECOND", LOG_VAR_SECOND},   {"WEEKDAY", LOG_VAR_WEEKDAY},
    {"TZOFFSET", LOG_VAR_TZOFFSET}, {"TZ", LOG_VAR_TZ},           {"HOST", LOG_VAR_HOST},
    {"FULLHOST", LOG_VAR_FULLHOST}, {"PROGRAM", LOG_VAR_PROGRAM}, {"PID", LOG_VAR_PID},
    {"TID", LOG_VAR_TID},           {"MSG", LOG_VAR_MSG},         {"WINDATE", LOG_VAR_WINDATE},
    {"WINTIME", LOG_VAR_WINTIME},
};

// log_layout_new points each layout at this table, and it is through this table that an existing
// layout in a slot is destroyed before being replaced.
const LogLayoutOps log_layout_ops = {
    .format = log_layout_format,
    .destroy = log_layout_destroy,
};

namespace {

// Host-name buffers hold at most 1023 bytes and a NUL; longer names, from the system or from the
// resolver, are cut to that length.
constexpr size_t kHostNameSize = 1024;

// time gives -1 on failure, and log_layout_expand_var then appends nothing for every date and time
// variable.
time_t system_clock() {
    return time(nullptr);
}

// Gives 0 or the errno of the failure. Callers force the last byte to NUL themselves, because a
// truncated name may carry none.
int system_host_name(char *buffer, size_t size) {
    return gethostname(buffer, size) == 0 ? 0 : errno;
}

// Errors come back in APR's numbering: EAI_SYSTEM with a set errno gives that errno; any other
// getaddrinfo code is taken by absolute value and added to APR_OS_START_EAIERR, so a code of -2
// becomes APR_OS_START_EAIERR + 2.
int system_resolve(const char *name, DynString *official) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0) {
        if (rc == EAI_SYSTEM && errno != 0) return errno;
        return APR_OS_START_EAIERR + (rc < 0 ? -rc : rc);
    }
    // Mapped the same way as the errors above, this status stays in place when the lookup succeeds
    // but names no canonical host or an empty one.
    int status = APR_OS_START_EAIERR + (EAI_NONAME < 0 ? -EAI_NONAME : EAI_NONAME);
    if (found != nullptr && found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') {
        dstr_assign_cstr(official, found->ai_canonname);
        status = 0;
    }
    freeaddrinfo(found);
    return status;
}

// Each of these is replaced through its log_layout_set_* function, and a NULL passed there puts
// the system function back.
LogClockFn g_clock = system_clock;
LogHostNameFn g_host_name = system_host_name;
LogResolveFn g_resolver = system_resolve;

// Neither changes while the program runs, and every line of the default
// layout asks for both: each is fetched from the system once. A forked child
// sees another pid and fetches its own.
struct HostNameCache {
    // Guards both fields below, so that two threads formatting their first lines at once neither
    // fetch the name twice nor copy a half-written one.
    std::mutex lock;
    bool known = false;
    char name[kHostNameSize] = {};
};
HostNameCache g_host_cache;
// Zero means the pid has not been fetched in this process yet.
pid_t g_pid = 0;

pid_t cached_pid() {
    // The fork handler resets the cached pid in the child, so its next line fetches its own. If
    // registration failed, every call asks getpid.
    static const bool registered = pthread_atfork(nullptr, nullptr, [] { g_pid = 0; }) == 0;
    if (g_pid == 0 || !registered) g_pid = getpid();
    return g_pid;
}

// Pads only 0 to 9: a month of 7 gives "07" and 12 gives "12".
void append_two_digits(DynString *out, int value) {
    if (value >= 0 && value < 10) dstr_append_cstr(out, "0");
    log_append_decimal(value, out);
}

// strftime returns 0 when the text is empty or does not fit the 64 bytes; nothing is appended
// then.
void append_strftime(DynString *out, const char *format, const tm *local) {
    char buffer[64];
    size_t n = strftime(buffer, sizeof buffer, format, local);
    if (n > 0) dstr_append_bytes(out, buffer, n);
}

// The sign is taken from the offset and the hours from its magnitude, so an offset of minus half
// an hour still begins with "-" although its hour count is 0.
void append_tz_offset(DynString *out, const tm *local) {
    // The offset the conversion itself used: it is right in summer time too.
    long offset = local->tm_gmtoff;
    long magnitude = offset < 0 ? -offset : offset;
    char buffer[48];
    int n = sys_snprintf(buffer, sizeof buffer, "%s%d %d", offset < 0 ? "-" : "+",
                         static_cast<int>(magnitude / 3600), static_cast<int>(magnitude % 3600));
    if (n > 0) dstr_append_bytes(out, buffer, static_cast<size_t>(n));
}

// Fills buffer and returns false on failure. The system function's answer is cached after its
// first success, while a replaced function is asked on every call and its answer is never cached.
bool host_name(char (&buffer)[kHostNameSize]) {
    if (g_host_name != system_host_name) {
        // A seam answers for itself, every time.
        buffer[0] = '\0';
        if (g_host_name(buffer, kHostNameSize) != 0) return false;
        buffer[kHostNameSize - 1] = '\0';
        return true;
    }
    std::lock_guard<std::mutex> hold(g_host_cache.lock);
    if (!g_host_cache.known) {
        // A failure is not kept: the next line asks again.
        g_host_cache.name[0] = '\0';
        if (g_host_name(g_host_cache.name, kHostNameSize) != 0) {
            buffer[0] = '\0';
            return false;
        }
        g_host_cache.name[kHostNameSize - 1] = '\0';
        g_host_cache.known = true;
    }
    // The cached name is NUL-terminated within kHostNameSize, so the copy never overruns buffer.
    // It is made while the lock is still held.
    std::memcpy(buffer, g_host_cache.name, std::strlen(g_host_cache.name) + 1);
    return true;
}

// Only a name without a dot is sent to the resolver. When the host name cannot be had, nothing is
// appended; when the lookup fails or comes back empty, the short name is appended as it is.
void append_full_host(DynString *out) {
    char host[kHostNameSize];
    if (!host_name(host)) return;
    if (std::strchr(host, '.') == nullptr && host[0] != '\0') {
        DynString official = dstr_empty_block;
        if (log_host_lookup(host, &official) == 0 && !dstr_is_empty(official)) {
            size_t n = dstr_length(official);
            dstr_append_bytes(out, dstr_cstr(official), n < kHostNameSize ? n : kHostNameSize - 1);
            dstr_release(&official);
            return;
        }
        dstr_release(&official);
    }
    dstr_append_cstr(out, host);
}

// kinds and literals stay parallel, index for index, because log_layout_format reads the literal
// at the same index as its kind. If the literal push fails, the kind just pushed is removed again.
bool push_piece(LogLayout *layout, int32_t kind, DynString literal) {
    if (!arr_push(layout->kinds, &kind)) return false;
    if (arr_push(layout->literals, literal)) return true;
    arr_remove_at(layout->kinds, arr_count(layout->kinds) - 1);
    return false;
}

// Callers always pass a nonzero count, so an empty slice counts as a failure, just as a failed
// push does.
bool push_literal(LogLayout *layout, size_t from, size_t count) {
    DynString text = dstr_mid(layout->template_text, from, count);
    bool ok = !dstr_is_empty(text) && push_piece(layout, LOG_PIECE_LITERAL, text);
    dstr_release(&text);
    return ok;
}

// An unknown name comes back as LOG_PIECE_LITERAL. log_layout_parse then pushes nothing for it, so
// "${FOO}" vanishes from every line.
int32_t find_kind(DynString name) {
    for (const LogLayoutVarName &v : log_layout_var_names) {
        if (dstr_equals_nocase_cstr(name, v.name) == 0) return v.kind;
    }
    return LOG_PIECE_LITERAL;
}

}  // namespace

// Returns the previous function, which a caller can pass back to restore it; the setters below
// work the same way.
LogClockFn log_layout_set_clock(LogClockFn fn) {
    LogClockFn previous = g_clock;
    g_clock = fn != nullptr ? fn : system_clock;
    return previous;
}

LogHostNameFn log_layout_set_host_name(LogHostNameFn fn) {
    LogHostNameFn previous = g_host_name;
    g_host_name = fn != nullptr ? fn : system_host_name;
    return previous;
}

LogResolveFn log_layout_set_resolver(LogResolveFn fn) {
    LogResolveFn previous = g_resolver;
    g_resolver = fn != nullptr ? fn : system_resolve;
    return previous;
}

// Gives EINVAL for a NULL or empty name or a NULL output; otherwise it returns whatever the
// current resolver returns.
int log_host_lookup(const char *name, DynString *official) {
    if (name == nullptr || *name == '\0' || official == nullptr) return EINVAL;
    return g_resolver(name, official);
}

// Returns the count of characters appended, or 0 if formatting or appending failed; -42 appends
// "-42" and returns 3.
int log_append_decimal(int64_t value, DynString *out) {
    char buffer[32];
    int n = sys_snprintf(buffer, sizeof buffer, "%I64d", value);
    if (n <= 0 || !dstr_append_bytes(out, buffer, static_cast<size_t>(n))) return 0;
    return n;
}

// out is cleared first, so it stays empty when the path is unavailable. Otherwise it receives the
// text after the last '/' or '\\': "/opt/x/bin/dvx" gives "dvx".
void log_program_name(DynString *out) {
    if (out == nullptr) return;
    dstr_clear(out);
    DynString path = fs_module_path();
    const char *text = dstr_cstr(path);
    if (text != nullptr) {
        const char *name = text;
        for (const char *p = text; *p != '\0'; ++p) {
            if (*p == '/' || *p == '\\') name = p + 1;
        }
        if (*text != '\0') dstr_assign_cstr(out, name);
    }
    dstr_release(&path);
}

// Rebuilds the pieces from nothing. "[${LEVEL}] ${MSG}" gives literal "[", LEVEL, literal "] ",
// MSG. A "${" with no later "}" ends the scan, and everything from p on stays literal, so "a ${b"
// is one literal. Names are not trimmed, so "${ MSG }" is unknown.
bool log_layout_parse(LogLayout *layout) {
    if (layout == nullptr) return false;
    arr_clear(layout->kinds);
    arr_clear(layout->literals);
    DynString t = layout->template_text;
    const size_t length = dstr_length(t);
    size_t p = 0;
    while (p < length) {
        size_t open = dstr_find_cstr(t, p, "${");
        if (open == DSTR_NPOS) break;
        size_t close = dstr_find_char(t, open + 2, '}');
        if (close == DSTR_NPOS) break;
        // The text before "${" is pushed before the variable, which keeps the pieces in template
        // order.
        if (open > p && !push_literal(layout, p, open - p)) return false;
        DynString name = dstr_mid(t, open + 2, close - open - 2);
        int32_t kind = find_kind(name);
        dstr_release(&name);
        bool ok = true;
        // If the program name cannot be found now, the piece stays a variable, and the name is
        // looked up again for each line.
        if (kind == LOG_VAR_PROGRAM) {
            // Fixed for the life of the process: worked out once, here.
            DynString program = dstr_empty_block;
            log_program_name(&program);
            ok = dstr_is_empty(program) ? push_piece(layout, kind, dstr_empty_block)
                                        : push_piece(layout, LOG_PIECE_LITERAL, program);
            dstr_release(&program);
        } else if (kind != LOG_PIECE_LITERAL) {
            ok = push_piece(layout, kind, dstr_empty_block);
        }
        if (!ok) return false;
        p = close + 1;
    }
    // Here p reaches length only when the template ends right after a "}".
    return p >= length || push_literal(layout, p, length - p);
}

// The range check treats every kind numbered from LOG_VAR_YEAR to LOG_VAR_TZ as a time variable. A
// clock reading of -1, or a failed local conversion, makes every time variable append nothing.
void log_layout_expand_var(DynString *out, int32_t kind, DynString message, DynString source,
                           int32_t level, time_t now) {
    if (out == nullptr) return;
    tm local{};
    bool timed = kind >= LOG_VAR_YEAR && kind <= LOG_VAR_TZ;
    timed = timed || kind == LOG_VAR_WINDATE || kind == LOG_VAR_WINTIME;
    if (timed && (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr)) return;
    char buffer[64];
    switch (kind) {
        case LOG_VAR_SOURCE:
            dstr_append_str(out, source);
            break;
        case LOG_VAR_LEVEL:
            dstr_append_cstr(out, log_level_name(level));
            break;
        case LOG_VAR_YEAR:
            log_append_decimal(local.tm_year + 1900, out);
            break;
        case LOG_VAR_MONTH:
            append_two_digits(out, local.tm_mon + 1);
            break;
        case LOG_VAR_DAY:
            append_two_digits(out, local.tm_mday);
            break;
        case LOG_VAR_HOUR:
            append_two_digits(out, local.tm_hour);
            break;
        case LOG_VAR_MINUTE:
            append_two_digits(out, local.tm_min);
            break;
        case LOG_VAR_SECOND:
            append_two_digits(out, local.tm_sec);
            break;
        case LOG_VAR_WEEKDAY:
            append_strftime(out, "%A", &local);
            break;
        case LOG_VAR_TZOFFSET:
            append_tz_offset(out, &local);
            break;
        case LOG_VAR_TZ:
            append_strftime(out, "%Z", &local);
            break;
        case LOG_VAR_HOST: {
            char host[kHostNameSize];
            if (host_name(host)) dstr_append_cstr(out, host);
            break;
        }
        case LOG_VAR_FULLHOST:
            append_full_host(out);
            break;
        case LOG_VAR_PROGRAM: {
            DynString program = dstr_empty_block;
            log_program_name(&program);
            dstr_append_str(out, program);
            dstr_release(&program);
            break;
        }
        case LOG_VAR_PID:
            log_append_decimal(cached_pid(), out);
            break;
        case LOG_VAR_TID:
            log_append_decimal(gettid(), out);
            break;
        case LOG_VAR_MSG:
            dstr_append_str(out, message);
            break;
        case LOG_VAR_WINDATE:
            // The user's locale formats have no counterpart here: ISO 8601.
            if (sys_snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900,
                             local.tm_mon + 1, local.tm_mday) > 0) {
                dstr_append_cstr(out, buffer);
            }
            break;
        case LOG_VAR_WINTIME:
            if (sys_snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                             local.tm_sec) > 0) {
                dstr_append_cstr(out, buffer);
            }
            break;
        default:
            break;
    }
}

// A layout already in the slot is destroyed first, and the slot is cleared before anything is
// allocated, so a failed call leaves it NULL. A NULL template gives a layout with no pieces, and
// any failure, parsing included, returns ENOMEM.
int log_layout_new(LogLayout **slot, DynString template_text) {
    if (slot == nullptr) return EINVAL;
    if (*slot != nullptr) {
        (*slot)->ops->destroy(*slot);
        *slot = nullptr;
    }
    auto *layout = static_cast<LogLayout *>(std::calloc(1, sizeof(LogLayout)));
    if (layout == nullptr) return ENOMEM;
    layout->ops = &log_layout_ops;
    // Only a layout whose heap_owned is 1 is freed by log_layout_destroy; any other has its
    // members released but its struct kept.
    layout->heap_owned = 1;
    layout->template_text = template_text != nullptr ? dstr_share(template_text) : dstr_empty_block;
    layout->kinds = arr_new_values(sizeof(int32_t), 0);
    layout->literals = arr_str_new(0);
    if (layout->kinds == nullptr || layout->literals == nullptr || !log_layout_parse(layout)) {
        log_layout_destroy(layout);
        return ENOMEM;
    }
    *slot = layout;
    return 0;
}

void log_layout_destroy(LogLayout *layout) {
    if (layout == nullptr) return;
    arr_destroy(layout->kinds);
    arr_destroy(layout->literals);
    layout->kinds = nullptr;
    layout->literals = nullptr;
    dstr_release(&layout->template_text);
    if (layout->heap_owned == 1) std::free(layout);
}

// Returns an empty string for a NULL layout. Each variable is expanded against a single clock
// reading, taken once for the whole line.
DynString log_layout_format(LogLayout *layout, int32_t level, DynString message, DynString source) {
    DynString line = dstr_empty_block;
    if (layout == nullptr) return line;
    // One reading per line: reading per variable could date a line written
    // across midnight with one day and the other day's hour.
    const time_t now = g_clock();
    const size_t count = arr_count(layout->kinds);
    for (size_t i = 0; i < count; ++i) {
        const auto *kind = static_cast<const int32_t *>(arr_get(layout->kinds, i));
        // A null kind is skipped, so its index contributes nothing to the line.
        if (kind == nullptr) continue;
        if (*kind == LOG_PIECE_LITERAL) {
            dstr_append_str(&line, static_cast<DynString>(arr_get(layout->literals, i)));
        } else {
            log_layout_expand_var(&line, *kind, message, source, level, now);
        }
    }
    return line;
}
