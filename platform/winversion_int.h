// Tables and pure steps of the Windows-version module, open to the tests.
#ifndef DVX_PLATFORM_WINVERSION_INT_H
#define DVX_PLATFORM_WINVERSION_INT_H

#include <cstddef>
#include <cstdint>

#include "platform/winversion.h"

struct ifaddrs;

struct OsTableRow {
    uint32_t code;
    const char *short_name;  // at most 15 characters
    const char *long_name;   // at most 31 characters
};

// 40 systems and the end row (code 0, empty names).
inline constexpr size_t OS_TABLE_ROWS = 40;
extern const OsTableRow os_table[OS_TABLE_ROWS + 1];

struct OsFamilyPair {
    const char *name;
    const char *parent;
};
inline constexpr size_t OS_FAMILY_PAIRS = 51;
extern const OsFamilyPair os_family_pairs[OS_FAMILY_PAIRS];

// The code for a version and product type (1 workstation, 2 domain
// controller, 3 server), as a 64-bit process sees it; 0 when unknown.
uint32_t os_code_for_version(uint32_t major, uint32_t minor, uint8_t product_type);

// Names by code, first row with that code; NULL for code 0 and unknown codes.
const char *os_short_name_for_code(uint32_t code);
const char *os_long_name_for_code(uint32_t code);

// The matching rule for a given system short name (NULL: no name).
bool os_list_matches_name(const NameValueMap *map, DynString list, const char *short_name);

// Whether an IPv6 address (16 bytes) counts: neither link-local nor loopback.
bool os_ipv6_address_counts(const unsigned char address[16]);

// The auto family from a list of interface addresses: IPv6 when an Ethernet
// interface (link type from its AF_PACKET entry) has an address that counts.
int32_t os_ip_family_from_addresses(const struct ifaddrs *list);

#endif
