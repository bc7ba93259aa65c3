// The updater's option tables and the option set that parses the command line and the
// configuration file over them and answers queries by option name.
#include "updater/updatelib/UpdateOptions.h"

#include <array>
#include <cstddef>
#include <memory>

#include <apr_pools.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/status.h"
#include "foundation/holders.h"
#include "options/options_int.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx::PoolHolder;

// Builds a text-only row: it has no names and no value type, and only its help text is shown. In
// each_library_row, the heading text also decides which group the rows after it belong to.
constexpr OptionRow heading(const char *text) {
    return {OPT_KIND_TEXT, nullptr, nullptr, text, OPT_TYPE_NONE, 0, nullptr};
}
// Builds a value-less option row. Any flag bits given, such as kHidden or OPT_HELP, are copied
// into the row unchanged.
constexpr OptionRow flag(const char *short_name, const char *long_name, const char *help,
                         int32_t flags = 0) {
    return {OPT_KIND_FLAG, short_name, long_name, help, OPT_TYPE_NONE, flags, nullptr};
}
// Builds a string-valued option row, which upd_options_get_string reads back.
constexpr OptionRow text(const char *short_name, const char *long_name, const char *help,
                         int32_t flags = 0) {
    return {OPT_KIND_VALUE, short_name, long_name, help, OPT_TYPE_STRING, flags, nullptr};
}
// Builds a list-valued row with a long name only. Each occurrence adds a value, and
// upd_options_get_multi joins them.
constexpr OptionRow list(const char *long_name, const char *help) {
    return {OPT_KIND_VALUE, nullptr, long_name, help, OPT_TYPE_LIST, 0, nullptr};
}
// Builds an integer-valued row with a long name only, which upd_options_get_int reads back.
constexpr OptionRow number(const char *long_name, const char *help, int32_t flags = 0) {
    return {OPT_KIND_VALUE, nullptr, long_name, help, OPT_TYPE_INT, flags, nullptr};
}
// Builds the terminator row. Every loop over a table here stops at OPT_KIND_END, so each table
// must end with one.
constexpr OptionRow end_row() {
    return {OPT_KIND_END, nullptr, nullptr, nullptr, OPT_TYPE_NONE, 0, nullptr};
}

// Short alias for the hidden-row flag, used throughout the tables below.
constexpr int32_t kHidden = OPT_HIDDEN;

}  // namespace

// The configuration-file table starts after the first UPD_COMMAND_LINE_ONLY_ROWS
// rows, so those must stay the rows that have no place in a file.
constexpr OptionRow upd_command_line_options[] = {
    heading("\nInfo :  The parameter names are not case sensitive."),
    heading("\nCommand Line :"),
    text("c", "config", "Configuration file. Default value: dorvinax.conf"),
    text(nullptr, "config-file", "Configuration file (compat)", kHidden),
    flag(nullptr, "no-config", "Do not read any configuration file"),
    flag("q", "quiet", "If is present, the updater will not log messages on screen"),
    flag("v", "version", "Print the version and exit"),
    flag("h", "help", "Print this help and exit", OPT_HELP),

    heading("\nGeneral :"),
    text("l", "log", "Log file"),
    text(nullptr, "log-file", "Log file (compat)", kHidden),
    flag(nullptr, "log-append", "Append to the log file"),
    flag(nullptr, "log-rotate", "Rotate the log file"),
    text(nullptr, "log-template", "Log line template"),
    number("log-file-size",
           "Size in bytes at which a log file is rotated (the last 9 are kept). Default value: 0, "
           "no limit"),
    flag(nullptr, "show-progress", "Show the download progress"),
    text(nullptr, "product-name-file",
         "Product-name file. Contains the product name that will be present in the user-agent "
         "string. Default value: productname.dat"),

    heading("\nUpdate :"),
    flag("m", "mirror", "Mirror mode"),
    text("i", "install-dir", "Install dir"),
    text(nullptr, "install-path", "Install dir (compat)", kHidden),
    text("t", "temp-dir", "Temp dir"),
    text("b", "backup-dir", "Backup dir"),
    text(nullptr, "update-dir", "Update dir"),
    text(nullptr, "cache-dir", "Cache dir"),
    text(nullptr, "master-file", "Master file"),
    text(nullptr, "masteridx", "Master file (compat)", kHidden),
    text(nullptr, "local-master-file",
         "Full path to a local master file to be used instead the one from the install "
         "directory"),
    flag(nullptr, "skip-master-file", "Skip the master file check"),
    flag(nullptr, "ignoremasteridx", "Skip the master file check (compat)", kHidden),
    list("add-var-pair", "Variable pair: name=value"),
    list("module-install-path", "Module install path: module=path"),
    text(nullptr, "peak-handling-srvs", "Peak handling servers"),
    number("ipv4-peak-server-limit",
           "Ipv4 peak server limit (ignored when --no-dns-resolve is activated)"),
    number("ipv6-peak-server-limit",
           "Ipv6 peak server limit (ignored when --no-dns-resolve is activated)"),
    text(nullptr, "internet-protocol", "Internet protocol: auto, ipv4, ipv6"),
    flag(nullptr, "depend", "If is present, the updater will use the old depend functionality"),
    number("ext-program-timeout",
           "Time limit of a module program in seconds, above 0. Default value: 1800"),
    flag(nullptr, "no-selfupdate",
         "Internally used. No more selfupdate (because selfupdate already has taken place)",
         kHidden),
    flag(nullptr, "skip-selfupdate", "Skip selfupdate"),
    flag(nullptr, "skipselfupdate", "Skip selfupdate (compat)", kHidden),
    text(nullptr, "selfupdate-settings-file", "Selfupdate settings file", kHidden),
    flag(nullptr, "no-deltaupdate", "Do not use delta update. Obsolete, this option is ignored"),
    flag(nullptr, "no-version-check",
         "Do not use file version check on mirror mode. Check only file checksum.", kHidden),
    flag(nullptr, "no-signature-check", "Do not check file signatures"),
    flag(nullptr, "signature-info-check",
         "Check if the info files are signed with Orvek signature"),
    flag(nullptr, "signature-info-ssl-check",
         "Check if the info files are signed with OpenSSL signature (option valid only on Linux "
         "and macOS platforms)"),
    flag(nullptr, "check-if-update-available", "Check if an update is available"),
    text(nullptr, "update-modules-list", "Modules to update"),
    text(nullptr, "module-update-mode",
         "Update the modules which have online version higher or equal or higher than local "
         "version. Accepted modes: higher, equal_or_higher",
         kHidden),
    flag(nullptr, "skip-file-hash-comparison", "Skip file hash comparison", kHidden),
    flag(nullptr, "ignore-srvs-list", "Ignore the servers list"),
    flag(nullptr, "productfileignoreserverlist", "Ignore the servers list (compat)", kHidden),
    flag(nullptr, "force-update",
         "Bring all modules to the same state as they are on the update server"),
    flag(nullptr, "xvdf-merge", "Only merge xvdf files, no update will be performed", kHidden),
    flag(nullptr, "xvdf-always-merge", "Always merge xvdf files"),

    heading("\nInternet update :"),
    text(nullptr, "internet-srvs",
         "Internet update servers (for local directories, only absolute paths are accepted)"),
    text(nullptr, "defaultsrv",
         "Internet update servers (for local directories, only absolute paths are accepted) "
         "(compat)",
         kHidden),
    text(nullptr, "product-file", "Product file"),
    text(nullptr, "productfile", "Product file (compat)", kHidden),
    text(nullptr, "intranet-srvs", "Intranet update servers", kHidden),
    text(nullptr, "url", "Intranet update servers (compat)", kHidden),
    text(nullptr, "priorityservers", "Intranet update servers (compat)", kHidden),
    text(nullptr, "product-info-file", "Product info file", kHidden),
    text(nullptr, "productinfofile", "Product info file (compat)", kHidden),
    text(nullptr, "local-product-info-file", "Local product info file", kHidden),
    text(nullptr, "product-root", "Product root", kHidden),
    text(nullptr, "productroot", "Product root (compat)", kHidden),
    flag(nullptr, "intranet", "Intranet mode", kHidden),
    text(nullptr, "cert-path",
         "Certificates, separated by ';'. For the policies auto and ca-pinning: paths of CA "
         "certificate bundles. For pubkey-pinning: certificate paths, or 'sha256//' followed by "
         "the SHA256 hash in base64 of a certificate's public key"),
    text(nullptr, "crl-path", "Certificate revocation list file"),
    flag(nullptr, "no-host-check", "Do not verify the HTTPS server host name"),
    text(nullptr, "cert-verify-policy",
         "Policy by which the server certificate is verified: auto (system-wide certificate "
         "store + certificate bundle specified in '--cert-path'), ca-pinning (certificate "
         "bundle only, specified in '--cert-path'), pubkey-pinning (certificate paths or the "
         "SHA256 hashes in base64 of the certificates' public keys, specified in "
         "'--cert-path'). Default value: auto"),
    flag(nullptr, "no-cert-verify",
         "Disable the HTTPS server certificate validation. Warning: This makes the "
         "communication insecure!"),

    heading("\nNetwork :"),
    text(nullptr, "user-agent", "User agent"),
    text(nullptr, "useragent", "User agent (compat)", kHidden),
    flag(nullptr, "system-proxy", "Use the system proxy settings"),
    flag(nullptr, "usesystemproxysettings", "Use the system proxy settings (compat)", kHidden),
    text(nullptr, "proxy-host", "Proxy host"),
    text(nullptr, "proxy-server", "Proxy host (compat)", kHidden),
    number("proxy-port", "Proxy port"),
    text(nullptr, "proxy-username", "Proxy username"),
    text(nullptr, "proxy-password", "Proxy password"),
    text(nullptr, "proxy-userpass", "Proxy password (compat)", kHidden),
    text(nullptr, "username", "Username"),
    text(nullptr, "share-username", "Username (compat)", kHidden),
    text(nullptr, "password", "Password"),
    text(nullptr, "share-userpass", "Password (compat)", kHidden),
    text(nullptr, "update-auth-type",
         "Authentication type: basic, digest, ntlm, any. Option 'ntlm' is deprecated and will "
         "fallback to 'any'"),
    number("retries", "Retries"),
    number("retry-timeout", "Retry timeout"),
    number("timeout", "Retry timeout (compat)", kHidden),
    number("connect-timeout", "Connect timeout"),
    number("receive-timeout", "Receive timeout"),
    flag(nullptr, "no-dns-resolve", "Do not resolve the server names"),

    heading("\nSmtp :"),
    text(nullptr, "smtp-server", "Smtp server"),
    number("smtp-port", "Smtp port"),
    text(nullptr, "smtp-user", "Smtp user"),
    text(nullptr, "smtp-password", "Smtp password"),
    text(nullptr, "mailer", "Mailer"),
    text(nullptr, "sendmail-path", "Absolute and secured path of a valid 'sendmail' binary"),
    text(nullptr, "sendmail-arguments", "Sendmail arguments"),
    number("smtp-timeout", "Smtp timeout"),
    number("notify-when",
           "Notify when: 0 = never, 1 = at every update, 2 = only for unsuccessful updates, 3 = "
           "only for successful updates"),
    flag(nullptr, "auth-method", "Smtp authentication"),
    text(nullptr, "email-to", "Email to"),
    text(nullptr, "email-from", "Email from"),
    text(nullptr, "email-footer", "Email footer"),
    flag(nullptr, "selfupdate-same-rc", "Selfupdate keeps the return code", kHidden),
    end_row(),
};

// Points into the same array rather than a copy, and shares its end row. With 8 command-line-only
// rows (the two headings, config, config-file, no-config, quiet, version and help), the file table
// begins at the "\nGeneral :" heading.
const OptionRow *const upd_config_file_options =
    upd_command_line_options + UPD_COMMAND_LINE_ONLY_ROWS;

namespace {

// A string equality test usable at compile time, so the library table can be built as a constant.
// Two nulls compare equal, and one null against text compares unequal.
constexpr bool same(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

// Options of the groups below that only the application binds.
constexpr const char *kApplicationOnly[] = {"update-dir", "xvdf-merge", "xvdf-always-merge"};

// The library's rows are taken from the command-line table, so that a name,
// kind or help text is written once: version and help, then the Update,
// Internet update and Network groups without the application's own options.
template <typename Visit>
constexpr void each_library_row(Visit visit) {
    // First pass: version and help are visited first. They sit in the command-line group, which
    // the second pass never enters.
    for (const OptionRow *r = upd_command_line_options; r->kind != OPT_KIND_END; ++r)
        if (same(r->long_name, "version") || same(r->long_name, "help")) visit(*r);
    // Tracks whether the rows since the last heading belong to a library group. It stays false
    // until the first matching heading is seen.
    bool in_group = false;
    for (const OptionRow *r = upd_command_line_options; r->kind != OPT_KIND_END; ++r) {
        // Every heading resets the state. So a non-library heading such as "\nGeneral :" or
        // "\nSmtp :" ends a library group, and its rows are dropped along with the heading itself.
        if (r->kind == OPT_KIND_TEXT) {
            in_group = same(r->help_text, "\nUpdate :") ||
                       same(r->help_text, "\nInternet update :") ||
                       same(r->help_text, "\nNetwork :");
            // A library group's heading is copied too, so the library's usage text keeps its
            // section titles.
            if (in_group) visit(*r);
            continue;
        }
        // A row is excluded when its long name matches any kApplicationOnly entry, even inside a
        // library group.
        bool application = false;
        for (const char *name : kApplicationOnly)
            application = application || same(r->long_name, name);
        // Rows outside the three groups are skipped. This includes hidden compat rows of other
        // groups such as config-file.
        if (in_group && !application) visit(*r);
    }
}

// Runs the same visit once without storing anything, only to count rows. That count fixes the
// array size at compile time, so both passes must visit exactly the same rows.
constexpr size_t library_row_count() {
    size_t n = 0;
    each_library_row([&n](const OptionRow &) { ++n; });
    return n;
}

// Copies the visited rows into an array with one spare slot for the end row. The array is sized
// from library_row_count(), so n ends exactly at the last index.
constexpr auto make_library_table() {
    std::array<OptionRow, library_row_count() + 1> table{};
    size_t n = 0;
    each_library_row([&](const OptionRow &r) {
        table[n] = r;
        // Skipping the self-update is the application's business.
        if (same(r.long_name, "skip-selfupdate")) table[n].flags |= OPT_HIDDEN;
        ++n;
    });
    // n equals library_row_count() here, which is the spare slot reserved for the terminator.
    table[n] = end_row();
    return table;
}

// Computed entirely at compile time. Any mismatch between the counting pass and the filling pass
// would therefore fail the build rather than overrun at run time.
constexpr auto kLibraryTable = make_library_table();

}  // namespace

// Exposes the constant table as a pointer to its first row. The table has static storage, so this
// pointer stays valid for the whole program.
const OptionRow *const upd_library_options = kLibraryTable.data();

namespace {

// The byte is read through the caller's pointer. A null pointer, or a zero byte, means the library
// table is left out.
bool library_table_on(const UpdateOptionSet *set) {
    return set->library_table_flag != nullptr && *set->library_table_flag != 0;
}

// Gives null when the set has no printers record, so callers need no separate check.
OptPrintFn usage_printer(const UpdateOptionSet *set) {
    return set->printers != nullptr ? set->printers->usage : nullptr;
}

// Gives null in the same way as usage_printer when no printers record was given.
OptPrintFn error_printer(const UpdateOptionSet *set) {
    return set->printers != nullptr ? set->printers->error : nullptr;
}

// The pager would wait for a key in the middle of an unattended run.
bool load_tables(OptionParser *parser, const OptionRow *table, bool with_library) {
    // The pager flag is cleared before any table is loaded, so no usage or error output of this
    // parser waits for input.
    opt_parser_clear_flags(parser, OPTP_PAGER);
    if (opt_parser_load_table(parser, table) != 0) return false;
    // The library table is loaded into the same parser after the caller's table, so both
    // vocabularies are parsed together. A failure in either load returns false.
    return !with_library || opt_parser_load_table(parser, upd_library_options) == 0;
}

// The parsers of the selected sources in the order their values apply: the
// configuration file first, so that the command line has the last word.
int selected_parsers(const UpdateOptionSet *set, int sources, const OptionParser *out[2]) {
    // Fills at most two entries, so callers pass a two-element array. A sources mask with neither
    // bit set gives 0, and every query then reports the option absent.
    int n = 0;
    if (sources & UPD_OPT_SOURCE_CONFIG_FILE) out[n++] = &set->config_file.parser;
    if (sources & UPD_OPT_SOURCE_COMMAND_LINE) out[n++] = &set->command_line;
    return n;
}

// Replaces the slot's content with the UTF-16 form of text; NULL for an empty text.
int store_wide(char16_t **slot, DynString text) {
    // The wide copy is made before the old content is freed. A failed conversion therefore returns
    // UPD_ERR_MEMORY with *slot untouched, and an empty text leaves wide null.
    char16_t *wide = nullptr;
    if (!dstr_is_empty(text) && enc_str_to_wide(&wide, text) != 0) return UPD_ERR_MEMORY;
    upd_free_wide_string(slot);
    *slot = wide;
    return UPD_OK;
}

}  // namespace

int upd_options_create(UpdateOptionSet **set, const OptionRow *command_line_table,
                       const OptionRow *config_table, const UpdateOptionPrinters *printers,
                       const uint8_t *library_table_flag) {
    // Checks run in a fixed order: the initialization state first, then the required pointers.
    // Printers and the flag pointer may be null.
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (set == nullptr || command_line_table == nullptr || config_table == nullptr) {
        return UPD_ERR_ARGUMENT;
    }
    apr_pool_t *raw = nullptr;
    // The pool has no parent, so it is owned by the set alone.
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return UPD_ERR_MEMORY;
    // PoolHolder keeps the pool until release(), so every early return below also frees the pool
    // and the record in it.
    PoolHolder pool(raw);
    // apr_pcalloc zero-fills the record, so any field not assigned below starts as null or zero.
    auto *s = static_cast<UpdateOptionSet *>(apr_pcalloc(raw, sizeof(UpdateOptionSet)));
    if (s == nullptr) return UPD_ERR_MEMORY;
    s->command_line_table = command_line_table;
    s->config_table = config_table;
    s->printers = printers;
    s->library_table_flag = library_table_flag;
    // The strings start as the empty block, not null. This lets upd_options_destroy release them
    // even when no command line was parsed.
    s->program_path = dstr_empty_block;
    s->argument_text = dstr_empty_block;
    s->pool = raw;
    // The flag is read once here. Changing the caller's byte later does not change which tables
    // are loaded, although library_table_on is consulted again when parsing the command line.
    bool with_library = library_table_on(s);

    // Each later failure tears down, in reverse order, only the parsers already set up. The holder
    // then frees the pool.
    if (opt_parser_init(&s->command_line) != 0) return UPD_ERR_OPTION_SET;
    if (!load_tables(&s->command_line, command_line_table, with_library)) {
        opt_parser_destroy(&s->command_line);
        return UPD_ERR_OPTION_SET;
    }
    if (cfg_parser_init(&s->config_file, dstr_empty_block) != 0) {
        opt_parser_destroy(&s->command_line);
        return UPD_ERR_OPTION_SET;
    }
    if (!load_tables(&s->config_file.parser, config_table, with_library)) {
        cfg_parser_destroy(&s->config_file);
        opt_parser_destroy(&s->command_line);
        return UPD_ERR_OPTION_SET;
    }
    *set = s;
    // Ownership of the pool passes to the set; upd_options_destroy frees it.
    pool.release();
    return UPD_OK;
}

int upd_options_parse_command_line(UpdateOptionSet *set, int argc, const char *const *argv) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    // A positive argc requires argv, and every entry must be non-null. All of this is checked
    // before any field of the set is touched.
    if (set == nullptr || argc < 0 || (argc > 0 && argv == nullptr)) return UPD_ERR_ARGUMENT;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) return UPD_ERR_ARGUMENT;
    }

    // The old program path is released only after the new one has been obtained.
    DynString path = fs_module_path();
    dstr_release(&set->program_path);
    set->program_path = path;
    dvx::Str arguments;
    // argv[0] is skipped. For example, argc 3 with "prog", "-q", "x" builds ` "-q" "x"`.
    for (int i = 1; i < argc; ++i) {
        if (!dstr_append_cstr(&arguments.s, " \"") || !dstr_append_cstr(&arguments.s, argv[i]) ||
            !dstr_append_cstr(&arguments.s, "\"")) {
            // At this point program_path has already been replaced, but argument_text still holds
            // its previous value.
            return UPD_ERR_MEMORY;
        }
    }
    dstr_assign_share(&set->argument_text, arguments.s);

    // A second call parses its own arguments, not those of the first as well.
    opt_parser_truncate_args(&set->command_line, 0);
    // On failure here the parser keeps no arguments, because they were truncated just before.
    if (opt_parser_set_args(&set->command_line, argc, argv) != 0) return UPD_ERR_MEMORY;
    int status = opt_parser_parse(&set->command_line);
    // FND_ERR_HELP is the parser's help signal, not a parsing failure. The usage is printed and
    // UPD_HELP_SHOWN is returned.
    if (status == FND_ERR_HELP) {
        opt_parser_print_usage(&set->command_line, usage_printer(set));
        return UPD_HELP_SHOWN;
    }
    if (status != 0) {
        opt_parser_print_errors(&set->command_line, error_printer(set));
        return UPD_ERR_COMMAND_LINE;
    }
    // The version option is only answered here when the library table is loaded. Otherwise the
    // caller checks for it after a 0 return.
    if (library_table_on(set) && opt_is_set(&set->command_line, "version")) {
        dvx::Str version;
        OptPrintFn print = usage_printer(set);
        // If the wide version text cannot be converted, or there is no usage printer, nothing is
        // printed but UPD_VERSION_SHOWN is still returned.
        if (dstr_assign_wide(&version.s, upd_version()) == 0 && print != nullptr) {
            print("update library version : %s\n", dstr_cstr(version.s));
        }
        return UPD_VERSION_SHOWN;
    }
    return UPD_OK;
}

int upd_options_read_config_file(UpdateOptionSet *set, const char16_t *path) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (set == nullptr || path == nullptr) return UPD_ERR_ARGUMENT;
    dvx::Str narrow;
    // The UTF-16 path is converted to the narrow form the configuration parser takes. A conversion
    // failure returns before the parser's path is changed.
    if (dstr_assign_wide(&narrow.s, path) != 0) return UPD_ERR_MEMORY;
    cfg_parser_set_path(&set->config_file, narrow.s);
    int status = cfg_parser_parse(&set->config_file);
    // Only the library table puts a help option into the file's vocabulary;
    // asking for the usage from a file fails nothing.
    if (status == 0 || status == FND_ERR_HELP) return UPD_OK;
    // A file that could not be read leaves no values of an earlier read behind.
    opt_parser_reset_values(&set->config_file.parser);
    opt_parser_print_errors(&set->config_file.parser, error_printer(set));
    // A file refused for who could have changed it or what lies on its way
    // is no mistake in its options.
    return status == EACCES ? UPD_ERR_UNSAFE_PATH : UPD_ERR_CONFIG_FILE;
}

int upd_options_get_int(const UpdateOptionSet *set, const char *name, int32_t *value, int sources) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (set == nullptr || name == nullptr || value == nullptr) return UPD_ERR_ARGUMENT;
    const OptionParser *parsers[2];
    int n = selected_parsers(set, sources, parsers);
    bool found = false;
    int32_t result = 0;
    // Parsers are visited in selected_parsers order and each hit overwrites result. For example,
    // retries 3 in the file and 5 on the command line gives 5.
    for (int i = 0; i < n; ++i) {
        int32_t v = 0;
        if (opt_get_int(parsers[i], name, &v)) {
            result = v;
            found = true;
        }
    }
    // *value is written only when some source had the option; otherwise the caller's value is left
    // unchanged.
    if (!found) return UPD_OPTION_ABSENT;
    *value = result;
    return UPD_OK;
}

int upd_options_get_string(const UpdateOptionSet *set, const char *name, char16_t **slot,
                           int sources) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (set == nullptr || name == nullptr || slot == nullptr) return UPD_ERR_ARGUMENT;
    const OptionParser *parsers[2];
    int n = selected_parsers(set, sources, parsers);
    bool found = false;
    dvx::Str value;
    for (int i = 0; i < n; ++i) {
        // Every source is queried into the same string, file first, so the command line's value is
        // the one converted.
        if (opt_get_string(parsers[i], name, &value.s)) found = true;
    }
    if (!found) return UPD_OPTION_ABSENT;
    // A value found but empty leaves *slot null, with a 0 result.
    return store_wide(slot, value.s);
}

int upd_options_get_multi(const UpdateOptionSet *set, const char *name, char16_t **slot,
                          int sources) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (set == nullptr || name == nullptr || slot == nullptr) return UPD_ERR_ARGUMENT;
    const OptionParser *parsers[2];
    int n = selected_parsers(set, sources, parsers);
    bool found = false;
    dvx::Str joined;
    for (int i = 0; i < n; ++i) {
        StrArray *values = nullptr;
        // Sources that lack the option are skipped. The values of all sources that have it are
        // concatenated rather than overridden.
        if (!opt_get_list(parsers[i], name, &values)) continue;
        found = true;
        // A null list counts as empty. The option is still found, and an empty result leaves *slot
        // null.
        size_t count = values != nullptr ? arr_count(values) : 0;
        for (size_t k = 0; k < count; ++k) {
            // Borrowed: the parser's list keeps its reference.
            auto value = static_cast<DynString>(arr_get(values, k));
            // Each value ends with "\n". For example, file a=1 and command line b=2 give
            // "a=1\nb=2\n".
            if (!dstr_append_str(&joined.s, value) || !dstr_append_cstr(&joined.s, "\n")) {
                return UPD_ERR_MEMORY;
            }
        }
    }
    if (!found) return UPD_OPTION_ABSENT;
    return store_wide(slot, joined.s);
}

int upd_options_is_set(const UpdateOptionSet *set, const char *name, int sources) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (set == nullptr || name == nullptr) return UPD_ERR_ARGUMENT;
    const OptionParser *parsers[2];
    int n = selected_parsers(set, sources, parsers);
    for (int i = 0; i < n; ++i) {
        // The first source that has the option answers. Unlike the value queries, source order
        // does not matter here.
        if (opt_is_set(parsers[i], name)) return UPD_OK;
    }
    return UPD_OPTION_ABSENT;
}

int upd_options_destroy(UpdateOptionSet **set) {
    if (!upd_is_initialized()) return UPD_ERR_NOT_INITIALIZED;
    if (set == nullptr || *set == nullptr) return UPD_ERR_ARGUMENT;
    UpdateOptionSet *s = *set;
    // The parsers and strings are destroyed before the pool, because the record holding them lives
    // in that pool.
    cfg_parser_destroy(&s->config_file);
    opt_parser_destroy(&s->command_line);
    dstr_release(&s->program_path);
    dstr_release(&s->argument_text);
    // After this point s is freed memory, so only the caller's pointer may still be touched.
    apr_pool_destroy(s->pool);
    *set = nullptr;
    return UPD_OK;
}
