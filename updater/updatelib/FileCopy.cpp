// The local transport and the pieces every file-based transfer shares: source
// paths on this system, outputs that take their final name only when
// complete, and the block copy loop.
#include "updater/updatelib/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <apr_file_io.h>
#include <apr_portable.h>

#include "foundation/holders.h"
#include "updater/updatelib/FileCopy_int.h"
#include "updater/updatelib/HttpTransport.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx::view;

// Closes a file when it goes out of scope.
struct FileHolder {
    // The file this holder owns; nullptr holds nothing, so a failed open leaves nothing to close.
    apr_file_t *file = nullptr;
    FileHolder() = default;
    FileHolder(const FileHolder &) = delete;
    FileHolder &operator=(const FileHolder &) = delete;
    ~FileHolder() {
        if (file != nullptr) apr_file_close(file);
    }
};

// Reports number at error level with code UPD_ERR_FILE_COPY, the path and the text of status, and
// passes on what report_2 returns; the callers here ignore it.
int report_file(const FileTransport *t, MsgId<2> number, DynString path, apr_status_t status) {
    XferErrText text(status);
    return report_2(t->report, REPORT_ERROR, UPD_ERR_FILE_COPY, number, t->settings->user_context,
                    dstr_cstr(path), text.c_str());
}

}  // namespace

// False, with out untouched, when the variable is unset or empty; otherwise out gets its value
// without trailing slashes, e.g. "/srv/share//" gives "/srv/share".
bool xfer_share_root(DynString *out) {
    const char *root = std::getenv(XFER_SHARE_ROOT_ENV);
    if (root == nullptr || *root == '\0') return false;
    std::string_view r(root);
    // "/" alone stays: it is the root itself.
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    dstr_assign_cstr(out, std::string(r).c_str());
    return true;
}

// Turns a source written with backslashes into a path here: "\\host\dir\f.gz" with share root
// "/srv" becomes "/srv/host/dir/f.gz", "C:\dir\f.gz" drops its drive to "/dir/f.gz", and anything
// else is kept; every backslash then becomes a slash. ENONET when a share path has no root to go
// under.
int xfer_local_path(DynString source, DynString *out) {
    std::string_view s = view(source);
    std::string path;
    if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
        DynString root = dstr_empty_block;
        if (!xfer_share_root(&root)) return ENONET;
        path.assign(dstr_cstr(root), dstr_length(root));
        dstr_release(&root);
        // A root of "/" already ends in a slash; adding one would give "//host".
        if (path != "/") path += '/';
        path += s.substr(2);
    } else if (s.size() >= 3 && s[1] == ':' && (s[2] == '\\' || s[2] == '/')) {
        path = s.substr(2);
    } else {
        path = s;
    }
    for (char &c : path) {
        if (c == '\\') c = '/';
    }
    dstr_assign_cstr(out, path.c_str());
    return 0;
}

// Opens without blocking, so that a FIFO or device in the source's place cannot hold the open up,
// and without taking a terminal as controlling terminal. not_regular is set when what is there is
// no regular file; the result is then open's error or EINVAL. On any failure *file is nullptr and
// the descriptor is closed.
apr_status_t xfer_source_open(apr_file_t **file, const char *path, apr_pool_t *pool,
                              bool *not_regular) {
    *file = nullptr;
    *not_regular = false;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A socket cannot be opened at all (ENXIO): what is there, not the
        // error of the open, says why it is no source.
        const int error = errno;
        struct stat st;
        if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) *not_regular = true;
        return error;
    }
    struct stat st;
    // fstat looks at the file actually opened, not at the name, which may point elsewhere by now.
    apr_status_t rv = fstat(fd, &st) == 0 ? APR_SUCCESS : errno;
    if (rv == APR_SUCCESS && !S_ISREG(st.st_mode)) {
        *not_regular = true;
        rv = EINVAL;
    }
    // Reads of a regular file wait for the disk as they always do.
    if (rv == APR_SUCCESS) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) rv = errno;
    }
    apr_os_file_t os = fd;
    // On success the descriptor is wrapped as an APR file in pool; on failure below it is closed
    // here instead.
    if (rv == APR_SUCCESS) rv = apr_os_file_put(file, &os, APR_FOPEN_READ | APR_FOPEN_BINARY, pool);
    if (rv != APR_SUCCESS) {
        close(fd);
        *file = nullptr;
    }
    return rv;
}

// The block size a copy reads and writes, from the settings, or XFER_DEFAULT_BUFFER_SIZE when they
// give 0.
uint64_t xfer_buffer_size(const UpdateConfig *settings) {
    // A zero block size would read nothing for ever.
    return settings->buffer_size != 0 ? settings->buffer_size : XFER_DEFAULT_BUFFER_SIZE;
}

// The temporary name is the destination plus ".XXXXXX", whose six X's apr_file_mktemp replaces
// while creating the file exclusively, so an existing file is never reused. temp_path lives in
// pool and must outlive the commit or discard.
apr_status_t xfer_output_open(XferOutput *out, const char *destination, apr_pool_t *pool) {
    out->file = nullptr;
    static constexpr char kSuffix[] = ".XXXXXX";
    size_t length = std::strlen(destination);
    out->temp_path = static_cast<char *>(apr_palloc(pool, length + sizeof kSuffix));
    if (out->temp_path == nullptr) return APR_ENOMEM;
    std::memcpy(out->temp_path, destination, length);
    // sizeof kSuffix counts the terminating NUL, so this copy also ends the string.
    std::memcpy(out->temp_path + length, kSuffix, sizeof kSuffix);
    apr_status_t rv = apr_file_mktemp(
        &out->file, out->temp_path,
        APR_FOPEN_CREATE | APR_FOPEN_WRITE | APR_FOPEN_EXCL | APR_FOPEN_BINARY, pool);
    if (rv != APR_SUCCESS) out->file = nullptr;
    return rv;
}

// Closing first catches write errors that only show at close. A failed close gives
// MSG_WRITE_FAILED, a failed rename MSG_OPEN_FAILED; both remove the temporary file and leave the
// destination as it was. Afterwards file is nullptr, so a later discard does nothing.
apr_status_t xfer_output_commit(XferOutput *out, const char *destination, apr_pool_t *pool,
                                MsgId<2> *failed_message) {
    apr_status_t rv = apr_file_close(out->file);
    out->file = nullptr;
    if (rv != APR_SUCCESS) {
        *failed_message = MSG_WRITE_FAILED;
        apr_file_remove(out->temp_path, pool);
        return rv;
    }
    rv = apr_file_rename(out->temp_path, destination, pool);
    if (rv != APR_SUCCESS) {
        *failed_message = MSG_OPEN_FAILED;
        apr_file_remove(out->temp_path, pool);
    }
    return rv;
}

// Does nothing when no file is open: after a failed open or a commit.
void xfer_output_discard(XferOutput *out, apr_pool_t *pool) {
    if (out->file == nullptr) return;
    apr_file_close(out->file);
    out->file = nullptr;
    apr_file_remove(out->temp_path, pool);
}

// apr_file_read_full fills the whole buffer unless the source ends, and each block goes through
// limit, progress and write in that order. With size 4 and a 10-byte source the blocks are 4, 4
// and 2, the last read with EOF and still written before XFER_COPY_DONE. A source whose length is
// a multiple of size ends on a block of 0, which progress is also told of.
XferCopyOutcome xfer_copy_blocks(apr_file_t *source, apr_file_t *destination, char *buffer,
                                 apr_size_t size, XferProgressFn progress, void *progress_data,
                                 const XferLimit *limit, apr_status_t *status) {
    uint64_t copied = 0;
    for (;;) {
        apr_size_t got = 0;
        apr_status_t rv = apr_file_read_full(source, buffer, size, &got);
        bool at_end = APR_STATUS_IS_EOF(rv);
        if (rv != APR_SUCCESS && !at_end) {
            *status = rv;
            return XFER_COPY_READ_FAILED;
        }
        copied += got;
        // The bound is checked on the running total before the block is written, so no byte past
        // it reaches the destination; the caller discards what was written.
        if (!xfer_limit_allows(limit, copied)) return XFER_COPY_TOO_LARGE;
        if (progress != nullptr && progress(got, progress_data) != 0) return XFER_COPY_CANCELLED;
        if (got > 0) {
            rv = apr_file_write_full(destination, buffer, got, nullptr);
            if (rv != APR_SUCCESS) {
                *status = rv;
                return XFER_COPY_WRITE_FAILED;
            }
        }
        if (at_end) return XFER_COPY_DONE;
    }
}

// Without size information a request has no limit.
XferLimit xfer_request_limit(const DownloadSizeInfo *size) {
    return size != nullptr ? size->limit : xfer_limit(XFER_LIMIT_NONE, 0);
}

// The first call creates the pool; later calls clear it, releasing everything the previous request
// allocated there.
int xfer_reset_pool(apr_pool_t **slot, apr_pool_t *parent) {
    if (*slot != nullptr) {
        apr_pool_clear(*slot);
        return 0;
    }
    return apr_pool_create(slot, parent) == APR_SUCCESS ? 0 : UPD_ERR_MEMORY;
}

int filecopy_create(FileTransport **out, const UpdateConfig *settings, ReportFn report,
                    XferProgressFn progress, void *progress_data, apr_pool_t *parent) {
    return xfer_copy_transport_alloc(out, settings, report, progress, progress_data, parent);
}

// Order: reset the request pool, map the source path, open the source, open the temporary output,
// allocate the buffer, copy, commit. Source failures give UPD_ERR_FILE_COPY, destination failures
// UPD_ERR_DOWNLOAD_DIR; every failure after the output is open discards it. The last parameter is
// ignored.
int filecopy_copy(FileTransport *t, DynString source, DynString destination,
                  DownloadSizeInfo *request, uint32_t) {
    if (t == nullptr || dstr_is_empty(source) || dstr_is_empty(destination)) {
        return UPD_ERR_ARGUMENT;
    }
    if (xfer_reset_pool(&t->request_pool, t->pool) != 0) return UPD_ERR_MEMORY;
    apr_pool_t *pool = t->request_pool;

    FileHolder in;
    DynString local = dstr_empty_block;
    bool not_regular = false;
    apr_status_t rv = xfer_local_path(source, &local);
    // When xfer_local_path fails, rv carries ENONET and is reported as an open failure of the
    // source.
    if (rv == 0) rv = xfer_source_open(&in.file, dstr_cstr(local), pool, &not_regular);
    dstr_release(&local);
    // Checked before rv: a source that is no regular file gets its own message whether its open
    // failed or not.
    if (not_regular) {
        report_1(t->report, REPORT_ERROR, UPD_ERR_FILE_COPY, MSG_SOURCE_NOT_REGULAR,
                 t->settings->user_context, dstr_cstr(source));
        return UPD_ERR_FILE_COPY;
    }
    if (rv != APR_SUCCESS) {
        in.file = nullptr;
        report_file(t, MSG_OPEN_FAILED, source, rv);
        return UPD_ERR_FILE_COPY;
    }

    XferOutput out{};
    // What fails on the destination's side is this machine's disk, which no
    // other server can mend: such failures give UPD_ERR_DOWNLOAD_DIR.
    rv = xfer_output_open(&out, dstr_cstr(destination), pool);
    if (rv != APR_SUCCESS) {
        report_file(t, MSG_OPEN_FAILED, destination, rv);
        return UPD_ERR_DOWNLOAD_DIR;
    }

    uint64_t size = xfer_buffer_size(t->settings);
    char *buffer = static_cast<char *>(apr_palloc(pool, size));
    if (buffer == nullptr) {
        xfer_output_discard(&out, pool);
        return UPD_ERR_MEMORY;
    }

    // Kept in a local, since xfer_report_limit reads the bound through its address.
    XferLimit limit = xfer_request_limit(request);
    switch (xfer_copy_blocks(in.file, out.file, buffer, size, t->progress, t->progress_data, &limit,
                             &rv)) {
        case XFER_COPY_DONE:
            break;
        case XFER_COPY_CANCELLED:
            xfer_output_discard(&out, pool);
            return UPD_ERR_CANCELLED;
        case XFER_COPY_TOO_LARGE:
            xfer_output_discard(&out, pool);
            // The code xfer_report_limit returns becomes the result of the copy.
            return xfer_report_limit(t->report, t->settings->user_context, UPD_ERR_FILE_COPY,
                                     dstr_cstr(source), &limit);
        case XFER_COPY_READ_FAILED:
            xfer_output_discard(&out, pool);
            report_file(t, MSG_READ_FAILED, source, rv);
            return UPD_ERR_FILE_COPY;
        case XFER_COPY_WRITE_FAILED:
            xfer_output_discard(&out, pool);
            report_file(t, MSG_WRITE_FAILED, destination, rv);
            return UPD_ERR_DOWNLOAD_DIR;
    }

    MsgId<2> failed_message = MSG_WRITE_FAILED;
    rv = xfer_output_commit(&out, dstr_cstr(destination), pool, &failed_message);
    if (rv != APR_SUCCESS) {
        report_file(t, failed_message, destination, rv);
        return UPD_ERR_DOWNLOAD_DIR;
    }
    return 0;
}

// UPD_ERR_ARGUMENT for a missing or empty slot; otherwise the transport's pool is destroyed and
// the slot emptied.
int filecopy_destroy(FileTransport **slot) {
    if (slot == nullptr || *slot == nullptr) return UPD_ERR_ARGUMENT;
    // The request pool is a child of the own pool and goes with it.
    apr_pool_destroy((*slot)->pool);
    *slot = nullptr;
    return 0;
}
