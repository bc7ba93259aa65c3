// The master file and the master index of a check: download, verification
// and comparison of the master file, reading the index into the
// configuration, and the copies of index and information files into place.
#include "updater/updatelib/UpdateMaster.h"

// Message 101 (MSG_VERSION_PARSE) also reports a failed mirror copy.

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <apr_file_info.h>
#include <apr_file_io.h>

#include "foundation/workfile.h"
#include "foundation/durable.h"
#include "foundation/holders.h"
#include "foundation/helpers.h"
#include "foundation/namemap.h"
#include "foundation/status.h"
#include "platform/checksum.h"
#include "updater/updatelib/HttpTransport.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession_int.h"

namespace {

using dvx::FileHolder;
using dvx::PoolHolder;
using dvx::Str;
using dvx::view;

// The master-file step's transfers name the server in a "Host" header.
constexpr uint32_t kHostHeader = 1;

// Separators of the names in a product file or a PRODUCTINFO value.
constexpr const char *kListSeparators = " \t,";

// Beside the local master copy: the copy waiting for a relaunched updater.
constexpr const char *kStagedSuffix = ".dvx_staged";

void assign(DynString *target, std::string_view text) {
    dstr_release(target);
    dstr_append_bytes(target, text.data(), text.size());
}

// The runtime's text for a status, never NULL.
struct ErrText {
    char *text = nullptr;
    explicit ErrText(apr_status_t status) { errtext_apr(&text, status); }
    ~ErrText() { errtext_free(&text); }
    ErrText(const ErrText &) = delete;
    ErrText &operator=(const ErrText &) = delete;
    const char *c() const { return text != nullptr ? text : ""; }
};

// The distinct names of a list text, in order.
std::vector<std::string> distinct_names(DynString list) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::string_view rest = view(list);
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(kListSeparators);
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(kListSeparators);
        std::string name(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (seen.insert(name).second) names.push_back(name);
    }
    return names;
}

// Whether a name a server supplied stays inside the directory it is joined
// to: not empty, no "..", no drive, share or device path. A leading slash
// counts from that directory, as in the rooted form of server-side names.
bool name_is_confined(std::string_view name) {
    Str out;
    Str text;
    assign(&text.s, name);
    return path_confine(&out.s, dstr_empty_block, text.s, PATH_CONFINE_ROOTED) == 0;
}

// The directory part of a local path, made with its parents.
apr_status_t make_parent_directory(DynString path, DynString *dir, apr_pool_t *pool) {
    dstr_assign_share(dir, path);
    path_strip_last_component(dir, PATH_NATIVE_SEP);
    if (dstr_is_empty(*dir)) return APR_SUCCESS;
    apr_status_t status = fs_make_dirs_with_mode(dstr_cstr(*dir), 0755);
    if (status == APR_SUCCESS) return status;
    // Name the directory that could not be made, the first missing one (an
    // installation directory that is missing, not its idx below it).
    Str parent(dstr_copy(*dir));
    for (;;) {
        Str up(dstr_copy(parent.s));
        path_strip_last_component(&up.s, PATH_NATIVE_SEP);
        apr_finfo_t info;
        if (dstr_is_empty(up.s) || dstr_compare(up.s, parent.s) == 0 ||
            apr_stat(&info, up.c(), APR_FINFO_TYPE, pool) == APR_SUCCESS)
            break;
        dstr_assign_share(&parent.s, up.s);
    }
    dstr_assign_share(dir, parent.s);
    return status;
}

// Copies source to target, making the target's directory; reports message 9
// or 102 with the code and then the caller's message.
int copy_file(const UpdateSession *s, DynString source, DynString target, int32_t code,
              MsgId<0> message, apr_pool_t *pool) {
    Str dir;
    apr_status_t status = make_parent_directory(target, &dir.s, pool);
    if (status != APR_SUCCESS) {
        ErrText text(status);
        report_2(session_report_fn(s), REPORT_ERROR, code, MSG_DIRECTORY, session_report_context(s),
                 dir.c(), text.c());
        report_0(session_report_fn(s), REPORT_ERROR, code, message, session_report_context(s));
        return code;
    }
    // The copy must be whole on disk before the run goes on relying on it.
    // The local master copy is state that a check by any user reads.
    status = fs_durable_copy(dstr_cstr(source), dstr_cstr(target), 0644);
    if (status != APR_SUCCESS) {
        ErrText text(status);
        report_3(session_report_fn(s), REPORT_ERROR, code, MSG_COPY_FAILED,
                 session_report_context(s), dstr_cstr(source), dstr_cstr(target), text.c());
        report_0(session_report_fn(s), REPORT_ERROR, code, message, session_report_context(s));
        return code;
    }
    return 0;
}

// Refuses a server-side name that would leave the directory it is joined to.
bool refuse_unconfined(const UpdateSession *s, DynString name, int32_t code, ReportId<0> message) {
    if (name_is_confined(view(name))) return false;
    if (!dstr_is_empty(name)) {
        report_1(session_report_fn(s), REPORT_ERROR, code, MSG_UNSAFE_PATH,
                 session_report_context(s), dstr_cstr(name));
    }
    report_0(session_report_fn(s), REPORT_ERROR, code, message, session_report_context(s));
    return true;
}

// One key and its value from an index line: leading blanks and equals
// signs skipped, the key ending at a blank or equals sign, the value after
// any line ends, blanks and equals signs, ending at the next of them.
void split_index_line(std::string_view line, std::string_view *key, std::string_view *value) {
    size_t start = line.find_first_not_of("\t =");
    if (start == std::string_view::npos) {
        *key = {};
        *value = {};
        return;
    }
    line.remove_prefix(start);
    size_t end = line.find_first_of("\t =");
    *key = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    start = line.find_first_not_of("\r\n\t =");
    if (start == std::string_view::npos) {
        *value = {};
        return;
    }
    line.remove_prefix(start);
    *value = line.substr(0, line.find_first_of("\r\n\t ="));
}

// What an index sets, applied to the configuration only once it is known.
struct IndexValues {
    std::optional<std::string> servers;
    std::optional<std::string> product_info;
    std::optional<std::string> update_root;
    Str update_root_path;
};

void apply_index(UpdateSession *s, IndexValues &v, uint8_t *servers_replaced) {
    UpdateConfig *c = s->config;
    if (v.servers) {
        assign(&c->internet_servers, *v.servers);
        *servers_replaced = 1;
    }
    if (v.product_info) assign(&c->product_info_file, *v.product_info);
    if (v.update_root) {
        assign(&c->product_root, *v.update_root);
        dstr_assign_share(&c->product_root_path, v.update_root_path.s);
    }
}

int index_failure(const UpdateSession *s) {
    report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_INDEX, MSG_INDEX_READ,
             session_report_context(s));
    return UPD_ERR_INDEX;
}

int index_unsafe(const UpdateSession *s, std::string_view text) {
    std::string t(text);
    report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_INDEX, MSG_UNSAFE_PATH,
             session_report_context(s), t.c_str());
    return index_failure(s);
}

// Checks one index value a server supplied and records it. 0, or 533 for
// an information-file list or update root that is empty or leaves its base.
int take_index_value(UpdateSession *s, std::string_view key, std::string_view value, IndexValues *v,
                     apr_pool_t *pool) {
    const UpdateConfig *c = s->config;
    if (key == "SERVERS") {
        if (!c->ignore_server_list) v->servers = std::string(value);
        return 0;
    }
    if (key == "PRODUCTINFO") {
        Str list;
        assign(&list.s, value);
        // A reference that cannot be replaced only ends the replacement.
        map_expand(c->variables, &list.s, nullptr);
        std::vector<std::string> names = distinct_names(list.s);
        if (names.empty()) return index_failure(s);
        for (const std::string &name : names) {
            if (!name_is_confined(name)) return index_unsafe(s, name);
        }
        v->product_info = std::string(view(list.s));
        return 0;
    }
    if (key == "UPDATEROOT") {
        if (value.empty()) return index_failure(s);
        Str text;
        assign(&text.s, value);
        Str resolved(path_merge_with_root(text.s, pool));
        if (dstr_is_empty(resolved.s)) return index_unsafe(s, value);
        v->update_root = std::string(value);
        dstr_assign_share(&v->update_root_path.s, resolved.s);
    }
    return 0;
}

// Selects the next server after a failure, from what is left of the lists.
int select_next(UpdateSession *s, int32_t choice) {
    Str regular;
    return session_select_server(s, &regular.s, &s->peak_list, choice);
}

// Downloads one server-side name from the selected server and verifies its
// embedded checksum line (index mode).
int fetch_verified(UpdateSession *s, DynString name, DynString local_path) {
    Str url;
    path_join(&url.s, s->selected_server, name, dstr_empty_block, dstr_empty_block,
              dstr_empty_block);
    s->progress.file_element = nullptr;
    DownloadSizeInfo bound{};
    bound.limit = xfer_limit_fitting(XFER_LIMIT_CAP, XFER_MASTER_FILE_CAP);
    int status =
        session_download_retrying(s, url.s, local_path, &bound, kHostHeader, s->config->retries);
    if (status != 0) return status;
    return checksum_verify_embedded(s->settings, session_report_fn(s), local_path,
                                    CHECKSUM_MODE_INDEX, s->object_pool);
}

}  // namespace

int session_check_master_file(UpdateSession *s, DynString servers, int32_t choice) {
    if (s == nullptr || s->config == nullptr || s->settings == nullptr) return UPD_ERR_ARGUMENT;
    const UpdateConfig *c = s->config;
    Str regular;
    if (!s->server_rejected) {
        dstr_assign_share(&regular.s, servers);
        dstr_assign_share(&s->peak_list, c->peak_servers);
    }
    Str download;
    path_join(&download.s, c->temp_dir, c->master_file_path, dstr_empty_block, dstr_empty_block,
              dstr_empty_block);
    for (;;) {
        if (!s->keep_selected_server || dstr_is_empty(s->selected_server)) {
            int status = session_select_server(s, &regular.s, &s->peak_list, choice);
            if (status != 0) return status;
        }
        if (c->skip_master_file) return 0;
        int status = fetch_verified(s, c->master_file, download.s);
        if (status == 0) break;
        if (status == UPD_ERR_CANCELLED || session_failure_is_local(status)) return status;
        s->keep_selected_server = 0;
    }

    s->master_compared = 1;
    s->master_unchanged = 0;
    Str local;
    if (!dstr_is_empty(c->local_master_file)) {
        dstr_assign_share(&local.s, c->local_master_file);
    } else {
        path_join(&local.s, c->install_dir, c->master_file_path, dstr_empty_block, dstr_empty_block,
                  dstr_empty_block);
    }
    // A copy this user may not read (a check by a user who cannot write the
    // installation) is no changed master file: that would announce an
    // update that is not there.
    if (int denied = fs_read_denied(local.c()); denied != 0) {
        ErrText text(denied);
        report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_OPEN, MSG_OPEN_FAILED,
                 session_report_context(s), local.c(), text.c());
        return UPD_ERR_OPEN;
    }
    // The same path on both sides would compare the download with itself.
    bool equal = dstr_compare(local.s, download.s) != 0 &&
                 checksum_files_equal(local.s, download.s, CHECKSUM_MD5, s->object_pool) == 1;
    if (equal) {
        s->up_to_date = 1;
        s->master_unchanged = 1;
        return UPD_STOP_EARLY;
    }
    s->up_to_date = 0;
    return c->check_only ? UPD_STOP_EARLY : 0;
}

int session_fetch_master_index(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr || s->settings == nullptr) return UPD_ERR_ARGUMENT;
    UpdateConfig *c = s->config;
    int status = session_check_master_file(s, c->internet_servers, c->internet_server_choice);
    if (status != 0) return status;

    if (!dstr_ends_with_cstr(c->product_file, ".idx")) {
        // The product file is itself the list of information files.
        dstr_assign_cstr(&c->product_root, "/");
        dstr_assign_cstr(&c->product_root_path, "/");
        dstr_assign_share(&c->product_info_file, c->product_file);
        return 0;
    }
    if (distinct_names(c->product_file).size() > 1) {
        report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_INTERNET_SETTINGS,
                 MSG_INTERNET_SETTINGS, session_report_context(s));
        return UPD_ERR_INTERNET_SETTINGS;
    }

    Str local;
    path_join(&local.s, c->temp_dir, c->product_file_path, dstr_empty_block, dstr_empty_block,
              dstr_empty_block);
    session_add_temp_rename(s, &local.s);
    uint8_t replaced = 0;
    for (;;) {
        replaced = 0;
        status = fetch_verified(s, c->product_file, local.s);
        if (status == 0) status = session_parse_master_index(s, local.s, &replaced);
        if (status == 0) break;
        if (status == UPD_ERR_CANCELLED || session_failure_is_local(status)) return status;
        replaced = 0;
        status = select_next(s, c->internet_server_choice);
        if (status != 0) return status;
    }

    if (!replaced || s->server_rejected) return 0;
    // The index named the servers: start afresh on its list, drawn at random.
    arr_clear(s->servers);
    arr_clear(s->ipv4_addresses);
    arr_clear(s->ipv6_addresses);
    s->ipv4_picks = 0;
    s->ipv6_picks = 0;
    dstr_assign_share(&s->peak_list, c->peak_servers);
    Str regular;
    dstr_assign_share(&regular.s, c->internet_servers);
    return session_select_server(s, &regular.s, &s->peak_list, SESSION_CHOICE_RANDOM);
}

int session_parse_master_index(UpdateSession *s, DynString path, uint8_t *servers_replaced) {
    if (s == nullptr || s->config == nullptr || servers_replaced == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, s->object_pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder pool(raw);

    apr_file_t *opened = nullptr;
    apr_status_t status = apr_file_open(&opened, dstr_cstr(path),
                                        APR_FOPEN_READ | APR_FOPEN_BUFFERED, APR_OS_DEFAULT, raw);
    if (status != APR_SUCCESS) {
        ErrText text(status);
        report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_INDEX, MSG_OPEN_FAILED,
                 session_report_context(s), dstr_cstr(path), text.c());
        return index_failure(s);
    }
    FileHolder file(opened);

    IndexValues values;
    std::string line;
    for (;;) {
        // A line is read whole, however long: a tail read as a line of its
        // own could set a key that the file never meant to set. Its text
        // ends at a NUL byte, as a C string would; the line itself still
        // runs to its line feed, so the next line stays a line of its own.
        line.clear();
        bool read_some = false;
        bool ended = false;
        char c = 0;
        while ((status = apr_file_getc(&c, file.get())) == APR_SUCCESS) {
            read_some = true;
            if (c == '\0') ended = true;
            if (!ended) line.push_back(c);
            if (c == '\n') break;
        }
        if (status != APR_SUCCESS && !APR_STATUS_IS_EOF(status)) {
            // What earlier lines set stays, as it would line by line.
            apply_index(s, values, servers_replaced);
            return index_failure(s);
        }
        if (!read_some) break;
        std::string_view key;
        std::string_view value;
        split_index_line(line, &key, &value);
        int result = take_index_value(s, key, value, &values, raw);
        if (result != 0) return result;
        if (status != APR_SUCCESS) break;
    }
    apply_index(s, values, servers_replaced);
    return 0;
}

int session_save_index_files(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    const UpdateConfig *c = s->config;
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, s->object_pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder pool(raw);

    // The local master copy says that the installation is current, so it is
    // committed only once the installation is (session_commit_master_copy).
    if (!s->mirror || c->intranet) return 0;
    if (dstr_ends_with_cstr(c->product_file, ".idx")) {
        return session_copy_into_place(s, c->product_file_path, dstr_empty_block, raw);
    }
    for (size_t i = 0; i < arr_count(s->info_file_names); ++i) {
        Str name(arr_str_get(s->info_file_names, i));
        int status = session_copy_into_place(s, name.s, dstr_empty_block, raw);
        if (status != 0) return status;
    }
    return 0;
}

int session_copy_into_place(UpdateSession *s, DynString name, DynString destination,
                            apr_pool_t *pool) {
    if (s == nullptr || s->config == nullptr || pool == nullptr) return UPD_ERR_ARGUMENT;
    const UpdateConfig *c = s->config;
    if (dstr_is_empty(name)) {
        report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_INDEX_COPY, MSG_INDEX_COPY,
                 session_report_context(s));
        return UPD_ERR_INDEX_COPY;
    }
    if (refuse_unconfined(s, name, UPD_ERR_INDEX_COPY, MSG_INDEX_COPY)) {
        return UPD_ERR_INDEX_COPY;
    }
    Str source;
    Str target;
    // The name is known to be confined, so both joins stay in their bases.
    path_confine(&source.s, c->temp_dir, name, PATH_CONFINE_ROOTED);
    if (!dstr_is_empty(destination)) {
        dstr_assign_share(&target.s, destination);
    } else {
        path_confine(&target.s, c->install_dir, name, PATH_CONFINE_ROOTED);
    }
    return copy_file(s, source.s, target.s, UPD_ERR_INDEX_COPY, MSG_INDEX_COPY, pool);
}

namespace {

// The downloaded master file and its local copy; false when this run keeps
// no copy (no master-file step, check mode).
bool master_copy_paths(const UpdateSession *s, Str *download, Str *local) {
    const UpdateConfig *c = s->config;
    if (c->skip_master_file || c->check_only || s->master_compared == 0 ||
        !name_is_confined(view(c->master_file_path)))
        return false;
    path_confine(&download->s, c->temp_dir, c->master_file_path, PATH_CONFINE_ROOTED);
    if (!dstr_is_empty(c->local_master_file)) {
        dstr_assign_share(&local->s, c->local_master_file);
    } else {
        path_confine(&local->s, c->install_dir, c->master_file_path, PATH_CONFINE_ROOTED);
    }
    return true;
}

// The session whose staged copy lies beside the local master copy; a staged
// copy that an interrupted run left behind is never committed.
const UpdateSession *g_staged_by = nullptr;

std::string staged_name(DynString local) {
    return std::string(view(local)) + kStagedSuffix;
}

int master_copy_failed(const UpdateSession *s, const char *from, const char *to, int status) {
    ErrText text(status);
    report_3(session_report_fn(s), REPORT_ERROR, UPD_ERR_INDEX_COPY, MSG_COPY_FAILED,
             session_report_context(s), from, to, text.c());
    report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_INDEX_COPY, MSG_INDEX_COPY,
             session_report_context(s));
    return UPD_ERR_INDEX_COPY;
}

}  // namespace

int session_stage_master_copy(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    Str download, local;
    if (!master_copy_paths(s, &download, &local)) return 0;
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, s->object_pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder pool(raw);
    Str staged(staged_name(local.s));
    int status = copy_file(s, download.s, staged.s, UPD_ERR_INDEX_COPY, MSG_INDEX_COPY, raw);
    g_staged_by = status == 0 ? s : nullptr;
    return status;
}

void session_discard_staged_master_copy(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr || g_staged_by != s) return;
    g_staged_by = nullptr;
    Str download, local;
    if (master_copy_paths(s, &download, &local)) fs_durable_remove(staged_name(local.s).c_str());
}

bool session_marks_current(const UpdateSession *s) {
    return s != nullptr && s->left_out == 0;
}

int session_commit_master_copy(UpdateSession *s) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    if (!session_marks_current(s)) {
        session_discard_staged_master_copy(s);
        return 0;
    }
    Str download, local;
    if (!master_copy_paths(s, &download, &local)) return 0;
    std::string staged = staged_name(local.s);
    struct stat st;
    if (g_staged_by == s && lstat(staged.c_str(), &st) == 0) {
        g_staged_by = nullptr;
        int status = fs_durable_rename(staged.c_str(), local.c());
        return status == 0 ? 0 : master_copy_failed(s, staged.c_str(), local.c(), status);
    }
    fs_durable_remove(staged.c_str());
    // Most runs find the master file unchanged: the local copy already holds
    // it, and writing it again would only cost two flushes to disk.
    if (s->master_unchanged) return 0;
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, s->object_pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder pool(raw);
    return copy_file(s, download.s, local.s, UPD_ERR_INDEX_COPY, MSG_INDEX_COPY, raw);
}

int session_mirror_copy(UpdateSession *s, DynString name, DynString local_file) {
    if (s == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    if (!s->mirror) return 0;
    const UpdateConfig *c = s->config;
    if (refuse_unconfined(s, name, UPD_ERR_MIRROR_COPY, MSG_VERSION_PARSE)) {
        return UPD_ERR_MIRROR_COPY;
    }
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, s->object_pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder pool(raw);

    Str target;
    path_confine(&target.s, c->install_dir, name, PATH_CONFINE_ROOTED);
    int status = copy_file(s, local_file, target.s, UPD_ERR_MIRROR_COPY, MSG_VERSION_PARSE, raw);
    if (status != 0 || !c->sig_file_check) return status;

    Str sig_source(dstr_copy(local_file));
    Str sig_target(dstr_copy(target.s));
    path_replace_ext(&sig_source.s, ".sig");
    path_replace_ext(&sig_target.s, ".sig");
    return copy_file(s, sig_source.s, sig_target.s, UPD_ERR_MIRROR_COPY, MSG_VERSION_PARSE, raw);
}

int session_add_temp_rename(UpdateSession *s, DynString *local_path) {
    if (s == nullptr || s->config == nullptr || local_path == nullptr) return 0;
    const UpdateConfig *c = s->config;
    if (s->temp_renames == nullptr || !c->compare_installed || !s->mirror ||
        c->direct_file_names != 0 || c->temp_rename != 1 || c->version_check != 1) {
        return 0;
    }
    Str final_path(dstr_copy(*local_path));
    std::string temporary(view(*local_path));
    size_t cut = temporary.find_last_of("\\/");
    temporary.insert(cut == std::string::npos ? 0 : cut + 1, "tmp_");
    assign(local_path, temporary);
    map_set(s->temp_renames, final_path.s, *local_path, false, false);
    return 0;
}
