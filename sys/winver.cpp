// Reads the running Windows and the system root from the environment.
#include "sys/winver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char kDefaultVersion[] = "10.0.19045";
const char kDefaultRoot[] = "/var/lib/dorvinax/system";

// One decimal number of up to 32 bits; advances the cursor.
bool parse_part(const char **cursor, uint32_t *value) {
    // Accumulates in 64 bits so the UINT32_MAX check catches overflow before truncation;
    // "4294967296" fails on its last digit and leaves the cursor unmoved.
    const char *p = *cursor;
    uint64_t v = 0;
    // An empty part, as in "10..1", fails here, so each part has at least one digit.
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > UINT32_MAX) return false;
        ++p;
    }
    *value = static_cast<uint32_t>(v);
    *cursor = p;
    return true;
}

bool parse_version(const char *text, SysWindowsVersion *out) {
    const char *p = text;
    if (!parse_part(&p, &out->major) || *p++ != '.') return false;
    if (!parse_part(&p, &out->minor) || *p++ != '.') return false;
    if (!parse_part(&p, &out->build)) return false;
    // Trailing text such as "10.0.1x" or a fourth part leaves p on a non-NUL byte and fails.
    return *p == 0;
}

const char *env_or(const char *name, const char *fallback) {
    const char *value = getenv(name);
    // An empty variable counts as unset, so the default applies.
    return (value != nullptr && *value != 0) ? value : fallback;
}

}  // namespace

int sys_windows_version(SysWindowsVersion *out) {
    if (out == nullptr) return EINVAL;
    // Every failure below leaves this zeroed record, because the result is built in v and copied
    // only once both variables parse.
    memset(out, 0, sizeof(*out));
    SysWindowsVersion v{};
    if (!parse_version(env_or("DORVINAX_WINDOWS_VERSION", kDefaultVersion), &v)) return EINVAL;
    const char *product = env_or("DORVINAX_WINDOWS_PRODUCT", "workstation");
    if (strcasecmp(product, "workstation") == 0) {
        v.product_type = SYS_PRODUCT_WORKSTATION;
    } else if (strcasecmp(product, "server") == 0) {
        v.product_type = SYS_PRODUCT_SERVER;
    } else if (strcasecmp(product, "dc") == 0) {
        v.product_type = SYS_PRODUCT_DOMAIN_CONTROLLER;
    } else {
        return EINVAL;
    }
    *out = v;
    return 0;
}

int sys_system_root(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return EINVAL;
    buf[0] = 0;
    const char *root = env_or("DORVINAX_SYSTEM_ROOT", kDefaultRoot);
    // A failing call still leaves buf empty, since buf[0] was cleared first.
    if (root[0] != '/') return EINVAL;
    size_t n = strlen(root);
    while (n > 1 && root[n - 1] == '/') --n;
    // The extra one is the NUL: "/srv" needs a size of 5.
    if (n + 1 > size) return EINVAL;
    memcpy(buf, root, n);
    buf[n] = 0;
    return 0;
}
