// The check of an update session: work directories, the master-file and
// index steps, the merged information tree, the starting marks, the module
// and file comparisons with their version and checksum rules, DEPEND marks
// and the public upd_check.
#include "updater/updatelib/UpdateCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <new>
#include <unordered_map>
#include <string_view>
#include <unordered_set>

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_errno.h>

#include "foundation/dirmemo.h"
#include "foundation/holders.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/namemap.h"
#include "foundation/paths.h"
#include "foundation/xml.h"
#include "platform/checksum.h"
#include "platform/fileversion.h"
#include "platform/winversion.h"
#include "updater/updatelib/UpdateInfoFiles.h"
#include "updater/updatelib/UpdateInstall.h"
#include "updater/updatelib/UpdateJournal.h"
#include "updater/updatelib/UpdateMaster.h"
#include "updater/updatelib/UpdatePlaceholders.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession_int.h"
#include "updater/updatelib/UpdateSelfUpdate.h"

struct FileNameIndex {
    // Keys view the text of the handles they map to, which the index holds.
    std::unordered_map<std::string_view, DynString> names;
    ~FileNameIndex() {
        for (auto &entry : names) dstr_release(&entry.second);
    }
};

namespace {

using dvx::PoolHolder;
using dvx::Str;
using dvx::view;

struct ListDeleter {
    void operator()(StrArray *a) const {
        StrArray *slot = a;
        arr_str_free(&slot);
    }
};
using ListHolder = std::unique_ptr<StrArray, ListDeleter>;

constexpr char kSep = PATH_NATIVE_SEP;
constexpr const char *kListSeparators = " \t,";

const char *value_of(const apr_xml_elem *elem, int name) {
    return xml_child_attr(elem, info_names[name], info_names[INFO_VALUE]);
}

void mark(UpdateSession *s, apr_xml_elem *elem, int attr, bool yes) {
    xml_set_attr(elem, info_names[attr], info_names[yes ? INFO_TRUE : INFO_FALSE], s->xml_pool);
}

apr_xml_elem *first_of(apr_xml_elem *parent, int name) {
    return parent != nullptr ? xml_find_sibling(parent->first_child, info_names[name]) : nullptr;
}

apr_xml_elem *next_of(apr_xml_elem *elem, int name) {
    return xml_find_sibling(elem->next, info_names[name]);
}

// The values of one FILE that its comparison reads, each the "value" of
// the first child of that name. They are gathered in one walk over the
// children: looked up one by one, each value a FILE does not have (most
// have no DESTINATION, VERSION, COPYONCE or EXT) cost a walk of its own.
struct FileValues {
    const char *name = nullptr;
    const char *os = nullptr;
    const char *destination = nullptr;
    const char *version = nullptr;
    const char *copy_once = nullptr;
    const char *ext = nullptr;
};

FileValues file_values(const apr_xml_elem *file) {
    FileValues v;
    const char **slots[] = {&v.name, &v.os, &v.destination, &v.version, &v.copy_once, &v.ext};
    const int names[] = {INFO_NAME,    INFO_OS,       INFO_DESTINATION,
                         INFO_VERSION, INFO_COPYONCE, INFO_EXT};
    constexpr size_t kCount = sizeof(names) / sizeof(names[0]);
    bool seen[kCount] = {};
    size_t left = kCount;
    for (const apr_xml_elem *child = file->first_child; child != nullptr && left > 0;
         child = child->next) {
        const char *name = child->name;
        if (name == nullptr) continue;
        for (size_t i = 0; i < kCount; ++i) {
            const char *wanted = info_names[names[i]];
            if (seen[i] || name[0] != wanted[0] || std::strcmp(name, wanted) != 0) continue;
            seen[i] = true;
            --left;
            *slots[i] = xml_attr_value(child, info_names[INFO_VALUE]);
            break;
        }
    }
    return v;
}

bool copy_once(const FileValues &v) {
    return v.copy_once != nullptr && std::string_view(v.copy_once) == info_names[INFO_TRUE];
}

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

bool ends_with_sep(DynString s) {
    std::string_view v = view(s);
    return !v.empty() && is_sep(v.back());
}

// Native separators and exactly one trailing separator.
void as_directory(DynString *path) {
    path_set_separators(path, kSep);
    std::string v(view(*path));
    while (!v.empty() && v.back() == kSep) v.pop_back();
    v.push_back(kSep);
    dstr_release(path);
    dstr_append_bytes(path, v.data(), v.size());
}

// The text of a DESTINATION value before its first semicolon.
void before_semicolon(const char *value, DynString *out) {
    std::string_view v(value);
    v = v.substr(0, v.find(';'));
    dstr_release(out);
    dstr_append_bytes(out, v.data(), v.size());
}

bool is_selfupdate_name(std::string_view name) {
    return name == info_names[INFO_SELFUPDATE] || name == info_names[INFO_DXSELFUPDATE];
}

// A borrowed element: arr_str_get would hand out a reference.
DynString borrowed(const StrArray *list, size_t i) {
    return static_cast<DynString>(arr_get(list, i));
}

bool install_mode(const UpdateSession *s) {
    return s->config->install_mode != 0;
}

// The module's entry: the table is keyed by NAME as written, the module
// check looks up the upper-cased name; a module written in another case is
// still found by its own name.
ModuleState *find_state(UpdateSession *s, DynString upper, DynString name) {
    ModuleState *st = session_state_find(s->module_states, upper);
    return st != nullptr ? st : session_state_find(s->module_states, name);
}

// A directory created with the given mode, whatever the umask (missing
// parents get owner access). 0 or 607 after message 9.
int make_dir(UpdateSession *s, DynString dir, bool parents, unsigned mode, apr_pool_t *pool) {
    apr_fileperms_t perms = APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE;
    apr_status_t rv = parents ? apr_dir_make_recursive(dstr_cstr(dir), perms, pool)
                              : apr_dir_make(dstr_cstr(dir), perms, pool);
    if (rv == APR_SUCCESS && chmod(dstr_cstr(dir), static_cast<mode_t>(mode)) != 0) rv = errno;
    if (rv == APR_SUCCESS || (!parents && APR_STATUS_IS_EEXIST(rv))) return 0;
    Str parent(dstr_copy(dir));
    path_strip_last_component(&parent.s, kSep);
    if (!parents && !dstr_is_empty(parent.s) && !path_is_dir(parent.s)) {
        // Not made for want of the directory above it (the installation
        // directory above the default cache directory): name that one.
        report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_DIRECTORY, MSG_DIRECTORY_MISSING,
                 session_report_context(s), dstr_cstr(parent.s));
        return UPD_ERR_DIRECTORY;
    }
    char buf[256];
    report_2(session_report_fn(s), REPORT_ERROR, UPD_ERR_DIRECTORY, MSG_DIRECTORY,
             session_report_context(s), dstr_cstr(dir), apr_strerror(rv, buf, sizeof(buf)));
    return UPD_ERR_DIRECTORY;
}

bool exists(DynString path, apr_pool_t *pool) {
    apr_finfo_t info;
    return apr_stat(&info, dstr_cstr(path), APR_FINFO_TYPE, pool) == APR_SUCCESS;
}

// The module base of one module into *base. 0; 1 when a variable has no
// value (message 178 at level 3: the module is skipped); 525 (message 34)
// for a mirror SOURCE that leaves the mirror.
int module_base(UpdateSession *s, apr_xml_elem *module, DynString name, DynString *base) {
    uint8_t unknown = 0;
    if (install_mode(s)) {
        const char *dest = value_of(module, INFO_DESTINATION);
        before_semicolon(dest, base);
        int status = session_resolve_destination(s, name, base, &unknown, nullptr);
        if (status == UPD_ERR_UNSAFE_PATH) return status;
        if (status != 0) {
            report_1(session_report_fn(s), REPORT_WARNING, 0, MSG_PATH_PROBLEM,
                     session_report_context(s), dest);
            return 1;
        }
        as_directory(base);
        return 0;
    }
    Str root("%INSTALL_DIR%");
    if (session_expand_placeholders(s, name, &root.s, &unknown, nullptr) != 0) {
        report_1(session_report_fn(s), REPORT_WARNING, 0, MSG_PATH_PROBLEM,
                 session_report_context(s), value_of(module, INFO_DESTINATION));
        return 1;
    }
    // The server names the source; it may not lead out of the mirror.
    Str relative;
    Str source(value_of(module, INFO_SOURCE));
    path_join_with_sep(&relative.s, s->config->product_root_path, source.s, dstr_empty_block,
                       dstr_empty_block, dstr_empty_block, kSep);
    if (path_confine(base, root.s, relative.s, PATH_CONFINE_ROOTED) != 0) {
        return session_fail(s, UPD_ERR_NO_DESTINATION, MSG_NO_DESTINATION);
    }
    as_directory(base);
    return 0;
}

// A FILE's own target. 0, or 558 after message 178 at level 4.
int file_target(UpdateSession *s, const char *dest, DynString module_name, DynString *target) {
    before_semicolon(dest, target);
    bool directory = ends_with_sep(*target);
    uint8_t unknown = 0;
    int status = session_resolve_destination(s, module_name, target, &unknown, nullptr);
    if (status == UPD_ERR_UNSAFE_PATH) return status;
    if (status != 0) {
        report_1(session_report_fn(s), REPORT_ERROR, 0, MSG_PATH_PROBLEM, session_report_context(s),
                 dest);
        return status;
    }
    path_set_separators(target, kSep);
    if (!install_mode(s)) {
        Str joined;
        path_join_with_sep(&joined.s, *target, s->config->product_root_path, dstr_empty_block,
                           dstr_empty_block, dstr_empty_block, kSep);
        dstr_assign_share(target, joined.s);
    }
    if (directory) as_directory(target);
    return 0;
}

// Whether text with its capitals (ASCII) lowered equals lower, without
// building the lowered copy.
bool equals_lowered(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lower[i]) return false;
    }
    return true;
}

// The scratch pool of one comparison.
PoolHolder scratch(UpdateSession *s) {
    apr_pool_t *p = nullptr;
    if (apr_pool_create(&p, s->object_pool) != APR_SUCCESS) return nullptr;
    return PoolHolder(p);
}

}  // namespace

int session_selfupdate_settings_hook(UpdateSession *session) {
    return selfupd_read_settings(session);
}

namespace {

// 0 when the digest hex of path is the one expected, else UPD_FILE_DIFFERS
// (said, when report, with both digests). Digests compare as lower-case
// text: a record written in capitals names the same digest.
int compare_digest(UpdateSession *s, DynString path, DynString hex, const char *expected,
                   bool report) {
    std::string_view want(expected);
    std::string_view got = view(hex);
    if (want.size() != got.size()) return UPD_FILE_DIFFERS;
    if (equals_lowered(want, got)) return 0;
    if (report) {
        Str lowered(expected);
        dstr_to_lower(&lowered.s);
        report_3(session_report_fn(s), REPORT_INFO, 0, MSG_CHECKSUM_DIFFERS,
                 session_report_context(s), dstr_cstr(path), dstr_cstr(hex), lowered.c());
    }
    return UPD_FILE_DIFFERS;
}

// The algorithm and the digest the file's record of type gives: 0, or 516
// after message 519 when it gives none.
int expected_digest(UpdateSession *s, apr_xml_elem *file, DynString path, int32_t type,
                    int32_t *algorithm, const char **expected) {
    *expected = nullptr;
    if (checksum_find_record(file, type, algorithm, expected) == 0 && *expected != nullptr)
        return 0;
    report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_CHECKSUM, MSG_NO_CHECKSUM_RECORD,
             session_report_context(s), dstr_cstr(path));
    return UPD_ERR_CHECKSUM;
}

}  // namespace

int session_compare_checksum(UpdateSession *s, apr_xml_elem *file, DynString path, int32_t type,
                             DynString *digest, bool report) {
    if (s == nullptr || file == nullptr) return UPD_ERR_ARGUMENT;
    int32_t algorithm = 0;
    const char *expected = nullptr;
    if (int rc = expected_digest(s, file, path, type, &algorithm, &expected); rc != 0) return rc;
    // The digest makes and releases a pool of its own below this one.
    Str hex;
    int status = checksum_file_hex(path, &hex.s, algorithm, s->object_pool);
    if (status != 0) return status;
    if (digest != nullptr) dstr_assign_share(digest, hex.s);
    return compare_digest(s, path, hex.s, expected, report);
}

namespace {

// The version rule for the FILE's VERSION value (NULL when it has none).
int compare_version(UpdateSession *s, const char *version, DynString read_from, DynString path,
                    DynString *change, const ModuleState *state, int32_t *outcome) {
    *outcome = CHECK_FILE_KEEP;
    if (version == nullptr) return 0;
    Str text(version);
    PackedVersion n = 0;
    if (!filever_parse(text.s, &n, 1)) return 0;
    PackedVersion i = 0;
    if (!filever_get_as(read_from, path, &i, s->object_pool)) return 0;

    const UpdateConfig *c = s->config;
    const MsgId<3> *message = nullptr;
    int32_t level = REPORT_INFO;
    if (state->state == MODULE_STATE_CHECK) {
        if (i != n) {
            *outcome = CHECK_FILE_UPDATE;
            message = i > n && c->force_update == 0 ? &MSG_VERSION_OLDER_EQ : &MSG_VERSION_CHANGED;
        } else if (c->force_update == 0 && c->skip_file_hash) {
            *outcome = CHECK_FILE_NOT_COMPARED;
        }
    } else if (state->state == MODULE_STATE_NO_VERSION) {
        if (n > i) {
            *outcome = CHECK_FILE_UPDATE;
            message = &MSG_VERSION_NEWER;
        } else if (i > n) {
            *outcome = CHECK_FILE_DISK_NEWER;
            message = &MSG_INDEX_OLDER;
            level = install_mode(s) ? REPORT_WARNING : REPORT_ERROR;
        }
    }
    if (message == nullptr) return 0;
    Str on_disk;
    on_disk.s = filever_format(i);
    Str in_index;
    in_index.s = filever_format(n);
    report_3(session_report_fn(s), level, 0, *message, session_report_context(s), dstr_cstr(path),
             on_disk.c(), in_index.c());
    if (*outcome == CHECK_FILE_UPDATE && change != nullptr && s->selfupdate_pending == 0) {
        dstr_release(change);
        dstr_format(change, "%s -> %s", on_disk.c(), in_index.c());
    }
    return 0;
}

// An installed file as the check sees it: opened through the descriptor
// of its directory that the walk returned, never through a link and never
// blocked, and only when it is a regular file.
struct InstalledFile {
    bool present = false;  // something stands under the name
    int fd = -1;           // open for reading when it is a regular file
    struct stat st {};
    InstalledFile() = default;
    InstalledFile(const InstalledFile &) = delete;
    InstalledFile &operator=(const InstalledFile &) = delete;
    ~InstalledFile() {
        if (fd >= 0) close(fd);
    }
    // A path that reaches the very file held, for readers that take one.
    std::string held_path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

// A pipe, or a link (to /dev/zero, say), in a file's place is opened
// without waiting and never read: it counts as changed. st is what stands
// under the name, without following a link.
void open_installed(int dir_fd, const std::string &leaf, InstalledFile *out) {
    if (dir_fd < 0 || leaf.empty()) return;
    int fd = openat(dir_fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A link, or what cannot be opened: looked at, never opened.
        out->present = fstatat(dir_fd, leaf.c_str(), &out->st, AT_SYMLINK_NOFOLLOW) == 0;
        return;
    }
    out->present = fstat(fd, &out->st) == 0;
    if (out->present && S_ISREG(out->st.st_mode))
        out->fd = fd;
    else
        close(fd);
}

// session_compare_checksum of an installed file held open: read at most
// the size it had when it was opened and one byte more, so that a file
// that someone keeps writing cannot hold the check (one that grew differs).
// The size a record gives decides nothing: the checksum does. 0 when
// equal; 514 when it differs; a read failure.
int compare_installed(UpdateSession *s, apr_xml_elem *file, const InstalledFile &installed,
                      DynString path, int32_t type, DynString *digest) {
    int32_t algorithm = 0;
    const char *expected = nullptr;
    if (int rc = expected_digest(s, file, path, type, &algorithm, &expected); rc != 0) return rc;
    if (installed.fd < 0) return UPD_FILE_DIFFERS;
    const uint64_t size = static_cast<uint64_t>(installed.st.st_size);
    Str hex;
    bool beyond = false;
    int status = checksum_fd_hex(installed.fd, &hex.s, algorithm, size, size, &beyond);
    if (status != 0) return status;
    if (beyond) return UPD_FILE_DIFFERS;
    if (digest != nullptr) dstr_assign_share(digest, hex.s);
    return compare_digest(s, path, hex.s, expected, true);
}

// The texts of the files-to-update list met so far. Modules that include
// one information file list the same names again, millions of times at
// most: each name is kept once and the list shares it. Past kMaxFileNames
// distinct names the index stops growing, so that a list of distinct names
// costs no more than before.
constexpr size_t kMaxFileNames = 1u << 17;

// The text to list for entry: an earlier entry's block with the same text,
// or entry itself (remembered while there is room).
DynString shared_name(UpdateSession *s, DynString entry) {
    if (s->file_names == nullptr) s->file_names = new (std::nothrow) FileNameIndex;
    if (s->file_names == nullptr) return entry;
    auto &names = s->file_names->names;
    const std::string_view text(dstr_cstr(entry), dstr_length(entry));
    if (auto it = names.find(text); it != names.end()) return it->second;
    if (names.size() >= kMaxFileNames) return entry;
    // The list shares the index's block: one block per distinct name.
    DynString kept = dstr_copy(entry);
    if (kept == nullptr) return entry;
    try {
        names.emplace(std::string_view(dstr_cstr(kept), dstr_length(kept)), kept);
    } catch (const std::bad_alloc &) {
        dstr_release(&kept);
        return entry;
    }
    return kept;
}

// Decides one file against what is installed at path, as the walk found
// it (see open_installed).
int decide_file(UpdateSession *s, apr_xml_elem *file, const FileValues &values, DynString path,
                const InstalledFile &installed, DynString *digest, const ModuleState *state,
                int32_t *outcome) {
    *outcome = CHECK_FILE_KEEP;
    Str change;
    // The version is read from the file held, never from its name again.
    Str held(installed.fd >= 0 && values.version != nullptr ? installed.held_path()
                                                            : std::string());
    if (!install_mode(s)) {
        if (s->config->version_check && installed.fd >= 0) {
            compare_version(s, values.version, held.s, path, &change.s, state, outcome);
        }
        if (*outcome == CHECK_FILE_KEEP &&
            compare_installed(s, file, installed, path, CHECKSUM_TYPE_ZIP, nullptr) != 0) {
            *outcome = CHECK_FILE_UPDATE;
        }
    } else if (copy_once(values)) {
        *outcome = installed.present ? CHECK_FILE_KEEP : CHECK_FILE_UPDATE;
    } else {
        if (installed.fd >= 0)
            compare_version(s, values.version, held.s, path, &change.s, state, outcome);
        if (*outcome == CHECK_FILE_KEEP &&
            compare_installed(s, file, installed, path, CHECKSUM_TYPE_FILE, digest) != 0) {
            *outcome = CHECK_FILE_UPDATE;
        }
    }
    if (*outcome == CHECK_FILE_UPDATE && s->selfupdate_pending == 0) {
        Str entry;
        path_last_component(&entry.s, path, kSep);
        if (!dstr_is_empty(change.s)) {
            dstr_append_cstr(&entry.s, " ");
            dstr_append_cstr(&entry.s, change.c());
        }
        if (!arr_push(s->files_to_update, shared_name(s, entry.s))) return UPD_ERR_MEMORY;
    }
    return 0;
}

// The last OS list matched against the running Windows in one module. The
// FILEs of a module nearly always carry the same list, and each match reads
// the running version and climbs the family map anew.
struct OsMatch {
    std::string list;
    bool known = false;
    bool matches = false;
};

bool os_matches(UpdateSession *s, const char *os, OsMatch *last) {
    if (last != nullptr && last->known && last->list == os) return last->matches;
    Str os_text(os);
    bool matches = os_list_matches(s->os_family_map, os_text.s);
    if (last != nullptr) {
        last->list = os;
        last->known = true;
        last->matches = matches;
    }
    return matches;
}

// last_os (may be NULL) carries the OS match from one FILE to the next;
// *placed (may be NULL) receives the path the install would place it at.
int check_file(UpdateSession *s, apr_xml_elem *file, const FileValues &values, DynString target,
               const ModuleState *state, OsMatch *last_os, int32_t *outcome,
               DynString *placed = nullptr) {
    *outcome = CHECK_FILE_KEEP;
    const char *name = values.name;
    const char *os = values.os;
    if (name == nullptr || os == nullptr)
        return session_fail(s, UPD_ERR_FILE_DATA, MSG_FILE_NO_NAME);

    Str name_text(name);
    Str last;
    path_last_component(&last.s, name_text.s, kSep);
    Str compared;
    if (install_mode(s)) {
        if (!os_matches(s, os, last_os)) {
            report_1(session_report_fn(s), REPORT_INFO, 0, MSG_OS_SKIPPED,
                     session_report_context(s), name);
            return 0;
        }
        // Only the last component of NAME counts here; one that names no
        // file would lead the install to the directory or its parent.
        std::string_view l = view(last.s);
        if (l.empty() || l == "." || l == ".." || is_sep(view(name_text.s).back())) {
            return session_fail(s, UPD_ERR_FILE_DATA, MSG_FILE_NO_NAME);
        }
        Str dir;
        dstr_assign_share(&dir.s, target);
        if (!ends_with_sep(target)) {
            Str target_last;
            path_last_component(&target_last.s, target, kSep);
            if (view(target_last.s) != l) {
                report_1(session_report_fn(s), REPORT_ERROR, 0, MSG_PATH_PROBLEM,
                         session_report_context(s), dstr_cstr(target));
                return UPD_ERR_FILE_DATA;
            }
            path_strip_last_component(&dir.s, kSep);
        }
        path_join_with_sep(&compared.s, dir.s, last.s, dstr_empty_block, dstr_empty_block,
                           dstr_empty_block, kSep);
    } else {
        Str suffix;
        const char *ext = values.ext;
        if (ext != nullptr) {
            dstr_assign_cstr(&suffix.s, ext);
        } else {
            dstr_assign_share(&suffix.s, s->download_suffix);
        }
        // NAME and EXT come from the server: the mirrored file stays inside
        // its target directory.
        Str relative;
        dstr_assign_share(&relative.s, name_text.s);
        dstr_append_cstr(&relative.s, suffix.c());
        Str confined;
        if (path_confine(&confined.s, dstr_empty_block, relative.s, PATH_CONFINE_ROOTED) != 0) {
            return session_fail(s, UPD_ERR_FILE_DATA, MSG_FILE_NO_NAME);
        }
        path_join_with_sep(&compared.s, target, name_text.s, dstr_empty_block, dstr_empty_block,
                           suffix.s, kSep);
    }

    // Refused here, before anything is downloaded, whether or not the file
    // is out of date: a path no file can have would fail the install and
    // then its undo, and a target among the updater's own state means the
    // server meant to steer later runs.
    const apr_xml_elem *module = file->parent;
    const char *module_name =
        module != nullptr ? xml_attr_value(module, info_names[INFO_NAME]) : nullptr;
    Str module_text(module_name != nullptr ? module_name : "");
    int status = session_check_path_bounds(s, module_text.s, compared.s);
    if (status != 0) return status;
    // The directory is walked once for the files in it; the file is looked
    // at once, through it, for both what follows.
    int dir_fd = -1;
    std::string leaf;
    status =
        session_destination_dir(s, module_text.s, compared.s, DIR_MEMO_MISSING_OK, &dir_fd, &leaf);
    if (status != 0) return status;
    InstalledFile installed;
    open_installed(dir_fd, leaf, &installed);
    const struct stat *found = installed.present ? &installed.st : nullptr;
    status = session_check_target_known(
        s, compared.s, install_mode(s) && is_selfupdate_name(view(module_text.s)), &found);
    if (status != 0) return status;
    status = decide_file(s, file, values, compared.s, installed, nullptr, state, outcome);
    if (status != 0) return status;
    if (placed != nullptr) dstr_assign_share(placed, compared.s);
    if (!install_mode(s) && s->config->version_check && *outcome == CHECK_FILE_DISK_NEWER) {
        return session_fail(s, UPD_ERR_MIRROR_NEWER, MSG_MIRROR_NEWER);
    }
    return 0;
}

// The directory part of a path, by device and inode; false when it cannot
// be looked at (a directory the install would still have to make).
bool directory_of(DynString path, struct stat *info) {
    Str dir;
    dstr_assign_share(&dir.s, path);
    path_strip_last_component(&dir.s, kSep);
    if (dstr_is_empty(dir.s)) dstr_assign_cstr(&dir.s, "/");
    return stat(dir.c(), info) == 0 && S_ISDIR(info->st_mode);
}

// Whether the file at target lands beside the program that the relaunch
// starts (and so is that program when the names match). A host that names
// no program has nothing to compare.
bool beside_program(const UpdateSession *s, DynString target) {
    DynString program = s->config->program_path;
    if (dstr_is_empty(program)) return true;
    struct stat mine {
    }, theirs{};
    return directory_of(program, &mine) && directory_of(target, &theirs) &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// A self-update whose new updater would not replace the running program
// would relaunch the old one and report an update that never happened: the
// run stops here, before anything is fetched, and says what fixes it.
int selfupdate_misses_program(UpdateSession *s, DynString module_name, DynString target) {
    Str program;
    dstr_assign_share(&program.s, s->config->program_path);
    Str dir;
    dstr_assign_share(&dir.s, program.s);
    path_strip_last_component(&dir.s, kSep);
    report_4(session_report_fn(s), REPORT_ERROR, UPD_ERR_NO_DESTINATION,
             MSG_SELFUPDATE_MISSES_PROGRAM, session_report_context(s), dstr_cstr(module_name),
             dstr_cstr(target), program.c(), dir.c());
    return UPD_ERR_NO_DESTINATION;
}

}  // namespace

bool session_module_compared(const UpdateSession *s, const apr_xml_elem *module) {
    if (s == nullptr || module == nullptr) return false;
    // Without a DESTINATION the check fails on the module rather than skip it.
    const char *dest = value_of(module, INFO_DESTINATION);
    if (!install_mode(s) || dest == nullptr) return true;
    // The condition only has to name known systems; each FILE's OS list
    // is matched against the running one.
    Str dest_text(dest);
    Str first;
    Str condition;
    dstr_split_semicolon_kv(dest_text.s, &first.s, &condition.s);
    return !dstr_is_empty(condition.s) && map_has_all_items(s->os_family_map, condition.s);
}

namespace {

// Whether the updater's own module, which self-update switched off leaves
// out of this run, needs an update: its files are compared as a plain run
// compares them, without a word reported and without a trace in the run
// (no mark, no entry among the files to update). Whatever would stop a
// plain run there counts as needing one.
bool left_out_module_differs(UpdateSession *s, apr_xml_elem *module, DynString name,
                             const ModuleState *state) {
    struct Quiet {
        UpdateSession *s;
        size_t listed;
        ~Quiet() {
            s->quiet = 0;
            while (arr_count(s->files_to_update) > listed)
                arr_remove_at(s->files_to_update, arr_count(s->files_to_update) - 1);
        }
    } quiet{s, arr_count(s->files_to_update)};
    s->quiet = 1;
    Str base;
    int status = module_base(s, module, name, &base.s);
    if (status == 1) return false;  // not for this system: a plain run passes over it too
    if (status != 0) return true;
    OsMatch last_os;
    for (apr_xml_elem *file = first_of(module, INFO_FILE); file != nullptr;
         file = next_of(file, INFO_FILE)) {
        const FileValues values = file_values(file);
        Str own;
        if (values.destination != nullptr && file_target(s, values.destination, name, &own.s) != 0)
            return true;
        int32_t outcome = CHECK_FILE_NOT_COMPARED;
        if (check_file(s, file, values, values.destination != nullptr ? own.s : base.s, state,
                       &last_os, &outcome) != 0)
            return true;
        if (outcome == CHECK_FILE_UPDATE) return true;
    }
    return false;
}

}  // namespace

int session_check_module(UpdateSession *s, apr_xml_elem *module, DynString name,
                         DynString upper_name, uint8_t *dirty) {
    if (s == nullptr || module == nullptr || dirty == nullptr) return UPD_ERR_ARGUMENT;
    const UpdateConfig *c = s->config;
    ModuleState *state = find_state(s, upper_name, name);
    if (state == nullptr) {
        report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_NO_DESTINATION, MSG_NO_DESTINATION,
                 session_report_context(s));
        return UPD_ERR_ARGUMENT;
    }
    if (state->state == MODULE_STATE_UNCHANGED) return 0;

    bool skipped = !session_module_compared(s, module);
    const bool self_off = install_mode(s) && c->no_selfupdate && is_selfupdate_name(view(name));
    const bool unlisted = !arr_is_empty(s->update_modules) && !session_lists_module(s, upper_name);
    // A module the administrator's choice leaves out of this run while a
    // plain run would compare it (the module cache does not know it
    // unchanged, or it would not get here): if it needs an update, the run
    // is partial and marks nothing current. A module the update-modules
    // list leaves out is taken to need one (the list may leave out much,
    // and the next plain run compares it); the updater's own module is
    // compared. In an updater that a self-update relaunched, self-update is
    // off because its parent installed that module: no choice of the
    // administrator's.
    if (!skipped && unlisted) {
        s->left_out = 1;
    } else if (!skipped && self_off && !journal_held_by_parent(s) &&
               left_out_module_differs(s, module, name, state)) {
        s->left_out = 1;
    }
    if (self_off || unlisted) skipped = true;
    const char *dest = value_of(module, INFO_DESTINATION);
    if (dest == nullptr || (!install_mode(s) && value_of(module, INFO_SOURCE) == nullptr)) {
        return session_fail(s, UPD_ERR_NO_DESTINATION, MSG_NO_DESTINATION);
    }
    Str base;
    if (!skipped) {
        int status = module_base(s, module, name, &base.s);
        if (status == 1) {
            skipped = true;
        } else if (status != 0) {
            return status;
        }
    }

    // The updater's own module of an update run must reach the program the
    // relaunch starts: one of its files to install lands beside it.
    const bool self = install_mode(s) && c->check_only == 0 && is_selfupdate_name(view(name));
    bool reaches_program = false;
    Str first_placed;
    OsMatch last_os;
    size_t item = 0;
    for (apr_xml_elem *file = first_of(module, INFO_FILE); file != nullptr;
         file = next_of(file, INFO_FILE)) {
        if (int status = session_poll_cancel(s, ++item); status != 0) return status;
        int32_t outcome = CHECK_FILE_NOT_COMPARED;
        if (!skipped) {
            Str own;
            const FileValues values = file_values(file);
            const char *file_dest = values.destination;
            if (file_dest != nullptr) {
                int status = file_target(s, file_dest, name, &own.s);
                if (status != 0) return status;
            }
            Str placed;
            int status = check_file(s, file, values, file_dest != nullptr ? own.s : base.s, state,
                                    &last_os, &outcome, &placed.s);
            if (status != 0) return status;
            if (self && outcome == CHECK_FILE_UPDATE) {
                if (dstr_is_empty(first_placed.s)) dstr_assign_share(&first_placed.s, placed.s);
                reaches_program = reaches_program || beside_program(s, placed.s);
            }
        }
        mark(s, file, INFO_IS_DIRTY, outcome == CHECK_FILE_UPDATE);
        if (outcome == CHECK_FILE_UPDATE) {
            s->up_to_date = 0;
            *dirty = 1;
        }
    }
    // Programs that another user owns, or leads to, are refused before
    // anything is fetched or installed, as the destinations are. Only those
    // of a module this run updates: an up-to-date module runs none (a
    // dependant marked later has its programs checked before they run).
    if (!skipped && *dirty && install_mode(s)) {
        int status = install_check_module_programs(s, module, name);
        if (status != 0) return status;
    }
    if (*dirty && self) {
        if (!reaches_program) return selfupdate_misses_program(s, name, first_placed.s);
        s->selfupdate_pending = 1;
    }
    return 0;
}

int session_reset_dirty(UpdateSession *s, apr_xml_elem *info_root) {
    if (s == nullptr || info_root == nullptr) return UPD_ERR_ARGUMENT;
    for (apr_xml_elem *module = first_of(info_root, INFO_MODULE); module != nullptr;
         module = next_of(module, INFO_MODULE)) {
        const char *name = xml_attr_value(module, info_names[INFO_NAME]);
        if (name == nullptr) return session_fail(s, UPD_ERR_INFO_TREE, MSG_INFO_TREE);
        Str name_text(name);
        Str upper(name);
        dstr_to_upper(&upper.s);
        ModuleState *state = find_state(s, upper.s, name_text.s);
        if (state == nullptr) {
            report_0(session_report_fn(s), REPORT_ERROR, UPD_ERR_INFO_TREE, MSG_INFO_TREE,
                     session_report_context(s));
            return UPD_ERR_ARGUMENT;
        }
        if (state->state == MODULE_STATE_UNCHANGED) continue;
        for (apr_xml_elem *file = first_of(module, INFO_FILE); file != nullptr;
             file = next_of(file, INFO_FILE)) {
            mark(s, file, INFO_IS_DIRTY, s->config->all_dirty_initially != 0);
        }
    }
    return 0;
}

namespace {

// Step 13.2: 0 when the update-modules list is empty or one of its names
// exists; 594 after messages 170 and 171 otherwise.
int check_update_modules(UpdateSession *s, apr_xml_elem *root) {
    if (arr_is_empty(s->update_modules)) return 0;
    std::unordered_set<std::string_view> names;
    size_t item = 0;
    for (apr_xml_elem *info = root->first_child; info != nullptr; info = info->next) {
        for (apr_xml_elem *m = first_of(info, INFO_MODULE); m != nullptr;
             m = next_of(m, INFO_MODULE)) {
            if (int status = session_poll_cancel(s, ++item); status != 0) return status;
            const char *name = xml_attr_value(m, info_names[INFO_NAME]);
            if (name != nullptr) names.insert(name);
        }
    }
    bool any = false;
    for (size_t i = 0; i < arr_count(s->update_modules); ++i) {
        std::string_view wanted = view(borrowed(s->update_modules, i));
        const bool found = names.count(wanted) != 0;
        if (!found) {
            Str text(wanted);
            report_1(session_report_fn(s), REPORT_WARNING, 0, MSG_UNKNOWN_MODULE,
                     session_report_context(s), text.c());
        }
        any = any || found;
    }
    if (any) return 0;
    return session_fail(s, UPD_ERR_UNKNOWN_MODULES, MSG_NO_KNOWN_MODULE);
}

std::string to_upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Compares the modules of one information file and marks its dependants.
int compare_info_file(UpdateSession *s, apr_xml_elem *info) {
    std::unordered_set<std::string> dependants;
    size_t item = 0;
    for (apr_xml_elem *module = first_of(info, INFO_MODULE); module != nullptr;
         module = next_of(module, INFO_MODULE)) {
        if (int status = session_poll_cancel(s, ++item); status != 0) return status;
        const char *name = xml_attr_value(module, info_names[INFO_NAME]);
        if (name == nullptr) return session_fail(s, UPD_ERR_INFO_TREE, MSG_INFO_TREE);
        Str name_text(name);
        Str upper(name);
        dstr_to_upper(&upper.s);
        uint8_t dirty = 0;
        int status = session_check_module(s, module, name_text.s, upper.s, &dirty);
        if (status != 0) return status;
        mark(s, module, INFO_IS_DIRTY_MODULE, dirty == 1);
        if (dirty != 1) continue;
        if (const NameValuePair *pair = session_dependants(s, upper.s); pair != nullptr)
            for (std::string &name : distinct_tokens(view(pair->value), kListSeparators))
                dependants.insert(to_upper(std::move(name)));
    }
    if (dependants.empty()) return 0;
    // One step only: a module marked here does not mark its own dependants.
    for (apr_xml_elem *module = first_of(info, INFO_MODULE); module != nullptr;
         module = next_of(module, INFO_MODULE)) {
        if (int status = session_poll_cancel(s, ++item); status != 0) return status;
        const char *name = xml_attr_value(module, info_names[INFO_NAME]);
        if (name == nullptr) return session_fail(s, UPD_ERR_DEPEND, MSG_DEPEND_NO_NAME);
        if (dependants.count(to_upper(name)) != 0) mark(s, module, INFO_IS_DIRTY_MODULE, true);
    }
    return 0;
}

// Renames or deletes the files downloaded under temporary names.
int finish_temp_renames(UpdateSession *s, int status) {
    if (s->temp_renames == nullptr) return status;
    for (int i = 0; i < s->temp_renames->nelts; ++i) {
        const NameValuePair &pair = APR_ARRAY_IDX(s->temp_renames, i, NameValuePair);
        PoolHolder pool = scratch(s);
        if (!pool) return UPD_ERR_MEMORY;
        if (status == UPD_ERR_MIRROR_NEWER) {
            apr_file_remove(dstr_cstr(pair.value), pool.get());
        } else if (status == 0) {
            apr_status_t rv =
                apr_file_rename(dstr_cstr(pair.value), dstr_cstr(pair.name), pool.get());
            if (rv != APR_SUCCESS) {
                char buf[256];
                report_3(session_report_fn(s), REPORT_ERROR, UPD_ERR_INFO_TREE, MSG_RENAME_FAILED,
                         session_report_context(s), dstr_cstr(pair.value), dstr_cstr(pair.name),
                         apr_strerror(rv, buf, sizeof(buf)));
                return UPD_ERR_INFO_TREE;
            }
        }
    }
    return status;
}

// Steps 1 to 12 and 13: everything up to the temporary names. *done is set
// when the master-file step ended the check.
int run_check(UpdateSession *s, bool *done) {
    UpdateConfig *c = s->config;
    if (c->force_update) c->skip_master_file = 1;
    int status = session_validate_config(s);
    if (status != 0) return status;

    PoolHolder pool = scratch(s);
    if (!pool) return UPD_ERR_MEMORY;
    // The download directory is the run's own; the cache is read by checks
    // of other users too.
    status = make_dir(s, c->temp_dir, true, 0700, pool.get());
    if (status != 0) return status;
    path_set_separators(&c->cache_dir, kSep);
    infocache_set_target_dir(s->info_cache, c->cache_dir);
    if (!exists(c->cache_dir, pool.get())) {
        status = make_dir(s, c->cache_dir, false, 0755, pool.get());
        if (status != 0) return status;
    }

    if (c->intranet) {
        status = session_check_master_file(s, c->intranet_servers, c->intranet_server_choice);
    } else {
        status = session_fetch_master_index(s);
    }
    if (status == 0) status = session_load_info_files(s);
    if (status != 0) {
        if (s->master_compared == 1 && status == UPD_STOP_EARLY) {
            *done = true;
            return 0;
        }
        return status;
    }

    enc_wide_release(&s->progress.update_root);
    enc_str_to_wide(&s->progress.update_root, c->product_root);

    if (os_system_dirs(&s->windows_dir, &s->system_dir, &s->drivers_dir, &s->common_appdata_dir) !=
        0) {
        return session_fail(s, UPD_ERR_SYSTEM_DIRS, MSG_SYSTEM_DIRS);
    }
    if (c->save_index_files) {
        status = session_save_index_files(s);
        if (status != 0) return status;
    }
    apr_xml_elem *root = s->info_tree != nullptr ? s->info_tree->root : nullptr;
    if (root == nullptr || root->name == nullptr ||
        std::string_view(root->name) != info_names[INFO_ROOT]) {
        return session_fail(s, UPD_ERR_INFO_TREE, MSG_INFO_TREE);
    }
    for (apr_xml_elem *info = root->first_child; info != nullptr; info = info->next) {
        status = session_reset_dirty(s, info);
        if (status != 0) return status;
    }
    if (!c->compare_installed) return 0;

    s->selfupdate_pending = 0;
    s->up_to_date = 1;
    s->left_out = 0;
    arr_clear(s->files_to_update);
    session_file_names_free(&s->file_names);
    // Each directory of the installation is walked once for the files in it.
    DirMemoScope walks(&s->made_dirs, s->object_pool);
    status = check_update_modules(s, root);
    if (status != 0) return status;
    for (apr_xml_elem *info = root->first_child; info != nullptr; info = info->next) {
        status = compare_info_file(s, info);
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace

int session_check(UpdateSession *s, InfoTree **tree, uint8_t *up_to_date) {
    if (s == nullptr || tree == nullptr || up_to_date == nullptr) return UPD_ERR_ARGUMENT;
    bool done = false;
    int status = run_check(s, &done);
    if (!done) status = finish_temp_renames(s, status);
    if (status != 0) {
        s->info_tree = nullptr;
        return status;
    }
    if (done) {
        s->info_tree = nullptr;
        *tree = nullptr;
        *up_to_date = s->up_to_date;
        return 0;
    }
    if (!dstr_is_empty(s->config->selfupdate_settings_file)) session_selfupdate_settings_hook(s);
    *tree = s->info_tree;
    *up_to_date = s->up_to_date;
    return 0;
}

int upd_check(UpdateSession *s, InfoTree **tree, uint8_t *up_to_date) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (s == nullptr || tree == nullptr || up_to_date == nullptr || *tree != nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    s->up_to_date = 1;
    FileProgress &p = s->progress;
    p.last_block_bytes = p.file_bytes_done = p.file_size = p.total_bytes_done = p.total_size =
        p.file_index = p.file_count = 0;
    apr_pool_clear(s->xml_pool);
    s->info_tree = nullptr;
    int status = session_check(s, tree, up_to_date);
    if (status != 0 || *up_to_date != 1) return status;
    // A relaunched updater that finds nothing left to install is not the
    // end of the run: the updater that started it commits once its journal
    // is gone.
    if (journal_held_by_parent(s))
        return infocache_stage(s->info_cache) != 0 ? UPD_ERR_CACHE_COMMIT : 0;
    // A partial run leaves the cache as it was: its new parts wait for a
    // run that compares every module they describe.
    if (!session_marks_current(s)) {
        infocache_remove_temp(s->info_cache);
        return 0;
    }
    if (infocache_commit(s->info_cache) != 0) {
        Str dir;
        dir.s = infocache_target_dir(s->info_cache);
        report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_CACHE_COMMIT, MSG_CACHE_COMMIT,
                 session_report_context(s), dir.c());
        return UPD_ERR_CACHE_COMMIT;
    }
    // The installation was compared and found current: now its master copy
    // may say so.
    return session_commit_master_copy(s);
}

void session_file_names_free(FileNameIndex **slot) {
    if (slot == nullptr) return;
    delete *slot;
    *slot = nullptr;
}
