// The one walk for every path that root trusts: from a directory descriptor
// each component is opened with O_PATH|O_NOFOLLOW, a symbolic link is
// followed only when it belongs to root or the running user, and every
// directory passed is checked under one rule. What the walk hands back is a
// descriptor: the caller acts through it (openat, mkdirat, renameat,
// unlinkat, fchmod) and never resolves the path text again, so that whoever
// renames something on the way after the walk changes nothing.
#ifndef DVX_FOUNDATION_TRUSTWALK_H
#define DVX_FOUNDATION_TRUSTWALK_H

#include <climits>
#include <cstddef>

#include "foundation/workfile.h"

struct stat;

// How a walk ends.
enum : unsigned {
    // Reach the directory the path names and check it too.
    TRUST_WALK_DIR = 0,
    // Stop in the directory of the last component: that component is handed
    // back by name in TrustDir::name, neither opened nor checked.
    TRUST_WALK_PARENT = 1u << 0,
    // With TRUST_WALK_PARENT: a last component that is a symbolic link of
    // root or the user is followed (its target's directories are walked the
    // same way), so that the name handed back is the file it leads to.
    TRUST_WALK_FOLLOW_LAST = 1u << 1,
    // A component that does not exist ends the walk without a fault: the
    // deepest directory reached is handed back with TrustDir::rest naming
    // where the missing part begins in the path (the caller makes it with
    // mkdirat and walks each new directory from the descriptor it holds). A
    // link that leads to nothing is still a fault: what it names is not
    // this path's to make.
    TRUST_WALK_MISSING_OK = 1u << 2,
};

// What a walk reached.
struct TrustDir {
    int fd;                   // O_PATH|O_DIRECTORY descriptor, -1 when not reached
    size_t rest;              // offset in the path of the first missing component,
                              // or the path's length when nothing is missing
    char name[NAME_MAX + 1];  // TRUST_WALK_PARENT: the last component ("" for none)
};

// Walks path under rule. An absolute path (and a link's absolute target) is
// walked from "/", "/" itself checked; a relative one from at_fd, a
// directory the caller already holds from an earlier walk, or with
// AT_FDCWD from the working directory's absolute name, so that every
// directory from "/" is checked. ".." goes back to the directory the walk
// came from, never above at_fd (EXDEV). At most 40 links are followed
// (ELOOP). True with out->fd (the caller closes it); false with out->fd -1
// and *verdict naming the component at fault and why (FS_FAULT_FOREIGN_LINK
// with its owner for another user's link, FS_FAULT_CANNOT_OPEN with the
// errno of a component that cannot be reached).
bool trust_walk(int at_fd, const char *path, FsDirRule rule, unsigned flags, TrustDir *out,
                FsVerdict *verdict);

// Checks every directory from "/" down to dir under rule: a missing tail is
// left to whoever makes it, and checked as it is made. True when every
// directory there passes; false with *verdict.
bool trust_check_dir_chain(const char *dir, FsDirRule rule, FsVerdict *verdict);

// What an access control list on a file or directory grants, read through
// fd (an O_PATH descriptor will do). With an ACL the group bits of the mode
// stand for its mask, not for the owning group: the rules judge the entries.
struct TrustAcl {
    bool present;                  // the file has an extended ACL
    bool owning_group_writes;      // the owning group's entry, after the mask
    bool named_user_writes;        // a named user other than root and the running user
    bool named_group_writes;       // a named group other than group 0
    bool named_root_group_writes;  // group 0 as a named group
};

// Reads the ACL of what fd holds into *acl (all false when there is none, or
// the file system keeps none). 0, or the errno of a failed read: a list
// that cannot be read may grant anything, and the caller refuses.
int trust_read_acl(int fd, const struct stat *st, TrustAcl *acl);

// The user a message names: "user NAME (N)", or "user N" when the system
// knows no name, into buf (cut to buf_size). Returns buf.
const char *trust_user_text(unsigned long uid, char *buf, size_t buf_size);

#endif
