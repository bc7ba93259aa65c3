// Expansion of the directory placeholders and the user's variables, the
// confinement of destinations and programs, and what other users own on
// their way.
#include "updater/updatelib/UpdatePlaceholders.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <apr_strings.h>
#include <apr_xml.h>

#include "foundation/dirmemo.h"
#include "foundation/durable.h"
#include "foundation/trustwalk.h"
#include "foundation/workfile.h"
#include "foundation/helpers.h"
#include "foundation/xml.h"
#include "foundation/holders.h"
#include "foundation/namemap.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateInfoFiles.h"
#include "updater/updatelib/UpdateSelfUpdate.h"
#include "updater/updatelib/UpdateSession.h"
#include "updater/updatelib/UpdateSession_int.h"

using dvx::Str;

namespace {

constexpr char kPretestSubdir[] = "dorvinax_pretest";

bool has_percent(DynString text) {
    return dstr_find_char(text, 0, '%') != DSTR_NPOS;
}

// The directories a destination may start from, as written in it.
constexpr const char *kDirectoryPlaceholders[] = {
    "%INSTALL_DIR%", "%PRETEST_INSTALL_DIR%", "%TEMP_DIR%",   "%WINDIR%",
    "%SYSTEM32DIR%", "%COMMONAPPDATADIR%",    "%DRIVERSDIR%",
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::string_view view_of(DynString s) {
    const char *p = dstr_cstr(s);
    return p != nullptr ? std::string_view(p, dstr_length(s)) : std::string_view();
}

// Whether rest, the part after the base directory, leads below it.
bool stays_below(std::string_view base, std::string_view rest) {
    if (base.empty()) return false;
    if (!rest.empty() && !is_separator(base.back()) && !is_separator(rest.front())) return false;
    while (!rest.empty()) {
        size_t cut = 0;
        while (cut < rest.size() && !is_separator(rest[cut])) ++cut;
        if (rest.substr(0, cut) == "..") return false;
        rest.remove_prefix(cut < rest.size() ? cut + 1 : cut);
    }
    return true;
}

int refuse_destination(UpdateSession *session, DynString written) {
    report_1(session_report_fn(session), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_UNSAFE_PATH,
             session_report_context(session), dstr_cstr(written));
    return UPD_ERR_UNSAFE_PATH;
}

// The name of a reference "%NAME%" at the start of text; empty when the text
// does not start with one.
std::string_view leading_reference(std::string_view text) {
    if (text.size() < 3 || text[0] != '%') return {};
    size_t close = text.find('%', 1);
    if (close == std::string_view::npos || close == 1) return {};
    return text.substr(1, close - 1);
}

// The administrator's variable of that name; NULL, with the name handed back
// as the expansion does, when it has none.
NameValuePair *find_variable(const UpdateSession *s, std::string_view name, uint8_t *unknown,
                             DynString *unknown_name) {
    Str key{name};
    NameValuePair *pair = nullptr;
    if (map_find(s->config->variables, key.s, &pair) == 0) return pair;
    if (unknown != nullptr) *unknown = 1;
    if (unknown_name != nullptr) dstr_assign_share(unknown_name, key.s);
    return nullptr;
}

bool is_directory_placeholder(std::string_view name) {
    for (const char *p : kDirectoryPlaceholders) {
        std::string_view v(p);
        if (v.substr(1, v.size() - 2) == name) return true;
    }
    return false;
}

// Whether path, in canonical form, is root or lies below it.
bool within(std::string_view path, std::string_view root) {
    if (root.empty() || path.substr(0, root.size()) != root) return false;
    return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

// The path as the file system finds it: made absolute from the working
// directory, "." and ".." and repeated separators taken out, and every
// symbolic link of the part that exists resolved. What does not exist yet
// is appended as written, so a directory the run makes later compares the
// same before and after.
std::string canonical(std::string_view written) {
    std::string path;
    if (written.empty() || !is_separator(written.front())) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) path = cwd;
    }
    path.push_back('/');
    path.append(written);
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t cut = 0;
        while (cut < rest.size() && !is_separator(rest[cut])) ++cut;
        std::string_view part = rest.substr(0, cut);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        rest.remove_prefix(cut < rest.size() ? cut + 1 : cut);
    }
    // Resolve the longest prefix that exists; the rest cannot hold a link.
    for (size_t keep = parts.size();; --keep) {
        std::string head;
        for (size_t i = 0; i < keep; ++i) head.append("/").append(parts[i]);
        if (head.empty()) head = "/";
        char resolved[PATH_MAX];
        if (realpath(head.c_str(), resolved) != nullptr || keep == 0) {
            std::string out = keep == 0 ? std::string("/") : std::string(resolved);
            for (size_t i = keep; i < parts.size(); ++i) {
                if (out.back() != '/') out.push_back('/');
                out.append(parts[i]);
            }
            return out;
        }
    }
}

// A file's path with its directory in canonical form; the file itself, which
// is replaced and never followed, is named as written.
std::string canonical_entry(std::string_view written, std::string *last_dir = nullptr,
                            std::string *last_canonical = nullptr) {
    size_t cut = written.find_last_of("/\\");
    std::string_view dir =
        cut == std::string_view::npos ? std::string_view() : written.substr(0, cut);
    std::string_view name = cut == std::string_view::npos ? written : written.substr(cut + 1);
    std::string path;
    if (last_dir != nullptr && *last_dir == dir && !last_canonical->empty()) {
        path = *last_canonical;
    } else {
        path = canonical(dir);
        if (last_dir != nullptr) {
            last_dir->assign(dir);
            *last_canonical = path;
        }
    }
    if (path.back() != '/') path.push_back('/');
    return path.append(name);
}

}  // namespace

// What the updater keeps for itself, made once per session: in canonical
// form, and by identity, since one directory may have several names (a
// bind mount, a hard link) that no text comparison finds; and the last
// directory a target was found in, since the files of one module share it.
struct SessionOwnState {
    enum Kind {
        kFile,             // that file
        kFileAndSuffixed,  // and its names with a further extension
        kDirectory,        // the directory and everything below it
        kUpdaterFile,      // the updater's program: the self-update module's alone
        kCatalogue,        // the updater's catalogue: a destination, never a program
    };
    std::vector<std::pair<std::string, Kind>> entries;
    // A file by the identity of its directory and its name there, and by
    // its own identity while it exists.
    struct Named {
        dev_t dir_dev;
        ino_t dir_ino;
        std::string name;
        Kind kind;
    };
    std::vector<Named> named;
    struct Node {
        dev_t dev;
        ino_t ino;
        Kind kind;
    };
    std::vector<Node> nodes;
    // The directories kept whole (backup, cache) and the download directory,
    // by identity once they exist, with their canonical text.
    struct Dir {
        std::string canonical;
        bool known;
        dev_t dev;
        ino_t ino;
        bool download;  // the download directory: only parts of it are kept
    };
    std::vector<Dir> dirs;
    // The download directory, and the names of the files the run fetched
    // into it, each without any extension (a file is fetched packed and read
    // unpacked, and staged under further extensions).
    std::string temp_dir;
    std::set<std::string> work_stems;
    std::string last_dir, last_dir_canonical;
    // The last directory of a target as the kept directories see it (see
    // dir_as_kept), and whether the links on its way are trusted.
    std::string last_kept_for, last_kept;
    bool last_in_kept = false;
    // The directory of the last target, as its text.
    std::string split_dir;
    // The last canonical directory where nothing of the updater's can lie
    // by name (see dir_may_hold_own).
    std::string clear_dir;
    // The last directory whose identity a target was compared by.
    std::string identity_dir;
    bool identity_dir_found = false;
    struct stat identity_dir_st {};
    // The memo of the walks made outside a loop that holds one.
    DirMemo *walks = nullptr;
    // The running updater's program: the file it was started from, and the
    // file the host names when that is another file.
    struct Program {
        std::string path;
        dev_t dev;
        ino_t ino;
        off_t size;
    };
    std::vector<Program> programs;
};

namespace {

// A path without the extensions of its last component.
std::string stem_of(std::string_view path) {
    size_t name = path.find_last_of('/');
    name = name == std::string_view::npos ? 0 : name + 1;
    size_t dot = path.find('.', name);
    // A name that starts with a dot is a name, not an extension.
    if (dot == name) dot = path.find('.', name + 1);
    return std::string(path.substr(0, dot));
}

void add_entry(SessionOwnState *own, std::string path, SessionOwnState::Kind kind) {
    // The host may name a file the session knows already (its program).
    std::pair<std::string, SessionOwnState::Kind> entry(std::move(path), kind);
    for (const auto &held : own->entries)
        if (held == entry) return;
    own->entries.push_back(std::move(entry));
}

bool same_node(const struct stat &st, dev_t dev, ino_t ino) {
    return st.st_dev == dev && st.st_ino == ino;
}

// A canonical path's directory ("/" for a file at the top) and name.
std::pair<std::string, std::string> split_canonical(const std::string &path) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return {".", path};
    return {cut == 0 ? std::string("/") : path.substr(0, cut), path.substr(cut + 1)};
}

// Keeps a file, named by a canonical path, by identity: its directory and
// name, and the file itself (as it is, and where a link leads) while it
// exists.
void add_identity(SessionOwnState *own, const std::string &path, SessionOwnState::Kind kind) {
    auto [dir, name] = split_canonical(path);
    struct stat st;
    if (!name.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        bool known = false;
        for (const auto &n : own->named)
            known =
                known || (same_node(st, n.dir_dev, n.dir_ino) && n.name == name && n.kind == kind);
        if (!known) own->named.push_back({st.st_dev, st.st_ino, name, kind});
    }
    for (bool follow : {false, true}) {
        if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0 ||
            S_ISDIR(st.st_mode))
            continue;
        bool known = false;
        for (const auto &n : own->nodes)
            known = known || (same_node(st, n.dev, n.ino) && n.kind == kind);
        if (!known) own->nodes.push_back({st.st_dev, st.st_ino, kind});
    }
}

void add_dir(SessionOwnState *own, std::string canonical_dir, bool download) {
    own->dirs.push_back({std::move(canonical_dir), false, 0, 0, download});
}

// Finds the kept directories that exist by now (the run makes some of them
// after the first check); true when one more is known.
bool know_dirs(SessionOwnState *own) {
    bool more = false;
    for (auto &d : own->dirs) {
        struct stat st;
        if (d.known || stat(d.canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        d.known = more = true;
        d.dev = st.st_dev;
        d.ino = st.st_ino;
    }
    return more;
}

void add_own(SessionOwnState *own, std::string_view written, SessionOwnState::Kind kind) {
    if (written.empty()) return;
    if (kind == SessionOwnState::kDirectory) {
        add_entry(own, canonical(written), kind);
        add_dir(own, canonical(written), false);
        return;
    }
    // A file that is a link is protected under both names: writing either
    // changes what the updater reads.
    std::string named = canonical_entry(written);
    add_entry(own, named, kind);
    add_identity(own, named, kind);
    char resolved[PATH_MAX];
    if (realpath(named.c_str(), resolved) != nullptr && named != resolved) {
        add_entry(own, resolved, kind);
        add_identity(own, resolved, kind);
    }
}

// The running updater's program files, each file once.
void add_programs(SessionOwnState *own, const UpdateConfig *c) {
    for (const char *self : {"/proc/self/exe", dstr_cstr(c->program_path)}) {
        struct stat st;
        if (self == nullptr || *self == '\0' || stat(self, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        bool known = false;
        for (const auto &p : own->programs)
            known = known || (p.dev == st.st_dev && p.ino == st.st_ino);
        if (!known) own->programs.push_back({self, st.st_dev, st.st_ino, st.st_size});
    }
}

void add_work_file(SessionOwnState *own, std::string_view written) {
    if (written.empty() || own->temp_dir.empty()) return;
    std::string named = canonical_entry(written);
    if (within(named, own->temp_dir) && named != own->temp_dir)
        own->work_stems.insert(stem_of(named));
}

// Joins a name to the download directory as the run does when it fetches
// the file; empty for a name that leaves it.
std::string in_temp_dir(const UpdateConfig *c, DynString name) {
    Str local;
    if (dstr_is_empty(name) || path_confine(&local.s, c->temp_dir, name, PATH_CONFINE_ROOTED) != 0)
        return {};
    return std::string(view_of(local.s));
}

SessionOwnState *own_state(UpdateSession *s) {
    if (s->own_state != nullptr) return s->own_state;
    auto *own = new (std::nothrow) SessionOwnState;
    if (own == nullptr) return nullptr;
    const UpdateConfig *c = s->config;
    // The host's files: its configuration, lock and logs (whose rotated
    // copies carry a suffix), and the updater's own program and catalogue.
    NameValueMap *files = c->own_files;
    for (int i = 0; files != nullptr && i < files->nelts; ++i) {
        const NameValuePair &pair = APR_ARRAY_IDX(files, i, NameValuePair);
        std::string_view role = view_of(pair.name);
        SessionOwnState::Kind kind = SessionOwnState::kFile;
        if (role == "program")
            kind = SessionOwnState::kUpdaterFile;
        else if (role == "catalogue")
            kind = SessionOwnState::kCatalogue;
        else if (role.find("log") != std::string_view::npos)
            kind = SessionOwnState::kFileAndSuffixed;
        add_own(own, view_of(pair.value), kind);
    }
    add_own(own, view_of(c->program_path), SessionOwnState::kUpdaterFile);
    add_programs(own, c);
    // The files that decide which servers the updater trusts: the CA
    // bundles or pinned certificates of cert-path (a pin written out names
    // no file) and the revocation list. No module replaces them, the
    // self-update module included, wherever they lie.
    std::string_view certs = view_of(c->cert_path);
    while (!certs.empty()) {
        size_t cut = certs.find(';');
        std::string_view entry = certs.substr(0, cut);
        certs.remove_prefix(cut == std::string_view::npos ? certs.size() : cut + 1);
        if (!entry.empty() && entry.substr(0, 8) != "sha256//")
            add_own(own, entry, SessionOwnState::kFile);
    }
    add_own(own, view_of(c->crl_path), SessionOwnState::kFile);
    for (DynString dir : {c->backup_dir, c->cache_dir})
        add_own(own, view_of(dir), SessionOwnState::kDirectory);
    // The local master copy, and its staged and partly written forms.
    Str master;
    if (!dstr_is_empty(c->local_master_file))
        dstr_assign_share(&master.s, c->local_master_file);
    else if (!dstr_is_empty(c->master_file_path))
        path_confine(&master.s, c->install_dir, c->master_file_path, PATH_CONFINE_ROOTED);
    add_own(own, view_of(master.s), SessionOwnState::kFileAndSuffixed);
    // The download directory: what the run fetches or writes there itself.
    if (!dstr_is_empty(c->temp_dir)) {
        own->temp_dir = canonical(view_of(c->temp_dir));
        add_dir(own, own->temp_dir, true);
        add_work_file(own, own->temp_dir + "/" + SELFUPD_SETTINGS_NAME);
        add_work_file(own, in_temp_dir(c, c->master_file_path));
        add_work_file(own, in_temp_dir(c, c->product_file_path));
    }
    know_dirs(own);
    s->own_state = own;
    return own;
}

// A name given by a server joined to the canonical download directory as
// the run joins it when it fetches; empty for a name the fetch refuses.
std::string below_temp_dir(const SessionOwnState *own, std::string_view name) {
    Str base(std::string_view{own->temp_dir});
    Str relative(name);
    Str out;
    if (path_confine(&out.s, base.s, relative.s, PATH_CONFINE_ROOTED) != 0) return {};
    return std::string(view_of(out.s));
}

// The directories the downloads of the modules go to, read from the tree of
// the check. They live with that tree in the XML pool: a later check, whose
// tree may even take the same memory, finds them again from its own tree
// and its own update root.
struct DownloadDirs {
    bool from_tree = false;  // found with the tree rather than without one
    std::set<std::string> dirs;
};

constexpr char kDownloadDirsKey[] = "dvx-download-dirs";

apr_status_t drop_download_dirs(void *data) {
    delete static_cast<DownloadDirs *>(data);
    return APR_SUCCESS;
}

// The directories below the download directory that the downloads of the
// modules go to: the update root, or with the update root at the top of the
// download directory the source of every module of the information files.
// Without information files, all of it. NULL when memory runs out.
const DownloadDirs *find_downloads(UpdateSession *s, const SessionOwnState *own) {
    const apr_xml_elem *root = s->info_tree != nullptr ? s->info_tree->root : nullptr;
    void *data = nullptr;
    apr_pool_userdata_get(&data, kDownloadDirsKey, s->xml_pool);
    auto *found = static_cast<DownloadDirs *>(data);
    if (found != nullptr && found->from_tree == (root != nullptr)) return found;
    if (found == nullptr) {
        found = new (std::nothrow) DownloadDirs;
        if (found == nullptr) return nullptr;
        if (apr_pool_userdata_set(found, kDownloadDirsKey, drop_download_dirs, s->xml_pool) !=
            APR_SUCCESS) {
            delete found;
            return nullptr;
        }
    }
    found->from_tree = root != nullptr;
    found->dirs.clear();
    const UpdateConfig *c = s->config;
    std::string update_root = below_temp_dir(own, view_of(c->product_root_path));
    if (update_root.empty()) update_root = own->temp_dir;
    if (update_root != own->temp_dir || root == nullptr) {
        found->dirs.insert(update_root);
        return found;
    }
    for (apr_xml_elem *info = root->first_child; info != nullptr; info = info->next) {
        for (apr_xml_elem *m = xml_find_sibling(info->first_child, info_names[INFO_MODULE]);
             m != nullptr; m = xml_find_sibling(m->next, info_names[INFO_MODULE])) {
            const char *source = xml_child_attr(m, info_names[INFO_SOURCE], info_names[INFO_VALUE]);
            if (source == nullptr) continue;
            // A source that leaves the directory is refused when it is
            // fetched.
            std::string dir = below_temp_dir(own, source);
            if (!dir.empty()) found->dirs.insert(std::move(dir));
        }
    }
    return found;
}

bool is_work_file(const SessionOwnState *own, std::string_view path) {
    return !own->work_stems.empty() && within(path, own->temp_dir) &&
           own->work_stems.count(stem_of(path)) != 0;
}

// What a path is compared for: a destination of a module, of the
// self-update module (which replaces the updater's program), a module
// program, or a record of the journal (the self-update's records name the
// updater's own files: they are its to restore).
enum class Use { kDestination, kSelfUpdate, kProgram, kRecord };

bool counts(SessionOwnState::Kind kind, Use use) {
    switch (kind) {
        case SessionOwnState::kUpdaterFile:
            return use == Use::kDestination || use == Use::kProgram;
        case SessionOwnState::kCatalogue:
            // Only a signed catalogue is ever installed (the download
            // requires the signature by its name): any module may bring it.
            return use == Use::kProgram;
        default:
            return true;
    }
}

// Whether path, in canonical form, names what the updater keeps for itself.
bool owned(const SessionOwnState *own, std::string_view path, Use use) {
    for (const auto &[entry, kind] : own->entries) {
        if (kind == SessionOwnState::kDirectory) {
            if (within(path, entry)) return true;
            continue;
        }
        if (path.substr(0, entry.size()) != entry) continue;
        if (path.size() == entry.size()) {
            if (counts(kind, use)) return true;
            continue;
        }
        std::string_view suffix = path.substr(entry.size());
        if (kind == SessionOwnState::kFileAndSuffixed && suffix[0] == '.' &&
            suffix.find('/') == std::string_view::npos)
            return true;
    }
    return is_work_file(own, path) || path == own->temp_dir;
}

// The identity of the directory dir, looked up once for the files of one
// directory, which come one after another; NULL when it is not there.
const struct stat *dir_identity(SessionOwnState *own, const std::string &dir) {
    if (own->identity_dir != dir) {
        own->identity_dir = dir;
        own->identity_dir_found = stat(dir.c_str(), &own->identity_dir_st) == 0;
    }
    return own->identity_dir_found ? &own->identity_dir_st : nullptr;
}

// Whether the file at path (its directory canonical) is one the updater
// keeps, found by identity: the same directory under another name with the
// same name in it, or the same file under another name.
// file_st, when given, is what the caller found at path without following
// a link (a null *file_st: nothing there), so that the file is not looked
// at again.
bool owned_by_identity(SessionOwnState *own, const std::string &path, const std::string &dir,
                       std::string_view name, Use use, const struct stat *const *file_st) {
    struct stat st;
    if (const struct stat *identity = dir_identity(own, dir)) {
        st = *identity;
        for (const auto &n : own->named) {
            if (!same_node(st, n.dir_dev, n.dir_ino) || !counts(n.kind, use)) continue;
            if (name == n.name) return true;
            if (n.kind == SessionOwnState::kFileAndSuffixed && name.size() > n.name.size() &&
                name.compare(0, n.name.size(), n.name) == 0 && name[n.name.size()] == '.')
                return true;
        }
    }
    for (bool follow : {false, true}) {
        if (file_st != nullptr && !follow) {
            if (*file_st == nullptr) return false;
            st = **file_st;
        } else if (file_st != nullptr && !S_ISLNK(st.st_mode)) {
            // What is no link leads nowhere else.
            break;
        } else if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
            continue;
        }
        for (const auto &n : own->nodes)
            if (same_node(st, n.dev, n.ino) && counts(n.kind, use)) return true;
        for (const auto &d : own->dirs)
            if (d.known && same_node(st, d.dev, d.ino)) return true;
    }
    return false;
}

// A canonical directory as the kept directories name it: when one of its
// directories (itself or one above it) is the download directory under
// another name, the path from the download directory's own name, so that
// what the run keeps there is found by its text; *kept tells whether one of
// them is a directory kept whole (backup, cache).
const std::string &dir_as_kept(SessionOwnState *own, const std::string &dir, bool *kept) {
    // The files of one directory come one after another, and the run makes
    // no kept directory between two of them: those made since are looked
    // for at the next directory.
    if (own->last_kept_for != dir && know_dirs(own)) own->last_kept_for.clear();
    if (!own->last_kept_for.empty() && own->last_kept_for == dir) {
        *kept = own->last_in_kept;
        return own->last_kept;
    }
    *kept = false;
    std::string as_kept = dir;
    bool rewritten = false;
    for (size_t end = dir.size(); end != std::string::npos && end > 0;
         end = dir.rfind('/', end - 1)) {
        std::string ancestor = dir.substr(0, end);
        struct stat st;
        if (stat(ancestor.c_str(), &st) != 0) continue;
        for (const auto &d : own->dirs) {
            if (!d.known || !same_node(st, d.dev, d.ino)) continue;
            if (!d.download) {
                *kept = true;
            } else if (!rewritten) {
                as_kept = d.canonical + dir.substr(end);
                rewritten = true;
            }
        }
        if (end == 1) break;
    }
    own->last_kept_for = dir;
    own->last_kept = std::move(as_kept);
    own->last_in_kept = *kept;
    return own->last_kept;
}

// Whether the written path names what the updater keeps for itself, by
// text or by identity; *as_kept (when not NULL) gets the path as the kept
// directories name it.
// Whether a file in the canonical directory dir could be one of the
// updater's own by anything but its own identity: an own file or kept
// directory of that name lies in dir, dir lies in a kept directory or in
// the download directory (by its text, or by identity under another name),
// or dir is the directory of an own file by identity.
bool dir_may_hold_own(SessionOwnState *own, const std::string &dir) {
    for (const auto &[entry, kind] : own->entries) {
        if (kind == SessionOwnState::kDirectory && within(dir, entry)) return true;
        size_t cut = entry.rfind('/');
        std::string_view parent =
            cut == 0 ? std::string_view("/") : std::string_view(entry).substr(0, cut);
        if (cut != std::string::npos && parent == dir) return true;
    }
    if (!own->temp_dir.empty()) {
        if (within(dir, own->temp_dir)) return true;
        size_t cut = own->temp_dir.rfind('/');
        if (cut != std::string::npos && own->temp_dir.compare(0, cut == 0 ? 1 : cut, dir) == 0 &&
            dir.size() == (cut == 0 ? 1 : cut))
            return true;
    }
    bool kept_dir = false;
    if (dir_as_kept(own, dir, &kept_dir) != dir || kept_dir) return true;
    if (const struct stat *identity = dir_identity(own, dir))
        for (const auto &n : own->named)
            if (same_node(*identity, n.dir_dev, n.dir_ino)) return true;
    return false;
}

bool is_kept(SessionOwnState *own, std::string_view written, Use use, std::string *as_kept,
             const struct stat *const *file_st = nullptr) {
    // The files of one directory come one after another: where nothing of
    // the updater's can lie in that directory by name, only the file's own
    // identity is left to compare.
    if (file_st != nullptr) {
        size_t cut = written.find_last_of("/\\");
        std::string_view dir =
            cut == std::string_view::npos ? std::string_view() : written.substr(0, cut);
        if (!own->last_dir_canonical.empty() && own->last_dir == dir &&
            own->clear_dir == own->last_dir_canonical) {
            // Nothing kept lies there: no text for the caller to compare.
            if (as_kept != nullptr) as_kept->clear();
            if (*file_st == nullptr) return false;
            const struct stat &st = **file_st;
            for (const auto &n : own->nodes)
                if (same_node(st, n.dev, n.ino) && counts(n.kind, use)) return true;
            for (const auto &d : own->dirs)
                if (d.known && same_node(st, d.dev, d.ino)) return true;
            if (!S_ISLNK(st.st_mode)) return false;
        }
    }
    std::string path = canonical_entry(written, &own->last_dir, &own->last_dir_canonical);
    const size_t cut = path.rfind('/');
    std::string_view name = std::string_view(path).substr(cut == std::string::npos ? 0 : cut + 1);
    // The directory's text is kept between the files of one directory.
    if (own->split_dir.size() != (cut == 0 ? 1 : cut) ||
        path.compare(0, own->split_dir.size(), own->split_dir) != 0)
        own->split_dir = cut == std::string::npos ? std::string(".")
                         : cut == 0               ? std::string("/")
                                                  : path.substr(0, cut);
    const std::string &dir = own->split_dir;
    bool kept_dir = false;
    const std::string &kept = dir_as_kept(own, dir, &kept_dir);
    const bool same_text = kept == dir;
    std::string known;
    if (!same_text || as_kept != nullptr) {
        known = kept;
        if (known.empty() || known.back() != '/') known.push_back('/');
        known.append(name);
        if (as_kept != nullptr) *as_kept = known;
    }
    const bool refused = kept_dir || owned(own, path, use) ||
                         (!same_text && owned(own, known, use)) ||
                         owned_by_identity(own, path, dir, name, use, file_st);
    if (own->clear_dir != dir && !refused && !dir_may_hold_own(own, dir)) own->clear_dir = dir;
    return refused;
}

// Whether path is one of the download directories or lies below one: each
// of its directories is looked up, so that a tree of many modules costs no
// more than one of few.
bool in_downloads(const DownloadDirs &downloads, std::string_view path) {
    if (downloads.dirs.empty()) return false;
    for (size_t end = path.size(); end > 0 && end != std::string_view::npos;
         end = path.rfind('/', end - 1)) {
        if (downloads.dirs.count(std::string(path.substr(0, end))) != 0) return true;
    }
    return false;
}

// Whether the file at path is the running updater: the same file under
// another name, or a copy of its bytes (the pre-test copy of an
// installation that holds the updater makes one).
bool is_running_program(const SessionOwnState *own, const char *path) {
    struct stat candidate;
    if (stat(path, &candidate) != 0 || !S_ISREG(candidate.st_mode)) return false;
    for (const auto &self : own->programs) {
        if (self.dev == candidate.st_dev && self.ino == candidate.st_ino) return true;
        if (self.size == candidate.st_size && fs_same_content(self.path.c_str(), path) == 1)
            return true;
    }
    return false;
}

// What is wrong with a directory on the way, as a message puts it after
// the directory's name: its owner named where another user owns it.
std::string fault_words(const FsVerdict &verdict) {
    char buf[512];
    if (verdict.fault == FS_FAULT_OTHER_OWNER) {
        char user[320];
        return std::string("belongs to ") + trust_user_text(verdict.owner, user, sizeof user) +
               ", who is neither root nor the user running the update";
    }
    return fs_verdict_text(&verdict, buf, sizeof buf);
}

// Reports why a walk of a module's path was refused: another user's link
// (message 422, as before), or a directory that is not the
// administrator's alone.
int refuse_walk(UpdateSession *s, DynString module_name, const FsVerdict &verdict, bool program) {
    ReportFn fn = session_report_fn(s);
    void *context = session_report_context(s);
    if (verdict.fault == FS_FAULT_FOREIGN_LINK) {
        char user[320];
        report_3(fn, REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_FOREIGN_LINK, context,
                 dstr_cstr(module_name), verdict.at,
                 trust_user_text(verdict.owner, user, sizeof user));
    } else {
        report_3(fn, REPORT_ERROR, UPD_ERR_UNSAFE_PATH,
                 program ? MSG_PROGRAM_WAY_REFUSED : MSG_DESTINATION_WAY_REFUSED, context,
                 dstr_cstr(module_name), verdict.at, fault_words(verdict).c_str());
    }
    return UPD_ERR_UNSAFE_PATH;
}

}  // namespace

void session_own_state_free(UpdateSession *session) {
    if (session == nullptr) return;
    if (session->own_state != nullptr) dir_memo_forget(session->own_state->walks);
    delete session->own_state;
    session->own_state = nullptr;
}

void session_note_work_file(UpdateSession *session, DynString path) {
    if (session == nullptr || session->config == nullptr || dstr_is_empty(path)) return;
    SessionOwnState *own = own_state(session);
    if (own != nullptr) add_work_file(own, view_of(path));
}

int session_check_target(UpdateSession *session, DynString target, bool selfupdate_module) {
    return session_check_target_known(session, target, selfupdate_module, nullptr);
}

int session_check_target_known(UpdateSession *session, DynString target, bool selfupdate_module,
                               const struct stat *const *file_st) {
    if (session == nullptr || session->config == nullptr) return UPD_ERR_ARGUMENT;
    SessionOwnState *own = own_state(session);
    if (own == nullptr) return UPD_ERR_MEMORY;
    // The files of one module share their directory: it is resolved once.
    std::string path;
    bool refused =
        is_kept(own, view_of(target), selfupdate_module ? Use::kSelfUpdate : Use::kDestination,
                &path, file_st);
    if (!refused && !path.empty() && !own->temp_dir.empty() && within(path, own->temp_dir)) {
        const DownloadDirs *downloads = find_downloads(session, own);
        if (downloads == nullptr) return UPD_ERR_MEMORY;
        refused = in_downloads(*downloads, path);
    }
    if (!refused) return 0;
    return refuse_destination(session, target);
}

bool session_is_own_path(UpdateSession *session, const char *path) {
    if (session == nullptr || session->config == nullptr || path == nullptr) return false;
    SessionOwnState *own = own_state(session);
    if (own == nullptr) return false;
    return is_kept(own, path, Use::kRecord, nullptr);
}

int session_check_path_bounds(UpdateSession *session, DynString module_name, DynString path) {
    if (session == nullptr) return UPD_ERR_ARGUMENT;
    std::string_view p = view_of(path);
    bool fits = p.size() < PATH_MAX;
    for (size_t at = 0; fits && at < p.size();) {
        size_t cut = at;
        while (cut < p.size() && !is_separator(p[cut])) ++cut;
        fits = cut - at <= NAME_MAX;
        at = cut + 1;
    }
    if (fits) return 0;
    // The path is named by its start: the whole of it may fill pages.
    constexpr size_t kShown = 160;
    std::string shown(p.substr(0, kShown));
    if (p.size() > kShown) shown += "...";
    report_2(session_report_fn(session), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_PATH_TOO_LONG,
             session_report_context(session), dstr_cstr(module_name), shown.c_str());
    return UPD_ERR_UNSAFE_PATH;
}

int session_confine_program(UpdateSession *session, DynString *path) {
    if (session == nullptr || session->config == nullptr || path == nullptr || *path == nullptr)
        return UPD_ERR_ARGUMENT;
    const UpdateConfig *c = session->config;
    std::string_view written = view_of(*path);
    // No way up, whatever the directories it passes through are.
    if (written.empty() || !stays_below("/", written)) return refuse_destination(session, *path);
    char resolved[PATH_MAX];
    if (realpath(dstr_cstr(*path), resolved) == nullptr) {
        report_1(session_report_fn(session), REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_MISSING,
                 session_report_context(session), dstr_cstr(*path));
        return UPD_ERR_PROGRAM;
    }
    // The updater itself and the files it keeps are no module's program:
    // started with options of the server's choosing, the updater would run
    // or write whatever they name. The run's verified downloads may run.
    SessionOwnState *own = own_state(session);
    if (own == nullptr) return UPD_ERR_MEMORY;
    if (is_kept(own, resolved, Use::kProgram, nullptr) || is_running_program(own, resolved))
        return refuse_destination(session, *path);
    // Any other build of it (every build carries the mark) was refused by
    // the check of the program's descriptor before this.
    // The directories whose content the run either found installed, copied
    // from the installation for the pre-test or verified itself, and the
    // system directories the administrator keeps; a link may lead from one
    // to another, never out.
    std::vector<DynString> roots = {c->install_dir,
                                    c->pretest_dir,
                                    c->temp_dir,
                                    session->windows_dir,
                                    session->system_dir,
                                    session->drivers_dir,
                                    session->common_appdata_dir};
    NameValueMap *paths = c->module_install_paths;
    for (int i = 0; paths != nullptr && i < paths->nelts; ++i)
        roots.push_back(APR_ARRAY_IDX(paths, i, NameValuePair).value);
    // The system root holds the system directories; as "/" it would hold
    // everything.
    Str system_root;
    dstr_assign_share(&system_root.s, session->windows_dir);
    path_strip_last_component(&system_root.s, '/');
    if (view_of(system_root.s) != "/") roots.push_back(system_root.s);
    for (DynString root : roots) {
        if (dstr_is_empty(root)) continue;
        if (within(resolved, canonical(view_of(root)))) {
            dstr_assign_cstr(path, resolved);
            return 0;
        }
    }
    return refuse_destination(session, *path);
}

int session_expand_placeholders(UpdateSession *session, DynString module_name, DynString *text,
                                uint8_t *unknown, DynString *unknown_name) {
    if (session == nullptr || session->config == nullptr || text == nullptr || *text == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    const UpdateConfig *config = session->config;

    DynString install_path = dstr_empty_block;
    bool has_install_path = false;
    if (!dstr_is_empty(module_name)) {
        DynString upper = dstr_copy(module_name);
        dstr_to_upper(&upper);
        NameValuePair *pair = nullptr;
        if (map_find(config->module_install_paths, upper, &pair) == 0) {
            dstr_assign_share(&install_path, pair->value);
            has_install_path = true;
        }
        dstr_release(&upper);
    }
    if (dstr_is_empty(*text) || !has_percent(*text)) {
        dstr_release(&install_path);
        return 0;
    }

    DynString pretest_path = dstr_empty_block;
    if (has_install_path) {
        dstr_assign_share(&pretest_path, install_path);
        path_append_cstr(&pretest_path, kPretestSubdir);
    }
    // PRETEST_INSTALL_DIR before INSTALL_DIR: the latter's text is part of
    // the former's.
    const struct {
        const char *name;
        DynString value;
    } placeholders[] = {
        {"%PRETEST_INSTALL_DIR%", has_install_path ? pretest_path : config->pretest_dir},
        {"%INSTALL_DIR%", has_install_path ? install_path : config->install_dir},
        {"%TEMP_DIR%", config->temp_dir},
        {"%WINDIR%", session->windows_dir},
        {"%SYSTEM32DIR%", session->system_dir},
        {"%COMMONAPPDATADIR%", session->common_appdata_dir},
        {"%DRIVERSDIR%", session->drivers_dir},
    };
    int status = 0;
    bool done = false;
    for (const auto &p : placeholders) {
        // An empty directory would leave a path from the root: the
        // placeholder stays, and the variables step names it as unknown.
        if (dstr_is_empty(p.value) || dstr_find_cstr(*text, 0, p.name) == DSTR_NPOS) continue;
        if (dstr_replace_bytes(text, p.name, std::strlen(p.name), dstr_cstr(p.value),
                               dstr_length(p.value), 1) < 0) {
            status = UPD_ERR_MEMORY;
            break;
        }
        if (!has_percent(*text)) {
            done = true;
            break;
        }
    }
    dstr_release(&pretest_path);
    dstr_release(&install_path);
    if (status != 0 || done) return status;

    status = map_expand(config->variables, text, unknown_name);
    if (status != 0 && unknown != nullptr) *unknown = 1;
    return status;
}

int session_expand_variables(UpdateSession *session, DynString *text, uint8_t *unknown,
                             DynString *unknown_name) {
    if (session == nullptr || session->config == nullptr || text == nullptr || *text == nullptr)
        return UPD_ERR_ARGUMENT;
    // A value that names itself, directly or through others, would grow the
    // text without end.
    constexpr size_t kMaxLength = 1u << 20;
    std::string out(view_of(*text));
    size_t at = 0;
    while ((at = out.find('%', at)) != std::string::npos) {
        size_t close = out.find('%', at + 1);
        if (close == std::string::npos || out.size() > kMaxLength) return UPD_ERR_VARIABLE;
        std::string_view name(out.data() + at + 1, close - at - 1);
        if (is_directory_placeholder(name)) {
            at = close + 1;
            continue;
        }
        NameValuePair *pair = find_variable(session, name, unknown, unknown_name);
        if (pair == nullptr) return UPD_ERR_VARIABLE;
        // The value is read again: a reference in it is expanded too.
        out.replace(at, close - at + 1, view_of(pair->value));
    }
    dstr_assign_cstr(text, "");
    return dstr_append_bytes(text, out.data(), out.size()) ? 0 : UPD_ERR_MEMORY;
}

namespace {

// Whether a module may start a destination from this module install path:
// its own, or another module's that lies in the installation directory,
// where every module installs. Outside it the path is its module's alone:
// the self-update module's is the program's directory, where a file of
// another module could be read by the updater itself.
bool may_name_install_path(UpdateSession *s, DynString module_name, const NameValuePair &pair) {
    Str upper(dstr_copy(module_name));
    dstr_to_upper(&upper.s);
    if (view_of(upper.s) == view_of(pair.name)) return true;
    const DynString install_dir = s->config->install_dir;
    return !dstr_is_empty(install_dir) &&
           within(canonical(view_of(pair.value)), canonical(view_of(install_dir)));
}

}  // namespace

int session_resolve_destination(UpdateSession *session, DynString module_name, DynString *text,
                                uint8_t *unknown, DynString *unknown_name) {
    if (session == nullptr || session->config == nullptr || text == nullptr || *text == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    // Reports name the text as written.
    Str raw;
    dstr_assign_share(&raw.s, *text);
    std::string_view written = view_of(raw.s);
    Str base;
    bool placeholder = false;
    for (const char *name : kDirectoryPlaceholders) {
        if (written.substr(0, std::strlen(name)) == name) {
            dstr_assign_cstr(&base.s, name);
            placeholder = true;
            break;
        }
    }
    // A variable the administrator defined is a base like the directory
    // placeholders; one without value skips what names it, as any text
    // with an unknown variable does.
    bool variable = false;
    std::string_view reference = leading_reference(written);
    if (!placeholder && !reference.empty() && !is_directory_placeholder(reference)) {
        NameValuePair *pair = find_variable(session, reference, unknown, unknown_name);
        if (pair == nullptr) return UPD_ERR_VARIABLE;
        dstr_append_bytes(&base.s, written.data(), reference.size() + 2);
        placeholder = variable = true;
        // A relative value counts from the program's directory, where the
        // program works: the text is made absolute there, and the value is
        // part of what must stay below that directory.
        std::string_view value = view_of(pair->value);
        if (!value.empty() && !is_separator(value.front()) &&
            !dstr_is_empty(session->program_dir)) {
            std::string dir(view_of(session->program_dir));
            if (!is_separator(dir.back())) dir.push_back('/');
            dstr_assign_cstr(&base.s, dir.c_str());
            dir.append(written);
            dstr_assign_cstr(text, dir.c_str());
        }
    }
    // A module install path written out, as the administrator gave it.
    NameValueMap *paths = session->config->module_install_paths;
    for (int i = 0; !placeholder && paths != nullptr && i < paths->nelts; ++i) {
        const NameValuePair &pair = APR_ARRAY_IDX(paths, i, NameValuePair);
        DynString value = pair.value;
        std::string_view v = view_of(value);
        if (!v.empty() && written.substr(0, v.size()) == v &&
            stays_below(v, written.substr(v.size())) &&
            may_name_install_path(session, module_name, pair)) {
            dstr_assign_share(&base.s, value);
            break;
        }
    }
    if (dstr_is_empty(base.s)) return refuse_destination(session, raw.s);
    int status = 0;
    if (placeholder && has_percent(base.s))
        status = session_expand_placeholders(session, module_name, &base.s, unknown, unknown_name);
    if (status == 0)
        status = session_expand_placeholders(session, module_name, text, unknown, unknown_name);
    if (status != 0) return status;
    std::string_view b = view_of(base.s);
    std::string_view e = view_of(*text);
    // An empty value, or one that stays relative (no program directory to
    // count from), names no directory of its own.
    if (b.empty() || e.substr(0, b.size()) != b || !stays_below(b, e.substr(b.size())) ||
        (variable && !is_separator(b.front())))
        return refuse_destination(session, raw.s);
    return 0;
}

int session_destination_dir(UpdateSession *session, DynString module_name, DynString target,
                            unsigned flags, int *dir_fd, std::string *name) {
    if (dir_fd != nullptr) *dir_fd = -1;
    if (session == nullptr || session->config == nullptr) return UPD_ERR_ARGUMENT;
    std::string_view written = view_of(target);
    std::string converted;
    if (written.find('\\') != std::string_view::npos) {
        converted.assign(written);
        for (char &c : converted)
            if (c == '\\') c = '/';
        written = converted;
    }
    size_t cut = written.find_last_of('/');
    if (written.empty() || (cut != std::string_view::npos && cut + 1 == written.size()))
        return refuse_destination(session, target);
    if (name != nullptr)
        name->assign(cut == std::string_view::npos ? written : written.substr(cut + 1));
    std::string dir(cut == std::string_view::npos ? std::string_view(".")
                    : cut == 0                    ? std::string_view("/")
                                                  : written.substr(0, cut));
    // A relative target counts from the working directory, as the system
    // would resolve it.
    if (dir[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return refuse_destination(session, target);
        dir = std::string(cwd) + "/" + dir;
    }
    DirMemo *memo = session->made_dirs;
    if (memo == nullptr) {
        SessionOwnState *own = own_state(session);
        if (own == nullptr) return UPD_ERR_MEMORY;
        // Outside a loop that holds a memo, each call walks afresh.
        if (own->walks == nullptr) {
            if (dir_memo_create(&own->walks, session->object_pool) != 0) return UPD_ERR_MEMORY;
        } else {
            dir_memo_forget(own->walks);
        }
        memo = own->walks;
    }
    FsVerdict verdict{};
    int fd = -1;
    if (!dir_memo_walk(memo, dir.c_str(), FS_RULE_ADMIN, flags, 0755, &fd, &verdict)) {
        // Something other than a directory on the way: nothing can be
        // there yet, and making it fails, saying so.
        if (verdict.fault == FS_FAULT_CANNOT_OPEN && verdict.error == ENOTDIR &&
            (flags & DIR_MEMO_MAKE) == 0)
            return 0;
        if (verdict.fault == FS_FAULT_CANNOT_OPEN) {
            char text[256];
            apr_strerror(verdict.error, text, sizeof text);
            report_2(session_report_fn(session), REPORT_ERROR, UPD_ERR_PLACE_FILE, MSG_DIRECTORY,
                     session_report_context(session), dir.c_str(), text);
            return UPD_ERR_PLACE_FILE;
        }
        return refuse_walk(session, module_name, verdict, false);
    }
    if (dir_fd != nullptr) *dir_fd = fd;
    return 0;
}

int session_check_owners(UpdateSession *session, DynString module_name, DynString path,
                         bool program) {
    if (session == nullptr || session->config == nullptr) return UPD_ERR_ARGUMENT;
    if (!program)
        return session_destination_dir(session, module_name, path, DIR_MEMO_MISSING_OK, nullptr,
                                       nullptr);
    // A program is reached as the system would start it, root's and the
    // user's links followed to the file itself; it must be theirs too.
    std::string written(view_of(path));
    TrustDir reached;
    FsVerdict verdict{};
    if (!trust_walk(AT_FDCWD, written.c_str(), FS_RULE_ADMIN,
                    TRUST_WALK_PARENT | TRUST_WALK_FOLLOW_LAST | TRUST_WALK_MISSING_OK, &reached,
                    &verdict))
        return refuse_walk(session, module_name, verdict, true);
    struct stat st {};
    bool foreign = false;
    if (reached.rest >= written.size() && reached.name[0] != '\0' &&
        fstatat(reached.fd, reached.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        foreign = st.st_uid != 0 && st.st_uid != geteuid();
    std::string at;
    if (foreign) {
        char dir[PATH_MAX];
        char proc[64];
        apr_snprintf(proc, sizeof proc, "/proc/self/fd/%d", reached.fd);
        ssize_t got = readlink(proc, dir, sizeof dir - 1);
        at = got > 0 ? std::string(dir, static_cast<size_t>(got)) : std::string(".");
        at += (at == "/" ? "" : "/") + std::string(reached.name);
    }
    close(reached.fd);
    if (!foreign) return 0;
    char user[320];
    report_3(session_report_fn(session), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_FOREIGN_PROGRAM,
             session_report_context(session), dstr_cstr(module_name), at.c_str(),
             trust_user_text(st.st_uid, user, sizeof user));
    return UPD_ERR_UNSAFE_PATH;
}

int session_recheck_destination(UpdateSession *session, DynString module_name, DynString path) {
    return session_destination_dir(session, module_name, path, DIR_MEMO_MISSING_OK, nullptr,
                                   nullptr);
}
