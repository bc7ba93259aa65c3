// The share transport: one connection per server, opened as the console user
// where that is possible, and block copies from the share.
#include "updater/updatelib/ShareCopy.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <apr_file_io.h>

#include "foundation/holders.h"
#include "foundation/status.h"
#include "platform/impersonate.h"
#include "updater/updatelib/FileCopy_int.h"
#include "updater/updatelib/HttpTransport.h"
#include "updater/updatelib/ShareCopy_int.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx::view;

// 0 when the path names an existing directory; otherwise the errno of stat, or ENOTDIR for any
// other kind of file.
int dir_status(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The system connector opens no session: it only checks that the share maps to a reachable local
// directory, and it ignores the password and user name. Example: "\\srv\share" with root "/mnt"
// becomes "/mnt/srv/share".
int system_add_connection(const char *remote_name, const char *, const char *) {
    std::string_view name(remote_name != nullptr ? remote_name : "");
    std::string path;
    // A UNC name is placed under the share root. Without a root the result is ENONET.
    if (name.starts_with("\\\\")) {
        DynString root = dstr_empty_block;
        if (!xfer_share_root(&root)) return ENONET;
        path.assign(dstr_cstr(root), dstr_length(root));
        dstr_release(&root);
        path += '/';
        path += name.substr(2);
    } else if (name.starts_with("\\") && name.size() > 1) {
        // A name with one leading backslash is used as it stands, once its separators are turned
        // into slashes. So "\data" checks "/data".
        path = name;
    } else {
        return EINVAL;
    }
    for (char &c : path) {
        if (c == '\\') c = '/';
    }
    return dir_status(path);
}

// The system connector keeps no session, so there is nothing to cancel.
int system_cancel_connection(const char *) {
    return 0;
}

// The connector that connect_server and sharecopy_disconnect call. sharecopy_set_connector
// replaces it.
const ShareConnector *g_connector = &sharecopy_system_connector;

// Releases the string when it leaves scope. Copying is deleted so that the string is released only
// once.
class DynStringHolder {
   public:
    explicit DynStringHolder(DynString s) : s_(s) {}
    ~DynStringHolder() { dstr_release(&s_); }
    DynStringHolder(const DynStringHolder &) = delete;
    DynStringHolder &operator=(const DynStringHolder &) = delete;
    DynString get() const { return s_; }
    DynString *addr() { return &s_; }

   private:
    DynString s_;
};

// Passes unset credentials to the connector as NULL rather than as empty text.
const char *or_null(DynString s) {
    return dstr_is_empty(s) ? nullptr : dstr_cstr(s);
}

// Acting as the console user is best effort: without it the call runs under
// the updater's own account.
bool act_as_console_user(ShareTransport *t) {
    return impersonate_console_user(&t->impersonation, t->settings->impersonation_mode) ==
           IMPERSONATE_OK;
}

// Closes the source under the same console-user identity that opened it. The identity is reverted
// only if taking it succeeded. Clearing *source makes a second call a no-op, so drop may run after
// the source was already closed.
void close_source(ShareTransport *t, apr_file_t **source) {
    if (*source == nullptr) return;
    bool acting = act_as_console_user(t);
    apr_file_close(*source);
    if (acting) impersonate_revert(&t->impersonation);
    *source = nullptr;
}

// Emptying the name makes the next copy's server comparison fail, so that copy connects again.
void forget_connection(ShareTransport *t) {
    sharecopy_disconnect(t);
    dstr_clear(&t->connected_name);
}

// Any earlier connection is cancelled before the new one is tried. The name is recorded first and
// cleared again on failure. connected is set only on success, so sharecopy_disconnect never
// cancels a failed attempt.
int connect_server(ShareTransport *t, DynString server) {
    sharecopy_disconnect(t);
    dstr_assign_share(&t->connected_name, server);
    // A source without a server name needs no connection.
    if (dstr_is_empty(server)) return 0;
    bool acting = act_as_console_user(t);
    int err = g_connector->add_connection(dstr_cstr(server), or_null(t->settings->password),
                                          or_null(t->settings->username));
    if (acting) impersonate_revert(&t->impersonation);
    if (err != 0) {
        DynStringHolder text(errtext_wininet(static_cast<uint32_t>(err)));
        report_2(t->report, REPORT_ERROR, UPD_ERR_SHARE_COPY, MSG_SHARE_CONNECT,
                 t->settings->user_context, dstr_cstr(server), dstr_cstr(text.get()));
        dstr_clear(&t->connected_name);
        return UPD_ERR_SHARE_COPY;
    }
    t->connected = 1;
    return 0;
}

}  // namespace

const ShareConnector sharecopy_system_connector = {
    .add_connection = system_add_connection,
    .cancel_connection = system_cancel_connection,
};

const ShareConnector *sharecopy_set_connector(const ShareConnector *connector) {
    const ShareConnector *previous = g_connector;
    // Passing NULL restores the system connector. The previous connector is returned so the caller
    // can put it back.
    g_connector = connector != nullptr ? connector : &sharecopy_system_connector;
    return previous;
}

// Returns the source up to the separator that ends the server name. Example: "\\srv\share\f" finds
// its first backslash at 0, searches from 2, and stops at 5, giving "\\srv". A source with no
// separator after the server gives an empty name, which needs no connection.
DynString sharecopy_server_name(DynString source) {
    std::string_view s = view(source);
    size_t first = s.find('\\');
    if (first == std::string_view::npos || first + 2 > s.size()) return dstr_empty_block;
    size_t end = s.find_first_of("\\/", first + 2);
    if (end == std::string_view::npos) return dstr_empty_block;
    return dstr_left(source, end);
}

int sharecopy_create(ShareTransport **out, const UpdateConfig *settings, ReportFn report,
                     XferProgressFn progress, void *progress_data, apr_pool_t *parent) {
    int status = xfer_copy_transport_alloc(out, settings, report, progress, progress_data, parent);
    // Starting with an empty name means the first copy's comparison decides whether to connect,
    // and sharecopy_disconnect has nothing to cancel.
    if (status == 0) (*out)->connected_name = dstr_empty_block;
    return status;
}

int sharecopy_disconnect(ShareTransport *t) {
    if (t == nullptr) return UPD_ERR_ARGUMENT;
    // Nothing to cancel when no connection succeeded or when the server name is empty. The name is
    // kept so that the next copy from the same server is not reconnected.
    if (!t->connected || dstr_is_empty(t->connected_name)) return 0;
    bool acting = act_as_console_user(t);
    g_connector->cancel_connection(dstr_cstr(t->connected_name));
    if (acting) impersonate_revert(&t->impersonation);
    t->connected = 0;
    return 0;
}

int sharecopy_copy(ShareTransport *t, DynString source, DynString destination,
                   DownloadSizeInfo *request, uint32_t) {
    if (t == nullptr || dstr_is_empty(source) || dstr_is_empty(destination)) {
        return UPD_ERR_ARGUMENT;
    }
    // Everything allocated for the previous request goes when the request pool is reset.
    if (xfer_reset_pool(&t->request_pool, t->pool) != 0) return UPD_ERR_MEMORY;
    apr_pool_t *pool = t->request_pool;

    DynStringHolder server(sharecopy_server_name(source));
    if (dstr_compare(server.get(), t->connected_name) != 0) {
        int status = connect_server(t, server.get());
        if (status != 0) return status;
    }

    // Every failure from here on drops the connection, so that the next copy
    // connects afresh.
    apr_file_t *in = nullptr;
    // drop and fail capture in and out by reference, so they act on whatever has been opened by
    // the time they run.
    XferOutput out{};
    // Cancels and forgets the connection, closes the source, then discards the destination output.
    auto drop = [&](int result) {
        forget_connection(t);
        close_source(t, &in);
        xfer_output_discard(&out, pool);
        return result;
    };
    auto fail = [&](int result, MsgId<2> number, DynString path, apr_status_t rv) {
        XferErrText text(rv);
        report_2(t->report, REPORT_ERROR, UPD_ERR_SHARE_COPY, number, t->settings->user_context,
                 dstr_cstr(path), text.c_str());
        return drop(result);
    };

    DynStringHolder local(dstr_empty_block);
    bool not_regular = false;
    apr_status_t rv = xfer_local_path(source, local.addr());
    if (rv == 0) {
        bool acting = act_as_console_user(t);
        rv = xfer_source_open(&in, dstr_cstr(local.get()), pool, &not_regular);
        if (acting) impersonate_revert(&t->impersonation);
    }
    // Checked before rv so that a source that is not a regular file gets its own message.
    if (not_regular) {
        report_1(t->report, REPORT_ERROR, UPD_ERR_SHARE_COPY, MSG_SOURCE_NOT_REGULAR,
                 t->settings->user_context, dstr_cstr(source));
        return drop(UPD_ERR_SHARE_COPY);
    }
    // in is cleared so that drop does not close a handle from the failed open.
    if (rv != APR_SUCCESS) {
        in = nullptr;
        return fail(UPD_ERR_SHARE_COPY, MSG_OPEN_FAILED, source, rv);
    }

    // What fails on the destination's side is this machine's disk, which no
    // other server can mend: such failures give UPD_ERR_DOWNLOAD_DIR.
    rv = xfer_output_open(&out, dstr_cstr(destination), pool);
    if (rv != APR_SUCCESS) return fail(UPD_ERR_DOWNLOAD_DIR, MSG_OPEN_FAILED, destination, rv);

    uint64_t size = xfer_buffer_size(t->settings);
    char *buffer = static_cast<char *>(apr_palloc(pool, size));
    if (buffer == nullptr) return drop(UPD_ERR_MEMORY);

    // Only the size limit of the request is used. request may be NULL.
    XferLimit limit = xfer_request_limit(request);
    switch (
        xfer_copy_blocks(in, out.file, buffer, size, t->progress, t->progress_data, &limit, &rv)) {
        case XFER_COPY_DONE:
            break;
        case XFER_COPY_CANCELLED:
            return drop(UPD_ERR_CANCELLED);
        case XFER_COPY_TOO_LARGE:
            return drop(xfer_report_limit(t->report, t->settings->user_context, UPD_ERR_SHARE_COPY,
                                          dstr_cstr(source), &limit));
        case XFER_COPY_READ_FAILED:
            return fail(UPD_ERR_SHARE_COPY, MSG_READ_FAILED, source, rv);
        case XFER_COPY_WRITE_FAILED:
            return fail(UPD_ERR_DOWNLOAD_DIR, MSG_WRITE_FAILED, destination, rv);
    }

    // The source is closed before the output is committed. Any later failure still calls drop,
    // which skips the closed source.
    close_source(t, &in);
    // The write message is the default. The commit may replace it with the message for the step
    // that failed.
    MsgId<2> failed_message = MSG_WRITE_FAILED;
    rv = xfer_output_commit(&out, dstr_cstr(destination), pool, &failed_message);
    if (rv != APR_SUCCESS) return fail(UPD_ERR_DOWNLOAD_DIR, failed_message, destination, rv);
    // The connection stays for the next copy from the same server.
    return 0;
}

int sharecopy_destroy(ShareTransport **slot) {
    if (slot == nullptr || *slot == nullptr) return UPD_ERR_ARGUMENT;
    ShareTransport *t = *slot;
    // Disconnecting comes before the impersonation is released, because cancelling may act as the
    // console user through it.
    sharecopy_disconnect(t);
    dstr_release(&t->connected_name);
    impersonate_release(&t->impersonation);
    apr_pool_destroy(t->pool);
    *slot = nullptr;
    return 0;
}
