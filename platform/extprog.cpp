// The external-program runner: children started with posix_spawn, their
// standard output and error read through one pipe, time limit, and the end
// of a process group that overran or was interrupted.
//
// A run is three steps over one record of the child (Child): start_child
// (pipe, spawn, naming the program where a second interrupt finds it),
// wait_child (output and exit, until the deadline or an interrupt) and, when
// the program did not end by itself, end_overrun or end_interrupted. What
// outlives a run (the descriptors a relaunch inherits, the children nobody
// waits for) and what the interrupt handler reads is the one Runner record.
#include "platform/extprog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <apr_errno.h>
#include <apr_strings.h>

#include "foundation/helpers.h"
#include "platform/extprog_int.h"
#include "platform/progrecord.h"

extern char **environ;

namespace {

constexpr size_t kBufferSize = 65536;
// How often a reader with no output to read looks whether the child ended.
constexpr int kChildCheckMs = 50;
// Longest sleep between two looks at a child without output to read.
constexpr int64_t kMaxWaitStepUs = 50000;
// Where the descriptors a relaunch inherits are kept: clear of the numbers
// they get in the child.
constexpr int kHandoverFloor = 10;

// What outlives one run, and what the interrupt handler reads. The handler
// reads only the two sig_atomic_t fields, which are written only outside it.
struct Runner {
    // The host's interrupt flag and the signal it received
    // (extprog_set_stop_flag, extprog_set_stop_signal).
    const volatile sig_atomic_t *stop_flag = nullptr;
    const volatile sig_atomic_t *stop_signal = nullptr;
    // What a relaunched updater inherits (extprog_set_handover).
    int handover_lock = -1;
    int handover_temp = -1;
    // Children nobody waits for any more; reaped by the next run.
    std::vector<pid_t> detached;
    // What a second interrupt ends at once (extprog_interrupt_again): the
    // group of the module program being waited for, and the relaunched
    // updater being waited for.
    volatile sig_atomic_t running_group = 0;
    volatile sig_atomic_t relaunch_pid = 0;
};

Runner g_runner;

// One program from its start to its end.
struct Child {
    pid_t pid = -1;
    bool own_group = false;
    bool relaunch = false;
    int reader = -1;           // the pipe's read end; -1 without capture or after its end
    int64_t deadline_us = -1;  // monotonic; negative for none
    // Only a program that can be ended as a group, and that began before an
    // interrupt, is ended by one.
    bool watch_stop = false;
    // A relaunched updater being waited for has been handed the interrupt.
    bool forwarded = false;
    // Named in g_runner (and the lock file) while it is waited for.
    bool named = false;

    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        unname();
        if (reader >= 0) close(reader);
    }
    // The program is no longer waited for: a second interrupt no longer
    // looks for it, nor does the next holder of the lock.
    void unname() {
        if (!named) return;
        if (own_group) {
            g_runner.running_group = 0;
            progrec_clear(g_runner.handover_lock);
        }
        if (relaunch) g_runner.relaunch_pid = 0;
        named = false;
    }
    void close_reader() {
        if (reader >= 0) close(reader);
        reader = -1;
    }
};

int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The system's text for an error number, blanks, tabs, CR and LF trimmed
// from both ends; empty when there is none.
std::string error_text(int code) {
    char buf[512];
    apr_strerror(code, buf, sizeof buf);
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0;
    size_t end = std::strlen(buf);
    while (begin < end && trimmed(buf[begin])) ++begin;
    while (end > begin && trimmed(buf[end - 1])) --end;
    return std::string(buf + begin, end - begin);
}

// Reports through the session's message callback; nothing without one. As
// many arguments follow as the message takes; NULL ones are sent empty.
template <typename Id, typename... Args>
void report(const ExtProgSession *s, int32_t level, int32_t code, Id message, Args... args) {
    if (s == nullptr || s->on_message == nullptr) return;
    report_message(s->on_message, level, code, message, s->user_context,
                   (args != nullptr ? static_cast<const char *>(args) : "")...);
}

std::string decimal(int64_t value) {
    char buf[32];
    apr_snprintf(buf, sizeof buf, "%" APR_INT64_T_FMT, static_cast<apr_int64_t>(value));
    return buf;
}

std::string text_of(DynString s) {
    const char *p = dstr_cstr(s);
    return p != nullptr ? std::string(p, dstr_length(s)) : std::string();
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// How many bytes at the end of bytes[0, n) begin a UTF-8 sequence that the
// next read may complete: 0 when the text ends on a character (or on bytes
// that are no text whatever follows).
size_t incomplete_tail(const char *bytes, size_t n) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    size_t back = 0;
    while (back < 3 && back < n && is_continuation(p[n - 1 - back])) ++back;
    if (back == n) return 0;
    unsigned char lead = p[n - 1 - back];
    size_t length = (lead & 0xE0) == 0xC0   ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    return length > back + 1 ? back + 1 : 0;
}

// Removes the start of text so that at most keep bytes are left, and the
// continuation bytes of a character the cut went through with them.
void keep_newest(DynString *text, size_t keep) {
    size_t length = dstr_length(*text);
    if (length <= keep) return;
    size_t cut = length - keep;
    const char *p = dstr_cstr(*text);
    for (int i = 0; i < 3 && cut < length && is_continuation(static_cast<unsigned char>(p[cut]));
         ++i)
        ++cut;
    dstr_erase(text, 0, cut);
}

// The program's output on its way to the host and into the outcome. Every
// piece handed on ends on a character: a sequence a read cut off waits for
// the bytes that complete it.
struct OutputSink {
    const ExtProgSession *session;
    DynString *kept;
    std::unique_ptr<char[]> buffer;
    std::string held;   // the start of a character whose rest is still to come
    bool first = true;  // the program's first piece has not gone out yet

    bool ready() const { return buffer != nullptr; }

    void take(const char *bytes, size_t n) {
        std::string piece;
        if (!held.empty()) {
            piece = held;
            piece.append(bytes, n);
            held.clear();
            bytes = piece.data();
            n = piece.size();
        }
        size_t tail = incomplete_tail(bytes, n);
        // A first piece that is only the CR of a leading CR LF waits for
        // its LF, wherever the read broke.
        if (first && n - tail == 1 && bytes[0] == '\r') tail = n;
        held.assign(bytes + n - tail, tail);
        deliver(bytes, n - tail);
    }

    // The program's output is over: what waited for more goes as it is.
    void finish() {
        std::string rest;
        rest.swap(held);
        deliver(rest.data(), rest.size());
        if (kept == nullptr) return;
        keep_newest(kept, EXTPROG_OUTPUT_KEEP);
        size_t n = dstr_length(*kept);
        const char *p = dstr_cstr(*kept);
        while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\r' || p[n - 1] == '\n')) --n;
        if (n != dstr_length(*kept)) dstr_truncate(kept, n);
    }

    // Only the program's first piece loses a leading CR LF in the log copy:
    // a later one may end a line the log still holds unfinished.
    void deliver(const char *bytes, size_t n) {
        if (n == 0) return;
        // The text travels NUL-terminated: a NUL the program wrote is handed
        // on as the escape every other control character gets, so that
        // neither it nor what follows it in this read is lost.
        std::string text(bytes, n);
        for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 4))
            text.replace(at, 1, "\\x00");
        if (session != nullptr && session->on_output != nullptr) {
            session->on_output(text.c_str(), 0, session->user_context);
            const char *for_log = text.c_str();
            if (first && text.size() >= 2 && text[0] == '\r' && text[1] == '\n') for_log += 2;
            session->on_output(for_log, 2, session->user_context);
        }
        first = false;
        if (kept == nullptr) return;
        // Cutting only once the text holds twice the limit keeps the cost of
        // the cut per byte constant.
        dstr_append_bytes(kept, text.data(), text.size());
        if (dstr_length(*kept) > 2 * EXTPROG_OUTPUT_KEEP) keep_newest(kept, EXTPROG_OUTPUT_KEEP);
    }

    // Reads what the pipe holds now; false once the pipe has ended.
    bool read_some(int fd) {
        ssize_t n = read(fd, buffer.get(), kBufferSize);
        if (n > 0) {
            take(buffer.get(), static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;  // every writer has closed its end
        if (errno == EAGAIN || errno == EINTR) return true;
        report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_OUTPUT_READ,
               error_text(errno).c_str());
        return false;
    }

    // What the child wrote before it ended is in the pipe now; what a
    // process it left behind writes later is not waited for.
    void drain(int fd) {
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) != 0) return;
        size_t left = pending > 0 ? static_cast<size_t>(pending) : 0;
        while (left > 0) {
            size_t want = left < kBufferSize ? left : kBufferSize;
            ssize_t n = read(fd, buffer.get(), want);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            take(buffer.get(), static_cast<size_t>(n));
            left -= static_cast<size_t>(n);
        }
    }
};

// The child's environment: the updater's, less the run's own variables;
// a relaunched updater gets the numbers of the descriptors it inherits,
// every other child the mark of a module program.
std::vector<char *> child_environment(bool handover, std::vector<std::string> *own) {
    std::vector<char *> env;
    const size_t prefix = std::strlen(EXTPROG_RUN_VARIABLE_PREFIX);
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, EXTPROG_RUN_VARIABLE_PREFIX, prefix) != 0) env.push_back(*e);
    if (handover) {
        if (g_runner.handover_lock >= 0)
            own->push_back(std::string(EXTPROG_LOCK_FD_VARIABLE) + "=" +
                           std::to_string(EXTPROG_HANDOVER_LOCK_FD));
        if (g_runner.handover_temp >= 0)
            own->push_back(std::string(EXTPROG_TEMP_FD_VARIABLE) + "=" +
                           std::to_string(EXTPROG_HANDOVER_TEMP_FD));
    } else {
        own->push_back(std::string(EXTPROG_MODULE_PROGRAM_VARIABLE) + "=" +
                       std::to_string(static_cast<long>(getpid())));
    }
    for (std::string &text : *own) env.push_back(text.data());
    env.push_back(nullptr);
    return env;
}

// Standard input reads nothing; standard output and error are the pipe's
// write end, or nothing without one; no other descriptor survives but, for a
// relaunched updater (handover), the run's lock and download directory. The
// updater ignores SIGPIPE, which the child must not inherit. A child that
// may have to be ended leads a process group of its own, so that ending it
// also ends whatever it started.
int spawn(pid_t *pid, const char *const *argv, int write_fd, bool own_group, bool handover) {
    std::vector<std::string> own_variables;
    std::vector<char *> envp = child_environment(handover, &own_variables);

    struct Attributes {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        bool actions_ok = false;
        bool attr_ok = false;
        ~Attributes() {
            if (actions_ok) posix_spawn_file_actions_destroy(&actions);
            if (attr_ok) posix_spawnattr_destroy(&attr);
        }
    } sa;
    int rc = posix_spawn_file_actions_init(&sa.actions);
    if (rc != 0) return rc;
    sa.actions_ok = true;
    rc = posix_spawnattr_init(&sa.attr);
    if (rc != 0) return rc;
    sa.attr_ok = true;

    rc = posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && write_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(&sa.actions, write_fd, 1);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&sa.actions, write_fd, 2);
    } else if (rc == 0) {
        rc = posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
        if (rc == 0)
            rc = posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    int first_closed = 3;
    if (handover) {
        // A slot with nothing to hand over holds /dev/null, never whatever
        // this process has open under that number.
        const std::pair<int, int> slots[] = {{g_runner.handover_lock, EXTPROG_HANDOVER_LOCK_FD},
                                             {g_runner.handover_temp, EXTPROG_HANDOVER_TEMP_FD}};
        for (const auto &[from, slot] : slots) {
            if (rc != 0) break;
            rc = from >= 0 ? posix_spawn_file_actions_adddup2(&sa.actions, from, slot)
                           : posix_spawn_file_actions_addopen(&sa.actions, slot, "/dev/null",
                                                              O_RDONLY, 0);
        }
        first_closed = EXTPROG_HANDOVER_TEMP_FD + 1;
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, first_closed);
    if (rc != 0) return rc;

    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    rc = posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&sa.attr, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) rc = posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&sa.attr, flags);
    if (rc != 0) return rc;

    return posix_spawn(pid, argv[0], &sa.actions, &sa.attr, const_cast<char *const *>(argv),
                       envp.data());
}

// The arguments as the start report shows them: each after a blank, in
// double quotes.
std::string shown_arguments(const char *const *argv) {
    std::string shown;
    for (const char *const *a = argv + 1; *a != nullptr; ++a) {
        shown += " \"";
        shown += *a;
        shown += '"';
    }
    return shown;
}

// An interrupt between the start and the naming of the program would find
// nothing to end, and a second one would leave the program running: both
// wait until it is named. The child starts with no signal blocked.
class InterruptsHeld {
   public:
    InterruptsHeld() {
        sigset_t both;
        extprog_interrupt_signals(&both);
        held_ = sigprocmask(SIG_BLOCK, &both, &old_) == 0;
    }
    ~InterruptsHeld() {
        if (held_) sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    InterruptsHeld(const InterruptsHeld &) = delete;
    InterruptsHeld &operator=(const InterruptsHeld &) = delete;

   private:
    sigset_t old_;
    bool held_ = false;
};

// Starts the program and names it where a second interrupt and the next
// holder of the lock find it. 0; 522 for a relaunch an interrupt came
// before (nothing reported); 570 after message 151 or the pipe's message.
int start_child(const ExtProgSession *s, const ExtProgOptions &o, OutputSink *sink, Child *c) {
    const char *program = o.argv != nullptr ? o.argv[0] : nullptr;
    if (program == nullptr) return UPD_ERR_PROGRAM;
    const bool capture = o.capture && o.time_limit != EXTPROG_NO_WAIT;
    if (capture) {
        sink->buffer.reset(new (std::nothrow) char[kBufferSize]);
        if (!sink->ready()) {
            // Nothing started: the same words as a start that failed.
            std::string shown = shown_arguments(o.argv);
            report(s, REPORT_ERROR, ENOMEM, MSG_PROGRAM_CREATE, program, "", shown.c_str(),
                   error_text(ENOMEM).c_str());
            return UPD_ERR_PROGRAM;
        }
    }
    int read_end = -1;
    int write_end = -1;
    if (capture && extprog_create_pipe(const_cast<ExtProgSession *>(s), &read_end, &write_end) != 0)
        return UPD_ERR_PROGRAM;
    c->reader = read_end;
    struct Writer {
        int fd;
        ~Writer() {
            if (fd >= 0) close(fd);
        }
    } writer{write_end};
    c->own_group = o.terminate_on_timeout;
    c->relaunch = o.relaunch;
    const int64_t start_us = now_us();
    if (o.time_limit > 0) c->deadline_us = start_us + static_cast<int64_t>(o.time_limit) * 1000000;

    InterruptsHeld held;
    // The new updater is never started after the administrator asked the
    // run to stop: it would only be told to stop again, and the run ends as
    // any interrupted install. An interrupt from here on waits for it to be
    // named and is then passed on.
    if (o.relaunch && extprog_stop_requested()) return UPD_ERR_CANCELLED;
    std::string shown = shown_arguments(o.argv);
    report(s, REPORT_INFO, 0, MSG_PROGRAM_START, dstr_cstr(o.own_dir), program, "", shown.c_str(),
           dstr_cstr(o.module_name));
    int rc = spawn(&c->pid, o.argv, writer.fd, c->own_group, o.relaunch);
    if (rc != 0) {
        report(s, REPORT_ERROR, rc, MSG_PROGRAM_CREATE, program, "", shown.c_str(),
               error_text(rc).c_str());
        return UPD_ERR_PROGRAM;
    }
    c->watch_stop = c->own_group && !extprog_stop_requested();
    if (o.time_limit == EXTPROG_NO_WAIT) return 0;
    c->named = true;
    if (c->own_group) {
        g_runner.running_group = c->pid;
        progrec_note(g_runner.handover_lock, c->pid);
    }
    if (c->relaunch) g_runner.relaunch_pid = c->pid;
    return 0;
}

// The interrupt reaches a relaunched updater too: it alone can end the
// program it runs and undo what it installed, and it ends its run as it
// would for its own interrupt. Sent once, whenever the interrupt came.
void forward_interrupt(Child *c) {
    if (!c->relaunch || c->forwarded || !extprog_stop_requested()) return;
    int signal_number = g_runner.stop_signal != nullptr ? *g_runner.stop_signal : 0;
    if (signal_number != SIGINT && signal_number != SIGTERM) signal_number = SIGTERM;
    kill(c->pid, signal_number);
    c->forwarded = true;
}

enum class Ending { kExited, kGone, kTimeUp, kStopped };

// Whether the child has ended: *ending says how (kGone when it is no
// longer ours to wait for, so that nothing will tell its end).
bool child_ended(const Child &c, int *status, Ending *ending) {
    pid_t r;
    do {
        r = waitpid(c.pid, status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    *ending = r == c.pid ? Ending::kExited : Ending::kGone;
    return true;
}

// Waits for the child and hands on its output, until it ends, its deadline
// passes or an interrupt ends it. A child that leaves a process behind
// holding the pipe is not waited for beyond its own end.
Ending wait_child(Child *c, OutputSink *sink, int *status) {
    int64_t nap_us = 1000;
    if (c->reader >= 0) {
        int flags = fcntl(c->reader, F_GETFL);
        if (flags >= 0) fcntl(c->reader, F_SETFL, flags | O_NONBLOCK);
    }
    for (;;) {
        Ending ending = Ending::kExited;
        if (child_ended(*c, status, &ending)) {
            if (c->reader >= 0) sink->drain(c->reader);
            return ending;
        }
        if (c->watch_stop && extprog_stop_requested()) return Ending::kStopped;
        forward_interrupt(c);
        int64_t left_us = INT64_MAX;
        if (c->deadline_us >= 0) {
            left_us = c->deadline_us - now_us();
            if (left_us < 0) return Ending::kTimeUp;
        }
        if (c->reader >= 0) {
            // Rounded up, and never past the next look at the child (no
            // deadline leaves INT64_MAX, which the rounding must not pass).
            int64_t wait_ms = left_us / 1000 + (left_us % 1000 != 0 ? 1 : 0);
            if (wait_ms > kChildCheckMs) wait_ms = kChildCheckMs;
            struct pollfd p = {c->reader, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(wait_ms));
            if (r < 0 && errno != EINTR) {
                report(sink->session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_OUTPUT_READ,
                       error_text(errno).c_str());
                c->close_reader();
            } else if (r > 0 && !sink->read_some(c->reader)) {
                c->close_reader();
            }
            continue;
        }
        // Nothing to read: quick programs are seen at once, slow ones
        // checked on now and then.
        int64_t nap = nap_us < left_us ? nap_us : left_us;
        struct timespec ts = {static_cast<time_t>(nap / 1000000),
                              static_cast<long>((nap % 1000000) * 1000)};
        nanosleep(&ts, nullptr);
        if (nap_us < kMaxWaitStepUs) nap_us *= 2;
    }
}

// The exit code as a shell sees it; a child killed by a signal counts as
// 128 + the signal, like a shell reports it.
int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// An overrun program: ended with its group when it leads one, else left
// running for a later run to reap.
void end_overrun(const ExtProgSession *s, const Child &c, int32_t limit) {
    report(s, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_TIMEOUT, decimal(limit).c_str());
    if (!c.own_group) {
        g_runner.detached.push_back(c.pid);
        return;
    }
    report(s, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_TERMINATING);
    // The whole group: a child's own children would otherwise go on running
    // (and writing into the installation) after it was ended.
    if (kill(-c.pid, SIGKILL) == 0) {
        report(s, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_TERMINATED);
        int status = 0;
        while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        report(s, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_NOT_TERMINATED);
        g_runner.detached.push_back(c.pid);
    }
}

// An interrupted program's process group: asked to end, then ended.
void end_interrupted(const ExtProgSession *s, const Child &c) {
    const pid_t pid = c.pid;
    report(s, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_INTERRUPTED);
    kill(-pid, SIGTERM);
    int status = 0;
    bool reaped = false;
    int64_t until = now_us() + int64_t{EXTPROG_STOP_GRACE_MS} * 1000;
    while (!reaped && now_us() < until) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        reaped = r == pid || r < 0;
        if (!reaped) usleep(20000);
    }
    // The rest of the group has the same time to end as the program had:
    // a child that cleans up on SIGTERM is not cut short because its parent
    // ended first. Those of its members this process has to reap (as the
    // updater's subreaper) are reaped meanwhile.
    while (now_us() < until && kill(-pid, 0) == 0) {
        while (waitpid(-pid, nullptr, WNOHANG) > 0) {
        }
        if (kill(-pid, 0) != 0) break;
        usleep(20000);
    }
    // Whatever of the group is left, the program itself included.
    kill(-pid, SIGKILL);
    while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    report(s, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_TERMINATED);
}

// A relaunched updater that died while its module program ran left that
// program's group running, and recorded in the lock file: it is ended
// before anything else runs, the undo's programs included.
void end_left_by_relaunch(const ExtProgSession *s) {
    pid_t group = 0;
    ProgRecEnd end = progrec_end_left(g_runner.handover_lock, EXTPROG_STOP_GRACE_MS, &group);
    if (end == ProgRecEnd::kNone) return;
    std::string number = decimal(group);
    if (end == ProgRecEnd::kEnded)
        report(s, REPORT_WARNING, 0, MSG_PROGRAM_LEFT_ENDED, number.c_str());
    else
        report(s, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_LEFT_RUNNING, number.c_str());
}

}  // namespace

void extprog_set_stop_flag(const volatile sig_atomic_t *flag) {
    g_runner.stop_flag = flag;
}

void extprog_set_stop_signal(const volatile sig_atomic_t *signal_number) {
    g_runner.stop_signal = signal_number;
}

void extprog_interrupt_again(int signal_number) {
    pid_t group = static_cast<pid_t>(g_runner.running_group);
    if (group > 1) kill(-group, SIGKILL);
    pid_t relaunched = static_cast<pid_t>(g_runner.relaunch_pid);
    if (relaunched > 1) kill(relaunched, signal_number);
}

void extprog_interrupt_signals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

bool extprog_stop_requested(void) {
    return g_runner.stop_flag != nullptr && *g_runner.stop_flag != 0;
}

void extprog_quote_option_values(DynString *arguments) {
    if (arguments == nullptr) return;
    std::string t = text_of(*arguments);
    bool opened = false;
    size_t open_quote = 0;  // index of the opening quote of the open value
    // Closes the open value in front of boundary: after the last byte that
    // is not a blank, unless that byte already closes it. Backslashes right
    // before the new quote are doubled, or they would escape it.
    auto close_before = [&](size_t boundary) {
        size_t b = boundary;
        while (b > 0 && is_blank(t[b - 1])) --b;
        if (b > open_quote + 1 && t[b - 1] == '"') return size_t{0};
        size_t slashes = 0;
        while (b - slashes > open_quote + 1 && t[b - slashes - 1] == '\\') ++slashes;
        t.insert(b, slashes, '\\');
        t.insert(b + slashes, 1, '"');
        return slashes + 1;
    };
    size_t pos = t.find("--");
    while (pos != std::string::npos) {
        bool quoted = pos > 0 && t[pos - 1] == '"';
        if (opened) {
            pos += close_before(quoted ? pos - 1 : pos);
            opened = false;
        }
        size_t next = t.find("--", pos + 2);
        if (!quoted) {
            size_t eq = t.find('=', pos + 2);
            if (eq != std::string::npos && (next == std::string::npos || eq < next)) {
                if (eq + 1 >= t.size() || t[eq + 1] != '"') {
                    t.insert(eq + 1, 1, '"');
                    if (next != std::string::npos) ++next;
                }
                opened = true;
                open_quote = eq + 1;
            }
        }
        pos = next;
    }
    if (opened) close_before(t.size());
    if (t.size() != dstr_length(*arguments)) dstr_assign_cstr(arguments, t.c_str());
}

std::string extprog_signal_name(int number) {
    const char *abbrev = sigabbrev_np(number);
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(number);
}

int extprog_split_command_line(DynString text, std::vector<std::string> *words) {
    if (words == nullptr) return EINVAL;
    words->clear();
    DynString quoted = dstr_copy(text);
    extprog_quote_option_values(&quoted);
    // The splitter refuses a line that ends in blanks, which separate
    // nothing; a line of blanks alone stays one it refuses.
    dstr_trim_chars(&quoted, " \t", 1);
    int count = 0;
    char **vec = nullptr;
    int rc = dstr_split_command_line_max(quoted, 0, &count, &vec);
    dstr_release(&quoted);
    for (int i = 0; rc == 0 && i < count; ++i) words->emplace_back(vec[i]);
    if (vec != nullptr) dstr_free_argv(count, &vec);
    if (rc == 0 && !words->empty()) return 0;
    words->clear();
    return rc == ENOMEM ? ENOMEM : EINVAL;
}

size_t extprog_reap_detached(void) {
    std::vector<pid_t> running;
    for (pid_t pid : g_runner.detached) {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) running.push_back(pid);
    }
    g_runner.detached.swap(running);
    return g_runner.detached.size();
}

int extprog_set_handover(int lock_fd, int temp_dir_fd) {
    int *slots[] = {&g_runner.handover_lock, &g_runner.handover_temp};
    int given[] = {lock_fd, temp_dir_fd};
    for (int i = 0; i < 2; ++i) {
        if (*slots[i] >= 0) close(*slots[i]);
        *slots[i] = -1;
        if (given[i] < 0) continue;
        *slots[i] = fcntl(given[i], F_DUPFD_CLOEXEC, kHandoverFloor);
        if (*slots[i] < 0) return errno;
    }
    return 0;
}

int extprog_create_pipe(ExtProgSession *session, int *read_fd, int *write_fd) {
    if (read_fd != nullptr) *read_fd = -1;
    if (write_fd != nullptr) *write_fd = -1;
    if (read_fd == nullptr || write_fd == nullptr) return UPD_ERR_PROGRAM;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PIPE_CREATE, error_text(errno).c_str());
        return UPD_ERR_PROGRAM;
    }
    // Above 2, so that setting up the child's 0, 1 and 2 never overwrites them.
    // A read end left low could become the child's standard stream, so it is
    // the read end's failure to stay the updater's own; the write end that
    // cannot be placed is a pipe the child cannot be given.
    int moved[2] = {-1, -1};
    int error = 0;
    int failed_end = -1;
    for (int i = 0; i < 2; ++i) {
        moved[i] = fds[i] > 2 ? fds[i] : fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0 && error == 0) {
            error = errno;
            failed_end = i;
        }
    }
    for (int i = 0; i < 2; ++i)
        if (moved[i] != fds[i]) close(fds[i]);
    if (error != 0) {
        for (int fd : moved)
            if (fd >= 0) close(fd);
        std::string text = error_text(error);
        if (failed_end == 0)
            report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PIPE_INHERIT, text.c_str());
        else
            report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PIPE_CREATE, text.c_str());
        return UPD_ERR_PROGRAM;
    }
    *read_fd = moved[0];
    *write_fd = moved[1];
    return 0;
}

void extprog_outcome_release(ExtProgOutcome *outcome) {
    if (outcome == nullptr) return;
    dstr_release(&outcome->output);
    *outcome = ExtProgOutcome{};
}

int extprog_run(ExtProgSession *session, const ExtProgOptions *options, ExtProgOutcome *outcome) {
    ExtProgOutcome local{};
    if (outcome == nullptr) outcome = &local;
    extprog_outcome_release(outcome);
    outcome->code = -1;
    // The outcome's output is the caller's only when it asked for it.
    struct ReleaseLocal {
        ExtProgOutcome *o;
        ~ReleaseLocal() { extprog_outcome_release(o); }
    } release_local{&local};
    if (options == nullptr) return UPD_ERR_PROGRAM;
    extprog_reap_detached();

    OutputSink sink{session, &outcome->output, nullptr, {}, true};
    Child child;
    int rc = start_child(session, *options, &sink, &child);
    if (rc != 0) return rc;
    outcome->started = true;
    if (options->time_limit == EXTPROG_NO_WAIT) {
        g_runner.detached.push_back(child.pid);
        return 0;
    }
    int status = 0;
    Ending ending = wait_child(&child, &sink, &status);
    sink.finish();
    child.close_reader();
    switch (ending) {
        case Ending::kStopped:
            end_interrupted(session, child);
            return UPD_ERR_PROGRAM;
        case Ending::kTimeUp:
            outcome->timed_out = true;
            end_overrun(session, child, options->time_limit);
            return UPD_ERR_PROGRAM;
        case Ending::kExited:
            outcome->exited = true;
            outcome->code = exit_code_of(status);
            if (WIFSIGNALED(status)) outcome->signal = WTERMSIG(status);
            break;
        case Ending::kGone:
            break;
    }
    if (child.relaunch) {
        child.unname();
        end_left_by_relaunch(session);
    }
    return 0;
}
