// The download phase: sizes of the dirty files, the walk over modules and
// files, server fail-over per file, reuse, retries and the verification of
// each download (ZIP checksum; unpacking, FILE checksum and signature in
// install mode).
#include "updater/updatelib/UpdateDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <apr_file_info.h>
#include <apr_file_io.h>

#include "foundation/dirmemo.h"
#include "foundation/durable.h"
#include "foundation/helpers.h"
#include "foundation/holders.h"
#include "foundation/xml.h"
#include "platform/checksum.h"
#include "platform/filesig/filesig.h"
#include "updater/updatelib/Decompressor.h"
#include "updater/updatelib/HttpTransport.h"
#include "updater/updatelib/ModuleInfoCache.h"
#include "updater/updatelib/UpdateInfoFiles.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession_int.h"

namespace {

constexpr uint32_t kHostHeader = 1;

using dvx::PoolHolder;
using dvx::Str;
using dvx::view;

int unsafe(UpdateSession *s, const char *text) {
    report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_UNSAFE_PATH,
             session_report_context(s), text);
    return UPD_ERR_UNSAFE_PATH;
}

bool named(const apr_xml_elem *e, InfoName name) {
    return e->name != nullptr && std::strcmp(e->name, info_names[name]) == 0;
}

// The value of an element's first child of that name; NULL when absent.
const char *value_of(const apr_xml_elem *e, InfoName name) {
    return xml_child_attr(e, info_names[name], info_names[INFO_VALUE]);
}

bool is_dirty(const apr_xml_elem *file) {
    const char *mark = xml_attr_value(file, info_names[INFO_IS_DIRTY]);
    return mark != nullptr && std::strcmp(mark, info_names[INFO_TRUE]) == 0;
}

// Leading decimal digits after blanks and a sign, as a signed 32-bit
// number. A negative size counts as 0: it would wrap the 64-bit counters.
uint64_t read_size(const char *text) {
    const char *p = text;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) != 0) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t value = 0;
    while (*p >= '0' && *p <= '9' && value <= INT32_MAX) value = value * 10 + (*p++ - '0');
    if (negative || value > INT32_MAX) return 0;
    return static_cast<uint64_t>(value);
}

// The pause between attempts goes through the session's seam: asking for
// the installed function means putting it straight back.
void pause_seconds(int32_t seconds) {
    if (seconds <= 0) return;
    SessionSleepFn fn = session_set_sleep_fn(nullptr);
    session_set_sleep_fn(fn);
    fn(seconds);
}

int file_callback(UpdateSession *s, int32_t (*fn)(const FileProgress *, void *)) {
    if (fn == nullptr) return 0;
    if (fn(&s->progress, session_report_context(s)) == 0) return 0;
    return session_fail(s, UPD_ERR_CANCELLED, MSG_CANCELLED);
}

// The three file callbacks for a complete copy that is not fetched again.
int account_reuse(UpdateSession *s, DynString url, DynString local_path, uint64_t size) {
    FileProgress &p = s->progress;
    enc_wide_assign(&p.url, url);
    enc_wide_assign(&p.local_path, local_path);
    p.file_bytes_done = 0;
    int status = file_callback(s, s->callbacks->on_file_begin);
    if (status != 0) return status;
    p.file_bytes_done += size;
    p.total_bytes_done += size;
    status = file_callback(s, s->callbacks->on_file_progress);
    if (status != 0) return status;
    ++p.file_index;
    return file_callback(s, s->callbacks->on_file_end);
}

bool file_size_is(DynString path, uint64_t size, apr_pool_t *pool) {
    apr_finfo_t info;
    if (apr_stat(&info, dstr_cstr(path), APR_FINFO_SIZE | APR_FINFO_TYPE, pool) != APR_SUCCESS) {
        return false;
    }
    return info.filetype == APR_REG && static_cast<uint64_t>(info.size) == size;
}

// Executable content and message files carry the embedded signature.
bool needs_signature(DynString path, const unsigned char *head, size_t length) {
    if (session_content_is_executable(head, length)) return true;
    return view(path).find(".dxr") != std::string_view::npos;
}

// As the head, the verdict is kept under a name no document can carry.
constexpr char kRunVerdictAttr[] = "dvx runs";

FileRunVerdict judge_run(const UpdateSession *s, DynString path, const unsigned char *head,
                         size_t length) {
    if (session_content_is_executable(head, length)) return FILE_RUN_PROGRAM;
    if (head == nullptr || length < 2 || head[0] != '#' || head[1] != '!') return FILE_RUN_DATA;
    if (!s->config->signature_check) return FILE_RUN_PROGRAM;
    FileSignatureStatus status = FILESIG_NOT_SIGNED;
    filesig_file_status(path, &status);
    return status == FILESIG_VALID || status == FILESIG_VALID_SECONDARY ? FILE_RUN_PROGRAM
                                                                        : FILE_RUN_UNSIGNED_SCRIPT;
}

void keep_run_verdict(UpdateSession *s, apr_xml_elem *file, FileRunVerdict verdict) {
    if (file == nullptr) return;
    const char text[2] = {static_cast<char>('0' + verdict), '\0'};
    xml_set_attr(file, kRunVerdictAttr, text, s->xml_pool);
}

// A verified download that may run once installed may run from the
// download directory as well (a module program may name it there): it gets
// its execute bit now. Everything else keeps the unpacker's 0600. Should
// the bit not be set, naming the file as a program fails with its own
// message, and installing it does not depend on it.
void allow_to_run(UpdateSession *s, apr_xml_elem *file, DynString unpacked,
                  const unsigned char *head, size_t length) {
    // A verdict kept from an earlier download of the element (from another
    // server) is not this file's.
    FileRunVerdict verdict = judge_run(s, unpacked, head, length);
    keep_run_verdict(s, file, verdict);
    if (verdict != FILE_RUN_PROGRAM) return;
    int fd = open(dstr_cstr(unpacked), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, 0700);
    close(fd);
}

// Where the suffix of a local name starts: its last dot within the file's
// own name, so that a dot in a directory name never sends the unpacked data
// elsewhere. npos for a name without one.
size_t suffix_at(std::string_view name) {
    size_t slash = name.find_last_of("/\\");
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return std::string_view::npos;
    return dot;
}

// Feeds the tap from a file that an earlier unpack of the same download
// made in this run: its digest and first bytes, as the unpack would give
// them. 0, or an errno (the caller unpacks then).
int tap_unpacked_file(DynString path, UnpackTap *tap) {
    int fd = open(dstr_cstr(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int status = fstat(fd, &st) != 0 ? errno : 0;
    if (status == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1))
        status = EEXIST;
    tap->head_length = 0;
    char buffer[65536];
    for (bool first = true; status == 0;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) status = errno;
        if (got <= 0) break;
        if (first) {
            tap->head_length = std::min(sizeof tap->head, static_cast<size_t>(got));
            std::memcpy(tap->head, buffer, tap->head_length);
            first = false;
        }
        if (tap->digest != nullptr &&
            checksum_digest_update(tap->digest, buffer, static_cast<size_t>(got)) != 0)
            status = EIO;
    }
    close(fd);
    return status;
}

// Install mode: unpack beside the download and verify the result.
// local_path is the download's name (the unpacked file takes it without
// its suffix); stored is where the download is on disk. reused: the
// download was already here (another module of this run fetched it).
int verify_unpacked(UpdateSession *s, apr_xml_elem *file, DynString url, DynString local_path,
                    DynString stored, bool reused, apr_pool_t *pool) {
    std::string_view local = view(local_path);
    size_t dot = suffix_at(local);
    if (dot == std::string_view::npos) return session_fail(s, UPD_ERR_NOT_GZIP, MSG_NOT_GZIP);
    Str unpacked(local.substr(0, dot));
    // The size the information file gives for the unpacked data bounds
    // nothing: what deflate can make of the packed bytes does. The download
    // was held to ZIPSIZE; without a number there the file itself tells.
    XferLimit declared = xfer_limit_declared(value_of(file, INFO_ZIPSIZE));
    uint64_t packed_bytes = declared.max_bytes;
    apr_finfo_t packed;
    if (declared.kind == XFER_LIMIT_NONE &&
        apr_stat(&packed, dstr_cstr(stored), APR_FINFO_SIZE, pool) == APR_SUCCESS) {
        packed_bytes = static_cast<uint64_t>(packed.size);
    }
    // The unpacked bytes are hashed, and their first bytes (which tell
    // whether a signature is due) kept, as they are written: the file is
    // not read back. It is written under its own name, in this run's own
    // download directory.
    int32_t algorithm = 0;
    const char *expected = nullptr;
    int checked = checksum_find_record(file, CHECKSUM_TYPE_FILE, &algorithm, &expected);
    dvx::DigestHolder digest;
    if (checked == 0) checked = checksum_digest_create(&digest.ops, algorithm);
    UnpackTap tap{digest.ops, true, {}, 0};
    // A download that another module of this run fetched was unpacked then,
    // from these very bytes: that file is read, not written again, so that
    // what was checked for the other module stays the file it checked.
    int status = -1;
    if (reused && checked == 0) {
        dvx::DigestHolder fresh;
        if (checksum_digest_create(&fresh.ops, algorithm) == 0) {
            UnpackTap again{fresh.ops, true, {}, 0};
            if (tap_unpacked_file(unpacked.s, &again) == 0) {
                std::swap(digest.ops, fresh.ops);
                tap = again;
                tap.digest = digest.ops;
                status = 0;
            }
        }
    }
    if (status != 0) {
        // FILESIZE bounds nothing either, but when it cannot fit into the
        // free space, no server's copy can: the stop is this machine's.
        XferLimit limit = xfer_limit_unpacked(packed_bytes);
        XferLimit stated = xfer_limit_declared(value_of(file, INFO_FILESIZE));
        if (stated.kind == XFER_LIMIT_DECLARED) limit.expected_bytes = stated.max_bytes;
        status = xfer_unpack_tapped(s->unpacker, stored, unpacked.s, limit, &tap);
    }
    if (status != 0) return status;
    // What is checked below is this file: the install takes it only while
    // the name still leads to it.
    session_keep_file_identity(s, file, unpacked.s);
    const unsigned char *head = tap.head;
    const size_t length = tap.head_length;
    status = checked != 0 ? checked : checksum_compare_digest(digest.ops, expected);
    if (status != 0) {
        report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_DOWNLOAD_CHECKSUM,
                 MSG_DOWNLOAD_CHECKSUM, session_report_context(s), unpacked.c());
        return status;
    }
    session_keep_file_head(s, file, head, length);
    if (s->config->signature_check && length > 0 && needs_signature(unpacked.s, head, length))
        status = session_check_signature(unpacked.s, session_report_fn(s),
                                         session_report_context(s), pool);
    if (status == 0) {
        allow_to_run(s, file, unpacked.s, head, length);
        return 0;
    }
    if (status != UPD_ERR_CANCELLED) {
        // The temporary path alone does not tell the administrator which
        // module and which server file to look at.
        const apr_xml_elem *module = file->parent;
        const char *name = module != nullptr ? xml_attr_value(module, info_names[INFO_NAME]) : "";
        report_2(session_report_fn(s), REPORT_ERROR, status, MSG_SIGNATURE_REFUSED,
                 session_report_context(s), dstr_cstr(url), name != nullptr ? name : "");
    }
    return status;
}

// Builds the URL and the confined local path of one file on the selected
// server. 609 (reported) for a name that would leave the temporary directory.
int locate(UpdateSession *s, DynString source, DynString name, DynString suffix, DynString *url,
           DynString *local) {
    const UpdateConfig *c = s->config;
    path_join(url, s->selected_server, c->product_root, source, name, suffix);
    Str root;
    dstr_assign_share(&root.s, c->product_root_path);
    if (dstr_is_empty(root.s)) dstr_assign_cstr(&root.s, "/");
    Str relative;
    path_join_with_sep(&relative.s, root.s, source, name, dstr_empty_block, suffix, '/');
    if (path_confine(local, c->temp_dir, relative.s, PATH_CONFINE_ROOTED) != 0) {
        return unsafe(s, dstr_cstr(relative.s));
    }
    return 0;
}

// A server-supplied SOURCE, NAME or EXT that must stay inside the directory
// it is joined to: no ".." component, no drive, share or device, and an
// extension without separators. A SOURCE of only separators is the root.
bool confined_part(DynString text, bool is_ext) {
    if (!session_path_is_safe(text)) return false;
    std::string_view v = view(text);
    if (is_ext) return v.find_first_of("/\\") == std::string_view::npos;
    if (!v.empty() && v.find_first_not_of("/\\") == std::string_view::npos) return true;
    Str probe;
    return path_confine(&probe.s, dstr_empty_block, text, PATH_CONFINE_ROOTED) == 0;
}

int32_t choice_of_mode(const UpdateSession *s) {
    return s->config->intranet ? s->config->intranet_server_choice
                               : s->config->internet_server_choice;
}

// Runs fn on each information-file root of the tree: the children of ROOT,
// or the root element itself.
template <typename Fn>
int each_info_root(apr_xml_elem *root, Fn fn) {
    if (!named(root, INFO_ROOT)) return fn(root);
    for (apr_xml_elem *info = root->first_child; info != nullptr; info = info->next) {
        int status = fn(info);
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace

// No document can carry an attribute of this name (it holds a blank), so
// only the download step sets it.
constexpr char kFileHeadAttr[] = "dvx head";

void session_keep_file_head(UpdateSession *s, apr_xml_elem *file, const unsigned char *head,
                            size_t length) {
    static const char hex[] = "0123456789abcdef";
    char text[9];
    size_t n = length < 4 ? length : 4;
    for (size_t i = 0; i < n; ++i) {
        text[2 * i] = hex[head[i] >> 4];
        text[2 * i + 1] = hex[head[i] & 15];
    }
    text[2 * n] = '\0';
    xml_set_attr(file, kFileHeadAttr, text, s->xml_pool);
}

// Like the head, an attribute no document can carry.
constexpr char kFileIdentityAttr[] = "dvx file";

std::string identity_text(const struct stat &st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

void session_keep_file_identity(UpdateSession *s, apr_xml_elem *file, DynString path) {
    struct stat st;
    std::string text = lstat(dstr_cstr(path), &st) == 0 && S_ISREG(st.st_mode)
                           ? identity_text(st)
                           : std::string("none");
    xml_set_attr(file, kFileIdentityAttr, text.c_str(), s->xml_pool);
}

int session_open_checked_file(const apr_xml_elem *file, DynString path, int *fd) {
    *fd = -1;
    const char *kept = file != nullptr ? xml_attr_value(file, kFileIdentityAttr) : nullptr;
    if (kept == nullptr) return 0;
    int opened = open(dstr_cstr(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return errno;
    struct stat st;
    if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode) || identity_text(st) != kept) {
        close(opened);
        return ESTALE;
    }
    *fd = opened;
    return 0;
}

bool session_file_head(const apr_xml_elem *file, unsigned char *head, size_t *length) {
    const char *text = file != nullptr ? xml_attr_value(file, kFileHeadAttr) : nullptr;
    if (text == nullptr) return false;
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    size_t n = 0;
    for (; n < 4 && text[2 * n] != '\0' && text[2 * n + 1] != '\0'; ++n)
        head[n] = static_cast<unsigned char>(digit(text[2 * n]) * 16 + digit(text[2 * n + 1]));
    *length = n;
    return true;
}

bool session_kept_run_verdict(const apr_xml_elem *file, FileRunVerdict *verdict) {
    const char *text = file != nullptr ? xml_attr_value(file, kRunVerdictAttr) : nullptr;
    if (text == nullptr || text[0] < '0' || text[0] > '2' || text[1] != '\0') return false;
    *verdict = static_cast<FileRunVerdict>(text[0] - '0');
    return true;
}

FileRunVerdict session_file_run_verdict(UpdateSession *s, apr_xml_elem *file, DynString path,
                                        const unsigned char *head, size_t length) {
    FileRunVerdict verdict = FILE_RUN_DATA;
    if (session_kept_run_verdict(file, &verdict)) return verdict;
    verdict = judge_run(s, path, head, length);
    keep_run_verdict(s, file, verdict);
    return verdict;
}

bool session_content_is_executable(const unsigned char *head, size_t length) {
    if (head == nullptr) return false;
    if (length >= 2 && head[0] == 'M' && head[1] == 'Z') return true;
    if (length >= 4) {
        if (head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
        static const unsigned char kMachO[][4] = {{0xCE, 0xFA, 0xED, 0xFE},
                                                  {0xCA, 0xFE, 0xBA, 0xBE},
                                                  {0xFE, 0xED, 0xFA, 0xCE},
                                                  {0xCF, 0xFA, 0xED, 0xFE}};
        for (const auto &magic : kMachO) {
            if (std::memcmp(head, magic, 4) == 0) return true;
        }
    }
    return false;
}

bool session_path_is_safe(DynString path) {
    std::string_view rest = view(path);
    while (!rest.empty()) {
        size_t cut = rest.find_first_of("/\\");
        if (rest.substr(0, cut) == "..") return false;
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return true;
}

int session_verify_file_checksum(apr_xml_elem *file, DynString path, int32_t type,
                                 apr_pool_t *pool) {
    if (file == nullptr || pool == nullptr) return UPD_ERR_ARGUMENT;
    int32_t algorithm = 0;
    const char *value = nullptr;
    int status = checksum_find_record(file, type, &algorithm, &value);
    if (status != 0) return status;
    return checksum_compare_file(path, value, algorithm, pool);
}

int session_sum_download_size(UpdateSession *s, apr_xml_elem *info_root) {
    if (s == nullptr || info_root == nullptr) return UPD_ERR_ARGUMENT;
    for (apr_xml_elem *m = xml_find_sibling(info_root->first_child, info_names[INFO_MODULE]);
         m != nullptr; m = xml_find_sibling(m->next, info_names[INFO_MODULE])) {
        for (apr_xml_elem *f = xml_find_sibling(m->first_child, info_names[INFO_FILE]);
             f != nullptr; f = xml_find_sibling(f->next, info_names[INFO_FILE])) {
            if (!is_dirty(f)) continue;
            const char *size = value_of(f, INFO_ZIPSIZE);
            if (size == nullptr) return session_fail(s, UPD_ERR_NO_ZIPSIZE, MSG_NO_ZIPSIZE);
            s->progress.total_size += read_size(size);
            ++s->progress.file_count;
        }
    }
    return 0;
}

int session_download_module_files(UpdateSession *s, apr_xml_elem *info_root) {
    if (s == nullptr || info_root == nullptr) return UPD_ERR_ARGUMENT;
    // Only downloads land in this loop, so a directory made stays made.
    DirMemoScope made_dirs(&s->made_dirs, s->object_pool);
    for (apr_xml_elem *m = xml_find_sibling(info_root->first_child, info_names[INFO_MODULE]);
         m != nullptr; m = xml_find_sibling(m->next, info_names[INFO_MODULE])) {
        const char *source = value_of(m, INFO_SOURCE);
        if (source == nullptr ||
            (s->config->install_mode && value_of(m, INFO_DESTINATION) == nullptr)) {
            return session_fail(s, UPD_ERR_MODULE_SOURCE, MSG_MODULE_SOURCE);
        }
        Str source_text{std::string_view(source)};
        if (!confined_part(source_text.s, false)) return unsafe(s, source);
        for (apr_xml_elem *f = xml_find_sibling(m->first_child, info_names[INFO_FILE]);
             f != nullptr; f = xml_find_sibling(f->next, info_names[INFO_FILE])) {
            if (!is_dirty(f)) continue;
            int status = session_download_file(s, f, source_text.s);
            if (status != 0) return status;
        }
        if (xml_attr_value(m, info_names[INFO_NAME]) == nullptr) {
            return session_fail(s, UPD_ERR_MODULE_NAME, MSG_MODULE_NAME);
        }
    }
    return 0;
}

int session_download_file(UpdateSession *s, apr_xml_elem *file, DynString source) {
    if (s == nullptr || file == nullptr || s->config == nullptr) return UPD_ERR_ARGUMENT;
    const char *name_value = value_of(file, INFO_NAME);
    if (name_value == nullptr) return session_fail(s, UPD_ERR_FILE_NAME, MSG_FILE_NAME);
    Str name{std::string_view(name_value)};
    if (!confined_part(name.s, false)) return unsafe(s, name_value);
    const char *ext = value_of(file, INFO_EXT);
    Str suffix;
    if (ext != nullptr) {
        dstr_assign_cstr(&suffix.s, ext);
        if (!confined_part(suffix.s, true)) return unsafe(s, ext);
    } else {
        dstr_assign_share(&suffix.s, s->download_suffix);
    }
    int last = 0;
    for (;;) {
        if (!dstr_is_empty(s->selected_server)) {
            Str url;
            Str local;
            last = locate(s, source, name.s, suffix.s, &url.s, &local.s);
            if (last != 0) return last;
            last = session_download_file_from_server(s, file, url.s, local.s);
            if (last == 0 || last == UPD_ERR_CANCELLED || session_failure_is_local(last))
                return last;
        }
        Str regular;
        int selected = session_select_server(s, &regular.s, &s->peak_list, choice_of_mode(s));
        if (selected == 0) continue;
        if (selected == UPD_ERR_NO_SERVER && last == UPD_ERR_BAD_DOWNLOAD) return last;
        return selected;
    }
}

int session_download_file_from_server(UpdateSession *s, apr_xml_elem *file, DynString url,
                                      DynString local_name) {
    if (s == nullptr || file == nullptr || s->config == nullptr || s->settings == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    const UpdateConfig *c = s->config;
    FileProgress &p = s->progress;
    const char *size_text = value_of(file, INFO_ZIPSIZE);
    if (size_text == nullptr) return session_fail(s, UPD_ERR_FILE_ZIPSIZE, MSG_FILE_ZIPSIZE);
    uint64_t size = read_size(size_text);
    p.file_size = size;
    p.reused = 0;
    p.file_element = file;

    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, s->object_pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
    PoolHolder pool(raw);

    // Any legal file name installs: in install mode, where only the
    // unpacked file keeps the name, a download whose name and suffix do not
    // fit in a directory entry is stored under a shorter one. A mirror's
    // downloads are what it installs, under their own names.
    Str local_path{view(local_name)};
    if (c->install_mode) {
        // The suffix from the name's last dot on stays: the unpacker knows
        // a gzip file by it.
        std::string_view whole = view(local_name);
        size_t dot = suffix_at(whole);
        if (dot == std::string_view::npos) dot = whole.size();
        std::string fitting = fs_fitting_sibling(whole.substr(0, dot), whole.substr(dot));
        if (fitting != whole) dstr_assign_cstr(&local_path.s, fitting.c_str());
    }
    bool reuse = c->reuse_downloads && file_size_is(local_path.s, size, raw);
    if (reuse) p.reused = 1;
    for (int32_t left = c->retries;;) {
        if (reuse) {
            reuse = false;
            int status = session_verify_file_checksum(file, local_path.s, CHECKSUM_TYPE_ZIP, raw);
            if (status == 0) {
                status = account_reuse(s, url, local_path.s, size);
                if (status != 0) return status;
                break;
            }
            report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_DOWNLOAD_CHECKSUM,
                     MSG_DOWNLOAD_CHECKSUM, session_report_context(s), dstr_cstr(local_path.s));
            p.reused = 0;
            report_1(session_report_fn(s), REPORT_ERROR, status, MSG_RETRY,
                     session_report_context(s), dstr_cstr(url));
            pause_seconds(c->retry_timeout);
            continue;
        }
        // A failure before the transfer starts must not count the bytes of
        // an earlier file once more.
        p.file_bytes_done = 0;
        DownloadSizeInfo bound{};
        bound.limit = xfer_limit_declared(size_text);
        int status = session_download_once(s, url, local_path.s, &bound, kHostHeader);
        if (status == UPD_ERR_CANCELLED) return status;
        if (status != 0) {
            p.total_size += p.file_bytes_done;
            if (status == UPD_ERR_CONNECT) return status;
            p.reused = 0;
            if (--left < 0) return status;
            report_1(session_report_fn(s), REPORT_ERROR, status, MSG_RETRY,
                     session_report_context(s), dstr_cstr(url));
            pause_seconds(c->retry_timeout);
            continue;
        }
        p.reused = 0;
        if (session_verify_file_checksum(file, local_path.s, CHECKSUM_TYPE_ZIP, raw) == 0) break;
        // The file will be fetched once more.
        p.total_size += size;
        ++p.file_count;
        report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_DOWNLOAD_CHECKSUM,
                 MSG_DOWNLOAD_CHECKSUM, session_report_context(s), dstr_cstr(local_path.s));
        s->server_rejected = 1;
        dstr_release(&s->selected_server);
        if (--left < 0) return UPD_ERR_BAD_DOWNLOAD;
        report_1(session_report_fn(s), REPORT_ERROR, UPD_ERR_BAD_DOWNLOAD, MSG_RETRY,
                 session_report_context(s), dstr_cstr(url));
        pause_seconds(c->retry_timeout);
    }

    if (!c->install_mode) return 0;
    int status = verify_unpacked(s, file, url, local_name, local_path.s, p.reused != 0, raw);
    if (status != 0 && status != UPD_ERR_CANCELLED) {
        // The next server delivers the file again; keep the total ahead of
        // the bytes done (a reused copy was counted as done as well).
        p.total_size += size;
        ++p.file_count;
    }
    return status;
}

int upd_download(UpdateSession *s, InfoTree **tree) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (s == nullptr || tree == nullptr || s->config == nullptr || s->settings == nullptr ||
        s->callbacks == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    FileProgress &p = s->progress;
    p.last_block_bytes = p.file_bytes_done = p.file_size = p.total_bytes_done = p.total_size =
        p.file_index = p.file_count = 0;
    InfoTree *doc = *tree;
    if (doc == nullptr || doc->root == nullptr || doc->root->name == nullptr ||
        *doc->root->name == '\0') {
        return session_fail(s, UPD_ERR_NO_INFO_TREE, MSG_NO_INFO_TREE);
    }
    int status =
        each_info_root(doc->root, [s](apr_xml_elem *r) { return session_sum_download_size(s, r); });
    if (status != 0) return status;
    return each_info_root(doc->root,
                          [s](apr_xml_elem *r) { return session_download_module_files(s, r); });
}
