// The checks of a module program before root starts it: the file reached
// through a walk that judges every directory and link on its way, judged on
// the descriptor that walk returned (owner, regular, executable, no build of
// the updater), the interpreters its "#!" line names as far as the kernel
// follows them, and, right before the start, the same file again.
//
// The program is started by its path (a script must find $0 beside its
// own files). What keeps that path from being turned elsewhere after the
// check is the rule on every directory on the way: root's or the running
// user's, written by nobody else unless sticky (group write is the
// administrator's choice), so only the administrator can rename anything
// there; and a link on the way is followed only when root or the running
// user made it. Just before the start the path is walked again and must lead
// to the file that was checked.
#ifndef DORVINAX_UPDATELIB_UPDATEPROGRAM_H
#define DORVINAX_UPDATELIB_UPDATEPROGRAM_H

#include <sys/types.h>

#include "foundation/dstring.h"
#include "updater/updatelib/UpdateSession.h"

// How many interpreters of interpreters are followed: more than the kernel
// follows (a handful), beyond which a program does not run at all.
inline constexpr int PROGRAM_MAX_INTERPRETERS = 8;

// The file a check accepted, known by identity.
struct CheckedProgram {
    dev_t dev = 0;
    ino_t ino = 0;
    bool found = false;  // false: the file is not there (yet)
};

// How far a check goes.
enum ProgramCheckDepth {
    // The walk and the file's owner: before anything is installed, when a
    // program that is not there yet may still come with the update.
    PROGRAM_CHECK_OWNERS,
    // Everything, before the program runs: it must be there, a regular
    // executable file that is no build of the updater, and every
    // interpreter its "#!" line leads to must pass the walk and the owner
    // rule too.
    PROGRAM_CHECK_ALL,
};

// Checks the program at path for module_name. 0 with *out filled (found
// false when, under PROGRAM_CHECK_OWNERS, the file is missing); otherwise
// reported and refused: 609 for a link of another user on the way (message
// 422), a directory others may change (472), a program of another user
// (423), an interpreter of another user (473) or one that cannot be trusted
// (474); 570 for a program that is missing (133) or is not an executable
// regular file (152); 609 after message 309 for a build of the updater.
int program_check(UpdateSession *session, DynString module_name, DynString path,
                  ProgramCheckDepth depth, CheckedProgram *out);

// Right before the start: path is walked again and must lead to the file
// checked. 0; 609 after message 475 when it leads elsewhere, or after the
// messages of program_check when it no longer passes.
int program_check_unchanged(UpdateSession *session, DynString module_name, DynString path,
                            const CheckedProgram &checked);

#endif
