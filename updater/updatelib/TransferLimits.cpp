// Transfer bounds: sizes an information file declares, the free space of a
// target's filesystem, and the report of a file that went past its bound.
#include "updater/updatelib/TransferLimits.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <apr_strings.h>

namespace {

// Gets the space an unprivileged writer may use: available blocks times the fragment size. For
// example, 1000 free blocks of 4096 bytes give 4,096,000. A failing statvfs returns its errno, and
// xfer_limit_to_free_space then leaves the limit untouched.
int system_free_space(const char *directory, uint64_t *bytes) {
    struct statvfs info {};
    if (statvfs(directory, &info) != 0) return errno;
    *bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return 0;
}

// Shared by every call of xfer_limit_to_free_space and replaced through xfer_set_free_space_fn, so
// one installed query serves all later transfers.
XferFreeSpaceFn g_free_space = system_free_space;

int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

XferClockFn g_clock = steady_ms;

// "a/b/c" gives "a/b", a bare "c" gives ".", and "/c" gives "/", so a file at the root still
// queries a real directory.
std::string directory_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

}  // namespace

XferLimit xfer_limit_declared(const char *text) {
    if (text == nullptr) return xfer_limit(XFER_LIMIT_NONE, 0);
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    uint64_t value = 0;
    const char *digits = p;
    // Digits are read until the first non-digit, so "123 bytes" gives 123. The bound is checked
    // after each digit, which stops the value from ever wrapping; "2147483648" gives no limit. A
    // sign or letter first leaves p at digits.
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p++ - '0');
        if (value > INT32_MAX) return xfer_limit(XFER_LIMIT_NONE, 0);
    }
    if (p == digits) return xfer_limit(XFER_LIMIT_NONE, 0);
    return xfer_limit(XFER_LIMIT_DECLARED, value);
}

// For example, 1000 packed bytes allow 1000 * 1032 + 4096 = 1,036,096 unpacked bytes.
XferLimit xfer_limit_unpacked(uint64_t packed_bytes) {
    return xfer_limit(XFER_LIMIT_RATIO,
                      packed_bytes * XFER_DEFLATE_MAX_RATIO + XFER_UNPACK_ALLOWANCE);
}

XferFreeSpaceFn xfer_set_free_space_fn(XferFreeSpaceFn fn) {
    XferFreeSpaceFn previous = g_free_space;
    g_free_space = fn != nullptr ? fn : system_free_space;
    return previous;
}

void xfer_limit_to_free_space(XferLimit *limit, const char *path) {
    if (limit == nullptr || path == nullptr || *path == '\0') return;
    uint64_t free_bytes = 0;
    if (g_free_space(directory_of(path).c_str(), &free_bytes) != 0) return;
    // For example, 10 MiB free with the 8 MiB reserve leaves 2 MiB usable. A 1 MiB cap stays, but
    // a 4 MiB cap or no limit at all becomes a free-space limit of 2 MiB.
    const uint64_t reserve = limit->fit_only ? 0 : XFER_FREE_SPACE_RESERVE;
    uint64_t usable = free_bytes > reserve ? free_bytes - reserve : 0;
    if (limit->kind != XFER_LIMIT_NONE && limit->max_bytes <= usable) return;
    // A declared size larger than the free space is kept as the expected size, so that
    // xfer_limit_disk_is_short blames the disk for it.
    uint64_t expected = limit->expected_bytes;
    if (limit->kind == XFER_LIMIT_DECLARED && limit->max_bytes > expected)
        expected = limit->max_bytes;
    *limit = XferLimit{usable, XFER_LIMIT_FREE_SPACE, limit->fit_only, expected};
}

bool xfer_limit_disk_is_short(const XferLimit *limit) {
    if (limit == nullptr || limit->kind != XFER_LIMIT_FREE_SPACE) return false;
    // A usable size of 0 means the reserve alone used up the space; nothing can be written.
    return limit->max_bytes == 0 || limit->expected_bytes > limit->max_bytes;
}

int xfer_report_limit(ReportFn report, void *user_context, int32_t code, const char *name,
                      const XferLimit *limit) {
    if (limit == nullptr) return code;
    char bound[24];
    apr_snprintf(bound, sizeof bound, "%" APR_UINT64_T_FMT, limit->max_bytes);
    switch (limit->kind) {
        case XFER_LIMIT_DECLARED:
            report_2(report, REPORT_ERROR, code, MSG_LIMIT_DECLARED, user_context, name, bound);
            break;
        case XFER_LIMIT_FREE_SPACE: {
            char reserve[24];
            apr_snprintf(reserve, sizeof reserve, "%" APR_UINT64_T_FMT,
                         limit->fit_only ? uint64_t{0} : XFER_FREE_SPACE_RESERVE);
            report_3(report, REPORT_ERROR, code, MSG_LIMIT_FREE_SPACE, user_context, name, bound,
                     reserve);
            // Only this kind can change the returned code; the other kinds fall through to return
            // code as given.
            return xfer_limit_disk_is_short(limit) ? UPD_ERR_DOWNLOAD_DIR : code;
        }
        case XFER_LIMIT_RATIO:
            report_2(report, REPORT_ERROR, code, MSG_LIMIT_RATIO, user_context, name, bound);
            break;
        default:
            report_2(report, REPORT_ERROR, code, MSG_LIMIT_CAP, user_context, name, bound);
    }
    return code;
}

int64_t xfer_clock_ms() {
    return g_clock();
}

XferClockFn xfer_set_clock_fn(XferClockFn fn) {
    XferClockFn previous = g_clock;
    g_clock = fn != nullptr ? fn : steady_ms;
    return previous;
}

// For example, with *last at 1000 a clock at 1200 gives false, and 1250 gives true with *last set
// to 1250.
bool xfer_poll_due(int64_t *last) {
    int64_t now = g_clock();
    if (now - *last < XFER_POLL_INTERVAL_MS) return false;
    *last = now;
    return true;
}
