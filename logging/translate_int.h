// Internals of the translation hook: translation catalogues, their plural
// expressions and the lookup. The program loads no catalogue; tests build them.
#ifndef DVX_LOGGING_TRANSLATE_INT_H
#define DVX_LOGGING_TRANSLATE_INT_H

#include <cstddef>
#include <cstdint>

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

// The facility's pool and mutex; NULL while it is not created.
apr_pool_t *msgcat_translation_pool(void);
apr_thread_mutex_t *msgcat_translation_mutex(void);

// Node kinds of a plural expression. Comparisons, && and || give 0 or 1.
enum PluralNodeKind : int32_t {
    PLURAL_CONST = 0,  // value
    PLURAL_N = 1,      // the count
    PLURAL_EQ = 2,     // operand 0 == operand 1
    PLURAL_NE = 3,
    PLURAL_GT = 4,
    PLURAL_GE = 5,
    PLURAL_LT = 6,
    PLURAL_LE = 7,
    PLURAL_MOD = 8,   // operand 0 % operand 1; 0 when operand 1 is 0
    PLURAL_AND = 9,   // operand 1 is evaluated only when operand 0 is not 0
    PLURAL_OR = 10,   // operand 1 is evaluated only when operand 0 is 0
    PLURAL_COND = 11  // operand 0 ? operand 1 : operand 2
};

struct PluralNode {
    int32_t kind;
    int64_t value;                 // PLURAL_CONST only
    const PluralNode *operand[3];  // a missing operand counts as 0
};

// One catalogue: texts (with the plural index appended for the plural forms
// other than the first) and their translations, and the plural expression.
struct TranslationCatalogue {
    const char *name;          // the key among the loaded catalogues
    apr_pool_t *pool;          // child of the facility's pool: everything below
    apr_hash_t *texts;         // key -> translation, both NUL-terminated
    const PluralNode *plural;  // NULL: every count takes index 0
    int32_t plural_limit;      // highest index the expression may give
};

// A new empty catalogue in the facility's pool, not loaded yet. 22 for a NULL
// argument or while the facility does not exist, 12 no memory.
int msgcat_translation_catalogue_new(TranslationCatalogue **out, const char *name);

// Stores the translation of text's plural form index (0 is the text itself,
// also for texts without plural forms). Both texts are copied. 22 or 12.
int msgcat_translation_catalogue_add(TranslationCatalogue *catalogue, const char *text,
                                     int32_t index, const char *translation);

// A node in the catalogue's pool; NULL for a NULL catalogue or no memory.
const PluralNode *msgcat_plural_node(TranslationCatalogue *catalogue, int32_t kind, int64_t value,
                                     const PluralNode *a, const PluralNode *b, const PluralNode *c);

// Sets the plural expression and the highest index it may give. 22 for NULL catalogue.
int msgcat_translation_set_plural(TranslationCatalogue *catalogue, const PluralNode *expression,
                                  int32_t limit);

// Adds the catalogue to the loaded ones; from then on msgcat_translate asks
// it. Catalogues are loaded before translation starts: translation reads
// without a lock. 22 for NULL or while the facility does not exist, 17 when
// a catalogue of that name is loaded, 12 no memory.
int msgcat_translation_load(TranslationCatalogue *catalogue);

// The number of loaded catalogues; 0 switches translation off.
size_t msgcat_translation_count(void);

// The catalogue's translation of text, or NULL. With a count other than -1
// the plural index for the count is appended to the text (index 0 appends
// nothing); a missing plural form is not looked for under another index.
const char *msgcat_translation_lookup(const TranslationCatalogue *catalogue, const char *text,
                                      int64_t count);

// The plural index for count: the expression's value, or 0 when there is no
// expression or the value lies below 0 or above the catalogue's limit.
int32_t msgcat_plural_index(const TranslationCatalogue *catalogue, int64_t count);

// The value of the expression for the count n; 0 for NULL and for a node of
// any other kind.
int64_t msgcat_plural_eval(const PluralNode *node, int64_t n);

#endif
