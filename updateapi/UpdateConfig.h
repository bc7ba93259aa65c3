// The session's private configuration: a copy of the host's UpdateSettings
// with UTF-8 strings, name/value maps and the resolved server-side paths.
// Every phase and every transport reads its options from here.
#ifndef DORVINAX_UPDATELIB_UPDATECONFIG_H
#define DORVINAX_UPDATELIB_UPDATECONFIG_H

#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "foundation/namemap.h"
#include "updateapi/UpdateLib.h"

struct UpdateConfig {
    NameValueMap *variables;
    NameValueMap *module_install_paths;
    DynString user_agent;
    DynString username;
    DynString password;
    uint8_t use_system_proxy;
    DynString proxy_host;
    int32_t proxy_port;
    DynString proxy_username;
    DynString proxy_password;
    int32_t retries;
    int32_t retry_timeout;
    int32_t connect_timeout;
    int32_t receive_timeout;
    int32_t ext_program_timeout;
    uint64_t buffer_size;
    DynString install_dir;
    DynString pretest_dir;
    DynString backup_dir;
    DynString temp_dir;
    DynString cache_dir;
    uint8_t install_mode;
    uint8_t compare_installed;
    uint8_t all_dirty_initially;
    uint8_t intranet;
    DynString master_file;
    DynString master_file_path;
    DynString local_master_file;
    uint8_t skip_master_file;
    DynString peak_servers;
    int32_t ipv4_peak_limit;
    int32_t ipv6_peak_limit;
    DynString internet_servers;
    int32_t internet_server_choice;
    DynString product_file;
    DynString product_file_path;
    uint8_t ignore_server_list;
    DynString product_info_file;
    DynString local_product_info_file;
    DynString product_root;
    DynString product_root_path;
    DynString intranet_servers;
    int32_t intranet_server_choice;
    uint8_t check_only;
    uint8_t direct_file_names;
    uint8_t save_index_files;
    uint8_t temp_rename;
    uint8_t reuse_downloads;
    int32_t impersonation_mode;
    int32_t ip_version;
    uint8_t force_update;
    uint8_t signature_check;
    uint8_t signature_info_check;
    uint8_t version_check;
    int32_t auth_type;
    uint8_t resolve_server_names;
    DynString program_path;
    uint8_t no_selfupdate;
    uint8_t depend;
    DynString update_modules;
    DynString selfupdate_settings_file;
    uint8_t dns_resolve;
    MessageCatalogue *catalogue;
    void *user_context;
    int32_t module_update_mode;
    uint8_t skip_file_hash;
    DynString cert_path;
    DynString crl_path;
    uint8_t host_check;
    int32_t cert_verify_policy;
    uint8_t cert_verify;
    uint8_t sig_file_check;
    NameValueMap *own_files;
};

// Sets every string handle to the empty string and every other field to 0,
// so that session_config_free is safe on a record that was never filled.
void session_config_init(UpdateConfig *config);

// Fills the configuration from the settings: strings, then switches and
// numbers, then the two maps (made on the pool when the record has none yet),
// then the resolved paths.
// 0, the failure of a map fill, 556 for a missing argument or a path that
// does not resolve (master file, product file or product root climbing out of
// the server root), 557 when memory runs out.
int session_config_from_settings(UpdateConfig *config, const UpdateSettings *settings,
                                 apr_pool_t *pool);

// One map entry per pair, set with replacement (an empty value leaves an
// existing entry as it is); 0 for a NULL array. Stops at the first failure.
int session_fill_map(NameValueMap *map, const WidePair *pairs);

// Releases the maps and every string and clears the user-context pointer.
// 556 for NULL.
int session_config_free(UpdateConfig *config);

#endif
