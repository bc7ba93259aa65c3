// The module-information cache, the module state table and the whole-file,
// XML and signature steps of the engine.
#include "updater/updatelib/ModuleInfoCache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <apr_file_io.h>
#include <apr_strings.h>

#include "foundation/workfile.h"
#include "foundation/durable.h"
#include "foundation/holders.h"
#include "foundation/helpers.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/xml.h"
#include "platform/filesig/filesig.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/TransferLimits.h"

namespace {

constexpr char kTempPrefix[] = "cache-tmp_";
// The committed cache is readable by every user (a check by another user
// reads it); the parts of a check wait in a private directory.
constexpr unsigned kCacheDirMode = 0755;
constexpr unsigned kCacheFileMode = 0644;
constexpr unsigned kTempDirMode = 0700;
constexpr char kFilePrefix[] = "module-";
// The parts file of a temporary or staged directory; no module file name.
constexpr char kPartsName[] = "module-parts";
// A record: "<name bytes> <part bytes>\n", the name, the part.
constexpr size_t kPartsHeaderMax = 48;
constexpr size_t kPartNameMax = 255;
constexpr char kFileSuffix[] = ".info";
constexpr char kModuleOpen[] = "<MODULE";
constexpr char kModuleClose[] = "</MODULE>";
constexpr char kCommentOpen[] = "<!--";
constexpr char kCommentClose[] = "-->";

using dvx::FileHolder;
using dvx::PoolHolder;
using dvx::Str;
using dvx::view;

// The portable runtime's text of a status, for message arguments.
class ErrText {
   public:
    explicit ErrText(int status) { errtext_apr(&text_, status); }
    ~ErrText() { errtext_free(&text_); }
    ErrText(const ErrText &) = delete;
    ErrText &operator=(const ErrText &) = delete;
    const char *c_str() const { return text_ != nullptr ? text_ : ""; }

   private:
    char *text_ = nullptr;
};

// Whether path is a directory itself (no symlink) that this user owns.
bool owned_dir(DynString path) {
    struct stat st;
    return lstat(dstr_cstr(path), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

PoolHolder make_pool(apr_pool_t *parent) {
    apr_pool_t *p = nullptr;
    if (apr_pool_create(&p, parent) != APR_SUCCESS) return PoolHolder();
    return PoolHolder(p);
}

// A record's version string goes with the pool that holds the record, so
// that clearing the cache's pool leaks nothing even when the table was not
// freed first.
apr_status_t release_state(void *data) {
    dstr_release(&static_cast<ModuleState *>(data)->index_version);
    return APR_SUCCESS;
}

// The entry of the name, made with state 0 and an empty version when the
// table has none. NULL when memory runs out.
ModuleState *ensure_state(ModuleInfoCache *cache, ModuleStateTable *table, DynString name) {
    ModuleState *entry = session_state_find(table, name);
    if (entry != nullptr) return entry;
    auto *record = static_cast<ModuleState *>(apr_pcalloc(cache->pool, sizeof(ModuleState)));
    char *key = apr_pstrmemdup(cache->pool, dstr_cstr(name), dstr_length(name));
    if (record == nullptr || key == nullptr) return nullptr;
    record->state = MODULE_STATE_NO_VERSION;
    record->index_version = dstr_empty_block;
    apr_pool_cleanup_register(cache->pool, record, release_state, apr_pool_cleanup_null);
    apr_hash_set(table, key, static_cast<apr_ssize_t>(dstr_length(name)), record);
    return record;
}

int report_malformed(const ModuleInfoCache *cache, DynString path) {
    report_1(cache->report_callback, REPORT_ERROR, UPD_ERR_MALFORMED, MSG_MODULE_SEGMENT,
             cache->report_context, dstr_cstr(path));
    return UPD_ERR_MALFORMED;
}

// The temporary directory of this cache, made on first use, fresh and
// private (0700) until the commit copies its files out. A directory of the
// pattern left by an earlier run holds parts of a check that was never
// committed; taking them over would mark modules as current that were never
// installed, so it is removed (only when it is this user's own directory).
int ensure_temp_dir(ModuleInfoCache *cache) {
    if (!dstr_is_empty(cache->temp_dir) && path_is_dir(cache->temp_dir)) return 0;
    // The parts file of a directory that went away goes with it.
    if (cache->parts != nullptr) {
        apr_file_close(cache->parts);
        cache->parts = nullptr;
    }
    Str left;
    dstr_assign_share(&left.s, cache->target_dir);
    if (fs_unique_temp_name_pool(&left.s, kTempPrefix, cache->pool) == 0 && owned_dir(left.s)) {
        PoolHolder sub = make_pool(cache->pool);
        if (!sub) return UPD_ERR_MEMORY;
        int status = fs_remove_tree(left.s, sub.get(), FS_REMOVE_IGNORE_VANISHED);
        if (status != 0) {
            ErrText text(status);
            report_2(cache->report_callback, REPORT_ERROR, status, MSG_DIRECTORY,
                     cache->report_context, dstr_cstr(left.s), text.c_str());
            return UPD_ERR_DIRECTORY;
        }
    }
    Str dir;
    dstr_assign_share(&dir.s, cache->target_dir);
    path_set_separators(&dir.s, '/');
    int status = fs_make_dirs_with_mode(dir.c(), kCacheDirMode);
    path_append_cstr(&dir.s, (std::string(kTempPrefix) + "XXXXXX").c_str());
    std::string name(dir.c());
    if (status == 0) status = fs_make_work_dir(name.data(), kTempDirMode);
    if (status != 0) {
        ErrText text(status);
        report_2(cache->report_callback, REPORT_ERROR, status, MSG_DIRECTORY, cache->report_context,
                 dir.c(), text.c_str());
        return UPD_ERR_DIRECTORY;
    }
    dstr_assign_cstr(&cache->temp_dir, name.c_str());
    return 0;
}

// Whether the file holds exactly these bytes.
bool holds_bytes(DynString path, std::string_view bytes, apr_pool_t *pool) {
    apr_file_t *raw = nullptr;
    if (apr_file_open(&raw, dstr_cstr(path), APR_FOPEN_READ | APR_FOPEN_BINARY, 0, pool) !=
        APR_SUCCESS) {
        return false;
    }
    FileHolder file(raw);
    apr_finfo_t finfo;
    if (apr_file_info_get(&finfo, APR_FINFO_SIZE, file.get()) != APR_SUCCESS ||
        finfo.size != static_cast<apr_off_t>(bytes.size())) {
        return false;
    }
    constexpr size_t kChunk = 64 * 1024;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunk]);
    if (buffer == nullptr) return false;
    for (size_t done = 0; done < bytes.size();) {
        size_t n = std::min(kChunk, bytes.size() - done);
        if (apr_file_read_full(file.get(), buffer.get(), n, nullptr) != APR_SUCCESS ||
            bytes.compare(done, n, std::string_view(buffer.get(), n)) != 0) {
            return false;
        }
        done += n;
    }
    return true;
}

DynString parts_path(DynString dir) {
    DynString path = dstr_copy(dir);
    path_append_cstr(&path, kPartsName);
    return path;
}

// The prefix and the suffix of a module file name without a module name.
constexpr size_t kBareFileNameSize = sizeof(kFilePrefix) - 1 + sizeof(kFileSuffix) - 1;

// Whether a name has the prefix and the suffix of a module file.
bool is_module_file_name(std::string_view name) {
    std::string_view prefix(kFilePrefix);
    std::string_view suffix(kFileSuffix);
    return name.size() >= kBareFileNameSize && name.substr(0, prefix.size()) == prefix &&
           name.substr(name.size() - suffix.size()) == suffix;
}

// Closes the parts file; its failure (a write the buffer held) as a status.
apr_status_t close_parts(ModuleInfoCache *cache) {
    if (cache->parts == nullptr) return APR_SUCCESS;
    apr_status_t st = apr_file_close(cache->parts);
    cache->parts = nullptr;
    return st;
}

// Appends one record to the parts file of the temporary directory, opened
// on first use. 0; 595 (message 0) or 598 (message 2) with the file's path.
int append_part(ModuleInfoCache *cache, DynString file_name, std::string_view part) {
    if (cache->parts == nullptr) {
        Str path(parts_path(cache->temp_dir));
        apr_status_t st = apr_file_open(&cache->parts, path.c(),
                                        APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_APPEND |
                                            APR_FOPEN_BINARY | APR_FOPEN_BUFFERED,
                                        APR_FPROT_UREAD | APR_FPROT_UWRITE, cache->pool);
        if (st != APR_SUCCESS) {
            cache->parts = nullptr;
            ErrText text(st);
            report_2(cache->report_callback, REPORT_ERROR, UPD_ERR_OPEN, MSG_OPEN_FAILED,
                     cache->report_context, path.c(), text.c_str());
            return UPD_ERR_OPEN;
        }
    }
    const std::string header =
        std::to_string(dstr_length(file_name)) + " " + std::to_string(part.size()) + "\n";
    apr_status_t st = apr_file_write_full(cache->parts, header.data(), header.size(), nullptr);
    if (st == APR_SUCCESS) {
        st = apr_file_write_full(cache->parts, dstr_cstr(file_name), dstr_length(file_name),
                                 nullptr);
    }
    if (st == APR_SUCCESS && !part.empty())
        st = apr_file_write_full(cache->parts, part.data(), part.size(), nullptr);
    if (st != APR_SUCCESS) {
        Str path(parts_path(cache->temp_dir));
        ErrText text(st);
        report_2(cache->report_callback, REPORT_ERROR, UPD_ERR_WRITE, MSG_WRITE_FAILED,
                 cache->report_context, path.c(), text.c_str());
        return UPD_ERR_WRITE;
    }
    return 0;
}

// The cached file's version when the file is usable: a regular file, with
// an accepted signature when entries are signed, that parses within the
// run's budget and whose root carries a VERSION that parses strictly.
// module is how the new part reads: a cached file of the same bytes (the
// module did not change) reads the same, so it is not parsed again.
// *failure receives 557 when memory ran out while it was parsed, which
// ends the check rather than making the file unusable.
bool cached_version(ModuleInfoCache *cache, DynString file_name, std::string_view part,
                    const apr_xml_elem *module, apr_pool_t *pool, PackedVersion *out,
                    int *failure) {
    Str path;
    dstr_assign_share(&path.s, cache->target_dir);
    path_append(&path.s, file_name);
    if (!path_is_file(path.s)) return false;
    if (cache->signed_entries &&
        session_check_signature(path.s, cache->report_callback, cache->report_context, pool) != 0) {
        return false;
    }
    const apr_xml_elem *root = module;
    if (!holds_bytes(path.s, part, pool)) {
        apr_xml_doc *doc = nullptr;
        int status = session_load_xml(path.s, cache->report_callback, cache->report_context, &doc,
                                      pool, cache->budget);
        if (status == UPD_ERR_MEMORY) *failure = status;
        if (status != 0) return false;
        root = doc->root;
    }
    const char *version = root != nullptr ? xml_child_attr(root, "VERSION", "value") : nullptr;
    if (version == nullptr) return false;
    Str text;
    dstr_assign_cstr(&text.s, version);
    // A damaged version makes the file as unusable as a missing one: the
    // forced comparison then writes it anew.
    return session_parse_version(text.s, out) == 0;
}

int module_file_filter(const apr_finfo_t *entry, void *) {
    return infocache_is_module_file(entry) ? 1 : 0;
}

void remove_temp_dir(ModuleInfoCache *cache) {
    close_parts(cache);
    if (dstr_is_empty(cache->temp_dir) || !path_is_dir(cache->temp_dir)) return;
    PoolHolder sub = make_pool(cache->pool);
    int status = sub ? fs_remove_tree(cache->temp_dir, sub.get(), 0) : APR_ENOMEM;
    if (status != 0) {
        ErrText text(status);
        report_2(cache->report_callback, REPORT_WARNING, status, MSG_REMOVE_DIR,
                 cache->report_context, dstr_cstr(cache->temp_dir), text.c_str());
        return;
    }
    dstr_release(&cache->temp_dir);
}

// How the search for module parts ended.
enum class PartsEnd {
    kComplete,   // no further "<MODULE"
    kUnclosed,   // a "<MODULE" without "</MODULE>" behind it (reported)
    kNoComment,  // signed entries: a part without its comment (not reported)
};

// The module parts of the text in order: from "<MODULE" through "</MODULE>"
// or, with signed entries, through the end of the comment that follows.
PartsEnd find_parts(std::string_view text, bool signed_entries,
                    std::vector<std::string_view> *parts) {
    size_t from = 0;
    for (;;) {
        size_t start = text.find(kModuleOpen, from);
        if (start == std::string_view::npos) return PartsEnd::kComplete;
        size_t close = text.find(kModuleClose, start);
        if (close == std::string_view::npos) return PartsEnd::kUnclosed;
        size_t end = close + sizeof(kModuleClose) - 1;
        if (signed_entries) {
            size_t comment = text.find(kCommentOpen, close);
            size_t comment_end = comment == std::string_view::npos
                                     ? std::string_view::npos
                                     : text.find(kCommentClose, comment + sizeof(kCommentOpen) - 1);
            if (comment_end == std::string_view::npos) return PartsEnd::kNoComment;
            end = comment_end + sizeof(kCommentClose) - 1;
        }
        parts->push_back(text.substr(start, end - start));
        // The next part may start right behind this one.
        from = end;
    }
}

// The markup that decides whether the parts are the elements, counted in
// one pass over the '<' of the text instead of a pass per text sought.
struct TagCounts {
    size_t module_opens = 0;       // "<MODULE"
    size_t module_end_starts = 0;  // "</MODULE"
    size_t module_ends = 0;        // "</MODULE>"
    bool doctype = false;          // "<!DOCTYPE"
};

TagCounts count_tags(std::string_view text) {
    TagCounts counts;
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        std::string_view rest = text.substr(at);
        if (rest.starts_with(kModuleOpen)) {
            ++counts.module_opens;
        } else if (rest.starts_with("</MODULE")) {
            ++counts.module_end_starts;
            if (rest.starts_with(kModuleClose)) ++counts.module_ends;
        } else if (rest.starts_with("<!DOCTYPE")) {
            counts.doctype = true;
        }
    }
    return counts;
}

// Whether the start tag at the beginning of tag closes itself ("/>").
// Quoted attribute values may hold '>' and '/'.
bool self_closing(std::string_view tag) {
    char quote = 0;
    for (size_t i = 0; i < tag.size(); ++i) {
        char c = tag[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i > 0 && tag[i - 1] == '/';
        }
    }
    return true;
}

// Whether the declaration of the document leaves its text UTF-8, as a part
// parsed alone is read.
bool declared_utf8(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (text.substr(0, 5) != "<?xml") return true;
    std::string_view decl = text.substr(0, text.find("?>"));
    size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return true;
    size_t open = decl.find_first_of("\"'", at);
    if (open == std::string_view::npos) return false;
    size_t close = decl.find(decl[open], open + 1);
    if (close == std::string_view::npos) return false;
    std::string_view name = decl.substr(open + 1, close - open - 1);
    if (name.size() != 5) return false;
    for (size_t i = 0; i < 5; ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != "UTF-8"[i]) return false;
    }
    return true;
}

// The MODULE children of the document's root into *elements when they are,
// one for one and in order, exactly the parts: every "<MODULE" and every
// "</MODULE>" of the text is the start and end tag of one of them, and each
// part alone reads as its element does in the document (no document type
// that could define entities or default attributes, no namespace
// declarations, UTF-8 text, and with signed entries nothing but blanks
// between the element and its comment). Otherwise false.
bool parts_are_elements(std::string_view text, const std::vector<std::string_view> &parts,
                        const apr_xml_doc *doc, std::vector<const apr_xml_elem *> *elements) {
    if (doc == nullptr || doc->root == nullptr) return false;
    for (const apr_xml_elem *e = doc->root->first_child; e != nullptr; e = e->next) {
        if (e->name != nullptr && std::string_view(e->name) == "MODULE") elements->push_back(e);
    }
    if (elements->size() != parts.size()) return false;
    const TagCounts counts = count_tags(text);
    if (counts.doctype || text.find("xmlns") != std::string_view::npos || !declared_utf8(text)) {
        return false;
    }
    // Each MODULE element of the whole tree has a "<MODULE" in the text and,
    // unless it closes itself, an end tag holding "</MODULE": equal counts
    // leave no MODULE below another element, no such text in a comment, a
    // section or a value, and each part ending at its element's end tag.
    if (counts.module_opens != parts.size() || counts.module_end_starts != parts.size() ||
        counts.module_ends != parts.size()) {
        return false;
    }
    constexpr std::string_view kBlanks = " \t\r\n";
    for (std::string_view part : parts) {
        if (self_closing(part)) return false;
        size_t close = part.find(kModuleClose) + sizeof(kModuleClose) - 1;
        if (close < part.size()) {
            size_t comment = part.find(kCommentOpen, close);
            if (part.substr(close, comment - close).find_first_not_of(kBlanks) !=
                std::string_view::npos) {
                return false;
            }
        }
    }
    return true;
}

// One module; part is its text in the information file.
int check_module(ModuleInfoCache *cache, DynString path, const apr_xml_elem *module,
                 std::string_view part, DynString name, ModuleStateTable *table,
                 uint8_t *force_update, int32_t mode) {
    ModuleState *entry = ensure_state(cache, table, name);
    if (entry == nullptr) {
        report_0(cache->report_callback, REPORT_ERROR, UPD_ERR_MEMORY, MSG_NO_MEMORY,
                 cache->report_context);
        return UPD_ERR_MEMORY;
    }
    // The first information file that gives the module a version decides.
    if (!dstr_is_empty(entry->index_version)) return 0;

    const char *version = xml_child_attr(module, "VERSION", "value");
    if (version == nullptr) {
        entry->state = MODULE_STATE_NO_VERSION;
        return 0;
    }
    Str version_text;
    dstr_assign_cstr(&version_text.s, version);
    PackedVersion n = 0;
    // 559 doubles as the code of a module version that does not parse.
    if (session_parse_version(version_text.s, &n) != 0) {
        report_0(cache->report_callback, REPORT_ERROR, UPD_ERR_MIRROR_COPY, MSG_VERSION_PARSE,
                 cache->report_context);
        return UPD_ERR_MIRROR_COPY;
    }
    dstr_assign_copy(&entry->index_version, version_text.s);
    // A module the check skips is not compared whatever its cached part
    // says. Writing a part for each would stage and commit a file per
    // module of a file that lists a million of them, and a missing one
    // would make every later check a full comparison.
    if (cache->compared != nullptr && !cache->compared(cache->poll_context, module)) {
        entry->state = MODULE_STATE_CHECK;
        return 0;
    }

    // The name becomes a file name in the cache directory: one that would
    // lead out of it makes the module part unusable.
    Str file_name;
    if (!infocache_module_file_name(name, &file_name.s)) return report_malformed(cache, path);

    PoolHolder sub = make_pool(cache->pool);
    if (!sub) return UPD_ERR_MEMORY;
    // A cached file this user may not read is no missing one: that would
    // make every module look new to a check by another user.
    Str cached;
    dstr_assign_share(&cached.s, cache->target_dir);
    path_append(&cached.s, file_name.s);
    if (int denied = fs_read_denied(dstr_cstr(cached.s)); denied != 0) {
        ErrText text(denied);
        report_2(cache->report_callback, REPORT_ERROR, UPD_ERR_OPEN, MSG_OPEN_FAILED,
                 cache->report_context, dstr_cstr(cached.s), text.c_str());
        return UPD_ERR_OPEN;
    }
    PackedVersion k = 0;
    int failure = 0;
    bool have_cached = cached_version(cache, file_name.s, part, module, sub.get(), &k, &failure);
    if (failure != 0) return failure;
    if (!have_cached) {
        if (*force_update == 0) {
            *force_update = 1;
            report_0(cache->report_callback, REPORT_WARNING, UPD_RESTART_FORCED, MSG_CACHE_RESTART,
                     cache->report_context);
            return UPD_RESTART_FORCED;
        }
        k = 0;
    }

    bool forced = *force_update != 0;
    bool write = (forced && (!have_cached || k != n)) || (mode == INFOCACHE_MODE_HIGHER && n > k) ||
                 (mode == INFOCACHE_MODE_EQUAL_OR_HIGHER && n >= k);
    if (write) {
        int status = ensure_temp_dir(cache);
        if (status != 0) return status;
        status = append_part(cache, file_name.s, part);
        if (status != 0) return status;
    }

    if (forced) {
        entry->state = MODULE_STATE_CHECK;
    } else if (mode == INFOCACHE_MODE_HIGHER) {
        entry->state = n > k ? MODULE_STATE_CHECK : MODULE_STATE_UNCHANGED;
    } else if (mode == INFOCACHE_MODE_EQUAL_OR_HIGHER) {
        entry->state = n >= k ? MODULE_STATE_CHECK : MODULE_STATE_UNCHANGED;
    } else {
        entry->state = MODULE_STATE_UNCHANGED;
    }
    return 0;
}

}  // namespace

int infocache_create(ModuleInfoCache **slot, ReportFn report_callback, void *report_context,
                     apr_pool_t *parent) {
    if (slot == nullptr || parent == nullptr || *slot != nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *pool = nullptr;
    apr_status_t st = apr_pool_create(&pool, parent);
    if (st != APR_SUCCESS) {
        *slot = nullptr;
        return st;
    }
    auto *cache = static_cast<ModuleInfoCache *>(apr_pcalloc(parent, sizeof(ModuleInfoCache)));
    if (cache == nullptr) {
        apr_pool_destroy(pool);
        return UPD_ERR_MEMORY;
    }
    cache->signed_entries = 0;
    cache->target_dir = dstr_new_cstr(".");
    cache->temp_dir = dstr_empty_block;
    cache->report_context = report_context;
    cache->report_callback = report_callback;
    cache->pool = pool;
    *slot = cache;
    return 0;
}

void infocache_destroy(ModuleInfoCache **slot) {
    if (slot == nullptr || *slot == nullptr) return;
    ModuleInfoCache *cache = *slot;
    close_parts(cache);
    dstr_release(&cache->target_dir);
    dstr_release(&cache->temp_dir);
    if (cache->pool != nullptr) apr_pool_destroy(cache->pool);
    cache->pool = nullptr;
    *slot = nullptr;
}

DynString infocache_target_dir(const ModuleInfoCache *cache) {
    if (cache == nullptr) return dstr_empty_block;
    return dstr_copy(cache->target_dir);
}

void infocache_set_target_dir(ModuleInfoCache *cache, DynString dir) {
    if (cache == nullptr) return;
    dstr_assign_copy(&cache->target_dir, dir);
}

void infocache_set_signed_entries(ModuleInfoCache *cache, uint8_t flag) {
    if (cache == nullptr) return;
    cache->signed_entries = flag != 0 ? 1 : 0;
}

void infocache_reset(ModuleInfoCache *cache) {
    if (cache == nullptr) return;
    close_parts(cache);
    dstr_release(&cache->target_dir);
    apr_pool_clear(cache->pool);
    cache->signed_entries = 0;
    dstr_release(&cache->temp_dir);
}

int infocache_scan_info_file(ModuleInfoCache *cache, ModuleStateTable *table, uint8_t *force_update,
                             DynString path, const StrArray *update_modules, int32_t mode) {
    if (cache == nullptr || table == nullptr || force_update == nullptr || path == nullptr ||
        update_modules == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    Str text;
    int status = session_read_text_file(path, cache->report_callback, cache->report_context,
                                        cache->pool, &text.s);
    if (status != 0) {
        remove_temp_dir(cache);
        return status;
    }
    return infocache_scan_info_text(cache, table, force_update, path, dstr_cstr(text.s),
                                    dstr_length(text.s), nullptr, update_modules, mode);
}

int infocache_scan_info_text(ModuleInfoCache *cache, ModuleStateTable *table, uint8_t *force_update,
                             DynString path, const char *text, size_t length,
                             const apr_xml_doc *doc, const StrArray *update_modules, int32_t mode) {
    if (cache == nullptr || table == nullptr || force_update == nullptr || path == nullptr ||
        update_modules == nullptr || (text == nullptr && length > 0)) {
        return UPD_ERR_ARGUMENT;
    }
    std::string_view all(text != nullptr ? text : "", length);
    // The text ends at the first NUL byte.
    all = all.substr(0, all.find('\0'));
    if (all.empty()) {
        int status = report_malformed(cache, path);
        remove_temp_dir(cache);
        return status;
    }
    std::vector<std::string_view> parts;
    const PartsEnd end = find_parts(all, cache->signed_entries != 0, &parts);
    // Where the parts are provably the document's MODULE elements, the
    // caller's parse stands for theirs; otherwise each part is parsed alone.
    std::vector<const apr_xml_elem *> elements;
    const bool from_doc = doc != nullptr && end == PartsEnd::kComplete &&
                          parts_are_elements(all, parts, doc, &elements);
    // The list by hash: a look-up per module through it would grow with the
    // square of the modules.
    std::unordered_set<std::string_view> listed;
    for (size_t i = 0; i < arr_count(update_modules); ++i) {
        auto item = static_cast<DynString>(arr_get(update_modules, i));
        if (item != nullptr) listed.insert(std::string_view(dstr_cstr(item), dstr_length(item)));
    }
    int status = 0;
    for (size_t i = 0; i < parts.size() && status == 0; ++i) {
        if (cache->poll != nullptr && (status = cache->poll(cache->poll_context, i + 1)) != 0)
            break;
        // A parsed part is needed only while its module is checked.
        PoolHolder part_pool;
        const apr_xml_elem *module = nullptr;
        if (from_doc) {
            module = elements[i];
        } else {
            part_pool = make_pool(cache->pool);
            if (!part_pool) {
                status = UPD_ERR_MEMORY;
                break;
            }
            apr_xml_doc *part_doc =
                xml_parse_buffer(parts[i].data(), parts[i].size(), part_pool.get(), cache->budget);
            if (part_doc == nullptr && cache->budget != nullptr &&
                cache->budget->refusal == XML_REFUSED_MEMORY) {
                report_0(cache->report_callback, REPORT_ERROR, UPD_ERR_MEMORY, MSG_NO_MEMORY,
                         cache->report_context);
                status = UPD_ERR_MEMORY;
                break;
            }
            module = part_doc != nullptr ? part_doc->root : nullptr;
        }
        const char *name_attr = module != nullptr ? xml_attr_value(module, "NAME") : nullptr;
        if (name_attr == nullptr) {
            status = report_malformed(cache, path);
            break;
        }
        Str name;
        dstr_assign_cstr(&name.s, name_attr);
        if (ensure_state(cache, table, name.s) == nullptr) {
            report_0(cache->report_callback, REPORT_ERROR, UPD_ERR_MEMORY, MSG_NO_MEMORY,
                     cache->report_context);
            status = UPD_ERR_MEMORY;
            break;
        }
        if (!listed.empty() &&
            listed.count(std::string_view(dstr_cstr(name.s), dstr_length(name.s))) == 0)
            continue;
        status = check_module(cache, path, module, parts[i], name.s, table, force_update, mode);
    }
    // The parts of a finished scan are in the file, for whoever looks.
    if (status == 0 && cache->parts != nullptr) {
        apr_status_t st = apr_file_flush(cache->parts);
        if (st != APR_SUCCESS) {
            Str parts(parts_path(cache->temp_dir));
            ErrText text(st);
            report_2(cache->report_callback, REPORT_ERROR, UPD_ERR_WRITE, MSG_WRITE_FAILED,
                     cache->report_context, parts.c(), text.c_str());
            status = UPD_ERR_WRITE;
        }
    }
    // The part that ends the scan early is met after those before it.
    if (status == 0 && end == PartsEnd::kUnclosed) status = report_malformed(cache, path);
    if (status == 0 && end == PartsEnd::kNoComment) status = UPD_ERR_MALFORMED;
    if (status != 0) remove_temp_dir(cache);
    return status;
}

namespace {

// Where a relaunched updater leaves its new module files for the updater
// that started it, which commits them once its journal is gone.
constexpr char kStagedName[] = "cache-staged";

DynString staged_dir(const ModuleInfoCache *cache) {
    DynString dir = dstr_copy(cache->target_dir);
    path_append_cstr(&dir, kStagedName);
    return dir;
}

// Copies the listed module files of dir over the cache directory.
int commit_files(ModuleInfoCache *cache, DynString dir, StrArray *names) {
    size_t count = arr_count(names);
    for (size_t i = 0; i < count; ++i) {
        if (cache->poll != nullptr) {
            if (int status = cache->poll(cache->poll_context, i + 1); status != 0) return status;
        }
        Str source;
        Str target;
        dstr_assign_share(&source.s, dir);
        const char *name = arr_str_get_cstr(names, i);
        path_append_cstr(&source.s, name);
        dstr_assign_share(&target.s, cache->target_dir);
        path_append_cstr(&target.s, name);
        // Each cached file is replaced whole and is on disk before the next
        // run may skip its module on the strength of it. One that already
        // holds these bytes (a module that did not change) stays as it is.
        if (fs_same_content(dstr_cstr(source.s), dstr_cstr(target.s)) == 1) continue;
        apr_status_t st = fs_durable_copy(dstr_cstr(source.s), dstr_cstr(target.s), kCacheFileMode);
        if (st != APR_SUCCESS) {
            ErrText text(st);
            report_3(cache->report_callback, REPORT_ERROR, UPD_ERR_CACHE_COMMIT, MSG_COPY_FAILED,
                     cache->report_context, dstr_cstr(source.s), dstr_cstr(cache->target_dir),
                     text.c_str());
            return UPD_ERR_CACHE_COMMIT;
        }
    }
    return 0;
}

// Whether a name read from a parts file is a module file name of the cache
// directory: a record never names a file elsewhere.
bool part_name_ok(std::string_view name) {
    // A module of an empty name has no file.
    return is_module_file_name(name) && name.size() > kBareFileNameSize &&
           name.size() <= kPartNameMax &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Writes every record of dir's parts file as its module file in the cache
// directory, in order (a later record of a name wins). None: 0.
int commit_parts(ModuleInfoCache *cache, DynString dir) {
    Str path(parts_path(dir));
    if (!path_is_file(path.s)) return 0;
    PoolHolder sub = make_pool(cache->pool);
    if (!sub) return UPD_ERR_MEMORY;
    apr_file_t *raw = nullptr;
    apr_status_t st = apr_file_open(
        &raw, path.c(), APR_FOPEN_READ | APR_FOPEN_BINARY | APR_FOPEN_BUFFERED, 0, sub.get());
    if (st != APR_SUCCESS) {
        ErrText text(st);
        report_2(cache->report_callback, REPORT_ERROR, UPD_ERR_CACHE_COMMIT, MSG_OPEN_FAILED,
                 cache->report_context, path.c(), text.c_str());
        return UPD_ERR_CACHE_COMMIT;
    }
    FileHolder file(raw);
    auto damaged = [&]() {
        report_1(cache->report_callback, REPORT_ERROR, UPD_ERR_CACHE_COMMIT, MSG_MODULE_SEGMENT,
                 cache->report_context, path.c());
        return UPD_ERR_CACHE_COMMIT;
    };
    std::string name, part;
    for (size_t item = 1;; ++item) {
        // A commit of many modules writes as many files: the host may stop
        // it, and the modules not written yet are compared again next time.
        if (cache->poll != nullptr) {
            if (int status = cache->poll(cache->poll_context, item); status != 0) return status;
        }
        char header[kPartsHeaderMax + 1];
        st = apr_file_gets(header, sizeof(header), file.get());
        if (st == APR_EOF) return 0;
        if (st != APR_SUCCESS) return damaged();
        char *end = nullptr;
        unsigned long long name_bytes = std::strtoull(header, &end, 10);
        if (end == header || *end != ' ') return damaged();
        const char *rest = end + 1;
        unsigned long long part_bytes = std::strtoull(rest, &end, 10);
        if (end == rest || *end != '\n' || name_bytes > kPartNameMax ||
            part_bytes > XFER_INFO_UNPACKED_CAP) {
            return damaged();
        }
        name.resize(name_bytes);
        part.resize(part_bytes);
        if (apr_file_read_full(file.get(), name.data(), name.size(), nullptr) != APR_SUCCESS ||
            !part_name_ok(name) ||
            (!part.empty() &&
             apr_file_read_full(file.get(), part.data(), part.size(), nullptr) != APR_SUCCESS)) {
            return damaged();
        }
        Str target;
        dstr_assign_share(&target.s, cache->target_dir);
        path_append_cstr(&target.s, name.c_str());
        // Each cached file is replaced whole and is on disk before the next
        // run may skip its module on the strength of it; one that already
        // holds these bytes stays as it is.
        if (holds_bytes(target.s, part, sub.get())) continue;
        int written = fs_durable_write(target.c(), part.data(), part.size(), kCacheFileMode);
        if (written != 0) {
            ErrText text(written);
            report_3(cache->report_callback, REPORT_ERROR, UPD_ERR_CACHE_COMMIT, MSG_COPY_FAILED,
                     cache->report_context, path.c(), dstr_cstr(cache->target_dir), text.c_str());
            return UPD_ERR_CACHE_COMMIT;
        }
    }
}

// Copies the module files of dir over the cache directory.
int commit_from(ModuleInfoCache *cache, DynString dir) {
    PoolHolder sub = make_pool(cache->pool);
    if (!sub) return UPD_ERR_MEMORY;
    StrArray *names = nullptr;
    int status = fs_dir_list(dir, module_file_filter, nullptr, sub.get(), &names);
    if (status != 0) {
        ErrText text(status);
        report_2(cache->report_callback, REPORT_ERROR, UPD_ERR_CACHE_COMMIT, MSG_LIST_DIR,
                 cache->report_context, dstr_cstr(dir), text.c_str());
        return UPD_ERR_CACHE_COMMIT;
    }
    std::unique_ptr<StrArray, void (*)(StrArray *)> list(names, arr_destroy);
    // Module files first: a directory that an updater without parts files
    // staged holds only those.
    status = commit_files(cache, dir, names);
    if (status != 0) return status;
    return commit_parts(cache, dir);
}

// Closes the parts file so that all it was given is in it. 0, or 603 after
// message 2 (the file, the error).
int flush_parts(ModuleInfoCache *cache) {
    apr_status_t st = close_parts(cache);
    if (st == APR_SUCCESS) return 0;
    Str path(parts_path(cache->temp_dir));
    ErrText text(st);
    report_2(cache->report_callback, REPORT_ERROR, UPD_ERR_CACHE_COMMIT, MSG_WRITE_FAILED,
             cache->report_context, path.c(), text.c_str());
    return UPD_ERR_CACHE_COMMIT;
}

void remove_staged(ModuleInfoCache *cache) {
    Str dir(staged_dir(cache));
    if (!path_is_dir(dir.s)) return;
    PoolHolder sub = make_pool(cache->pool);
    int status = sub ? fs_remove_tree(dir.s, sub.get(), FS_REMOVE_IGNORE_VANISHED) : APR_ENOMEM;
    if (status != 0) {
        ErrText text(status);
        report_2(cache->report_callback, REPORT_WARNING, status, MSG_REMOVE_DIR,
                 cache->report_context, dir.c(), text.c_str());
    }
}

}  // namespace

int infocache_commit(ModuleInfoCache *cache) {
    if (cache == nullptr) return UPD_ERR_ARGUMENT;
    if (dstr_is_empty(cache->temp_dir)) return 0;
    if (int status = flush_parts(cache); status != 0) return status;
    return commit_from(cache, cache->temp_dir);
}

int infocache_stage(ModuleInfoCache *cache) {
    if (cache == nullptr) return UPD_ERR_ARGUMENT;
    remove_staged(cache);
    if (dstr_is_empty(cache->temp_dir)) return 0;
    if (int status = flush_parts(cache); status != 0) return status;
    Str dir(staged_dir(cache));
    // Only its name changes: the files stay where the check wrote them, and
    // the session's end no longer removes them.
    if (rename(dstr_cstr(cache->temp_dir), dir.c()) != 0) {
        ErrText text(errno);
        report_3(cache->report_callback, REPORT_ERROR, UPD_ERR_CACHE_COMMIT, MSG_COPY_FAILED,
                 cache->report_context, dstr_cstr(cache->temp_dir), dir.c(), text.c_str());
        return UPD_ERR_CACHE_COMMIT;
    }
    dstr_release(&cache->temp_dir);
    return 0;
}

int infocache_commit_staged(ModuleInfoCache *cache) {
    if (cache == nullptr) return UPD_ERR_ARGUMENT;
    Str dir(staged_dir(cache));
    if (!path_is_dir(dir.s)) return 0;
    int status = commit_from(cache, dir.s);
    if (status == 0) remove_staged(cache);
    return status;
}

void infocache_discard_staged(ModuleInfoCache *cache) {
    if (cache != nullptr) remove_staged(cache);
}

void infocache_remove_temp(ModuleInfoCache *cache) {
    if (cache == nullptr) return;
    remove_temp_dir(cache);
}

bool infocache_is_module_file(const apr_finfo_t *entry) {
    if (entry == nullptr || !(entry->valid & APR_FINFO_TYPE) || entry->filetype != APR_REG) {
        return false;
    }
    const char *name = fs_finfo_name(entry);
    if (name == nullptr) return false;
    return is_module_file_name(name);
}

bool infocache_module_file_name(DynString name, DynString *out) {
    if (out == nullptr || dstr_is_empty(name)) return false;
    if (view(name).find_first_of("\\/") != std::string_view::npos) return false;
    DynString file = dstr_new_cstr(kFilePrefix);
    dstr_append_str(&file, name);
    dstr_append_cstr(&file, kFileSuffix);
    dstr_to_lower(&file);
    dstr_release(out);
    *out = file;
    return true;
}

int session_load_xml(DynString path, ReportFn report, void *context, apr_xml_doc **out,
                     apr_pool_t *pool, XmlBudget *budget) {
    apr_xml_doc *doc = nullptr;
    if (out != nullptr && pool != nullptr && !dstr_is_empty(path)) {
        doc = xml_parse_file(dstr_cstr(path), pool, budget);
        if (doc == nullptr && budget != nullptr && budget->refusal == XML_REFUSED_MEMORY) {
            report_0(report, REPORT_ERROR, UPD_ERR_MEMORY, MSG_NO_MEMORY, context);
            return UPD_ERR_MEMORY;
        }
    }
    if (doc == nullptr) {
        report_1(report, REPORT_ERROR, UPD_ERR_XML, MSG_XML, context, dstr_cstr(path));
        return UPD_ERR_XML;
    }
    *out = doc;
    return 0;
}

int session_check_signature(DynString path, ReportFn report, void *context, apr_pool_t *) {
    FileSignatureStatus verdict = FILESIG_NOT_SIGNED;
    filesig_file_status(path, &verdict);
    if (verdict == FILESIG_VALID) return 0;
    if (verdict == FILESIG_VALID_SECONDARY) {
        report_1(report, REPORT_WARNING, 0, MSG_SIGNATURE_WARNING, context, dstr_cstr(path));
        return 0;
    }
    report_1(report, REPORT_ERROR, UPD_ERR_SIGNATURE, MSG_SIGNATURE_INVALID, context,
             dstr_cstr(path));
    return UPD_ERR_SIGNATURE;
}

ModuleState *session_state_find(ModuleStateTable *table, DynString name) {
    if (table == nullptr || name == nullptr) return nullptr;
    return static_cast<ModuleState *>(
        apr_hash_get(table, dstr_cstr(name), static_cast<apr_ssize_t>(dstr_length(name))));
}

int session_state_get_int(ModuleStateTable *table, DynString name, int32_t *out) {
    ModuleState *entry = session_state_find(table, name);
    if (entry == nullptr || out == nullptr) return UPD_ERR_ARGUMENT;
    *out = entry->state;
    return 0;
}

int session_state_set_int(ModuleStateTable *table, DynString name, int32_t state) {
    ModuleState *entry = session_state_find(table, name);
    if (entry == nullptr) return UPD_ERR_ARGUMENT;
    entry->state = state;
    return 0;
}

int session_state_get_string(ModuleStateTable *table, DynString name, DynString *out) {
    ModuleState *entry = session_state_find(table, name);
    if (entry == nullptr || out == nullptr) return UPD_ERR_ARGUMENT;
    dstr_assign_share(out, entry->index_version);
    return 0;
}

int session_state_set_string(ModuleStateTable *table, DynString name, DynString text) {
    ModuleState *entry = session_state_find(table, name);
    if (entry == nullptr || text == nullptr) return UPD_ERR_ARGUMENT;
    dstr_assign_copy(&entry->index_version, text);
    return 0;
}

void session_state_free(ModuleStateTable *table, apr_pool_t *pool) {
    if (table == nullptr) return;
    for (apr_hash_index_t *it = apr_hash_first(pool, table); it != nullptr;
         it = apr_hash_next(it)) {
        void *value = nullptr;
        apr_hash_this(it, nullptr, nullptr, &value);
        if (value != nullptr) dstr_release(&static_cast<ModuleState *>(value)->index_version);
    }
}

int session_parse_version(DynString text, PackedVersion *out) {
    if (out == nullptr || dstr_is_empty(text)) return UPD_ERR_ARGUMENT;
    return filever_parse(text, out, 0) ? 0 : UPD_ERR_ARGUMENT;
}

int session_read_text_file(DynString path, ReportFn report, void *context, apr_pool_t *pool,
                           DynString *out) {
    if (dstr_is_empty(path) || pool == nullptr || out == nullptr || *out == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    PoolHolder sub = make_pool(pool);
    if (!sub) return UPD_ERR_MEMORY;
    apr_file_t *raw = nullptr;
    apr_status_t st =
        apr_file_open(&raw, dstr_cstr(path), APR_FOPEN_READ | APR_FOPEN_BINARY, 0, sub.get());
    if (st != APR_SUCCESS) {
        ErrText text(st);
        report_2(report, REPORT_ERROR, UPD_ERR_OPEN, MSG_OPEN_FAILED, context, dstr_cstr(path),
                 text.c_str());
        return UPD_ERR_OPEN;
    }
    FileHolder file(raw);
    apr_finfo_t finfo;
    if (apr_file_info_get(&finfo, APR_FINFO_SIZE, file.get()) != APR_SUCCESS || finfo.size < 0) {
        report_0(report, REPORT_ERROR, UPD_ERR_SEEK, MSG_SEEK_FAILED, context);
        return UPD_ERR_SEEK;
    }
    size_t size = static_cast<size_t>(finfo.size);
    std::unique_ptr<char[]> data(new (std::nothrow) char[size + 1]);
    if (data == nullptr) {
        report_0(report, REPORT_ERROR, UPD_ERR_MEMORY, MSG_NO_MEMORY, context);
        return UPD_ERR_MEMORY;
    }
    if (size > 0) {
        st = apr_file_read_full(file.get(), data.get(), size, nullptr);
        if (st != APR_SUCCESS) {
            ErrText text(st);
            report_2(report, REPORT_ERROR, UPD_ERR_READ, MSG_READ_FAILED, context, dstr_cstr(path),
                     text.c_str());
            return UPD_ERR_READ;
        }
    }
    // The text ends at the first NUL byte.
    size_t length = std::string_view(data.get(), size).find('\0');
    if (length == std::string_view::npos) length = size;
    DynString buffer = dstr_empty_block;
    if (length > 0 && !dstr_append_bytes(&buffer, data.get(), length)) {
        report_0(report, REPORT_ERROR, UPD_ERR_MEMORY, MSG_NO_MEMORY, context);
        return UPD_ERR_MEMORY;
    }
    dstr_release(out);
    *out = buffer;
    return 0;
}

int session_write_text_file(DynString dir, DynString name, DynString text, ReportFn report,
                            void *context, apr_pool_t *pool) {
    if (dstr_is_empty(dir) || pool == nullptr) return UPD_ERR_ARGUMENT;
    Str path;
    dstr_assign_share(&path.s, dir);
    path_add_separator(&path.s);
    dstr_append_str(&path.s, name);
    PoolHolder sub = make_pool(pool);
    if (!sub) return UPD_ERR_MEMORY;
    apr_file_t *raw = nullptr;
    // Cached module files are readable by everyone, like the installation
    // they describe: a check by another user reads them.
    apr_status_t st =
        fs_create_work_file(&raw, dstr_cstr(path.s), APR_FOPEN_BINARY, 0644, sub.get());
    if (st != APR_SUCCESS) {
        ErrText err(st);
        report_2(report, REPORT_ERROR, UPD_ERR_OPEN, MSG_OPEN_FAILED, context, dstr_cstr(path.s),
                 err.c_str());
        return UPD_ERR_OPEN;
    }
    size_t length = dstr_length(text);
    st = length > 0 ? apr_file_write_full(raw, dstr_cstr(text), length, nullptr) : APR_SUCCESS;
    // A close that fails lost data the write accepted.
    apr_status_t closed = apr_file_close(raw);
    if (st == APR_SUCCESS) st = closed;
    if (st != APR_SUCCESS) {
        ErrText err(st);
        report_2(report, REPORT_ERROR, UPD_ERR_WRITE, MSG_WRITE_FAILED, context, dstr_cstr(path.s),
                 err.c_str());
        return UPD_ERR_WRITE;
    }
    return 0;
}
