// The share transport: copies update files from network shares
// ("\\server\share\..."), connecting to each server with the configured
// account while acting as the console user.
#ifndef DORVINAX_UPDATELIB_SHARECOPY_H
#define DORVINAX_UPDATELIB_SHARECOPY_H

#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "updater/updatelib/FileCopy.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateReport.h"

struct DownloadSizeInfo;
struct Impersonation;

struct ShareTransport {
    const UpdateConfig *settings;  // not owned; buffer_size, username, password,
                                   // impersonation_mode and user_context are read
    ReportFn report;
    XferProgressFn progress;  // may be NULL
    void *progress_data;
    apr_pool_t *pool;
    apr_pool_t *request_pool;  // made on the first copy, cleared at the start of every later one
    DynString connected_name;  // server name of the current connection, empty at first
    uint8_t connected;
    Impersonation *impersonation;
};

// 0; UPD_ERR_ARGUMENT without out or settings; UPD_ERR_MEMORY.
int sharecopy_create(ShareTransport **out, const UpdateConfig *settings, ReportFn report,
                     XferProgressFn progress, void *progress_data, apr_pool_t *parent);

// Connects to the source's server when it is not the connected one, then
// copies as the local transport does (temporary file, renamed when complete);
// of size (may be NULL) only the limit is used, flags not at all. A failed,
// cancelled or oversized copy disconnects.
// 0; UPD_ERR_ARGUMENT; UPD_ERR_MEMORY; UPD_ERR_CANCELLED (no message);
// UPD_ERR_SHARE_COPY after message 113, or 0, 1 or 2, or the limit's
// message, at level 4.
int sharecopy_copy(ShareTransport *transport, DynString source, DynString destination,
                   DownloadSizeInfo *size, uint32_t flags);

// Cancels the current connection (the name stays until replaced or
// forgotten). 0; UPD_ERR_ARGUMENT without a transport.
int sharecopy_disconnect(ShareTransport *transport);

// Disconnects, releases the impersonation and the pools, empties the slot;
// UPD_ERR_ARGUMENT for a missing or empty slot.
int sharecopy_destroy(ShareTransport **slot);

#endif
