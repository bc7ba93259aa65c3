// Internals of the transfer dispatcher that tests reach: the host split and
// the resolution call of the host step.
#ifndef DORVINAX_UPDATELIB_TRANSFERDISPATCHER_INT_H
#define DORVINAX_UPDATELIB_TRANSFERDISPATCHER_INT_H

#include <cstdint>

#include "foundation/dstring.h"
#include "updater/updatelib/HttpTransport.h"

// Splits a current-host text at its last colon into name and port; a text
// without a port (no colon, or a bracketed IPv6 literal alone) gets the
// kind's default: 443 https, 80 http, 21 ftp, and an empty port otherwise.
void xfer_split_host(DynString host, int32_t kind, DynString *name, DynString *port);

// The resolution step the host step calls (http_set_resolve).
typedef int (*XferResolveFn)(HttpTransport *transport, int32_t handle, DynString host,
                             DynString port);

// Installs a resolution function (NULL: http_set_resolve) and returns the
// previous one.
XferResolveFn xfer_set_resolve_fn(XferResolveFn fn);

#endif
