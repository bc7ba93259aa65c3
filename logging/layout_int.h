// Steps of the log layouts that tests reach, and the seams for the clock, the
// host name and the host lookup.
#ifndef DVX_LOGGING_LAYOUT_INT_H
#define DVX_LOGGING_LAYOUT_INT_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "foundation/dstring.h"
#include "logging/layout.h"

// A variable name of the template language and its kind.
struct LogLayoutVarName {
    const char *name;
    int32_t kind;
};
// The 19 names, in kind order.
extern const LogLayoutVarName log_layout_var_names[LOG_VAR_COUNT];

// Splits the layout's template into pieces. false when memory runs out.
bool log_layout_parse(LogLayout *layout);

// Appends the value of a variable. now is the line's clock reading; the date
// and time variables append nothing when it is (time_t)-1 or cannot be
// converted, and so does a host name or program name that cannot be had.
void log_layout_expand_var(DynString *out, int32_t kind, DynString message, DynString source,
                           int32_t level, time_t now);

// The running program's file name without its directory; empty when unknown.
void log_program_name(DynString *out);

// Appends value in decimal; the number of digits (and sign) appended.
int log_append_decimal(int64_t value, DynString *out);

// The official name of a host. 0 with *official set; 22 for an empty name;
// else the resolver's status (a getaddrinfo failure as APR_OS_START_EAIERR
// plus its code, EAI_SYSTEM as the errno).
int log_host_lookup(const char *name, DynString *official);

// Seams; NULL restores the system's own. Each returns the previous function.
typedef time_t (*LogClockFn)(void);
typedef int (*LogHostNameFn)(char *buffer, size_t size);  // 0 or an errno, like gethostname
typedef int (*LogResolveFn)(const char *name, DynString *official);
LogClockFn log_layout_set_clock(LogClockFn fn);
LogHostNameFn log_layout_set_host_name(LogHostNameFn fn);
LogResolveFn log_layout_set_resolver(LogResolveFn fn);

#endif
