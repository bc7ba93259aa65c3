// The transfer object of an update session: tells the kind of a source
// (URL or path), makes the matching transport on first use and hands every
// download to it; keeps the current server host for the HTTP transport's own
// address resolution.
#ifndef DORVINAX_UPDATELIB_TRANSFERDISPATCHER_H
#define DORVINAX_UPDATELIB_TRANSFERDISPATCHER_H

#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "updater/updatelib/FileCopy.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateReport.h"

struct DownloadSizeInfo;

// The kind of a source text.
enum UrlKind {
    URL_KIND_NONE = 0,
    URL_KIND_HTTPS = 1,  // "https://..."
    URL_KIND_HTTP = 2,   // "http://..."
    URL_KIND_FTP = 3,    // "ftp://..."
    URL_KIND_SHARE = 4,  // "\\server\share\..." or "\rooted\on\the\current\drive"
    URL_KIND_LOCAL = 5,  // "X:\..." or "X:/...", and "/absolute/path"
};

// What the dispatcher holds of its transport. download and destroy are
// required; post is NULL for the copying transports.
struct TransportOps {
    int (*download)(void *transport, DynString source, DynString destination,
                    DownloadSizeInfo *size, uint32_t flags);
    int (*post)(void *transport, const char *url, DynString body, DynString *reply);
    int (*destroy)(void **slot);
};

struct TransferDispatcher {
    const UpdateConfig *settings;  // not owned
    ReportFn report;
    XferProgressFn progress;  // may be NULL
    void *transport;          // NULL until the first download or post
    const TransportOps *ops;
    void *progress_data;     // the update session, opaque here
    apr_pool_t *pool;        // the transports make theirs under it
    DynString current_host;  // "host" or "host:port", empty when not pinned
    int32_t ip_mode;         // 1 IPv4 only, 2 IPv6 and IPv4
    // The server name for the "Host" header: the session's current host, which
    // stays set when the session resolved the name itself and current_host is
    // empty. Defaults to current_host.
    const DynString *header_host;
};

// The kind of a source text (a UrlKind value); case-sensitive.
int32_t xfer_classify_url(DynString text);

// 0; UPD_ERR_ARGUMENT without out or config; UPD_ERR_MEMORY.
int xfer_create(TransferDispatcher **out, const UpdateConfig *config, ReportFn report,
                XferProgressFn progress, void *progress_data, apr_pool_t *parent, int32_t ip_mode);

// Fetches one file through the dispatcher's transport, which the first source
// fixes for the dispatcher's life. flags bit 0 asks the HTTP transport for a
// "Host" header naming the current server. The transport gets size's limit
// (none without size) narrowed to the free space of the destination's
// filesystem less XFER_FREE_SPACE_RESERVE; a file that goes past it is
// removed and reported with its bound. 0; UPD_ERR_ARGUMENT;
// UPD_ERR_URL_KIND (message 22) for a source of no known kind; the results of
// transport creation, of the host step and of the transport's download.
int xfer_download(TransferDispatcher *dispatcher, DynString source, DynString destination,
                  DownloadSizeInfo *size, uint32_t flags);

// Posts body to an "https://", "http://" or "ftp://" URL and appends the
// reply. Results as for xfer_download; UPD_ERR_URL_KIND also when the
// dispatcher's transport cannot post.
int xfer_post(TransferDispatcher *dispatcher, const char *url, DynString body, DynString *reply);

// Shares host as the current server host; an empty host changes nothing.
// 0; UPD_ERR_ARGUMENT without a dispatcher.
int xfer_set_host(TransferDispatcher *dispatcher, DynString host);
int xfer_clear_host(TransferDispatcher *dispatcher);

// Names the string the HTTP transport reads for the "Host" header; it must
// outlive the dispatcher. Takes effect for a transport made afterwards.
// 0; UPD_ERR_ARGUMENT without a dispatcher or string.
int xfer_set_header_host(TransferDispatcher *dispatcher, const DynString *host);

// Hands the current host, split into name and port (the kind's default port
// when it names none), to the HTTP transport's resolution for the handle
// (1 download, 2 post). Does nothing without a current host or an HTTP
// transport. 0 or the resolution's result; UPD_ERR_ARGUMENT for a host
// without port and a kind without default.
int xfer_apply_host(TransferDispatcher *dispatcher, int32_t kind, int32_t handle);

// Destroys the transport, the pool and the host string and empties the slot;
// UPD_ERR_ARGUMENT for a missing or empty slot.
int xfer_destroy(TransferDispatcher **slot);

#endif
