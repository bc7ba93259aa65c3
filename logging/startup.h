// Start-up and shutdown of the foundation: the portable runtime, the logger and the translation
// hook.
#ifndef DVX_LOGGING_STARTUP_H
#define DVX_LOGGING_STARTUP_H

#include <cstdint>

// Start flags.
inline constexpr uint64_t FOUNDATION_WITH_LOGGER = 1;  // prepare the logger and translation

// Starts the runtime once per process: with argc, as an application (the
// argument and environment vectors may be replaced by UTF-8 copies); without
// it, as a library. FOUNDATION_WITH_LOGGER also prepares the logger and the
// translation hook. While started, a further call returns 0 and keeps the
// first flags. 0, or the runtime's start status with nothing started.
int foundation_initialize(uint64_t flags, int *argc, const char *const **argv,
                          const char *const **env);

// True between a successful start and the shutdown.
bool foundation_is_initialized(void);

// Undoes the start; the library can be started again afterwards. Does nothing
// when it is not started, so the runtime's own count stays balanced.
void foundation_terminate(void);

#endif
