// The sources behind SystemProxy (configuration and proxy scripts) as a table,
// and the list rules, open to the tests.
#ifndef DORVINAX_UPDATELIB_SYSTEMPROXY_INT_H
#define DORVINAX_UPDATELIB_SYSTEMPROXY_INT_H

#include <cstdint>
#include <string_view>

#include "foundation/dstring.h"
#include "updater/updatelib/SystemProxy.h"

// Script errors that change what happens next.
inline constexpr int PROXY_ERR_LOGIN_FAILURE = 12015;    // retried with automatic logon
inline constexpr int PROXY_ERR_SCRIPT_DOWNLOAD = 12167;  // the script URL is dropped

// The user's proxy configuration; the strings belong to the record.
struct SystemProxyConfig {
    int32_t auto_detect;  // 1: look for a script automatically
    DynString auto_config_url;
    DynString proxy;   // static proxy list
    DynString bypass;  // bypass list
};

// Whether a host goes direct by a bypass list: non-zero to bypass the proxy.
typedef int (*ProxyBypassMatch)(std::string_view bypass_list, std::string_view host);

// read_config is required; detect_script_url and evaluate_script may be NULL
// where no script can be found or run; bypass_match may be NULL where the
// configuration's bypass list follows the list rule (an entry that begins
// with the host).
struct SystemProxyBackend {
    // The configuration of the account the thread acts as. 0 or an error.
    int (*read_config)(SystemProxyConfig *config);
    // The URL of a script found automatically. 0 or an error.
    int (*detect_script_url)(DynString *url);
    // Runs the script for a URL prefix: 0 with its proxy and bypass lists
    // (either may be empty), or an error.
    int (*evaluate_script)(DynString script_url, DynString prefix, bool auto_logon,
                           DynString *proxy, DynString *bypass);
    // How the configuration's own bypass list is read (not a script's).
    ProxyBypassMatch bypass_match;
};

struct SystemProxy {
    const SystemProxyBackend *backend;
    SystemProxyConfig config;
    DynString detected_script_url;
    apr_pool_t *pool;
};

// The backend of this system: the configuration comes from the proxy
// variables of the environment with their usual meaning (each scheme's
// variable for that scheme alone, all_proxy for a scheme without one,
// no_proxy as host names and domains that go direct); no script is ever
// found or run.
extern const SystemProxyBackend proxy_env_backend;

// Installs the backend that proxy_create uses (NULL: the environment's) and
// returns the previous one.
const SystemProxyBackend *proxy_set_backend(const SystemProxyBackend *backend);

// Steps 5 and 6 of the choice: the answer for a prefix from a proxy list and
// a bypass list, empty for a direct connection.
void proxy_choose(DynString prefix, DynString proxy_list, DynString bypass_list, DynString *out);
// The same with the bypass list read by match (NULL: the list rule).
void proxy_choose_with(DynString prefix, DynString proxy_list, DynString bypass_list,
                       ProxyBypassMatch match, DynString *out);

// The environment's reading of no_proxy: entries separated by commas,
// semicolons or blanks; "*" matches every host; an entry matches the host
// itself and every name below it (a leading dot is ignored); case does not
// matter.
int proxy_env_bypass_match(std::string_view bypass_list, std::string_view host);

#endif
