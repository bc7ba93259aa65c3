// The module-information cache: per module the part of the information file
// that was current at the last good run, kept as "module-<name>.info" files;
// the module state table the check reads; and the file, XML and signature
// steps the engine shares with the information-file loader and the downloads.
#ifndef DORVINAX_UPDATELIB_MODULEINFOCACHE_H
#define DORVINAX_UPDATELIB_MODULEINFOCACHE_H

#include <cstdint>

#include <apr_file_info.h>
#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_xml.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "foundation/xml.h"
#include "platform/fileversion.h"
#include "updateapi/UpdateReport.h"

// Module name to its state record (also declared by the session header).
typedef apr_hash_t ModuleStateTable;

struct ModuleInfoCache {
    uint8_t signed_entries;  // module parts and cached files carry an embedded signature
    DynString target_dir;    // the cache directory
    DynString temp_dir;      // "cache-tmp_" directory of new module files; empty until made
    // The parts file of temp_dir while it is written, else NULL. The new
    // parts of a check go into this one file, one record each, rather than
    // a file per module: a check of a million modules would otherwise make,
    // and an interrupted one remove, a million files. The commit writes
    // each record as its module file into the cache directory.
    apr_file_t *parts;
    void *report_context;
    ReportFn report_callback;
    apr_pool_t *pool;  // child of the session's object pool; states and parsed parts live here
    // Asked at every module of a scan (item counts from 1): non-zero stops
    // the scan with that result. May be NULL.
    int (*poll)(void *context, size_t item);
    void *poll_context;
    // Asked, with poll_context, for every module the scan classifies: false
    // when the check will not compare the module's files. Such a module
    // needs no cached part: none is written for it, and none missing sends
    // the check into a full comparison. May be NULL: every module counts.
    bool (*compared)(void *context, const apr_xml_elem *module);
    // The run's budget for parsed documents, which the cached module files
    // and the module parts parsed alone are charged to. May be NULL: no
    // bound.
    XmlBudget *budget;
};

enum {
    MODULE_STATE_NO_VERSION = 0,  // the module has no VERSION
    MODULE_STATE_CHECK = 1,       // its files are compared
    MODULE_STATE_UNCHANGED = 2,   // unchanged since the cached copy: files not compared
};

// One entry of the module state table, allocated from the cache's pool.
struct ModuleState {
    int32_t state;
    DynString index_version;  // the information file's VERSION text, empty until set
};

// Module update modes of module_update_mode.
enum { INFOCACHE_MODE_HIGHER = 0, INFOCACHE_MODE_EQUAL_OR_HIGHER = 1 };

// 0 with a cache whose target is ".", no temporary directory and the signed
// flag clear; 556 for a NULL slot or pool or a slot already holding a cache;
// 557 when the record cannot be had; the pool's creation failure (slot NULL).
int infocache_create(ModuleInfoCache **slot, ReportFn report_callback, void *report_context,
                     apr_pool_t *parent);
// Releases the strings and the pool and clears the slot.
void infocache_destroy(ModuleInfoCache **slot);

DynString infocache_target_dir(const ModuleInfoCache *cache);  // a new reference
void infocache_set_target_dir(ModuleInfoCache *cache, DynString dir);
void infocache_set_signed_entries(ModuleInfoCache *cache, uint8_t flag);
// Empties the target, clears the pool (the state records on it go too) and
// the signed flag, and forgets the temporary directory, which stays on disk.
void infocache_reset(ModuleInfoCache *cache);

// Classifies every module of an unpacked information file into the table.
// 0; 604 when a cached module file was missing and force_update was
// switched on; 597 for an empty file or a malformed module part; 559, 557,
// 556, 607, or the failure of reading the file or writing a module part.
// On failure the temporary directory is removed.
int infocache_scan_info_file(ModuleInfoCache *cache, ModuleStateTable *table, uint8_t *force_update,
                             DynString path, const StrArray *update_modules, int32_t mode);

// The same for an information file already read and parsed: text and
// length are the file's bytes (the scan reads them up to the first NUL) and
// doc, when not NULL, the parse of the whole file. The MODULE elements of
// doc are used where they are provably the module parts of the text, which
// are then not parsed again; otherwise each part is parsed alone.
int infocache_scan_info_text(ModuleInfoCache *cache, ModuleStateTable *table, uint8_t *force_update,
                             DynString path, const char *text, size_t length,
                             const apr_xml_doc *doc, const StrArray *update_modules, int32_t mode);

// Copies the module files of the temporary directory over the cache
// directory. 0 (also when nothing was written); 603; 556 for NULL.
int infocache_commit(ModuleInfoCache *cache);

// A relaunched updater's commit: the temporary directory becomes the staged
// directory ("cache-staged" in the cache directory, replacing one left
// before) for the updater that relaunched it. 0 (also when nothing was
// written); 603; 556 for NULL.
int infocache_stage(ModuleInfoCache *cache);

// Commits the staged directory over the cache directory and removes it.
// 0 (also when there is none); 603; 556 for NULL.
int infocache_commit_staged(ModuleInfoCache *cache);

// Removes the staged directory, so that none is committed that the current
// relaunched updater did not leave.
void infocache_discard_staged(ModuleInfoCache *cache);

// Deletes the temporary directory when it exists (warning 164 on failure).
void infocache_remove_temp(ModuleInfoCache *cache);

// A regular file named "module-...info": the listing filter of the commit.
bool infocache_is_module_file(const apr_finfo_t *entry);

// "module-" + name + ".info" in lower case into *out; false, out unchanged,
// for an empty name or one holding a path separator.
bool infocache_module_file_name(DynString name, DynString *out);

// Parses an XML file into the pool, charged to the budget when one is
// given. 0; 534 after message 39 (also for a file past the budget); 557
// after message 104 when memory ran out.
int session_load_xml(DynString path, ReportFn report, void *context, apr_xml_doc **out,
                     apr_pool_t *pool, XmlBudget *budget = nullptr);

// The verdict on a file's embedded signature: 0 accepted (the secondary key
// with warning 110), 560 rejected (message 109).
int session_check_signature(DynString path, ReportFn report, void *context, apr_pool_t *pool);

// The entry of a module name, or NULL (also for NULL arguments).
ModuleState *session_state_find(ModuleStateTable *table, DynString name);
// Field access by exact name; 556 when an argument is NULL or the name has
// no entry. Setting a string stores a copy; getting one gives a new reference.
int session_state_get_int(ModuleStateTable *table, DynString name, int32_t *out);
int session_state_set_int(ModuleStateTable *table, DynString name, int32_t state);
int session_state_get_string(ModuleStateTable *table, DynString name, DynString *out);
int session_state_set_string(ModuleStateTable *table, DynString name, DynString text);
// Releases the version string of every entry.
void session_state_free(ModuleStateTable *table, apr_pool_t *pool);

// The strict dotted four-part parse. 0 or 556.
int session_parse_version(DynString text, PackedVersion *out);

// Reads a whole file into *out, which ends at the file's first NUL byte.
// 0; 556; 595 (message 0), 599 (177), 557 (104), 596 (1), all at level 4.
int session_read_text_file(DynString path, ReportFn report, void *context, apr_pool_t *pool,
                           DynString *out);

// Writes text to dir/name, creating or truncating it. 0; 556 for an empty
// directory or no pool; 595 (message 0) or 598 (message 2), level 4.
int session_write_text_file(DynString dir, DynString name, DynString text, ReportFn report,
                            void *context, apr_pool_t *pool);

#endif
