// Unpacking of ".gz" files through zlib's gz reader into a temporary file that
// takes the destination's name only once the whole stream has been read, or,
// for the download step, straight into its own download directory.
#include "updater/updatelib/Decompressor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <apr_file_io.h>
#include <zlib.h>

#include "foundation/helpers.h"
#include "foundation/workfile.h"
#include "platform/checksum.h"
#include "updater/updatelib/FileCopy_int.h"
#include "updateapi/UpdateResults.h"

namespace {

// Blocks and a zlib input buffer well above 16 KiB: fewer system calls per
// file, so the time goes to inflating.
constexpr unsigned kReadBlock = 256 * 1024;
constexpr unsigned kGzBuffer = 256 * 1024;

// Clears the per-call pool when an unpack ends, however it ends.
struct CallPoolClear {
    apr_pool_t *pool;
    ~CallPoolClear() { apr_pool_clear(pool); }
};

// zlib's own description of a read failure. Its texts start with the
// stream's name, "<fd:N>: ", which says nothing to an administrator.
const char *gz_error_text(gzFile gz) {
    int errnum = 0;
    const char *text = gzerror(gz, &errnum);
    if (text == nullptr) return "";
    if (std::strncmp(text, "<fd:", 4) == 0) {
        const char *rest = std::strstr(text, ": ");
        if (rest != nullptr) return rest + 2;
    }
    return text;
}

int unpack_error(GzUnpacker *u) {
    report_0(u->report, REPORT_ERROR, UPD_ERR_UNPACK, MSG_GZIP_CLOSE, u->report_context);
    return UPD_ERR_UNPACK;
}

// The unpacked file could not be written: this machine's disk, which no
// other server can mend.
int local_error(GzUnpacker *u) {
    unpack_error(u);
    return UPD_ERR_DOWNLOAD_DIR;
}

void report_path(GzUnpacker *u, MsgId<2> number, int32_t code, DynString path, const char *text) {
    report_2(u->report, REPORT_ERROR, code, number, u->report_context, dstr_cstr(path), text);
}

// The unpacked file: beside the destination under a temporary name that
// takes the destination's name once the whole stream was read, or, in
// place, straight under that name (opened as a work file, never through a
// link planted there), removed again when the unpack fails. In place saves
// every downloaded file a rename and a lookup in a directory of thousands.
struct UnpackOutput {
    XferOutput temp{};
    apr_file_t *direct = nullptr;
    const char *path = nullptr;
    bool in_place = false;

    apr_status_t open(const char *destination, bool place, apr_pool_t *pool) {
        in_place = place;
        path = destination;
        if (!in_place) return xfer_output_open(&temp, destination, pool);
        return fs_create_work_file(&direct, destination, APR_FOPEN_BINARY, 0600, pool);
    }
    apr_file_t *file() const { return in_place ? direct : temp.file; }
    void discard(apr_pool_t *pool) {
        if (!in_place) {
            xfer_output_discard(&temp, pool);
        } else if (direct != nullptr) {
            apr_file_close(direct);
            direct = nullptr;
            unlink(path);
        }
    }
    apr_status_t commit(apr_pool_t *pool, MsgId<2> *failed_message) {
        if (!in_place) return xfer_output_commit(&temp, path, pool, failed_message);
        apr_status_t rv = apr_file_close(direct);
        direct = nullptr;
        if (rv != APR_SUCCESS) unlink(path);
        return rv;
    }
};

}  // namespace

int gunzip_open_source(const char *path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return open(path, O_RDONLY | O_CLOEXEC);
}

int gunzip_create(GzUnpacker **out, const UpdateSettings *settings, ReportFn report,
                  apr_pool_t *parent) {
    if (out == nullptr || settings == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, parent) != APR_SUCCESS) return UPD_ERR_MEMORY;
    auto *u = static_cast<GzUnpacker *>(apr_pcalloc(pool, sizeof(GzUnpacker)));
    if (u == nullptr) {
        apr_pool_destroy(pool);
        return UPD_ERR_MEMORY;
    }
    u->settings = settings;
    u->report = report;
    u->report_context = settings->user_context;
    u->pool = pool;
    *out = u;
    return 0;
}

int gunzip_file(GzUnpacker *u, DynString source, DynString destination, const XferLimit *limit,
                UnpackTap *tap) {
    if (u == nullptr || dstr_is_empty(source) || dstr_is_empty(destination)) {
        return UPD_ERR_ARGUMENT;
    }
    if (u->call_pool == nullptr && apr_pool_create(&u->call_pool, u->pool) != APR_SUCCESS) {
        u->call_pool = nullptr;
        return UPD_ERR_MEMORY;
    }
    apr_pool_t *pool = u->call_pool;
    CallPoolClear clear_at_end{pool};

    int fd = gunzip_open_source(dstr_cstr(source));
    if (fd < 0) {
        XferErrText text(errno);
        report_path(u, MSG_OPEN_FAILED, 0, source, text.c_str());
        return UPD_ERR_UNPACK;
    }
    gzFile gz = gzdopen(fd, "rb");
    if (gz == nullptr) {
        // zlib only fails here for want of memory.
        XferErrText text(errno != 0 ? errno : ENOMEM);
        close(fd);
        report_path(u, MSG_OPEN_FAILED, UPD_ERR_UNPACK, source, text.c_str());
        return unpack_error(u);
    }
    gzbuffer(gz, kGzBuffer);

    if (tap != nullptr) tap->head_length = 0;
    UnpackOutput out;
    apr_status_t rv = out.open(dstr_cstr(destination), tap != nullptr && tap->in_place, pool);
    if (rv != APR_SUCCESS) {
        XferErrText text(rv);
        gzclose(gz);
        report_path(u, MSG_OPEN_FAILED, UPD_ERR_UNPACK, destination, text.c_str());
        return local_error(u);
    }

    char *buffer = static_cast<char *>(apr_palloc(pool, kReadBlock));
    if (buffer == nullptr) {
        gzclose(gz);
        out.discard(pool);
        return UPD_ERR_MEMORY;
    }

    uint64_t unpacked = 0;
    int64_t last_poll = xfer_clock_ms();
    for (;;) {
        if (u->progress != nullptr && xfer_poll_due(&last_poll) &&
            u->progress(0, u->progress_data) != 0) {
            gzclose(gz);
            out.discard(pool);
            return UPD_ERR_CANCELLED;
        }
        int got = gzread(gz, buffer, kReadBlock);
        if (got < 0) {
            report_path(u, MSG_READ_FAILED, UPD_ERR_UNPACK, source, gz_error_text(gz));
            gzclose(gz);
            out.discard(pool);
            return unpack_error(u);
        }
        if (got == 0) break;
        unpacked += static_cast<uint64_t>(got);
        if (!xfer_limit_allows(limit, unpacked)) {
            // A small file may unpack to any size: stop at the bound, keep nothing.
            gzclose(gz);
            out.discard(pool);
            int code = xfer_report_limit(u->report, u->report_context, UPD_ERR_UNPACK,
                                         dstr_cstr(destination), limit);
            return code == UPD_ERR_DOWNLOAD_DIR ? local_error(u) : unpack_error(u);
        }
        if (tap != nullptr) {
            if (unpacked == static_cast<uint64_t>(got)) {
                tap->head_length = std::min(sizeof tap->head, static_cast<size_t>(got));
                std::memcpy(tap->head, buffer, tap->head_length);
            }
            if (tap->digest != nullptr &&
                checksum_digest_update(tap->digest, buffer, static_cast<size_t>(got)) != 0) {
                gzclose(gz);
                out.discard(pool);
                return unpack_error(u);
            }
        }
        rv = apr_file_write_full(out.file(), buffer, static_cast<apr_size_t>(got), nullptr);
        if (rv != APR_SUCCESS) {
            XferErrText text(rv);
            report_path(u, MSG_WRITE_FAILED, UPD_ERR_UNPACK, destination, text.c_str());
            gzclose(gz);
            out.discard(pool);
            return local_error(u);
        }
    }

    // A stream cut short reads as far as it goes; only the close tells.
    if (gzclose(gz) != Z_OK) {
        out.discard(pool);
        return unpack_error(u);
    }
    MsgId<2> failed_message = MSG_WRITE_FAILED;
    rv = out.commit(pool, &failed_message);
    if (rv != APR_SUCCESS) {
        XferErrText text(rv);
        report_path(u, failed_message, UPD_ERR_UNPACK, destination, text.c_str());
        return local_error(u);
    }
    return 0;
}

int gunzip_destroy(GzUnpacker **slot) {
    if (slot == nullptr || *slot == nullptr) return UPD_ERR_ARGUMENT;
    if ((*slot)->call_pool != nullptr) apr_pool_destroy((*slot)->call_pool);
    apr_pool_destroy((*slot)->pool);
    *slot = nullptr;
    return 0;
}

int xfer_unpacker_create(Decompressor **out, const UpdateSettings *settings, ReportFn report,
                         apr_pool_t *parent) {
    if (out == nullptr || settings == nullptr) return UPD_ERR_ARGUMENT;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, parent) != APR_SUCCESS) return UPD_ERR_MEMORY;
    auto *d = static_cast<Decompressor *>(apr_pcalloc(pool, sizeof(Decompressor)));
    if (d == nullptr) {
        apr_pool_destroy(pool);
        return UPD_ERR_MEMORY;
    }
    d->settings = settings;
    d->report = report;
    d->pool = pool;
    *out = d;
    return 0;
}

int xfer_unpack(Decompressor *d, DynString source, DynString destination) {
    return xfer_unpack_bounded(d, source, destination, xfer_limit(XFER_LIMIT_NONE, 0));
}

int xfer_unpack_bounded(Decompressor *d, DynString source, DynString destination, XferLimit limit) {
    return xfer_unpack_tapped(d, source, destination, limit, nullptr);
}

int xfer_unpack_tapped(Decompressor *d, DynString source, DynString destination, XferLimit limit,
                       UnpackTap *tap) {
    if (d == nullptr || dstr_is_empty(source) || dstr_is_empty(destination)) {
        return UPD_ERR_ARGUMENT;
    }
    if (!dstr_ends_with_cstr(source, "gz")) {
        report_0(d->report, REPORT_ERROR, UPD_ERR_NOT_GZIP, MSG_NOT_GZIP,
                 d->settings->user_context);
        return UPD_ERR_NOT_GZIP;
    }
    if (d->unpacker == nullptr) {
        int status = gunzip_create(&d->unpacker, d->settings, d->report, d->pool);
        if (status != 0) return status;
        d->unpacker->progress = d->progress;
        d->unpacker->progress_data = d->progress_data;
        d->unpack = gunzip_file;
    }
    xfer_limit_to_free_space(&limit, dstr_cstr(destination));
    return d->unpack(d->unpacker, source, destination, &limit, tap);
}

int xfer_unpacker_set_progress(Decompressor *d, XferProgressFn progress, void *progress_data) {
    if (d == nullptr) return UPD_ERR_ARGUMENT;
    d->progress = progress;
    d->progress_data = progress_data;
    if (d->unpacker != nullptr) {
        d->unpacker->progress = progress;
        d->unpacker->progress_data = progress_data;
    }
    return 0;
}

int xfer_unpacker_destroy(Decompressor **slot) {
    if (slot == nullptr || *slot == nullptr || (*slot)->pool == nullptr) return UPD_ERR_ARGUMENT;
    if ((*slot)->unpacker != nullptr) gunzip_destroy(&(*slot)->unpacker);
    apr_pool_destroy((*slot)->pool);
    *slot = nullptr;
    return 0;
}
