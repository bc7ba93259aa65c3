// Server selection of the update session (regular and peak-handling lists,
// per-family limits, own name resolution into address URLs, the host's veto)
// and single-file downloads with the file callbacks and retries.
#include <cstdlib>
#include <string>
#include <string_view>

#include <apr_file_info.h>
#include <apr_network_io.h>
#include <apr_time.h>

#include "foundation/dirmemo.h"
#include "foundation/holders.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/status.h"
#include "platform/winversion.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession.h"
#include "updater/updatelib/UpdatePlaceholders.h"
#include "updater/updatelib/UpdateSession_int.h"

namespace {

using dvx::Str;
using dvx::view;

// Drops whatever target held and then appends the text, so target ends up holding exactly these
// bytes. This is how std::string results become DynString values here.
void assign(DynString *target, std::string_view text) {
    dstr_release(target);
    dstr_append_bytes(target, text.data(), text.size());
}

// The default name lookup. Port and flags are zero, so the result carries only the addresses of
// the requested family.
apr_status_t system_lookup(apr_sockaddr_t **out, const char *host, apr_int32_t family,
                           apr_pool_t *pool) {
    return apr_sockaddr_info_get(out, host, family, 0, 0, pool);
}

// The default wait between download attempts. The seconds are converted to APR time before
// sleeping.
void system_sleep(int32_t seconds) {
    apr_sleep(apr_time_from_sec(seconds));
}

// Process-wide hooks shared by every session. They start at the system functions; the
// session_set_*_fn setters swap them, and passing NULL restores the default.
SessionLookupFn g_lookup = system_lookup;
SessionRandomFn g_random = rand;
SessionSleepFn g_sleep = system_sleep;

// A proxy counts as configured through either an explicit host or the system-proxy flag. With one,
// a failed IPv4 lookup is left for the proxy to resolve.
bool has_proxy(const UpdateConfig *c) {
    return !dstr_is_empty(c->proxy_host) || c->use_system_proxy;
}

// Splits a list text at the separator into trimmed entries. Pieces made
// only of blanks are dropped: taking one would end the list while real
// entries remain behind it.
void split_into(StrArray *servers, DynString list, char separator) {
    std::string_view rest = view(list);
    while (!rest.empty()) {
        size_t cut = rest.find(separator);
        std::string_view piece = rest.substr(0, cut);
        // When no separator is left, rest becomes empty and this piece is the last. For "a, ,b"
        // the pieces are "a", " " and "b"; the blank one is skipped by the next check.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        size_t first = piece.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        size_t last = piece.find_last_not_of(" \t");
        Str entry;
        // last - first + 1 is the trimmed length. For " x " first and last are both 1, giving "x".
        assign(&entry.s, piece.substr(first, last - first + 1));
        arr_push(servers, entry.s);
    }
}

// Where the host begins in a URL: after the scheme and after a user name
// and password written before an '@'; npos for a text without "://".
size_t host_offset(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string_view::npos;
    size_t start = scheme + 3;
    // Without a path, end is npos and the authority runs to the end of the text.
    size_t end = url.find('/', start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? end : end - start);
    size_t at = authority.rfind('@');
    return at == std::string_view::npos ? start : start + at + 1;
}

// Takes the next address URL, IPv6 before IPv4, counting the pick.
void take_address(DynString *out, StrArray *v4, StrArray *v6, int32_t *v4_picks, int32_t *v6_picks,
                  int32_t choice) {
    // The IPv6 list is only filled when the session's family is IPv6, so otherwise this falls
    // through to IPv4. The pick counters feed the peak limits in session_select_server.
    session_take_server(out, v6, choice);
    if (!dstr_is_empty(*out)) {
        ++*v6_picks;
        return;
    }
    session_take_server(out, v4, choice);
    if (!dstr_is_empty(*out)) ++*v4_picks;
}

// Reports the cancellation and returns its code, so callers can pass the result straight back.
int cancelled(const UpdateSession *s, void *context) {
    report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_CANCELLED, MSG_CANCELLED, context);
    return UPD_ERR_CANCELLED;
}

// Calls one of the three file callbacks; a NULL slot lets the download go on.
int file_callback(UpdateSession *s, int32_t (*fn)(const FileProgress *, void *)) {
    if (fn == nullptr) return 0;
    void *context = s->settings->user_context;
    // Any nonzero answer from the host cancels the download.
    return fn(&s->progress, context) != 0 ? cancelled(s, context) : 0;
}

// Makes the directory part of the local path with its missing parents.
int make_local_directory(UpdateSession *s, DynString local_path) {
    // Works on a copy, so local_path itself is left unchanged. When no directory part remains,
    // there is nothing to make and the call succeeds.
    Str dir(dstr_copy(local_path));
    path_strip_last_component(&dir.s, '/');
    if (dstr_is_empty(dir.s)) return 0;
    // A pool used only for this call. It is destroyed before any reporting, so the error text is
    // kept apart from it.
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, s->object_pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    // Missing directories are made with owner-only read, write and execute rights.
    apr_status_t status = dir_memo_make(
        s->made_dirs, dir.c(), APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE, pool);
    apr_pool_destroy(pool);
    if (status == APR_SUCCESS) return 0;
    char *text = nullptr;
    errtext_apr(&text, status);
    void *context = s->settings->user_context;
    // Two reports go out with the same code: first the directory with the APR error text, then the
    // general download-directory message.
    report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_DOWNLOAD_DIR, MSG_DIRECTORY, context,
             dir.c(), text != nullptr ? text : "");
    errtext_free(&text);
    report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_DOWNLOAD_DIR, MSG_DOWNLOAD_DIR, context);
    return UPD_ERR_DOWNLOAD_DIR;
}

}  // namespace

// Returns the previous hook, so a caller can put it back afterwards.
SessionLookupFn session_set_lookup_fn(SessionLookupFn fn) {
    SessionLookupFn previous = g_lookup;
    g_lookup = fn != nullptr ? fn : system_lookup;
    return previous;
}

SessionRandomFn session_set_random_fn(SessionRandomFn fn) {
    SessionRandomFn previous = g_random;
    g_random = fn != nullptr ? fn : rand;
    return previous;
}

SessionSleepFn session_set_sleep_fn(SessionSleepFn fn) {
    SessionSleepFn previous = g_sleep;
    g_sleep = fn != nullptr ? fn : system_sleep;
    return previous;
}

bool session_address_url(DynString entry, DynString host, const char *address, bool ipv6,
                         DynString *out) {
    if (out == nullptr || address == nullptr || *address == '\0' || dstr_is_empty(host)) {
        return false;
    }
    std::string url(view(entry));
    size_t from = host_offset(url);
    // A text without "://" is searched from its start.
    size_t at = url.find(view(host), from == std::string::npos ? 0 : from);
    if (at == std::string::npos) return false;
    std::string_view ip(address);
    url.replace(at, dstr_length(host), ip);
    if (ipv6) {
        // The opening bracket goes where the host begins.
        if (from != std::string::npos && (from >= url.size() || url[from] != '[')) {
            url.insert(from, 1, '[');
            // Inserting the bracket shifts the address one place to the right when it lies at or
            // after the bracket.
            if (from <= at) ++at;
        }
        // Look behind the address: an address text may itself end in a colon.
        size_t after = at + ip.size();
        size_t stop = url.find_first_of("]:/", after);
        bool closed = false;
        if (stop != std::string::npos && url[stop] == ']') {
            closed = true;
        } else if (stop != std::string::npos && url[stop] == ':') {
            size_t next = url.find_first_of("]/", stop);
            closed = next != std::string::npos && url[next] == ']';
        }
        if (!closed) url.insert(stop == std::string::npos ? url.size() : stop, 1, ']');
    }
    assign(out, url);
    // False also when the built URL came out empty.
    return !dstr_is_empty(*out);
}

// Each of the three outputs is optional. current_host receives the host in URL form: bracketed
// when it contains a colon, and with ":port" when a port was found, for example "[::1]:8443".
void session_entry_host(DynString entry, DynString *host_name, DynString *current_host,
                        uint8_t *is_url) {
    Str host(dstr_copy(entry));
    // Credentials in the URL are never part of the host name.
    std::string_view v = view(entry);
    size_t from = host_offset(v);
    size_t scheme_end = v.find("://");
    if (from != std::string_view::npos && from > scheme_end + 3) {
        std::string without(v.substr(0, scheme_end + 3));
        without.append(v.substr(from));
        assign(&host.s, without);
    }
    uint8_t url = 1;
    int port = 0;
    url_host_port(&host.s, &url, &port);
    // Cuts the host at its last '%', as the called function does, unless that '%' is the first
    // character.
    dstr_cut_at_last_char_unless_first(&host.s, '%');
    if (is_url != nullptr) *is_url = url;
    if (current_host != nullptr) {
        dstr_release(current_host);
        bool colon = dstr_find_char(host.s, 0, ':') != DSTR_NPOS;
        if (colon) dstr_append_cstr(current_host, "[");
        dstr_append_str(current_host, host.s);
        if (colon) dstr_append_cstr(current_host, "]");
        if (port > 0) dstr_format(current_host, "%s:%d", dstr_cstr(*current_host), port);
    }
    if (host_name != nullptr) dstr_assign_share(host_name, host.s);
}

// The chosen entry is removed, so the list shrinks with each pick. An empty list or an unknown
// choice leaves out empty. The result is always 0.
int session_take_server(DynString *out, StrArray *list, int32_t choice) {
    if (out == nullptr) return 0;
    dstr_release(out);
    size_t count = arr_count(list);
    if (count == 0) return 0;
    size_t index;
    switch (choice) {
        case SESSION_CHOICE_FIRST:
            index = 0;
            break;
        case SESSION_CHOICE_LAST:
            index = count - 1;
            break;
        case SESSION_CHOICE_RANDOM:
            // The random value is taken as unsigned and reduced by the count. With 3 entries, a
            // draw of 7 gives index 1.
            index = static_cast<size_t>(static_cast<unsigned>(g_random())) % count;
            break;
        default:
            return 0;
    }
    *out = arr_str_get(list, index);
    arr_remove_at(list, index);
    return 0;
}

// On success, each address of the family is turned into an address URL and appended to addresses.
// A failed IPv4 lookup either passes the entry through unresolved (when a proxy exists, result 0)
// or reports and returns UPD_ERR_DNS. A failed IPv6 lookup returns UPD_ERR_DNS without a report.
// out is only touched when the pool cannot be made.
int session_resolve_server(UpdateSession *s, DynString *out, DynString entry, DynString host,
                           StrArray *servers, StrArray *addresses, int32_t family, uint8_t peak) {
    if (s == nullptr || addresses == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, s->object_pool) != APR_SUCCESS) {
        if (out != nullptr) dstr_release(out);
        return UPD_ERR_MEMORY;
    }
    apr_sockaddr_t *list = nullptr;
    apr_status_t status = g_lookup(&list, dstr_cstr(host), family, pool);
    if (status != APR_SUCCESS || list == nullptr) {
        int result = UPD_ERR_DNS;
        if (family == APR_INET && has_proxy(s->config)) {
            // The proxy resolves the name.
            arr_push(addresses, entry);
            result = 0;
        } else if (family == APR_INET) {
            char *text = nullptr;
            errtext_apr(&text, status != APR_SUCCESS ? status : APR_EGENERAL);
            report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_DNS, MSG_RESOLVE,
                     session_report_context(s), dstr_cstr(host), text != nullptr ? text : "");
            errtext_free(&text);
        }
        apr_pool_destroy(pool);
        return result;
    }
    bool ipv6 = family == APR_INET6;
    for (apr_sockaddr_t *a = list; a != nullptr; a = a->next) {
        char *ip = nullptr;
        // Addresses whose text cannot be produced are skipped.
        if (apr_sockaddr_ip_get(&ip, a) != APR_SUCCESS || ip == nullptr) continue;
        Str url;
        if (session_address_url(entry, host, ip, ipv6, &url.s)) arr_push(addresses, url.s);
    }
    apr_pool_destroy(pool);
    // A regular-list name with several IPv4 addresses stands for the rest of
    // the regular list.
    if (family == APR_INET && !peak && arr_count(addresses) > 1 && servers != nullptr) {
        arr_clear(servers);
    }
    return 0;
}

// The list text is split into servers once and then released, so later calls draw only from the
// servers array. Entries are taken only while both address lists are empty; otherwise this call
// hands out the next address of the name taken before.
int session_pick_server(UpdateSession *s, DynString *out, DynString *list, char separator,
                        StrArray *servers, StrArray *v4, StrArray *v6, int32_t *v4_picks,
                        int32_t *v6_picks, uint8_t peak, int32_t choice) {
    if (s == nullptr || out == nullptr || list == nullptr || servers == nullptr || v4 == nullptr ||
        v6 == nullptr || v4_picks == nullptr || v6_picks == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    dstr_release(out);
    const UpdateConfig *c = s->config;
    if (!dstr_is_empty(*list) && arr_is_empty(servers)) {
        split_into(servers, *list, separator);
        dstr_release(list);
    }
    for (;;) {
        Str entry;
        Str host;
        uint8_t is_url = 0;
        // While addresses of an earlier name remain, entry stays empty and nothing new is taken.
        if (arr_is_empty(v4) && arr_is_empty(v6)) session_take_server(&entry.s, servers, choice);
        bool taken = !dstr_is_empty(entry.s);
        if (taken) {
            url_scheme_to_lower(&entry.s);
            session_entry_host(entry.s, &host.s, &s->current_host, &is_url);
        }
        bool counts_as_url = is_url && c->resolve_server_names;

        int v4_status = 0;
        if (session_resolves_itself(c, entry.s)) {
            // A name that is not a URL, or any entry when names are not to be resolved, is used as
            // it stands and counted as an IPv4 pick.
            if (taken && !counts_as_url) {
                dstr_assign_share(out, entry.s);
                ++*v4_picks;
            } else {
                if (taken) {
                    // IPv6 is looked up only for an IPv6 session whose IPv6 picks have not been
                    // ended (-1) by the peak limit. Its result is not checked: a failure just
                    // leaves the IPv6 list empty.
                    if (s->ip_family == OS_IP_FAMILY_V6 && *v6_picks != -1) {
                        session_resolve_server(s, out, entry.s, host.s, servers, v6, APR_INET6,
                                               peak);
                    }
                    v4_status = session_resolve_server(s, out, entry.s, host.s, servers, v4,
                                                       APR_INET, peak);
                }
                take_address(out, v4, v6, v4_picks, v6_picks, choice);
            }
            // Address URLs carry no name, so the transfer keeps no host setting for them.
            xfer_clear_host(s->transfer);
        } else {
            dstr_assign_share(out, entry.s);
            if (!has_proxy(c)) {
                // The HTTP transport resolves the name and pins it.
                if (dstr_is_empty(s->current_host)) {
                    xfer_clear_host(s->transfer);
                } else {
                    xfer_set_host(s->transfer, s->current_host);
                }
            }
        }
        // A name without IPv4 address moves on to the next entry, unless it
        // gave an IPv6 address that was just taken.
        if (v4_status == UPD_ERR_DNS && dstr_is_empty(*out)) continue;
        return 0;
    }
}

// Loops until the host accepts a server or none is left. The regular list is drawn first and the
// peak list when it yields nothing. Reaching a per-family peak limit, while a peak list remains,
// drops that family's remaining candidates.
int session_select_server(UpdateSession *s, DynString *regular, DynString *peak, int32_t choice) {
    if (s == nullptr || regular == nullptr || peak == nullptr || s->config == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    const UpdateConfig *c = s->config;
    for (;;) {
        // For example, with a limit of 2, the second IPv6 pick clears the rest of the IPv6
        // addresses. Setting -1 then stops session_pick_server from resolving IPv6 again.
        if (c->ipv6_peak_limit != 0 && c->ipv6_peak_limit == s->ipv6_picks &&
            !dstr_is_empty(*peak)) {
            arr_clear(s->ipv6_addresses);
            s->ipv6_picks = -1;
        }
        // Clearing servers and IPv4 addresses leaves the regular side empty, so the next pick
        // falls to the peak list. Both counters restart for it.
        if (c->ipv4_peak_limit != 0 && c->ipv4_peak_limit == s->ipv4_picks &&
            !dstr_is_empty(*peak)) {
            arr_clear(s->servers);
            arr_clear(s->ipv4_addresses);
            s->ipv4_picks = 0;
            s->ipv6_picks = 0;
        }
        // While the regular text is still unsplit, the pick counts as a regular one.
        if (!dstr_is_empty(*regular)) s->picking_peak = 0;

        Str server;
        session_pick_server(s, &server.s, regular, ',', s->servers, s->ipv4_addresses,
                            s->ipv6_addresses, &s->ipv4_picks, &s->ipv6_picks, s->picking_peak,
                            choice);
        while (dstr_is_empty(server.s) && !dstr_is_empty(*peak)) {
            s->picking_peak = 1;
            size_t before = dstr_length(*peak);
            session_pick_server(s, &server.s, peak, ',', s->servers, s->ipv4_addresses,
                                s->ipv6_addresses, &s->ipv4_picks, &s->ipv6_picks, 1, choice);
            // The peak text only shrinks when this pick split it. If its length is unchanged, a
            // further call would give the same empty result, so the loop stops.
            if (dstr_length(*peak) == before) break;
        }

        if (!dstr_is_empty(server.s) && s->callbacks->on_server != nullptr) {
            char16_t *wide = nullptr;
            // The host sees the server as UTF-16, or an empty text when conversion yields nothing.
            enc_str_to_wide(&wide, server.s);
            uint8_t skip = 0;
            int32_t answer = s->callbacks->on_server(wide != nullptr ? wide : u"", &skip);
            mem_free(wide);
            if (answer != 0) return cancelled(s, session_report_context(s));
            // The vetoed server is already gone from the lists.
            if (skip) continue;
        }
        if (dstr_is_empty(server.s)) {
            report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_NO_SERVER, MSG_NO_SERVER,
                     session_report_context(s));
            return UPD_ERR_NO_SERVER;
        }
        // selected_server holds the server that the host accepted.
        dstr_assign_share(&s->selected_server, server.s);
        return 0;
    }
}

// Order matters: the directory is made first, the progress fields are set before the begin
// callback (which can cancel before any transfer), and file_index only advances after a successful
// transfer, before the end callback.
int session_download_once(UpdateSession *s, DynString url, DynString local_path,
                          DownloadSizeInfo *size, uint32_t flags) {
    if (s == nullptr || s->settings == nullptr) return UPD_ERR_ARGUMENT;
    s->progress.reused = 0;
    int status = make_local_directory(s, local_path);
    if (status != 0) return status;
    enc_wide_assign(&s->progress.url, url);
    enc_wide_assign(&s->progress.local_path, local_path);
    s->progress.file_bytes_done = 0;
    status = file_callback(s, s->callbacks->on_file_begin);
    if (status != 0) return status;
    status = xfer_download(s->transfer, url, local_path, size, flags);
    if (status != 0) return status;
    ++s->progress.file_index;
    return file_callback(s, s->callbacks->on_file_end);
}

// retries counts the extra attempts: 2 gives up to three downloads. Success, cancellation and
// connection failures return at once; other failures are reported and retried after the configured
// wait.
int session_download_retrying(UpdateSession *s, DynString url, DynString local_path,
                              DownloadSizeInfo *size, uint32_t flags, int32_t retries) {
    if (s == nullptr || s->settings == nullptr) return UPD_ERR_ARGUMENT;
    // Named before it is written: no module may install over it or run it.
    session_note_work_file(s, local_path);
    for (int32_t left = retries;; --left) {
        int status = session_download_once(s, url, local_path, size, flags);
        if (status == 0 || status == UPD_ERR_CANCELLED || status == UPD_ERR_CONNECT) {
            return status;
        }
        if (left <= 0) return status;
        report_1(session_report_fn(s), REPORT_ERROR, status, MSG_RETRY, s->settings->user_context,
                 dstr_cstr(url));
        // A zero or negative timeout retries at once.
        if (s->config->retry_timeout > 0) g_sleep(s->config->retry_timeout);
    }
}

// bytes is the size of the latest block and is added to both the file and total counters. Returns
// UPD_ERR_CANCELLED when the host's progress callback answers nonzero. build_session only installs
// this hook when that callback exists.
int session_on_transfer_progress(uint64_t bytes, void *data) {
    auto *s = static_cast<UpdateSession *>(data);
    if (s == nullptr) return 0;
    s->progress.file_bytes_done += bytes;
    s->progress.total_bytes_done += bytes;
    s->progress.last_block_bytes = bytes;
    return file_callback(s, s->callbacks->on_file_progress);
}
