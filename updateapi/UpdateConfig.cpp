// Conversion of the host's settings record into the session's configuration.
#include "updateapi/UpdateConfig.h"

#include <cstring>

#include "foundation/encoding.h"
#include "foundation/helpers.h"

namespace {

// The string fields, so that filling and releasing walk one list.
struct StringField {
    // Member pointer to the UTF-8 string in UpdateConfig; its partner below points to the
    // UpdateSettings slot of the same name, and the loops apply the pair to one record at a time.
    DynString UpdateConfig::*config;
    char16_t *UpdateSettings::*settings;
};

// Copying, initialising and releasing all walk this table, so a string field that is missing here
// is never filled or freed. The order is the copy order: a failure part-way leaves the earlier
// fields filled and the later ones as they were. UpdateLib.cpp's upd_settings_free keeps its own
// list of the same slots.
constexpr StringField kStringFields[] = {
    {&UpdateConfig::user_agent, &UpdateSettings::user_agent},
    {&UpdateConfig::username, &UpdateSettings::username},
    {&UpdateConfig::password, &UpdateSettings::password},
    {&UpdateConfig::proxy_host, &UpdateSettings::proxy_host},
    {&UpdateConfig::proxy_username, &UpdateSettings::proxy_username},
    {&UpdateConfig::proxy_password, &UpdateSettings::proxy_password},
    {&UpdateConfig::install_dir, &UpdateSettings::install_dir},
    {&UpdateConfig::pretest_dir, &UpdateSettings::pretest_dir},
    {&UpdateConfig::backup_dir, &UpdateSettings::backup_dir},
    {&UpdateConfig::temp_dir, &UpdateSettings::temp_dir},
    {&UpdateConfig::cache_dir, &UpdateSettings::cache_dir},
    {&UpdateConfig::master_file, &UpdateSettings::master_file},
    {&UpdateConfig::local_master_file, &UpdateSettings::local_master_file},
    {&UpdateConfig::peak_servers, &UpdateSettings::peak_servers},
    {&UpdateConfig::internet_servers, &UpdateSettings::internet_servers},
    {&UpdateConfig::product_file, &UpdateSettings::product_file},
    {&UpdateConfig::product_info_file, &UpdateSettings::product_info_file},
    {&UpdateConfig::local_product_info_file, &UpdateSettings::local_product_info_file},
    {&UpdateConfig::product_root, &UpdateSettings::product_root},
    {&UpdateConfig::intranet_servers, &UpdateSettings::intranet_servers},
    {&UpdateConfig::program_path, &UpdateSettings::program_path},
    {&UpdateConfig::update_modules, &UpdateSettings::update_modules},
    {&UpdateConfig::selfupdate_settings_file, &UpdateSettings::selfupdate_settings_file},
    {&UpdateConfig::cert_path, &UpdateSettings::cert_path},
    {&UpdateConfig::crl_path, &UpdateSettings::crl_path},
};

// These strings are derived by resolve() rather than copied from the settings, so they are kept
// out of kStringFields but still need the empty handle at init and a release at free.
constexpr DynString UpdateConfig::*kResolvedFields[] = {
    &UpdateConfig::master_file_path,
    &UpdateConfig::product_file_path,
    &UpdateConfig::product_root_path,
};

// A NULL source releases the target, so a value from an earlier fill of the same record does not
// survive. Any non-zero result of dstr_assign_wide is reported as UPD_ERR_MEMORY.
int copy_wide(DynString *target, const char16_t *text) {
    if (text == nullptr) {
        dstr_release(target);
        return 0;
    }
    return dstr_assign_wide(target, text) == 0 ? 0 : UPD_ERR_MEMORY;
}

// A server-side name in its rooted form; a name given but not resolvable
// (one that would climb above the server root) fails.
int resolve(DynString *target, DynString name, apr_pool_t *pool) {
    // Releasing first means an empty name leaves an empty path instead of one resolved by an
    // earlier fill.
    dstr_release(target);
    // No name is not an error: the path stays empty and the result is 0.
    if (dstr_is_empty(name)) return 0;
    *target = path_merge_with_root(name, pool);
    // path_merge_with_root reports a name it cannot root by returning an empty string. For
    // example, a non-empty product_file that merges to empty yields UPD_ERR_ARGUMENT.
    return dstr_is_empty(*target) ? UPD_ERR_ARGUMENT : 0;
}

}  // namespace

// A NULL record is ignored.
void session_config_init(UpdateConfig *config) {
    if (config == nullptr) return;
    // Zeroing the whole record leaves the three map pointers and the other pointers NULL. The
    // loops then set every string handle to dstr_empty_block, which this file uses as the empty
    // value.
    memset(static_cast<void *>(config), 0, sizeof(*config));
    for (const StringField &f : kStringFields) config->*f.config = dstr_empty_block;
    for (DynString UpdateConfig::*f : kResolvedFields) config->*f = dstr_empty_block;
}

int session_fill_map(NameValueMap *map, const WidePair *pairs) {
    // NULL pairs is checked before the map, so a NULL array succeeds even when the map is NULL as
    // well.
    if (pairs == nullptr) return 0;
    if (map == nullptr) return UPD_ERR_ARGUMENT;
    // The array ends at the first entry whose name is NULL. A NULL value is allowed and leaves the
    // value as the empty block.
    for (const WidePair *p = pairs; p->name != nullptr; ++p) {
        DynString name = dstr_empty_block;
        DynString value = dstr_empty_block;
        int status = dstr_assign_wide(&name, p->name);
        if (status == 0 && p->value != nullptr) status = dstr_assign_wide(&value, p->value);
        if (status == 0) status = map_set(map, name, value, false, false);
        // Both temporaries are released on every pass, whatever the status, so a failing pair does
        // not leak. Entries set by earlier pairs stay in the map.
        dstr_release(&name);
        dstr_release(&value);
        if (status != 0) return status;
    }
    return 0;
}

int session_config_from_settings(UpdateConfig *config, const UpdateSettings *settings,
                                 apr_pool_t *pool) {
    // The pool is required even when the maps already exist, because resolve() allocates from it.
    if (config == nullptr || settings == nullptr || pool == nullptr) return UPD_ERR_ARGUMENT;
    int status = 0;
    for (const StringField &f : kStringFields) {
        // The first failure returns at once, with the fields copied so far kept, so the caller
        // still has to run session_config_free.
        status = copy_wide(&(config->*f.config), settings->*f.settings);
        if (status != 0) return status;
    }

    // Switches and numbers are copied without range checks.
    config->use_system_proxy = settings->use_system_proxy;
    config->proxy_port = settings->proxy_port;
    config->retries = settings->retries;
    config->retry_timeout = settings->retry_timeout;
    config->connect_timeout = settings->connect_timeout;
    config->receive_timeout = settings->receive_timeout;
    config->ext_program_timeout = settings->ext_program_timeout;
    config->buffer_size = settings->buffer_size;
    config->install_mode = settings->install_mode;
    config->compare_installed = settings->compare_installed;
    config->all_dirty_initially = settings->all_dirty_initially;
    config->intranet = settings->intranet;
    config->skip_master_file = settings->skip_master_file;
    config->ipv4_peak_limit = settings->ipv4_peak_limit;
    config->ipv6_peak_limit = settings->ipv6_peak_limit;
    config->internet_server_choice = settings->internet_server_choice;
    config->ignore_server_list = settings->ignore_server_list;
    config->intranet_server_choice = settings->intranet_server_choice;
    config->check_only = settings->check_only;
    config->direct_file_names = settings->direct_file_names;
    config->save_index_files = settings->save_index_files;
    config->temp_rename = settings->temp_rename;
    config->reuse_downloads = settings->reuse_downloads;
    config->impersonation_mode = settings->impersonation_mode;
    config->ip_version = settings->ip_version;
    config->force_update = settings->force_update;
    config->signature_check = settings->signature_check;
    config->signature_info_check = settings->signature_info_check;
    config->version_check = settings->version_check;
    config->auth_type = settings->auth_type;
    config->resolve_server_names = settings->resolve_server_names;
    config->no_selfupdate = settings->no_selfupdate;
    config->depend = settings->depend;
    config->dns_resolve = settings->dns_resolve;
    // catalogue and user_context are copied as bare pointers. session_config_free never releases
    // the catalogue and only clears user_context.
    config->catalogue = settings->catalogue;
    config->user_context = settings->user_context;
    config->module_update_mode = settings->module_update_mode;
    config->skip_file_hash = settings->skip_file_hash;
    config->host_check = settings->host_check;
    config->cert_verify_policy = settings->cert_verify_policy;
    config->cert_verify = settings->cert_verify;
    config->sig_file_check = settings->sig_file_check;

    // The session makes the maps on its configuration pool; a record filled
    // on its own gets them on the given pool.
    if (config->variables == nullptr) status = map_new(&config->variables, pool);
    // Maps that already exist are kept and not emptied, so a repeated fill adds to or overwrites
    // their entries.
    if (status == 0 && config->module_install_paths == nullptr) {
        status = map_new(&config->module_install_paths, pool);
    }
    if (status == 0 && config->own_files == nullptr) status = map_new(&config->own_files, pool);
    // The fills start only once all three maps exist. A NULL pair array in the settings
    // contributes nothing.
    if (status == 0) status = session_fill_map(config->variables, settings->variables);
    if (status == 0) {
        status = session_fill_map(config->module_install_paths, settings->module_install_paths);
    }
    if (status == 0) status = session_fill_map(config->own_files, settings->own_files);
    if (status != 0) return status;

    // Resolution must follow the string copy because it reads the UTF-8 names just stored. The
    // three run in order and stop at the first failure.
    status = resolve(&config->master_file_path, config->master_file, pool);
    if (status == 0) status = resolve(&config->product_file_path, config->product_file, pool);
    if (status == 0) status = resolve(&config->product_root_path, config->product_root, pool);
    return status;
}

int session_config_free(UpdateConfig *config) {
    if (config == nullptr) return UPD_ERR_ARGUMENT;
    // Maps that are still NULL, as after session_config_init alone, are skipped.
    if (config->variables != nullptr) map_destroy(&config->variables);
    if (config->module_install_paths != nullptr) map_destroy(&config->module_install_paths);
    if (config->own_files != nullptr) map_destroy(&config->own_files);
    for (const StringField &f : kStringFields) dstr_release(&(config->*f.config));
    for (DynString UpdateConfig::*f : kResolvedFields) dstr_release(&(config->*f));
    config->user_context = nullptr;
    return 0;
}
