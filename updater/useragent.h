// The HTTP user agent that describes the installation: product name, the updater's
// version and twelve positions of facts about the product, its files and the system.
#ifndef DVX_UPDATER_USERAGENT_H
#define DVX_UPDATER_USERAGENT_H

#include "foundation/dstring.h"

struct AppContext;
struct apr_pool_t;

// Empty positions stay empty between their separators.
struct UserAgentInfo {
    DynString position_1;           // always empty
    DynString product_file_name;    // base name of the product or information file, upper case
    DynString catalogue_text;       // catalogue text 2000
    DynString engine_version;       // "TBE " and the engine settings file's version
    DynString definitions_version;  // "VDF " and the definition file's version
    DynString os_name;              // Windows long name, upper case
    DynString os_service_pack;      // service-pack text, upper case
    DynString country_name;         // English country name of the locale, upper case
    DynString adapter_digest;       // MD5 of the first network adapter's address
    DynString position_10;          // always empty
    DynString country_code;         // ISO 3166 code of the locale
    DynString build_version;        // "BUILD " and the build file's version
    DynString product_name;
    apr_pool_t *pool;
};

// Collects the facts. 0; 22 for a NULL out; 12 without memory; the status of a
// product-name file that cannot be read (the reason is printed on standard error).
int useragent_create(AppContext *context, UserAgentInfo **out);
// The string into the settings' user_agent. 0, 22 for a NULL argument, 12 without memory.
int useragent_build_string(AppContext *context, UserAgentInfo *info);
// As useragent_build_string, only when the settings carry no user agent yet.
int useragent_build_if_unset(AppContext *context, UserAgentInfo *info);
// Releases the record and clears the pointer; 22 when there is none.
int useragent_destroy(UserAgentInfo **info);
// The file whose version is the definitions version (empty when none). 0, or
// the status of opening the definition list.
int useragent_definitions_version(AppContext *context, DynString *out);
// Position 9 from the first network adapter's hardware address; 0.
int useragent_mac_digest(AppContext *context, UserAgentInfo *info);

#endif
