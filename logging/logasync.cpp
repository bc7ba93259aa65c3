// The asynchronous mode of the log targets: the queue of finished texts and its writer thread.
#include <cerrno>
#include <cstdlib>

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include "logging/logtarget.h"
#include "logging/logtarget_int.h"

struct LogQueueEntry {
    LogQueueEntry *next;
    int32_t level;
    DynString text;
};

struct LogQueue {
    apr_pool_t *pool;  // root pool of its own: the target may outlive its creator's pools
    LogQueueEntry *head;
    LogQueueEntry *tail;
    uint8_t stopping;  // set by the stop, under the target's mutex
};

namespace {

void free_entries(LogQueueEntry *entry) {
    while (entry != nullptr) {
        LogQueueEntry *next = entry->next;
        dstr_release(&entry->text);
        std::free(entry);
        entry = next;
    }
}

// Takes the whole queue at once, so the callers are held up for one pointer
// swap per batch rather than per line.
void *APR_THREAD_FUNC writer_main(apr_thread_t *thread, void *data) {
    auto *target = static_cast<LogTarget *>(data);
    LogQueue *queue = target->queue;
    apr_thread_mutex_lock(target->mutex);
    for (;;) {
        while (queue->head != nullptr) {
            LogQueueEntry *batch = queue->head;
            queue->head = nullptr;
            queue->tail = nullptr;
            apr_thread_mutex_unlock(target->mutex);
            for (LogQueueEntry *entry = batch; entry != nullptr; entry = entry->next) {
                if (target->ops->write != nullptr) {
                    target->ops->write(target, entry->level, entry->text);
                }
            }
            free_entries(batch);
            apr_thread_mutex_lock(target->mutex);
        }
        // Only an empty queue lets the writer go: the stop waits for the last line.
        if (queue->stopping != 0) break;
        if (target->no_signal != 0) {
            apr_thread_cond_timedwait(target->cond, target->mutex,
                                      apr_time_from_msec(LOG_ASYNC_POLL_MS));
        } else {
            apr_thread_cond_wait(target->cond, target->mutex);
        }
    }
    apr_thread_mutex_unlock(target->mutex);
    apr_thread_exit(thread, APR_SUCCESS);
    return nullptr;
}

void clear_async_fields(LogTarget *target) {
    target->async = 0;
    target->mutex = nullptr;
    target->cond = nullptr;
    target->thread = nullptr;
    target->no_signal = 0;
    target->queue = nullptr;
}

}  // namespace

int log_target_start_async(LogTarget *target, uint8_t no_signal) {
    if (target == nullptr) return EINVAL;
    if (target->async != 0) return 0;
    auto *queue = static_cast<LogQueue *>(std::calloc(1, sizeof(LogQueue)));
    if (queue == nullptr) return ENOMEM;
    if (apr_pool_create(&queue->pool, nullptr) != APR_SUCCESS) {
        std::free(queue);
        return ENOMEM;
    }
    apr_status_t status =
        apr_thread_mutex_create(&target->mutex, APR_THREAD_MUTEX_DEFAULT, queue->pool);
    if (status == APR_SUCCESS) status = apr_thread_cond_create(&target->cond, queue->pool);
    if (status == APR_SUCCESS) {
        target->no_signal = no_signal != 0 ? 1 : 0;
        target->queue = queue;
        // Everything the writer reads is in place before it starts.
        status = apr_thread_create(&target->thread, nullptr, writer_main, target, queue->pool);
    }
    if (status != APR_SUCCESS) {
        apr_pool_destroy(queue->pool);
        std::free(queue);
        clear_async_fields(target);
        return status;
    }
    target->async = 1;
    return 0;
}

void log_target_stop_async(LogTarget *target) {
    if (target == nullptr || target->async == 0) return;
    LogQueue *queue = target->queue;
    apr_thread_mutex_lock(target->mutex);
    target->enabled = 0;
    queue->stopping = 1;
    apr_thread_cond_signal(target->cond);
    apr_thread_mutex_unlock(target->mutex);
    apr_status_t exit_status = APR_SUCCESS;
    apr_thread_join(&exit_status, target->thread);
    // The writer left only with an empty queue; nothing is lost here.
    free_entries(queue->head);
    apr_pool_destroy(queue->pool);
    std::free(queue);
    clear_async_fields(target);
}

int log_async_enqueue(LogTarget *target, int32_t level, DynString *text) {
    auto *entry = static_cast<LogQueueEntry *>(std::malloc(sizeof(LogQueueEntry)));
    if (entry == nullptr) {
        dstr_release(text);
        return ENOMEM;
    }
    entry->next = nullptr;
    entry->level = level;
    // The text was made for this message alone, so no other handle shares it
    // and the writer thread may release it.
    entry->text = *text;
    *text = dstr_empty_block;
    LogQueue *queue = target->queue;
    apr_thread_mutex_lock(target->mutex);
    if (queue->tail != nullptr) {
        queue->tail->next = entry;
    } else {
        queue->head = entry;
    }
    queue->tail = entry;
    if (target->no_signal == 0) apr_thread_cond_signal(target->cond);
    apr_thread_mutex_unlock(target->mutex);
    return 0;
}
