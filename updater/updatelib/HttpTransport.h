// The transport for "https://", "http://" and "ftp://" sources: one libcurl
// easy handle for downloads into files (and one for JSON posts when detached
// signatures are checked), own address resolution with fall-back over the
// resolved addresses and over CA bundles, proxy and authentication.
#ifndef DORVINAX_UPDATELIB_HTTPTRANSPORT_H
#define DORVINAX_UPDATELIB_HTTPTRANSPORT_H

#include <cstddef>
#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "updater/updatelib/TransferLimits.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateReport.h"

struct HttpTransport;

// Called with the bytes just written to the destination and the progress
// data; a non-zero answer stops the transfer (UPD_ERR_CANCELLED).
typedef int (*HttpProgressFn)(uint64_t bytes, void *progress_data);

// Handles that http_set_resolve can pin to an address.
enum { HTTP_HANDLE_DOWNLOAD = 1, HTTP_HANDLE_POST = 2 };

// Flags of http_download.
enum { HTTP_FLAG_HOST_HEADER = 0x01 };  // add "Host: " and the current server host

// IP modes.
enum { HTTP_IP_V4 = 1, HTTP_IP_V6_AND_V4 = 2 };

// What a download request carries besides source and destination: the most
// bytes it may write, set by the caller, and the length the server announces,
// filled from a "Content-Length:" response header by the HTTP transport. The
// caller owns it and zeroes it first (a zeroed limit is none).
struct DownloadSizeInfo {
    uint64_t content_length;  // the announced length
    uint64_t expected_bytes;  // the same value, for the caller's progress arithmetic
    uint64_t length_known;    // 1 once a length was seen
    XferLimit limit;          // a download that would go past it stops and is removed
};

// Builds the transport and its download handle with every fixed option on a
// child pool of parent. config, report, progress_data and *current_host must
// outlive the transport; progress and current_host may be NULL.
//
// current_host points at the session's current server host string (a host
// name or address, optionally followed by ":" and a port; empty when the
// session resolved the server itself or a proxy is in use). It is read at
// every download with HTTP_FLAG_HOST_HEADER, so the owner may reassign the
// string between downloads; the dispatcher passes the address of its own
// current-host field.
//
// 0; UPD_ERR_ARGUMENT (out, config or parent missing); UPD_ERR_MEMORY;
// UPD_ERR_HTTP_SETUP; UPD_ERR_PINS. On failure nothing is left behind.
int http_transport_create(HttpTransport **out, const UpdateConfig *config, ReportFn report,
                          HttpProgressFn progress, void *progress_data, apr_pool_t *parent,
                          int32_t ip_mode, const DynString *current_host);

// Fetches url into the file at destination (created or truncated; there is
// no resume). size may be NULL. flags: HTTP_FLAG_HOST_HEADER. A body that
// goes past size's limit (announced or while it arrives) stops the transfer:
// the destination is removed, the bound reported, and the result is
// UPD_ERR_TRANSFER. While no byte arrives the progress function is asked
// with 0 bytes (every XFER_POLL_INTERVAL_MS, or as often as libcurl calls
// back), so that a stalled transfer stops at once when it answers non-zero.
// 0; UPD_ERR_ARGUMENT; UPD_ERR_MEMORY; UPD_ERR_TRANSFER; UPD_ERR_CONNECT;
// UPD_ERR_CANCELLED; UPD_ERR_DNS; UPD_ERR_NO_ADDRESS; UPD_ERR_HTTP_SETUP.
// Every failure but UPD_ERR_ARGUMENT and UPD_ERR_CANCELLED has been reported
// at level 4 with the result as code. After a failure the destination never
// holds a complete-looking copy of an earlier attempt followed by more data.
int http_download(HttpTransport *transport, DynString url, DynString destination,
                  DownloadSizeInfo *size, uint32_t flags);

// The most bytes a posted request's reply may hold; a longer one fails the
// post.
inline constexpr size_t HTTP_REPLY_LIMIT = 1024 * 1024;

// Posts body as JSON to url and appends the reply to *reply. Only usable when
// the configuration's sig_file_check made the post handle; else
// UPD_ERR_ARGUMENT. Results as for http_download.
int http_post_json(HttpTransport *transport, const char *url, DynString body, DynString *reply);

// Resolves host (a name or a numeric address; an IPv6 literal may stand in
// brackets) and pins the given handle (HTTP_HANDLE_DOWNLOAD or
// HTTP_HANDLE_POST) to the first of its addresses for host and port (decimal
// text). Nothing happens when host and port equal the last pair and a pin is
// in force. 0; UPD_ERR_ARGUMENT (no transport, empty host or port, unknown
// handle); UPD_ERR_NO_ADDRESS (the host has no address); UPD_ERR_DNS.
int http_set_resolve(HttpTransport *transport, int32_t handle, DynString host, DynString port);

// Releases everything and empties the slot; UPD_ERR_ARGUMENT for a missing or
// empty slot.
int http_transport_destroy(HttpTransport **slot);

#endif
