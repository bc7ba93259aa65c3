// Unpacking of downloaded ".gz" files: the front object the session keeps
// and the gzip reader behind it.
#ifndef DORVINAX_UPDATELIB_DECOMPRESSOR_H
#define DORVINAX_UPDATELIB_DECOMPRESSOR_H

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "updater/updatelib/FileCopy.h"
#include "updater/updatelib/TransferLimits.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateReport.h"

struct GzUnpacker {
    const UpdateSettings *settings;  // not owned
    ReportFn report;
    void *report_context;  // the settings' user_context, taken at creation
    apr_pool_t *pool;
    apr_pool_t *call_pool;    // made on the first unpack, cleared at the end of every unpack
    XferProgressFn progress;  // asked with 0 bytes during a long unpack; may be NULL
    void *progress_data;
};

struct DigestOps;

// What the download step learns of an unpacked file while it is written, so
// that it need not read the file again: every byte goes into digest (when
// set), the first bytes into head. With in_place the data is written
// straight under the destination's name, which only a destination in the
// run's own download directory may ask: no other user can write there, and
// no earlier file there needs to survive a failed unpack.
struct UnpackTap {
    DigestOps *digest;  // fed with the unpacked bytes; may be NULL
    bool in_place;
    unsigned char head[4];
    size_t head_length;
};

typedef int (*UnpackFn)(GzUnpacker *unpacker, DynString source, DynString destination,
                        const XferLimit *limit, UnpackTap *tap);

struct Decompressor {
    const UpdateSettings *settings;  // not owned; its user_context goes into every report
    ReportFn report;
    GzUnpacker *unpacker;  // made on the first unpack
    UnpackFn unpack;       // gunzip_file once the unpacker exists
    apr_pool_t *pool;
    XferProgressFn progress;  // handed to the unpacker; may be NULL
    void *progress_data;
};

// 0; UPD_ERR_ARGUMENT without out or settings; UPD_ERR_MEMORY.
int xfer_unpacker_create(Decompressor **out, const UpdateSettings *settings, ReportFn report,
                         apr_pool_t *parent);

// Unpacks source, whose name must end in "gz", into destination. The data is
// written beside the destination under a temporary name that replaces the
// destination only when the whole stream was read: a failed unpack leaves
// the destination as it was. The unpacked data may not go past limit
// narrowed to the free space of the destination's filesystem less
// XFER_FREE_SPACE_RESERVE; an unpack that would is stopped, reported with its
// bound, and nothing of it is kept.
// 0; UPD_ERR_ARGUMENT; UPD_ERR_NOT_GZIP (message 14); UPD_ERR_UNPACK;
// UPD_ERR_MEMORY.
int xfer_unpack_bounded(Decompressor *decompressor, DynString source, DynString destination,
                        XferLimit limit);

// xfer_unpack_bounded for the download step, telling tap what it asks (see
// UnpackTap). A failed unpack in place removes what it wrote. The digest's
// update failing fails the unpack (UPD_ERR_UNPACK after message 13).
int xfer_unpack_tapped(Decompressor *decompressor, DynString source, DynString destination,
                       XferLimit limit, UnpackTap *tap);

// xfer_unpack_bounded without a limit of the caller's.
int xfer_unpack(Decompressor *decompressor, DynString source, DynString destination);

// Names the function an unpack asks, with 0 bytes, whether to go on: every
// XFER_POLL_INTERVAL_MS while it runs, so that a host can stop a long one.
// A non-zero answer ends the unpack with UPD_ERR_CANCELLED (no message) and
// keeps nothing. 0; UPD_ERR_ARGUMENT without a decompressor.
int xfer_unpacker_set_progress(Decompressor *decompressor, XferProgressFn progress,
                               void *progress_data);

// Destroys the unpacker and the pool and empties the slot; UPD_ERR_ARGUMENT
// for a missing or empty slot or an object without pool.
int xfer_unpacker_destroy(Decompressor **slot);

// The gzip reader. gunzip_file (limit may be NULL: no limit): 0;
// UPD_ERR_ARGUMENT; UPD_ERR_UNPACK after message 0, 1, 2, the limit's message
// and/or 13 at level 4; UPD_ERR_MEMORY; UPD_ERR_CANCELLED when the progress
// function answers non-zero.
int gunzip_create(GzUnpacker **out, const UpdateSettings *settings, ReportFn report,
                  apr_pool_t *parent);
int gunzip_file(GzUnpacker *unpacker, DynString source, DynString destination,
                const XferLimit *limit, UnpackTap *tap);
int gunzip_destroy(GzUnpacker **slot);

// A descriptor of the file opened read-only (not inherited by children);
// -1 with errno set when it cannot be opened.
int gunzip_open_source(const char *path);

#endif
