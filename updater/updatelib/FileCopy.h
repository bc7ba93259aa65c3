// The local transport: copies update files from a directory given by a drive
// path or an absolute path, block by block with progress and abort.
#ifndef DORVINAX_UPDATELIB_FILECOPY_H
#define DORVINAX_UPDATELIB_FILECOPY_H

#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateReport.h"

struct DownloadSizeInfo;

// Called by every transport with the bytes just transferred and the progress
// data; a non-zero answer stops the transfer (UPD_ERR_CANCELLED). The same
// shape as the HTTP transport's progress function.
typedef int (*XferProgressFn)(uint64_t bytes, void *progress_data);

struct FileTransport {
    const UpdateConfig *settings;  // not owned; buffer_size and user_context are read
    ReportFn report;
    XferProgressFn progress;  // may be NULL
    void *progress_data;
    apr_pool_t *pool;
    apr_pool_t *request_pool;  // made on the first copy, cleared at the start of every later one
};

// 0; UPD_ERR_ARGUMENT without out or settings; UPD_ERR_MEMORY.
int filecopy_create(FileTransport **out, const UpdateConfig *settings, ReportFn report,
                    XferProgressFn progress, void *progress_data, apr_pool_t *parent);

// Copies source to destination; of size (may be NULL) only the limit is
// used, flags not at all. The data goes to a temporary file beside the
// destination that replaces the destination only once complete: a failed,
// cancelled or oversized copy leaves the destination as it was.
// 0; UPD_ERR_ARGUMENT; UPD_ERR_MEMORY; UPD_ERR_CANCELLED (no message);
// UPD_ERR_FILE_COPY after message 0, 1 or 2, or the limit's message, at
// level 4.
int filecopy_copy(FileTransport *transport, DynString source, DynString destination,
                  DownloadSizeInfo *size, uint32_t flags);

// Destroys the pools and empties the slot; UPD_ERR_ARGUMENT for a missing or
// empty slot.
int filecopy_destroy(FileTransport **slot);

#endif
