// The running Windows named from the operating-system table, the OS-list
// family tree and its matching, the system directories and the IP family.
#include "platform/winversion.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/namemap.h"
#include "foundation/holders.h"
#include "sys/winver.h"
#include "platform/winversion_int.h"

// Rows are looked up by code, and the scan stops at the final row, whose code is 0, so code 0
// never names a system. Bit 31 of a code marks the server counterpart: 0x40000 is WIN7 and
// 0x80040000 is WIN2K8R2. Short names are the keys the family map and the OS lists use, while long
// names are what os_long_name reports.
const OsTableRow os_table[OS_TABLE_ROWS + 1] = {
    {0x2, "WIN95A", "WINDOWS 95 A"},
    {0x4, "WIN95B", "WINDOWS 95 B"},
    {0x8, "WIN95C", "WINDOWS 95 C"},
    {0x10, "WIN98FE", "WINDOWS 98 FE"},
    {0x20, "WIN98SE", "WINDOWS 98 SE"},
    {0x40, "WINME", "WINDOWS ME"},
    {0x100, "WINNT300W", "WINDOWS NT 300 W"},
    {0x80000100, "WINNT300S", "WINDOWS NT 300 S"},
    {0x200, "WINNT350W", "WINDOWS NT 350 W"},
    {0x80000200, "WINNT350S", "WINDOWS NT 350 S"},
    {0x400, "WIN351W", "WINDOWS 351 W"},
    {0x80000400, "WIN351S", "WINDOWS 351 S"},
    {0x800, "WINNT4W", "WINDOWS NT 4 W"},
    {0x80000800, "WINNT4S", "WINDOWS NT 4 S"},
    {0x1000, "WIN2KW", "WINDOWS 2000 WORKSTATION"},
    {0x80001000, "WIN2KS", "WINDOWS 2000 SERVER"},
    {0x2000, "WINXP", "WINDOWS XP"},
    {0x80002000, "WIN2K3", "WINDOWS 2003"},
    {0x8000, "WINVISTA", "WINDOWS VISTA"},
    {0x80008000, "WIN2K8", "WINDOWS 2008"},
    {0x80040000, "WIN2K8R2", "WINDOWS 2008 R2"},
    {0x10000, "WINXP64", "WINDOWS XP 64 BITS"},
    {0x20000, "WINVISTA64", "WINDOWS VISTA 64 BITS"},
    {0x80010000, "WIN2K364", "WINDOWS 2003 64 BITS"},
    {0x80020000, "WIN2K864", "WINDOWS 2008 64 BITS"},
    {0x80080000, "WIN2K8R264", "WINDOWS 2008 R2 64 BITS"},
    {0x40000, "WIN7", "WINDOWS 7"},
    {0x80000, "WIN764", "WINDOWS 7 64 BITS"},
    {0x100000, "WIN8", "WINDOWS 8"},
    {0x200000, "WIN864", "WINDOWS 8 64 BITS"},
    {0x400000, "WIN81", "WINDOWS 8.1"},
    {0x800000, "WIN8164", "WINDOWS 8.1 64 BITS"},
    {0x80100000, "WIN2K12", "WINDOWS SERVER 2012"},
    {0x80200000, "WIN2K1264", "WINDOWS SERVER 2012 64 BITS"},
    {0x80400000, "WIN2K12R2", "WINDOWS SERVER 2012 R2"},
    {0x80800000, "WIN2K12R264", "WINDOWS SERVER 2012 R2 64 BITS"},
    {0x81000000, "WIN2K16", "WINDOWS SERVER 2016"},
    {0x82000000, "WIN2K1664", "WINDOWS SERVER 2016 64 BITS"},
    {0x1000000, "WIN10", "WINDOWS 10"},
    {0x2000000, "WIN1064", "WINDOWS 10 64 BITS"},
    {0, "", ""},
};

// Added in this order; "WIN2K16" and "WIN2K1664" are no keys, and
// "WIN10SRV" and "WIN10SRV64" belong to no system code.
const OsFamilyPair os_family_pairs[OS_FAMILY_PAIRS] = {
    {"ALL", ""},
    {"WIN9XFAM", "ALL"},
    {"WIN95", "WIN9XFAM"},
    {"WIN95A", "WIN95"},
    {"WIN95B", "WIN95"},
    {"WIN95C", "WIN95"},
    {"WIN98", "WIN9XFAM"},
    {"WIN98FE", "WIN98"},
    {"WIN98SE", "WIN98"},
    {"WINME", "WIN9XFAM"},
    {"WINNTFAM", "ALL"},
    {"WINNT", "WINNTFAM"},
    {"WINNT300", "WINNT"},
    {"WINNT300W", "WINNT300"},
    {"WINNT300S", "WINNT300"},
    {"WINNT350", "WINNT"},
    {"WINNT350W", "WINNT350"},
    {"WINNT350S", "WINNT350"},
    {"WINNT351", "WINNT"},
    {"WIN351W", "WINNT351"},
    {"WIN351S", "WINNT351"},
    {"WINNT4", "WINNT"},
    {"WINNT4W", "WINNT4"},
    {"WINNT4S", "WINNT4"},
    {"WIN2K", "WINNTFAM"},
    {"WIN2KW", "WIN2K"},
    {"WIN2KS", "WIN2K"},
    {"WINXP", "WINNTFAM"},
    {"WIN2K3", "WINNTFAM"},
    {"WIN2K8", "WINNTFAM"},
    {"WIN2K8R2", "WINNTFAM"},
    {"WINVISTA", "WINNTFAM"},
    {"WIN7", "WINNTFAM"},
    {"WIN8", "WINNTFAM"},
    {"WIN81", "WINNTFAM"},
    {"WIN2K12", "WINNTFAM"},
    {"WIN2K12R2", "WINNTFAM"},
    {"WINXP64", "WINNTFAM"},
    {"WINVISTA64", "WINNTFAM"},
    {"WIN2K364", "WINNTFAM"},
    {"WIN2K864", "WINNTFAM"},
    {"WIN2K8R264", "WINNTFAM"},
    {"WIN764", "WINNTFAM"},
    {"WIN864", "WINNTFAM"},
    {"WIN8164", "WINNTFAM"},
    {"WIN2K1264", "WINNTFAM"},
    {"WIN2K12R264", "WINNTFAM"},
    {"WIN10", "WINNTFAM"},
    {"WIN1064", "WINNTFAM"},
    {"WIN10SRV", "WINNTFAM"},
    {"WIN10SRV64", "WINNTFAM"},
};

namespace {

using dvx::Str;

// The older 64-bit systems whose names os_list_names_64bit looks for.
const char *const k64BitNames[] = {"WINXP64", "WINVISTA64", "WIN2K864",  "WIN2K8R264",  "WIN764",
                                   "WIN864",  "WIN8164",    "WIN2K1264", "WIN2K12R264", "WIN2K364"};

// The scan is linear and ends at the terminating row, so an unknown code and code 0 both give
// nullptr. When a code appears in two rows, the earlier row wins.
const OsTableRow *row_for_code(uint32_t code) {
    for (const OsTableRow *row = os_table; row->code != 0; ++row) {
        if (row->code == code) return row;
    }
    return nullptr;
}

// The parent of a name, or false when the name is no key of the map.
bool parent_of(const NameValueMap *map, const std::string &name, std::string *parent) {
    // Str wraps the text in the form map_find takes. Empty names are rejected before the lookup.
    Str key(name.c_str());
    NameValuePair *pair = nullptr;
    // A failed lookup and a lookup that yields no pair are treated alike, so the caller cannot
    // tell a missing key from a map error.
    if (name.empty() || map_find(map, key.s, &pair) != 0 || pair == nullptr) {
        // The empty name is the root's parent, never a key of its own.
        return false;
    }
    // The value can be the empty string, as for "ALL". The next climb from "" then ends in the
    // empty-name test above.
    parent->assign(dstr_cstr(pair->value), dstr_length(pair->value));
    return true;
}

// The slot is emptied before the append, so the directory replaces earlier contents instead of
// extending them. ENOMEM is reported when dstr_append_bytes returns false.
int set_dir(DynString *slot, const std::string &path) {
    dstr_release(slot);
    return dstr_append_bytes(slot, path.data(), path.size()) ? 0 : ENOMEM;
}

}  // namespace

// Server counts only from 5.2 on, and for 5.0 and 5.1 the product type is ignored. From 5.2 the
// 64-bit codes are always chosen: 6.1 with product type 1 gives 0x80000 (WIN764), and 10.x with
// type 3 gives 0x82000000 (WIN2K1664). Any minor under major 10 matches, and versions outside
// these pairs give 0.
uint32_t os_code_for_version(uint32_t major, uint32_t minor, uint8_t product_type) {
    bool server =
        product_type == SYS_PRODUCT_DOMAIN_CONTROLLER || product_type == SYS_PRODUCT_SERVER;
    if (major == 5 && minor == 0) return 0x1000;
    if (major == 5 && minor == 1) return 0x2000;
    if (major == 5 && minor == 2) return server ? 0x80010000u : 0x10000u;
    if (major == 6 && minor == 0) return server ? 0x80020000u : 0x20000u;
    if (major == 6 && minor == 1) return server ? 0x80080000u : 0x80000u;
    if (major == 6 && minor == 2) return server ? 0x80200000u : 0x200000u;
    if (major == 6 && minor == 3) return server ? 0x80800000u : 0x800000u;
    if (major == 10) return server ? 0x82000000u : 0x2000000u;
    return 0;
}

const char *os_short_name_for_code(uint32_t code) {
    const OsTableRow *row = row_for_code(code);
    return row != nullptr ? row->short_name : nullptr;
}

const char *os_long_name_for_code(uint32_t code) {
    const OsTableRow *row = row_for_code(code);
    return row != nullptr ? row->long_name : nullptr;
}

// When the system query fails, the function returns 0 and leaves service_pack untouched.
uint32_t os_version_code(DynString *service_pack) {
    SysWindowsVersion v;
    if (sys_windows_version(&v) != 0) return 0;
    if (service_pack != nullptr) dstr_assign_cstr(service_pack, v.service_pack);
    return os_code_for_version(v.major, v.minor, v.product_type);
}

// Both slots are released first, so an unknown system leaves long_name empty rather than stale.
// pool is not used.
int os_long_name(DynString *long_name, DynString *service_pack, apr_pool_t *pool) {
    (void)pool;
    if (long_name == nullptr || service_pack == nullptr) return EINVAL;
    dstr_release(service_pack);
    uint32_t code = os_version_code(service_pack);
    const char *name = os_long_name_for_code(code);
    dstr_release(long_name);
    if (name != nullptr) dstr_assign_cstr(long_name, name);
    // Table names are already upper case, so in practice only the service-pack text changes.
    dstr_to_upper(long_name);
    dstr_to_upper(service_pack);
    return 0;
}

// The pairs are added in table order. If any add fails, the half-built map is destroyed and *out
// is left unwritten.
int os_family_map_create(NameValueMap **out, apr_pool_t *pool) {
    if (out == nullptr) return OS_ERR_ARGUMENT;
    NameValueMap *map = nullptr;
    int status = map_new(&map, pool);
    if (status != 0) return status;
    for (const OsFamilyPair &pair : os_family_pairs) {
        Str name(pair.name);
        Str parent(pair.parent);
        status = map_add(map, name.s, parent.s);
        if (status != 0) {
            map_destroy(&map);
            return status;
        }
    }
    *out = map;
    return 0;
}

int os_family_map_destroy(NameValueMap **slot) {
    if (slot == nullptr || *slot == nullptr) return OS_ERR_ARGUMENT;
    return map_destroy(slot);
}

// Entries are split on commas without trimming and compared exactly, so " WIN7" never equals
// "WIN7". Empty entries from ",," or a trailing comma are dropped. "ALL" is checked before the
// name, so it matches even on an unknown system. Example: list "WIN95,WINNTFAM" with name
// "WIN764". The parent of WIN764 is WINNTFAM, and WIN764 itself is not listed. The loop then
// climbs to WINNTFAM, which is listed, so the result is true.
bool os_list_matches_name(const NameValueMap *map, DynString list, const char *short_name) {
    if (dstr_is_empty(list)) return false;
    std::string_view text(dstr_cstr(list), dstr_length(list));
    std::vector<std::string_view> entries;
    size_t at = 0;
    // The <= test lets the segment after the last comma be taken. Once at equals the size, find
    // returns npos, nothing is pushed, and at moves past the end.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) comma = text.size();
        if (comma > at) entries.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    for (std::string_view e : entries) {
        if (e == "ALL") return true;
    }
    if (short_name == nullptr || *short_name == 0) return false;
    std::string current(short_name);
    // Each step climbs one level; the bound only guards a map with a cycle.
    for (int depth = 0; map != nullptr && depth <= map->nelts; ++depth) {
        std::string parent;
        // The parent is looked up before the name is compared with the entries, so a name that is
        // no key never matches, even when it is listed. "WIN2K16" is one such name.
        if (!parent_of(map, current, &parent)) return false;
        for (std::string_view e : entries) {
            if (e == current) return true;
        }
        current.swap(parent);
    }
    return false;
}

// If the running system is unknown, the short name is nullptr and only "ALL" can match.
bool os_list_matches(const NameValueMap *map, DynString list) {
    return os_list_matches_name(map, list, os_short_name_for_code(os_version_code(nullptr)));
}

// This is a substring search over the whole list text, not a match of entries. A longer name that
// contains one of these names, or a name inside a comma-free string, also counts.
bool os_list_names_64bit(DynString list, bool mirror, bool check) {
    if (mirror || !check || dstr_is_empty(list)) return false;
    for (const char *name : k64BitNames) {
        if (dstr_find_cstr(list, 0, name) != DSTR_NPOS) return true;
    }
    return false;
}

int os_system_dirs(DynString *windows_dir, DynString *system_dir, DynString *drivers_dir,
                   DynString *common_app_data_dir) {
    if (windows_dir == nullptr || system_dir == nullptr || drivers_dir == nullptr ||
        common_app_data_dir == nullptr)
        return EINVAL;
    // The root must fit in 4096 bytes including its terminator; sys_system_root fills the buffer.
    char root_buf[4096];
    int status = sys_system_root(root_buf, sizeof(root_buf));
    if (status != 0) return status;
    // A root of "/" must not give "//Windows".
    std::string root(root_buf);
    if (root == "/") root.clear();
    // The slots are filled in this order, and the first failure returns at once, leaving earlier
    // slots set. Example: a root of "/mnt/c" gives "/mnt/c/Windows/System32/drivers" for the
    // drivers slot.
    if ((status = set_dir(windows_dir, root + "/Windows")) != 0) return status;
    if ((status = set_dir(system_dir, root + "/Windows/System32")) != 0) return status;
    if ((status = set_dir(drivers_dir, root + "/Windows/System32/drivers")) != 0) return status;
    return set_dir(common_app_data_dir, root + "/ProgramData");
}

bool os_ipv6_address_counts(const unsigned char address[16]) {
    // This tests for fe80::/10: the first byte is 0xFE and the second byte's top two bits are 10,
    // which covers 0xFE80 through 0xFEBF. Every other address counts except ::1, including :: and
    // unique-local ones.
    if (address[0] == 0xFE && (address[1] & 0xC0) == 0x80) return false;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(address, kLoopback, 16) != 0;
}

// The list is walked twice. The first pass collects Ethernet interface names from their AF_PACKET
// entries, and the second inspects IPv6 addresses, so it does not matter whether an interface's
// link entry comes before or after its addresses. Example: eth0 with only fe80::1 gives V4, while
// eth0 with 2001:db8::5 gives V6. IPv6 on a non-Ethernet interface is ignored.
int32_t os_ip_family_from_addresses(const struct ifaddrs *list) {
    std::vector<std::string> ethernet;
    for (const ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
        if (a->ifa_addr->sa_family != AF_PACKET) continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
        if (link->sll_hatype == ARPHRD_ETHER) ethernet.emplace_back(a->ifa_name);
    }
    for (const ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
        if (a->ifa_addr->sa_family != AF_INET6) continue;
        bool is_ethernet = false;
        for (const std::string &name : ethernet) is_ethernet = is_ethernet || name == a->ifa_name;
        if (!is_ethernet) continue;
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
        if (os_ipv6_address_counts(in6->sin6_addr.s6_addr)) return OS_IP_FAMILY_V6;
    }
    return OS_IP_FAMILY_V4;
}

namespace {

// One listing of the interfaces serves the whole run: the IP family and the
// user agent both read it, and the system answers over netlink each time it
// is asked. A listing that fails is not kept, so a later caller asks again.
struct InterfaceList {
    // The lock serialises the first listing, so concurrent first callers make only one getifaddrs
    // call.
    std::mutex lock;
    // Once set, this pointer is never replaced or freed, which lets callers go on reading it after
    // the lock is released.
    ifaddrs *list = nullptr;
};
InterfaceList g_interfaces;

// The process's listing, NULL with *error set when the system gives none.
const ifaddrs *interface_list(int *error) {
    std::lock_guard<std::mutex> hold(g_interfaces.lock);
    // getifaddrs is asked only while no listing is held. A failure resets the pointer, so the next
    // call retries.
    if (g_interfaces.list == nullptr && getifaddrs(&g_interfaces.list) != 0) {
        g_interfaces.list = nullptr;
        *error = errno;
    }
    return g_interfaces.list;
}

}  // namespace

// An explicit setting wins over everything else. Otherwise a configured proxy forces V4 without
// looking at the interfaces, because only auto mode with no proxy reads the listing. A failed
// listing still returns 0, with V4 as the family. Example: ip_version 3 gives OS_ERR_ARGUMENT,
// with *family unwritten.
int os_ip_family(int32_t ip_version, DynString proxy_host, int32_t *family) {
    if (family == nullptr) return OS_ERR_ARGUMENT;
    if (ip_version == 1 || ip_version == 2) {
        *family = ip_version == 1 ? OS_IP_FAMILY_V4 : OS_IP_FAMILY_V6;
        return 0;
    }
    if (ip_version != 0) return OS_ERR_ARGUMENT;
    if (!dstr_is_empty(proxy_host)) {
        *family = OS_IP_FAMILY_V4;
        return 0;
    }
    int error = 0;
    const ifaddrs *list = interface_list(&error);
    *family = list != nullptr ? os_ip_family_from_addresses(list) : OS_IP_FAMILY_V4;
    return 0;
}

// Adapters are taken in listing order. address is written only on success. A null listing with no
// errno recorded is reported as ENOENT.
int os_first_adapter_address(uint8_t address[6]) {
    int error = 0;
    const ifaddrs *list = interface_list(&error);
    if (list == nullptr) return error != 0 ? error : ENOENT;
    for (const ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
        if ((it->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(it->ifa_addr);
        // Link types with other address lengths are skipped rather than truncated or padded.
        if (link->sll_halen != 6) continue;
        std::memcpy(address, link->sll_addr, 6);
        return 0;
    }
    return ENOENT;
}
