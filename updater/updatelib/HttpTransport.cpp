// The HTTP, HTTPS and FTP transport over one libcurl easy handle: set-up,
// downloads into files, the dormant JSON post, own name resolution with
// fall-back over addresses, the per-URL system proxy and the result map.
#include "updater/updatelib/HttpTransport.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <apr_network_io.h>
#include <apr_strings.h>

#include "foundation/workfile.h"
#include "foundation/status.h"
#include "foundation/holders.h"
#include "platform/impersonate.h"
#include "updater/updatelib/HttpTransport_int.h"
#include "updater/updatelib/SystemProxy.h"
#include "updater/updatelib/UpdateCertificateUtils.h"

namespace {

using dvx::Str;

using dvx::PoolHolder;

// Put first in the header list of the post handle, which is built once at creation, and of every
// download, whose list is rebuilt on each call. http_allow_redirect relies on this header always
// being first.
constexpr const char *kCacheControl = "Cache-Control: no-store, no-cache, must-revalidate";
constexpr const char *kJsonType = "Content-type: application/json";
// libcurl takes CURLOPT_FTP_RESPONSE_TIMEOUT in seconds, so an FTP server may take this long to
// answer a command before the transfer fails.
constexpr int kFtpResponseTimeout = 1800;
// A loop of redirects ends here instead of running on for thousands.
constexpr long kMaxRedirects = 10;
// Lists for CURLOPT_REDIR_PROTOCOLS_STR. setup_handle sets the permissive one, and every download
// or post sets it again from its own URL, so a request that starts on https: can only be
// redirected to https.
constexpr const char *kRedirectAny = "http,https";
constexpr const char *kRedirectSecure = "https";

// Borrows the string's bytes without copying them, so the view is only good while s stays alive
// and unchanged.
std::string_view view(DynString s) {
    return std::string_view(dstr_cstr(s), dstr_length(s));
}

// The default resolver. Its pool belongs to PoolHolder, so it goes on every return. Only addresses
// of the asked family are pushed, each in text form. A failed lookup returns the runtime's status,
// and addresses pushed before a failed push stay in out.
int system_resolve(const char *host, int family, StrArray *out) {
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder pool(raw);
    apr_sockaddr_t *addresses = nullptr;
    apr_status_t status = apr_sockaddr_info_get(&addresses, host, family, 0, 0, raw);
    if (status != APR_SUCCESS) return status;
    for (apr_sockaddr_t *a = addresses; a != nullptr; a = a->next) {
        char *text = nullptr;
        if (a->family != family || apr_sockaddr_ip_get(&text, a) != APR_SUCCESS) continue;
        Str entry(dstr_new_cstr(text));
        if (!arr_push(out, entry.s)) return UPD_ERR_MEMORY;
    }
    return 0;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A URL's scheme in lower case; empty when it has none (a relative reference).
std::string scheme_of(std::string_view url) {
    std::string scheme;
    for (char c : url) {
        if (c == ':') return scheme;
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(other && !scheme.empty())) return std::string();
        scheme.push_back(static_cast<char>(c | 0x20));
    }
    // Text with no ':' at all has no scheme.
    return std::string();
}

// "host:port" of a URL with an authority, in lower case, with the scheme's
// port when none is written; empty without an authority.
std::string authority_of(std::string_view url, const std::string &scheme) {
    // The authority runs from the first "//" to the first '/', '?' or '#' after it. User
    // information up to the last '@' is dropped.
    size_t start = url.find("//");
    if (start == std::string_view::npos) return std::string();
    start += 2;
    size_t end = url.find_first_of("/?#", start);
    std::string_view a = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    if (size_t at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
    std::string out;
    for (char c : a) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
    size_t bracket = out.rfind(']');
    size_t colon = out.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        out += scheme == "https" ? ":443" : ":80";
    return out;
}

// Process-wide hooks used by http_set_resolve to look up and shuffle addresses. They are swapped
// by http_set_resolver and http_set_random.
HttpResolveFn g_resolver = system_resolve;
HttpRandomFn g_random = rand;

// Applied to resolved_host, which has no brackets and no port, so any colon marks an IPv6 address.
bool is_ipv6_literal(std::string_view host) {
    return host.find(':') != std::string_view::npos;
}

// Does nothing to an empty list and always leaves the slot NULL, so calling it twice is harmless.
void clear_list(curl_slist **list) {
    if (*list != nullptr) curl_slist_free_all(*list);
    *list = nullptr;
}

// Leaves the slot NULL after destroying the array.
void free_array(StrArray **array) {
    arr_destroy(*array);
    *array = nullptr;
}

// Closes the destination; the last buffered bytes reach the disk only here.
int close_destination(HttpWriteRecord *w) {
    // The file pointer is nulled before the status is returned, so the Close guard, the explicit
    // call in http_download and release can all call this in turn, and only the first call closes
    // the file.
    if (w->file == nullptr) return 0;
    apr_status_t status = apr_file_close(w->file);
    w->file = nullptr;
    return status;
}

// Turns a runtime status into its text and reports message number with path and that text. code is
// the error code the report carries.
void report_status(const HttpTransport *t, MsgId<2> number, const char *path, int status,
                   int code) {
    char *text = nullptr;
    errtext_apr(&text, status);
    http_report(t, REPORT_ERROR, code, number, path, text != nullptr ? text : "");
    errtext_free(&text);
}

// Steps 3 to 7 of handle set-up, shared by the download and post handles.
int setup_handle(HttpTransport *t, CURL *h) {
    // The options are applied in order, and the chain stops at the first failing one, which has
    // already reported MSG_HTTP_OPTION. LOW_SPEED_LIMIT 1 with LOW_SPEED_TIME makes
    // receive_timeout the number of seconds a transfer may stall below one byte a second.
    // FAILONERROR turns an HTTP status of 400 or more into CURLE_HTTP_RETURNED_ERROR for
    // http_map_result. The error buffer is picked by comparing h with post_handle, so post_handle
    // must already be assigned when its set-up runs.
    const UpdateConfig *c = t->config;
    const int F = UPD_ERR_HTTP_SETUP;
    int st = 0;
    if ((st = http_setopt_long(t, h, CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1, F)) ||
        (st = http_setopt_long(t, h, CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 1, F)) ||
        (st = http_setopt_long(t, h, CURLOPT_FAILONERROR, "CURLOPT_FAILONERROR", 1, F)) ||
        (st = http_setopt_long(t, h, CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT",
                               c->connect_timeout, F)) ||
        (st = http_setopt_long(t, h, CURLOPT_LOW_SPEED_LIMIT, "CURLOPT_LOW_SPEED_LIMIT", 1, F)) ||
        (st = http_setopt_long(t, h, CURLOPT_LOW_SPEED_TIME, "CURLOPT_LOW_SPEED_TIME",
                               c->receive_timeout, F)) ||
        (st = http_setopt_long(t, h, CURLOPT_FTP_RESPONSE_TIMEOUT, "CURLOPT_FTP_RESPONSE_TIMEOUT",
                               kFtpResponseTimeout, F)) ||
        (st = http_setopt_long(t, h, CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE",
                               static_cast<long>(c->buffer_size), F)) ||
        (st = http_setopt_long(t, h, CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1, F)) ||
        (st = http_setopt_long(t, h, CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", kMaxRedirects, F)) ||
        (st = http_setopt_ptr(t, h, CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR",
                              kRedirectAny, F)) ||
        (st = http_setopt_ptr(t, h, CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER",
                              h == t->post_handle ? t->post_error : t->download_error, F))) {
        return st;
    }

    // TLS options come after the generic ones; a failure there returns without a further set-up
    // message.
    if ((st = http_set_tls_options(t, h)) != 0) return st;

    // The agent text itself is shown if the option fails, followed by MSG_HTTP_SETUP.
    if (!dstr_is_empty(c->user_agent)) {
        if ((st = http_setopt_ptr(t, h, CURLOPT_USERAGENT, "CURLOPT_USERAGENT",
                                  dstr_cstr(c->user_agent), F, dstr_cstr(c->user_agent)))) {
            http_report(t, REPORT_ERROR, F, MSG_HTTP_SETUP);
            return st;
        }
    }

    // Proxy: every failure here is followed by the set-up message.
    st = http_setopt_long(t, h, CURLOPT_PROXYAUTH, "CURLOPT_PROXYAUTH", t->auth_mask, F);
    // An explicit proxy host takes precedence over the system proxy. The port text serves only as
    // the shown value in a failure report of CURLOPT_PROXYPORT.
    if (st == 0 && !dstr_is_empty(c->proxy_host)) {
        char port[16];
        apr_snprintf(port, sizeof(port), "%d", c->proxy_port);
        st = http_setopt_ptr(t, h, CURLOPT_PROXY, "CURLOPT_PROXY", dstr_cstr(c->proxy_host), F,
                             dstr_cstr(c->proxy_host));
        if (st == 0) {
            st = http_setopt_long(t, h, CURLOPT_PROXYPORT, "CURLOPT_PROXYPORT", c->proxy_port, F,
                                  port);
        }
        // User and password go separately: a user name may hold a colon,
        // and no text that carries the password is ever formed or shown.
        if (st == 0 && !dstr_is_empty(c->proxy_username)) {
            // Keeps a share of the user name in the transport; release drops it.
            dstr_assign_share(&t->proxy_credentials, c->proxy_username);
            st = http_setopt_ptr(t, h, CURLOPT_PROXYUSERNAME, "CURLOPT_PROXYUSERNAME",
                                 dstr_cstr(c->proxy_username), F, dstr_cstr(c->proxy_username));
            // A password is set only together with a user name, and it is never passed as shown
            // text, so a failure report names only the option.
            if (st == 0 && !dstr_is_empty(c->proxy_password)) {
                st = http_setopt_ptr(t, h, CURLOPT_PROXYPASSWORD, "CURLOPT_PROXYPASSWORD",
                                     dstr_cstr(c->proxy_password), F);
            }
        }
    } else if (st == 0 && c->use_system_proxy) {
        // Without a SystemProxy no proxy option is set at all.
        if (t->system_proxy == nullptr) {
            // One SystemProxy is made per transport and shared by both handles, and a failure here
            // is not checked. The per-URL proxy option is set later by http_set_proxy_for_url.
            proxy_create(&t->system_proxy, &t->impersonation, c->impersonation_mode, t->pool);
        }
    } else if (st == 0) {
        // An empty CURLOPT_PROXY makes libcurl use no proxy at all, including one named by the
        // environment.
        st = http_setopt_ptr(t, h, CURLOPT_PROXY, "CURLOPT_PROXY", "", F);
    }
    // Any failure in the proxy block above is followed by this single set-up message.
    if (st != 0) {
        http_report(t, REPORT_ERROR, F, MSG_HTTP_SETUP);
        return st;
    }

    // Server authentication is set only with a user name, and the password is optional. Unlike the
    // proxy block, a failure here reports only the option message.
    if (!dstr_is_empty(c->username)) {
        if ((st = http_setopt_long(t, h, CURLOPT_HTTPAUTH, "CURLOPT_HTTPAUTH", t->auth_mask, F)) ||
            (st = http_setopt_ptr(t, h, CURLOPT_USERNAME, "CURLOPT_USERNAME",
                                  dstr_cstr(c->username), F))) {
            return st;
        }
        if (!dstr_is_empty(c->password) &&
            (st = http_setopt_ptr(t, h, CURLOPT_PASSWORD, "CURLOPT_PASSWORD",
                                  dstr_cstr(c->password), F))) {
            return st;
        }
    }
    return 0;
}

// Frees everything a transport holds, whether it is fully built or a partly built one from
// http_transport_create. The handles are cleaned up before resolve_list is freed.
void release(HttpTransport *t) {
    dstr_release(&t->proxy_credentials);
    clear_list(&t->download_headers);
    clear_list(&t->post_headers);
    if (t->download_handle != nullptr) curl_easy_cleanup(t->download_handle);
    if (t->post_handle != nullptr) curl_easy_cleanup(t->post_handle);
    // libcurl keeps pointers to these lists until the handles are gone.
    clear_list(&t->resolve_list);
    t->download_handle = nullptr;
    t->post_handle = nullptr;
    free_array(&t->ipv4_addresses);
    free_array(&t->ipv6_addresses);
    dstr_release(&t->resolved_host);
    dstr_release(&t->resolved_port);
    dstr_release(&t->proxy_prefix);
    dstr_release(&t->system_proxy_answer);
    dstr_release(&t->refused_redirect);
    if (t->system_proxy != nullptr) proxy_destroy(&t->system_proxy);
    if (t->impersonation != nullptr) impersonate_release(&t->impersonation);
    free_array(&t->ca_files);
    // Closes a destination that a download left open.
    close_destination(&t->write);
    // The pool pointer is read before the struct is freed: the struct comes from calloc, not from
    // the pool.
    apr_pool_t *pool = t->pool;
    std::free(t);
    // The request pool is a child and goes with it.
    if (pool != nullptr) apr_pool_destroy(pool);
}

// Any value other than HTTP_HANDLE_POST selects the download handle, so callers check `which`
// first.
CURL *handle_of(const HttpTransport *t, int32_t which) {
    return which == HTTP_HANDLE_POST ? t->post_handle : t->download_handle;
}

// The host text for "Host: ": an IPv6 literal always in brackets.
void host_header(DynString host, DynString *out) {
    dstr_assign_cstr(out, "Host: ");
    std::string_view v = view(host);
    // A bare IPv6 address has more than one colon and no bracket. For example, "fe80::1" becomes
    // "Host: [fe80::1]", "example.com:8080" (one colon) stays as written, and "[::1]" is not
    // bracketed again.
    bool bare_v6 = !v.empty() && v[0] != '[' && v.find(':') != v.rfind(':');
    if (bare_v6) dstr_append_cstr(out, "[");
    dstr_append_str(out, host);
    if (bare_v6) dstr_append_cstr(out, "]");
}

// Sets the URL with blanks written as %20.
int set_url(HttpTransport *t, CURL *h, DynString url) {
    // Works on a copy so that the caller's URL is unchanged. libcurl copies the string given as
    // CURLOPT_URL, so the copy may go once this returns. A negative answer from the replace is
    // taken as a lack of memory.
    Str escaped(dstr_copy(url));
    if (dstr_replace_cstr(&escaped.s, " ", "%20", 1) < 0) return UPD_ERR_MEMORY;
    return http_setopt_ptr(t, h, CURLOPT_URL, "CURLOPT_URL", escaped.c(), UPD_ERR_TRANSFER);
}

}  // namespace

// NULL restores the system resolver. The previous hook is returned so a caller can put it back.
HttpResolveFn http_set_resolver(HttpResolveFn resolver) {
    HttpResolveFn previous = g_resolver;
    g_resolver = resolver != nullptr ? resolver : system_resolve;
    return previous;
}

// NULL restores rand. The previous hook is returned so a caller can put it back.
HttpRandomFn http_set_random(HttpRandomFn random) {
    HttpRandomFn previous = g_random;
    g_random = random != nullptr ? random : rand;
    return previous;
}

// Bit 4 overrides the others and gives every method except CURLAUTH_DIGEST_IE. Otherwise bit 1
// adds Basic and bit 2 adds Digest: for example, 3 gives Basic|Digest and 0 gives no method. Any
// other bits are ignored.
int32_t http_auth_mask(int32_t auth_type) {
    if (auth_type & 4) return static_cast<int32_t>(CURLAUTH_ANY & ~CURLAUTH_DIGEST_IE);
    int32_t mask = 0;
    if (auth_type & 1) mask |= static_cast<int32_t>(CURLAUTH_BASIC);
    if (auth_type & 2) mask |= static_cast<int32_t>(CURLAUTH_DIGEST);
    return mask;
}

void *http_report_context(const HttpTransport *t) {
    return t->config != nullptr ? t->config->user_context : nullptr;
}

// Reports MSG_HTTP_OPTION with shown, or the option name when shown is NULL, plus libcurl's text,
// and returns failure. shown lets a caller name a value such as the proxy host instead of the
// option.
int http_setopt_long(const HttpTransport *t, CURL *h, CURLoption option, const char *name,
                     long value, int failure, const char *shown) {
    CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc == CURLE_OK) return 0;
    http_report(t, REPORT_ERROR, failure, MSG_HTTP_OPTION, shown != nullptr ? shown : name,
                curl_easy_strerror(rc));
    return failure;
}

// The pointer form of http_setopt_long, with the same reporting. Callers never pass a password as
// shown.
int http_setopt_ptr(const HttpTransport *t, CURL *h, CURLoption option, const char *name,
                    const void *value, int failure, const char *shown) {
    CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc == CURLE_OK) return 0;
    http_report(t, REPORT_ERROR, failure, MSG_HTTP_OPTION, shown != nullptr ? shown : name,
                curl_easy_strerror(rc));
    return failure;
}

int http_transport_create(HttpTransport **out, const UpdateConfig *config, ReportFn report,
                          HttpProgressFn progress, void *progress_data, apr_pool_t *parent,
                          int32_t ip_mode, const DynString *current_host) {
    // Unlike the copying transports, this one needs a parent pool.
    if (out == nullptr || config == nullptr || parent == nullptr) return UPD_ERR_ARGUMENT;
    *out = nullptr;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, parent) != APR_SUCCESS) return UPD_ERR_MEMORY;
    // The struct itself lives outside the pool, so release frees it with std::free and then
    // destroys the pool.
    auto *t = static_cast<HttpTransport *>(std::calloc(1, sizeof(HttpTransport)));
    if (t == nullptr) {
        apr_pool_destroy(pool);
        return UPD_ERR_MEMORY;
    }
    t->pool = pool;
    // Every string starts as the shared empty block, so release can drop each of them even when
    // creation stops part way.
    t->proxy_credentials = dstr_empty_block;
    t->resolved_host = dstr_empty_block;
    t->resolved_port = dstr_empty_block;
    t->proxy_prefix = dstr_empty_block;
    t->system_proxy_answer = dstr_empty_block;
    t->refused_redirect = dstr_empty_block;
    t->config = config;
    t->report = report;
    t->progress = progress;
    t->progress_data = progress_data;
    t->ip_mode = ip_mode;
    t->auth_mask = http_auth_mask(config->auth_type);
    t->current_host = current_host;
    t->ipv4_addresses = arr_str_new(0);
    t->ipv6_addresses = arr_str_new(0);
    t->ca_files = arr_str_new(0);
    // A failed array goes through release, which also frees the arrays that were made.
    if (t->ipv4_addresses == nullptr || t->ipv6_addresses == nullptr || t->ca_files == nullptr) {
        release(t);
        return UPD_ERR_MEMORY;
    }

    int st = 0;
    t->download_handle = curl_easy_init();
    if (t->download_handle == nullptr) {
        st = UPD_ERR_HTTP_SETUP;
    } else if ((st = setup_handle(t, t->download_handle)) == 0) {
        // The write callback and the transfer-info callback both get &t->write. That record is
        // part of the transport, so its address stays fixed as long as the handle lives.
        if ((st = http_setopt_ptr(
                 t, t->download_handle, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION",
                 reinterpret_cast<void *>(http_write_to_file), UPD_ERR_HTTP_SETUP)) == 0) {
            st = http_setopt_ptr(t, t->download_handle, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA",
                                 &t->write, UPD_ERR_HTTP_SETUP);
        }
        // A stalled transfer delivers no block to the write callback: the
        // transfer-info callback asks the progress function in its place,
        // so that an interrupted host need not wait for the receive timeout.
        if (st == 0 &&
            (st = http_setopt_ptr(
                 t, t->download_handle, CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION",
                 reinterpret_cast<void *>(http_poll_progress), UPD_ERR_HTTP_SETUP)) == 0 &&
            (st = http_setopt_ptr(t, t->download_handle, CURLOPT_XFERINFODATA,
                                  "CURLOPT_XFERINFODATA", &t->write, UPD_ERR_HTTP_SETUP)) == 0) {
            // setup_handle switched progress off; turning it back on here is what makes libcurl
            // call http_poll_progress.
            st = http_setopt_long(t, t->download_handle, CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS",
                                  0, UPD_ERR_HTTP_SETUP);
        }
    }
    // The post handle is only made when sig_file_check is set; http_post_json refuses to work
    // without it.
    if (st == 0 && config->sig_file_check) {
        t->post_handle = curl_easy_init();
        if (t->post_handle == nullptr) {
            st = UPD_ERR_HTTP_SETUP;
        } else if ((st = setup_handle(t, t->post_handle)) == 0 &&
                   (st = http_setopt_ptr(
                        t, t->post_handle, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION",
                        reinterpret_cast<void *>(http_append_to_string), UPD_ERR_HTTP_SETUP)) ==
                       0) {
            // The post headers are Cache-Control followed by the JSON content type. If the second
            // append fails, the first node is freed here, because nothing owns it yet.
            curl_slist *list = curl_slist_append(nullptr, kCacheControl);
            curl_slist *more = list != nullptr ? curl_slist_append(list, kJsonType) : nullptr;
            if (more == nullptr) {
                if (list != nullptr) curl_slist_free_all(list);
                http_report(t, REPORT_ERROR, UPD_ERR_HTTP_SETUP, MSG_HTTP_INFO);
                st = UPD_ERR_HTTP_SETUP;
            } else {
                // The transport owns the list from here on, and release frees it.
                t->post_headers = more;
                st = http_setopt_ptr(t, t->post_handle, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER",
                                     t->post_headers, UPD_ERR_HTTP_SETUP);
            }
        }
    }
    // On any failure everything is released, including the pool, and *out stays NULL.
    if (st != 0) {
        release(t);
        return st;
    }
    *out = t;
    return 0;
}

// Returning anything other than n makes libcurl end the transfer with a write error. too_large,
// write_status and abort tell the caller which cause it was. For example, with written at 900, a
// block of 200 and a limit of 1000, the block is not written and too_large is set.
size_t http_write_to_file(char *data, size_t size, size_t count, void *record) {
    auto *w = static_cast<HttpWriteRecord *>(record);
    apr_size_t n = size * count;
    // Nothing of a block past the limit is written: the file is removed anyway.
    if (!xfer_limit_allows(&w->limit, w->written + n)) {
        w->too_large = 1;
        return 0;
    }
    apr_status_t status = apr_file_write(w->file, data, &n);
    if (status != APR_SUCCESS) {
        // A buffered write does not say how much reached the file: take none.
        n = 0;
        // Only the first failed write is recorded and reported. After a failure n is 0, so the
        // return below also ends the transfer.
        if (w->write_status == 0) {
            w->write_status = status;
            char *text = nullptr;
            errtext_apr(&text, status);
            void *ctx = w->config != nullptr ? w->config->user_context : nullptr;
            if (w->report != nullptr) {
                report_2(w->report, REPORT_ERROR, UPD_ERR_TRANSFER, MSG_WRITE_FAILED, ctx, w->path,
                         text != nullptr ? text : "");
            }
            errtext_free(&text);
        }
    }
    w->written += n;
    if (w->progress != nullptr) {
        // Marking the time here stops http_poll_progress from asking again until xfer_poll_due
        // says a poll is due.
        w->last_progress = xfer_clock_ms();
        if (w->progress(n, w->progress_data) != 0) {
            w->abort = 1;
            return 0;
        }
    }
    return n;
}

// A non-zero answer from a transfer-info callback makes libcurl abort the transfer. The progress
// function is called with 0 bytes, and only when a poll is due.
int http_poll_progress(void *record, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *w = static_cast<HttpWriteRecord *>(record);
    if (w->progress == nullptr || !xfer_poll_due(&w->last_progress)) return 0;
    if (w->progress(0, w->progress_data) == 0) return 0;
    w->abort = 1;
    return 1;
}

// A NULL reply swallows the data. Returning 0, whether the reply would pass HTTP_REPLY_LIMIT or
// the append fails, ends the transfer with a write error.
size_t http_append_to_string(char *data, size_t size, size_t count, void *reply) {
    size_t n = size * count;
    if (reply == nullptr) return n;
    auto *text = static_cast<DynString *>(reply);
    // A reply is a short JSON text: a server that keeps sending is cut off
    // instead of filling memory.
    if (dstr_length(*text) + n > HTTP_REPLY_LIMIT) return 0;
    return dstr_append_bytes(text, data, n) ? n : 0;
}

// Called for each header line, which is not NUL-terminated, so every read is bounded by n. A line
// no longer than the name has no room for a value. For example, "Content-Length: 1234\r\n" records
// 1234, and "12abc" records 12. A later answer in the same transfer, such as the page after a
// redirect, overwrites the figures.
size_t http_parse_content_length(char *data, size_t size, size_t count, void *size_info) {
    size_t n = size * count;
    auto *info = static_cast<DownloadSizeInfo *>(size_info);
    static constexpr char kName[] = "content-length:";
    constexpr size_t kNameLen = sizeof(kName) - 1;
    if (info == nullptr || n <= kNameLen || strncasecmp(data, kName, kNameLen) != 0) return n;
    size_t i = kNameLen;
    while (i < n && (data[i] == ' ' || data[i] == '\t')) ++i;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < n && data[i] >= '0' && data[i] <= '9'; ++i, ++digits) {
        uint64_t next = value * 10 + static_cast<uint64_t>(data[i] - '0');
        // If multiplying by ten wrapped around, dividing by ten no longer gives the old value, so
        // the header is ignored.
        if (next / 10 != value) return n;  // overflow: no usable length
        value = next;
    }
    // A header with no digits leaves the record as it was.
    if (digits == 0) return n;
    info->content_length = value;
    info->expected_bytes = value;
    info->length_known = 1;
    return n;
}

bool http_allow_redirect(HttpTransport *t, const char *current, std::string_view target) {
    // A relative target (empty scheme) takes the scheme of the current URL. A target starting "//"
    // is still absolute, because it names a host.
    const std::string from_scheme = scheme_of(current != nullptr ? current : "");
    std::string to_scheme = scheme_of(target);
    const bool absolute = !to_scheme.empty() || target.substr(0, 2) == "//";
    if (to_scheme.empty()) to_scheme = from_scheme;
    const bool secure_only = t->write.https_only != 0 || from_scheme == "https";
    if ((to_scheme != "http" && to_scheme != "https") || (secure_only && to_scheme != "https")) {
        dstr_clear(&t->refused_redirect);
        dstr_append_bytes(&t->refused_redirect, target.data(), target.size());
        return false;
    }
    // A relative target stays on the same server, so the Host header still fits.
    if (!absolute || current == nullptr) return true;
    // libcurl keeps a custom Host header for a target of the same name on
    // another port: the header would name a server the target is not.
    if (authority_of(current, from_scheme) == authority_of(target, to_scheme)) return true;
    // The Host line is unlinked and freed in place. It is never the first node, because
    // http_download always puts Cache-Control first, so t->download_headers keeps pointing at a
    // valid head.
    curl_slist *before = nullptr;
    for (curl_slist *node = t->download_headers; node != nullptr;
         before = node, node = node->next) {
        if (strncasecmp(node->data, "Host:", 5) != 0) continue;
        // The list stays set on the handle; the next request is built from
        // it after this callback returns, without the node.
        if (before != nullptr) {
            before->next = node->next;
            node->next = nullptr;
            curl_slist_free_all(node);
        }
        break;
    }
    return true;
}

// Header callback for downloads. A return value other than n makes libcurl end the transfer, and
// header_too_large or redirect_refused tells the caller why.
size_t http_watch_headers(char *data, size_t size, size_t count, void *record) {
    size_t n = size * count;
    auto *w = static_cast<HttpWriteRecord *>(record);
    if (w == nullptr) return n;
    // libcurl holds one header line whole and bounds it; the lines together
    // are bounded here, so that an answer of endless headers ends.
    w->header_bytes += n;
    if (w->header_bytes > HTTP_HEADER_LIMIT) {
        w->header_too_large = 1;
        return 0;
    }
    // Every status line starts a new answer, such as after a redirect or an interim reply, and the
    // empty line ends its headers. header_line_refused reads this flag.
    if (n >= 5 && strncasecmp(data, "HTTP/", 5) == 0) w->headers_complete = 0;
    if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n'))
        w->headers_complete = 1;
    if (w->size != nullptr) http_parse_content_length(data, size, count, w->size);
    static constexpr char kName[] = "location:";
    constexpr size_t kNameLen = sizeof(kName) - 1;
    if (w->transport == nullptr || n <= kNameLen || strncasecmp(data, kName, kNameLen) != 0)
        return n;
    // Location is only acted on for a 3xx answer. On any other answer it is ignored.
    long code = 0;
    if (curl_easy_getinfo(w->handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code < 300 ||
        code > 399)
        return n;
    std::string_view target(data + kNameLen, n - kNameLen);
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t'))
        target.remove_prefix(1);
    while (!target.empty() && (target.back() == '\r' || target.back() == '\n' ||
                               target.back() == ' ' || target.back() == '\t'))
        target.remove_suffix(1);
    char *current = nullptr;
    // The effective URL may stay NULL; http_allow_redirect then checks only the scheme.
    curl_easy_getinfo(w->handle, CURLINFO_EFFECTIVE_URL, &current);
    if (http_allow_redirect(w->transport, current, target)) return n;
    w->redirect_refused = 1;
    return 0;
}

// Brackets are stripped, so "[::1]" becomes "::1", and "[]" is rejected as empty.
int http_set_resolve(HttpTransport *t, int32_t which, DynString host, DynString port) {
    if (t == nullptr || dstr_is_empty(host) || dstr_is_empty(port)) return UPD_ERR_ARGUMENT;
    if (which != HTTP_HANDLE_DOWNLOAD && which != HTTP_HANDLE_POST) return UPD_ERR_ARGUMENT;
    if (handle_of(t, which) == nullptr) return UPD_ERR_ARGUMENT;
    std::string_view h = view(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) return UPD_ERR_ARGUMENT;

    // The same host and port as last time, with a list already set, keeps the current mapping and
    // address order.
    if (view(t->resolved_host) == h && dstr_compare(t->resolved_port, port) == 0 &&
        t->resolve_list != nullptr) {
        return 0;
    }
    Str name;
    if (!dstr_append_bytes(&name.s, h.data(), h.size())) return UPD_ERR_MEMORY;
    dstr_assign_share(&t->resolved_host, name.s);
    dstr_assign_share(&t->resolved_port, port);
    arr_clear(t->ipv4_addresses);
    arr_clear(t->ipv6_addresses);

    struct Family {
        int family;
        StrArray *list;
    } families[2] = {{APR_INET, t->ipv4_addresses}, {APR_INET6, t->ipv6_addresses}};
    int first_failure = 0;
    // Both families are looked up only in HTTP_IP_V6_AND_V4 mode, IPv4 first. Every other mode
    // looks up IPv4 alone. first_failure keeps the first lookup's failing status for the report
    // below.
    for (int i = 0; i < (t->ip_mode == HTTP_IP_V6_AND_V4 ? 2 : 1); ++i) {
        StrArray *resolved = arr_str_new(0);
        if (resolved == nullptr) return UPD_ERR_MEMORY;
        int status = g_resolver(name.c(), families[i].family, resolved);
        if (status != 0 && first_failure == 0) first_failure = status;
        for (size_t k = 0; k < arr_count(resolved); ++k) {
            Str address(arr_str_get(resolved, k));
            if (dstr_is_empty(address.s)) continue;
            // Each address goes to a random slot from 0 to the list's count, which shuffles the
            // order: for example, a third address with two already listed lands at slot 0, 1 or 2.
            size_t slot = static_cast<size_t>(g_random()) % (arr_count(families[i].list) + 1);
            if (!arr_insert(families[i].list, address.s, slot)) {
                arr_destroy(resolved);
                return UPD_ERR_MEMORY;
            }
        }
        arr_destroy(resolved);
    }
    // After this report, http_use_next_address finds both lists empty and returns
    // UPD_ERR_NO_ADDRESS.
    if (arr_is_empty(t->ipv4_addresses) && arr_is_empty(t->ipv6_addresses)) {
        // A name without any address would otherwise fail without a word.
        char *text = nullptr;
        errtext_apr(&text, first_failure != 0 ? first_failure : APR_EGENERAL);
        http_report(t, REPORT_ERROR, UPD_ERR_NO_ADDRESS, MSG_RESOLVE, name.c(),
                    text != nullptr ? text : "");
        errtext_free(&text);
    }
    return http_use_next_address(t, which);
}

int http_use_next_address(HttpTransport *t, int32_t which) {
    // In HTTP_IP_V6_AND_V4 mode IPv6 addresses are used up first and IPv4 only after them. The
    // address taken is removed, so each one is tried at most once.
    bool v6 = t->ip_mode == HTTP_IP_V6_AND_V4 && !arr_is_empty(t->ipv6_addresses);
    StrArray *list = v6 ? t->ipv6_addresses : t->ipv4_addresses;
    if (arr_is_empty(list)) return UPD_ERR_NO_ADDRESS;
    Str address(arr_str_get(list, 0));
    arr_remove_at(list, 0);

    CURL *h = handle_of(t, which);
    // An IPv6 literal is its own address and cannot stand in a resolve entry.
    if (is_ipv6_literal(view(t->resolved_host))) {
        curl_easy_setopt(h, CURLOPT_RESOLVE, static_cast<curl_slist *>(nullptr));
        clear_list(&t->resolve_list);
        return 0;
    }
    curl_slist *next = nullptr;
    if (t->resolve_list != nullptr) {
        // Tell libcurl to forget the previous mapping of host and port.
        curl_slist *last = t->resolve_list;
        while (last->next != nullptr) last = last->next;
        std::string_view entry = last->data;
        size_t first = entry.find(':');
        size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
        if (second != std::string_view::npos) {
            Str forget(dstr_new_cstr("-"));
            dstr_append_bytes(&forget.s, entry.data(), second);
            next = curl_slist_append(nullptr, forget.c());
            if (next == nullptr) return UPD_ERR_MEMORY;
        }
    }
    Str entry;
    dstr_format(&entry.s, "%s:%s:%s", dstr_cstr(t->resolved_host), dstr_cstr(t->resolved_port),
                address.c());
    curl_slist *appended = curl_slist_append(next, entry.c());
    if (appended == nullptr) {
        if (next != nullptr) curl_slist_free_all(next);
        return UPD_ERR_MEMORY;
    }
    // libcurl reads this list on the next perform, so it is kept in resolve_list, and the old list
    // is freed only once the handle points at the new one.
    CURLcode rc = curl_easy_setopt(h, CURLOPT_RESOLVE, appended);
    clear_list(&t->resolve_list);
    t->resolve_list = appended;
    if (rc != CURLE_OK) {
        http_report(t, 0, UPD_ERR_DNS, MSG_HTTP_OPTION, "CURLOPT_RESOLVE", curl_easy_strerror(rc));
        return UPD_ERR_DNS;
    }
    return 0;
}

// A result of 0 means *result holds libcurl's outcome, not that the transfer succeeded. Retries
// happen only for certificate errors while CA files remain, and for other failures while addresses
// remain. For example, if address A fails to connect, A is reported, B is mapped and the request
// runs again. Without a resolve list, as with an IPv6 literal, there is a single attempt.
int http_perform_with_fallback(HttpTransport *t, int32_t which, DynString *reply,
                               size_t reply_start, CURLcode *result) {
    CURL *h = handle_of(t, which);
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            // A new attempt starts from an empty destination: never the
            // earlier attempt's bytes followed by the whole body.
            if (reply != nullptr) {
                // A reply is cut back to reply_start, so text the caller had before the call is
                // kept.
                dstr_truncate(reply, reply_start);
            } else if (t->write.file != nullptr && t->write.written > 0) {
                apr_status_t status = apr_file_trunc(t->write.file, 0);
                if (status != APR_SUCCESS) {
                    report_status(t, MSG_WRITE_FAILED, t->write.path, status, UPD_ERR_TRANSFER);
                    return UPD_ERR_TRANSFER;
                }
            }
            t->write.written = 0;
            t->write.write_status = 0;
            // The header bound is per answer: the earlier address's header
            // lines must not count against this one.
            t->write.header_bytes = 0;
            t->write.headers_complete = 0;
        }
        CURLcode rc = curl_easy_perform(h);
        *result = rc;
        if (rc == CURLE_OK) return 0;
        if (t->write.abort) return UPD_ERR_CANCELLED;
        // Every address would send the same redirect.
        if (t->write.redirect_refused) return 0;
        // Another address or CA file serves the same answer: no use trying.
        if (t->write.too_large || t->write.header_too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return 0;
        if (cert_is_certificate_error(rc)) {
            // With public-key pinning, or with no CA file left, the certificate error goes back to
            // the caller.
            if (t->config->cert_verify_policy == CERT_POLICY_PUBKEY_PINNING ||
                arr_is_empty(t->ca_files)) {
                return 0;
            }
            int st = http_use_next_ca_file(t, h);
            if (st != 0) return st;
            continue;
        }
        if (t->resolve_list == nullptr) return 0;
        curl_slist *last = t->resolve_list;
        while (last->next != nullptr) last = last->next;
        std::string_view entry = last->data;
        size_t first = entry.find(':');
        size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
        // The text after the second colon of the current entry is the address just tried.
        Str tried(second == std::string_view::npos ? dstr_new_cstr("<unknown IP address>")
                                                   : dstr_new_cstr(last->data + second + 1));
        http_report(t, REPORT_ERROR, UPD_ERR_TRANSFER, MSG_ADDRESS_FAILED, tried.c());
        if (arr_is_empty(t->ipv4_addresses) && arr_is_empty(t->ipv6_addresses)) return 0;
        int st = http_use_next_address(t, which);
        if (st != 0) return st;
    }
}

// Connection-level failures return UPD_ERR_CONNECT, so a caller can tell them apart from
// UPD_ERR_TRANSFER.
int http_map_result(HttpTransport *t, CURL *h, CURLcode result, const char *url) {
    const int T = UPD_ERR_TRANSFER;
    // libcurl's own text says why (the certificate's fault, the redirect
    // limit); its generic text for the code only says what kind of failure.
    const char *own = h == t->post_handle ? t->post_error : t->download_error;
    const char *why = own[0] != '\0' ? own : curl_easy_strerror(result);
    switch (result) {
        case CURLE_OK:
            return 0;
        case CURLE_COULDNT_RESOLVE_PROXY: {
            // The name that did not resolve is the proxy's: the URL would
            // send the reader to look at the server.
            Str proxy;
            // The reported name is the configured proxy with its port, or the host alone when the
            // port is not positive, or the last system proxy answer, or failing all of these the
            // URL.
            if (!dstr_is_empty(t->config->proxy_host) && t->config->proxy_port > 0) {
                dstr_format(&proxy.s, "%s:%d", dstr_cstr(t->config->proxy_host),
                            t->config->proxy_port);
            } else if (!dstr_is_empty(t->config->proxy_host)) {
                dstr_assign_share(&proxy.s, t->config->proxy_host);
            } else if (!dstr_is_empty(t->system_proxy_answer)) {
                dstr_assign_share(&proxy.s, t->system_proxy_answer);
            }
            http_report(t, REPORT_ERROR, T, MSG_PROXY_UNRESOLVED,
                        dstr_is_empty(proxy.s) ? url : proxy.c());
            return T;
        }
        case CURLE_COULDNT_RESOLVE_HOST:
            http_report(t, REPORT_ERROR, T, MSG_HOST_UNRESOLVED, url);
            return T;
        case CURLE_COULDNT_CONNECT:
            http_report(t, REPORT_ERROR, T, MSG_CONNECT_FAILED, url);
            return UPD_ERR_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
            http_report(t, REPORT_ERROR, T, MSG_TRANSFER_OF, url, why);
            return UPD_ERR_CONNECT;
        case CURLE_HTTP_RETURNED_ERROR:
            break;
        default:
            http_report(t, REPORT_ERROR, T, MSG_TRANSFER_OF, url, why);
            return T;
    }
    long status = 0;
    bool known = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    // A response code below 300, such as 0 after a refused proxy CONNECT, makes the proxy's
    // CONNECT code the status instead.
    if (known && status < 300) {
        known = curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &status) == CURLE_OK;
    }
    if (!known || status < 300) {
        http_report(t, REPORT_ERROR, T, MSG_HTTP_INFO);
        return T;
    }
    static const struct {
        long status;
        MsgId<1> message;
    } kStatusMessages[] = {
        {300, MSG_HTTP_300}, {301, MSG_HTTP_301}, {302, MSG_HTTP_302}, {303, MSG_HTTP_303},
        {304, MSG_HTTP_304}, {305, MSG_HTTP_305}, {307, MSG_HTTP_307}, {400, MSG_HTTP_400},
        {401, MSG_HTTP_401}, {402, MSG_HTTP_402}, {403, MSG_HTTP_403}, {404, MSG_HTTP_404},
        {405, MSG_HTTP_405}, {406, MSG_HTTP_406}, {407, MSG_HTTP_407}, {408, MSG_HTTP_408},
        {409, MSG_HTTP_409}, {410, MSG_HTTP_410}, {411, MSG_HTTP_411}, {412, MSG_HTTP_412},
        {413, MSG_HTTP_413}, {414, MSG_HTTP_414}, {415, MSG_HTTP_415}, {449, MSG_HTTP_449},
        {500, MSG_HTTP_500}, {501, MSG_HTTP_501}, {502, MSG_HTTP_502}, {503, MSG_HTTP_503},
        {504, MSG_HTTP_504}, {505, MSG_HTTP_505},
    };
    for (const auto &m : kStatusMessages) {
        if (m.status == status) {
            http_report(t, REPORT_ERROR, T, m.message, url);
            return T;
        }
    }
    // Used for a status missing from the table: for example, 418 is reported as the text "418".
    // The buffer holds any long.
    char text[24];
    apr_snprintf(text, sizeof(text), "%ld", status);
    http_report(t, REPORT_ERROR, T, MSG_HTTP_STATUS, url, text);
    return T;
}

DynString http_url_prefix(DynString url) {
    size_t first = dstr_find_char(url, 0, '/');
    if (first == DSTR_NPOS) return dstr_empty_block;
    size_t second = dstr_find_char(url, first + 2, '/');
    if (second == DSTR_NPOS) return dstr_empty_block;
    return dstr_left(url, second);
}

int http_set_proxy_for_url(HttpTransport *t, CURL *h, DynString url) {
    // Applies only in system proxy mode without an explicit proxy host.
    if (!dstr_is_empty(t->config->proxy_host) || !t->config->use_system_proxy) return 0;
    Str prefix(http_url_prefix(url));
    if (dstr_is_empty(prefix.s) || dstr_compare(prefix.s, t->proxy_prefix) == 0) return 0;
    // The prefix is remembered before the lookup, so a lookup that fails is not repeated for the
    // same prefix, and the proxy option then stays as it was.
    dstr_assign_share(&t->proxy_prefix, prefix.s);
    Str answer;
    if (proxy_for_url(t->system_proxy, prefix.s, &answer.s) != 0) return 0;
    dstr_assign_share(&t->system_proxy_answer, answer.s);
    // An empty answer means a direct connection: the empty CURLOPT_PROXY turns off proxy use, and
    // a failure report then names the option.
    bool direct = dstr_is_empty(answer.s);
    return http_setopt_ptr(t, h, CURLOPT_PROXY, "CURLOPT_PROXY", answer.c(), UPD_ERR_TRANSFER,
                           direct ? "CURLOPT_PROXY" : answer.c());
}

namespace {

// Whether libcurl ended the transfer over a header line longer than it
// takes: it fails such a line after the header block has begun and before
// it ends, as a lack of memory (its buffer for the line would not grow
// further) or, in other versions, as a receive error whose text names the
// header. A lack of memory before any header line is a lack of memory.
bool header_line_refused(const HttpWriteRecord *w, CURLcode result, const char *why) {
    // For example, with the headers still open after 120 header bytes, CURLE_OUT_OF_MEMORY counts
    // as a refused line. Before any header byte, it stays a lack of memory.
    if (w->headers_complete || w->header_bytes == 0) return false;
    if (result == CURLE_OUT_OF_MEMORY) return true;
    return result == CURLE_RECV_ERROR && why != nullptr && strcasestr(why, "header") != nullptr;
}

// The URL the transfer ended at: after a redirect, what failed is the answer
// of the place it went to, and that is the URL a message names. Without one
// the URL stays as the caller gave it (libcurl's copy is percent-encoded).
const char *url_reached(CURL *h, const char *url) {
    long redirects = 0;
    const char *reached = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK || redirects <= 0 ||
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &reached) != CURLE_OK || reached == nullptr ||
        *reached == '\0')
        return url;
    // The text belongs to libcurl's handle, and each caller uses it before the handle runs again.
    return reached;
}

}  // namespace

int http_download(HttpTransport *t, DynString url, DynString destination, DownloadSizeInfo *size,
                  uint32_t flags) {
    if (t == nullptr || dstr_is_empty(url) || dstr_is_empty(destination)) {
        return UPD_ERR_ARGUMENT;
    }
    // The request pool is made once under the transport's pool and reused by later downloads.
    if (t->request_pool == nullptr && apr_pool_create(&t->request_pool, t->pool) != APR_SUCCESS) {
        t->request_pool = nullptr;
        return UPD_ERR_MEMORY;
    }
    // Declared before the Close guard, so it is destroyed after it: the file is closed before the
    // pool that backs it and its buffer is cleared.
    struct Clear {
        apr_pool_t *pool;
        ~Clear() { apr_pool_clear(pool); }
    } clear{t->request_pool};
    CURL *h = t->download_handle;
    const char *path = dstr_cstr(destination);

    if (http_set_proxy_for_url(t, h, url) != 0) return UPD_ERR_TRANSFER;

    HttpWriteRecord &w = t->write;
    // The whole record is reset, so no flag, limit or count from an earlier request carries over.
    w = HttpWriteRecord{};
    // Owner read and write only. A failure here is this machine's disk, reported against the
    // destination path.
    apr_status_t status = fs_create_work_file(&w.file, path, APR_FOPEN_BINARY | APR_FOPEN_BUFFERED,
                                              0600, t->request_pool);
    // What fails on the destination's side is this machine's disk, which no
    // other server can mend: such failures give UPD_ERR_DOWNLOAD_DIR.
    if (status != APR_SUCCESS) {
        w.file = nullptr;
        report_status(t, MSG_OPEN_FAILED, path, status, UPD_ERR_TRANSFER);
        return UPD_ERR_DOWNLOAD_DIR;
    }
    struct Close {
        HttpWriteRecord *w;
        ~Close() { close_destination(w); }
    } close_on_exit{&w};

    const uint64_t buffer_size = t->config->buffer_size;
    // With a size of 0 the runtime's own buffer is kept. Otherwise the buffer comes from the
    // request pool and is cleared with it.
    if (buffer_size > 0) {
        void *buffer = apr_palloc(t->request_pool, buffer_size);
        if (buffer == nullptr) return UPD_ERR_MEMORY;
        status = apr_file_buffer_set(w.file, static_cast<char *>(buffer), buffer_size);
        if (status != APR_SUCCESS) {
            report_status(t, MSG_WRITE_FAILED, path, status, UPD_ERR_TRANSFER);
            return UPD_ERR_TRANSFER;
        }
    }

    int st = set_url(t, h, url);
    // Set-up failures other than a lack of memory count as transfer failures.
    if (st != 0) return st == UPD_ERR_MEMORY ? st : UPD_ERR_TRANSFER;
    w.config = t->config;
    w.report = t->report;
    w.progress = t->progress;
    w.progress_data = t->progress_data;
    w.path = path;
    w.abort = 0;
    w.last_progress = xfer_clock_ms();
    if (size != nullptr) w.limit = size->limit;

    const int T = UPD_ERR_TRANSFER;
    // libcurl refuses an announced length past the limit before any byte of
    // the body; the write callback stops every other body at the limit.
    curl_off_t announced_max = 0;
    // An announced size of 0 means no limit to libcurl. A limit beyond what curl_off_t holds is
    // left to the write callback alone.
    if (w.limit.kind != XFER_LIMIT_NONE && w.limit.max_bytes <= INT64_MAX) {
        announced_max = static_cast<curl_off_t>(w.limit.max_bytes);
    }
    CURLcode max_rc = curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, announced_max);
    if (max_rc != CURLE_OK) {
        http_report(t, REPORT_ERROR, T, MSG_HTTP_OPTION, "CURLOPT_MAXFILESIZE_LARGE",
                    curl_easy_strerror(max_rc));
        return T;
    }
    w.transport = t;
    w.handle = h;
    w.size = size;
    // The https_only rule follows the URL the caller gave, whatever later hops return.
    w.https_only = starts_with_nocase(view(url), "https:") ? 1 : 0;
    // Cleared so that a report cannot show the text of an earlier request.
    dstr_clear(&t->refused_redirect);
    t->download_error[0] = '\0';
    if ((st = http_setopt_ptr(t, h, CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION",
                              reinterpret_cast<void *>(http_watch_headers), T)) ||
        (st = http_setopt_ptr(t, h, CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &w, T)) ||
        (st = http_setopt_ptr(t, h, CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR",
                              w.https_only ? kRedirectSecure : kRedirectAny, T))) {
        return st;
    }

    // Cache-Control always comes first. The Host line is added only on request and when a current
    // host is known. If the Host append fails, the whole list is dropped and set-up fails.
    curl_slist *headers = curl_slist_append(nullptr, kCacheControl);
    if (headers != nullptr && (flags & HTTP_FLAG_HOST_HEADER) && t->current_host != nullptr &&
        !dstr_is_empty(*t->current_host)) {
        Str line;
        host_header(*t->current_host, &line.s);
        curl_slist *more = curl_slist_append(headers, line.c());
        if (more == nullptr) {
            curl_slist_free_all(headers);
            headers = nullptr;
        }
    }
    if (headers == nullptr) {
        http_report(t, REPORT_ERROR, T, MSG_HTTP_INFO);
        return T;
    }
    // The list is stored before st is checked, so the transport owns it and frees it even when the
    // option fails. The previous list is freed only after the handle points at the new one.
    st = http_setopt_ptr(t, h, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers, T);
    clear_list(&t->download_headers);
    t->download_headers = headers;
    if (st != 0) return st;

    CURLcode result = CURLE_OK;
    // No reply string is passed, so a retry truncates the destination file instead.
    st = http_perform_with_fallback(t, HTTP_HANDLE_DOWNLOAD, nullptr, 0, &result);
    // Closing first flushes the last buffered bytes; its status is checked only after the other
    // outcomes.
    status = close_destination(&w);
    const char *reached = url_reached(h, dstr_cstr(url));
    // Outcomes are checked in a fixed order: oversized headers, an oversized body, a fallback
    // error, a failed write, a refused redirect, a failed close, and finally libcurl's result.
    if (w.header_too_large || header_line_refused(&w, result, t->download_error)) {
        // libcurl calls a header line past its own bound a lack of memory.
        apr_file_remove(path, t->request_pool);
        http_report(t, REPORT_ERROR, T, MSG_HEADER_TOO_LARGE, reached);
        return T;
    }
    if (st == 0 && (w.too_large || result == CURLE_FILESIZE_EXCEEDED)) {
        // No oversized or cut-off file stays behind for a later step to take.
        apr_file_remove(path, t->request_pool);
        // An error page longer than the file it stands for is still the
        // server's refusal: its status says what went wrong, not its length.
        long code = 0;
        // A status of 400 or more is reported as that status.
        if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 400)
            return http_map_result(t, h, CURLE_HTTP_RETURNED_ERROR, reached);
        return xfer_report_limit(t->report, t->config->user_context, T, reached, &w.limit);
    }
    if (st != 0) return st;
    // The write itself was reported when it failed.
    if (w.write_status != APR_SUCCESS) return UPD_ERR_DOWNLOAD_DIR;
    if (w.redirect_refused) {
        http_report(t, REPORT_ERROR, T, MSG_REDIRECT_REFUSED, dstr_cstr(url),
                    dstr_cstr(t->refused_redirect));
        return T;
    }
    if (result == CURLE_OK && status != APR_SUCCESS) {
        // The last buffered bytes did not reach the disk: not a good copy.
        report_status(t, MSG_WRITE_FAILED, path, status, T);
        return UPD_ERR_DOWNLOAD_DIR;
    }
    return http_map_result(t, h, result, reached);
}

// Needs the post handle, which exists only with sig_file_check. libcurl does not copy
// CURLOPT_POSTFIELDS, so body must stay unchanged until the perform ends; the call is synchronous,
// so it does. The reply is appended after what it already holds.
int http_post_json(HttpTransport *t, const char *url, DynString body, DynString *reply) {
    if (t == nullptr || url == nullptr || reply == nullptr) return UPD_ERR_ARGUMENT;
    CURL *h = t->post_handle;
    if (h == nullptr) return UPD_ERR_ARGUMENT;
    Str link(dstr_new_cstr(url));
    if (http_set_proxy_for_url(t, h, link.s) != 0) return UPD_ERR_TRANSFER;
    const int T = UPD_ERR_TRANSFER;
    int st = 0;
    t->post_error[0] = '\0';
    if ((st = http_setopt_ptr(t, h, CURLOPT_URL, "CURLOPT_URL", url, T)) ||
        (st = http_setopt_ptr(t, h, CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR",
                              starts_with_nocase(url, "https:") ? kRedirectSecure : kRedirectAny,
                              T)) ||
        (st = http_setopt_long(t, h, CURLOPT_POST, "CURLOPT_POST", 1, T)) ||
        (st = http_setopt_long(t, h, CURLOPT_POSTFIELDSIZE, "CURLOPT_POSTFIELDSIZE",
                               static_cast<long>(dstr_length(body)), T)) ||
        (st =
             http_setopt_ptr(t, h, CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", dstr_cstr(body), T)) ||
        (st = http_setopt_ptr(t, h, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", reply, T))) {
        return st;
    }
    // The fallback loop reads these flags from the shared record, which the last download may have
    // left set.
    t->write.abort = 0;
    t->write.too_large = 0;
    CURLcode result = CURLE_OK;
    st = http_perform_with_fallback(t, HTTP_HANDLE_POST, reply, dstr_length(*reply), &result);
    if (st != 0) return st;
    return http_map_result(t, h, result, url_reached(h, url));
}

// A NULL slot or an empty slot gives UPD_ERR_ARGUMENT. Otherwise the transport is released and the
// slot is emptied.
int http_transport_destroy(HttpTransport **slot) {
    if (slot == nullptr || *slot == nullptr) return UPD_ERR_ARGUMENT;
    release(*slot);
    *slot = nullptr;
    return 0;
}
