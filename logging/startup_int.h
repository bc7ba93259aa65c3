// Internals of the foundation start-up that tests reach.
#ifndef DVX_LOGGING_STARTUP_INT_H
#define DVX_LOGGING_STARTUP_INT_H

#include <cstdint>

// The flags kept from the last start for the shutdown.
uint64_t foundation_start_flags(void);

#endif
