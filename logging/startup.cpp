// Start-up and shutdown of the foundation.
#include "logging/startup.h"

#include <apr_general.h>

#include "logging/logtarget.h"
#include "logging/startup_int.h"
#include "logging/translate.h"

namespace {

// Kept for the shutdown, which undoes only what the start prepared.
uint64_t g_flags = 0;
bool g_initialized = false;

}  // namespace

int foundation_initialize(uint64_t flags, int *argc, const char *const **argv,
                          const char *const **env) {
    if (g_initialized) return 0;
    g_flags = flags;
    apr_status_t status = argc != nullptr ? apr_app_initialize(argc, argv, env) : apr_initialize();
    if (status != APR_SUCCESS) return status;
    if ((flags & FOUNDATION_WITH_LOGGER) != 0) {
        log_library_init();
        msgcat_translation_create();
    }
    g_initialized = true;
    return 0;
}

bool foundation_is_initialized(void) {
    return g_initialized;
}

void foundation_terminate(void) {
    // A second shutdown would unbalance the runtime's count of starts, and
    // the next start would then skip the runtime's set-up.
    if (!g_initialized) return;
    if ((g_flags & FOUNDATION_WITH_LOGGER) != 0) msgcat_translation_destroy();
    g_initialized = false;
    apr_terminate();
}

uint64_t foundation_start_flags(void) {
    return g_flags;
}
