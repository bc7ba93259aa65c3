// Information files of a check: the vocabulary table, the list of files,
// loading, unpacking, verifying and parsing each one with server fail-over,
// DEPEND bookkeeping, INCLUDE merging and the merged tree under ROOT.
#include "updater/updatelib/UpdateInfoFiles.h"

#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <apr_allocator.h>
#include <apr_file_io.h>
#include <apr_pools.h>

#include "foundation/holders.h"
#include "foundation/helpers.h"
#include "foundation/namemap.h"
#include "foundation/xml.h"
#include "platform/checksum.h"
#include "updater/updatelib/Decompressor.h"
#include "updater/updatelib/HttpTransport.h"
#include "updater/updatelib/ModuleInfoCache.h"
#include "updater/updatelib/UpdateMaster.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession_int.h"
#include "updater/updatelib/UpdateSigFile.h"

const char *const info_names[INFO_NAME_COUNT] = {
    "ROOT",       "UPDATE",    "MODULE",   "SOURCE",     "FILE",         "value",
    "isDirty",    "true",      "false",    "ZIPSIZE",    "NAME",         "DESTINATION",
    "INCLUDE",    "COPYONCE",  "FILESIZE", "OS",         "EXT",          "PRE",
    "PRETEST",    "POST",      "UNPOST",   "SELFUPDATE", "DXSELFUPDATE", "isDirtyModule",
    "VERSION",    "DEPEND",    "GROUP",    "PROTECTION", "VDF",          "TBE2",
    "VdfDate",    "MD5",       "CHECKSUM", "FILEMD5",    "PEFILEMD5",    "ZIPMD5",
    "OLDFILEMD5", "algorithm", "MD5",      "SHA256",     "type",         "IDX",
    "INFO",       "FILE",      "PEFILE",   "ZIP",        "OLDFILE",
};

const char *info_name(int index) {
    return index >= 0 && index < INFO_NAME_COUNT ? info_names[index] : nullptr;
}

namespace {

using dvx::PoolHolder;
using dvx::Str;
using dvx::view;

// Information-file downloads name the server in a "Host" header.
constexpr uint32_t kHostHeader = 1;

// Separators of server-side lists, DEPEND values and update-module lists.
constexpr const char *kListSeparators = " \t,";

std::string upper(std::string_view text) {
    std::string out(text);
    for (char &ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::vector<std::string> distinct_tokens(std::string_view rest, const char *separators) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(separators);
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(separators);
        std::string name(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (seen.insert(name).second) names.push_back(name);
    }
    return names;
}

namespace {

bool named(const apr_xml_elem *elem, int index) {
    return elem->name != nullptr && std::strcmp(elem->name, info_names[index]) == 0;
}

apr_xml_elem *first_child(const apr_xml_elem *parent, int index) {
    return parent != nullptr ? xml_find_sibling(parent->first_child, info_names[index]) : nullptr;
}

int32_t choice_of_mode(const UpdateSession *s) {
    return s->config->intranet ? s->config->intranet_server_choice
                               : s->config->internet_server_choice;
}

}  // namespace

// The dependency map's keys by hash, with the position of their pair, and
// every (key, dependant) pair already listed: a DEPEND line costs the same
// whatever the number of modules before it.
struct DependIndex {
    std::unordered_map<std::string, int> keys;
    std::unordered_set<std::string> listed;  // key, '\n', dependant
    // The update-modules list by hash, as of wanted_count entries.
    std::unordered_set<std::string> wanted;
    size_t wanted_count = 0;
};

namespace {

DependIndex *depend_index(UpdateSession *s) {
    if (s->depend_index != nullptr) return s->depend_index;
    s->depend_index = new (std::nothrow) DependIndex;
    if (s->depend_index == nullptr) return nullptr;
    // Pairs put there before the index existed.
    for (int i = 0; i < s->depend_map->nelts; ++i) {
        const NameValuePair &pair = APR_ARRAY_IDX(s->depend_map, i, NameValuePair);
        std::string key(view(pair.name));
        s->depend_index->keys.emplace(key, i);
        for (const std::string &name : distinct_tokens(view(pair.value), ","))
            s->depend_index->listed.insert(key + '\n' + name);
    }
    return s->depend_index;
}

}  // namespace

bool session_lists_module(UpdateSession *s, DynString upper_name) {
    const size_t count = arr_count(s->update_modules);
    DependIndex *index = s->depend_map != nullptr ? depend_index(s) : nullptr;
    if (index == nullptr) {
        for (size_t i = 0; i < count; ++i) {
            Str item(arr_str_get_copy(s->update_modules, i));
            if (view(item.s) == view(upper_name)) return true;
        }
        return false;
    }
    // The list only grows while information files are read.
    for (; index->wanted_count < count; ++index->wanted_count) {
        Str item(arr_str_get_copy(s->update_modules, index->wanted_count));
        index->wanted.insert(std::string(view(item.s)));
    }
    return index->wanted.count(std::string(view(upper_name))) != 0;
}

void session_depend_index_free(DependIndex **slot) {
    if (slot == nullptr) return;
    delete *slot;
    *slot = nullptr;
}

NameValuePair *session_dependants(UpdateSession *s, DynString upper_name) {
    if (s == nullptr || s->depend_map == nullptr) return nullptr;
    if (s->depend_index == nullptr) {
        NameValuePair *pair = nullptr;
        return map_find(s->depend_map, upper_name, &pair) == 0 ? pair : nullptr;
    }
    auto it = s->depend_index->keys.find(std::string(view(upper_name)));
    if (it == s->depend_index->keys.end()) return nullptr;
    return &APR_ARRAY_IDX(s->depend_map, it->second, NameValuePair);
}

namespace {

// The key lists the modules that depend on it; a module already listed is
// not added again, so a file parsed once more (another server, the reload
// after a missing cached module) leaves the map as it was.
int add_dependency(UpdateSession *s, std::string_view depending, std::string_view depend_value) {
    if (depend_index(s) == nullptr) return UPD_ERR_MEMORY;
    DependIndex &index = *s->depend_index;
    const std::string module = upper(depending);
    for (const std::string &token : distinct_tokens(depend_value, kListSeparators)) {
        std::string key = upper(token);
        if (!index.listed.insert(key + '\n' + module).second) continue;
        auto found = index.keys.find(key);
        if (found == index.keys.end()) {
            Str name(key);
            Str value(module);
            if (map_add(s->depend_map, name.s, value.s) != 0) return UPD_ERR_MEMORY;
            index.keys.emplace(key, s->depend_map->nelts - 1);
            continue;
        }
        // Appended in place: a copy of the whole list per dependant would
        // make the map's work grow with the square of the modules.
        NameValuePair &pair = APR_ARRAY_IDX(s->depend_map, found->second, NameValuePair);
        if (!dstr_append_cstr(&pair.value, ",") ||
            !dstr_append_bytes(&pair.value, module.data(), module.size()))
            return UPD_ERR_MEMORY;
    }
    return 0;
}

// Every MODULE must be named; DEPEND values feed the dependency map and,
// for listed modules, the update-modules list. path names the file in
// messages.
int scan_modules(UpdateSession *s, DynString path, const apr_xml_doc *doc) {
    if (doc->root == nullptr) return session_fail(s, UPD_ERR_XML, MSG_XML, dstr_cstr(path));
    const bool follow = !arr_is_empty(s->update_modules) && s->config->depend == 0;
    size_t item = 0;
    for (apr_xml_elem *m = first_child(doc->root, INFO_MODULE); m != nullptr;
         m = xml_find_sibling(m->next, info_names[INFO_MODULE])) {
        if (int status = session_poll_cancel(s, ++item); status != 0) return status;
        const char *name = xml_attr_value(m, info_names[INFO_NAME]);
        if (name == nullptr || *name == '\0')
            return session_fail(s, UPD_ERR_XML, MSG_XML, dstr_cstr(path));
        const char *depend = xml_child_attr(m, info_names[INFO_DEPEND], info_names[INFO_VALUE]);
        if (depend == nullptr) continue;
        int status = add_dependency(s, name, depend);
        if (status != 0) return status;
        if (!follow) continue;
        Str module(upper(name));
        if (!session_lists_module(s, module.s)) continue;
        for (const std::string &token : distinct_tokens(depend, kListSeparators)) {
            Str key(upper(token));
            if (session_lists_module(s, key.s)) continue;
            if (!arr_push(s->update_modules, key.s)) return UPD_ERR_MEMORY;
        }
    }
    return 0;
}

// An unpacked information file, open, and its size. false when it cannot
// be opened or its size is unknown.
bool open_sized(DynString path, apr_pool_t *pool, dvx::FileHolder *file, size_t *size) {
    apr_file_t *raw = nullptr;
    if (apr_file_open(&raw, dstr_cstr(path), APR_FOPEN_READ | APR_FOPEN_BINARY, 0, pool) !=
        APR_SUCCESS) {
        return false;
    }
    file->reset(raw);
    apr_finfo_t info;
    if (apr_file_info_get(&info, APR_FINFO_SIZE, file->get()) != APR_SUCCESS || info.size < 0) {
        return false;
    }
    *size = static_cast<size_t>(info.size);
    return true;
}

// What the information files of one check took so far. It lives with the
// XML pool that holds their trees: clearing that pool (the next check, the
// reload after a missing cached module) starts it afresh, and gives the
// run's budget back what the merges took (the trees give theirs back as
// their pools go).
struct InfoLoads {
    XmlBudget *budget = nullptr;
    uint64_t merged = 0;  // taken from the budget by merges
    // The budget was passed: that is no server's fault, so no other server
    // is asked for the file.
    bool over = false;
    // Included files parsed into the XML pool, by server-side path, with
    // what merging their module into one more module takes: a file that
    // many modules include is fetched, parsed and counted once, and its
    // module merged into each of them.
    std::unordered_map<std::string, std::pair<const apr_xml_doc *, uint64_t>> included;
};

constexpr char kLoadsKey[] = "dvx-info-loads";
constexpr char kBudgetKey[] = "dvx-xml-budget";

apr_status_t drop_loads(void *data) {
    auto *loads = static_cast<InfoLoads *>(data);
    xml_budget_give(loads->budget, loads->merged);
    delete loads;
    return APR_SUCCESS;
}

apr_status_t drop_budget(void *data) {
    delete static_cast<XmlBudget *>(data);
    return APR_SUCCESS;
}

}  // namespace

XmlBudget *session_xml_budget(UpdateSession *s) {
    if (s == nullptr || s->object_pool == nullptr) return nullptr;
    void *data = nullptr;
    apr_pool_userdata_get(&data, kBudgetKey, s->object_pool);
    if (data != nullptr) return static_cast<XmlBudget *>(data);
    auto *budget = new (std::nothrow) XmlBudget;
    if (budget == nullptr) return nullptr;
    xml_budget_init(budget, INFO_RUN_XML_BUDGET);
    if (apr_pool_userdata_set(budget, kBudgetKey, drop_budget, s->object_pool) != APR_SUCCESS) {
        delete budget;
        return nullptr;
    }
    return budget;
}

namespace {

InfoLoads *info_loads(UpdateSession *s) {
    void *data = nullptr;
    apr_pool_userdata_get(&data, kLoadsKey, s->xml_pool);
    if (data != nullptr) return static_cast<InfoLoads *>(data);
    XmlBudget *budget = session_xml_budget(s);
    if (budget == nullptr) return nullptr;
    auto *loads = new (std::nothrow) InfoLoads;
    if (loads == nullptr) return nullptr;
    loads->budget = budget;
    if (apr_pool_userdata_set(loads, kLoadsKey, drop_loads, s->xml_pool) != APR_SUCCESS) {
        delete loads;
        return nullptr;
    }
    return loads;
}

// A file refused for the budget: message 450 with the server-side name, then
// the parse failure's message with the path. 534.
int refuse_over_budget(UpdateSession *s, InfoLoads *loads, DynString name, DynString path) {
    loads->over = true;
    const std::string budget = std::to_string(INFO_RUN_XML_BUDGET);
    report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_XML, MSG_INFO_BUDGET,
             session_report_context(s), dstr_cstr(name), budget.c_str());
    return session_fail(s, UPD_ERR_XML, MSG_XML, dstr_cstr(path));
}

// Takes what a merge makes from the run's budget. 534 past it.
int charge_merge(UpdateSession *s, DynString name, uint64_t bytes) {
    InfoLoads *loads = info_loads(s);
    if (loads == nullptr) return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
    if (!xml_budget_take(loads->budget, bytes)) return refuse_over_budget(s, loads, name, name);
    loads->merged += bytes;
    return 0;
}

// Pool blocks a tree takes per byte of its information file, at most, and
// the largest first block asked for (address space, not memory).
constexpr size_t kTreeBytesPerTextByte = 8;
constexpr size_t kTreeBlockMax = size_t{1} << 30;
constexpr size_t kTreeFirstBlock = 4096;

// A pool for the tree of a text of that size, below parent. The tree takes
// several times the text's size in small blocks, and the runtime maps and
// unmaps every block on its own: thousands of calls for a large file, at
// the parse and again at the exit. This pool has an allocator of its own
// whose first block is sized for the whole tree; its pages are committed
// only as the tree fills them, and a larger tree takes further blocks as
// any pool does. NULL when no pool can be made.
apr_pool_t *tree_pool(apr_pool_t *parent, size_t text_size) {
    apr_pool_t *pool = nullptr;
    apr_allocator_t *allocator = nullptr;
    if (text_size > 0 && apr_allocator_create(&allocator) == APR_SUCCESS) {
        // A free block larger than any request is what the pool starts on.
        size_t want = text_size < kTreeBlockMax / kTreeBytesPerTextByte
                          ? kTreeBytesPerTextByte * text_size
                          : kTreeBlockMax;
        // The pool takes the small block; the parse's own pool below it, where
        // the tree goes, the large one.
        apr_memnode_t *block = apr_allocator_alloc(allocator, want);
        apr_memnode_t *small = apr_allocator_alloc(allocator, kTreeFirstBlock);
        if (block != nullptr) apr_allocator_free(allocator, block);
        if (small != nullptr) apr_allocator_free(allocator, small);
        if (apr_pool_create_ex(&pool, parent, nullptr, allocator) == APR_SUCCESS) {
            apr_allocator_owner_set(allocator, pool);
            return pool;
        }
        apr_allocator_destroy(allocator);
    }
    return apr_pool_create(&pool, parent) == APR_SUCCESS ? pool : nullptr;
}

// The one parse of an unpacked information file, into a pool of its own
// below the XML pool, which the caller keeps with the document or drops.
// The MODULE bookkeeping and the module cache work on this document and on
// the file's bytes, read once. The layout between tags stays out of the
// tree, which never reads text: for an indented file that is a fifth of
// the tree's memory. 534 (message 39) when the file does not parse.
int parse_file(UpdateSession *s, DynString name, DynString path, PoolHolder *doc_pool,
               apr_xml_doc **doc) {
    InfoLoads *loads = info_loads(s);
    if (loads == nullptr) return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
    XmlBudget *budget = loads->budget;
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    bool read = false;
    {
        apr_pool_t *scratch = nullptr;
        if (apr_pool_create(&scratch, s->object_pool) != APR_SUCCESS)
            return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
        PoolHolder file_pool(scratch);
        dvx::FileHolder file;
        if (open_sized(path, scratch, &file, &size)) {
            // The bytes are held while the file is parsed and scanned.
            if (!xml_budget_take(budget, size)) return refuse_over_budget(s, loads, name, path);
            bytes.reset(new (std::nothrow) char[size + 1]);
            if (bytes == nullptr) {
                xml_budget_give(budget, size);
                return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
            }
            read = size == 0 ||
                   apr_file_read_full(file.get(), bytes.get(), size, nullptr) == APR_SUCCESS;
            if (!read) {
                bytes.reset();
                xml_budget_give(budget, size);
            }
        }
    }
    struct Held {
        XmlBudget *budget;
        size_t size;
        ~Held() { xml_budget_give(budget, size); }
    } held{budget, read ? size : 0};
    apr_pool_t *raw = tree_pool(s->xml_pool, size);
    if (raw == nullptr) return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
    doc_pool->reset(raw);
    *doc = read ? xml_parse_markup(bytes.get(), size, raw, budget) : nullptr;
    if (*doc == nullptr) {
        if (read && budget->refusal == XML_REFUSED_BUDGET)
            return refuse_over_budget(s, loads, name, path);
        if (read && budget->refusal == XML_REFUSED_MEMORY)
            return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
        return session_fail(s, UPD_ERR_XML, MSG_XML, dstr_cstr(path));
    }
    int status = scan_modules(s, path, *doc);
    if (status != 0 || s->info_cache == nullptr) return status;
    UpdateConfig *c = s->config;
    s->info_cache->budget = budget;
    return infocache_scan_info_text(s->info_cache, s->module_states, &c->force_update, path,
                                    bytes.get(), size, *doc, s->update_modules,
                                    c->module_update_mode);
}

// Steps that a failure sends to the next server: fetch, unpack, checksum
// line, signatures, the parse and the module cache. *doc receives the
// parsed file, which lives in *doc_pool; *mirror_failed tells a mirror copy
// that could not be written (this machine's failure) from the module
// cache's 559.
int prepare_file(UpdateSession *s, DynString name, DynString *slot, bool local,
                 PoolHolder *doc_pool, apr_xml_doc **doc, bool *mirror_failed) {
    if (!local) {
        int status = session_fetch_info_file(s, name, slot);
        *mirror_failed = status == UPD_ERR_MIRROR_COPY;
        if (status != 0) return status;
    }
    Str unpacked;
    dstr_assign_share(&unpacked.s, *slot);
    path_strip_ext(&unpacked.s);
    int status = xfer_unpack_bounded(s->unpacker, *slot, unpacked.s,
                                     xfer_limit(XFER_LIMIT_CAP, XFER_INFO_UNPACKED_CAP));
    if (status != 0) return status;
    status = checksum_verify_embedded(s->settings, session_report_fn(s), unpacked.s,
                                      CHECKSUM_MODE_INFO, s->object_pool);
    if (status != 0) return status;
    if (s->settings->signature_info_check) {
        status = session_check_signature(unpacked.s, session_report_fn(s),
                                         session_report_context(s), s->object_pool);
        if (status != 0) return status;
    }
    status = session_sig_file_hook(s, unpacked.s);
    if (status != 0) return status;
    return parse_file(s, name, unpacked.s, doc_pool, doc);
}

// Gives a copied element attribute records of its own, sharing their texts,
// so that setting an attribute on it leaves the original alone.
bool own_attributes(apr_xml_elem *copy, apr_pool_t *pool) {
    const apr_xml_attr *from = copy->attr;
    apr_xml_attr **link = &copy->attr;
    for (; from != nullptr; from = from->next) {
        auto *attr = static_cast<apr_xml_attr *>(apr_palloc(pool, sizeof(apr_xml_attr)));
        if (attr == nullptr) return false;
        *attr = *from;
        attr->next = nullptr;
        *link = attr;
        link = &attr->next;
    }
    return true;
}

// Merges the first MODULE of an included file into the including module:
// every FILE, and each other child whose name the module does not hold yet.
int merge_included(UpdateSession *s, apr_xml_elem *module, const apr_xml_doc *doc) {
    apr_xml_elem *included = first_child(doc->root, INFO_MODULE);
    if (included == nullptr) return session_fail(s, UPD_ERR_INFO_FETCH, MSG_INFO_FETCH);
    for (const apr_xml_elem *child = included->first_child; child != nullptr; child = child->next) {
        if (child->name == nullptr || *child->name == '\0') {
            return session_fail(s, UPD_ERR_INFO_FETCH, MSG_INFO_FETCH);
        }
    }
    // The module's last child is carried from one append to the next, and
    // the names it holds are looked up by hash: an included module of many
    // children would otherwise walk the module once per child.
    std::unordered_set<std::string_view> held;
    for (const apr_xml_elem *child = module->first_child; child != nullptr; child = child->next)
        if (child->name != nullptr) held.insert(child->name);
    apr_xml_elem *last = nullptr;
    size_t item = 0;
    for (const apr_xml_elem *child = included->first_child; child != nullptr; child = child->next) {
        if (int status = session_poll_cancel(s, ++item); status != 0) return status;
        if (named(child, INFO_FILE) || held.insert(child->name).second) {
            apr_xml_elem *copy = xml_append_child_copy_after(module, last, child, s->xml_pool);
            if (copy == nullptr) return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
            // The copy still names the included file's own MODULE, which
            // every module including that file shares: the checks and the
            // reports look up the module through it.
            copy->parent = module;
            last = copy;
            // The check marks the copies (isDirty): each module that
            // includes the file marks its own.
            if (!own_attributes(copy, s->xml_pool))
                return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
        }
    }
    return 0;
}

// The bytes the merge of a parsed included file into one more module takes
// at most: a record for each child of its module and for each attribute of
// those children. A file that many modules include is counted once, but
// these records are made for each of them.
uint64_t merge_bytes(const apr_xml_doc *doc) {
    const apr_xml_elem *included =
        doc->root != nullptr ? first_child(doc->root, INFO_MODULE) : nullptr;
    if (included == nullptr) return 0;
    uint64_t bytes = 0;
    for (const apr_xml_elem *child = included->first_child; child != nullptr; child = child->next) {
        bytes += sizeof(apr_xml_elem);
        for (const apr_xml_attr *a = child->attr; a != nullptr; a = a->next)
            bytes += sizeof(apr_xml_attr);
    }
    return bytes;
}

// One file without its INCLUDEs: the fail-over loop, then the tree (a
// top-level file) or the merge into the including module. A file given up
// for the next server leaves nothing in the XML pool.
int load_file(UpdateSession *s, apr_xml_elem *module, DynString name, DynString *slot, bool local) {
    InfoLoads *loads = info_loads(s);
    if (loads == nullptr) return session_fail(s, UPD_ERR_MEMORY, MSG_NO_MEMORY);
    const std::string key(view(name));
    if (module != nullptr) {
        // Loaded before in this check: its tree was counted then; the merge
        // adds only records of its own.
        auto seen = loads->included.find(key);
        if (seen != loads->included.end()) {
            if (int status = charge_merge(s, name, seen->second.second); status != 0) return status;
            return merge_included(s, module, seen->second.first);
        }
    }
    PoolHolder doc_pool;
    apr_xml_doc *doc = nullptr;
    for (;;) {
        bool mirror_failed = false;
        int status = prepare_file(s, name, slot, local, &doc_pool, &doc, &mirror_failed);
        if (status == 0) break;
        doc_pool.reset();
        if (status == UPD_ERR_CANCELLED || status == UPD_RESTART_FORCED) return status;
        if (mirror_failed || loads->over || session_failure_is_local(status)) return status;
        Str regular;
        status = session_select_server(s, &regular.s, &s->peak_list, choice_of_mode(s));
        if (status != 0) return status;
    }
    // The document now belongs to the XML pool, which releases it with
    // everything else of the check.
    doc_pool.release();
    if (module != nullptr) {
        const uint64_t merge = merge_bytes(doc);
        loads->included[key] = {doc, merge};
        if (int status = charge_merge(s, name, merge); status != 0) return status;
        return merge_included(s, module, doc);
    }
    s->info_tree = doc;
    return 0;
}

// The module from start on (itself included) that has an INCLUDE child.
apr_xml_elem *next_including(apr_xml_elem *start, apr_xml_elem **include) {
    for (apr_xml_elem *m = xml_find_sibling(start, info_names[INFO_MODULE]); m != nullptr;
         m = xml_find_sibling(m->next, info_names[INFO_MODULE])) {
        *include = first_child(m, INFO_INCLUDE);
        if (*include != nullptr) return m;
    }
    return nullptr;
}

// The server-side path of an INCLUDE value, below the directory of the
// top-level file. 536 for a value that would leave it.
int include_path(UpdateSession *s, const char *value, DynString *out) {
    Str name(std::string_view{value});
    dstr_replace_cstr(&name.s, ".upd", dstr_cstr(s->info_suffix), 0);
    Str confined;
    if (path_confine(&confined.s, dstr_empty_block, name.s, 0) != 0) {
        report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_INCLUDE, MSG_UNSAFE_PATH,
                 session_report_context(s), value);
        return session_fail(s, UPD_ERR_INCLUDE, MSG_INCLUDE, value);
    }
    path_join_with_sep(out, s->info_base_path, name.s, dstr_empty_block, dstr_empty_block,
                       dstr_empty_block, '/');
    return 0;
}

// Walks the INCLUDEs one after the other rather than by recursion: a file
// with many includes cannot exhaust the stack, and a module that would take
// the same file twice (an include cycle) is refused instead of looping.
int process_includes(UpdateSession *s, apr_xml_elem *start) {
    if (start == nullptr) {
        if (s->info_tree == nullptr || s->info_tree->root == nullptr) return 0;
        start = s->info_tree->root->first_child;
    }
    std::set<std::pair<const apr_xml_elem *, std::string>> merged;
    for (apr_xml_elem *cursor = start;;) {
        apr_xml_elem *include = nullptr;
        apr_xml_elem *module = next_including(cursor, &include);
        if (module == nullptr) return 0;
        const char *value = xml_attr_value(include, info_names[INFO_VALUE]);
        if (value == nullptr) return session_fail(s, UPD_ERR_INCLUDE, MSG_INCLUDE, "");
        Str path;
        int status = include_path(s, value, &path.s);
        if (status != 0) return status;
        if (!merged.insert({module, std::string(view(path.s))}).second) {
            return session_fail(s, UPD_ERR_INCLUDE, MSG_INCLUDE_CYCLE, dstr_cstr(path.s));
        }
        xml_remove_child(include, module);
        Str slot;
        status = load_file(s, module, path.s, &slot.s, false);
        if (status != 0) return status;
        cursor = module;
    }
}

// Starts the list again after the module cache switched to a full
// comparison: fresh cache state and table, an empty XML pool and new ROOT.
int restart_list(UpdateSession *s, apr_xml_elem **root) {
    s->info_tree = nullptr;
    if (s->info_cache != nullptr) {
        // The state records live on the cache's pool: release their strings first.
        session_state_free(s->module_states, nullptr);
        infocache_reset(s->info_cache);
        infocache_set_target_dir(s->info_cache, s->config->cache_dir);
        infocache_set_signed_entries(s->info_cache, s->config->signature_info_check);
    }
    s->module_states = apr_hash_make(s->object_pool);
    apr_pool_clear(s->xml_pool);
    *root = xml_elem_new(info_names[INFO_ROOT], s->xml_pool);
    return s->module_states == nullptr || *root == nullptr ? UPD_ERR_MEMORY : 0;
}

bool ends_gz(const std::string &name) {
    return name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
}

int load_list(UpdateSession *s) {
    UpdateConfig *c = s->config;
    arr_str_add_unique_tokens(&s->update_modules, c->update_modules, kListSeparators, true);

    bool local = !dstr_is_empty(c->local_product_info_file);
    std::vector<std::string> names =
        local ? distinct_tokens(view(c->local_product_info_file), ",")
              : distinct_tokens(view(c->product_info_file), kListSeparators);
    for (const std::string &name : names) {
        Str text(name);
        if (arr_find(s->info_file_names, text.s, 0) == DSTR_NPOS)
            arr_push(s->info_file_names, text.s);
    }
    if (names.empty()) return session_fail(s, UPD_ERR_INTERNET_SETTINGS, MSG_INTERNET_SETTINGS);
    bool compressed = ends_gz(names.front());
    for (const std::string &name : names) {
        if (!compressed || ends_gz(name) != compressed)
            return session_fail(s, UPD_ERR_INDEX, MSG_GZ_MIX);
    }
    std::vector<std::string> server_names = names;
    if (local) {
        server_names = distinct_tokens(view(c->product_info_file), kListSeparators);
        if (server_names.size() != names.size()) {
            return session_fail(s, UPD_ERR_INTERNET_SETTINGS, MSG_INTERNET_SETTINGS);
        }
    }

    std::vector<std::unique_ptr<Str>> slots;
    for (size_t i = 0; i < names.size(); ++i) slots.push_back(std::make_unique<Str>());
    apr_xml_elem *root = xml_elem_new(info_names[INFO_ROOT], s->xml_pool);
    if (root == nullptr) return UPD_ERR_MEMORY;
    if (c->sig_file_check && !local) {
        int status = session_sig_key_hook(s);
        if (status != 0) return status;
    }

    bool restarted = false;
    for (size_t i = 0; i < names.size(); ++i) {
        Str server_name(server_names[i]);
        dstr_assign_share(&s->info_base_path, server_name.s);
        path_strip_last_component(&s->info_base_path, '/');
        if (i == 0) {
            dstr_assign_cstr(&s->download_suffix, ".gz");
            dstr_assign_cstr(&s->info_suffix, ".info.gz");
        }
        s->info_tree = nullptr;
        DynString *slot = &slots[i]->s;
        if (local && dstr_is_empty(*slot)) dstr_assign_cstr(slot, names[i].c_str());
        int status = session_load_info_file(s, nullptr, server_name.s, slot, !dstr_is_empty(*slot));
        if (status == UPD_RESTART_FORCED && !restarted) {
            restarted = true;
            status = restart_list(s, &root);
            if (status != 0) return status;
            i = static_cast<size_t>(-1);  // the loop's increment makes it 0
            continue;
        }
        if (status != 0) return status;
        if (s->info_tree == nullptr || s->info_tree->root == nullptr) return UPD_ERR_INDEX;
        xml_append_child_copy(root, s->info_tree->root, s->xml_pool);
    }
    s->info_tree->root = root;
    return 0;
}

}  // namespace

int session_load_info_files(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr || s->settings == nullptr) return UPD_ERR_ARGUMENT;
    int status = load_list(s);
    if (status != 0) s->info_tree = nullptr;
    return status;
}

int session_load_info_file(UpdateSession *s, apr_xml_elem *module, DynString name, DynString *slot,
                           uint8_t local) {
    if (s == nullptr || s->config == nullptr || s->settings == nullptr || slot == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    int status = load_file(s, module, name, slot, local != 0);
    if (status != 0) return status;
    return process_includes(s, module);
}

int session_fetch_info_file(UpdateSession *s, DynString name, DynString *out) {
    if (s == nullptr || s->config == nullptr || s->settings == nullptr || out == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    const UpdateConfig *c = s->config;
    Str resolved(path_merge_with_root(name, s->object_pool));
    Str local;
    if (dstr_is_empty(resolved.s) ||
        path_confine(&local.s, c->temp_dir, resolved.s, PATH_CONFINE_ROOTED) != 0) {
        if (!dstr_is_empty(name)) {
            report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_ARGUMENT, MSG_UNSAFE_PATH,
                     session_report_context(s), dstr_cstr(name));
        }
        return UPD_ERR_ARGUMENT;
    }
    Str url;
    path_join(&url.s, s->selected_server, name, dstr_empty_block, dstr_empty_block,
              dstr_empty_block);
    session_add_temp_rename(s, &local.s);
    s->progress.file_element = nullptr;
    DownloadSizeInfo bound{};
    bound.limit = xfer_limit(XFER_LIMIT_CAP, XFER_INFO_FILE_CAP);
    int status = session_download_retrying(s, url.s, local.s, &bound, kHostHeader, c->retries);
    if (status != 0) return status;
    if (c->sig_file_check) {
        Str sig_url(dstr_copy(url.s));
        Str sig_local(dstr_copy(local.s));
        if (!path_replace_ext(&sig_url.s, ".sig") || !path_replace_ext(&sig_local.s, ".sig")) {
            return session_fail(s, UPD_ERR_DOWNLOAD_DIR, MSG_DOWNLOAD_DIR);
        }
        status =
            session_download_retrying(s, sig_url.s, sig_local.s, &bound, kHostHeader, c->retries);
        if (status != 0) return status;
    }
    dstr_assign_share(out, local.s);
    if (c->direct_file_names) return session_mirror_copy(s, name, local.s);
    return 0;
}

int session_sig_key_hook(UpdateSession *s) {
    return session_fetch_service_key(s);
}

int session_sig_file_hook(UpdateSession *s, DynString path) {
    if (s == nullptr || s->config == nullptr || !s->config->sig_file_check) return 0;
    return session_check_sig_file(path, s->service_key, session_report_fn(s),
                                  session_report_context(s), s->object_pool);
}
