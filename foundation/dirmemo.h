// Directories known to exist: a loop that places many files into few
// directories makes each directory once instead of once per file.
#ifndef DVX_FOUNDATION_DIRMEMO_H
#define DVX_FOUNDATION_DIRMEMO_H

#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_pools.h>

struct DirMemo;

// A memo that lives until pool is destroyed. 0, 22 for a NULL out or pool,
// or APR_ENOMEM.
int dir_memo_create(DirMemo **out, apr_pool_t *pool);

// True when the memo already knows dir (a NULL memo knows nothing).
bool dir_memo_knows(const DirMemo *memo, const char *dir);

// Makes dir with its missing parents, as apr_dir_make_recursive does, unless
// the memo already knows it; a directory made or found is remembered. A NULL
// memo always makes. APR_SUCCESS or the status of the making.
apr_status_t dir_memo_make(DirMemo *memo, const char *dir, apr_fileperms_t perms, apr_pool_t *pool);

// Gives *slot a new memo for the life of the holder, on a pool of its own,
// and sets it back to NULL at the end: a loop that holds one makes each
// directory once, and a NULL memo outside the loop keeps every other caller
// making its directories itself. Without memory the slot stays NULL.
class DirMemoScope {
   public:
    DirMemoScope(DirMemo **slot, apr_pool_t *parent) : slot_(slot) {
        if (slot_ == nullptr || apr_pool_create(&pool_, parent) != APR_SUCCESS) {
            pool_ = nullptr;
            return;
        }
        if (dir_memo_create(slot_, pool_) != 0) *slot_ = nullptr;
    }
    ~DirMemoScope() {
        if (slot_ != nullptr) *slot_ = nullptr;
        if (pool_ != nullptr) apr_pool_destroy(pool_);
    }
    DirMemoScope(const DirMemoScope &) = delete;
    DirMemoScope &operator=(const DirMemoScope &) = delete;

   private:
    DirMemo **slot_;
    apr_pool_t *pool_ = nullptr;
};

#endif
