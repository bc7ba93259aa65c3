// The sources behind SystemProxy (configuration and proxy scripts) as a table,
// and the list rules, open to the tests.
#ifndef DORVINAX_UPDATELIB_SYSTEMPROXY_INT_H
#define DORVINAX_UPDATELIB_SYSTEMPROXY_INT_H

#include <cstdint>

#include "foundation/dstring.h"
#include "updater/updatelib/src/SystemProxy.h"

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

// read_config is required; detect_script_url and evaluate_script may be NULL
// where no script can be found or run.
struct SystemProxyBackend {
    // The configuration of the account the thread acts as. 0 or an error.
    int (*read_config)(SystemProxyConfig *config);
    // The URL of a script found automatically. 0 or an error.
    int (*detect_script_url)(DynString *url);
    // Runs the script for a URL prefix: 0 with its proxy and bypass lists
    // (either may be empty), or an error.
    int (*evaluate_script)(DynString script_url, DynString prefix, bool auto_logon,
                           DynString *proxy, DynString *bypass);
};

struct SystemProxy {
    const SystemProxyBackend *backend;
    SystemProxyConfig config;
    DynString detected_script_url;
    apr_pool_t *pool;
};

// The backend of this system: the configuration comes from the proxy
// variables of the environment; no script is ever found or run.
extern const SystemProxyBackend proxy_env_backend;

// Installs the backend that proxy_create uses (NULL: the environment's) and
// returns the previous one.
const SystemProxyBackend *proxy_set_backend(const SystemProxyBackend *backend);

// Steps 5 and 6 of the choice: the answer for a prefix from a proxy list and
// a bypass list, empty for a direct connection.
void proxy_choose(DynString prefix, DynString proxy_list, DynString bypass_list, DynString *out);

#endif
