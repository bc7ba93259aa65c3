// The HTTP transport's record, its steps and the seams that tests use to
// resolve names to chosen addresses and to fix the address order.
#ifndef DORVINAX_UPDATELIB_HTTPTRANSPORT_INT_H
#define DORVINAX_UPDATELIB_HTTPTRANSPORT_INT_H

#include <cstdint>
#include <string_view>

#include <apr_file_io.h>
#include <apr_pools.h>
#include <curl/curl.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "updater/updatelib/HttpTransport.h"

struct Impersonation;
struct SystemProxy;

// What the write callback of the download handle works with.
struct HttpWriteRecord {
    apr_file_t *file;
    const UpdateConfig *config;
    ReportFn report;
    HttpProgressFn progress;
    void *progress_data;
    uint8_t abort;
    const char *path;       // destination, for messages
    uint64_t written;       // bytes handed to the file in this attempt
    int write_status;       // first write error of this attempt
    XferLimit limit;        // the request's bound on written
    uint8_t too_large;      // a block would have gone past the limit
    int64_t last_progress;  // xfer_clock_ms of the last call of progress
    // What the header callback works with.
    HttpTransport *transport;
    CURL *handle;
    DownloadSizeInfo *size;    // filled from "Content-Length:"; may be NULL
    uint8_t https_only;        // the request began with an HTTPS URL
    uint8_t redirect_refused;  // a redirect was refused; see refused_redirect
    uint64_t header_bytes;     // header lines received in this attempt
    uint8_t header_too_large;  // they went past HTTP_HEADER_LIMIT
    uint8_t headers_complete;  // the last header block has ended
};

// The most header bytes one answer (its redirects and interim answers
// included) may bring; an answer past it is not taken.
inline constexpr uint64_t HTTP_HEADER_LIMIT = 256 * 1024;

struct HttpTransport {
    CURL *download_handle;
    CURL *post_handle;            // only with sig_file_check
    DynString proxy_credentials;  // the proxy user; the password is never kept here
    curl_slist *download_headers;
    curl_slist *post_headers;
    curl_slist *resolve_list;
    HttpWriteRecord write;
    apr_pool_t *pool;
    apr_pool_t *request_pool;  // made on the first download, cleared after each
    const UpdateConfig *config;
    ReportFn report;
    HttpProgressFn progress;
    void *progress_data;
    int32_t auth_mask;
    int32_t ip_mode;
    StrArray *ipv4_addresses;
    StrArray *ipv6_addresses;
    DynString resolved_host;  // without brackets
    DynString resolved_port;
    StrArray *ca_files;
    DynString proxy_prefix;         // last URL prefix whose system proxy was looked up
    DynString system_proxy_answer;  // the system proxy that prefix gave; empty: direct
    Impersonation *impersonation;
    SystemProxy *system_proxy;
    const DynString *current_host;         // the session's server host, for "Host: "
    DynString refused_redirect;            // the target of the last redirect refused
    char download_error[CURL_ERROR_SIZE];  // libcurl's own text of a failure
    char post_error[CURL_ERROR_SIZE];
};

// Resolves host for one family (APR_INET or APR_INET6) and appends the
// numeric address texts to out in the resolver's order. 0 or the lookup's
// status.
typedef int (*HttpResolveFn)(const char *host, int family, StrArray *out);

// Installs the resolver (NULL: the system's) and returns the previous one.
HttpResolveFn http_set_resolver(HttpResolveFn resolver);

// Installs the random source of the address shuffle (NULL: rand) and returns
// the previous one.
typedef int (*HttpRandomFn)(void);
HttpRandomFn http_set_random(HttpRandomFn random);

// libcurl's "any" mask without the IE digest variant, or basic and digest by
// the bits of auth_type.
int32_t http_auth_mask(int32_t auth_type);

// The user context that reports of the transport carry.
void *http_report_context(const HttpTransport *transport);

// Reports through the transport's report function with the configuration's
// user context; as many arguments follow as the message takes, NULL ones
// sent as empty texts. Nothing without a report function.
template <typename Id, typename... Args>
void http_report(const HttpTransport *transport, int32_t level, int32_t code, Id message,
                 Args... args) {
    if (transport == nullptr || transport->report == nullptr) return;
    report_message(transport->report, level, code, message, http_report_context(transport),
                   (args != nullptr ? static_cast<const char *>(args) : "")...);
}

// Sets one option; a refusal is reported as message 4 with shown (the
// option's name unless given) and libcurl's text, level 4, code failure.
// Returns 0 or failure.
int http_setopt_long(const HttpTransport *transport, CURL *handle, CURLoption option,
                     const char *name, long value, int failure, const char *shown = nullptr);
int http_setopt_ptr(const HttpTransport *transport, CURL *handle, CURLoption option,
                    const char *name, const void *value, int failure, const char *shown = nullptr);

// Moves the handle to the next resolved address (IPv6 first in mode 2).
// 0; UPD_ERR_NO_ADDRESS when both lists are empty; UPD_ERR_DNS when libcurl
// refuses the list.
int http_use_next_address(HttpTransport *transport, int32_t handle);

// Performs the request on the handle, moving on to the next CA file after a
// certificate failure and to the next address after any other failure. The
// destination (or the reply text) is emptied before every further attempt.
// Returns 0 with libcurl's result in *result, or the failure of a fall-back
// step, or UPD_ERR_CANCELLED.
int http_perform_with_fallback(HttpTransport *transport, int32_t handle, DynString *reply,
                               size_t reply_start, CURLcode *result);

// Reports a libcurl result for url and returns the library's result.
int http_map_result(HttpTransport *transport, CURL *handle, CURLcode result, const char *url);

// The scheme, "//", host and port of a URL; empty without a path.
DynString http_url_prefix(DynString url);

// Looks up and sets the system proxy for the URL when it names another
// prefix than the last request. 0 or UPD_ERR_TRANSFER.
int http_set_proxy_for_url(HttpTransport *transport, CURL *handle, DynString url);

// Whether a redirect from the URL current to the Location value target may be
// followed: HTTP and HTTPS only, and only HTTPS when the request began with
// HTTPS; a refusal leaves the target in refused_redirect. A target on another
// host or port loses the custom "Host:" header, which names the first one.
bool http_allow_redirect(HttpTransport *transport, const char *current, std::string_view target);
// libcurl callbacks.
size_t http_watch_headers(char *data, size_t size, size_t count, void *record);
size_t http_write_to_file(char *data, size_t size, size_t count, void *record);
size_t http_append_to_string(char *data, size_t size, size_t count, void *reply);
size_t http_parse_content_length(char *data, size_t size, size_t count, void *size_info);
// The transfer-info callback of the download handle: asks the progress
// function with 0 bytes once XFER_POLL_INTERVAL_MS passed without a call.
int http_poll_progress(void *record, curl_off_t download_total, curl_off_t downloaded,
                       curl_off_t upload_total, curl_off_t uploaded);

#endif
