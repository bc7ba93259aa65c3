// The runner of the update session's external programs (module programs and
// the relaunched updater): start, output to the host, time limit, and how the
// program ended. Judging that end is the caller's: only it knows what the
// program was for.
#ifndef DVX_PLATFORM_EXTPROG_H
#define DVX_PLATFORM_EXTPROG_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/dstring.h"
#include "updateapi/UpdateReport.h"

// What the runner uses of the update session. The session fills it before a
// run; the runner only reads it. Slots that may be NULL say so.
struct ExtProgSession {
    ReportFn on_message;  // NULL: nothing is reported
    void *user_context;   // handed to on_message and on_output
    // UpdateCallbacks.on_output; NULL: the output is only kept for the report.
    int32_t (*on_output)(const char *text, int32_t type, void *user_context);
};

// How one program is run. own_dir and module_name only go into the start
// report.
struct ExtProgOptions {
    DynString own_dir;
    DynString module_name;
    // The child's argument vector exactly as it gets it, NULL-terminated.
    // argv[0] is the program's path, used as it is (a relative one from the
    // current directory, which is the updater's own) and never searched for
    // along PATH. Nothing is split, quoted or converted on the way.
    const char *const *argv;
    // Seconds for reading and waiting together: EXTPROG_NO_LIMIT (any
    // negative value) or EXTPROG_NO_WAIT (start, no capture, no wait).
    int32_t time_limit;
    // The child leads a process group of its own; an overrun or an
    // interrupt ends the whole group. Without it an overrun child is left
    // running (and reaped by a later run).
    bool terminate_on_timeout;
    // The child is the updater's own new program (the hand-over of a
    // self-update): it inherits the run's lock and download directory
    // (extprog_set_handover), gets the interrupt passed on, and is never
    // started once an interrupt came.
    bool relaunch;
    bool capture;  // standard output and error reach on_output
};

// What became of one program.
struct ExtProgOutcome {
    bool started;    // false: it never ran (not started, or an interrupt came first)
    bool exited;     // it ended and its status is known
    int32_t code;    // its exit status as a shell sees it (128 + signal), -1 unknown
    int32_t signal;  // the signal that ended it, else 0
    bool timed_out;  // it overran its limit
    // The last EXTPROG_OUTPUT_KEEP bytes of its output (with capture),
    // trailing blanks, CR and LF removed, beginning on a character.
    // Owned: extprog_outcome_release.
    DynString output = dstr_empty_block;
};

// Releases the outcome's output and clears it.
void extprog_outcome_release(ExtProgOutcome *outcome);

// The output text kept for the failure report holds at most the last this
// many bytes, so a child that writes without end cannot exhaust memory.
inline constexpr size_t EXTPROG_OUTPUT_KEEP = 1024 * 1024;

// Time limits in seconds: no limit at all, or start without waiting.
inline constexpr int32_t EXTPROG_NO_LIMIT = -1;
inline constexpr int32_t EXTPROG_NO_WAIT = 0;

// Runs the program of options->argv and waits for it (see ExtProgOptions).
// outcome (may be NULL) is filled whatever the result; the caller releases
// it. The start is reported (message 149) and so is whatever keeps the
// program from ending by itself; how it ended is the caller's to judge.
// Returns 0 once the program ran and ended, whatever its status (the
// outcome says it); 570 when it could not be started, overran its limit or
// was ended by an interrupt; 522 when a relaunch was not started because an
// interrupt had come (nothing is reported then: the interrupt is the
// caller's to report).
// While a child with terminate_on_timeout is waited for, its group is
// recorded in the file of the descriptor registered as the lock
// (extprog_set_handover); a relaunched updater that ends leaving the group
// it recorded there running has that group ended (message 440) before this
// returns.
int extprog_run(ExtProgSession *session, const ExtProgOptions *options, ExtProgOutcome *outcome);

// Splits a command line as an information file writes it into words by the
// Windows rules (quotes, backslashes), after extprog_quote_option_values
// and without the blanks that end it. Only such command lines are split: a
// vector the updater builds itself never becomes text. 0; EINVAL for a text
// that cannot be split (an unclosed quote) or holds no word; ENOMEM.
int extprog_split_command_line(DynString text, std::vector<std::string> *words);

// The name of a signal as the system's headers write it ("SIGKILL"), or its
// number where it has none.
std::string extprog_signal_name(int number);

// Environment variables of the run that only a relaunched updater receives:
// the numbers of the inherited descriptors of the installation's lock and of
// the download directory. Every variable with the prefix is kept from every
// other child, and a child's environment never carries one from the updater's.
inline constexpr const char EXTPROG_RUN_VARIABLE_PREFIX[] = "DORVINAX_RUN_";
inline constexpr const char EXTPROG_LOCK_FD_VARIABLE[] = "DORVINAX_RUN_LOCK_FD";
inline constexpr const char EXTPROG_TEMP_FD_VARIABLE[] = "DORVINAX_RUN_TEMP_FD";
// The descriptor numbers they name in the relaunched updater.
inline constexpr int EXTPROG_HANDOVER_LOCK_FD = 3;
inline constexpr int EXTPROG_HANDOVER_TEMP_FD = 4;

// Set, to the updater's process id, for every child but a relaunched
// updater: an updater that finds it was started as a module program, with
// arguments a server chose, and refuses to run.
inline constexpr const char EXTPROG_MODULE_PROGRAM_VARIABLE[] = "DORVINAX_MODULE_PROGRAM_OF";

// Registers the descriptors that a relaunch hands over
// (-1: none); copies are kept, the caller keeps its own. Any other child
// inherits no descriptor but its standard ones. 0 or an errno value.
int extprog_set_handover(int lock_fd, int temp_dir_fd);

// The flag the program's interrupt handler sets. A program started while it
// is clear and run with terminate_on_timeout is ended once it becomes set:
// its process group gets SIGTERM and, after EXTPROG_STOP_GRACE_MS, SIGKILL;
// the run then fails with 570. Programs started after the interrupt (the
// steps that undo an update) run as usual. A relaunched updater being
// waited for gets the interrupt once (the signal handed to
// extprog_set_stop_signal, else SIGTERM) and is waited for as before: it
// ends its own program and undoes its part. NULL: nothing is watched.
void extprog_set_stop_flag(const volatile sig_atomic_t *flag);

// Where the handler keeps the signal it received (SIGINT or SIGTERM).
void extprog_set_stop_signal(const volatile sig_atomic_t *signal_number);

// For the interrupt handler, when an interrupt comes again: ends the group
// of the module program being waited for (SIGKILL) and hands the signal to
// a relaunched updater being waited for. Only async-signal-safe calls.
void extprog_interrupt_again(int signal_number);

// Makes *set hold the interrupts the program answers: SIGINT, SIGTERM and
// SIGHUP.
void extprog_interrupt_signals(sigset_t *set);

// Whether the flag handed to extprog_set_stop_flag is set.
bool extprog_stop_requested(void);

// How long an interrupted program may take to end after SIGTERM.
inline constexpr int EXTPROG_STOP_GRACE_MS = 2000;

#endif
