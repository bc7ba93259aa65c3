// The record of the module program that runs, kept in the installation's
// lock file, so that whoever holds the lock next can end a program that an
// updater which died left running.
#ifndef DVX_PLATFORM_PROGRECORD_H
#define DVX_PLATFORM_PROGRECORD_H

#include <sys/types.h>

// The lock file holds the holder's process id on its first line; the record
// is the second line: "program <group> <session> <start> <boot id>", the
// program's process group, its session, the start time of its leader (clock
// ticks since boot) and the boot it ran in. Only a file of this user that
// nobody else may write is trusted to name a group.

// Records group (the leader's process id) after the holder's line of the
// file open at fd. 0 or an errno value.
int progrec_note(int fd, pid_t group);

// Makes this process the holder the file names: its process id becomes the
// file's only line, and a record after the former holder's line goes with
// it. The file is written over in place, never emptied first. 0 or an errno
// value.
int progrec_set_holder(int fd);

// Removes the record (the holder's line stays).
void progrec_clear(int fd);

enum class ProgRecEnd {
    kNone,     // no record, an untrusted one, its group is gone, or the
               // processes cannot be listed (the record is then kept)
    kEnded,    // the group was still running and has ended now
    kRunning,  // the group still runs after SIGKILL: the record is kept
};

// Ends the process group the record names when it is the one recorded and
// still runs: SIGTERM, then SIGKILL after grace_ms; then removes the record.
// *group (may be NULL) gets the recorded group.
ProgRecEnd progrec_end_left(int fd, int grace_ms, pid_t *group);

#endif
