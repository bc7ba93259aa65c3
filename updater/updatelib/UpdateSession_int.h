// Internals of the update session that tests reach: the seams for name
// lookup, the random choice and the retry pause, and the address-URL step.
#ifndef DORVINAX_UPDATELIB_UPDATESESSION_INT_H
#define DORVINAX_UPDATELIB_UPDATESESSION_INT_H

#include <cstddef>
#include <cstdint>

#include <apr_network_io.h>
#include <apr_pools.h>

#include "foundation/dstring.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession.h"

// Looks a host name up for one family with port 0 and no flags, as
// apr_sockaddr_info_get does. A status of 0 with no address counts as a
// failed lookup.
typedef apr_status_t (*SessionLookupFn)(apr_sockaddr_t **out, const char *host, apr_int32_t family,
                                        apr_pool_t *pool);
// Installs a lookup (NULL: the portable runtime's) and returns the previous one.
SessionLookupFn session_set_lookup_fn(SessionLookupFn fn);

// The random source of choice mode 2 (NULL: rand, seeded at session creation).
typedef int (*SessionRandomFn)(void);
SessionRandomFn session_set_random_fn(SessionRandomFn fn);

// The pause between download attempts, in seconds (NULL: sleeping for real).
typedef void (*SessionSleepFn)(int32_t seconds);
SessionSleepFn session_set_sleep_fn(SessionSleepFn fn);

// The address URL of one entry: the first occurrence of host behind the
// scheme and any credentials replaced by the numeric address, which for IPv6
// is put in square brackets unless the entry already has them. False, out
// unchanged, when host does not occur there.
bool session_address_url(DynString entry, DynString host, const char *address, bool ipv6,
                         DynString *out);

// The host text of an entry as the session keeps it: the host name (never
// the credentials before an '@') without an IPv6 zone, bracketed when it
// holds a colon, with ":port" when the entry names a port. is_url is cleared
// for a share or local path.
void session_entry_host(DynString entry, DynString *host_name, DynString *current_host,
                        uint8_t *is_url);

// The host's message callback and the user context that goes with every
// report of the session.
inline ReportFn session_report_fn(const UpdateSession *s) {
    return s->callbacks != nullptr && s->quiet == 0 ? s->callbacks->on_message : nullptr;
}
inline void *session_report_context(const UpdateSession *s) {
    return s->config != nullptr ? s->config->user_context : nullptr;
}

struct ExtProgSession;

// Sets up a program runner for this session: its reports and the host's
// output callback.
void session_program_runner(UpdateSession *s, ExtProgSession *runner);

// Failures on this machine (a directory or file that cannot be written): no
// other server can mend them, so the fail-over loops end with them at once
// instead of trying every server and blaming the last ("no server left").
// (A failed mirror copy, 559, is one too, but the module scan gives the
// same code to a version that does not parse: its caller tells them apart.)
inline bool session_failure_is_local(int status) {
    return status == UPD_ERR_DOWNLOAD_DIR || status == UPD_ERR_DIRECTORY ||
           status == UPD_ERR_INDEX_COPY || status == UPD_ERR_MEMORY;
}

// How many items of a loop over server data (modules, files, names) pass
// between two questions to the host.
inline constexpr size_t SESSION_POLL_EVERY = 256;

// Asks the host whether to go on, at every SESSION_POLL_EVERY-th item of a
// loop over server data: the host's interrupt is seen only through its
// callbacks, and such a loop can be long. 0 to go on; UPD_ERR_CANCELLED
// (message 31) when the host says stop.
int session_poll_cancel(UpdateSession *session, size_t item);

// Reports the message at error level with the code, and returns the code.
inline int session_fail(const UpdateSession *s, int32_t code, ReportId<0> message) {
    report_0(session_report_fn(s), REPORT_ERROR, code, message, session_report_context(s));
    return code;
}
inline int session_fail(const UpdateSession *s, int32_t code, ReportId<1> message,
                        const char *arg) {
    report_1(session_report_fn(s), REPORT_ERROR, code, message, session_report_context(s), arg);
    return code;
}

#endif
