// The running Windows: version code and names from the operating-system table,
// the family tree of OS-list names, the system directories and the IP family.
#ifndef DVX_PLATFORM_WINVERSION_H
#define DVX_PLATFORM_WINVERSION_H

#include <cstdint>

#include "foundation/dstring.h"

struct apr_pool_t;
struct apr_array_header_t;
typedef apr_array_header_t NameValueMap;

// Bit 31 of a version code marks a server system.
inline constexpr uint32_t OS_CODE_SERVER = 0x80000000u;

// The update library's result for a missing or invalid argument.
inline constexpr int OS_ERR_ARGUMENT = 556;

// IP families handed to the transfers.
enum { OS_IP_FAMILY_V4 = 1, OS_IP_FAMILY_V6 = 2 };

// The version code of the running Windows, 0 when it cannot be told. Fills
// the service-pack text when service_pack is given.
uint32_t os_version_code(DynString *service_pack);

// The long name of the running system (empty when its code is 0 or not in
// the table) and the service-pack text, both upper-cased. 0, or 22 for a NULL
// slot.
int os_long_name(DynString *long_name, DynString *service_pack, apr_pool_t *pool);

// The family map: each OS-list name with the name of its parent family.
// 0; OS_ERR_ARGUMENT for a missing out slot (create) or an empty slot (destroy); the map
// creation's failure.
int os_family_map_create(NameValueMap **out, apr_pool_t *pool);
int os_family_map_destroy(NameValueMap **slot);

// Whether a comma-separated OS list names "ALL", the running system or one
// of its ancestors (the system's name must be a key of the map).
bool os_list_matches(const NameValueMap *map, DynString list);

// Whether the list names one of the older 64-bit systems; false when mirror
// is set or check is clear.
bool os_list_names_64bit(DynString list, bool mirror, bool check);

// The Windows, System, Drivers and common application-data directories.
// 0, or the error of the step that failed (22 for a missing slot or a system
// root that is not absolute).
int os_system_dirs(DynString *windows_dir, DynString *system_dir, DynString *drivers_dir,
                   DynString *common_app_data_dir);

// The family for the transfers from the ip_version setting (0 auto, 1 IPv4,
// 2 IPv6) and the configured proxy host (empty or NULL for none). 0 and the
// family; OS_ERR_ARGUMENT for a NULL out or another ip_version.
int os_ip_family(int32_t ip_version, DynString proxy_host, int32_t *family);

// The hardware address of the first network adapter that is not a loopback
// and has a six-byte address. 0, ENOENT when there is none, or the errno of
// the listing.
int os_first_adapter_address(uint8_t address[6]);

#endif
