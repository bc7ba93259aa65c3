// The module program checks: the walk to a program or an interpreter, the
// file judged on the descriptor the walk returned, the "#!" chain, and the
// identity of the file right before its start.
#include "updater/updatelib/UpdateProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <apr_strings.h>

#include "foundation/trustwalk.h"
#include "foundation/workfile.h"
#include "platform/progmark.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession_int.h"

namespace {

// An open descriptor, closed with its holder.
class Fd {
   public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

   private:
    int fd_;
};

bool trusted_owner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// A user as a message names them: the name and the number.
std::string user_text(uid_t uid) {
    char text[320];
    return trust_user_text(uid, text, sizeof text);
}

// What a walk found wrong, and where.
struct WalkFault {
    enum Kind { kNone, kMissing, kForeignLink, kUnsafe } kind = kNone;
    std::string at;     // the link, directory or file at fault
    FsVerdict verdict;  // kUnsafe: why
    uid_t owner = 0;    // kForeignLink: whose link
};

void set_unsafe(WalkFault *fault, const std::string &at, FsFault why, int error) {
    fault->kind = WalkFault::kUnsafe;
    fault->at = at;
    fs_verdict_set(&fault->verdict, why, error, at.c_str());
}

// Opens what path names by the one walk from "/" (every directory passed
// judged by the administrator's rule, a link followed only when root or the
// running user owns it, the last component too): the O_PATH descriptor of
// what the path names, or -1 with *fault.
int walk_open(const std::string &path, WalkFault *fault) {
    TrustDir reached;
    FsVerdict verdict;
    if (trust_walk(AT_FDCWD, path.c_str(), FS_RULE_ADMIN,
                   TRUST_WALK_PARENT | TRUST_WALK_FOLLOW_LAST, &reached, &verdict)) {
        Fd dir(reached.fd);
        if (reached.name[0] == '\0') return dir.release();
        int fd = openat(dir.get(), reached.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        fs_verdict_set(&verdict, FS_FAULT_CANNOT_OPEN, errno, path.c_str());
    }
    switch (verdict.fault) {
        case FS_FAULT_FOREIGN_LINK:
            fault->kind = WalkFault::kForeignLink;
            fault->at = verdict.at;
            fault->owner = static_cast<uid_t>(verdict.owner);
            break;
        case FS_FAULT_CANNOT_OPEN:
            if (verdict.error == ENOENT) {
                fault->kind = WalkFault::kMissing;
                fault->at = verdict.at;
                break;
            }
            [[fallthrough]];
        default:
            set_unsafe(fault, verdict.at, verdict.fault, verdict.error);
            break;
    }
    return -1;
}

// A readable descriptor of the file the O_PATH descriptor holds: the same
// file, whatever its name leads to by now. Without blocking: a FIFO that
// passed for the file must not hold the run.
int reopen_for_reading(int path_fd) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path_fd);
    return open(proc, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The interpreter the file's "#!" line names, as the kernel reads it: the
// first word after "#!" within the file's first 256 bytes, into *out
// (empty for no such line). 0, or the errno of a failed read.
int interpreter_of(int read_fd, std::string *out) {
    out->clear();
    char head[256];
    ssize_t n;
    do {
        n = pread(read_fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n < 2 || head[0] != '#' || head[1] != '!') return 0;
    std::string_view line(head + 2, static_cast<size_t>(n) - 2);
    size_t end = line.find('\n');
    if (end != std::string_view::npos) line = line.substr(0, end);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return 0;
    line.remove_prefix(start);
    out->assign(line.substr(0, line.find_first_of(" \t\r")));
    return 0;
}

ReportFn fn(const UpdateSession *s) {
    return session_report_fn(s);
}
void *ctx(const UpdateSession *s) {
    return session_report_context(s);
}

// Reports what the walk to the program found; its result.
int refuse_program_walk(UpdateSession *s, DynString module, DynString path,
                        const WalkFault &fault) {
    switch (fault.kind) {
        case WalkFault::kMissing:
            report_1(fn(s), REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_MISSING, ctx(s),
                     dstr_cstr(path));
            return UPD_ERR_PROGRAM;
        case WalkFault::kForeignLink: {
            std::string who = user_text(fault.owner);
            report_3(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_FOREIGN_LINK, ctx(s),
                     dstr_cstr(module), fault.at.c_str(), who.c_str());
            return UPD_ERR_UNSAFE_PATH;
        }
        default: {
            char why[512];
            fs_verdict_text(&fault.verdict, why, sizeof why);
            report_4(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_PROGRAM_DIR_UNSAFE, ctx(s),
                     dstr_cstr(module), dstr_cstr(path), fault.at.c_str(), why);
            return UPD_ERR_UNSAFE_PATH;
        }
    }
}

// Reports an interpreter of the program that cannot be trusted, and why.
int refuse_interpreter(UpdateSession *s, DynString module, DynString path,
                       const std::string &interpreter, const std::string &why) {
    report_4(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_INTERPRETER_UNSAFE, ctx(s),
             dstr_cstr(module), dstr_cstr(path), interpreter.c_str(), why.c_str());
    return UPD_ERR_UNSAFE_PATH;
}

std::string verdict_words(const std::string &at, const FsVerdict &verdict) {
    char text[512];
    fs_verdict_text(&verdict, text, sizeof text);
    return at + " " + text;
}

// The "#!" chain of the program open for reading at read_fd: each
// interpreter, as far as the kernel follows them, must be reached by the
// walk, belong to root or the running user, and be written by nobody but
// its owner and group. What cannot be read to tell is refused, as the
// kernel may read what this process may not.
int check_interpreters(UpdateSession *s, DynString module, DynString path, int read_fd) {
    int current = read_fd;
    std::string reading_name;  // the interpreter read from, after the program
    Fd next;
    for (int level = 0; level < PROGRAM_MAX_INTERPRETERS; ++level) {
        std::string interpreter;
        if (int error = interpreter_of(current, &interpreter); error != 0) {
            FsVerdict verdict;
            fs_verdict_set(&verdict, FS_FAULT_CANNOT_OPEN, error, "");
            if (level == 0) {
                report_1(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_UNSAFE_PATH, ctx(s),
                         dstr_cstr(path));
                return UPD_ERR_UNSAFE_PATH;
            }
            return refuse_interpreter(s, module, path, reading_name,
                                      verdict_words(reading_name, verdict));
        }
        if (interpreter.empty()) return 0;
        WalkFault fault;
        Fd found(walk_open(interpreter, &fault));
        struct stat st {};
        if (found.get() >= 0 && fstat(found.get(), &st) != 0)
            set_unsafe(&fault, interpreter, FS_FAULT_CANNOT_OPEN, errno);
        // A missing interpreter runs nothing: the start fails and says so.
        if (fault.kind == WalkFault::kMissing) return 0;
        if (found.get() >= 0 && fault.kind == WalkFault::kNone && !trusted_owner(st.st_uid)) {
            std::string who = user_text(st.st_uid);
            report_4(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_FOREIGN_INTERPRETER, ctx(s),
                     dstr_cstr(module), dstr_cstr(path), interpreter.c_str(), who.c_str());
            return UPD_ERR_UNSAFE_PATH;
        }
        if (found.get() >= 0 && fault.kind == WalkFault::kNone) {
            errno = 0;
            FsFault why = fs_file_fault(found.get(), FS_FILE_PROGRAM);
            if (why != FS_FAULT_NONE)
                set_unsafe(&fault, interpreter, why, why == FS_FAULT_CANNOT_OPEN ? errno : 0);
        }
        if (found.get() < 0 || fault.kind != WalkFault::kNone) {
            if (fault.kind == WalkFault::kForeignLink)
                return refuse_interpreter(
                    s, module, path, interpreter,
                    "the link " + fault.at + " on its way belongs to " + user_text(fault.owner));
            return refuse_interpreter(s, module, path, interpreter,
                                      verdict_words(fault.at, fault.verdict));
        }
        next.reset(reopen_for_reading(found.get()));
        if (next.get() < 0) {
            set_unsafe(&fault, interpreter, FS_FAULT_CANNOT_OPEN, errno);
            return refuse_interpreter(s, module, path, interpreter,
                                      verdict_words(fault.at, fault.verdict));
        }
        current = next.get();
        reading_name = interpreter;
    }
    return 0;
}

}  // namespace

int program_check(UpdateSession *s, DynString module, DynString path, ProgramCheckDepth depth,
                  CheckedProgram *out) {
    if (s == nullptr || out == nullptr) return UPD_ERR_ARGUMENT;
    *out = CheckedProgram{};
    const std::string text(dstr_cstr(path), dstr_length(path));
    WalkFault fault;
    Fd found(walk_open(text, &fault));
    // Before the install, a program the update brings may not be there yet.
    if (found.get() < 0 && fault.kind == WalkFault::kMissing && depth == PROGRAM_CHECK_OWNERS)
        return 0;
    if (found.get() < 0) return refuse_program_walk(s, module, path, fault);
    struct stat st {};
    if (fstat(found.get(), &st) != 0) {
        set_unsafe(&fault, text, FS_FAULT_CANNOT_OPEN, errno);
        return refuse_program_walk(s, module, path, fault);
    }
    if (!trusted_owner(st.st_uid)) {
        std::string who = user_text(st.st_uid);
        report_3(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_FOREIGN_PROGRAM, ctx(s),
                 dstr_cstr(module), dstr_cstr(path), who.c_str());
        return UPD_ERR_UNSAFE_PATH;
    }
    out->found = true;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    if (depth == PROGRAM_CHECK_OWNERS) return 0;
    // Only content that passed the signature rule is installed executable;
    // anything else is not started, whatever its name says.
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        report_1(fn(s), REPORT_ERROR, UPD_ERR_PROGRAM, MSG_PROGRAM_NOT_EXECUTABLE, ctx(s),
                 dstr_cstr(path));
        return UPD_ERR_PROGRAM;
    }
    // Nobody but its owner and group may change what root runs.
    errno = 0;
    if (FsFault why = fs_file_fault(found.get(), FS_FILE_PROGRAM); why != FS_FAULT_NONE) {
        set_unsafe(&fault, text, why, why == FS_FAULT_CANNOT_OPEN ? errno : 0);
        return refuse_program_walk(s, module, path, fault);
    }
    // No build of the updater is a module's program, under any name: what
    // cannot be read to tell counts as one.
    Fd reading(reopen_for_reading(found.get()));
    bool marked = true;
    if (reading.get() < 0 || progmark_read_fd(reading.get(), &marked) != 0 || marked) {
        report_1(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_UNSAFE_PATH, ctx(s),
                 dstr_cstr(path));
        return UPD_ERR_UNSAFE_PATH;
    }
    return check_interpreters(s, module, path, reading.get());
}

int program_check_unchanged(UpdateSession *s, DynString module, DynString path,
                            const CheckedProgram &checked) {
    if (s == nullptr) return UPD_ERR_ARGUMENT;
    CheckedProgram now;
    int rc = program_check(s, module, path, PROGRAM_CHECK_OWNERS, &now);
    if (rc != 0) return rc;
    if (now.found && checked.found && now.dev == checked.dev && now.ino == checked.ino) return 0;
    report_2(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_PROGRAM_REPLACED, ctx(s),
             dstr_cstr(path), dstr_cstr(module));
    return UPD_ERR_UNSAFE_PATH;
}
