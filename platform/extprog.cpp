// The external-program runner: children started with posix_spawn, their
// standard output and error read through one pipe, time limit, exit codes.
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
#include <vector>

#include <apr_errno.h>
#include <apr_strings.h>

#include "foundation/helpers.h"
#include "platform/extprog_int.h"
#include "platform/progrecord.h"

extern char **environ;

namespace {

// Messages of the runner that have no name among the engine's.

constexpr size_t kBufferSize = 65536;
// How often a reader with no output to read looks whether the child ended.
constexpr int kChildCheckMs = 50;
// Longest sleep between two looks at a child being waited for.
constexpr int64_t kMaxWaitStepUs = 50000;

// Children nobody waits for any more; reaped by the next run.
std::vector<pid_t> g_detached;

// What a relaunched updater inherits (extprog_set_handover); kept at 10 and
// above, clear of the numbers they get in the child.
int g_handover_lock = -1;
int g_handover_temp = -1;
constexpr int kHandoverFloor = 10;

// The interrupt handler's flag, and whether the child being waited for is to
// be ended when it becomes set (and was).
const volatile sig_atomic_t *g_stop_flag = nullptr;
const volatile sig_atomic_t *g_stop_signal = nullptr;
bool g_watch_stop = false;
bool g_stopped = false;

// What a second interrupt ends at once (extprog_interrupt_again): the group
// of the module program that runs, and the relaunched updater. Written only
// outside the handler, read in it.
volatile sig_atomic_t g_running_group = 0;
volatile sig_atomic_t g_relaunch_pid = 0;
// The relaunched updater being waited for has been handed the interrupt.
bool g_forwarded = false;

// The interrupt reaches a relaunched updater too: it alone can end the
// program it runs and undo what it installed, and it ends its run as it
// would for its own interrupt. Sent once, whenever the interrupt came.
void forward_interrupt() {
    if (g_relaunch_pid <= 0 || g_forwarded || !extprog_stop_requested()) return;
    int signal_number = g_stop_signal != nullptr ? *g_stop_signal : 0;
    if (signal_number != SIGINT && signal_number != SIGTERM) signal_number = SIGTERM;
    kill(static_cast<pid_t>(g_relaunch_pid), signal_number);
    g_forwarded = true;
}

// A waiter for a relaunched updater must look at the flag now and then,
// since the interrupt may come just before it would block.
bool forward_pending() {
    return g_relaunch_pid > 0 && !g_forwarded;
}

bool stop_now() {
    if (!g_watch_stop || !extprog_stop_requested()) return false;
    g_stopped = true;
    return true;
}

// Reports through the session's message callback; nothing without one. As
// many arguments follow as the message takes; NULL ones are sent empty.
template <typename Id, typename... Args>
void report(const ExtProgSession *s, int32_t level, int32_t code, Id message, Args... args) {
    if (s == nullptr || s->on_message == nullptr) return;
    report_message(s->on_message, level, code, message, s->user_context,
                   (args != nullptr ? static_cast<const char *>(args) : "")...);
}

void report_error_text(const ExtProgSession *s, int32_t level, int32_t code, MsgId<1> message,
                       int error) {
    DynString text = extprog_win32_error_text(error);
    report(s, level, code, message, dstr_cstr(text));
    dstr_release(&text);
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

class Fd {
   public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

   private:
    int fd_;
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnActions() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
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
        if (g_handover_lock >= 0)
            own->push_back(std::string(EXTPROG_LOCK_FD_VARIABLE) + "=" +
                           std::to_string(EXTPROG_HANDOVER_LOCK_FD));
        if (g_handover_temp >= 0)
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
int spawn_child(pid_t *pid, const std::vector<std::string> &args, int write_fd, bool own_group,
                bool handover) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> own_variables;
    std::vector<char *> envp = child_environment(handover, &own_variables);

    SpawnActions sa;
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
        if (rc == 0 && g_handover_lock >= 0)
            rc = posix_spawn_file_actions_adddup2(&sa.actions, g_handover_lock,
                                                  EXTPROG_HANDOVER_LOCK_FD);
        if (rc == 0 && g_handover_temp >= 0)
            rc = posix_spawn_file_actions_adddup2(&sa.actions, g_handover_temp,
                                                  EXTPROG_HANDOVER_TEMP_FD);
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

    return posix_spawn(pid, argv[0], &sa.actions, &sa.attr, argv.data(), envp.data());
}

// The exit code as a shell sees it; a child killed by a signal counts as
// 128 + the signal, like a shell reports it.
int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

enum class WaitResult { kExited, kGone, kTimeUp, kStopped };

// Waits for the child until the deadline (negative: none) or an interrupt
// that ends it. kGone when the child is no longer ours to wait for (its
// status is then unknown).
WaitResult wait_child(pid_t pid, int64_t deadline_us, int *status) {
    int64_t step = 1000;
    for (;;) {
        forward_interrupt();
        const bool block = deadline_us < 0 && !g_watch_stop && !forward_pending();
        pid_t r = waitpid(pid, status, block ? 0 : WNOHANG);
        if (r == pid) return WaitResult::kExited;
        if (r < 0) {
            if (errno == EINTR) continue;
            return WaitResult::kGone;
        }
        if (stop_now()) return WaitResult::kStopped;
        int64_t now = extprog_now_us();
        if (deadline_us >= 0 && now >= deadline_us) return WaitResult::kTimeUp;
        int64_t nap = deadline_us >= 0 && deadline_us - now < step ? deadline_us - now : step;
        struct timespec ts = {static_cast<time_t>(nap / 1000000),
                              static_cast<long>((nap % 1000000) * 1000)};
        nanosleep(&ts, nullptr);
        if (step < kMaxWaitStepUs) step *= 2;
    }
}

void trim_trailing_output(DynString *text) {
    size_t n = dstr_length(*text);
    const char *p = dstr_cstr(*text);
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\r' || p[n - 1] == '\n')) --n;
    if (n != dstr_length(*text)) dstr_truncate(text, n);
}

// Keeps the newest bytes; cutting only once the text holds twice the limit
// keeps the cost of the cut per byte constant.
void append_output(DynString *output, const char *bytes, size_t n) {
    if (output == nullptr) return;
    dstr_append_bytes(output, bytes, n);
    size_t length = dstr_length(*output);
    if (length > 2 * EXTPROG_OUTPUT_KEEP) dstr_erase(output, 0, length - EXTPROG_OUTPUT_KEEP);
}

// *first is true until the program's first piece has gone out. Only that
// piece loses a leading CR LF in the log copy: a later one may end a line
// the log still holds unfinished.
void deliver_chunk(const ExtProgSession *s, char *buffer, size_t n, DynString *output,
                   bool *first) {
    buffer[n] = 0;
    // The text travels NUL-terminated: a NUL the program wrote is handed on
    // as the escape every other control character gets, so that neither it
    // nor what follows it in this read is lost.
    std::string with_nul;
    const char *text = buffer;
    size_t length = n;
    if (std::memchr(buffer, 0, n) != nullptr) {
        for (size_t i = 0; i < n; ++i) {
            if (buffer[i] == 0) {
                with_nul.append("\\x00");
            } else {
                with_nul.push_back(buffer[i]);
            }
        }
        text = with_nul.c_str();
        length = with_nul.size();
    }
    if (s != nullptr && s->on_output != nullptr) {
        s->on_output(text, 0, s->user_context);
        const char *for_log = text;
        if (*first && length >= 2 && text[0] == '\r' && text[1] == '\n') for_log += 2;
        s->on_output(for_log, 2, s->user_context);
    }
    *first = false;
    append_output(output, text, length);
}

bool child_ended(int pid, uint8_t *reaped, int *wait_status) {
    if (pid <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        if (reaped != nullptr) *reaped = 1;
        if (wait_status != nullptr) *wait_status = status;
        return true;
    }
    // Not our child any more (reaped elsewhere): nothing will tell its end.
    return r < 0;
}

// What the child wrote before it ended is in the pipe now; what a process
// it left behind writes later is not waited for.
void drain(const ExtProgSession *s, int fd, char *buffer, DynString *output, bool *first) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) != 0) return;
    size_t left = pending > 0 ? static_cast<size_t>(pending) : 0;
    while (left > 0) {
        size_t want = left < kBufferSize - 1 ? left : kBufferSize - 1;
        ssize_t n = read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        deliver_chunk(s, buffer, static_cast<size_t>(n), output, first);
        left -= static_cast<size_t>(n);
    }
}

// The arguments as the start report shows them.
std::string shown_arguments(const char *const *leading_args, DynString arguments) {
    std::string shown;
    if (leading_args != nullptr) {
        for (const char *const *a = leading_args; *a != nullptr; ++a) {
            shown += " \"";
            shown += *a;
            shown += '"';
        }
    }
    shown += text_of(arguments);
    return shown;
}

// An interrupted program's process group: asked to end, then ended.
void end_interrupted_group(const ExtProgSession *s, pid_t pid) {
    report(s, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_INTERRUPTED);
    kill(-pid, SIGTERM);
    int status = 0;
    bool reaped = false;
    int64_t until = extprog_now_us() + int64_t{EXTPROG_STOP_GRACE_MS} * 1000;
    while (!reaped && extprog_now_us() < until) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        reaped = r == pid || r < 0;
        if (!reaped) usleep(20000);
    }
    // The rest of the group has the same time to end as the program had:
    // a child that cleans up on SIGTERM is not cut short because its parent
    // ended first. Those of its members this process has to reap (as the
    // updater's subreaper) are reaped meanwhile.
    while (extprog_now_us() < until && kill(-pid, 0) == 0) {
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
    ProgRecEnd end = progrec_end_left(g_handover_lock, EXTPROG_STOP_GRACE_MS, &group);
    if (end == ProgRecEnd::kNone) return;
    std::string number = decimal(group);
    if (end == ProgRecEnd::kEnded)
        report(s, REPORT_WARNING, 0, MSG_PROGRAM_LEFT_ENDED, number.c_str());
    else
        report(s, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_LEFT_RUNNING, number.c_str());
}

}  // namespace

void extprog_set_stop_flag(const volatile sig_atomic_t *flag) {
    g_stop_flag = flag;
}

void extprog_set_stop_signal(const volatile sig_atomic_t *signal_number) {
    g_stop_signal = signal_number;
}

void extprog_interrupt_again(int signal_number) {
    pid_t group = static_cast<pid_t>(g_running_group);
    if (group > 1) kill(-group, SIGKILL);
    pid_t relaunched = static_cast<pid_t>(g_relaunch_pid);
    if (relaunched > 1) kill(relaunched, signal_number);
}

void extprog_interrupt_signals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

bool extprog_stop_requested(void) {
    return g_stop_flag != nullptr && *g_stop_flag != 0;
}

int64_t extprog_now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

DynString extprog_win32_error_text(int code) {
    char buf[512];
    apr_strerror(code, buf, sizeof buf);
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t begin = 0;
    size_t end = std::strlen(buf);
    while (begin < end && trimmed(buf[begin])) ++begin;
    while (end > begin && trimmed(buf[end - 1])) --end;
    buf[end] = 0;
    return dstr_new_cstr(buf + begin);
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

int extprog_build_argv(DynString program, const char *const *leading_args, DynString arguments,
                       std::vector<std::string> *argv) {
    if (argv == nullptr) return EINVAL;
    argv->clear();
    std::string prog = text_of(program);
    for (char &c : prog)
        if (c == '\\') c = '/';
    DynString quoted = dstr_copy(arguments);
    extprog_quote_option_values(&quoted);

    std::string line;
    if (prog.find('"') == std::string::npos)
        line = "\"" + prog + "\"";
    else
        line = prog;
    line += ' ';
    line += text_of(quoted);
    dstr_release(&quoted);
    while (!line.empty() && is_blank(line.back())) line.pop_back();

    DynString text = dstr_new_cstr(line.c_str());
    int count = 0;
    char **vec = nullptr;
    int rc = dstr_split_command_line_max(text, 0, &count, &vec);
    dstr_release(&text);
    if (rc == 0 && count < 1) rc = -1;
    if (rc == 0) {
        argv->push_back(vec[0]);
        if (leading_args != nullptr)
            for (const char *const *a = leading_args; *a != nullptr; ++a) argv->push_back(*a);
        for (int i = 1; i < count; ++i) argv->push_back(vec[i]);
    }
    if (vec != nullptr) dstr_free_argv(count, &vec);
    if (rc == 0) return 0;
    argv->clear();
    return rc == ENOMEM ? ENOMEM : EINVAL;
}

size_t extprog_reap_detached(void) {
    std::vector<pid_t> running;
    for (pid_t pid : g_detached) {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) running.push_back(pid);
    }
    g_detached.swap(running);
    return g_detached.size();
}

int extprog_set_handover(int lock_fd, int temp_dir_fd) {
    int *slots[] = {&g_handover_lock, &g_handover_temp};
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

int extprog_create_pipe(ExtProgSession *session, int *read_fd, int *write_fd, int create) {
    if (create == 0) return 0;
    if (read_fd != nullptr) *read_fd = -1;
    if (write_fd != nullptr) *write_fd = -1;
    if (read_fd == nullptr || write_fd == nullptr) return UPD_ERR_PROGRAM;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        report_error_text(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PIPE_CREATE, errno);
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
        if (failed_end == 0)
            report_error_text(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PIPE_INHERIT, error);
        else
            report_error_text(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PIPE_CREATE, error);
        return UPD_ERR_PROGRAM;
    }
    *read_fd = moved[0];
    *write_fd = moved[1];
    return 0;
}

int extprog_read_output(ExtProgSession *session, int read_fd, int pid, DynString *output,
                        uint8_t *timed_out, int64_t deadline_us, int capture, uint8_t *reaped,
                        int *wait_status) {
    if (capture == 0) return 0;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    if (!buffer) return UPD_ERR_PROGRAM;
    int flags = fcntl(read_fd, F_GETFL);
    if (flags >= 0) fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
    bool first = true;

    for (;;) {
        int wait_ms = kChildCheckMs;
        if (deadline_us >= 0) {
            int64_t left = deadline_us - extprog_now_us();
            if (left < 0) {
                if (timed_out != nullptr) *timed_out = 1;
                break;
            }
            int64_t left_ms = (left + 999) / 1000;
            if (left_ms < wait_ms) wait_ms = static_cast<int>(left_ms);
        }
        if (stop_now()) break;
        forward_interrupt();
        struct pollfd p = {read_fd, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            report_error_text(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_OUTPUT_READ,
                              errno);
            break;
        }
        if (r == 0) {
            if (child_ended(pid, reaped, wait_status)) {
                drain(session, read_fd, buffer.get(), output, &first);
                break;
            }
            continue;
        }
        ssize_t n = read(read_fd, buffer.get(), kBufferSize - 1);
        if (n > 0) {
            deliver_chunk(session, buffer.get(), static_cast<size_t>(n), output, &first);
            if (child_ended(pid, reaped, wait_status)) {
                drain(session, read_fd, buffer.get(), output, &first);
                break;
            }
            continue;
        }
        if (n == 0) break;  // every writer has closed its end
        if (errno == EAGAIN || errno == EINTR) continue;
        report_error_text(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_OUTPUT_READ, errno);
        break;
    }
    if (output != nullptr) {
        size_t length = dstr_length(*output);
        if (length > EXTPROG_OUTPUT_KEEP) dstr_erase(output, 0, length - EXTPROG_OUTPUT_KEEP);
        trim_trailing_output(output);
    }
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
    if (options == nullptr) return UPD_ERR_PROGRAM;
    // The outcome's output is the caller's only when it asked for it.
    struct ReleaseLocal {
        ExtProgOutcome *o;
        ~ReleaseLocal() { extprog_outcome_release(o); }
    } release_local{&local};
    const ExtProgOptions &o = *options;
    const bool handover = o.relaunch;
    extprog_reap_detached();

    bool capturing = o.capture && o.time_limit != EXTPROG_NO_WAIT;
    int read_end = -1;
    int write_end = -1;
    if (extprog_create_pipe(session, &read_end, &write_end, capturing ? 1 : 0) != 0)
        return UPD_ERR_PROGRAM;
    Fd reader(capturing ? read_end : -1);
    Fd writer(capturing ? write_end : -1);

    std::vector<std::string> argv;
    int rc = extprog_build_argv(o.program, o.leading_args, o.arguments, &argv);
    int64_t start_us = extprog_now_us();
    pid_t pid = -1;
    const bool own_group = o.terminate_on_timeout;
    // An interrupt between the start and the naming of the program below
    // would find nothing to end, and a second one would leave the program
    // running: both wait until it is named. The child starts with no
    // signal blocked.
    struct HoldInterrupts {
        sigset_t old;
        bool held = false;
        void hold() {
            sigset_t both;
            extprog_interrupt_signals(&both);
            held = sigprocmask(SIG_BLOCK, &both, &old) == 0;
        }
        void release() {
            if (held) sigprocmask(SIG_SETMASK, &old, nullptr);
            held = false;
        }
        ~HoldInterrupts() { release(); }
    } hold_interrupts;
    hold_interrupts.hold();
    // The new updater is never started after the administrator asked the
    // run to stop: it would only be told to stop again, and the run ends as
    // any interrupted install. An interrupt from here on waits for it to be
    // named and is then passed on.
    if (handover && extprog_stop_requested()) return UPD_ERR_CANCELLED;

    std::string shown = shown_arguments(o.leading_args, o.arguments);
    const char *separator = shown.empty() || shown[0] == ' ' ? "" : " ";
    std::string program_text = text_of(o.program);
    report(session, REPORT_INFO, 0, MSG_PROGRAM_START, dstr_cstr(o.own_dir), program_text.c_str(),
           separator, shown.c_str(), dstr_cstr(o.module_name));
    if (rc == 0) rc = spawn_child(&pid, argv, writer.get(), own_group, handover);
    if (rc != 0) {
        DynString text = extprog_win32_error_text(rc);
        report(session, REPORT_ERROR, rc, MSG_PROGRAM_CREATE, program_text.c_str(), separator,
               shown.c_str(), dstr_cstr(text));
        dstr_release(&text);
        return UPD_ERR_PROGRAM;
    }
    outcome->started = true;
    writer.reset();
    // Only a program that can be ended as a group, and that began before an
    // interrupt, is ended by one.
    g_watch_stop = own_group && !extprog_stop_requested();
    g_stopped = false;
    struct WatchEnd {
        ~WatchEnd() { g_watch_stop = false; }
    } watch_end;

    if (o.time_limit == EXTPROG_NO_WAIT) {
        g_detached.push_back(pid);
        return 0;
    }
    // A program waited for is named where a second interrupt finds it, and
    // in the lock file, where whoever holds the lock next finds it should
    // this process die before it has ended.
    struct Running {
        bool group = false;
        bool relaunch = false;
        void end() {
            if (group) {
                g_running_group = 0;
                progrec_clear(g_handover_lock);
            }
            if (relaunch) g_relaunch_pid = 0;
            group = relaunch = false;
        }
        ~Running() { end(); }
    } running;
    if (own_group) {
        running.group = true;
        g_running_group = pid;
        progrec_note(g_handover_lock, pid);
    }
    if (handover) {
        running.relaunch = true;
        g_forwarded = false;
        g_relaunch_pid = pid;
    }
    hold_interrupts.release();
    // One limit for reading and waiting together.
    int64_t deadline_us =
        o.time_limit > 0 ? start_us + static_cast<int64_t>(o.time_limit) * 1000000 : int64_t{-1};

    uint8_t timed_out = 0;
    uint8_t reaped = 0;
    int status = 0;
    rc = extprog_read_output(session, reader.get(), pid, &outcome->output, &timed_out, deadline_us,
                             capturing ? 1 : 0, &reaped, &status);
    reader.reset();
    if (rc != 0) {
        if (reaped == 0) g_detached.push_back(pid);
        return rc;
    }

    bool known = true;
    if (reaped == 0 && timed_out == 0 && !g_stopped) {
        WaitResult w = wait_child(pid, deadline_us, &status);
        if (w == WaitResult::kTimeUp) timed_out = 1;
        if (w == WaitResult::kGone) known = false;
    }
    if (g_stopped && reaped == 0) {
        end_interrupted_group(session, pid);
        return UPD_ERR_PROGRAM;
    }
    if (handover) {
        running.end();
        end_left_by_relaunch(session);
    }

    if (timed_out != 0) {
        outcome->timed_out = true;
        std::string limit = decimal(o.time_limit);
        report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_TIMEOUT, limit.c_str());
        if (!o.terminate_on_timeout) {
            g_detached.push_back(pid);
            return UPD_ERR_PROGRAM;
        }
        report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_TERMINATING);
        // The whole group: a child's own children would otherwise go on
        // running (and writing into the installation) after it was ended.
        if (kill(own_group ? -pid : pid, SIGKILL) == 0) {
            report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_TERMINATED);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        } else {
            report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_NOT_TERMINATED);
            g_detached.push_back(pid);
        }
        return UPD_ERR_PROGRAM;
    }

    if (known) {
        outcome->exited = true;
        outcome->code = exit_code_of(status);
        if (WIFSIGNALED(status)) outcome->signal = WTERMSIG(status);
    }
    if (!o.fail_on_nonzero || outcome->code == 0) return 0;
    if (capturing && dstr_length(outcome->output) > 0)
        report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_OUTPUT,
               dstr_cstr(outcome->output));
    std::string code = decimal(outcome->code);
    report(session, REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_EXIT, code.c_str());
    return UPD_ERR_PROGRAM;
}
