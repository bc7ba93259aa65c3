// The wrapping log targets: the tee over two targets, the lock around one, and the null target.
#include <cerrno>
#include <cstdlib>

#include <apr_thread_mutex.h>

#include "logging/logtarget.h"
#include "logging/logtarget_int.h"

const LogTargetOps log_tee_ops = {
    .destroy = log_tee_destroy,
    .logf = log_tee_log,
    .vlog = log_tee_vlog,
    .vlog_always = log_tee_vlog_always,
    .write = nullptr,
};

const LogTargetOps log_lock_ops = {
    .destroy = log_lock_destroy,
    .logf = log_target_log,
    .vlog = log_lock_vlog,
    .vlog_always = log_target_vlog_always,
    .write = nullptr,
};

const LogTargetOps log_null_ops = {
    .destroy = log_null_destroy,
    .logf = log_target_log,
    .vlog = log_target_vlog,
    .vlog_always = log_target_vlog_always,
    .write = nullptr,
};

namespace {

// Tells a tee by its operation table rather than by a tag in the record. Any other target, even
// one laid out the same way, gives nullptr, and every tee slot then returns EINVAL.
LogTeeTarget *as_tee(LogTarget *target) {
    if (target == nullptr || target->ops != &log_tee_ops) return nullptr;
    return reinterpret_cast<LogTeeTarget *>(target);
}

LogLockTarget *as_lock(LogTarget *target) {
    if (target == nullptr || target->ops != &log_lock_ops) return nullptr;
    return reinterpret_cast<LogLockTarget *>(target);
}

using VlogSlot = int (*)(LogTarget *, int32_t, int32_t, const char *, va_list);

// The second target hears of the message only when the first took it; each
// gets its own copy of the arguments, since reading them uses them up.
int tee_pass(LogTeeTarget *tee, bool always, int32_t category, int32_t level, const char *format,
             va_list args) {
    // The targets are tried in order, and the status is the first non-zero one, or 0 when both
    // took the message. For example, if first returns 5, second is never called and the tee
    // returns 5.
    LogTarget *const targets[2] = {tee->first, tee->second};
    int status = 0;
    for (LogTarget *inner : targets) {
        // The inner entry matches the one the tee was called through, so a vlog_always call also
        // skips each inner target's own level filter.
        VlogSlot slot = always ? inner->ops->vlog_always : inner->ops->vlog;
        va_list copy;
        va_copy(copy, args);
        status = slot(inner, category, level, format, copy);
        va_end(copy);
        if (status != 0) break;
    }
    return status;
}

// The creator's pool may go first: the lock then refuses to pass messages on
// rather than use a freed mutex.
apr_status_t forget_lock_pool(void *data) {
    // Registered on the lock's child pool, so this runs whenever that pool goes: with the
    // creator's pool, or inside log_lock_destroy's own apr_pool_destroy.
    auto *lock = static_cast<LogLockTarget *>(data);
    // With mutex cleared, log_lock_vlog returns APR_EBADF. With pool cleared, log_lock_destroy
    // does not destroy a pool that is already gone.
    lock->mutex = nullptr;
    lock->pool = nullptr;
    return APR_SUCCESS;
}

}  // namespace

int log_tee_new(LogTarget **out, LogTarget *first, LogTarget *second) {
    // *out is cleared before the other arguments are checked, so the caller finds nullptr after
    // every failure.
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (first == nullptr || second == nullptr) return EINVAL;
    auto *tee = static_cast<LogTeeTarget *>(std::calloc(1, sizeof(LogTeeTarget)));
    if (tee == nullptr) return ENOMEM;
    log_target_init(&tee->head);
    // The table is set after log_target_init, which installs the base operations.
    tee->head.ops = &log_tee_ops;
    tee->first = first;
    tee->second = second;
    *out = &tee->head;
    return 0;
}

int log_tee_destroy(LogTarget *target) {
    LogTeeTarget *tee = as_tee(target);
    if (tee == nullptr) return EINVAL;
    log_target_stop_async(target);
    // Both inner targets are destroyed, first then second, and their statuses are ignored. The tee
    // took ownership of them when it was made.
    tee->first->ops->destroy(tee->first);
    tee->second->ops->destroy(tee->second);
    log_target_release_head(target);
    // A record not marked heap_owned only has its parts released; its memory stays with whoever
    // holds it.
    if (target->heap_owned != 0) std::free(tee);
    return 0;
}

int log_tee_log(LogTarget *target, int32_t category, int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The variadic entry only gathers its arguments, so the filtering lives in one place.
    int status = log_tee_vlog(target, category, level, format, args);
    va_end(args);
    return status;
}

int log_tee_vlog(LogTarget *target, int32_t category, int32_t level, const char *format,
                 va_list args) {
    LogTeeTarget *tee = as_tee(target);
    if (tee == nullptr) return EINVAL;
    // The tee's own level, mask and enabled flag decide first. A message dropped here reaches
    // neither inner target, and each inner target filters again with its own head.
    if (!log_target_passes(target, category, level)) return 0;
    return tee_pass(tee, false, category, level, format, args);
}

int log_tee_vlog_always(LogTarget *target, int32_t category, int32_t level, const char *format,
                        va_list args) {
    LogTeeTarget *tee = as_tee(target);
    if (tee == nullptr) return EINVAL;
    // Only the tee's category and enabled flag are tested; the level is not.
    if (!log_target_passes_category(target, category)) return 0;
    return tee_pass(tee, true, category, level, format, args);
}

int log_lock_new(LogTarget **out, apr_pool_t *pool, LogTarget *inner) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (pool == nullptr || inner == nullptr) return EINVAL;
    auto *lock = static_cast<LogLockTarget *>(std::calloc(1, sizeof(LogLockTarget)));
    if (lock == nullptr) return ENOMEM;
    // The mutex gets its own child pool, so destroying the target frees the mutex without touching
    // the creator's pool.
    if (apr_pool_create(&lock->pool, pool) != APR_SUCCESS) {
        std::free(lock);
        return ENOMEM;
    }
    apr_status_t status =
        apr_thread_mutex_create(&lock->mutex, APR_THREAD_MUTEX_DEFAULT, lock->pool);
    if (status != APR_SUCCESS) {
        apr_pool_destroy(lock->pool);
        std::free(lock);
        return status;
    }
    // The cleanup is registered only once the mutex exists. Every earlier failure undoes its own
    // steps and leaves inner with the caller.
    apr_pool_cleanup_register(lock->pool, lock, forget_lock_pool, apr_pool_cleanup_null);
    log_target_init(&lock->head);
    lock->head.ops = &log_lock_ops;
    lock->inner = inner;
    *out = &lock->head;
    return 0;
}

int log_lock_destroy(LogTarget *target) {
    LogLockTarget *lock = as_lock(target);
    if (lock == nullptr) return EINVAL;
    log_target_stop_async(target);
    lock->inner->ops->destroy(lock->inner);
    log_target_release_head(target);
    // pool is nullptr here when the creator's pool has already been destroyed and its cleanup has
    // run.
    if (lock->pool != nullptr) apr_pool_destroy(lock->pool);
    if (target->heap_owned != 0) std::free(lock);
    return 0;
}

int log_lock_vlog(LogTarget *target, int32_t category, int32_t level, const char *format,
                  va_list args) {
    LogLockTarget *lock = as_lock(target);
    if (lock == nullptr) return EINVAL;
    // Filtering happens before the mutex is taken, so dropped messages never wait. The inner
    // target filters once more under the lock.
    if (!log_target_passes(target, category, level)) return 0;
    if (lock->mutex == nullptr) return APR_EBADF;
    apr_thread_mutex_lock(lock->mutex);
    // The lock is held through the inner target's whole formatting and output, so two callers
    // never run it at once through this entry. The inner status is returned unchanged.
    int status = lock->inner->ops->vlog(lock->inner, category, level, format, args);
    apr_thread_mutex_unlock(lock->mutex);
    return status;
}

int log_null_new(LogTarget **out) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    // The null target is a bare head with no type part of its own.
    auto *target = static_cast<LogTarget *>(std::calloc(1, sizeof(LogTarget)));
    if (target == nullptr) return ENOMEM;
    log_target_init(target);
    target->ops = &log_null_ops;
    *out = target;
    return 0;
}

int log_null_destroy(LogTarget *target) {
    // There is no as_ helper for this type, so the table is compared directly.
    if (target == nullptr || target->ops != &log_null_ops) return EINVAL;
    log_target_stop_async(target);
    log_target_release_head(target);
    if (target->heap_owned != 0) std::free(target);
    return 0;
}
