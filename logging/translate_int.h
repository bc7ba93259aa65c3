// Internals of the translation hook that tests reach.
#ifndef DVX_LOGGING_TRANSLATE_INT_H
#define DVX_LOGGING_TRANSLATE_INT_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>

// The facility's pool and mutex; NULL while it is not created.
apr_pool_t *msgcat_translation_pool(void);
apr_thread_mutex_t *msgcat_translation_mutex(void);

#endif
