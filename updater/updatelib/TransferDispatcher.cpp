// The transfer dispatcher: source kinds, the one transport per dispatcher and
// the host step that pins HTTP requests to the session's current server.
#include "updater/updatelib/TransferDispatcher.h"

#include <string>
#include <string_view>

#include "foundation/holders.h"
#include "updater/updatelib/HttpTransport.h"
#include "updater/updatelib/ShareCopy.h"
#include "updater/updatelib/TransferDispatcher_int.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx::view;

// The resolution function that every dispatcher's xfer_apply_host calls; xfer_set_resolve_fn
// replaces it for all dispatchers, and NULL restores http_set_resolve.
XferResolveFn g_resolve = http_set_resolve;

// Each adapter casts void* back to the type its create made; the dispatcher sets transport and ops
// together, so each op only sees its own type.
int http_download_op(void *t, DynString source, DynString destination, DownloadSizeInfo *size,
                     uint32_t flags) {
    return http_download(static_cast<HttpTransport *>(t), source, destination, size, flags);
}
int http_post_op(void *t, const char *url, DynString body, DynString *reply) {
    return http_post_json(static_cast<HttpTransport *>(t), url, body, reply);
}
// The typed destroy works on a typed copy of the slot, and what it leaves there is written back,
// so the dispatcher's slot ends as the destroy left it.
int http_destroy_op(void **slot) {
    auto *t = static_cast<HttpTransport *>(*slot);
    int status = http_transport_destroy(&t);
    *slot = t;
    return status;
}

int share_download_op(void *t, DynString source, DynString destination, DownloadSizeInfo *size,
                      uint32_t flags) {
    return sharecopy_copy(static_cast<ShareTransport *>(t), source, destination, size, flags);
}
int share_destroy_op(void **slot) {
    auto *t = static_cast<ShareTransport *>(*slot);
    int status = sharecopy_destroy(&t);
    *slot = t;
    return status;
}

int file_download_op(void *t, DynString source, DynString destination, DownloadSizeInfo *size,
                     uint32_t flags) {
    return filecopy_copy(static_cast<FileTransport *>(t), source, destination, size, flags);
}
int file_destroy_op(void **slot) {
    auto *t = static_cast<FileTransport *>(*slot);
    int status = filecopy_destroy(&t);
    *slot = t;
    return status;
}

// xfer_download and xfer_apply_host tell an HTTP transport by comparing ops with this table's
// address.
const TransportOps kHttpOps = {
    .download = http_download_op,
    .post = http_post_op,
    .destroy = http_destroy_op,
};

// The copying transports cannot post.
const TransportOps kShareOps = {
    .download = share_download_op,
    .post = nullptr,
    .destroy = share_destroy_op,
};

const TransportOps kFileOps = {
    .download = file_download_op,
    .post = nullptr,
    .destroy = file_destroy_op,
};

bool is_http_kind(int32_t kind) {
    return kind == URL_KIND_HTTPS || kind == URL_KIND_HTTP || kind == URL_KIND_FTP;
}

int report_url_kind(const TransferDispatcher *d, const char *source) {
    report_1(d->report, REPORT_ERROR, UPD_ERR_URL_KIND, MSG_URL_KIND, d->settings->user_context,
             source);
    return UPD_ERR_URL_KIND;
}

// A source of no kind without a scheme is a relative path: saying so sends
// the administrator to the fix, where the kind of the list's first server
// has nothing to do with it.
int report_no_kind(const TransferDispatcher *d, const char *source) {
    if (std::string_view(source).find("://") == std::string_view::npos) {
        report_1(d->report, REPORT_ERROR, UPD_ERR_URL_KIND, MSG_URL_RELATIVE,
                 d->settings->user_context, source);
        return UPD_ERR_URL_KIND;
    }
    return report_url_kind(d, source);
}

int make_http_transport(TransferDispatcher *d) {
    HttpTransport *t = nullptr;
    // The transport gets the header_host pointer now, which is why xfer_set_header_host reaches
    // only a transport made later. On failure d is left as it was, so the next call tries again.
    int status = http_transport_create(&t, d->settings, d->report, d->progress, d->progress_data,
                                       d->pool, d->ip_mode, d->header_host);
    if (status != 0) return status;
    d->transport = t;
    d->ops = &kHttpOps;
    return 0;
}

int make_copy_transport(TransferDispatcher *d, int32_t kind) {
    int status;
    // Every copy kind other than a share, that is URL_KIND_LOCAL, gets the file transport.
    if (kind == URL_KIND_SHARE) {
        ShareTransport *t = nullptr;
        status =
            sharecopy_create(&t, d->settings, d->report, d->progress, d->progress_data, d->pool);
        d->transport = t;
        d->ops = &kShareOps;
    } else {
        FileTransport *t = nullptr;
        status =
            filecopy_create(&t, d->settings, d->report, d->progress, d->progress_data, d->pool);
        d->transport = t;
        d->ops = &kFileOps;
    }
    // On failure both fields go back to NULL, so the next call tries to create again and
    // release_dispatcher does not call destroy on a failed transport.
    if (status != 0) {
        d->transport = nullptr;
        d->ops = nullptr;
    }
    return status;
}

// Runs before the pool's children go, so the transport is released while its
// own pool still exists, whether the dispatcher or its creator's pool is
// destroyed.
apr_status_t release_dispatcher(void *data) {
    auto *d = static_cast<TransferDispatcher *>(data);
    if (d->transport != nullptr) d->ops->destroy(&d->transport);
    d->transport = nullptr;
    dstr_release(&d->current_host);
    return APR_SUCCESS;
}

}  // namespace

int32_t xfer_classify_url(DynString text) {
    std::string_view s = view(text);
    if (s.starts_with("https://")) return URL_KIND_HTTPS;
    if (s.starts_with("http://")) return URL_KIND_HTTP;
    if (s.starts_with("ftp://")) return URL_KIND_FTP;
    if (s.find(":\\") == 1 || s.find(":/") == 1) return URL_KIND_LOCAL;
    // Here a path rooted at "/" names a local directory too.
    if (s.starts_with('/')) return URL_KIND_LOCAL;
    // A leading backslash covers both "\\server\share" and a directory rooted on the current
    // drive.
    if (s.find('\\') == 0) return URL_KIND_SHARE;
    return URL_KIND_NONE;
}

void xfer_split_host(DynString host, int32_t kind, DynString *name, DynString *port) {
    std::string_view s = view(host);
    std::string_view port_text;
    // Examples: "srv:8080" gives srv and 8080; "[fe80::1]" stays whole as the name, its last colon
    // standing before the bracket; "[fe80::1]:8443" gives "[fe80::1]" and 8443, brackets kept.
    size_t colon = s.rfind(':');
    // "[v6::literal]" alone has colons but no port.
    size_t bracket = s.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || bracket < colon)) {
        port_text = s.substr(colon + 1);
        s = s.substr(0, colon);
    }
    // A missing or empty port takes the kind's default; share, local and no kind have none,
    // leaving port empty.
    if (port_text.empty()) {
        port_text = kind == URL_KIND_HTTPS  ? "443"
                    : kind == URL_KIND_HTTP ? "80"
                    : kind == URL_KIND_FTP  ? "21"
                                            : "";
    }
    dstr_assign_cstr(name, std::string(s).c_str());
    dstr_assign_cstr(port, std::string(port_text).c_str());
}

XferResolveFn xfer_set_resolve_fn(XferResolveFn fn) {
    XferResolveFn previous = g_resolve;
    g_resolve = fn != nullptr ? fn : http_set_resolve;
    return previous;
}

int xfer_create(TransferDispatcher **out, const UpdateConfig *config, ReportFn report,
                XferProgressFn progress, void *progress_data, apr_pool_t *parent, int32_t ip_mode) {
    // No transport is made here; apr_pcalloc leaves transport and ops NULL until the first
    // download or post.
    if (out == nullptr || config == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, parent) != APR_SUCCESS) return UPD_ERR_MEMORY;
    auto *d = static_cast<TransferDispatcher *>(apr_pcalloc(pool, sizeof(TransferDispatcher)));
    if (d == nullptr) {
        apr_pool_destroy(pool);
        return UPD_ERR_MEMORY;
    }
    d->settings = config;
    d->report = report;
    d->progress = progress;
    d->progress_data = progress_data;
    d->pool = pool;
    d->current_host = dstr_empty_block;
    // By default the Host header reads the dispatcher's own current_host, so the pointer lives
    // exactly as long as the dispatcher.
    d->header_host = &d->current_host;
    d->ip_mode = ip_mode;
    apr_pool_pre_cleanup_register(pool, d, release_dispatcher);
    *out = d;
    return 0;
}

int xfer_download(TransferDispatcher *d, DynString source, DynString destination,
                  DownloadSizeInfo *size, uint32_t flags) {
    if (d == nullptr || dstr_is_empty(source) || dstr_is_empty(destination)) {
        return UPD_ERR_ARGUMENT;
    }
    int32_t kind = xfer_classify_url(source);
    // A source of no kind is refused before any transport exists, so it never fixes the transport.
    if (kind == URL_KIND_NONE) return report_no_kind(d, dstr_cstr(source));
    if (d->transport == nullptr) {
        int status = is_http_kind(kind) ? make_http_transport(d) : make_copy_transport(d, kind);
        if (status != 0) return status;
    } else if (is_http_kind(kind) != (d->ops == &kHttpOps)) {
        // The first source made the one transport of the session: a URL
        // after a directory (or the reverse) cannot go through it.
        return report_url_kind(d, dstr_cstr(source));
    }
    if (is_http_kind(kind)) {
        // The host step runs before every HTTP download, so a host set by xfer_set_host since the
        // last call reaches the transport; its failure stops the download.
        int status = xfer_apply_host(d, kind, HTTP_HANDLE_DOWNLOAD);
        if (status != 0) return status;
    }
    // Every transfer, bounded by its caller or not, stops before it fills
    // the disk it writes to. The caller's record keeps the caller's limit.
    DownloadSizeInfo request = size != nullptr ? *size : DownloadSizeInfo{};
    xfer_limit_to_free_space(&request.limit, dstr_cstr(destination));
    int status = d->ops->download(d->transport, source, destination, &request, flags);
    if (size != nullptr) {
        size->content_length = request.content_length;
        size->expected_bytes = request.expected_bytes;
        size->length_known = request.length_known;
    }
    return status;
}

int xfer_post(TransferDispatcher *d, const char *url, DynString body, DynString *reply) {
    if (d == nullptr || url == nullptr || *url == '\0' || dstr_is_empty(body) || reply == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    // xfer_classify_url takes a DynString, so the URL is wrapped for the check and released at
    // once.
    DynString text = dstr_new_cstr(url);
    int32_t kind = xfer_classify_url(text);
    dstr_release(&text);
    if (!is_http_kind(kind)) return report_url_kind(d, url);
    // A post as first use fixes the session's transport as HTTP.
    if (d->transport == nullptr) {
        int status = make_http_transport(d);
        if (status != 0) return status;
    }
    // post is NULL only when an earlier download made a copying transport.
    if (d->ops->post == nullptr) return report_url_kind(d, url);
    int status = xfer_apply_host(d, kind, HTTP_HANDLE_POST);
    if (status != 0) return status;
    return d->ops->post(d->transport, url, body, reply);
}

int xfer_set_host(TransferDispatcher *d, DynString host) {
    if (d == nullptr) return UPD_ERR_ARGUMENT;
    // An empty host keeps the previous one; only xfer_clear_host empties it.
    if (!dstr_is_empty(host)) dstr_assign_share(&d->current_host, host);
    return 0;
}

int xfer_set_header_host(TransferDispatcher *d, const DynString *host) {
    if (d == nullptr || host == nullptr) return UPD_ERR_ARGUMENT;
    d->header_host = host;
    return 0;
}

int xfer_clear_host(TransferDispatcher *d) {
    if (d == nullptr) return UPD_ERR_ARGUMENT;
    dstr_release(&d->current_host);
    return 0;
}

int xfer_apply_host(TransferDispatcher *d, int32_t kind, int32_t handle) {
    if (d == nullptr) return UPD_ERR_ARGUMENT;
    // Returns 0 with nothing pinned or when the transport is not HTTP, including before any
    // transport exists.
    if (dstr_is_empty(d->current_host) || d->ops != &kHttpOps) return 0;
    DynString name = dstr_empty_block;
    DynString port = dstr_empty_block;
    // Example: current host "mirror:8080" with kind HTTPS and handle 1 calls g_resolve with
    // "mirror" and "8080"; "mirror" alone would use "443".
    xfer_split_host(d->current_host, kind, &name, &port);
    // An empty port means a kind with no default and no port in the host; the resolver is not
    // called then.
    int status = dstr_is_empty(port)
                     ? UPD_ERR_ARGUMENT
                     : g_resolve(static_cast<HttpTransport *>(d->transport), handle, name, port);
    dstr_release(&name);
    dstr_release(&port);
    return status;
}

int xfer_destroy(TransferDispatcher **slot) {
    if (slot == nullptr || *slot == nullptr) return UPD_ERR_ARGUMENT;
    // The pre-cleanup releases the transport and the host string.
    apr_pool_destroy((*slot)->pool);
    *slot = nullptr;
    return 0;
}
