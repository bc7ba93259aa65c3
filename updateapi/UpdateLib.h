// Public interface of the update library: library start and end, the settings
// record with its defaults, the host callback table, the record handed to the
// file callbacks, and the session calls.
#ifndef DORVINAX_UPDATELIB_UPDATELIB_H
#define DORVINAX_UPDATELIB_UPDATELIB_H

#include <cstddef>
#include <cstdint>

#include "foundation/namemap.h"  // WidePair
#include "updateapi/UpdateResults.h"

struct MessageCatalogue;
struct UpdateSession;
struct apr_xml_elem;
struct apr_xml_doc;

// Bit 0 of UpdateSettings.flags: the record owns its wide strings and pairs.
enum { UPD_SETTINGS_OWNS_STRINGS = 0x01 };

// Filled by the host, copied by upd_session_create. A NULL string means the
// value was not given.
struct UpdateSettings {
    uint8_t flags;
    WidePair *variables;
    WidePair *module_install_paths;
    char16_t *user_agent;
    char16_t *username;
    char16_t *password;
    uint8_t use_system_proxy;
    char16_t *proxy_host;
    int32_t proxy_port;
    char16_t *proxy_username;
    char16_t *proxy_password;
    int32_t retries;
    int32_t retry_timeout;
    int32_t connect_timeout;
    int32_t receive_timeout;
    int32_t ext_program_timeout;
    uint64_t buffer_size;
    char16_t *install_dir;
    char16_t *pretest_dir;
    char16_t *backup_dir;
    char16_t *temp_dir;
    char16_t *cache_dir;
    uint8_t install_mode;
    uint8_t compare_installed;
    uint8_t all_dirty_initially;
    uint8_t intranet;
    char16_t *master_file;
    char16_t *local_master_file;
    uint8_t skip_master_file;
    char16_t *peak_servers;
    int32_t ipv4_peak_limit;
    int32_t ipv6_peak_limit;
    char16_t *internet_servers;
    int32_t internet_server_choice;
    char16_t *product_file;
    uint8_t ignore_server_list;
    char16_t *product_info_file;
    char16_t *local_product_info_file;
    char16_t *product_root;
    char16_t *intranet_servers;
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
    char16_t *program_path;
    // The application's own arguments after the program's name, exactly as
    // it received them, NULL-terminated (upd_set_argv); a self-update hands
    // them to the new updater element by element. NULL: none.
    char **relaunch_argv;
    uint8_t no_selfupdate;
    uint8_t depend;
    char16_t *update_modules;
    char16_t *selfupdate_settings_file;
    uint8_t dns_resolve;
    MessageCatalogue *catalogue;
    void *user_context;
    int32_t module_update_mode;
    uint8_t skip_file_hash;
    char16_t *cert_path;
    char16_t *crl_path;
    uint8_t host_check;
    int32_t cert_verify_policy;
    uint8_t cert_verify;
    uint8_t sig_file_check;
    // The host's own files, which no update may write and no module program
    // may be: pairs of a role ("config", "default-config", "lock", "log",
    // "startup-log", "program", "catalogue"; a role holding "log" also covers
    // the file's rotated copies; "program" and "catalogue" are files the
    // self-update module alone may replace) and a path. NULL: none.
    WidePair *own_files;
};

// What the session hands to the three file callbacks; the host only reads it.
struct FileProgress {
    char16_t *url;
    char16_t *local_path;
    uint64_t last_block_bytes;
    uint64_t file_bytes_done;
    uint64_t file_size;
    uint64_t total_bytes_done;
    uint64_t total_size;
    uint64_t file_index;
    uint64_t file_count;
    apr_xml_elem *file_element;
    char16_t *update_root;
    uint8_t reused;
};

// Output types of UpdateCallbacks.on_output.
enum { UPD_OUTPUT_NORMAL = 0, UPD_OUTPUT_ERROR = 1, UPD_OUTPUT_OTHER = 2 };

// The host's callbacks, in slot order. A non-zero result of on_server or of a
// file callback cancels the running call with UPD_ERR_CANCELLED; the results of
// on_message and on_output are ignored. on_output may be NULL.
struct UpdateCallbacks {
    int32_t (*on_message)(int32_t level, int32_t code, int32_t id, void *user_context,
                          const char16_t *const *args);
    int32_t (*on_server)(const char16_t *server, uint8_t *skip);
    int32_t (*on_file_begin)(const FileProgress *progress, void *user_context);
    int32_t (*on_file_progress)(const FileProgress *progress, void *user_context);
    int32_t (*on_file_end)(const FileProgress *progress, void *user_context);
    int32_t (*on_output)(const char *text, int32_t type, void *user_context);
};

// Node of the lists upd_get_info hands out.
struct FileListNode {
    char16_t *text;
    FileListNode *next;
};

// Library start and end.
int upd_init(void);
uint8_t upd_is_initialized(void);
int upd_terminate(void);
const char16_t *upd_version(void);

// Settings record.
int upd_settings_defaults(UpdateSettings *settings);
int upd_settings_free(UpdateSettings *settings);
int upd_set_wide_string(char16_t **slot, const char16_t *text);
void upd_free_wide_string(char16_t **slot);
// Replaces *slot by a copy of the count arguments of args, NULL-terminated,
// every byte kept. 0, UPD_ERR_ARGUMENT for a NULL slot (or NULL args with a
// count), UPD_ERR_MEMORY (*slot unchanged).
int upd_set_argv(char ***slot, int count, const char *const *args);
void upd_free_argv(char ***slot);
void *upd_alloc(size_t size);

// Session calls. Each returns UPD_ERR_NOT_INITIALIZED before a successful
// upd_init and UPD_ERR_ARGUMENT for a missing argument.
// Creates a session that keeps the callback table and the settings record
// (both must stay valid and unchanged until it is destroyed) and copies the
// settings into its own configuration. Nothing is reported; on failure
// nothing is left behind and *session is untouched.
int upd_session_create(UpdateSession **session, const UpdateCallbacks *callbacks,
                       const UpdateSettings *settings);
// Merges the definition files through the scan-engine library; the host may
// call it alone. Skipped (0) in mirror mode and while DORVINAX_SKIP_XVDF_MERGE
// is set. A bad engine result is only reported: 0; a bridge failure gives
// UPD_ERR_OPEN (library missing), UPD_ERR_READ (not writable),
// UPD_ERR_MEMORY or UPD_ERR_ARGUMENT.
int upd_merge_definitions(UpdateSession *session);
// Is anything out of date? Fetches the master file and the information
// files, compares the installation (or the mirror) and marks the FILEs and
// MODULEs of the merged tree. *tree must be NULL on entry. On 0 it holds the
// tree (NULL when the master file showed the answer) and *up_to_date is 1
// when nothing needs an update, 0 otherwise; an up-to-date check commits the
// module-information cache (UPD_ERR_CACHE_COMMIT when that fails). The tree
// stays valid until the next check, upd_session_reset or the session's end.
// On failure the outs are not written.
int upd_check(UpdateSession *session, apr_xml_doc **tree, uint8_t *up_to_date);
// Fetches every FILE that the check marked dirty into the temporary
// directory, moving on to the next server after a failed, damaged or
// (install mode, unpacked) unverified download. 0 when every dirty file is
// present and verified; UPD_ERR_NOT_INITIALIZED and UPD_ERR_ARGUMENT (NULL
// session or tree address) without a report; else the first failure.
int upd_download(UpdateSession *session, apr_xml_doc **tree);
// Tries the downloads of the dirty modules that ask for it in a copy of the
// installation under the pre-test directories and runs their PRETEST
// programs; the installation itself is not changed. *no_pretest (may be
// NULL) is 1 when no pre-test ran. 0; UPD_ERR_NOT_INITIALIZED and
// UPD_ERR_ARGUMENT (NULL session or tree address) without a report, *no_pretest
// untouched; else the first failure (UPD_ERR_PROGRAM for a failed program).
int upd_pretest(UpdateSession *session, apr_xml_doc **tree, uint8_t *no_pretest);
// Installs the downloads of the dirty modules of the check's tree with
// backups, runs their PRE and POST programs and rolls back after a failed
// step. 0; UPD_SELF_UPDATE_RELAUNCHED when the new updater took over;
// UPD_ROLLED_BACK after a rollback; UPD_ERR_NOT_INITIALIZED and
// UPD_ERR_ARGUMENT (NULL session or tree address) without a report; else
// the first failure.
int upd_install(UpdateSession *session, apr_xml_doc **tree);
// Prepares the session for another check; the tree of an earlier check
// becomes invalid.
int upd_session_reset(UpdateSession *session);
// Destroys the session and clears the pointer.
int upd_session_destroy(UpdateSession **session);
// What upd_get_info hands out; other values ask for nothing.
enum UpdInfoRequest : int32_t {
    // The exit code of the relaunched updater, into the int32_t at out.
    UPD_INFO_RELAUNCH_EXIT_CODE = 0,
    // A new list of the files found needing an update (NULL when there are
    // none), into the FileListNode pointer at out; freed with
    // upd_free_string_list.
    UPD_INFO_UPDATED_FILES = 1,
};
// What the session learnt, at any time after a check. 0; when memory runs
// out the list is not written.
int upd_get_info(UpdateSession *session, UpdInfoRequest what, void *out);
// Frees a list from upd_get_info (what must be UPD_INFO_UPDATED_FILES; other
// values do nothing) and sets *list to NULL. 0, or UPD_ERR_ARGUMENT for a
// NULL list address.
int upd_free_string_list(UpdInfoRequest what, FileListNode **list);

#endif
