// The running Windows as this platform presents it: version and product type
// from the environment, and the root under which the system directories lie.
#ifndef DVX_PLATFORM_SYS_WINVER_H
#define DVX_PLATFORM_SYS_WINVER_H

#include <cstddef>
#include <cstdint>

// Product types as the system reports them.
enum {
    SYS_PRODUCT_WORKSTATION = 1,
    SYS_PRODUCT_DOMAIN_CONTROLLER = 2,
    SYS_PRODUCT_SERVER = 3,
};

struct SysWindowsVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint8_t product_type;    // SYS_PRODUCT_*
    char service_pack[128];  // the service-pack (CSD) text; empty here
};

// The one reader of the running Windows: DORVINAX_WINDOWS_VERSION
// ("major.minor.build", default 10.0.19045) and DORVINAX_WINDOWS_PRODUCT
// ("workstation", "server" or "dc", default workstation). 0, 22 for a NULL
// argument or a value that is not of that form (the record is then zeroed).
int sys_windows_version(SysWindowsVersion *out);

// Copies the system root (DORVINAX_SYSTEM_ROOT, default
// /var/lib/dorvinax/system) without trailing slashes, a lone "/" kept.
// 0; 22 for a NULL or too small buffer or a root that is not absolute.
int sys_system_root(char *buf, size_t size);

#endif
