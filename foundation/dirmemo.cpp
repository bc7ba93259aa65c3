// The memo of directories known to exist.
#include "foundation/dirmemo.h"

#include <cerrno>

#include <apr_file_io.h>
#include <apr_hash.h>
#include <apr_strings.h>

struct DirMemo {
    apr_pool_t *names;  // the remembered texts
    apr_hash_t *known;  // directory text -> itself
};

int dir_memo_create(DirMemo **out, apr_pool_t *pool) {
    if (out == nullptr || pool == nullptr) return EINVAL;
    *out = nullptr;
    auto *memo = static_cast<DirMemo *>(apr_pcalloc(pool, sizeof(DirMemo)));
    if (memo == nullptr || apr_pool_create(&memo->names, pool) != APR_SUCCESS) return APR_ENOMEM;
    memo->known = apr_hash_make(memo->names);
    if (memo->known == nullptr) return APR_ENOMEM;
    *out = memo;
    return 0;
}

bool dir_memo_knows(const DirMemo *memo, const char *dir) {
    return memo != nullptr && memo->known != nullptr &&
           apr_hash_get(memo->known, dir, APR_HASH_KEY_STRING) != nullptr;
}

apr_status_t dir_memo_make(DirMemo *memo, const char *dir, apr_fileperms_t perms,
                           apr_pool_t *pool) {
    if (dir_memo_knows(memo, dir)) return APR_SUCCESS;
    apr_status_t status = apr_dir_make_recursive(dir, perms, pool);
    if (status == APR_SUCCESS && memo != nullptr && memo->known != nullptr) {
        const char *copy = apr_pstrdup(memo->names, dir);
        apr_hash_set(memo->known, copy, APR_HASH_KEY_STRING, copy);
    }
    return status;
}
