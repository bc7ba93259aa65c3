// What the local, share and unpack objects share: where a source text lies on
// this system, the output file that takes its final name only when complete,
// the block copy loop and error texts.
#ifndef DORVINAX_UPDATELIB_FILECOPY_INT_H
#define DORVINAX_UPDATELIB_FILECOPY_INT_H

#include <cstdint>

#include <apr_file_io.h>
#include <apr_pools.h>

#include "dvx_msgids.h"
#include "foundation/dstring.h"
#include "foundation/status.h"
#include "updater/updatelib/FileCopy.h"
#include "updater/updatelib/TransferLimits.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateResults.h"

// The directory that holds network shares: "\\server\share\rest" lies at
// $DORVINAX_SHARE_ROOT/server/share/rest.
inline constexpr const char *XFER_SHARE_ROOT_ENV = "DORVINAX_SHARE_ROOT";

// Block size when the settings give none.
inline constexpr uint64_t XFER_DEFAULT_BUFFER_SIZE = 16384;

// The local path a source text names: a share path under the share root, a
// drive path ("X:\rest" or "X:/rest") as "/rest", any other text where it
// stands; backslashes become slashes. 0; ENONET for a share path while the
// share root is not set (out is then unchanged).
int xfer_local_path(DynString source, DynString *out);

// The share root with its trailing slashes removed; false when the variable
// is unset or empty.
bool xfer_share_root(DynString *out);

// Opens the local path of a source for reading. The open never waits (a
// pipe without a writer would hold the run and its lock for ever), and
// only a regular file is taken: anything else is closed again and gives
// EINVAL with *not_regular set. 0 or the runtime's status; *file is NULL
// on failure.
apr_status_t xfer_source_open(apr_file_t **file, const char *path, apr_pool_t *pool,
                              bool *not_regular);

// The copy block size of the settings (the default for 0).
uint64_t xfer_buffer_size(const UpdateConfig *settings);

// An output file written under a temporary name beside its destination.
struct XferOutput {
    apr_file_t *file;
    char *temp_path;
};

// Makes a new file "<destination>.XXXXXX" (owner read and write) on pool.
// 0 or the runtime's status; out then holds no file.
apr_status_t xfer_output_open(XferOutput *out, const char *destination, apr_pool_t *pool);

// Closes the file and moves it over the destination. 0, or the status with
// *failed_message telling the step: MSG_WRITE_FAILED when closing failed,
// MSG_OPEN_FAILED when the destination could not be replaced. The temporary
// file is gone either way.
apr_status_t xfer_output_commit(XferOutput *out, const char *destination, apr_pool_t *pool,
                                MsgId<2> *failed_message);

// Closes and removes the temporary file; nothing when none is open.
void xfer_output_discard(XferOutput *out, apr_pool_t *pool);

// Outcome of xfer_copy_blocks.
enum XferCopyOutcome {
    XFER_COPY_DONE = 0,
    XFER_COPY_CANCELLED = 1,
    XFER_COPY_READ_FAILED = 2,
    XFER_COPY_WRITE_FAILED = 3,
    XFER_COPY_TOO_LARGE = 4,
};

// Reads full buffers until the end of the source, calling progress (when set)
// with every count read, the final one of end of file included (0 for a
// source that ends on a block boundary), and writing each block. A block that
// would take the copy past limit (NULL: none) is not written. The failing
// status goes to *status.
XferCopyOutcome xfer_copy_blocks(apr_file_t *source, apr_file_t *destination, char *buffer,
                                 apr_size_t size, XferProgressFn progress, void *progress_data,
                                 const XferLimit *limit, apr_status_t *status);

// The caller's limit of a copy request; none without a record.
XferLimit xfer_request_limit(const DownloadSizeInfo *size);

// The runtime's text of a status for a report; never NULL.
class XferErrText {
   public:
    explicit XferErrText(int status) { errtext_apr(&text_, status); }
    ~XferErrText() { errtext_free(&text_); }
    XferErrText(const XferErrText &) = delete;
    XferErrText &operator=(const XferErrText &) = delete;
    const char *c_str() const { return text_ != nullptr ? text_ : ""; }

   private:
    char *text_ = nullptr;
};

// Clears the pool in *slot, or makes it under parent. 0 or UPD_ERR_MEMORY.
int xfer_reset_pool(apr_pool_t **slot, apr_pool_t *parent);

// Makes a copying transport (FileTransport or ShareTransport) zeroed in a pool
// of its own under parent, with the fields both kinds share filled in.
// 0; UPD_ERR_ARGUMENT without out or settings; UPD_ERR_MEMORY.
template <class Transport>
int xfer_copy_transport_alloc(Transport **out, const UpdateConfig *settings, ReportFn report,
                              XferProgressFn progress, void *progress_data, apr_pool_t *parent) {
    if (out == nullptr || settings == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, parent) != APR_SUCCESS) return UPD_ERR_MEMORY;
    auto *t = static_cast<Transport *>(apr_pcalloc(pool, sizeof(Transport)));
    if (t == nullptr) {
        apr_pool_destroy(pool);
        return UPD_ERR_MEMORY;
    }
    t->settings = settings;
    t->report = report;
    t->progress = progress;
    t->progress_data = progress_data;
    t->pool = pool;
    *out = t;
    return 0;
}

#endif
