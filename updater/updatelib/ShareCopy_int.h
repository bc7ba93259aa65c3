// The system side of share connections behind a table of functions, and the
// server name the share transport connects to.
#ifndef DORVINAX_UPDATELIB_SHARECOPY_INT_H
#define DORVINAX_UPDATELIB_SHARECOPY_INT_H

#include "foundation/dstring.h"

// Every slot is required. Names are "\\server" or "\directory"; user and
// password are NULL when not configured. Results are 0 or an errno value.
struct ShareConnector {
    int (*add_connection)(const char *remote_name, const char *password, const char *user);
    int (*cancel_connection)(const char *remote_name);
};

// The connector of this system: "\\server" is connected when
// $DORVINAX_SHARE_ROOT/server is a directory (ENONET without the variable),
// "\directory" when /directory is one. Credentials are not checked.
extern const ShareConnector sharecopy_system_connector;

// Installs a connector (NULL: the system's) and returns the previous one.
const ShareConnector *sharecopy_set_connector(const ShareConnector *connector);

// The source up to the first separator that stands at least two characters
// after its first backslash; empty when there is no such separator.
DynString sharecopy_server_name(DynString source);

#endif
