// Option binding: reads the command line and the configuration file through the update
// library's option set into the settings and the application part, derives the work
// directories and checks the options a run needs.
#include "updater/binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <apr_file_info.h>
#include <apr_general.h>
#include <apr_strings.h>

#include "dvx_msgids.h"
#include "foundation/holders.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/paths.h"
#include "logging/logcontext.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx::PoolHolder;
using dvx::Str;

// Owns one wide string from the update library and frees it through upd_free_wide_string when the
// holder leaves scope; copying is deleted so that two holders can never free the same pointer.
struct Wide {
    char16_t *p = nullptr;
    Wide() = default;
    Wide(const Wide &) = delete;
    Wide &operator=(const Wide &) = delete;
    ~Wide() { upd_free_wide_string(&p); }
};

// The program works in its own directory by now, so a relative name is read
// there; it is given the full path so that a message about the file names the
// file that was tried, not only the text typed. False without memory.
bool anchor_in_program_dir(const AppData *app, char16_t **path) {
    // Returning true here means no failure, not that the name changed: with no name or no program
    // directory there is nothing to anchor.
    if (*path == nullptr || dstr_is_empty(app->program_dir)) return true;
    DynString text = dstr_empty_block;
    dstr_assign_wide(&text, *path);
    // The name is examined as UTF-8 text; the wide original stays in *path until a joined
    // replacement exists.
    std::string typed(dstr_cstr(text), dstr_length(text));
    dstr_release(&text);
    // A letter followed by a colon, as in "C:x", counts as absolute, like a leading slash or
    // backslash; only names that are none of these get the program directory put in front.
    bool drive =
        typed.size() >= 2 && std::isalpha(static_cast<unsigned char>(typed[0])) && typed[1] == ':';
    if (typed.empty() || typed[0] == '/' || typed[0] == '\\' || drive) return true;
    std::string full(dstr_cstr(app->program_dir), dstr_length(app->program_dir));
    // program_dir is known non-empty here, so back() is valid. Example: directory "/opt/up" and
    // typed "conf/a.cfg" give "/opt/up/conf/a.cfg"; a directory already ending in '/' gets no
    // second one.
    if (full.back() != '/') full.push_back('/');
    full += typed;
    char16_t *joined = nullptr;
    // On a failed conversion *path still holds the typed name and the caller reports lack of
    // memory.
    if (enc_utf8_to_wide(&joined, full.c_str()) != 0) return false;
    // The old string is freed only after its replacement exists, so *path never points at freed
    // memory.
    upd_free_wide_string(path);
    *path = joined;
    return true;
}

// Lets unique_ptr release an option set through upd_options_destroy, which takes the address of
// the pointer.
struct OptionSetDeleter {
    void operator()(UpdateOptionSet *set) const { upd_options_destroy(&set); }
};
using OptionSetHolder = std::unique_ptr<UpdateOptionSet, OptionSetDeleter>;

// Owns a name/value map and destroys it on scope exit, but only when map_new filled the pointer.
struct MapHolder {
    NameValueMap *map = nullptr;
    ~MapHolder() {
        if (map != nullptr) map_destroy(&map);
    }
};

// How a text option's value is stored.
enum TextKind {
    TEXT_AS_GIVEN,
    TEXT_PATH,       // backslashes become the native separator
    TEXT_DIRECTORY,  // as TEXT_PATH, without trailing separators
};

// Rewrites in place, so "a\b\c" reads "a/b/c"; the length is unchanged and nothing is reallocated.
void to_native_separators(char16_t *text) {
    if (text == nullptr) return;
    for (char16_t *p = text; *p != 0; ++p) {
        if (*p == u'\\') *p = u'/';
    }
}

// A lone separator names the root and stays.
void strip_trailing_separators(char16_t *text) {
    if (text == nullptr) return;
    // Example: "/tmp//" becomes "/tmp", while "/" stays "/" because the loop stops at length 1.
    size_t n = 0;
    while (text[n] != 0) ++n;
    while (n > 1 && text[n - 1] == u'/') text[--n] = 0;
}

// Separators are converted before trailing ones are stripped, so "C:\dir\" ends as "C:/dir".
void apply_kind(char16_t *text, TextKind kind) {
    if (kind == TEXT_AS_GIVEN) return;
    to_native_separators(text);
    if (kind == TEXT_DIRECTORY) strip_trailing_separators(text);
}

// The first of the names that was given, main name first: 0 with *slot
// replaced, UPD_OPTION_ABSENT, or the query's failure.
int get_text(const UpdateOptionSet *set, std::initializer_list<const char *> names, int sources,
             char16_t **slot, TextKind kind) {
    // Names are tried in list order, so when a main name and an alias are both set the main name
    // wins.
    for (const char *name : names) {
        int rc = upd_options_get_string(set, name, slot, sources);
        if (rc == UPD_OPTION_ABSENT) continue;
        // Only a successful read is normalised; the slot may still be NULL after success, which
        // both helpers accept.
        if (rc == UPD_OK) apply_kind(*slot, kind);
        // Any code other than UPD_OPTION_ABSENT stops the search, so an error from the main name
        // is not hidden by an alias.
        return rc;
    }
    return UPD_OPTION_ABSENT;
}

// As get_text into a UTF-8 string; an empty value empties it.
int get_text_utf8(const UpdateOptionSet *set, std::initializer_list<const char *> names,
                  int sources, DynString *out, TextKind kind) {
    // The holder frees the wide value on every return path below.
    Wide value;
    int rc = get_text(set, names, sources, &value.p, kind);
    if (rc != UPD_OK) return rc;
    // A successful read may leave the value NULL; the output is then released rather than left
    // holding an earlier value.
    if (value.p == nullptr) {
        dstr_release(out);
        return UPD_OK;
    }
    return dstr_assign_wide(out, value.p) == 0 ? UPD_OK : UPD_ERR_MEMORY;
}

// Same name order as get_text, returning the code of the first name that is not absent; *value is
// only meaningful when that code is UPD_OK.
int get_int(const UpdateOptionSet *set, std::initializer_list<const char *> names, int sources,
            int32_t *value) {
    for (const char *name : names) {
        int rc = upd_options_get_int(set, name, value, sources);
        if (rc != UPD_OPTION_ABSENT) return rc;
    }
    return UPD_OPTION_ABSENT;
}

// True as soon as one name reports set; any other result from the query, an error included, counts
// as not set.
bool is_set(const UpdateOptionSet *set, std::initializer_list<const char *> names, int sources) {
    for (const char *name : names) {
        if (upd_options_is_set(set, name, sources) == UPD_OK) return true;
    }
    return false;
}

// A wide copy of a UTF-8 string into a settings slot (an empty text too).
int set_wide(char16_t **slot, DynString text) {
    char16_t *copy = nullptr;
    // A NULL copy after a zero return counts as lack of memory too, so the slot is only ever
    // replaced by a real string.
    if (enc_str_to_wide(&copy, text) != 0 || copy == nullptr) return UPD_ERR_MEMORY;
    // The previous value is freed only after the copy succeeded; on failure the slot keeps its old
    // string.
    upd_free_wide_string(slot);
    *slot = copy;
    return UPD_OK;
}

// The UTF-8 copy of a settings string; NULL empties it.
int copy_utf8(DynString *out, const char16_t *text) {
    if (text == nullptr) {
        dstr_release(out);
        return UPD_OK;
    }
    return dstr_assign_wide(out, text) == 0 ? UPD_OK : UPD_ERR_MEMORY;
}

// NULL and "" are both treated as not given by the checks that use this.
bool wide_empty(const char16_t *text) {
    return text == nullptr || *text == 0;
}

// The member pointer lets one loop read every text option straight into its own UpdateSettings
// field.
struct TextOption {
    std::initializer_list<const char *> names;
    char16_t *UpdateSettings::*field;
    TextKind kind;
};

// In the order of the command-line table; aliases after their main name.
const TextOption kTextOptions[] = {
    {{"install-dir", "install-path"}, &UpdateSettings::install_dir, TEXT_DIRECTORY},
    {{"temp-dir"}, &UpdateSettings::temp_dir, TEXT_DIRECTORY},
    {{"backup-dir"}, &UpdateSettings::backup_dir, TEXT_DIRECTORY},
    {{"cache-dir"}, &UpdateSettings::cache_dir, TEXT_DIRECTORY},
    {{"master-file", "masteridx"}, &UpdateSettings::master_file, TEXT_AS_GIVEN},
    {{"local-master-file"}, &UpdateSettings::local_master_file, TEXT_PATH},
    {{"peak-handling-srvs"}, &UpdateSettings::peak_servers, TEXT_AS_GIVEN},
    {{"update-modules-list"}, &UpdateSettings::update_modules, TEXT_AS_GIVEN},
    {{"internet-srvs", "defaultsrv"}, &UpdateSettings::internet_servers, TEXT_AS_GIVEN},
    {{"product-file", "productfile"}, &UpdateSettings::product_file, TEXT_AS_GIVEN},
    {{"intranet-srvs", "url", "priorityservers"}, &UpdateSettings::intranet_servers, TEXT_AS_GIVEN},
    {{"product-info-file", "productinfofile"}, &UpdateSettings::product_info_file, TEXT_AS_GIVEN},
    {{"local-product-info-file"}, &UpdateSettings::local_product_info_file, TEXT_AS_GIVEN},
    {{"product-root", "productroot"}, &UpdateSettings::product_root, TEXT_AS_GIVEN},
    {{"cert-path"}, &UpdateSettings::cert_path, TEXT_AS_GIVEN},
    {{"crl-path"}, &UpdateSettings::crl_path, TEXT_AS_GIVEN},
    {{"user-agent", "useragent"}, &UpdateSettings::user_agent, TEXT_AS_GIVEN},
    {{"proxy-host", "proxy-server"}, &UpdateSettings::proxy_host, TEXT_AS_GIVEN},
    {{"proxy-username"}, &UpdateSettings::proxy_username, TEXT_AS_GIVEN},
    {{"proxy-password", "proxy-userpass"}, &UpdateSettings::proxy_password, TEXT_AS_GIVEN},
    {{"username", "share-username"}, &UpdateSettings::username, TEXT_AS_GIVEN},
    {{"password", "share-userpass"}, &UpdateSettings::password, TEXT_AS_GIVEN},
};

// Negative values make no sense for any of these and are stored as 0,
// except where a value above 0 is the only meaningful one: there any other
// is refused, naming what to use.
struct IntOption {
    // The first name is the one named in a refusal message.
    std::initializer_list<const char *> names;
    int32_t UpdateSettings::*field;
    const char *above_zero = nullptr;  // the hint of the refusal; NULL: stored as 0
};
// Only ext-program-timeout carries a hint, so it is the one entry refused at 0 or below; for the
// others a value below 0 is stored as 0 and 0 itself is kept.
const IntOption kIntOptions[] = {
    {{"ipv4-peak-server-limit"}, &UpdateSettings::ipv4_peak_limit},
    {{"ipv6-peak-server-limit"}, &UpdateSettings::ipv6_peak_limit},
    // A module program that is not waited for could fail, or still be
    // changing the installation, after the run was reported a success.
    {{"ext-program-timeout"}, &UpdateSettings::ext_program_timeout, "a number of seconds above 0"},
    {{"proxy-port"}, &UpdateSettings::proxy_port},
    {{"retries"}, &UpdateSettings::retries},
    {{"retry-timeout", "timeout"}, &UpdateSettings::retry_timeout},
    {{"connect-timeout"}, &UpdateSettings::connect_timeout},
    {{"receive-timeout"}, &UpdateSettings::receive_timeout},
};

// value is what the byte becomes when any of the names is given.
struct FlagOption {
    // The byte is written, not toggled, so naming an option twice or through two aliases gives the
    // same result.
    std::initializer_list<const char *> names;
    uint8_t UpdateSettings::*field;
    uint8_t value;
};
// The four "no-" options clear their byte instead of setting it; a flag given in neither source
// leaves the field's earlier value.
const FlagOption kFlagOptions[] = {
    {{"skip-master-file", "ignoremasteridx"}, &UpdateSettings::skip_master_file, 1},
    {{"depend"}, &UpdateSettings::depend, 1},
    {{"no-selfupdate", "skip-selfupdate", "skipselfupdate"}, &UpdateSettings::no_selfupdate, 1},
    {{"no-signature-check"}, &UpdateSettings::signature_check, 0},
    {{"signature-info-check"}, &UpdateSettings::signature_info_check, 1},
    {{"check-if-update-available"}, &UpdateSettings::check_only, 1},
    {{"skip-file-hash-comparison"}, &UpdateSettings::skip_file_hash, 1},
    {{"ignore-srvs-list", "productfileignoreserverlist"}, &UpdateSettings::ignore_server_list, 1},
    {{"intranet"}, &UpdateSettings::intranet, 1},
    {{"no-host-check"}, &UpdateSettings::host_check, 0},
    {{"no-cert-verify"}, &UpdateSettings::cert_verify, 0},
    {{"system-proxy", "usesystemproxysettings"}, &UpdateSettings::use_system_proxy, 1},
    {{"no-dns-resolve"}, &UpdateSettings::dns_resolve, 0},
};

// text is compared with the given value without regard to case.
struct EnumChoice {
    const char *text;
    int32_t value;
};
// Each enum option has a single name, with no aliases.
struct EnumOption {
    const char *name;
    int32_t UpdateSettings::*field;
    std::initializer_list<EnumChoice> choices;
    int result;              // for a value outside the list
    void (*log_rejected)();  // the ERROR message for such a value
};
// The first choice whose text matches is stored, so each text is listed once; a value not in the
// list leaves the field unchanged.
const EnumOption kEnumOptions[] = {
    {"internet-protocol",
     &UpdateSettings::ip_version,
     {{"auto", 0}, {"ipv4", 1}, {"ipv6", 2}},
     UPD_ERR_PROTOCOL_VALUE,
     [] {
         log_message0(nullptr, 0, LOG_LEVEL_ERROR, UPD_ERR_PROTOCOL_VALUE, MSG_APP_BAD_IP_VERSION);
     }},
    {"module-update-mode",
     &UpdateSettings::module_update_mode,
     {{"higher", 0}, {"equal_or_higher", 1}},
     UPD_ERR_ARGUMENT,
     [] {
         // This one uses the general invalid-setting message with UPD_ERR_ARGUMENT and names the
         // accepted values in its text.
         log_message2(nullptr, 0, LOG_LEVEL_ERROR, UPD_ERR_ARGUMENT, MSG_APP_SETTING_INVALID,
                      "module-update-mode", "higher or equal_or_higher");
     }},
    {"cert-verify-policy",
     &UpdateSettings::cert_verify_policy,
     {{"auto", 0}, {"ca-pinning", 1}, {"pubkey-pinning", 2}},
     UPD_ERR_CERT_POLICY_VALUE,
     [] {
         log_message0(nullptr, 0, LOG_LEVEL_ERROR, UPD_ERR_CERT_POLICY_VALUE,
                      MSG_APP_BAD_CERT_POLICY);
     }},
    // "ntlm" is no longer offered on its own and falls back to "any".
    {"update-auth-type",
     &UpdateSettings::auth_type,
     {{"basic", 1}, {"digest", 2}, {"ntlm", 4}, {"any", 4}},
     UPD_ERR_AUTH_VALUE,
     [] { log_message0(nullptr, 0, LOG_LEVEL_ERROR, UPD_ERR_AUTH_VALUE, MSG_APP_BAD_AUTH_TYPE); }},
};

// 0 when absent or accepted; else the option's code after its message.
int bind_enum(const UpdateOptionSet *set, const EnumOption &option, int sources,
              UpdateSettings *settings) {
    Str value;
    int rc = get_text_utf8(set, {option.name}, sources, &value.s, TEXT_AS_GIVEN);
    // An absent option leaves the field as it was and is not an error.
    if (rc == UPD_OPTION_ABSENT) return UPD_OK;
    // A query or memory failure is passed on without a message.
    if (rc != UPD_OK) return rc;
    for (const EnumChoice &choice : option.choices) {
        // dstr_equals_nocase_cstr gives 0 on a match, so "IPv6" matches "ipv6" and stores 2.
        if (dstr_equals_nocase_cstr(value.s, choice.text) == 0) {
            settings->*option.field = choice.value;
            return UPD_OK;
        }
    }
    // The field stays unchanged; the message comes first, then the option's own code.
    option.log_rejected();
    return option.result;
}

// Removes one double quote at each end where there is one.
void strip_quotes(DynString *line) {
    // Example: "\"a=b\"" becomes "a=b", "\"a=b" loses only its leading quote, and a lone "\"" is
    // emptied by the first step so the second sees length 0.
    size_t n = dstr_length(*line);
    if (n > 0 && dstr_char_at(*line, n - 1) == '"') dstr_truncate(line, n - 1);
    if (dstr_length(*line) > 0 && dstr_char_at(*line, 0) == '"') dstr_erase(line, 0, 1);
}

// Formats into a growing string before printing, so it returns the byte count written, or -1 with
// nothing printed when formatting fails.
int print_stdout(const char *format, ...) {
    Str text;
    va_list args;
    va_start(args, format);
    bool ok = dstr_vformat(&text.s, format, args);
    va_end(args);
    if (!ok) return -1;
    std::fputs(dstr_cstr(text.s), stdout);
    return static_cast<int>(dstr_length(text.s));
}

// The option set prints normal output, such as help, to stdout and errors through
// log_error_printf.
const UpdateOptionPrinters kPrinters = {print_stdout, log_error_printf};
const uint8_t kNoLibraryTable = 0;

// Exits with status 0: the option set is destroyed, stdout flushed so printed text is not lost,
// logging shut down and the binding cleaned up; it never returns, so callers need no path after
// it.
[[noreturn]] void end_process(AppContext *context, OptionSetHolder *set) {
    set->reset();
    std::fflush(stdout);
    log_shutdown(log_global_context());
    app_binding_cleanup(context);
    std::exit(0);
}

// The program path, its directory and the argument text, when app_init has
// not filled them: the option set computes them from the same argv.
int adopt_program_values(AppData *app, const UpdateOptionSet *set) {
    // Each value is taken only while empty, so anything app_init already stored wins.
    if (dstr_is_empty(app->program_path) &&
        !dstr_assign_copy(&app->program_path, set->program_path))
        return UPD_ERR_MEMORY;
    if (dstr_is_empty(app->arguments) && !dstr_assign_copy(&app->arguments, set->argument_text))
        return UPD_ERR_MEMORY;
    // The directory is the program path with its last component stripped using the native
    // separator.
    if (dstr_is_empty(app->program_dir) && !dstr_is_empty(app->program_path)) {
        if (!dstr_assign_copy(&app->program_dir, app->program_path)) return UPD_ERR_MEMORY;
        path_strip_last_component(&app->program_dir, PATH_NATIVE_SEP);
    }
    return UPD_OK;
}

// Every file that cert-path names must be there before anything is fetched:
// a missing bundle would otherwise fail each HTTPS transfer, retry by retry,
// with a message that hides which setting is wrong. Pins ("sha256//...")
// name no file, and without certificate checks the setting is not used.
int check_cert_path(const UpdateSettings *s) {
    // With certificate checks off or no cert-path there is nothing to verify.
    if (s->cert_verify == 0 || wide_empty(s->cert_path)) return 0;
    Str list;
    if (dstr_assign_wide(&list.s, s->cert_path) != 0) return UPD_ERR_MEMORY;
    // The list is split at ';': "a.pem;;sha256//X;b.pem" checks a.pem, then b.pem, skipping the
    // empty entry and the pin.
    std::string_view rest(dstr_cstr(list.s), dstr_length(list.s));
    while (!rest.empty()) {
        const size_t cut = rest.find(';');
        const std::string entry(rest.substr(0, cut));
        // After the last entry rest becomes empty, which ends the loop.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (entry.empty() || entry.rfind("sha256//", 0) == 0) continue;
        // Opened without blocking, so that a pipe in its place cannot hold
        // the start up.
        int fd = open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // errno is saved at once, before later calls can overwrite it.
        int error = fd < 0 ? errno : 0;
        struct stat st {};
        // fstat on the open descriptor inspects the very file that was opened, not a name looked
        // up again.
        if (fd >= 0 && fstat(fd, &st) != 0) error = errno;
        // The descriptor is closed before any message or return, so no path leaks it.
        if (fd >= 0) close(fd);
        char why[256];
        // A failed open or fstat gives the system's error text, an opened non-regular file such as
        // a directory or pipe gives a fixed text, and a regular file moves on to the next entry.
        if (error != 0) {
            apr_strerror(error, why, sizeof why);
        } else if (!S_ISREG(st.st_mode)) {
            apr_cpystrn(why, "it is not a regular file", sizeof why);
        } else {
            continue;
        }
        // Only the first unusable file is reported; the check stops there.
        log_message2(nullptr, 0, LOG_LEVEL_ERROR, APP_ERR_REQUIRED_OPTION,
                     MSG_APP_CERT_FILE_UNUSABLE, entry.c_str(), why);
        return APP_ERR_REQUIRED_OPTION;
    }
    return 0;
}

}  // namespace

// Reads every value of a repeatable option, joined by newlines, as "name=value" lines into map; an
// absent option is success with the map unchanged.
int app_bind_pair_option(const UpdateOptionSet *set, const char *name, int sources,
                         NameValueMap *map) {
    Wide joined;
    int rc = upd_options_get_multi(set, name, &joined.p, sources);
    if (rc == UPD_OPTION_ABSENT) return UPD_OK;
    Str text;
    // A NULL joined value leaves text empty, so the loop below does nothing.
    if (rc == UPD_OK && joined.p != nullptr && dstr_assign_wide(&text.s, joined.p) != 0)
        rc = UPD_ERR_MEMORY;
    // Only module-install-path values are paths and get native separators.
    const bool paths = name != nullptr && std::strcmp(name, "module-install-path") == 0;
    size_t start = 0;
    // The loop stops at the first failure, and a failing query skips it entirely while its code
    // still reaches the message below.
    while (rc == UPD_OK && start < dstr_length(text.s)) {
        size_t end = dstr_find_char(text.s, start, '\n');
        // The last line need not end with a newline.
        if (end == DSTR_NPOS) end = dstr_length(text.s);
        Str line;
        line.s = dstr_mid(text.s, start, end - start);
        // Example: "a=1\n\nb=2" yields "a=1", an empty line that is skipped, and "b=2".
        start = end + 1;
        if (dstr_is_empty(line.s)) continue;
        strip_quotes(&line.s);
        size_t eq = dstr_find_char(line.s, 0, '=');
        // A line without '=', with '=' first (no name) or '=' last (no value) fails the whole
        // option: both "x=" and "=1" are refused.
        if (eq == DSTR_NPOS || eq == 0 || eq + 1 >= dstr_length(line.s)) {
            rc = UPD_ERR_ARGUMENT;
            break;
        }
        Str pair_name, value;
        pair_name.s = dstr_left(line.s, eq);
        // Only the first '=' splits, so "k=a=b" gives name "k" and value "a=b".
        value.s = dstr_mid(line.s, eq + 1, DSTR_NPOS);
        if (paths) path_set_separators(&value.s, PATH_NATIVE_SEP);
        // The insert's code becomes rc, so a failing insert ends the loop.
        rc = map_set(map, pair_name.s, value.s, false, false);
    }
    // One message naming the option covers every failure: the query, a malformed line or the map.
    if (rc != UPD_OK) log_message1(nullptr, 0, LOG_LEVEL_ERROR, rc, MSG_MAIL_SETTING_MISSING, name);
    return rc;
}

int app_bind_update_options(AppContext *context, const UpdateOptionSet *set, int sources,
                            NameValueMap *variables, NameValueMap *install_paths) {
    if (context == nullptr || set == nullptr) return UPD_ERR_ARGUMENT;
    UpdateSettings *s = &context->settings;
    // From the first string on, the settings must release what they hold.
    s->flags |= UPD_SETTINGS_OWNS_STRINGS;
    int result = UPD_OK;

    // mirror first: the two options below depend on it.
    const bool mirror = is_set(set, {"mirror"}, sources);
    // An install_mode of 0 is what app_derive_directories later reads as mirror mode.
    if (mirror) s->install_mode = 0;
    const bool force = is_set(set, {"force-update"}, sources);
    const bool no_version_check = is_set(set, {"no-version-check"}, sources);
    // Example: mirror with force-update sets force_update to 1 and version_check to 0; without
    // mirror, force-update sets force_update alone.
    if (mirror && (force || no_version_check)) {
        s->force_update = 1;
        s->version_check = 0;
    } else {
        if (force) s->force_update = 1;
        if (no_version_check) s->version_check = 0;
    }

    // A failing text option records its code but the loop goes on, so every option is read and the
    // last failure is returned.
    for (const TextOption &option : kTextOptions) {
        int rc = get_text(set, option.names, sources, &(s->*option.field), option.kind);
        if (rc != UPD_OK && rc != UPD_OPTION_ABSENT) result = rc;
    }
    for (const IntOption &option : kIntOptions) {
        int32_t value = 0;
        // Any result other than UPD_OK skips the option and leaves its field as it was.
        if (get_int(set, option.names, sources, &value) != UPD_OK) continue;
        // Example: ext-program-timeout 0 is refused and logged with the field unchanged, while
        // retries -3 is stored as 0.
        if (option.above_zero != nullptr && value <= 0) {
            log_message2(nullptr, 0, LOG_LEVEL_ERROR, UPD_ERR_ARGUMENT, MSG_APP_SETTING_INVALID,
                         *option.names.begin(), option.above_zero);
            result = UPD_ERR_ARGUMENT;
            continue;
        }
        s->*option.field = value < 0 ? 0 : value;
    }
    for (const FlagOption &option : kFlagOptions) {
        if (is_set(set, option.names, sources)) s->*option.field = option.value;
    }
    for (const EnumOption &option : kEnumOptions) {
        int rc = bind_enum(set, option, sources, s);
        if (rc != UPD_OK) result = rc;
    }

    // Pair options are read only when every earlier option bound, and module-install-path only
    // after add-var-pair succeeded.
    if (result == UPD_OK) {
        result = app_bind_pair_option(set, "add-var-pair", sources, variables);
        if (result == UPD_OK)
            result = app_bind_pair_option(set, "module-install-path", sources, install_paths);
    }
    // selfupdate-settings-file is read whatever happened before, and its failure replaces an
    // earlier result.
    int rc = get_text(set, {"selfupdate-settings-file"}, sources, &s->selfupdate_settings_file,
                      TEXT_PATH);
    if (rc != UPD_OK && rc != UPD_OPTION_ABSENT) result = rc;
    return result;
}

int app_bind_app_options(AppContext *context, const UpdateOptionSet *set, int sources) {
    if (context == nullptr || set == nullptr) return UPD_ERR_ARGUMENT;
    AppData *app = &context->app;
    int result = UPD_OK;
    // Absent options are not failures; a later failure overwrites an earlier code and binding
    // continues.
    auto keep = [&result](int rc) {
        if (rc != UPD_OK && rc != UPD_OPTION_ABSENT) result = rc;
    };

    keep(get_text_utf8(set, {"update-dir"}, sources, &app->update_dir, TEXT_DIRECTORY));
    keep(get_text_utf8(set, {"log-template"}, sources, &app->log_template, TEXT_AS_GIVEN));
    keep(get_text_utf8(set, {"log", "log-file"}, sources, &app->log_file, TEXT_PATH));

    const struct {
        const char *name;
        uint8_t AppData::*field;
    } flags[] = {
        {"log-append", &AppData::log_append},
        {"log-rotate", &AppData::log_rotate},
        {"auth-method", &AppData::auth_method},
        {"show-progress", &AppData::show_progress},
        {"xvdf-merge", &AppData::xvdf_merge},
        {"xvdf-always-merge", &AppData::xvdf_always_merge},
        {"selfupdate-same-rc", &AppData::selfupdate_same_rc},
    };
    for (const auto &flag : flags) {
        // These flags can only be set to 1 here, never cleared.
        if (is_set(set, {flag.name}, sources)) app->*flag.field = 1;
    }

    int32_t value = 0;
    if (get_int(set, {"log-file-size"}, sources, &value) == UPD_OK)
        app->log_file_size = value > 0 ? value : 0;
    const struct {
        const char *name;
        int32_t AppData::*field;
    } numbers[] = {
        {"smtp-timeout", &AppData::smtp_timeout},
        {"smtp-port", &AppData::smtp_port},
    };
    for (const auto &number : numbers) {
        // value is reused between options but only read after a successful get_int.
        if (get_int(set, {number.name}, sources, &value) == UPD_OK)
            app->*number.field = value < 0 ? 0 : value;
    }
    // A value the mail rule does not know would only come to light at the
    // end of the run, as a mail that never comes: refused at the start.
    if (get_int(set, {"notify-when"}, sources, &value) == UPD_OK) {
        // An out-of-range value is logged and recorded while notify_when keeps its earlier value;
        // binding continues.
        if (value < 0 || value > 3) {
            log_message2(nullptr, 0, LOG_LEVEL_ERROR, UPD_ERR_ARGUMENT, MSG_APP_SETTING_INVALID,
                         "notify-when", "0, 1, 2 or 3");
            result = UPD_ERR_ARGUMENT;
        } else {
            app->notify_when = value;
        }
    }

    const struct {
        const char *name;
        DynString AppData::*field;
    } texts[] = {
        {"smtp-server", &AppData::smtp_server},
        {"smtp-user", &AppData::smtp_user},
        {"smtp-password", &AppData::smtp_password},
        {"mailer", &AppData::mailer},
        {"sendmail-path", &AppData::sendmail_path},
        {"sendmail-arguments", &AppData::sendmail_arguments},
        {"email-to", &AppData::email_to},
        {"email-from", &AppData::email_from},
        {"email-footer", &AppData::email_footer},
        {"product-name-file", &AppData::product_name_file},
    };
    for (const auto &text : texts) {
        // Each text goes into its AppData string as UTF-8; an empty value empties the string.
        keep(get_text_utf8(set, {text.name}, sources, &(app->*text.field), TEXT_AS_GIVEN));
    }
    return result;
}

// Must run after both bind functions: copies the work directories from the settings into AppData
// as UTF-8, fills defaults and writes derived paths back. Each step runs even after a failure; the
// last failure is returned.
int app_derive_directories(AppContext *context) {
    if (context == nullptr) return UPD_ERR_ARGUMENT;
    UpdateSettings *s = &context->settings;
    AppData *app = &context->app;
    int rc = UPD_OK;
    auto keep = [&rc](int status) {
        if (status != UPD_OK) rc = status;
    };

    // In merge mode without an install directory, the program's directory is used.
    if (app->xvdf_merge != 0 && wide_empty(s->install_dir))
        keep(set_wide(&s->install_dir, app->program_dir));

    keep(copy_utf8(&app->install_dir, s->install_dir));
    keep(copy_utf8(&app->temp_dir, s->temp_dir));
    keep(copy_utf8(&app->backup_dir, s->backup_dir));
    keep(copy_utf8(&app->cache_dir, s->cache_dir));
    keep(copy_utf8(&app->product_file, s->product_file));
    keep(copy_utf8(&app->product_info_file, s->product_info_file));
    keep(copy_utf8(&app->local_product_info_file, s->local_product_info_file));
    keep(copy_utf8(&app->master_file, s->master_file));
    keep(copy_utf8(&app->local_master_file, s->local_master_file));
    // install_mode 0, as set by the mirror option, marks mirror mode.
    app->mirror = s->install_mode == 0 ? 1 : 0;

    Str name;
    dstr_assign_cstr(&name.s, APP_PRETEST_DIR_NAME);
    // The pretest directory always sits under the install directory, named APP_PRETEST_DIR_NAME.
    path_join(&app->pretest_dir, app->install_dir, name.s, dstr_empty_block, dstr_empty_block,
              dstr_empty_block);
    keep(set_wide(&s->pretest_dir, app->pretest_dir));

    // An earlier run's directory of this form is reused; on failure the bare
    // template name is kept and the session reports it when it cannot be made.
    Str temp;
    // The base is temp-dir when given, else the program directory.
    if (!dstr_assign_copy(&temp.s, dstr_is_empty(app->temp_dir) ? app->program_dir : app->temp_dir))
        keep(UPD_ERR_MEMORY);
    fs_unique_temp_name(&temp.s, APP_TEMP_DIR_PREFIX);
    // The unique name replaces the given temp directory, then goes wide into the settings so both
    // hold the same path.
    dstr_assign_share(&app->temp_dir, temp.s);
    keep(set_wide(&s->temp_dir, app->temp_dir));

    Str backup;
    dstr_assign_cstr(&name.s, APP_BACKUP_DIR_NAME);
    // The backup name is always appended, to backup-dir when given, else to the install directory;
    // a given backup-dir is never used as it stands.
    path_join(&backup.s, dstr_is_empty(app->backup_dir) ? app->install_dir : app->backup_dir,
              name.s, dstr_empty_block, dstr_empty_block, dstr_empty_block);
    dstr_assign_share(&app->backup_dir, backup.s);
    keep(set_wide(&s->backup_dir, app->backup_dir));

    // A given cache-dir is kept as is and already sits in the settings; only the default is
    // derived and copied back.
    if (dstr_is_empty(app->cache_dir)) {
        dstr_assign_cstr(&name.s, APP_CACHE_DIR_NAME);
        path_join(&app->cache_dir, app->install_dir, name.s, dstr_empty_block, dstr_empty_block,
                  dstr_empty_block);
        keep(set_wide(&s->cache_dir, app->cache_dir));
    }

    // update-dir defaults to the install directory.
    if (dstr_is_empty(app->update_dir)) dstr_assign_share(&app->update_dir, app->install_dir);
    return rc;
}

// Returns at the first problem, each logged: install-dir, master-file, module install paths, the
// server options of the chosen mode, then cert-path files.
int app_check_required_options(AppContext *context) {
    if (context == nullptr) return UPD_ERR_ARGUMENT;
    const UpdateSettings *s = &context->settings;
    auto missing = [](const char *name) {
        log_message1(nullptr, 0, LOG_LEVEL_ERROR, APP_ERR_REQUIRED_OPTION, MSG_MAIL_SETTING_MISSING,
                     name);
        return APP_ERR_REQUIRED_OPTION;
    };

    if (wide_empty(s->install_dir)) return missing("install-dir");
    // master-file may be missing only when skip-master-file was given.
    if (wide_empty(s->master_file) && s->skip_master_file == 0) return missing("master-file");

    if (s->module_install_paths != nullptr) {
        apr_pool_t *raw = nullptr;
        // A child pool for directory creation, freed by PoolHolder on every return.
        if (apr_pool_create(&raw, context->app.pool) != APR_SUCCESS) return UPD_ERR_MEMORY;
        PoolHolder pool(raw);
        // The array ends at the entry whose name is NULL.
        for (const WidePair *pair = s->module_install_paths; pair->name != nullptr; ++pair) {
            if (wide_empty(pair->value)) return missing("module-install-path");
            Str path;
            if (dstr_assign_wide(&path.s, pair->value) != 0) return UPD_ERR_MEMORY;
            int status =
                apr_dir_make_recursive(dstr_cstr(path.s), APR_FPROT_OS_DEFAULT, pool.get());
            // An existing path that is not a directory is reported as ENOTDIR.
            if (status == APR_SUCCESS && !path_is_dir(path.s)) status = ENOTDIR;
            if (status != APR_SUCCESS) {
                char text[256];
                apr_strerror(status, text, sizeof(text));
                log_message2(nullptr, 0, LOG_LEVEL_ERROR, status, MSG_DIRECTORY, dstr_cstr(path.s),
                             text);
                // The message carries the APR status, but the caller gets APP_ERR_REQUIRED_OPTION.
                return APP_ERR_REQUIRED_OPTION;
            }
        }
    }

    // Intranet mode needs three options; otherwise internet servers and a product file.
    if (s->intranet != 0) {
        if (wide_empty(s->intranet_servers)) return missing("intranet-srvs");
        if (wide_empty(s->product_info_file)) return missing("product-info-file");
        if (wide_empty(s->product_root)) return missing("product-root");
    } else {
        if (wide_empty(s->internet_servers)) return missing("internet-srvs");
        if (wide_empty(s->product_file)) return missing("product-file");
    }
    return check_cert_path(s);
}

int app_process_options(AppContext *context, int argc, const char *const *argv) {
    if (context == nullptr || argv == nullptr) return UPD_ERR_ARGUMENT;
    UpdateSettings *s = &context->settings;
    AppData *app = &context->app;

    UpdateOptionSet *raw_set = nullptr;
    // One option set holds both the command-line and the configuration-file tables.
    int rc = upd_options_create(&raw_set, upd_command_line_options, upd_config_file_options,
                                &kPrinters, &kNoLibraryTable);
    if (rc != UPD_OK) return rc;
    OptionSetHolder set(raw_set);
    const UpdateOptionSet *opts = set.get();

    rc = upd_options_parse_command_line(set.get(), argc, argv);
    // Help has already been printed; the process ends with status 0.
    if (rc == UPD_HELP_SHOWN) end_process(context, &set);
    if (rc != UPD_OK) return rc;

    const int cmd = UPD_OPT_SOURCE_COMMAND_LINE;
    // version, quiet, no-config and config are honoured only on the command line.
    if (upd_options_is_set(opts, "version", cmd) == UPD_OK) {
        print_stdout("update library version : %ls\n", upd_version());
        print_stdout("dorvinax version : %s\n", APP_PROGRAM_VERSION);
        end_process(context, &set);
    }
    if (upd_options_is_set(opts, "quiet", cmd) == UPD_OK) app->quiet = 1;

    // Runs before the config name is anchored, since anchoring needs program_dir.
    rc = adopt_program_values(app, opts);
    if (rc != UPD_OK) return rc;

    // Only command-line values count until a configuration file has been read.
    int sources = cmd;
    if (upd_options_is_set(opts, "no-config", cmd) != UPD_OK) {
        Wide path;
        rc = get_text(opts, {"config", "config-file"}, cmd, &path.p, TEXT_PATH);
        if (rc != UPD_OK && rc != UPD_OPTION_ABSENT) return rc;
        // A config option with an empty value falls back to the default file.
        if (path.p == nullptr && enc_utf8_to_wide(&path.p, APP_DEFAULT_CONFIG_FILE) != 0)
            return UPD_ERR_MEMORY;
        if (!anchor_in_program_dir(app, &path.p)) return UPD_ERR_MEMORY;
        rc = upd_options_read_config_file(set.get(), path.p);
        // A configuration file that cannot be read, the default one included, stops the run.
        if (rc != UPD_OK) return rc;
        // config_file records the full path that was read.
        if (dstr_assign_wide(&app->config_file, path.p) != 0) return UPD_ERR_MEMORY;
        sources = UPD_OPT_SOURCE_ALL;
    }
    // Set with no-config too: the question was settled either way.
    app->config_checked = 1;

    int result = UPD_OK;
    MapHolder variables, install_paths;
    // A failure here is only logged; the variables map stays NULL and its conversion below is
    // skipped.
    if (map_new(&variables.map, app->pool) != 0) log_error_printf("Can not init p_variables\n");
    int map_rc = map_new(&install_paths.map, app->pool);
    // Without the install-paths map no update option is bound and the failure is returned.
    if (map_rc != 0) {
        log_error_printf("Can not init module install paths map\n");
        result = map_rc;
    } else {
        result = app_bind_update_options(context, opts, sources, variables.map, install_paths.map);
        if (result == UPD_OK && variables.map != nullptr)
            result = enc_wide_pairs_from_map(&s->variables, variables.map);
        if (result == UPD_OK)
            result = enc_wide_pairs_from_map(&s->module_install_paths, install_paths.map);
    }

    // Whatever happened, the settings hold their own copies from here on.
    s->flags |= UPD_SETTINGS_OWNS_STRINGS;
    // The program path is copied even when binding failed.
    rc = set_wide(&s->program_path, app->program_path);
    // A self-update starts the new updater with these same arguments, each
    // as it came: never turned into text and split again.
    if (rc == UPD_OK && argc > 1) rc = upd_set_argv(&s->relaunch_argv, argc - 1, argv + 1);
    // An earlier binding failure is kept over one from these copies.
    if (result == UPD_OK) result = rc;

    // App options bind only after update options succeed; directories come last because they read
    // both.
    if (result == UPD_OK) result = app_bind_app_options(context, opts, sources);
    if (result == UPD_OK) result = app_derive_directories(context);
    return result;
}
