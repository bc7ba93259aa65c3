// Tests of the running-Windows names, OS-list matching, system directories
// and the IP family, as tables over the environment that stands for Windows.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include "tests/support/dstr.h"
#include "foundation/namemap.h"
#include "sys/winver.h"
#include "platform/winversion.h"
#include "platform/winversion_int.h"

namespace {

// Sets (or unsets, for NULL) an environment variable for one scope.
class EnvGuard {
   public:
    // Records whether the variable existed and what it held before changing it, so that the
    // destructor can restore the exact earlier state, including its absence.
    EnvGuard(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores the old value, or removes the variable if it did not exist before the guard.
    ~EnvGuard() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

   private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

using dvx_test::Str;

// Each test gets APR initialised, a pool, and the OS family map built in that pool.
class WinVersionTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        ASSERT_EQ(os_family_map_create(&map_, pool_), 0);
    }
    void TearDown() override {
        // map_ is already null when a test destroyed it itself, as FamilyMapArguments does.
        if (map_ != nullptr) os_family_map_destroy(&map_);
        // The map is destroyed before the pool it was created in, and APR is terminated last.
        apr_pool_destroy(pool_);
        apr_terminate();
    }
    apr_pool_t *pool_ = nullptr;
    NameValueMap *map_ = nullptr;
};

TEST(OsTable, HoldsFortySystemsAndTheEndRow) {
    // Short names whose code must carry OS_CODE_SERVER; every other row must lack it.
    const std::set<std::string> kServers = {
        "WINNT300S", "WINNT350S", "WIN351S",     "WINNT4S",  "WIN2KS",     "WIN2K3",
        "WIN2K8",    "WIN2K8R2",  "WIN2K364",    "WIN2K864", "WIN2K8R264", "WIN2K12",
        "WIN2K1264", "WIN2K12R2", "WIN2K12R264", "WIN2K16",  "WIN2K1664"};
    std::set<uint32_t> codes;
    // Each row needs a unique non-zero code, a short name of 1 to 15 characters and a long name of
    // at most 31.
    for (size_t i = 0; i < OS_TABLE_ROWS; ++i) {
        const OsTableRow &row = os_table[i];
        EXPECT_NE(row.code, 0u) << i;
        EXPECT_TRUE(codes.insert(row.code).second) << "duplicate code in row " << i;
        EXPECT_GT(strlen(row.short_name), 0u);
        EXPECT_LE(strlen(row.short_name), 15u) << row.short_name;
        EXPECT_LE(strlen(row.long_name), 31u) << row.long_name;
        bool server = (row.code & OS_CODE_SERVER) != 0;
        EXPECT_EQ(server, kServers.count(row.short_name) == 1) << row.short_name;
    }
    // The row just past OS_TABLE_ROWS is the terminator, with code 0 and empty names.
    EXPECT_EQ(os_table[OS_TABLE_ROWS].code, 0u);
    EXPECT_STREQ(os_table[OS_TABLE_ROWS].short_name, "");
    EXPECT_STREQ(os_table[OS_TABLE_ROWS].long_name, "");
}

TEST(OsTable, EveryCodeOfTheVersionMapHasARow) {
    for (uint32_t major : {5u, 6u, 10u}) {
        for (uint32_t minor = 0; minor < 4; ++minor) {
            // Product types 1, 2 and 3 are tried for each major and minor pair.
            for (uint8_t product : {1, 2, 3}) {
                uint32_t code = os_code_for_version(major, minor, product);
                // Zero means the version is not mapped, so no names are expected for it.
                if (code == 0) continue;
                EXPECT_NE(os_short_name_for_code(code), nullptr) << major << "." << minor;
                EXPECT_NE(os_long_name_for_code(code), nullptr) << major << "." << minor;
            }
        }
    }
    // Code 0 and a code no row uses give null names.
    EXPECT_EQ(os_short_name_for_code(0), nullptr);
    EXPECT_EQ(os_long_name_for_code(0), nullptr);
    EXPECT_EQ(os_short_name_for_code(0x4000), nullptr);
}

TEST_F(WinVersionTest, FamilyMapHoldsTheTreeInOrder) {
    ASSERT_EQ(map_->nelts, static_cast<int>(OS_FAMILY_PAIRS));
    // The map's elements are read as nelts NameValuePair records holding name and parent in table
    // order.
    const auto *pairs = reinterpret_cast<const NameValuePair *>(map_->elts);
    for (size_t i = 0; i < OS_FAMILY_PAIRS; ++i) {
        EXPECT_STREQ(dstr_cstr(pairs[i].name), os_family_pairs[i].name);
        EXPECT_STREQ(dstr_cstr(pairs[i].value), os_family_pairs[i].parent);
    }
    // Every parent is itself a key, up to "ALL" whose parent is empty.
    std::set<std::string> keys;
    // Each family name appears only once.
    for (const OsFamilyPair &p : os_family_pairs) {
        EXPECT_TRUE(keys.insert(p.name).second) << p.name;
    }
    // Every parent is itself a name except for ALL, whose parent is empty.
    for (const OsFamilyPair &p : os_family_pairs) {
        if (strcmp(p.name, "ALL") == 0) {
            EXPECT_STREQ(p.parent, "");
        } else {
            EXPECT_TRUE(keys.count(p.parent)) << p.name << " -> " << p.parent;
        }
    }
    // Every system's short name is a key except the two server 2016 names.
    for (size_t i = 0; i < OS_TABLE_ROWS; ++i) {
        std::string name = os_table[i].short_name;
        bool expected = name != "WIN2K16" && name != "WIN2K1664";
        EXPECT_EQ(keys.count(name) == 1, expected) << name;
    }
    EXPECT_TRUE(keys.count("WIN10SRV"));
    EXPECT_TRUE(keys.count("WIN10SRV64"));
}

// A null out-pointer or an already-null map gives OS_ERR_ARGUMENT; a successful destroy sets map_
// to null, and TearDown then skips it.
TEST_F(WinVersionTest, FamilyMapArguments) {
    EXPECT_EQ(os_family_map_create(nullptr, pool_), OS_ERR_ARGUMENT);
    EXPECT_EQ(os_family_map_destroy(nullptr), OS_ERR_ARGUMENT);
    NameValueMap *empty = nullptr;
    EXPECT_EQ(os_family_map_destroy(&empty), OS_ERR_ARGUMENT);
    EXPECT_EQ(os_family_map_destroy(&map_), 0);
    EXPECT_EQ(map_, nullptr);
}

struct CodeCase {
    uint32_t major, minor;
    uint8_t product;
    uint32_t code;
    const char *short_name;
};

TEST(OsVersionCode, MapsVersionAndProductType) {
    // 5.0 and 5.1 ignore the product type. From 5.2 on, type 1 is a workstation, and types 2 and 3
    // give a code differing from it by the top bit. 10.7 maps like 10.0, and 4.0, 5.3, 6.4 and
    // 11.0 give 0.
    const CodeCase cases[] = {
        {5, 0, 1, 0x1000, "WIN2KW"},
        {5, 0, 3, 0x1000, "WIN2KW"},
        {5, 1, 1, 0x2000, "WINXP"},
        {5, 1, 3, 0x2000, "WINXP"},
        {5, 2, 1, 0x10000, "WINXP64"},
        {5, 2, 3, 0x80010000, "WIN2K364"},
        {6, 0, 1, 0x20000, "WINVISTA64"},
        {6, 0, 2, 0x80020000, "WIN2K864"},
        {6, 1, 1, 0x80000, "WIN764"},
        {6, 1, 3, 0x80080000, "WIN2K8R264"},
        {6, 2, 1, 0x200000, "WIN864"},
        {6, 2, 3, 0x80200000, "WIN2K1264"},
        {6, 3, 1, 0x800000, "WIN8164"},
        {6, 3, 2, 0x80800000, "WIN2K12R264"},
        {10, 0, 1, 0x2000000, "WIN1064"},
        {10, 0, 3, 0x82000000, "WIN2K1664"},
        {10, 7, 1, 0x2000000, "WIN1064"},
        {10, 0, 2, 0x82000000, "WIN2K1664"},
        {4, 0, 1, 0, nullptr},
        {6, 4, 1, 0, nullptr},
        {11, 0, 1, 0, nullptr},
        {5, 3, 3, 0, nullptr},
    };
    for (const CodeCase &c : cases) {
        uint32_t code = os_code_for_version(c.major, c.minor, c.product);
        EXPECT_EQ(code, c.code) << c.major << "." << c.minor << " type " << int(c.product);
        const char *name = os_short_name_for_code(code);
        // A zero code must give a null name.
        if (c.short_name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, c.short_name);
        }
    }
}

struct EnvCase {
    const char *version;  // NULL: unset (default)
    const char *product;
    uint32_t code;
    const char *long_name;
};

TEST_F(WinVersionTest, RunningSystemComesFromTheEnvironment) {
    // Unset variables mean a Windows 10 64-bit workstation, and the product word ignores case
    // ("DC"). Versions need exactly three numeric parts within range; an unknown product gives 0.
    // 5.0 as a server keeps its workstation name.
    const EnvCase cases[] = {
        {nullptr, nullptr, 0x2000000, "WINDOWS 10 64 BITS"},
        {"10.0.22631", "workstation", 0x2000000, "WINDOWS 10 64 BITS"},
        {"10.0.20348", "server", 0x82000000, "WINDOWS SERVER 2016 64 BITS"},
        {"10.0.17763", "DC", 0x82000000, "WINDOWS SERVER 2016 64 BITS"},
        {"6.3.9600", nullptr, 0x800000, "WINDOWS 8.1 64 BITS"},
        {"6.1.7601", "server", 0x80080000, "WINDOWS 2008 R2 64 BITS"},
        {"5.0.2195", "server", 0x1000, "WINDOWS 2000 WORKSTATION"},
        {"4.0.1381", nullptr, 0, ""},
        {"10.0", nullptr, 0, ""},
        {"10.0.19045.1", nullptr, 0, ""},
        {"ten", nullptr, 0, ""},
        {"10.0.99999999999", nullptr, 0, ""},
        {"10.0.19045", "kiosk", 0, ""},
    };
    for (const EnvCase &c : cases) {
        // The guards restore both variables at the end of each iteration.
        EnvGuard v("DORVINAX_WINDOWS_VERSION", c.version);
        EnvGuard p("DORVINAX_WINDOWS_PRODUCT", c.product);
        SCOPED_TRACE(std::string(c.version ? c.version : "(default)") + " " +
                     (c.product ? c.product : "(default)"));
        // Outputs start as "stale" so that the test can see they are overwritten.
        Str sp("stale");
        EXPECT_EQ(os_version_code(&sp.s), c.code);
        Str long_name("stale");
        Str sp2("stale");
        // The long name is empty for an unknown system, and the second string is cleared in every
        // row.
        EXPECT_EQ(os_long_name(&long_name.s, &sp2.s, pool_), 0);
        EXPECT_EQ(long_name.text(), c.long_name);
        EXPECT_EQ(sp2.text(), "");
    }
}

TEST(SysWindowsVersion, ReadsTheParts) {
    EnvGuard v("DORVINAX_WINDOWS_VERSION", "6.2.9200");
    // "Server" is accepted with a capital letter.
    EnvGuard p("DORVINAX_WINDOWS_PRODUCT", "Server");
    SysWindowsVersion info;
    ASSERT_EQ(sys_windows_version(&info), 0);
    EXPECT_EQ(info.major, 6u);
    EXPECT_EQ(info.minor, 2u);
    EXPECT_EQ(info.build, 9200u);
    EXPECT_EQ(info.product_type, SYS_PRODUCT_SERVER);
    EXPECT_STREQ(info.service_pack, "");
    // A null output gives EINVAL, an errno value, unlike the OS_ERR_ codes used by the other
    // calls.
    EXPECT_EQ(sys_windows_version(nullptr), EINVAL);
}

struct MatchCase {
    const char *version;
    const char *product;
    const char *list;
    bool matches;
};

TEST_F(WinVersionTest, OsListMatchesTheRunningSystem) {
    const MatchCase cases[] = {
        // Windows 10 64-bit workstation: WIN1064 under WINNTFAM under ALL.
        {"10.0.19045", "workstation", "WIN1064", true},
        {"10.0.19045", "workstation", "WINNTFAM", true},
        {"10.0.19045", "workstation", "ALL", true},
        {"10.0.19045", "workstation", "WIN10", false},
        {"10.0.19045", "workstation", "WIN7,WIN1064", true},
        {"10.0.19045", "workstation", "WIN1064, ALL", true},
        {"10.0.19045", "workstation", " WIN1064", false},
        {"10.0.19045", "workstation", ",,WIN1064,,", true},
        {"10.0.19045", "workstation", "win1064", false},
        {"10.0.19045", "workstation", "all", false},
        {"10.0.19045", "workstation", "", false},
        {"10.0.19045", "workstation", ",", false},
        {"10.0.19045", "workstation", "WIN9XFAM,WINNT", false},
        // A server is WIN2K1664, which is no key: only ALL matches.
        {"10.0.20348", "server", "WIN1064, ALL", false},
        {"10.0.20348", "server", "WIN2K1664", false},
        {"10.0.20348", "server", "WINNTFAM", false},
        {"10.0.20348", "server", "WIN1064,ALL", true},
        // Windows 8.1 64-bit.
        {"6.3.9600", "workstation", "WIN7,WINNTFAM", true},
        {"6.3.9600", "workstation", "WIN81", false},
        {"6.3.9600", "workstation", "WIN8164", true},
        // Windows 2000 Server counts as a workstation.
        {"5.0.2195", "server", "WIN2KW", true},
        {"5.0.2195", "server", "WIN2K", true},
        {"5.0.2195", "server", "WIN2KS", false},
        {"5.0.2195", "server", "WINNT", false},
        // An unknown system matches through ALL alone.
        {"4.0.1381", "workstation", "WINNT4W,WINNTFAM", false},
        {"4.0.1381", "workstation", "ALL", true},
        {"garbage", "workstation", "ALL", true},
        {"garbage", "workstation", "WIN1064", false},
    };
    // Entries are split on commas and compared without trimming or case folding. For a server,
    // "WIN1064, ALL" fails because the second entry is " ALL", while "WIN1064,ALL" matches through
    // ALL.
    for (const MatchCase &c : cases) {
        EnvGuard v("DORVINAX_WINDOWS_VERSION", c.version);
        EnvGuard p("DORVINAX_WINDOWS_PRODUCT", c.product);
        Str list(c.list);
        EXPECT_EQ(os_list_matches(map_, list.s), c.matches)
            << c.version << " " << c.product << " [" << c.list << "]";
    }
}

TEST_F(WinVersionTest, MatchingWalksTheWholeFamilyChain) {
    Str nt("WINNT");
    // Matching walks parents from the short name: WINNT4S reaches WINNT, and WIN98SE reaches
    // WIN9XFAM.
    EXPECT_TRUE(os_list_matches_name(map_, nt.s, "WINNT4S"));
    Str nine("WIN9XFAM");
    EXPECT_TRUE(os_list_matches_name(map_, nine.s, "WIN98SE"));
    EXPECT_FALSE(os_list_matches_name(map_, nine.s, "WINNT4S"));
    // Without a name or a map nothing but ALL can match.
    EXPECT_FALSE(os_list_matches_name(map_, nine.s, nullptr));
    EXPECT_FALSE(os_list_matches_name(nullptr, nine.s, "WIN98SE"));
    Str all("ALL");
    // ALL matches even with no map and no name.
    EXPECT_TRUE(os_list_matches_name(nullptr, all.s, nullptr));
}

struct SixtyFourCase {
    const char *list;
    bool mirror;
    bool check;
    bool result;
};

TEST(OsListNames64Bit, LooksForTheOlder64BitNames) {
    // The check is a substring search, since XWIN2K12R264Y matches. WIN1064 and WIN2K1664 don't
    // count, and mirror set or check clear gives false.
    const SixtyFourCase cases[] = {
        {"WINXP64", false, true, true},     {"WIN2K364", false, true, true},
        {"WIN7,WIN764", false, true, true}, {"XWIN2K12R264Y", false, true, true},
        {"WIN1064", false, true, false},    {"WIN2K1664", false, true, false},
        {"WIN7,WIN8", false, true, false},  {"", false, true, false},
        {"WIN764", true, true, false},      {"WIN764", false, false, false},
    };
    for (const SixtyFourCase &c : cases) {
        Str list(c.list);
        EXPECT_EQ(os_list_names_64bit(list.s, c.mirror, c.check), c.result) << c.list;
    }
}

struct DirsCase {
    const char *root;
    int status;
    const char *windows;
};

TEST(OsSystemDirs, LieUnderTheSystemRoot) {
    const DirsCase cases[] = {
        {nullptr, 0, "/var/lib/dorvinax/system"},
        {"", 0, "/var/lib/dorvinax/system"},
        {"/srv/win", 0, "/srv/win"},
        {"/srv/win//", 0, "/srv/win"},
        {"/", 0, ""},
        {"relative/root", EINVAL, nullptr},
    };
    for (const DirsCase &c : cases) {
        EnvGuard root("DORVINAX_SYSTEM_ROOT", c.root);
        Str win, sys, drv, data;
        EXPECT_EQ(os_system_dirs(&win.s, &sys.s, &drv.s, &data.s), c.status);
        // On failure the outputs are not examined.
        if (c.status != 0) continue;
        std::string base = c.windows;
        EXPECT_EQ(win.text(), base + "/Windows");
        EXPECT_EQ(sys.text(), base + "/Windows/System32");
        EXPECT_EQ(drv.text(), base + "/Windows/System32/drivers");
        EXPECT_EQ(data.text(), base + "/ProgramData");
    }
    Str a, b, c;
    // All four outputs are required: a null fourth one gives EINVAL.
    EXPECT_EQ(os_system_dirs(&a.s, &b.s, &c.s, nullptr), EINVAL);
}

TEST(OsIpFamily, FollowsTheSetting) {
    int32_t family = 0;
    // Setting 1 forces IPv4 and setting 2 forces IPv6, whatever the interfaces are.
    EXPECT_EQ(os_ip_family(1, dstr_empty_block, &family), 0);
    EXPECT_EQ(family, OS_IP_FAMILY_V4);
    EXPECT_EQ(os_ip_family(2, dstr_empty_block, &family), 0);
    EXPECT_EQ(family, OS_IP_FAMILY_V6);
    family = 0;
    // Other settings give OS_ERR_ARGUMENT and leave family unchanged, as the check below shows.
    EXPECT_EQ(os_ip_family(3, dstr_empty_block, &family), OS_ERR_ARGUMENT);
    EXPECT_EQ(os_ip_family(-1, dstr_empty_block, &family), OS_ERR_ARGUMENT);
    EXPECT_EQ(family, 0);
    EXPECT_EQ(os_ip_family(0, dstr_empty_block, nullptr), OS_ERR_ARGUMENT);
    Str proxy("proxy.example");
    // With setting 0, a non-empty proxy gives IPv4 without looking at the interfaces.
    EXPECT_EQ(os_ip_family(0, proxy.s, &family), 0);
    EXPECT_EQ(family, OS_IP_FAMILY_V4);
    // The real interfaces of this machine decide; either answer is valid.
    EXPECT_EQ(os_ip_family(0, dstr_empty_block, &family), 0);
    EXPECT_TRUE(family == OS_IP_FAMILY_V4 || family == OS_IP_FAMILY_V6);
    // A null proxy is accepted.
    EXPECT_EQ(os_ip_family(0, nullptr, &family), 0);
}

// A list of interface addresses built by hand, as getifaddrs returns it.
class FakeInterfaces {
   public:
    void add_link(const char *name, unsigned short hatype) {
        // A deque keeps element addresses stable as more are added, so the sockaddr pointers
        // stored in the nodes stay valid.
        auto &ll = links_.emplace_back();
        memset(&ll, 0, sizeof(ll));
        ll.sll_family = AF_PACKET;
        ll.sll_hatype = hatype;
        push(name, reinterpret_cast<sockaddr *>(&ll));
    }
    void add_ipv6(const char *name, const char *address) {
        auto &in6 = v6_.emplace_back();
        memset(&in6, 0, sizeof(in6));
        in6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, address, &in6.sin6_addr), 1) << address;
        push(name, reinterpret_cast<sockaddr *>(&in6));
    }
    void add_ipv4(const char *name, const char *address) {
        auto &in = v4_.emplace_back();
        memset(&in, 0, sizeof(in));
        in.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, address, &in.sin_addr), 1);
        push(name, reinterpret_cast<sockaddr *>(&in));
    }
    const ifaddrs *list() {
        // The nodes are linked only when the list is asked for, because the vector's storage may
        // move as it grows; calling list again after more adds relinks them.
        for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];
        // An empty list gives nullptr, the same as having no interfaces.
        return nodes_.empty() ? nullptr : &nodes_[0];
    }

   private:
    // The name pointer is stored as given; callers pass string literals, which outlive the list.
    void push(const char *name, sockaddr *addr) {
        ifaddrs node;
        memset(&node, 0, sizeof(node));
        node.ifa_name = const_cast<char *>(name);
        node.ifa_addr = addr;
        nodes_.push_back(node);
    }
    std::deque<sockaddr_ll> links_;
    std::deque<sockaddr_in6> v6_;
    std::deque<sockaddr_in> v4_;
    std::vector<ifaddrs> nodes_;
};

TEST(OsIpFamily, CountsGlobalAddressesOfEthernetInterfaces) {
    struct Case {
        const char *what;
        unsigned short hatype;  // 0: no link entry for the interface
        const char *ipv6;
        int32_t family;
    };
    // IPv6 needs an address outside loopback and fe80 to febf on an interface whose link entry is
    // Ethernet; fd00:: and fec0:: count.
    const Case cases[] = {
        {"ethernet, global", ARPHRD_ETHER, "2001:db8::10", OS_IP_FAMILY_V6},
        {"ethernet, unique local", ARPHRD_ETHER, "fd00::1", OS_IP_FAMILY_V6},
        {"ethernet, site local", ARPHRD_ETHER, "fec0::1", OS_IP_FAMILY_V6},
        {"ethernet, link local", ARPHRD_ETHER, "fe80::1", OS_IP_FAMILY_V4},
        {"ethernet, link local top", ARPHRD_ETHER, "febf::1", OS_IP_FAMILY_V4},
        {"ethernet, loopback", ARPHRD_ETHER, "::1", OS_IP_FAMILY_V4},
        {"loopback interface", ARPHRD_LOOPBACK, "2001:db8::10", OS_IP_FAMILY_V4},
        {"tunnel", ARPHRD_TUNNEL6, "2001:db8::10", OS_IP_FAMILY_V4},
        {"no link entry", 0, "2001:db8::10", OS_IP_FAMILY_V4},
        {"ethernet, IPv4 only", ARPHRD_ETHER, nullptr, OS_IP_FAMILY_V4},
    };
    for (const Case &c : cases) {
        FakeInterfaces ifs;
        // Every case also has an IPv4 address, so IPv4 is the result whenever the IPv6 address
        // does not count.
        if (c.hatype != 0) ifs.add_link("if0", c.hatype);
        ifs.add_ipv4("if0", "192.0.2.7");
        if (c.ipv6 != nullptr) ifs.add_ipv6("if0", c.ipv6);
        EXPECT_EQ(os_ip_family_from_addresses(ifs.list()), c.family) << c.what;
    }
    // The address must sit on the Ethernet interface itself.
    FakeInterfaces mixed;
    mixed.add_link("eth0", ARPHRD_ETHER);
    mixed.add_ipv6("eth0", "fe80::2");
    mixed.add_link("lo", ARPHRD_LOOPBACK);
    mixed.add_ipv6("lo", "::1");
    // wg0 has a global address, but its link type is ARPHRD_NONE, so it does not count.
    mixed.add_link("wg0", ARPHRD_NONE);
    mixed.add_ipv6("wg0", "2001:db8::5");
    EXPECT_EQ(os_ip_family_from_addresses(mixed.list()), OS_IP_FAMILY_V4);
    // One global address on eth0 is enough to switch the result to IPv6.
    mixed.add_ipv6("eth0", "2001:db8::6");
    EXPECT_EQ(os_ip_family_from_addresses(mixed.list()), OS_IP_FAMILY_V6);
    // No list at all gives IPv4.
    EXPECT_EQ(os_ip_family_from_addresses(nullptr), OS_IP_FAMILY_V4);
}

}  // namespace
