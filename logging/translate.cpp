// The translation hook: process-wide state and the lookup that the parser's formats pass.
#include "logging/translate.h"

#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include "logging/translate_int.h"

namespace {

apr_pool_t *g_pool = nullptr;
// Translation only reads, so no code takes the mutex.
apr_thread_mutex_t *g_mutex = nullptr;

}  // namespace

// No translation catalogue is ever loaded, so every format stays the English text.
const char *msgcat_translate(const char *format) {
    return format;
}

void msgcat_translation_create(void) {
    if (g_pool != nullptr) return;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return;
    apr_thread_mutex_t *mutex = nullptr;
    if (apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, pool) != APR_SUCCESS) {
        apr_pool_destroy(pool);
        return;
    }
    g_pool = pool;
    g_mutex = mutex;
}

void msgcat_translation_destroy(void) {
    if (g_mutex != nullptr) apr_thread_mutex_destroy(g_mutex);
    g_mutex = nullptr;
    if (g_pool != nullptr) apr_pool_destroy(g_pool);
    g_pool = nullptr;
}

apr_pool_t *msgcat_translation_pool(void) {
    return g_pool;
}

apr_thread_mutex_t *msgcat_translation_mutex(void) {
    return g_mutex;
}
