// One run of the update engine: the session record with its pools, objects
// and server bookkeeping; creation, validation, reset and release; server
// selection and single-file downloads with the host's file callbacks.
#ifndef DORVINAX_UPDATELIB_UPDATESESSION_H
#define DORVINAX_UPDATELIB_UPDATESESSION_H

#include <cstdint>

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_xml.h>
#include <openssl/types.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "foundation/namemap.h"
#include "updateapi/UpdateConfig.h"
#include "updateapi/UpdateLib.h"

struct TransferDispatcher;
struct Decompressor;
struct ModuleInfoCache;
struct DownloadSizeInfo;

// The merged tree of a check: the document of the last information file
// loaded, its root replaced by ROOT. Lives in the session's XML pool.
typedef apr_xml_doc InfoTree;

// Module name to its state record; the records belong to the module cache.
typedef apr_hash_t ModuleStateTable;
struct DirMemo;
struct JournalState;
struct SessionOwnState;

// Choice modes of the server lists and the address lists.
enum { SESSION_CHOICE_FIRST = 0, SESSION_CHOICE_LAST = 1, SESSION_CHOICE_RANDOM = 2 };

struct DependIndex;
struct FileNameIndex;

struct UpdateSession {
    const UpdateCallbacks *callbacks;  // the host's; every report and callback goes through it
    const UpdateSettings *settings;    // the host's, kept unchanged by the host; not owned
    UpdateConfig *config;
    apr_pool_t *xml_pool;  // every document of a check; cleared by each check and by reset
    InfoTree *info_tree;   // NULL outside a successful check
    TransferDispatcher *transfer;
    Decompressor *unpacker;
    ModuleInfoCache *info_cache;  // NULL until the module cache is set up
    DynString download_suffix;
    DynString info_suffix;
    DynString info_base_path;
    DynString system_dir;
    DynString windows_dir;
    DynString drivers_dir;
    DynString common_appdata_dir;
    DynString current_host;  // "host", "host:port", "[v6]" or "[v6]:port" of the last pick
    DynString peak_list;     // peak-handling list not yet taken into servers
    StrArray *servers;       // entries of the list in use not picked yet
    StrArray *ipv4_addresses;
    StrArray *ipv6_addresses;
    uint8_t picking_peak;
    int32_t ipv4_picks;  // also counts entries used without resolution
    int32_t ipv6_picks;  // -1: IPv6 addresses are no longer used
    int32_t ip_family;   // OS_IP_FAMILY_V4 or OS_IP_FAMILY_V6
    uint8_t server_rejected;
    FileProgress progress;
    uint8_t up_to_date;
    uint8_t master_compared;
    uint8_t master_unchanged;  // the download equals the local copy: nothing to commit
    // The check left out, by the administrator's choice, a module that may
    // need an update: this run marks nothing current (session_marks_current).
    uint8_t left_out;
    uint8_t quiet;  // reports are dropped: a comparison the run only learns from
    DynString selected_server;
    uint8_t keep_selected_server;
    NameValueMap *os_family_map;  // NULL unless comparing installed files in install mode
    NameValueMap *temp_renames;   // NULL unless "tmp_" downloads are renamed
    apr_pool_t *config_pool;
    apr_pool_t *object_pool;
    apr_pool_t *root_pool;
    uint8_t mirror;
    StrArray *selfupdate_files;
    StrArray *files_to_update;
    FileNameIndex *file_names;  // files_to_update's texts, shared; see UpdateCheck.h
    StrArray *update_modules;
    NameValueMap *depend_map;
    DependIndex *depend_index;  // depend_map's keys and pairs by hash; see UpdateInfoFiles.h
    DynString program_dir;
    int32_t relaunch_exit_code;
    uint8_t rolled_back;
    uint8_t selfupdate_pending;
    ModuleStateTable *module_states;
    DirMemo *made_dirs;  // set only while a loop places files; see dirmemo.h
    StrArray *info_file_names;
    EVP_PKEY *service_key;
    JournalState *journal;       // the install journal of this session; NULL outside an install
    SessionOwnState *own_state;  // made by the first target check; see UpdatePlaceholders.h
};

// Releases the three server lists, the rename map, the update-modules,
// self-update, files-to-update and information-file lists, the dependency
// map and the detached-signature key, leaving the slots NULL.
void session_free_lists(UpdateSession *session);

// The required-settings check that opens every check; reports the first
// failing rule at level 4. 0, 542, 543, 600, 531, 532, or 556 for a pinning
// policy without certificate paths (and for a NULL session).
int session_validate_config(UpdateSession *session);

// Whether the session turns the server's name into address URLs itself: not
// without dns_resolve, always without host checking, and never for "https://"
// while the transport has to check the certificate's host name.
bool session_resolves_itself(const UpdateConfig *config, DynString url);

// Makes the next server the selected one, from the regular list text, then
// the peak-handling list text (both consumed as their entries are taken).
// 0; 522 when on_server cancelled (message 31); 537 when no server is left
// (message 42); 556 for a NULL argument.
int session_select_server(UpdateSession *session, DynString *regular, DynString *peak,
                          int32_t choice);

// Makes one entry ready in *out (left empty when nothing is left): splits
// the list text into servers when that list is empty, then takes an entry
// or one of its address URLs. Always 0 once the arguments are there.
int session_pick_server(UpdateSession *session, DynString *out, DynString *list, char separator,
                        StrArray *servers, StrArray *ipv4_addresses, StrArray *ipv6_addresses,
                        int32_t *ipv4_picks, int32_t *ipv6_picks, uint8_t peak, int32_t choice);

// Resolves host for one family (APR_INET or APR_INET6) and appends the
// entry's address URLs to addresses. 0; 502 when the name has no address
// (message 72 for IPv4 without a proxy; with a proxy the entry itself is
// appended and the result is 0); 557 when a pool cannot be made.
int session_resolve_server(UpdateSession *session, DynString *out, DynString entry, DynString host,
                           StrArray *servers, StrArray *addresses, int32_t family, uint8_t peak);

// Removes one entry by the choice mode into *out (emptied first; stays
// empty for an empty list or an unknown mode). Always 0.
int session_take_server(DynString *out, StrArray *list, int32_t choice);

// One download with up to retries further attempts (message 108 and the
// retry pause between them). 0; 522 (cancelled, message 31) and 562 at once;
// 520 when the local directory cannot be made; the last failure.
int session_download_retrying(UpdateSession *session, DynString url, DynString local_path,
                              DownloadSizeInfo *size, uint32_t flags, int32_t retries);

// A single attempt of the above; its failure is returned unchanged.
int session_download_once(UpdateSession *session, DynString url, DynString local_path,
                          DownloadSizeInfo *size, uint32_t flags);

// The transfer progress function the session hands to its dispatcher when
// the host has a file-progress callback: counts the block and asks the host.
// 0 to go on, 522 (message 31) to stop.
int session_on_transfer_progress(uint64_t bytes, void *session);

#endif
