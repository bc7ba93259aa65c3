// The user agent: the facts about the installation and the system, and the string
// built from them.
#include "updater/useragent.h"

#include <pwd.h>
#include <unistd.h>

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dvx_msgids.h"
#include "foundation/holders.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "logging/logcontext.h"
#include "logging/msgcat.h"
#include "platform/checksum.h"
#include "platform/fileversion.h"
#include "sys/fs.h"
#include "platform/winversion.h"
#include "updater/app_context.h"
#include "updater/useragent_int.h"

// Sorted by code in ascending byte order. useragent_country_name binary-searches this table, so an
// entry out of order would make codes near it unfindable.
const CountryName useragent_countries[] = {
    {"AD", "Andorra"},
    {"AE", "United Arab Emirates"},
    {"AF", "Afghanistan"},
    {"AG", "Antigua and Barbuda"},
    {"AI", "Anguilla"},
    {"AL", "Albania"},
    {"AM", "Armenia"},
    {"AO", "Angola"},
    {"AQ", "Antarctica"},
    {"AR", "Argentina"},
    {"AS", "American Samoa"},
    {"AT", "Austria"},
    {"AU", "Australia"},
    {"AW", "Aruba"},
    {"AX", "Aland Islands"},
    {"AZ", "Azerbaijan"},
    {"BA", "Bosnia and Herzegovina"},
    {"BB", "Barbados"},
    {"BD", "Bangladesh"},
    {"BE", "Belgium"},
    {"BF", "Burkina Faso"},
    {"BG", "Bulgaria"},
    {"BH", "Bahrain"},
    {"BI", "Burundi"},
    {"BJ", "Benin"},
    {"BL", "Saint Barthelemy"},
    {"BM", "Bermuda"},
    {"BN", "Brunei Darussalam"},
    {"BO", "Bolivia"},
    {"BQ", "Bonaire, Sint Eustatius and Saba"},
    {"BR", "Brazil"},
    {"BS", "Bahamas"},
    {"BT", "Bhutan"},
    {"BV", "Bouvet Island"},
    {"BW", "Botswana"},
    {"BY", "Belarus"},
    {"BZ", "Belize"},
    {"CA", "Canada"},
    {"CC", "Cocos (Keeling) Islands"},
    {"CD", "Congo, The Democratic Republic of the"},
    {"CF", "Central African Republic"},
    {"CG", "Congo"},
    {"CH", "Switzerland"},
    {"CI", "Cote d'Ivoire"},
    {"CK", "Cook Islands"},
    {"CL", "Chile"},
    {"CM", "Cameroon"},
    {"CN", "China"},
    {"CO", "Colombia"},
    {"CR", "Costa Rica"},
    {"CU", "Cuba"},
    {"CV", "Cabo Verde"},
    {"CW", "Curacao"},
    {"CX", "Christmas Island"},
    {"CY", "Cyprus"},
    {"CZ", "Czechia"},
    {"DE", "Germany"},
    {"DJ", "Djibouti"},
    {"DK", "Denmark"},
    {"DM", "Dominica"},
    {"DO", "Dominican Republic"},
    {"DZ", "Algeria"},
    {"EC", "Ecuador"},
    {"EE", "Estonia"},
    {"EG", "Egypt"},
    {"EH", "Western Sahara"},
    {"ER", "Eritrea"},
    {"ES", "Spain"},
    {"ET", "Ethiopia"},
    {"FI", "Finland"},
    {"FJ", "Fiji"},
    {"FK", "Falkland Islands (Malvinas)"},
    {"FM", "Micronesia, Federated States of"},
    {"FO", "Faroe Islands"},
    {"FR", "France"},
    {"GA", "Gabon"},
    {"GB", "United Kingdom"},
    {"GD", "Grenada"},
    {"GE", "Georgia"},
    {"GF", "French Guiana"},
    {"GG", "Guernsey"},
    {"GH", "Ghana"},
    {"GI", "Gibraltar"},
    {"GL", "Greenland"},
    {"GM", "Gambia"},
    {"GN", "Guinea"},
    {"GP", "Guadeloupe"},
    {"GQ", "Equatorial Guinea"},
    {"GR", "Greece"},
    {"GS", "South Georgia and the South Sandwich Islands"},
    {"GT", "Guatemala"},
    {"GU", "Guam"},
    {"GW", "Guinea-Bissau"},
    {"GY", "Guyana"},
    {"HK", "Hong Kong"},
    {"HM", "Heard Island and McDonald Islands"},
    {"HN", "Honduras"},
    {"HR", "Croatia"},
    {"HT", "Haiti"},
    {"HU", "Hungary"},
    {"ID", "Indonesia"},
    {"IE", "Ireland"},
    {"IL", "Israel"},
    {"IM", "Isle of Man"},
    {"IN", "India"},
    {"IO", "British Indian Ocean Territory"},
    {"IQ", "Iraq"},
    {"IR", "Iran"},
    {"IS", "Iceland"},
    {"IT", "Italy"},
    {"JE", "Jersey"},
    {"JM", "Jamaica"},
    {"JO", "Jordan"},
    {"JP", "Japan"},
    {"KE", "Kenya"},
    {"KG", "Kyrgyzstan"},
    {"KH", "Cambodia"},
    {"KI", "Kiribati"},
    {"KM", "Comoros"},
    {"KN", "Saint Kitts and Nevis"},
    {"KP", "North Korea"},
    {"KR", "South Korea"},
    {"KW", "Kuwait"},
    {"KY", "Cayman Islands"},
    {"KZ", "Kazakhstan"},
    {"LA", "Laos"},
    {"LB", "Lebanon"},
    {"LC", "Saint Lucia"},
    {"LI", "Liechtenstein"},
    {"LK", "Sri Lanka"},
    {"LR", "Liberia"},
    {"LS", "Lesotho"},
    {"LT", "Lithuania"},
    {"LU", "Luxembourg"},
    {"LV", "Latvia"},
    {"LY", "Libya"},
    {"MA", "Morocco"},
    {"MC", "Monaco"},
    {"MD", "Moldova"},
    {"ME", "Montenegro"},
    {"MF", "Saint Martin (French part)"},
    {"MG", "Madagascar"},
    {"MH", "Marshall Islands"},
    {"MK", "North Macedonia"},
    {"ML", "Mali"},
    {"MM", "Myanmar"},
    {"MN", "Mongolia"},
    {"MO", "Macao"},
    {"MP", "Northern Mariana Islands"},
    {"MQ", "Martinique"},
    {"MR", "Mauritania"},
    {"MS", "Montserrat"},
    {"MT", "Malta"},
    {"MU", "Mauritius"},
    {"MV", "Maldives"},
    {"MW", "Malawi"},
    {"MX", "Mexico"},
    {"MY", "Malaysia"},
    {"MZ", "Mozambique"},
    {"NA", "Namibia"},
    {"NC", "New Caledonia"},
    {"NE", "Niger"},
    {"NF", "Norfolk Island"},
    {"NG", "Nigeria"},
    {"NI", "Nicaragua"},
    {"NL", "Netherlands"},
    {"NO", "Norway"},
    {"NP", "Nepal"},
    {"NR", "Nauru"},
    {"NU", "Niue"},
    {"NZ", "New Zealand"},
    {"OM", "Oman"},
    {"PA", "Panama"},
    {"PE", "Peru"},
    {"PF", "French Polynesia"},
    {"PG", "Papua New Guinea"},
    {"PH", "Philippines"},
    {"PK", "Pakistan"},
    {"PL", "Poland"},
    {"PM", "Saint Pierre and Miquelon"},
    {"PN", "Pitcairn"},
    {"PR", "Puerto Rico"},
    {"PS", "Palestine, State of"},
    {"PT", "Portugal"},
    {"PW", "Palau"},
    {"PY", "Paraguay"},
    {"QA", "Qatar"},
    {"RE", "Reunion"},
    {"RO", "Romania"},
    {"RS", "Serbia"},
    {"RU", "Russian Federation"},
    {"RW", "Rwanda"},
    {"SA", "Saudi Arabia"},
    {"SB", "Solomon Islands"},
    {"SC", "Seychelles"},
    {"SD", "Sudan"},
    {"SE", "Sweden"},
    {"SG", "Singapore"},
    {"SH", "Saint Helena, Ascension and Tristan da Cunha"},
    {"SI", "Slovenia"},
    {"SJ", "Svalbard and Jan Mayen"},
    {"SK", "Slovakia"},
    {"SL", "Sierra Leone"},
    {"SM", "San Marino"},
    {"SN", "Senegal"},
    {"SO", "Somalia"},
    {"SR", "Suriname"},
    {"SS", "South Sudan"},
    {"ST", "Sao Tome and Principe"},
    {"SV", "El Salvador"},
    {"SX", "Sint Maarten (Dutch part)"},
    {"SY", "Syria"},
    {"SZ", "Eswatini"},
    {"TC", "Turks and Caicos Islands"},
    {"TD", "Chad"},
    {"TF", "French Southern Territories"},
    {"TG", "Togo"},
    {"TH", "Thailand"},
    {"TJ", "Tajikistan"},
    {"TK", "Tokelau"},
    {"TL", "Timor-Leste"},
    {"TM", "Turkmenistan"},
    {"TN", "Tunisia"},
    {"TO", "Tonga"},
    {"TR", "Turkey"},
    {"TT", "Trinidad and Tobago"},
    {"TV", "Tuvalu"},
    {"TW", "Taiwan"},
    {"TZ", "Tanzania"},
    {"UA", "Ukraine"},
    {"UG", "Uganda"},
    {"UM", "United States Minor Outlying Islands"},
    {"US", "United States"},
    {"UY", "Uruguay"},
    {"UZ", "Uzbekistan"},
    {"VA", "Holy See (Vatican City State)"},
    {"VC", "Saint Vincent and the Grenadines"},
    {"VE", "Venezuela"},
    {"VG", "Virgin Islands, British"},
    {"VI", "Virgin Islands, U.S."},
    {"VN", "Vietnam"},
    {"VU", "Vanuatu"},
    {"WF", "Wallis and Futuna"},
    {"WS", "Samoa"},
    {"YE", "Yemen"},
    {"YT", "Mayotte"},
    {"ZA", "South Africa"},
    {"ZM", "Zambia"},
    {"ZW", "Zimbabwe"},
};
// Derived from the array, so adding entries needs no other change.
const size_t useragent_country_count = sizeof(useragent_countries) / sizeof(useragent_countries[0]);

namespace {

using dvx::FileHolder;
using dvx::PoolHolder;

// Upper bound on the numbered definition files probed when the list file is not usable.
constexpr int kMaxDefinitionFiles = 20;
// Account names of this many bytes or more are refused with ERANGE.
constexpr size_t kAccountNameBuffer = 1024;
// apr_file_gets returns a longer line in pieces, and each piece is handled as a line of its own.
constexpr size_t kDefinitionLineBuffer = 1024;
constexpr const char *kShippedBuildFile = "build.dat";

using dvx::Str;

// The default hooks go straight to the operating system; g_system selects them unless
// useragent_set_system installed others.
int system_first_adapter_address(uint8_t address[6]) {
    return os_first_adapter_address(address);
}

// Looks up the effective user's entry. The result is an errno value: getpwuid_r's own failure
// (ERANGE when the 16384-byte scratch buffer is too small) or ENOENT when there is no entry.
int system_account_name(DynString *out) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) return rc;
    if (found == nullptr || found->pw_name == nullptr) return ENOENT;
    if (std::strlen(found->pw_name) >= kAccountNameBuffer) return ERANGE;
    dstr_assign_cstr(out, found->pw_name);
    return 0;
}

// Never null: useragent_set_system turns a null argument back into the defaults.
const UserAgentSystem *g_system = &useragent_system_default;

// dir joined with name; an empty dir is the current directory. Directory
// settings may carry backslashes, which this platform does not separate by.
DynString join_dir(DynString dir, const char *name) {
    // Example: dir "upd\data" and name "build.dat" give "upd/data/build.dat"; an empty dir gives
    // just "build.dat", relative to the current directory.
    DynString out = dstr_copy(dir);
    path_set_separators(&out, '/');
    size_t length = dstr_length(out);
    if (length > 0 && dstr_char_at(out, length - 1) != '/') dstr_append_cstr(&out, "/");
    dstr_append_cstr(&out, name);
    return out;
}

// "<prefix><version>" into slot when the file's version can be read.
void version_position(DynString *slot, DynString path, const char *prefix, apr_pool_t *pool) {
    // Leaves the slot untouched when the path is empty or no version can be read, so that position
    // stays empty in the composed string.
    PackedVersion version = 0;
    if (dstr_is_empty(path) || !filever_get(path, &version, pool)) return;
    Str text;
    text.s = filever_format(version);
    dstr_assign_cstr(slot, prefix);
    dstr_append_str(slot, text.s);
}

// Must list the same thirteen fields that useragent_create empties, or a string would be left
// unreleased.
void release_strings(UserAgentInfo *info) {
    DynString *fields[] = {
        &info->position_1,      &info->product_file_name,   &info->catalogue_text,
        &info->engine_version,  &info->definitions_version, &info->os_name,
        &info->os_service_pack, &info->country_name,        &info->adapter_digest,
        &info->position_10,     &info->country_code,        &info->build_version,
        &info->product_name};
    for (DynString *f : fields) dstr_release(f);
}

// Turns the status from the product-name read into message text; any status not listed reads as an
// unknown error.
const char *read_failure_reason(int status) {
    switch (status) {
        case 2:
            return "cannot open file";
        case EINVAL:
            return "wrong content in file";
        case 120170:
            return "cannot read file";
        default:
            return "unknown error";
    }
}

// This platform keeps no locale of its own for the service account, so the
// account only decides whether a locale is asked for at all: both defaults
// are the environment's, in the order the C library reads it.
const char *default_locale() {
    // Takes the first non-empty one of LC_ALL, LC_CTYPE and LANG. When none is set, the empty
    // string gives no territory and therefore no country.
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "";
}

// Example: locale "de_DE.UTF-8" gives territory "DE", found as Germany, stored as "GERMANY" and
// "DE". A territory not in the table leaves both positions empty.
void locale_positions(UserAgentInfo *info) {
    Str territory;
    territory.s = useragent_locale_territory(default_locale());
    const char *name = useragent_country_name(dstr_cstr(territory.s));
    if (name == nullptr) return;
    // Asked only when there is a country to give: the account database is
    // read through the name services, and scheduled runs often have no
    // locale with a territory at all.
    Str account;
    // A failed account lookup leaves both the country name and the code empty.
    if (g_system->account_name(&account.s) != 0) return;
    dstr_assign_cstr(&info->country_name, name);
    dstr_to_upper(&info->country_name);
    dstr_assign_copy(&info->country_code, territory.s);
    dstr_to_upper(&info->country_code);
}

// Compares the last strlen(suffix) bytes of text with the suffix; a text shorter than the suffix
// never matches.
bool ends_with_nocase(const char *text, size_t length, const char *suffix) {
    size_t n = std::strlen(suffix);
    return length >= n && dstr_compare_bytes(text + length - n, n, suffix, n, 1) == 0;
}

// The first build file of the listing is the only one looked at. The name
// installations ship is tried first: the listing costs time in proportion
// to the size of the directory, on every run, and the order in which it
// names files is the file system's own, so a file found by its name is as
// much the first as any. Without it the listing is read as before.
void build_position(AppContext *context, UserAgentInfo *info) {
    // An empty update directory is set to "." in the context itself, so later readers of
    // update_dir see "." as well.
    DynString *dir = &context->app.update_dir;
    if (dstr_is_empty(*dir)) dstr_assign_cstr(dir, ".");
    Str native;
    dstr_assign_copy(&native.s, *dir);
    path_set_separators(&native.s, '/');
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, info->pool) != APR_SUCCESS) return;
    PoolHolder pool(raw);
    {
        Str path;
        path.s = join_dir(*dir, kShippedBuildFile);
        apr_finfo_t status;
        // Only a regular file counts; a directory with the shipped name falls through to the
        // listing.
        if (apr_stat(&status, dstr_cstr(path.s), APR_FINFO_TYPE, pool.get()) == APR_SUCCESS &&
            status.filetype == APR_REG) {
            version_position(&info->build_version, path.s, "BUILD ", info->pool);
            return;
        }
    }
    apr_dir_t *handle = nullptr;
    // A directory that cannot be opened leaves the build position empty.
    if (apr_dir_open(&handle, dstr_cstr(native.s), pool.get()) != APR_SUCCESS) return;
    Str found;
    for (;;) {
        apr_finfo_t entry;
        apr_status_t rc = apr_dir_read(&entry, APR_FINFO_TYPE | APR_FINFO_NAME, handle);
        // Stops at the end of the listing or on a read error; APR_INCOMPLETE still delivers the
        // name and is accepted.
        if ((rc != APR_SUCCESS && rc != APR_INCOMPLETE) || entry.name == nullptr) break;
        const char *name = entry.name;
        size_t length = std::strlen(name);
        // The name must be longer than four bytes, end in ".dat" and start with "build", both
        // compared without regard to case. "BUILD.DAT" and "build_2.dat" qualify; ".dat" does not.
        if (length <= 4 || !ends_with_nocase(name, length, ".dat") ||
            dstr_compare_bytes(name, 5, "build", 5, 1) != 0) {
            continue;
        }
        Str path;
        path.s = join_dir(*dir, name);
        apr_filetype_e type = (entry.valid & APR_FINFO_TYPE) != 0 ? entry.filetype : APR_UNKFILE;
        // When the listing did not supply the type, stat is asked for it.
        if (type == APR_UNKFILE) {
            apr_finfo_t status;
            if (apr_stat(&status, dstr_cstr(path.s), APR_FINFO_TYPE, pool.get()) == APR_SUCCESS)
                type = status.filetype;
        }
        // The first qualifying name ends the search. If it is not a regular file, found stays
        // empty and no build position is written.
        if (type == APR_REG) dstr_assign_share(&found.s, path.s);
        break;
    }
    apr_dir_close(handle);
    version_position(&info->build_version, found.s, "BUILD ", info->pool);
}

}  // namespace

// The hooks g_system starts with and returns to when given null.
const UserAgentSystem useragent_system_default = {
    .first_adapter_address = system_first_adapter_address,
    .account_name = system_account_name,
};

// Returns the previous hooks so the caller can put them back.
const UserAgentSystem *useragent_set_system(const UserAgentSystem *system) {
    const UserAgentSystem *previous = g_system;
    g_system = system != nullptr ? system : &useragent_system_default;
    return previous;
}

// Only two-character codes are looked up. They are upper-cased first, so "de" finds Germany.
const char *useragent_country_name(const char *code) {
    if (code == nullptr || std::strlen(code) != 2) return nullptr;
    char upper[3] = {static_cast<char>(std::toupper(static_cast<unsigned char>(code[0]))),
                     static_cast<char>(std::toupper(static_cast<unsigned char>(code[1]))), 0};
    size_t low = 0;
    size_t high = useragent_country_count;
    // Half-open binary search over [low, high): each comparison drops the half that cannot hold
    // the code.
    while (low < high) {
        size_t mid = (low + high) / 2;
        int cmp = std::strcmp(useragent_countries[mid].code, upper);
        if (cmp == 0) return useragent_countries[mid].name;
        if (cmp < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return nullptr;
}

// The territory is the text between the first "_" and the first "." or "@" after it. "en_US.UTF-8"
// gives "US", "sr_RS@latin" gives "RS", and "C" gives an empty string.
DynString useragent_locale_territory(const char *locale) {
    DynString out = dstr_empty_block;
    if (locale == nullptr) return out;
    const char *underscore = std::strchr(locale, '_');
    if (underscore == nullptr) return out;
    const char *start = underscore + 1;
    size_t length = std::strcspn(start, ".@");
    dstr_append_cstr_range(&out, start, 0, length);
    return out;
}

// Example: "C:\data\prod.info.xml" becomes "C:/data/prod.info.xml", then "prod.info.xml", then
// "prod", and finally "PROD". A dot at position 0 does not cut, so ".cfg" gives ".CFG".
DynString useragent_product_file_name(DynString source) {
    DynString out = dstr_copy(source);
    dstr_replace_char(&out, '\\', '/', 1);
    size_t slash = dstr_rfind_char(out, dstr_length(out), '/');
    if (slash != DSTR_NPOS) dstr_erase(&out, 0, slash + 1);
    size_t dot = dstr_find_char(out, 0, '.');
    if (dot != DSTR_NPOS && dot != 0) dstr_truncate(&out, dot);
    dstr_to_upper(&out);
    return out;
}

// Formats the six bytes as twelve upper-case hex digits and returns the upper-cased MD5 hex of
// that text. The result is empty when the pool or the checksum fails.
DynString useragent_address_digest(const uint8_t address[6]) {
    DynString hex = dstr_empty_block;
    Str text;
    dstr_format(&text.s, "%02X%02X%02X%02X%02X%02X", address[0], address[1], address[2], address[3],
                address[4], address[5]);
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return hex;
    PoolHolder pool(raw);
    if (checksum_string_hex(text.s, &hex, CHECKSUM_MD5, pool.get()) != 0) {
        dstr_release(&hex);
        return hex;
    }
    dstr_to_upper(&hex);
    return hex;
}

DynString useragent_compose(const UserAgentInfo *info) {
    DynString out = dstr_new_cstr("@ZEKU@1.0;");
    // A null record yields only the fixed prefix.
    if (info == nullptr) return out;
    dstr_append_str(&out, info->product_name);
    dstr_append_cstr(&out, "-UpdateCP/");
    dstr_append_cstr(&out, APP_PROGRAM_VERSION);
    dstr_append_cstr(&out, " (");
    // Twelve positions in a fixed order inside the parentheses, joined by "; ". An empty position
    // still keeps its separator, e.g. "(a; ; c; ...)", so each position stays at its index.
    const DynString positions[] = {
        info->position_1,      info->product_file_name,   info->catalogue_text,
        info->engine_version,  info->definitions_version, info->os_name,
        info->os_service_pack, info->country_name,        info->adapter_digest,
        info->position_10,     info->country_code,        info->build_version};
    for (size_t i = 0; i < sizeof(positions) / sizeof(positions[0]); ++i) {
        if (i > 0) dstr_append_cstr(&out, "; ");
        dstr_append_str(&out, positions[i]);
    }
    dstr_append_cstr(&out, ")");
    return out;
}

// Always returns 0; when no adapter address can be read, the digest position keeps its previous
// value.
int useragent_mac_digest(AppContext * /*context*/, UserAgentInfo *info) {
    if (info == nullptr) return 0;
    uint8_t address[6] = {};
    if (g_system->first_adapter_address(address) != 0) return 0;
    DynString digest = useragent_address_digest(address);
    dstr_release(&info->adapter_digest);
    info->adapter_digest = digest;
    return 0;
}

// Chooses the definitions file whose version is reported: the last FNAME= entry of the list file
// when that file passes the access check, otherwise the last file of the unbroken numbered run.
int useragent_definitions_version(AppContext *context, DynString *out) {
    if (context == nullptr || out == nullptr) return EINVAL;
    // Cleared first, so every path that finds nothing returns an empty string.
    dstr_clear(out);
    const DynString dir = context->app.update_dir;
    Str list;
    list.s = join_dir(dir, "tbvdf.dat");
    if (fs_access(dstr_cstr(list.s), FS_ACCESS_WRITE) != 0) {
        // Without the list the numbered files are taken in turn; the last of
        // the unbroken run from 0 holds the newest definitions.
        for (int i = 0; i < kMaxDefinitionFiles; ++i) {
            char name[32];
            apr_snprintf(name, sizeof(name), "pelorin%d.vdf", i);
            Str path;
            path.s = join_dir(dir, name);
            // Example: numbered files 0, 1, 2 and 4 present gives file 2; a missing file 0 leaves
            // the result empty.
            if (fs_access(dstr_cstr(path.s), FS_ACCESS_WRITE) != 0) break;
            dstr_assign_share(out, path.s);
        }
        return 0;
    }
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return ENOMEM;
    PoolHolder pool(raw);
    apr_file_t *file = nullptr;
    apr_status_t rc = apr_file_open(&file, dstr_cstr(list.s), APR_FOPEN_READ | APR_FOPEN_BUFFERED,
                                    APR_FPROT_OS_DEFAULT, pool.get());
    // The list passed the access check but could not be opened: the APR status is returned with
    // *out still empty.
    if (rc != APR_SUCCESS) return rc;
    FileHolder holder(file);
    Str name;
    char line[kDefinitionLineBuffer];
    while (apr_file_gets(line, sizeof(line), file) == APR_SUCCESS) {
        Str text;
        dstr_assign_cstr(&text.s, line);
        // Whitespace is trimmed at both ends, and lines that are only whitespace are skipped.
        size_t first = dstr_find_first_not_of_cstr(text.s, "\r \t\n", 0);
        if (first == DSTR_NPOS) continue;
        size_t last = dstr_find_last_not_of_cstr(text.s, "\r \t\n", dstr_length(text.s) - 1);
        dstr_truncate(&text.s, last + 1);
        dstr_erase(&text.s, 0, first);
        // Reading ends at the closing tag line, so FNAME lines after it are ignored.
        if (dstr_compare_cstr(text.s, "</VDF>") == 0) break;
        // FNAME= counts only at the start of a trimmed line, and a later one replaces an earlier
        // one.
        if (dstr_find_cstr(text.s, 0, "FNAME=") == 0) {
            DynString value = dstr_mid(text.s, 6, dstr_length(text.s) - 6);
            dstr_release(&name.s);
            name.s = value;
        }
    }
    // Without any FNAME line, *out keeps its cleared, empty value.
    if (!dstr_is_empty(name.s)) {
        DynString path = join_dir(dir, dstr_cstr(name.s));
        path_set_separators(&path, '/');
        dstr_release(out);
        *out = path;
    }
    return 0;
}

// Every position is filled in a fixed order into a record whose pool the record owns. Only a
// product-name failure fails the whole call, destroying the record; any other position that cannot
// be determined just stays empty. On success the caller frees the record with useragent_destroy.
int useragent_create(AppContext *context, UserAgentInfo **out) {
    if (out == nullptr || context == nullptr) return EINVAL;
    apr_pool_t *raw = nullptr;
    UserAgentInfo *info = nullptr;
    if (apr_pool_create(&raw, nullptr) == APR_SUCCESS)
        info = static_cast<UserAgentInfo *>(apr_pcalloc(raw, sizeof(UserAgentInfo)));
    if (info == nullptr) {
        if (raw != nullptr) apr_pool_destroy(raw);
        std::fputs("Not enough memory\n", stderr);
        return ENOMEM;
    }
    DynString *fields[] = {
        &info->position_1,      &info->product_file_name,   &info->catalogue_text,
        &info->engine_version,  &info->definitions_version, &info->os_name,
        &info->os_service_pack, &info->country_name,        &info->adapter_digest,
        &info->position_10,     &info->country_code,        &info->build_version,
        &info->product_name};
    // All fields start empty, so useragent_destroy on the early exit releases only initialised
    // strings.
    for (DynString *f : fields) *f = dstr_empty_block;
    info->pool = raw;
    AppData *app = &context->app;

    // 1-2. The product name: a missing default file means the default name,
    // a file that is there must be readable and well formed.
    bool read_name = true;
    // Without a configured file, a missing productname.dat in the current directory gives the
    // built-in default name. A present one becomes the configured file and must then read
    // successfully.
    if (dstr_is_empty(app->product_name_file)) {
        if (fs_access("productname.dat", FS_ACCESS_EXISTS) != 0) {
            dstr_assign_cstr(&info->product_name, "Pelorin");
            read_name = false;
        } else {
            dstr_assign_cstr(&app->product_name_file, "productname.dat");
        }
    }
    if (read_name) {
        // A configured or found file that cannot be opened, read or parsed fails the whole
        // creation.
        int rc = fs_read_short_text_file(app->product_name_file, &info->product_name, info->pool);
        if (rc != 0) {
            // The name is the administrator's text: shown escaped, as every
            // path a message names.
            DynString shown = dstr_empty_block;
            char16_t *wide = nullptr;
            if (enc_str_to_wide(&wide, app->product_name_file) != 0 ||
                dstr_assign_wide_escaped(&shown, wide) != 0)
                dstr_assign_cstr(&shown, "");
            mem_free_unchecked(wide);
            std::fprintf(stderr, "Failed to read the product-name file '%s'. Reason: %s\n",
                         dstr_cstr(shown), read_failure_reason(rc));
            dstr_release(&shown);
            useragent_destroy(&info);
            return rc;
        }
    }

    // 3. Catalogue text.
    MessageCatalogue *catalogue = context->settings.catalogue;
    // Falls back to the catalogue of the global logging context when the settings carry none.
    if (catalogue == nullptr && log_global_context() != nullptr)
        catalogue = log_global_context()->catalogue;
    if (catalogue != nullptr)
        msgcat_get(catalogue, &info->catalogue_text, MSG_APP_CATALOGUE_LANGUAGE.id, nullptr);

    // 4. The product or information file.
    DynString source = app->local_product_info_file;
    // Source order: the local product information file; failing that, the product information file
    // in intranet mode, or the product file otherwise.
    if (dstr_is_empty(source))
        source = context->settings.intranet != 0 ? app->product_info_file : app->product_file;
    if (!dstr_is_empty(source)) {
        dstr_release(&info->product_file_name);
        info->product_file_name = useragent_product_file_name(source);
    }

    // 5-6. Engine and definition versions.
    {
        Str path;
        // The same string is reused: it is cleared, then filled with the definitions path. A
        // lookup that finds nothing leaves it empty, and the definitions position stays unset.
        path.s = join_dir(app->update_dir, "tbset.dat");
        version_position(&info->engine_version, path.s, "TBE ", info->pool);
        dstr_clear(&path.s);
        useragent_definitions_version(context, &path.s);
        version_position(&info->definitions_version, path.s, "VDF ", info->pool);
    }

    // 7. The system.
    os_long_name(&info->os_name, &info->os_service_pack, info->pool);

    // 8. Country of the locale.
    locale_positions(info);

    // 9. The build file.
    build_position(context, info);

    // 10. The network adapter.
    useragent_mac_digest(context, info);

    *out = info;
    return 0;
}

// Composes the string, converts it to UTF-16 and stores it in the settings; conversion and storage
// failures are both returned as ENOMEM.
int useragent_build_string(AppContext *context, UserAgentInfo *info) {
    if (context == nullptr || info == nullptr) return EINVAL;
    Str text;
    text.s = useragent_compose(info);
    char16_t *wide = nullptr;
    if (enc_utf8_to_wide(&wide, dstr_cstr(text.s)) != 0 || wide == nullptr) return ENOMEM;
    int rc = upd_set_wide_string(&context->settings.user_agent, wide);
    mem_free(wide);
    return rc == 0 ? 0 : ENOMEM;
}

int useragent_build_if_unset(AppContext *context, UserAgentInfo *info) {
    if (context == nullptr || info == nullptr) return EINVAL;
    // A user agent already set is kept as it is.
    if (context->settings.user_agent != nullptr) return 0;
    return useragent_build_string(context, info);
}

// The strings are released first, then the pool holding the record itself; *info is set to null,
// so a second call returns EINVAL.
int useragent_destroy(UserAgentInfo **info) {
    if (info == nullptr || *info == nullptr) return EINVAL;
    UserAgentInfo *record = *info;
    release_strings(record);
    apr_pool_destroy(record->pool);
    *info = nullptr;
    return 0;
}
