// System proxy discovery: the configuration read at creation, proxy scripts
// where a backend can run them, and the choice from proxy and bypass lists.
#include "updater/updatelib/SystemProxy.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <apr_pools.h>

#include "platform/impersonate.h"
#include "updater/updatelib/SystemProxy_int.h"
#include "updateapi/UpdateResults.h"
#include "foundation/holders.h"

namespace {

using dvx::Str;

// The backend that proxy_create copies into each new SystemProxy; every proxy keeps its own
// pointer, so proxy_set_backend changes only proxies made afterwards.
const SystemProxyBackend *g_backend = &proxy_env_backend;

// An empty string gives an empty view; otherwise the view covers the string's bytes and stays
// valid only while the string does.
std::string_view view(DynString s) {
    if (dstr_is_empty(s)) return {};
    return std::string_view(dstr_cstr(s), dstr_length(s));
}

// Entries separated by semicolons, blanks or tabs; duplicates dropped, the
// order kept.
std::vector<std::string_view> split_list(std::string_view list) {
    // The entries are views into list, so list must outlive the result. Example: "a; b\ta;;c"
    // gives a, b, c, with the second a dropped by the exact, case-sensitive comparison below.
    std::vector<std::string_view> entries;
    size_t at = 0;
    while (at < list.size()) {
        size_t start = list.find_first_not_of("; \t", at);
        if (start == std::string_view::npos) break;
        size_t stop = list.find_first_of("; \t", start);
        if (stop == std::string_view::npos) stop = list.size();
        std::string_view entry = list.substr(start, stop - start);
        bool seen = false;
        for (std::string_view e : entries) seen = seen || e == entry;
        if (!seen) entries.push_back(entry);
        at = stop;
    }
    return entries;
}

void release_config(SystemProxyConfig *config) {
    dstr_release(&config->auto_config_url);
    dstr_release(&config->proxy);
    dstr_release(&config->bypass);
}

// Pool cleanup registered by proxy_create; destroying the pool, on success or on failure, releases
// every string of the record.
apr_status_t release_strings(void *data) {
    auto *proxy = static_cast<SystemProxy *>(data);
    release_config(&proxy->config);
    dstr_release(&proxy->detected_script_url);
    return APR_SUCCESS;
}

// Runs one script URL unless an earlier one answered. A script that cannot be
// downloaded is forgotten for the rest of the run.
void try_script(SystemProxy *proxy, DynString *script_url, DynString prefix, bool *answered,
                DynString *script_proxy, DynString *script_bypass) {
    // Nothing to do once a script has answered, when the backend cannot run scripts, or when the
    // URL is empty, which also covers a URL dropped by an earlier download failure.
    if (*answered || proxy->backend->evaluate_script == nullptr || dstr_is_empty(*script_url)) {
        return;
    }
    int status =
        proxy->backend->evaluate_script(*script_url, prefix, false, script_proxy, script_bypass);
    // A login failure gets one retry with automatic logon; the retry's result replaces the first
    // one for everything below.
    if (status == PROXY_ERR_LOGIN_FAILURE) {
        status =
            proxy->backend->evaluate_script(*script_url, prefix, true, script_proxy, script_bypass);
    }
    if (status == 0) {
        *answered = true;
        return;
    }
    // Any failure empties both lists, so the next script, or the static list, starts clean and no
    // partial answer is used.
    dstr_release(script_proxy);
    dstr_release(script_bypass);
    // Releasing the URL inside the SystemProxy makes later calls skip it at the empty check above;
    // other errors keep the URL, so the next proxy_for_url tries it again.
    if (status == PROXY_ERR_SCRIPT_DOWNLOAD) dstr_release(script_url);
}

// The environment: lower-case names win over upper-case ones.
const char *env_value(const char *lower, const char *upper) {
    // An empty value counts as unset, so http_proxy set to nothing falls through to HTTP_PROXY.
    const char *v = getenv(lower);
    if (v != nullptr && *v != 0) return v;
    v = getenv(upper);
    return (v != nullptr && *v != 0) ? v : nullptr;
}

int env_read_config(SystemProxyConfig *config) {
    // Every field is reset first, so a repeated read never keeps values from an earlier one;
    // auto_detect 0 means proxy_create never asks for a detected script.
    config->auto_detect = 0;
    dstr_release(&config->auto_config_url);
    dstr_release(&config->proxy);
    dstr_release(&config->bypass);

    // "*" in no_proxy sends everything direct: no proxy list at all.
    if (const char *no_proxy = env_value("no_proxy", "NO_PROXY")) {
        // With an empty host the matcher answers 1 only for a "*" entry; returning here leaves
        // proxy and bypass empty, which proxy_for_url turns into a direct connection for every
        // URL.
        if (proxy_env_bypass_match(no_proxy, "")) return 0;
        dstr_assign_cstr(&config->bypass, no_proxy);
    }

    // Every scheme gets an entry of its own, http before https: the list rule
    // takes the first entry that begins with the scheme, so an https entry
    // standing first would also serve http. A scheme without a variable of
    // its own takes all_proxy, and without that an empty entry, which means
    // a direct connection. all_proxy also closes the list for any other
    // scheme.
    struct Var {
        const char *scheme;
        const char *lower;
        const char *upper;
    };
    const Var vars[] = {{"http", "http_proxy", "HTTP_PROXY"},
                        {"https", "https_proxy", "HTTPS_PROXY"},
                        {"ftp", "ftp_proxy", "FTP_PROXY"}};
    const char *all = env_value("all_proxy", "ALL_PROXY");
    std::string list;
    // any stays false when no variable is set; then proxy stays empty and every URL goes direct.
    bool any = all != nullptr;
    for (const Var &v : vars) {
        const char *value = env_value(v.lower, v.upper);
        any = any || value != nullptr;
        // Example: http_proxy=p:8080 and all_proxy=a:1 give "http=p:8080;https=a:1;ftp=a:1;a:1";
        // https_proxy=s:3 alone gives "http=;https=s:3;ftp=", where the empty http value makes the
        // choice direct.
        if (value == nullptr) value = all != nullptr ? all : "";
        if (!list.empty()) list.push_back(';');
        list += v.scheme;
        list.push_back('=');
        list += value;
    }
    // The bare all_proxy entry has no '=', so proxy_choose_with takes it for a scheme that no
    // earlier entry begins with.
    if (all != nullptr) {
        list.push_back(';');
        list += all;
    }
    if (any) dstr_assign_cstr(&config->proxy, list.c_str());
    return 0;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The list rule of the choice: an entry that begins with the host.
int list_bypass_match(std::string_view bypass_list, std::string_view host) {
    // The entry has to begin with the host, not equal it: host "files" matches "files.local" and
    // "files", host "files.local" does not match "files"; case counts.
    for (std::string_view entry : split_list(bypass_list)) {
        if (entry.substr(0, host.size()) == host) return 1;
    }
    return 0;
}

}  // namespace

const SystemProxyBackend proxy_env_backend = {
    .read_config = env_read_config,
    .detect_script_url = nullptr,
    .evaluate_script = nullptr,
    .bypass_match = proxy_env_bypass_match,
};

int proxy_env_bypass_match(std::string_view bypass_list, std::string_view host) {
    // The brackets of an IPv6 literal are dropped so "[::1]" matches an entry written as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    size_t at = 0;
    while (at < bypass_list.size()) {
        size_t start = bypass_list.find_first_not_of(",; \t", at);
        if (start == std::string_view::npos) break;
        size_t stop = bypass_list.find_first_of(",; \t", start);
        if (stop == std::string_view::npos) stop = bypass_list.size();
        std::string_view entry = bypass_list.substr(start, stop - start);
        at = stop;
        if (entry == "*") return 1;
        if (entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty() || host.size() < entry.size()) continue;
        std::string_view tail = host.substr(host.size() - entry.size());
        bool boundary = host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.';
        if (boundary && equal_ignoring_case(tail, entry)) return 1;
    }
    return 0;
}

const SystemProxyBackend *proxy_set_backend(const SystemProxyBackend *backend) {
    const SystemProxyBackend *old = g_backend;
    g_backend = backend != nullptr ? backend : &proxy_env_backend;
    return old;
}

void proxy_choose(DynString prefix, DynString proxy_list, DynString bypass_list, DynString *out) {
    proxy_choose_with(prefix, proxy_list, bypass_list, nullptr, out);
}

void proxy_choose_with(DynString prefix, DynString proxy_list, DynString bypass_list,
                       ProxyBypassMatch match, DynString *out) {
    if (out == nullptr) return;
    // A NULL matcher means the list rule, which is also how a script's bypass list is read.
    if (match == nullptr) match = list_bypass_match;
    // Built aside first: out may share its block with one of the inputs.
    std::string answer;
    std::string_view p = view(prefix);
    bool direct = false;

    size_t slashes = p.find("//");
    if (slashes != std::string_view::npos) {
        std::string_view host = p.substr(slashes + 2);
        size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) host = host.substr(0, colon);
        direct = match(view(bypass_list), host) != 0;
    }

    if (!direct) {
        std::string_view scheme = p.substr(0, p.find(':'));
        for (std::string_view entry : split_list(view(proxy_list))) {
            size_t equals = entry.find('=');
            if (equals == std::string_view::npos) {
                answer.assign(entry);
                break;
            }
            if (entry.substr(0, scheme.size()) == scheme) {
                answer.assign(entry.substr(equals + 1));
                break;
            }
        }
    }
    dstr_release(out);
    if (!answer.empty()) dstr_append_bytes(out, answer.data(), answer.size());
}

int proxy_create(SystemProxy **out, Impersonation **holder, int32_t impersonation_mode,
                 apr_pool_t *parent) {
    if (out == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, parent) != APR_SUCCESS) return UPD_ERR_MEMORY;
    // apr_pcalloc zeroes the record; the strings get the empty block before the cleanup is
    // registered, so release_strings can run at any later failure.
    auto *proxy = static_cast<SystemProxy *>(apr_pcalloc(pool, sizeof(SystemProxy)));
    if (proxy == nullptr) {
        apr_pool_destroy(pool);
        return UPD_ERR_MEMORY;
    }
    proxy->backend = g_backend;
    proxy->config.auto_config_url = dstr_empty_block;
    proxy->config.proxy = dstr_empty_block;
    proxy->config.bypass = dstr_empty_block;
    proxy->detected_script_url = dstr_empty_block;
    proxy->pool = pool;
    // The strings live on the heap; the pool lets them go with it.
    apr_pool_cleanup_register(pool, proxy, release_strings, apr_pool_cleanup_null);

    int status = 0;
    // When acting as the console user fails, the configuration is read as the own account instead
    // of failing; revert runs only after a successful impersonation.
    if (impersonate_console_user(holder, impersonation_mode) == IMPERSONATE_OK) {
        status = proxy->backend->read_config(&proxy->config);
        impersonate_revert(holder);
    } else {
        status = proxy->backend->read_config(&proxy->config);
    }
    if (status != 0) {
        // Destroying the pool runs release_strings, so a failed read leaves *out untouched and
        // holds no strings.
        apr_pool_destroy(pool);
        return status;
    }
    // Detection runs only for auto_detect exactly 1 and a backend that can detect; a failed
    // detection is not an error, the URL is just emptied so try_script skips it.
    if (proxy->config.auto_detect == 1 && proxy->backend->detect_script_url != nullptr) {
        if (proxy->backend->detect_script_url(&proxy->detected_script_url) != 0) {
            dstr_release(&proxy->detected_script_url);
        }
    }
    *out = proxy;
    return 0;
}

int proxy_for_url(SystemProxy *proxy, DynString prefix, DynString *out) {
    if (proxy == nullptr || out == nullptr) return UPD_ERR_ARGUMENT;
    Str script_proxy;
    Str script_bypass;
    bool answered = false;
    // Order of preference: the detected script, then the configured script URL, then the static
    // list; answered stops the later scripts.
    if (proxy->config.auto_detect == 1) {
        try_script(proxy, &proxy->detected_script_url, prefix, &answered, &script_proxy.s,
                   &script_bypass.s);
    }
    try_script(proxy, &proxy->config.auto_config_url, prefix, &answered, &script_proxy.s,
               &script_bypass.s);

    DynString proxy_list = dstr_empty_block;
    DynString bypass_list = dstr_empty_block;
    ProxyBypassMatch match = nullptr;
    // The static list counts only when no script answered, and its bypass list goes to the
    // backend's matcher; a script's lists keep match NULL, the list rule. Any other case leaves
    // both lists empty: a direct connection.
    if (!answered && !dstr_is_empty(proxy->config.proxy)) {
        proxy_list = proxy->config.proxy;
        bypass_list = proxy->config.bypass;
        match = proxy->backend->bypass_match;
    } else if (answered && !dstr_is_empty(script_proxy.s)) {
        proxy_list = script_proxy.s;
        bypass_list = script_bypass.s;
    }
    proxy_choose_with(prefix, proxy_list, bypass_list, match, out);
    return 0;
}

int proxy_destroy(SystemProxy **slot) {
    if (slot == nullptr || *slot == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_destroy((*slot)->pool);
    *slot = nullptr;
    return 0;
}
