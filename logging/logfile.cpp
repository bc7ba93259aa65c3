// The log file target and its rotating, lock-guarded form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_thread_rwlock.h>

#include "foundation/encoding.h"
#include "foundation/ownfile.h"
#include "logging/logtarget.h"
#include "logging/logtarget_int.h"

const LogTargetOps log_file_ops = {
    .destroy = log_file_destroy,
    .logf = log_target_log,
    .vlog = log_target_vlog,
    .vlog_always = log_target_vlog_always,
    .write = log_file_write,
};

const LogTargetOps log_file_locked_ops = {
    .destroy = log_file_locked_destroy,
    .logf = log_target_log,
    .vlog = log_target_vlog,
    .vlog_always = log_target_vlog_always,
    .write = log_file_locked_write,
};

namespace {

constexpr unsigned kLogMode = 0640;

// The creator's pool may go first: the target then stays only destroyable.
apr_status_t forget_pool(void *data) {
    auto *file = static_cast<LogFileTarget *>(data);
    file->file = nullptr;
    file->is_open = 0;
    file->rwlock = nullptr;
    file->file_pool = nullptr;
    file->pool = nullptr;
    return APR_SUCCESS;
}

// The file is put into the file pool from a descriptor, which the pool
// does not close by itself: it is closed whenever the pool is cleared or
// destroyed before the target closed it.
apr_status_t close_held(void *data) {
    auto *file = static_cast<LogFileTarget *>(data);
    if (file->file != nullptr) apr_file_close(file->file);
    file->file = nullptr;
    file->is_open = 0;
    return APR_SUCCESS;
}

LogFileTarget *as_file(LogTarget *target) {
    if (target == nullptr) return nullptr;
    if (target->ops != &log_file_ops && target->ops != &log_file_locked_ops) return nullptr;
    return reinterpret_cast<LogFileTarget *>(target);
}

// The log's name in its directory; set by the first open_dir.
const char *name_of(const LogFileTarget *file) {
    return file->name;
}

// The status of a failed open by its verdict: a refusal is EACCES whatever
// call found it, a file or directory that cannot be reached keeps its cause.
int status_of(const FsVerdict &verdict) {
    if (fs_verdict_refuses(&verdict)) return EACCES;
    return verdict.error != 0 ? verdict.error : EACCES;
}

// The file's directory, opened and checked once for the target's life. 0
// or the status of the failure (in the verdict).
int open_dir(LogFileTarget *file) {
    if (file->dir_fd >= 0) return 0;
    if (!fs_open_own_dir(dstr_cstr(file->path), &file->dir_fd, file->name, &file->verdict))
        return status_of(file->verdict);
    return 0;
}

// Whether users other than the owner may make files in the directory dir_fd
// holds: its group or everybody may write it.
bool others_make_files_in(int dir_fd) {
    struct stat st;
    return fstat(dir_fd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

void close_file(LogFileTarget *file) {
    if (file->file != nullptr) apr_file_close(file->file);
    file->file = nullptr;
    file->is_open = 0;
    // Reopening for every write must not grow the target's memory.
    apr_pool_clear(file->file_pool);
}

// Size of the file as it stands on disk, which another process appending to
// it may have grown past this handle's position.
bool file_size(LogFileTarget *file, apr_off_t *size) {
    apr_off_t offset = 0;
    if (apr_file_seek(file->file, APR_END, &offset) != APR_SUCCESS) return false;
    *size = offset;
    return true;
}

int write_text(LogFileTarget *file, DynString text) {
    if ((file->head.flags & LOG_UTF16) != 0) return enc_write_utf16(file->file, text);
    return enc_write_ansi(file->file, text);
}

void rotate(LogFileTarget *file) {
    int32_t n = file->max_backups;
    if (n <= 0) return;
    close_file(file);
    // The names change inside the one directory the log was checked in;
    // renaming moves a name, never writes through it.
    DynString name = open_dir(file) == 0 ? dstr_new_cstr(name_of(file)) : nullptr;
    if (name != nullptr) {
        DynString to = log_file_backup_name(name, n);
        unlinkat(file->dir_fd, dstr_cstr(to), 0);
        for (int32_t i = n - 1; i >= 0; --i) {
            DynString from = log_file_backup_name(name, i);
            // A backup that is missing is simply skipped.
            renameat(file->dir_fd, dstr_cstr(from), file->dir_fd, dstr_cstr(to));
            dstr_release(&to);
            to = from;
        }
        dstr_release(&to);
    }
    dstr_release(&name);
    apr_pool_clear(file->file_pool);
    log_file_open(&file->head);
}

}  // namespace

DynString log_file_backup_name(DynString path, int32_t index) {
    if (index <= 0) return dstr_copy(path);
    DynString name = dstr_copy(path);
    char suffix[16];
    apr_snprintf(suffix, sizeof suffix, ".%03d", static_cast<int>(index));
    if (!dstr_append_cstr(&name, suffix)) dstr_release(&name);
    return name;
}

int log_file_new(LogTarget **out, apr_pool_t *pool, DynString path, int64_t max_size,
                 uint32_t backups) {
    if (out == nullptr || pool == nullptr) return EINVAL;
    *out = nullptr;
    auto *file = static_cast<LogFileTarget *>(std::calloc(1, sizeof(LogFileTarget)));
    if (file == nullptr) return ENOMEM;
    if (apr_pool_create(&file->pool, pool) != APR_SUCCESS ||
        apr_pool_create(&file->file_pool, file->pool) != APR_SUCCESS) {
        if (file->pool != nullptr) apr_pool_destroy(file->pool);
        std::free(file);
        return ENOMEM;
    }
    apr_status_t status = apr_thread_rwlock_create(&file->rwlock, file->pool);
    if (status != APR_SUCCESS) {
        apr_pool_destroy(file->pool);
        std::free(file);
        return status;
    }
    apr_pool_cleanup_register(file->pool, file, forget_pool, apr_pool_cleanup_null);
    log_target_init(&file->head);
    file->head.ops = &log_file_locked_ops;
    file->dir_fd = -1;
    file->path = dstr_copy(path);
    file->max_size = max_size;
    file->max_backups = static_cast<int32_t>(backups > LOG_MAX_BACKUPS ? LOG_MAX_BACKUPS : backups);
    *out = &file->head;
    return 0;
}

int log_file_open(LogTarget *target) {
    LogFileTarget *file = as_file(target);
    if (file == nullptr) return EINVAL;
    if (file->is_open != 0) return 0;
    if (file->file_pool == nullptr) return APR_EBADF;
    file->verdict.fault = FS_FAULT_NONE;
    file->verdict.error = 0;
    file->verdict.at[0] = '\0';
    int status = open_dir(file);
    if (status != 0) return status;
    uint32_t flags = file->head.flags;
    // Every handle appends, the truncating first one included: a relaunched
    // updater and its parent then never write over each other's lines.
    int open_flags = O_WRONLY | O_APPEND;
    if ((flags & LOG_NO_CREATE) == 0) open_flags |= O_CREAT;
    bool truncating = (flags & LOG_OVERWRITE) != 0 && file->head.first_open != 0;
    if (truncating) open_flags |= O_TRUNC;
    int fd = -1;
    if (!fs_open_own_file_at(file->dir_fd, name_of(file), open_flags, kLogMode, FS_FILE_GROUP_WRITE,
                             dstr_cstr(file->path), &fd, &file->verdict))
        return status_of(file->verdict);
    apr_os_file_t os = fd;
    status = apr_os_file_put(&file->file, &os, APR_FOPEN_WRITE | APR_FOPEN_APPEND, file->file_pool);
    if (status != APR_SUCCESS) {
        close(fd);
        file->file = nullptr;
        apr_pool_clear(file->file_pool);
        return status;
    }
    apr_pool_cleanup_register(file->file_pool, file, close_held, apr_pool_cleanup_null);
    file->is_open = 1;
    if (truncating) file->head.first_open = 0;
    if ((flags & LOG_UTF16) != 0) {
        apr_off_t end = 0;
        if (file_size(file, &end) && end == 0) {
            static const unsigned char kMark[2] = {0xFF, 0xFE};
            apr_size_t n = sizeof kMark;
            apr_file_write_full(file->file, kMark, n, nullptr);
        }
    }
    return 0;
}

int log_file_check(LogTarget *target, long *replaced_owner) {
    if (replaced_owner != nullptr) *replaced_owner = -1;
    LogFileTarget *file = as_file(target);
    if (file == nullptr) return EINVAL;
    if (file->is_open != 0) return 0;
    if (file->file_pool == nullptr) return APR_EBADF;
    int status = open_dir(file);
    if (status != 0) return status;
    const char *name = name_of(file);
    const char *path = dstr_cstr(file->path);
    int fd = -1;
    if (fs_open_own_file_at(file->dir_fd, name, O_WRONLY | O_APPEND, 0, FS_FILE_GROUP_WRITE, path,
                            &fd, &file->verdict)) {
        close(fd);
        return 0;
    }
    long owner = -1;
    if (file->verdict.fault == FS_FAULT_OTHER_OWNER && others_make_files_in(file->dir_fd)) {
        // A member of the log directory's group (an unprivileged check) made
        // the file as its own: the name is the log's, what is under it is
        // not, and it is neither obeyed nor written.
        struct stat st;
        if (fstatat(file->dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid != 0 && st.st_uid != geteuid() && unlinkat(file->dir_fd, name, 0) == 0)
            owner = static_cast<long>(st.st_uid);
        else
            return status_of(file->verdict);
    } else if (file->verdict.fault != FS_FAULT_CANNOT_OPEN || file->verdict.error != ENOENT ||
               (file->head.flags & LOG_NO_CREATE) != 0) {
        return status_of(file->verdict);
    }
    // A file that is not there yet must be one this user can make; the one
    // made to find out goes again, so that nothing is left before a line is.
    if (!fs_open_own_file_at(file->dir_fd, name, O_WRONLY | O_CREAT | O_EXCL, kLogMode,
                             FS_FILE_GROUP_WRITE, path, &fd, &file->verdict))
        return status_of(file->verdict);
    if (fs_own_file_at_is(file->dir_fd, name, fd, FS_FILE_GROUP_WRITE))
        unlinkat(file->dir_fd, name, 0);
    close(fd);
    if (replaced_owner != nullptr) *replaced_owner = owner;
    return 0;
}

bool log_file_verdict(const LogTarget *target, FsVerdict *verdict) {
    LogFileTarget *file = as_file(const_cast<LogTarget *>(target));
    if (file == nullptr || verdict == nullptr) return false;
    *verdict = file->verdict;
    return true;
}

int log_file_remove(LogTarget *target) {
    LogFileTarget *file = as_file(target);
    if (file == nullptr) return EINVAL;
    int status = open_dir(file);
    if (status != 0) return status;
    apr_os_file_t held = -1;
    if (file->file != nullptr && apr_os_file_get(&held, file->file) != APR_SUCCESS) held = -1;
    // Whatever someone else put under the name (a link, another user's
    // file, a second name of a file) is theirs, not this log.
    if (!fs_own_file_at_is(file->dir_fd, name_of(file), held, FS_FILE_GROUP_WRITE)) return 0;
    return unlinkat(file->dir_fd, name_of(file), 0) == 0 ? 0 : errno;
}

void log_file_rotate(LogTarget *target) {
    LogFileTarget *file = as_file(target);
    if (file == nullptr || file->pool == nullptr) return;
    if (file->rwlock == nullptr) {
        rotate(file);
        return;
    }
    apr_thread_rwlock_wrlock(file->rwlock);
    rotate(file);
    apr_thread_rwlock_unlock(file->rwlock);
}

int log_file_write(LogTarget *target, int32_t /*level*/, DynString text) {
    LogFileTarget *file = as_file(target);
    if (file == nullptr) return EINVAL;
    int status = log_file_open(target);
    if (status != 0) return status;
    status = write_text(file, text);
    if ((file->head.flags & LOG_KEEP_OPEN) == 0) close_file(file);
    return status;
}

int log_file_locked_write(LogTarget *target, int32_t level, DynString text) {
    LogFileTarget *file = as_file(target);
    if (file == nullptr) return EINVAL;
    if (file->rwlock == nullptr) return APR_EBADF;
    apr_thread_rwlock_wrlock(file->rwlock);
    if (file->max_size != 0 && log_file_open(target) == 0) {
        apr_off_t size = 0;
        if (file_size(file, &size) && size > 0 &&
            static_cast<uint64_t>(size) >= static_cast<uint64_t>(file->max_size)) {
            rotate(file);
        }
    }
    if ((file->head.flags & LOG_KEEP_OPEN) == 0) {
        // Open, write and close change the shared handle: no other writer may
        // use it meanwhile.
        int status = log_file_write(target, level, text);
        apr_thread_rwlock_unlock(file->rwlock);
        return status;
    }
    int status = log_file_open(target);
    apr_thread_rwlock_unlock(file->rwlock);
    if (status != 0) return status;

    apr_thread_rwlock_rdlock(file->rwlock);
    // A rotation by another writer in between may have failed to reopen.
    status = file->is_open != 0 ? write_text(file, text) : APR_EBADF;
    apr_thread_rwlock_unlock(file->rwlock);
    return status;
}

int log_file_destroy(LogTarget *target) {
    LogFileTarget *file = as_file(target);
    if (file == nullptr) return EINVAL;
    // Whatever the writer still holds goes into the file before it closes.
    log_target_stop_async(target);
    // The pool holds the lock and the file pool, whose clean-up closes the file.
    if (file->pool != nullptr) apr_pool_destroy(file->pool);
    if (file->dir_fd >= 0) close(file->dir_fd);
    file->dir_fd = -1;
    dstr_release(&file->path);
    dstr_release(&file->head.source);
    if (file->head.heap_owned != 0) std::free(file);
    return 0;
}

int log_file_locked_destroy(LogTarget *target) {
    return log_file_destroy(target);
}
