// The runner of the update session's external programs (module programs and
// the relaunched updater): start, output to the host, time limit, exit code.
#ifndef DVX_PLATFORM_EXTPROG_H
#define DVX_PLATFORM_EXTPROG_H

#include <csignal>
#include <cstddef>
#include <cstdint>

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

// How one program is run. Texts left empty are empty; own_dir and
// module_name only go into the start report.
struct ExtProgOptions {
    DynString own_dir;
    DynString module_name;
    DynString program;
    // Passed to the child exactly as they are, before the arguments split
    // from the text (NULL-terminated; NULL: none). The relaunch hands the
    // updater's own argument vector this way, so that no quoting round trip
    // can change it.
    const char *const *leading_args;
    DynString arguments;  // a command-line text, split by the Windows rules
    // Seconds for reading and waiting together: EXTPROG_NO_LIMIT (any
    // negative value) or EXTPROG_NO_WAIT (start, no capture, no wait).
    int32_t time_limit;
    bool fail_on_nonzero;  // a non-zero exit (or a signal) fails the run with 570
    // The child leads a process group of its own; an overrun or an
    // interrupt ends the whole group.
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
    // trailing blanks, CR and LF removed. Owned: extprog_outcome_release.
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

// Runs options->program with its arguments and waits for it (see
// ExtProgOptions). Backslashes in the program path become slashes; the path
// is used as it is (a relative one from the current directory, which is the
// updater's own), never searched for along PATH. outcome (may be NULL) is
// filled whatever the result; the caller releases it.
// Returns 0; 570 when the program cannot be started, overran its limit, was
// ended by an interrupt, or (with fail_on_nonzero) exited non-zero or was
// ended by a signal; 522 when a relaunch was not started because an
// interrupt had come (nothing is reported then: the interrupt is the
// caller's to report).
// While a child with terminate_on_timeout is waited for, its group is
// recorded in the file of the descriptor registered as the lock
// (extprog_set_handover); a relaunched updater that ends leaving the group
// it recorded there running has that group ended (message 440) before this
// returns.
int extprog_run(ExtProgSession *session, const ExtProgOptions *options, ExtProgOutcome *outcome);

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

// One pipe for the child's standard output and error. Both descriptors are
// close-on-exec and above 2; the child gets the write end as its 1 and 2.
// Does nothing and returns 0 when create is 0; else 0, or 570 after
// reporting message 146 (both outputs are then -1).
int extprog_create_pipe(ExtProgSession *session, int *read_fd, int *write_fd, int create);

// Reads the child's output from read_fd until the child's end is closed,
// the child has exited (what it wrote before is still read) or the deadline
// passes (*timed_out set). deadline_us is a monotonic time from
// extprog_now_us, or negative for none. Each chunk goes to on_output with
// type 0 and then with type 2 (the program's first chunk less a leading
// CR LF), and is appended to output (which keeps the last
// EXTPROG_OUTPUT_KEEP bytes at most; trailing blanks, CR and LF are removed
// at the end). When the read notices that the
// child has exited it reaps it: *reaped is set and *wait_status holds its
// status. 0, or 570 when the buffer cannot be allocated; nothing happens
// when capture is 0.
int extprog_read_output(ExtProgSession *session, int read_fd, int pid, DynString *output,
                        uint8_t *timed_out, int64_t deadline_us, int capture, uint8_t *reaped,
                        int *wait_status);

// The system's text for an error number, blanks, tabs, CR and LF trimmed
// from both ends; empty when there is none.
DynString extprog_win32_error_text(int code);

// Puts double quotes around the values of "--name=value" options whose
// value is not quoted: "--a=b c --flag --d=e" becomes
// "--a=\"b c\" --flag --d=\"e\"". A "--" directly after a quote is left alone.
void extprog_quote_option_values(DynString *arguments);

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

// Monotonic clock in microseconds.
int64_t extprog_now_us(void);

#endif
