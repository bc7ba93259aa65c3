// The update session's life: creation from the host's settings, the check's
// required-settings rules, reset between checks and release.
#include "updater/updatelib/UpdateSession.h"

#include <cstdlib>
#include <ctime>
#include <string_view>

#include <openssl/evp.h>

#include "foundation/holders.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "logging/msgcat.h"
#include "platform/extprog.h"
#include "platform/winversion.h"
#include "updater/updatelib/Decompressor.h"
#include "updater/updatelib/UpdateCheck.h"
#include "updater/updatelib/ModuleInfoCache.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updater/updatelib/UpdateInfoFiles.h"
#include "updater/updatelib/UpdateJournal.h"
#include "updater/updatelib/UpdatePlaceholders.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession_int.h"

namespace {

using dvx::view;

// After the three wide strings are freed, the whole structure is value-reset, so counters such as
// file_index and the byte totals also return to zero.
void release_progress(FileProgress *progress) {
    enc_wide_release(&progress->url);
    enc_wide_release(&progress->local_path);
    enc_wide_release(&progress->update_root);
    *progress = FileProgress{};
}

// A list that was never made is skipped, which lets partly built sessions be released.
void destroy_list(StrArray **slot) {
    if (*slot != nullptr) arr_str_free(slot);
}

void destroy_map(NameValueMap **slot) {
    if (*slot != nullptr) map_destroy(slot);
}

// The directory of the program: the path without its last component, "/"
// for a program directly under the root.
void program_directory(DynString path, DynString *out) {
    dstr_release(out);
    std::string_view v = view(path);
    size_t cut = v.find_last_of("\\/");
    if (cut == std::string_view::npos) return;
    // A cut at 0 keeps the leading separator as the root.
    dstr_append_bytes(out, v.data(), cut == 0 ? 1 : cut);
}

// Every string handle at the empty string, so that a partly built session
// can be released by the same walk as a complete one.
void init_strings(UpdateSession *s) {
    for (DynString *slot :
         {&s->download_suffix, &s->info_suffix, &s->info_base_path, &s->system_dir, &s->windows_dir,
          &s->drivers_dir, &s->common_appdata_dir, &s->current_host, &s->peak_list,
          &s->selected_server, &s->program_dir}) {
        *slot = dstr_empty_block;
    }
}

// The release walk of destroy, also used for a session whose creation failed
// part way; every step copes with what was never made.
void release_session(UpdateSession *s) {
    // current_host, peak_list and selected_server are released further down, in their own steps.
    for (DynString *slot :
         {&s->download_suffix, &s->info_suffix, &s->info_base_path, &s->system_dir, &s->windows_dir,
          &s->drivers_dir, &s->common_appdata_dir, &s->program_dir}) {
        dstr_release(slot);
    }
    release_progress(&s->progress);
    if (s->os_family_map != nullptr) os_family_map_destroy(&s->os_family_map);
    dstr_release(&s->selected_server);
    if (s->transfer != nullptr) xfer_destroy(&s->transfer);
    if (s->unpacker != nullptr) xfer_unpacker_destroy(&s->unpacker);
    dstr_release(&s->current_host);
    dstr_release(&s->peak_list);
    session_free_lists(s);
    // Module-information cache hook: its temporary directory is removed, the
    // version strings of module_states released and the cache destroyed
    // here, while the pools still exist. Without a cache there is nothing.
    if (s->info_cache != nullptr) infocache_remove_temp(s->info_cache);
    // The journal and module states go before the cache is destroyed, and all of it before the
    // pools.
    journal_forget(s);
    session_state_free(s->module_states, nullptr);
    if (s->info_cache != nullptr) infocache_destroy(&s->info_cache);
    if (s->config != nullptr) session_config_free(s->config);
    s->config = nullptr;
    // The session itself lives in the root pool, so the root is read out first. Nothing in s may
    // be touched once the root is destroyed.
    apr_pool_t *root = s->root_pool;
    if (s->xml_pool != nullptr) apr_pool_destroy(s->xml_pool);
    if (s->config_pool != nullptr) apr_pool_destroy(s->config_pool);
    if (s->object_pool != nullptr) apr_pool_destroy(s->object_pool);
    apr_pool_destroy(root);
}

// Everything after the pools: the steps whose failure ends creation.
int build_session(UpdateSession *s, const UpdateCallbacks *callbacks,
                  const UpdateSettings *settings) {
    // Parts are made in this order, and any failure returns at once. release_session then frees
    // whatever exists, because the zeroed session leaves the rest NULL.
    if (apr_pool_create(&s->config_pool, s->root_pool) != APR_SUCCESS ||
        apr_pool_create(&s->object_pool, s->root_pool) != APR_SUCCESS) {
        return UPD_ERR_MEMORY;
    }
    s->up_to_date = 1;
    s->ip_family = OS_IP_FAMILY_V4;
    if (apr_pool_create(&s->xml_pool, s->object_pool) != APR_SUCCESS) return UPD_ERR_MEMORY;

    // The OS family map is only made when installed versions are compared in install mode.
    if (settings->compare_installed && settings->install_mode) {
        int status = os_family_map_create(&s->os_family_map, s->object_pool);
        if (status != 0) return status;
    }

    s->callbacks = callbacks;
    s->settings = settings;
    // apr_pcalloc zeroes the configuration before session_config_init runs.
    s->config = static_cast<UpdateConfig *>(apr_pcalloc(s->config_pool, sizeof(UpdateConfig)));
    if (s->config == nullptr) return UPD_ERR_MEMORY;
    session_config_init(s->config);
    if (map_new(&s->config->variables, s->config_pool) != 0 ||
        map_new(&s->config->module_install_paths, s->config_pool) != 0) {
        return UPD_ERR_MEMORY;
    }
    int status = session_config_from_settings(s->config, settings, s->object_pool);
    if (status != 0) return status;

    if (!dstr_is_empty(s->config->program_path)) {
        program_directory(s->config->program_path, &s->program_dir);
    }
    // An ip_version the option set would have refused keeps IPv4.
    int32_t family = OS_IP_FAMILY_V4;
    // If os_ip_family fails, the session keeps the IPv4 default set above.
    if (os_ip_family(s->config->ip_version, s->config->proxy_host, &family) == 0) {
        s->ip_family = family;
    }

    // Without a host progress callback, no per-block hook is installed in the transfer or the
    // unpacker.
    XferProgressFn progress =
        callbacks->on_file_progress != nullptr ? session_on_transfer_progress : nullptr;
    status = xfer_create(&s->transfer, s->config, callbacks->on_message, progress, s,
                         s->object_pool, s->ip_family);
    if (status != 0) return status;
    // The "Host" header names the server picked last, also when the session
    // resolved that name itself and the transfer only sees an address URL.
    xfer_set_header_host(s->transfer, &s->current_host);
    status = xfer_unpacker_create(&s->unpacker, settings, callbacks->on_message, s->object_pool);
    if (status != 0) return status;
    xfer_unpacker_set_progress(s->unpacker, progress, s);

    s->servers = arr_str_new(0);
    s->ipv4_addresses = arr_str_new(0);
    s->ipv6_addresses = arr_str_new(0);
    if (s->servers == nullptr || s->ipv4_addresses == nullptr || s->ipv6_addresses == nullptr) {
        return UPD_ERR_MEMORY;
    }
    // Temporary renames are only tracked for this exact combination of settings. Otherwise the map
    // stays NULL and release skips it.
    if (settings->compare_installed && settings->install_mode == 0 &&
        settings->direct_file_names == 0 && settings->temp_rename == 1 &&
        settings->version_check == 1) {
        if (map_new(&s->temp_renames, s->object_pool) != 0) return UPD_ERR_MEMORY;
    }

    s->update_modules = arr_str_new(0);
    s->selfupdate_files = arr_str_new(0);
    s->files_to_update = arr_str_new(0);
    s->info_file_names = arr_str_new(0);
    if (s->update_modules == nullptr || s->selfupdate_files == nullptr ||
        s->files_to_update == nullptr || s->info_file_names == nullptr) {
        return UPD_ERR_MEMORY;
    }
    if (map_new(&s->depend_map, s->object_pool) != 0) return UPD_ERR_MEMORY;
    s->module_states = apr_hash_make(s->object_pool);
    if (s->module_states == nullptr) return UPD_ERR_MEMORY;

    // Mirroring is on exactly when install_mode is 0.
    s->mirror = s->config->install_mode == 0 ? 1 : 0;
    // Module-information cache hook: the cache is made here on the object
    // pool, with cache_dir as its target directory and signature_info_check
    // as its signed-entries flag.
    status = infocache_create(&s->info_cache, callbacks->on_message, s->config->user_context,
                              s->object_pool);
    if (status != 0) return status;
    infocache_set_target_dir(s->info_cache, s->config->cache_dir);
    infocache_set_signed_entries(s->info_cache, s->config->signature_info_check);
    // Capture-free lambdas convert to plain function pointers. The session reaches them through
    // poll_context and the void pointer.
    s->info_cache->poll = [](void *session, size_t item) {
        return session_poll_cancel(static_cast<UpdateSession *>(session), item);
    };
    s->info_cache->poll_context = s;
    s->info_cache->compared = [](void *session, const apr_xml_elem *module) {
        return session_module_compared(static_cast<UpdateSession *>(session), module);
    };
    return 0;
}

// Reports through the host's message callback with the configuration's user context.
void report_invalid(const UpdateSession *s, int32_t code, ReportId<0> message) {
    report_0(s->callbacks->on_message, REPORT_ERROR, code, message, s->config->user_context);
}

}  // namespace

// Starts from an empty runner, so fields not set here stay zero. A session without callbacks gets
// no output handler.
void session_program_runner(UpdateSession *s, ExtProgSession *runner) {
    *runner = ExtProgSession{};
    runner->on_message = session_report_fn(s);
    runner->user_context = session_report_context(s);
    runner->on_output = s->callbacks != nullptr ? s->callbacks->on_output : nullptr;
}

int upd_session_create(UpdateSession **out, const UpdateCallbacks *callbacks,
                       const UpdateSettings *settings) {
    // The library must be initialized before any session function, including reset and destroy
    // below.
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (out == nullptr || callbacks == nullptr || settings == nullptr) return UPD_ERR_ARGUMENT;

    apr_pool_t *root = nullptr;
    if (apr_pool_create(&root, nullptr) != APR_SUCCESS) return UPD_ERR_MEMORY;
    auto *s = static_cast<UpdateSession *>(apr_pcalloc(root, sizeof(UpdateSession)));
    if (s == nullptr) {
        apr_pool_destroy(root);
        return UPD_ERR_MEMORY;
    }
    s->root_pool = root;
    // Strings are set before build_session so that release_session can free a session whose
    // creation fails part way.
    init_strings(s);

    int status = build_session(s, callbacks, settings);
    if (status != 0) {
        release_session(s);
        return status;
    }
    *out = s;
    // Seeds rand, the default random hook, only after a successful creation. Each creation reseeds
    // from the current second.
    srand(static_cast<unsigned>(time(nullptr)));
    return 0;
}

int upd_session_reset(UpdateSession *s) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (s == nullptr) return UPD_ERR_ARGUMENT;
    // Clearing the XML pool frees the parsed tree, so its pointer is reset too. Configuration,
    // module lists and the selected server survive the reset.
    apr_pool_clear(s->xml_pool);
    s->info_tree = nullptr;
    release_progress(&s->progress);
    dstr_release(&s->peak_list);
    arr_clear(s->servers);
    arr_clear(s->ipv4_addresses);
    arr_clear(s->ipv6_addresses);
    s->picking_peak = 0;
    s->ipv4_picks = 0;
    s->ipv6_picks = 0;
    s->server_rejected = 0;
    s->up_to_date = 1;
    s->master_unchanged = 0;
    // The next master-file step tries the selected server first.
    s->keep_selected_server = 1;
    return 0;
}

// The slot is set to NULL, so the handle cannot be released twice through it.
int upd_session_destroy(UpdateSession **slot) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (slot == nullptr || *slot == nullptr) return UPD_ERR_ARGUMENT;
    release_session(*slot);
    *slot = nullptr;
    return 0;
}

// Called from release_session. It may also run on a session whose lists were never made, since
// each step skips what is missing.
void session_free_lists(UpdateSession *s) {
    if (s == nullptr) return;
    destroy_list(&s->servers);
    destroy_list(&s->ipv4_addresses);
    destroy_list(&s->ipv6_addresses);
    destroy_map(&s->temp_renames);
    destroy_list(&s->update_modules);
    destroy_list(&s->selfupdate_files);
    destroy_list(&s->files_to_update);
    destroy_list(&s->info_file_names);
    destroy_map(&s->depend_map);
    session_depend_index_free(&s->depend_index);
    session_file_names_free(&s->file_names);
    // EVP_PKEY_free accepts NULL, so a session without a service key passes through.
    EVP_PKEY_free(s->service_key);
    s->service_key = nullptr;
    session_own_state_free(s);
}

// The checks run in a fixed order, and only the first failure is reported. The cache directory
// only has to be given by the host; an empty one is accepted.
int session_validate_config(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr || s->settings == nullptr) return UPD_ERR_ARGUMENT;
    const UpdateSettings *host = s->settings;
    const UpdateConfig *c = s->config;
    // An empty install or temporary directory would put every file the
    // check writes into whatever the current directory happens to be.
    if (host->install_dir == nullptr || dstr_is_empty(c->install_dir)) {
        report_invalid(s, UPD_ERR_NO_INSTALL_DIR, MSG_NO_INSTALL_DIR);
        return UPD_ERR_NO_INSTALL_DIR;
    }
    if (host->temp_dir == nullptr || dstr_is_empty(c->temp_dir)) {
        report_invalid(s, UPD_ERR_NO_TEMP_DIR, MSG_NO_TEMP_DIR);
        return UPD_ERR_NO_TEMP_DIR;
    }
    if (host->cache_dir == nullptr) {
        report_invalid(s, UPD_ERR_NO_CACHE_DIR, MSG_NO_CACHE_DIR);
        return UPD_ERR_NO_CACHE_DIR;
    }
    // With skip_master_file set (the self-update relaunch sets it), a missing master file is
    // allowed.
    bool master_missing = dstr_is_empty(c->master_file) && !c->skip_master_file;
    if (c->intranet) {
        if (master_missing || dstr_is_empty(c->intranet_servers) ||
            dstr_is_empty(c->product_info_file) || dstr_is_empty(c->product_root)) {
            report_invalid(s, UPD_ERR_INTRANET_SETTINGS, MSG_INTRANET_SETTINGS);
            return UPD_ERR_INTRANET_SETTINGS;
        }
    } else if (master_missing || dstr_is_empty(c->internet_servers) ||
               dstr_is_empty(c->product_file)) {
        report_invalid(s, UPD_ERR_INTERNET_SETTINGS, MSG_INTERNET_SETTINGS);
        return UPD_ERR_INTERNET_SETTINGS;
    }
    // Pinning needs a certificate path. Policy 1 is named "ca-pinning" and any other nonzero
    // policy "pubkey-pinning", so the message reads, for example, "cert-verify-policy=ca-pinning"
    // along with the option "cert-path". The report carries code 0, while the call returns
    // UPD_ERR_ARGUMENT.
    if (host->cert_verify && host->cert_verify_policy != 0 && dstr_is_empty(c->cert_path)) {
        const char *policy = host->cert_verify_policy == 1 ? "ca-pinning" : "pubkey-pinning";
        DynString option = dstr_empty_block;
        dstr_format(&option, "%s=%s", "cert-verify-policy", policy);
        report_2(s->callbacks->on_message, REPORT_ERROR, 0, MSG_PIN_NEEDS_CERT_PATH,
                 c->user_context, dstr_cstr(option), "cert-path");
        dstr_release(&option);
        return UPD_ERR_ARGUMENT;
    }
    return 0;
}

// Without dns_resolve the session never resolves names itself. With a host_check other than 1 it
// resolves all of them; with 1, only URLs that are not https.
bool session_resolves_itself(const UpdateConfig *config, DynString url) {
    if (config == nullptr || !config->dns_resolve) return false;
    if (config->host_check != 1) return true;
    // The transport resolves these and keeps the name for the certificate check.
    return !view(url).starts_with("https://");
}

// Polls only every SESSION_POLL_EVERY-th item, item 0 included. The host's progress callback
// doubles as the cancel query, and a nonzero answer fails the session as cancelled.
int session_poll_cancel(UpdateSession *s, size_t item) {
    if (s == nullptr || item % SESSION_POLL_EVERY != 0 || s->callbacks == nullptr) return 0;
    auto *ask = s->callbacks->on_file_progress;
    if (ask == nullptr) return 0;
    // No file is under way: a progress without a file draws nothing.
    FileProgress idle{};
    if (ask(&idle, session_report_context(s)) == 0) return 0;
    return session_fail(s, UPD_ERR_CANCELLED, MSG_CANCELLED);
}
