// The proxy the system would use for the console user: read once, then asked
// per URL scheme and host.
#ifndef DORVINAX_UPDATELIB_SYSTEMPROXY_H
#define DORVINAX_UPDATELIB_SYSTEMPROXY_H

#include <cstdint>

#include "foundation/dstring.h"

struct apr_pool_t;
struct Impersonation;
struct SystemProxy;

// Reads the proxy configuration (as the console user when acting as that user
// is possible, else as the own account) into a new SystemProxy on a child pool
// of parent. 0; UPD_ERR_ARGUMENT without out; UPD_ERR_MEMORY; otherwise the
// error of the step that failed.
int proxy_create(SystemProxy **out, Impersonation **holder, int32_t impersonation_mode,
                 apr_pool_t *parent);

// The proxy for a URL prefix (scheme, "//", host and optional port) in out,
// empty for a direct connection. 0; UPD_ERR_ARGUMENT without a SystemProxy or
// out.
int proxy_for_url(SystemProxy *proxy, DynString prefix, DynString *out);

// Releases everything and empties the slot; UPD_ERR_ARGUMENT for a missing or
// empty slot.
int proxy_destroy(SystemProxy **slot);

#endif
