// Directories known to exist, and directories walked once: a loop that
// places or reads many files in few directories makes each directory once,
// and walks each once, keeping its descriptor for every file in it.
#ifndef DVX_FOUNDATION_DIRMEMO_H
#define DVX_FOUNDATION_DIRMEMO_H

#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_pools.h>

#include "foundation/workfile.h"

struct DirMemo;

// A memo that lives until pool is destroyed; the descriptors it holds are
// closed then. 0, 22 for a NULL out or pool, or APR_ENOMEM.
int dir_memo_create(DirMemo **out, apr_pool_t *pool);

// True when the memo already knows dir (a NULL memo knows nothing).
bool dir_memo_knows(const DirMemo *memo, const char *dir);

// Makes dir with its missing parents, as apr_dir_make_recursive does, unless
// the memo already knows it; a directory made or found is remembered. A NULL
// memo always makes. APR_SUCCESS or the status of the making.
apr_status_t dir_memo_make(DirMemo *memo, const char *dir, apr_fileperms_t perms, apr_pool_t *pool);

// How dir_memo_walk treats directories that are not there.
enum : unsigned {
    // A missing directory is no fault: the walk succeeds with *fd -1.
    DIR_MEMO_MISSING_OK = 1u << 0,
    // Missing directories are made, one by one with mkdirat and the mode
    // given, and each is walked from the descriptor of the one above before
    // anything goes in.
    DIR_MEMO_MAKE = 1u << 1,
};

// The O_PATH descriptor of the absolute directory dir, walked under rule
// (see trust_walk) the first time it is asked for, from the deepest
// directory above it that the memo walked under the same rule, and kept:
// what another user renames on the way afterwards does not change what the
// descriptor holds. The memo owns *fd; it stays open at least through the
// next walk (past 256 held, a walk closes all others), and otherwise until
// the memo goes or dir_memo_forget. True with *fd; false with *verdict
// (and *fd -1).
bool dir_memo_walk(DirMemo *memo, const char *dir, FsDirRule rule, unsigned flags, unsigned mode,
                   int *fd, FsVerdict *verdict);

// Closes every descriptor the memo holds: the next walk of each directory
// starts afresh (a later phase of the run walks again what an earlier one
// walked).
void dir_memo_forget(DirMemo *memo);

// Gives *slot a new memo for the life of the holder, on a pool of its own,
// and sets it back to what it held at the end: a loop that holds one makes
// and walks each directory once, and outside every loop the slot stays
// NULL, so that every other caller makes its directories itself. Without
// memory the slot stays as it was.
class DirMemoScope {
   public:
    DirMemoScope(DirMemo **slot, apr_pool_t *parent) : slot_(slot) {
        if (slot_ == nullptr) return;
        saved_ = *slot_;
        if (apr_pool_create(&pool_, parent) != APR_SUCCESS) {
            pool_ = nullptr;
            return;
        }
        DirMemo *made = nullptr;
        if (dir_memo_create(&made, pool_) == 0) *slot_ = made;
    }
    ~DirMemoScope() {
        if (slot_ != nullptr) *slot_ = saved_;
        if (pool_ != nullptr) apr_pool_destroy(pool_);
    }
    DirMemoScope(const DirMemoScope &) = delete;
    DirMemoScope &operator=(const DirMemoScope &) = delete;

   private:
    DirMemo **slot_;
    DirMemo *saved_ = nullptr;
    apr_pool_t *pool_ = nullptr;
};

#endif
