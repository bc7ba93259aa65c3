// The translation hook: process-wide state, translation catalogues with their
// plural expressions, and the lookup that the parser's formats pass.
#include "logging/translate.h"

#include <cerrno>
#include <cstring>

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>

#include "foundation/holders.h"
#include "logging/translate_int.h"

namespace {

apr_pool_t *g_pool = nullptr;
// Loading takes it; translation only reads and never does.
apr_thread_mutex_t *g_mutex = nullptr;
// Loaded catalogues by name, and their number: 0 keeps translation off.
apr_hash_t *g_catalogues = nullptr;
size_t g_count = 0;

// The key of a plural form: the text, then the index in decimal unless it is 0.
bool plural_key(dvx::Str *key, const char *text, int32_t index) {
    // Appends to whatever key already holds; an empty text adds nothing, so the index alone forms
    // the key. Example: text "file" with index 2 gives "file2", and with index 0 just "file".
    if (text[0] != '\0' && !dstr_append_cstr(&key->s, text)) return false;
    if (index == 0) return true;
    // 16 bytes hold any int32 in decimal: at most 11 characters, sign included, plus the NUL.
    char digits[16];
    apr_snprintf(digits, sizeof digits, "%d", static_cast<int>(index));
    return dstr_append_cstr(&key->s, digits);
}

// Any nonzero value counts as true, negative ones included.
bool truth(int64_t value) {
    return value != 0;
}

}  // namespace

const char *msgcat_translate(const char *format) {
    // Testing the count first returns the very pointer given without touching g_catalogues, which
    // stays NULL until the first load. A NULL format comes back as NULL.
    if (g_count == 0 || format == nullptr) return format;
    // Catalogues are asked in the hash's order, not their load order, and the first one holding
    // the text wins. A NULL pool makes apr_hash_first use the hash's own iterator instead of
    // allocating one.
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, g_catalogues); hi != nullptr;
         hi = apr_hash_next(hi)) {
        void *value = nullptr;
        apr_hash_this(hi, nullptr, nullptr, &value);
        // A count of -1 asks for form 0, the text itself as key, so no plural expression is
        // evaluated.
        const char *found =
            msgcat_translation_lookup(static_cast<const TranslationCatalogue *>(value), format, -1);
        if (found != nullptr) return found;
    }
    return format;
}

void msgcat_translation_create(void) {
    // A second call keeps the existing pool, mutex and loaded catalogues.
    if (g_pool != nullptr) return;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return;
    apr_thread_mutex_t *mutex = nullptr;
    // The globals are set only after both objects exist. On a mutex failure the pool is destroyed,
    // so catalogue_new and load keep returning 22.
    if (apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, pool) != APR_SUCCESS) {
        apr_pool_destroy(pool);
        return;
    }
    g_pool = pool;
    g_mutex = mutex;
}

void msgcat_translation_destroy(void) {
    // The catalogues live in the pool: translation is off before they go.
    g_count = 0;
    g_catalogues = nullptr;
    if (g_mutex != nullptr) apr_thread_mutex_destroy(g_mutex);
    g_mutex = nullptr;
    // Destroying the root pool also destroys each catalogue's child pool, so loaded and unloaded
    // catalogues go with it.
    if (g_pool != nullptr) apr_pool_destroy(g_pool);
    g_pool = nullptr;
}

apr_pool_t *msgcat_translation_pool(void) {
    return g_pool;
}

apr_thread_mutex_t *msgcat_translation_mutex(void) {
    return g_mutex;
}

int msgcat_translation_catalogue_new(TranslationCatalogue **out, const char *name) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (name == nullptr || g_pool == nullptr) return EINVAL;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, g_pool) != APR_SUCCESS) return ENOMEM;
    auto *catalogue =
        static_cast<TranslationCatalogue *>(apr_pcalloc(pool, sizeof(TranslationCatalogue)));
    catalogue->pool = pool;
    catalogue->name = apr_pstrdup(pool, name);
    catalogue->texts = apr_hash_make(pool);
    // Either failure destroys the fresh pool and leaves *out NULL, as set above.
    if (catalogue->name == nullptr || catalogue->texts == nullptr) {
        apr_pool_destroy(pool);
        return ENOMEM;
    }
    *out = catalogue;
    return 0;
}

int msgcat_translation_catalogue_add(TranslationCatalogue *catalogue, const char *text,
                                     int32_t index, const char *translation) {
    if (catalogue == nullptr || text == nullptr || translation == nullptr || index < 0)
        return EINVAL;
    // The key is built in a temporary and copied into the catalogue's pool below, because the hash
    // keeps only the pointer.
    dvx::Str key;
    if (!plural_key(&key, text, index)) return ENOMEM;
    const char *stored_key = apr_pstrdup(catalogue->pool, key.c());
    const char *stored = apr_pstrdup(catalogue->pool, translation);
    if (stored_key == nullptr || stored == nullptr) return ENOMEM;
    // Adding the same text and index again replaces the earlier translation.
    apr_hash_set(catalogue->texts, stored_key, APR_HASH_KEY_STRING, stored);
    return 0;
}

const PluralNode *msgcat_plural_node(TranslationCatalogue *catalogue, int32_t kind, int64_t value,
                                     const PluralNode *a, const PluralNode *b,
                                     const PluralNode *c) {
    if (catalogue == nullptr) return nullptr;
    auto *node = static_cast<PluralNode *>(apr_pcalloc(catalogue->pool, sizeof(PluralNode)));
    if (node == nullptr) return nullptr;
    node->kind = kind;
    node->value = value;
    node->operand[0] = a;
    node->operand[1] = b;
    node->operand[2] = c;
    return node;
}

int msgcat_translation_set_plural(TranslationCatalogue *catalogue, const PluralNode *expression,
                                  int32_t limit) {
    if (catalogue == nullptr) return EINVAL;
    catalogue->plural = expression;
    // The limit is not checked. With a negative limit, msgcat_plural_index gives 0 for every
    // count.
    catalogue->plural_limit = limit;
    return 0;
}

int msgcat_translation_load(TranslationCatalogue *catalogue) {
    if (catalogue == nullptr || g_pool == nullptr || g_mutex == nullptr) return EINVAL;
    // The lock orders loaders only; msgcat_translate reads the table and the count without it.
    apr_thread_mutex_lock(g_mutex);
    int status = 0;
    if (g_catalogues == nullptr) g_catalogues = apr_hash_make(g_pool);
    if (g_catalogues == nullptr) {
        status = ENOMEM;
    } else if (apr_hash_get(g_catalogues, catalogue->name, APR_HASH_KEY_STRING) != nullptr) {
        // A loaded name gives 17 and leaves the table and the count unchanged; the earlier
        // catalogue stays in use.
        status = 17;
    } else {
        // The key is the catalogue's own copy of the name, which lives as long as the catalogue's
        // pool.
        apr_hash_set(g_catalogues, catalogue->name, APR_HASH_KEY_STRING, catalogue);
        ++g_count;
    }
    apr_thread_mutex_unlock(g_mutex);
    return status;
}

size_t msgcat_translation_count(void) {
    return g_count;
}

const char *msgcat_translation_lookup(const TranslationCatalogue *catalogue, const char *text,
                                      int64_t count) {
    if (catalogue == nullptr || text == nullptr) return nullptr;
    // Any count other than -1, negative ones included, goes through the plural expression.
    int32_t index = count != -1 ? msgcat_plural_index(catalogue, count) : 0;
    if (index == 0) {
        return static_cast<const char *>(apr_hash_get(catalogue->texts, text, APR_HASH_KEY_STRING));
    }
    dvx::Str key;
    // Example: text "file" at index 1 looks up "file1". When that entry is absent the result is
    // NULL, not the index-0 translation.
    if (!plural_key(&key, text, index)) return nullptr;
    return static_cast<const char *>(apr_hash_get(catalogue->texts, key.c(), APR_HASH_KEY_STRING));
}

int32_t msgcat_plural_index(const TranslationCatalogue *catalogue, int64_t count) {
    if (catalogue == nullptr || catalogue->plural == nullptr) return 0;
    int64_t index = msgcat_plural_eval(catalogue->plural, count);
    // Values outside 0..limit fall back to form 0. Example: the expression n != 1 with limit 1
    // gives 0 for a count of 1 and 1 for a count of 5; a value of 2 would give 0.
    if (index < 0 || index > catalogue->plural_limit) return 0;
    return static_cast<int32_t>(index);
}

int64_t msgcat_plural_eval(const PluralNode *node, int64_t n) {
    if (node == nullptr) return 0;
    const PluralNode *const *op = node->operand;
    switch (node->kind) {
        case PLURAL_CONST:
            return node->value;
        case PLURAL_N:
            return n;
        case PLURAL_EQ:
            return msgcat_plural_eval(op[0], n) == msgcat_plural_eval(op[1], n);
        case PLURAL_NE:
            return msgcat_plural_eval(op[0], n) != msgcat_plural_eval(op[1], n);
        case PLURAL_GT:
            return msgcat_plural_eval(op[0], n) > msgcat_plural_eval(op[1], n);
        case PLURAL_GE:
            return msgcat_plural_eval(op[0], n) >= msgcat_plural_eval(op[1], n);
        case PLURAL_LT:
            return msgcat_plural_eval(op[0], n) < msgcat_plural_eval(op[1], n);
        case PLURAL_LE:
            return msgcat_plural_eval(op[0], n) <= msgcat_plural_eval(op[1], n);
        case PLURAL_MOD: {
            int64_t left = msgcat_plural_eval(op[0], n);
            int64_t right = msgcat_plural_eval(op[1], n);
            // -1 as well: the smallest value modulo -1 overflows, and any value modulo it is 0.
            if (right == 0 || right == -1) return 0;
            // % truncates toward zero, so the sign follows the left operand: 7 % 3 is 1 and -7 % 3
            // is -1.
            return left % right;
        }
        case PLURAL_AND:
            return truth(msgcat_plural_eval(op[0], n)) && truth(msgcat_plural_eval(op[1], n));
        case PLURAL_OR:
            return truth(msgcat_plural_eval(op[0], n)) || truth(msgcat_plural_eval(op[1], n));
        case PLURAL_COND:
            // Only the chosen branch is evaluated, and its value comes back unchanged, not reduced
            // to 0 or 1.
            return truth(msgcat_plural_eval(op[0], n)) ? msgcat_plural_eval(op[1], n)
                                                       : msgcat_plural_eval(op[2], n);
        default:
            return 0;
    }
}
