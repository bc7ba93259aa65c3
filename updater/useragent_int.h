// Internals of the user agent that tests reach: the system sources behind a table and
// the pure steps.
#ifndef DVX_UPDATER_USERAGENT_INT_H
#define DVX_UPDATER_USERAGENT_INT_H

#include <cstddef>
#include <cstdint>

#include "foundation/dstring.h"

struct UserAgentInfo;

// Where the system facts come from. No slot may be NULL.
struct UserAgentSystem {
    // The hardware address of the first network adapter that is not a
    // loopback and has a six-byte address; 0 when one was found.
    int (*first_adapter_address)(uint8_t address[6]);
    // The account the program runs under; 0 when it could be read.
    int (*account_name)(DynString *out);
};

extern const UserAgentSystem useragent_system_default;

// Replaces the table (NULL restores the real one); returns the previous table.
const UserAgentSystem *useragent_set_system(const UserAgentSystem *system);

struct CountryName {
    const char *code;  // ISO 3166-1 alpha-2
    const char *name;  // English short name
};
// Sorted by code.
extern const CountryName useragent_countries[];
extern const size_t useragent_country_count;

// The English name of an ISO 3166 alpha-2 code (either case), NULL when unknown.
const char *useragent_country_name(const char *code);

// The territory of a POSIX locale name ("en_US.UTF-8@euro" gives "US"); empty
// when it names none.
DynString useragent_locale_territory(const char *locale);

// Position 2 from the product or information file: the last path part, cut at
// its first dot (unless the dot leads), upper case.
DynString useragent_product_file_name(DynString source);

// The upper-case hexadecimal MD5 of the address written as twelve upper-case
// hexadecimal digits.
DynString useragent_address_digest(const uint8_t address[6]);

// The string from a filled record.
DynString useragent_compose(const UserAgentInfo *info);

#endif
