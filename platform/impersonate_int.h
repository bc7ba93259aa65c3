// The system side of impersonation behind a table of functions, so that the
// selection rules run the same over any provider.
#ifndef DVX_PLATFORM_IMPERSONATE_INT_H
#define DVX_PLATFORM_IMPERSONATE_INT_H

#include <cstddef>
#include <cstdint>

#include "foundation/dstring.h"
#include "platform/impersonate.h"

// process_account's result for an account without a name.
inline constexpr int IMPERSONATE_NONE_MAPPED = -1;

// Called for each process in listing order; a non-zero result stops the
// listing and is passed on.
typedef int (*ProcessVisitFn)(void *context, uint32_t process_id, const char *exe_path);

// Every slot is required.
struct ImpersonationProvider {
    // Lists the processes; 0 or an error.
    int (*list_processes)(void *context, ProcessVisitFn visit);
    // The user name of the console session; 0 or an error.
    int (*console_user)(DynString *user);
    // The account name a process runs as; 0, IMPERSONATE_NONE_MAPPED or an error.
    int (*process_account)(uint32_t process_id, DynString *account);
    // The session of a process; 0 or an error.
    int (*process_session_id)(uint32_t process_id, uint32_t *session_id);
    uint32_t (*current_process_id)(void);
    // Acts as the user of a process on the calling thread; 0 and the token, or an error.
    int (*impersonate_process)(uint32_t process_id, void **token);
    // Acts again as a token's user; 0 or an error.
    int (*apply_token)(void *token);
    // Drops the calling thread's impersonation.
    void (*revert_thread)(void);
    void (*close_token)(void *token);
};

// The provider of this system: processes from /proc; acting as another user
// is not possible.
extern const ImpersonationProvider impersonate_system_provider;

// Installs a provider (NULL: the system's) and returns the previous one.
const ImpersonationProvider *impersonate_set_provider(const ImpersonationProvider *provider);

// The first bytes of a UTF-8 name that fit into the given UTF-16 units,
// never cutting a character.
size_t impersonate_utf16_prefix(const char *name, size_t units);

#endif
