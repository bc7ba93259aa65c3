// Start and end of the update library, its version, and the settings record:
// defaults, release and the wide-string slots.
#include "updateapi/UpdateLib.h"

#include <cstdlib>
#include <cstring>

#include <curl/curl.h>

#include "logging/startup.h"

namespace {

// This is a flag, not a count, so repeated upd_init calls need only one upd_terminate.
uint8_t g_initialised = 0;
// Set when upd_init had to start the foundation itself; only then does
// upd_terminate shut it down, so a host that started it keeps it running.
uint8_t g_owns_foundation = 0;

// Counts UTF-16 code units up to the terminating 0; text must not be NULL. For example, u"ab"
// gives 2.
size_t wide_length(const char16_t *text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// The array ends at a NULL name. Each name and value is freed, then the array, and the slot is
// cleared so a second call does nothing.
void free_pairs(WidePair **slot) {
    WidePair *pairs = *slot;
    if (pairs == nullptr) return;
    for (WidePair *p = pairs; p->name != nullptr; ++p) {
        free(p->name);
        free(p->value);
    }
    free(pairs);
    *slot = nullptr;
}

}  // namespace

int upd_init(void) {
    if (g_initialised) return UPD_OK;
    // The foundation is started only when the host has not already started it.
    if (!foundation_is_initialized()) {
        int status = foundation_initialize(0, nullptr, nullptr, nullptr);
        if (status != 0) return status;
        g_owns_foundation = 1;
    }
    // On failure g_initialised stays 0, so a later upd_init attempts the curl setup again without
    // restarting the foundation.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return UPD_ERR_HTTP_SETUP;
    g_initialised = 1;
    return UPD_OK;
}

uint8_t upd_is_initialized(void) {
    return g_initialised;
}

int upd_terminate(void) {
    if (!g_initialised) return UPD_OK;
    // Teardown runs in the reverse order of upd_init: curl first, then the foundation.
    curl_global_cleanup();
    if (g_owns_foundation) {
        foundation_terminate();
        g_owns_foundation = 0;
    }
    g_initialised = 0;
    return UPD_OK;
}

const char16_t *upd_version(void) {
    // The literal has static storage, so it stays valid and must not be freed.
    return u"2.7.2.160";
}

int upd_settings_defaults(UpdateSettings *settings) {
    if (settings == nullptr) return UPD_ERR_ARGUMENT;
    // Zeroing also clears flags, so a defaulted record does not own its strings until the host
    // sets UPD_SETTINGS_OWNS_STRINGS.
    memset(settings, 0, sizeof(*settings));
    settings->proxy_port = 8080;
    settings->connect_timeout = 120;
    settings->receive_timeout = 120;
    settings->ext_program_timeout = 1800;
    settings->buffer_size = 16384;
    settings->install_mode = 1;
    settings->compare_installed = 1;
    settings->all_dirty_initially = 1;
    settings->internet_server_choice = 2;
    settings->intranet_server_choice = 2;
    settings->direct_file_names = 1;
    settings->reuse_downloads = 1;
    settings->signature_check = 1;
    settings->version_check = 1;
    settings->auth_type = 4;
    settings->resolve_server_names = 1;
    settings->no_selfupdate = 1;
    settings->dns_resolve = 1;
    settings->module_update_mode = 1;
    settings->host_check = 1;
    settings->cert_verify = 1;
    return UPD_OK;
}

int upd_settings_free(UpdateSettings *settings) {
    if (settings == nullptr) return UPD_ERR_ARGUMENT;
    // Without the owning bit nothing is freed, relaunch_argv included, and the result is still
    // UPD_OK.
    if ((settings->flags & UPD_SETTINGS_OWNS_STRINGS) == 0) return UPD_OK;
    free_pairs(&settings->variables);
    free_pairs(&settings->module_install_paths);
    free_pairs(&settings->own_files);
    char16_t **slots[] = {
        &settings->user_agent,
        &settings->username,
        &settings->password,
        &settings->proxy_host,
        &settings->proxy_username,
        &settings->proxy_password,
        &settings->install_dir,
        &settings->pretest_dir,
        &settings->backup_dir,
        &settings->temp_dir,
        &settings->cache_dir,
        &settings->master_file,
        &settings->local_master_file,
        &settings->peak_servers,
        &settings->internet_servers,
        &settings->product_file,
        &settings->product_info_file,
        &settings->local_product_info_file,
        &settings->product_root,
        &settings->intranet_servers,
        &settings->program_path,
        &settings->update_modules,
        &settings->selfupdate_settings_file,
        &settings->cert_path,
        &settings->crl_path,
    };
    for (char16_t **slot : slots) upd_free_wide_string(slot);
    upd_free_argv(&settings->relaunch_argv);
    return UPD_OK;
}

int upd_set_wide_string(char16_t **slot, const char16_t *text) {
    if (slot == nullptr || text == nullptr) return UPD_ERR_ARGUMENT;
    // The count includes the terminator; for u"ab" that is 3 units, or 6 bytes.
    size_t units = wide_length(text) + 1;
    auto *copy = static_cast<char16_t *>(malloc(units * sizeof(char16_t)));
    if (copy == nullptr) return UPD_ERR_MEMORY;
    memcpy(copy, text, units * sizeof(char16_t));
    // The old string is freed only after the copy succeeds, so UPD_ERR_MEMORY leaves the slot
    // unchanged.
    free(*slot);
    *slot = copy;
    return UPD_OK;
}

void upd_free_wide_string(char16_t **slot) {
    if (slot == nullptr || *slot == nullptr) return;
    free(*slot);
    *slot = nullptr;
}

int upd_set_argv(char ***slot, int count, const char *const *args) {
    if (slot == nullptr || count < 0 || (count > 0 && args == nullptr)) return UPD_ERR_ARGUMENT;
    // calloc reserves count+1 zeroed pointers. For count 2, copy[2] is the NULL terminator, and a
    // partly filled array still ends at its first unfilled entry.
    auto *copy = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    if (copy == nullptr) return UPD_ERR_MEMORY;
    for (int i = 0; i < count; ++i) {
        size_t bytes = strlen(args[i]) + 1;
        copy[i] = static_cast<char *>(malloc(bytes));
        if (copy[i] == nullptr) {
            // Because of that zeroing, upd_free_argv frees only the strings copied so far.
            upd_free_argv(&copy);
            return UPD_ERR_MEMORY;
        }
        memcpy(copy[i], args[i], bytes);
    }
    // The previous array is released only after the whole copy succeeds.
    upd_free_argv(slot);
    *slot = copy;
    return UPD_OK;
}

void upd_free_argv(char ***slot) {
    if (slot == nullptr || *slot == nullptr) return;
    for (char **a = *slot; *a != nullptr; ++a) free(*a);
    free(*slot);
    *slot = nullptr;
}

// Returns plain malloc memory, the same allocator that free_pairs and upd_free_wide_string release
// with free.
void *upd_alloc(size_t size) {
    return malloc(size);
}
