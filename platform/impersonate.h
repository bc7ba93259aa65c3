// Acting as the user logged on at the console around single calls, and the
// process list that the search for that user's process walks.
#ifndef DVX_PLATFORM_IMPERSONATE_H
#define DVX_PLATFORM_IMPERSONATE_H

#include <cstdint>

// Results of impersonate_console_user.
enum {
    IMPERSONATE_OK = 0,
    IMPERSONATE_TOKEN_UNUSABLE = 1,  // a process was found, acting as its user failed
    IMPERSONATE_NO_PROCESS = 2,
    IMPERSONATE_INVALID_ARGUMENT = 87,
};

// Holder of a console user's token; owned through one pointer slot.
struct Impersonation;

// One process: next entry, id and executable name (file name and extension,
// at most 39 UTF-16 characters, here in UTF-8). Entries stand in reverse
// listing order.
struct ProcessList {
    ProcessList *next;
    uint32_t process_id;
    char exe_name[120];  // 39 UTF-16 units take at most 117 bytes
};

// Makes the calling thread act as the console user chosen by mode: 1 (and
// above 2) the console user's explorer.exe, else any of that user's
// processes, else the first explorer.exe; 2 first an explorer.exe of the
// updater's own session; below 0 nothing. A holder already in the slot is
// applied again first. Results above; a caller that gets a non-zero result
// goes on under its own account.
int impersonate_console_user(Impersonation **slot, int32_t mode);

// Drops the impersonation of the calling thread; the holder stays for the
// next call. 87 for a NULL slot address, else 0.
int impersonate_revert(Impersonation **slot);

// Reverts, frees the holder and empties the slot. 87 for a NULL slot
// address, else 0.
int impersonate_release(Impersonation **slot);

// Acts again as the held token's user. 0; 87 without slot, holder or token;
// otherwise the error, with the thread reverted and the holder freed.
int impersonate_reapply(Impersonation **slot);

// Acts as the user of a process; the new holder, or NULL with the thread
// reverted.
Impersonation *impersonate_process_token(uint32_t process_id);

// Reverts the thread and frees the holder (NULL does nothing).
void impersonate_free(Impersonation *holder);
void impersonate_revert_thread(void);

// The session of a process's token. 0 or the error of the failing step.
int impersonate_token_session_id(uint32_t process_id, uint32_t *session_id);

// A process of the console user whose name contains the filter (ignoring
// case; NULL for any), 0 when none.
uint32_t impersonate_find_console_user_process(const char *filter);

// The running processes, or NULL with the error (ENOMEM when an entry cannot
// be allocated; 0 for an empty listing).
ProcessList *proclist_create(uint32_t *error);
void proclist_free(ProcessList **list);

#endif
