// The bounds on one transfer or unpack: the fixed caps per kind of file, the
// reserve every transfer leaves free on its target's filesystem, the limit a
// request carries down to the transports, and how long a transfer may go
// without asking its progress function whether to go on.
#ifndef DORVINAX_UPDATELIB_TRANSFERLIMITS_H
#define DORVINAX_UPDATELIB_TRANSFERLIMITS_H

#include <cstdint>

#include "updateapi/UpdateReport.h"

inline constexpr uint64_t XFER_MIB = 1024 * 1024;

// A master file or a master index: a few lines of text on every real server.
inline constexpr uint64_t XFER_MASTER_FILE_CAP = 4 * XFER_MIB;

// An information file as downloaded (its detached signature too) and as
// unpacked. Real ones are well below a tenth of these.
inline constexpr uint64_t XFER_INFO_FILE_CAP = 16 * XFER_MIB;
inline constexpr uint64_t XFER_INFO_UNPACKED_CAP = 64 * XFER_MIB;

// Deflate's largest expansion: one packed byte yields at most this many
// bytes. An unpack may write that many per packed byte, plus a little for
// the gzip header and trailer that a very short file is made of; no valid
// gzip file goes past it, so the bound refuses only corrupt or hostile data.
inline constexpr uint64_t XFER_DEFLATE_MAX_RATIO = 1032;
inline constexpr uint64_t XFER_UNPACK_ALLOWANCE = 4096;

// What every transfer and unpack leaves free on the filesystem it writes to,
// so that logs, backups and the installation itself still find room. It is
// kept small: a machine short of space still fetches a master file.
inline constexpr uint64_t XFER_FREE_SPACE_RESERVE = 8 * XFER_MIB;

// The longest a transfer or an unpack goes without asking its progress
// function, also while no byte arrives, so that the host can stop it
// (libcurl calls back about once a second during a stall, which then sets
// the pace).
inline constexpr int64_t XFER_POLL_INTERVAL_MS = 250;

// Where a limit comes from; it decides the message that reports it.
enum XferLimitKind {
    XFER_LIMIT_NONE = 0,        // no bound: max_bytes is not used
    XFER_LIMIT_CAP = 1,         // the fixed cap of the kind of file
    XFER_LIMIT_DECLARED = 2,    // the packed size the information file gives (ZIPSIZE)
    XFER_LIMIT_FREE_SPACE = 3,  // the target's free space less XFER_FREE_SPACE_RESERVE
    XFER_LIMIT_RATIO = 4,       // what deflate can make of the packed bytes
};

// The most bytes one transfer or unpack may write. A zeroed record is no
// limit.
struct XferLimit {
    uint64_t max_bytes;
    int32_t kind;
    // 1: the file need only fit into the free space; the reserve is kept for
    // payloads, so that a machine short of space still learns whether an
    // update is due.
    int32_t fit_only = 0;
    // The size the information file gives the file (a download's ZIPSIZE,
    // an unpack's FILESIZE); 0 when it gives none. It tells whose fault a
    // stop at the free space is: the disk's when that size cannot fit, the
    // server's when it sent more than that.
    uint64_t expected_bytes = 0;
};

inline XferLimit xfer_limit(int32_t kind, uint64_t max_bytes) {
    return XferLimit{max_bytes, kind, 0, 0};
}

// A limit for a file of a few lines (master file, master index).
inline XferLimit xfer_limit_fitting(int32_t kind, uint64_t max_bytes) {
    return XferLimit{max_bytes, kind, 1, 0};
}

// True when total bytes stay within the limit (always without one).
inline bool xfer_limit_allows(const XferLimit *limit, uint64_t total) {
    return limit == nullptr || limit->kind == XFER_LIMIT_NONE || total <= limit->max_bytes;
}

// The limit a size from an information file sets: its leading decimal digits
// after blanks. No digits, a sign or a value above 2^31-1 (which the size
// counters cannot hold either) give no limit.
XferLimit xfer_limit_declared(const char *text);

// The most bytes a gzip file of packed_bytes can unpack to.
XferLimit xfer_limit_unpacked(uint64_t packed_bytes);

// Narrows *limit to the free space of the filesystem that holds the file at
// path (the space of its directory), less XFER_FREE_SPACE_RESERVE unless the
// limit is fit_only. A filesystem whose free space cannot be read leaves the
// limit as it is. A declared limit that gives way keeps its size as the
// expected one.
void xfer_limit_to_free_space(XferLimit *limit, const char *path);

// True when a stop at this free-space limit is this machine's fault, which
// no other server can mend: the size the file is expected to have does not
// fit, or nothing fits at all. Past that, a server that sends more than the
// free space takes is at fault, as one that sends more than it declared.
bool xfer_limit_disk_is_short(const XferLimit *limit);

// Tells the free bytes an unprivileged writer may use on the filesystem
// holding directory. 0 or an errno value.
typedef int (*XferFreeSpaceFn)(const char *directory, uint64_t *bytes);

// Installs the free-space query (NULL: statvfs) and returns the previous one.
XferFreeSpaceFn xfer_set_free_space_fn(XferFreeSpaceFn fn);

// Reports at level 4 with code that name went past the limit (the message
// says which bound, and that nothing of it was kept); returns code, or
// UPD_ERR_DOWNLOAD_DIR for a stop at the free space that
// xfer_limit_disk_is_short blames on this machine.
int xfer_report_limit(ReportFn report, void *user_context, int32_t code, const char *name,
                      const XferLimit *limit);

// A monotonic clock in milliseconds, for the poll interval.
int64_t xfer_clock_ms();

// Installs the clock (NULL: the monotonic system clock) and returns the
// previous one.
typedef int64_t (*XferClockFn)();
XferClockFn xfer_set_clock_fn(XferClockFn fn);

// True when XFER_POLL_INTERVAL_MS passed since *last; *last then becomes now.
bool xfer_poll_due(int64_t *last);

#endif
