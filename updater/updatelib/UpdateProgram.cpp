// The module program checks: the walk to a program or an interpreter, the
// file judged on the descriptor the walk returned, the "#!" chain, and the
// identity of the file right before its start.
#include "updater/updatelib/UpdateProgram.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <apr_strings.h>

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
    char number[32];
    apr_snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(uid));
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return std::string("user ") + found->pw_name + " (" + number + ")";
    return std::string("user ") + number;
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

// Opens what path names by a walk from "/": each component opened with
// O_PATH|O_NOFOLLOW from the directory before it, every directory passed
// judged by the administrator's rule, a symbolic link followed only when
// root or the running user owns it (at most as many as the system follows
// in one path), the last component followed too. A relative path counts
// from the working directory, as the system would start it. The O_PATH
// descriptor of what the path names, or -1 with *fault.
int walk_open(const std::string &path, WalkFault *fault) {
    std::vector<std::string> pending;  // the components still to walk, last first
    auto push_parts = [&pending](std::string_view text) {
        std::vector<std::string> parts;
        while (!text.empty()) {
            size_t cut = text.find('/');
            parts.emplace_back(text.substr(0, cut));
            text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (!it->empty() && *it != ".") pending.push_back(std::move(*it));
    };
    std::string whole = path;
    if (whole.empty() || whole.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            set_unsafe(fault, path, FS_FAULT_CANNOT_OPEN, errno);
            return -1;
        }
        whole = std::string(cwd) + "/" + whole;
    }
    push_parts(whole);

    // The directories walked down, "/" first, with their text.
    std::vector<Fd> dirs;
    std::vector<std::string> names;
    auto from_root = [&]() -> bool {
        dirs.clear();
        names.clear();
        Fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) {
            set_unsafe(fault, "/", FS_FAULT_CANNOT_OPEN, errno);
            return false;
        }
        FsFault why = fs_dir_fault(root.get(), FS_RULE_ADMIN);
        if (why != FS_FAULT_NONE) {
            set_unsafe(fault, "/", why, 0);
            return false;
        }
        dirs.push_back(std::move(root));
        names.emplace_back("");
        return true;
    };
    if (!from_root()) return -1;
    int links_left = 40;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == "..") {
            if (dirs.size() > 1) {
                dirs.pop_back();
                names.pop_back();
            }
            continue;
        }
        const std::string at = names.back() + "/" + part;
        Fd fd(openat(dirs.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT) {
                fault->kind = WalkFault::kMissing;
                fault->at = at;
            } else {
                set_unsafe(fault, at, FS_FAULT_CANNOT_OPEN, errno);
            }
            return -1;
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) {
            set_unsafe(fault, at, FS_FAULT_CANNOT_OPEN, errno);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            // Whoever owns a link decides where it leads.
            if (!trusted_owner(st.st_uid)) {
                fault->kind = WalkFault::kForeignLink;
                fault->at = at;
                fault->owner = st.st_uid;
                return -1;
            }
            char target[PATH_MAX];
            ssize_t got = readlinkat(fd.get(), "", target, sizeof target);
            if (got <= 0 || static_cast<size_t>(got) >= sizeof target || --links_left < 0) {
                set_unsafe(fault, at, FS_FAULT_CANNOT_OPEN, got <= 0 ? errno : ELOOP);
                return -1;
            }
            if (target[0] == '/' && !from_root()) return -1;
            push_parts(std::string_view(target, static_cast<size_t>(got)));
            continue;
        }
        if (pending.empty()) return fd.release();
        if (!S_ISDIR(st.st_mode)) {
            set_unsafe(fault, at, FS_FAULT_NOT_DIRECTORY, 0);
            return -1;
        }
        FsFault why = fs_dir_fault(fd.get(), FS_RULE_ADMIN);
        if (why != FS_FAULT_NONE) {
            set_unsafe(fault, at, why, 0);
            return -1;
        }
        dirs.push_back(std::move(fd));
        names.push_back(at);
    }
    // The path named a directory that was walked into: the last one.
    return dup(dirs.back().get());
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
// first word after "#!" within the file's first 256 bytes. Empty for no
// such line.
std::string interpreter_of(int read_fd) {
    char head[256];
    ssize_t n = pread(read_fd, head, sizeof head, 0);
    if (n < 2 || head[0] != '#' || head[1] != '!') return std::string();
    std::string_view line(head + 2, static_cast<size_t>(n) - 2);
    size_t end = line.find('\n');
    if (end != std::string_view::npos) line = line.substr(0, end);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::string();
    line.remove_prefix(start);
    return std::string(line.substr(0, line.find_first_of(" \t\r")));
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

// The "#!" chain of the program open for reading at read_fd: each
// interpreter, as far as the kernel follows them, must be reached by the
// walk and belong to root or the running user.
int check_interpreters(UpdateSession *s, DynString module, DynString path, int read_fd) {
    Fd reading(dup(read_fd));
    for (int level = 0; level < PROGRAM_MAX_INTERPRETERS && reading.get() >= 0; ++level) {
        std::string interpreter = interpreter_of(reading.get());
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
        if (found.get() < 0 || fault.kind != WalkFault::kNone) {
            std::string why;
            if (fault.kind == WalkFault::kForeignLink) {
                why = "the link " + fault.at + " on its way belongs to " + user_text(fault.owner);
            } else {
                char text[512];
                fs_verdict_text(&fault.verdict, text, sizeof text);
                why = fault.at + " " + text;
            }
            report_4(fn(s), REPORT_ERROR, UPD_ERR_UNSAFE_PATH, MSG_INTERPRETER_UNSAFE, ctx(s),
                     dstr_cstr(module), dstr_cstr(path), interpreter.c_str(), why.c_str());
            return UPD_ERR_UNSAFE_PATH;
        }
        reading.reset(S_ISREG(st.st_mode) ? reopen_for_reading(found.get()) : -1);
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
