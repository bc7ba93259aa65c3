// Console-user impersonation: the choice of the process whose user to act
// as, the holder of its token, and the process list, over a provider.
#include "platform/impersonate.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/impersonate_int.h"
#include "platform/procfs.h"
#include "foundation/holders.h"

// Owns a token and remembers the provider that produced it, so revert and close go to that
// provider even after impersonate_set_provider swaps the global one.
struct Impersonation {
    const ImpersonationProvider *provider;
    void *token;
};

namespace {

using dvx::Str;

// Provider used by every function that holds no Impersonation. It starts as the system provider
// and is never set to null.
const ImpersonationProvider *g_provider = &impersonate_system_provider;

// Limit, in UTF-16 code units, on the executable name kept for each list entry.
constexpr size_t kExeNameUnits = 39;

// Only ASCII letters are raised, and null gives an empty string.
std::string upper(const char *text) {
    std::string out(text != nullptr ? text : "");
    for (char &c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Case-insensitive substring test for ASCII, so "Explorer.EXE" contains "explorer.exe".
bool name_contains(const char *exe_name, const char *needle) {
    return upper(exe_name).find(upper(needle)) != std::string::npos;
}

// Collects entries as the provider visits processes. New entries are prepended, so the list runs
// opposite to the visit order.
struct ListBuilder {
    ProcessList *head = nullptr;
    bool out_of_memory = false;
};

int add_process(void *context, uint32_t process_id, const char *exe_path) {
    auto *builder = static_cast<ListBuilder *>(context);
    auto *entry = static_cast<ProcessList *>(calloc(1, sizeof(ProcessList)));
    if (entry == nullptr) {
        builder->out_of_memory = true;
        // The flag makes proclist_create treat the listing as failed with ENOMEM, whatever status
        // the provider returns.
        return ENOMEM;
    }
    entry->process_id = process_id;
    const char *path = exe_path != nullptr ? exe_path : "";
    const char *name = path;
    // The name starts after the last '/' or '\\', and a null path stores an empty name.
    for (const char *p = path; *p != 0; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    // The name is cut at a UTF-8 sequence boundary to at most 39 UTF-16 units, then to what
    // exe_name holds along with its terminating NUL.
    size_t n = impersonate_utf16_prefix(name, kExeNameUnits);
    if (n >= sizeof(entry->exe_name)) n = sizeof(entry->exe_name) - 1;
    memcpy(entry->exe_name, name, n);
    entry->exe_name[n] = 0;
    entry->next = builder->head;
    builder->head = entry;
    return 0;
}

// The first explorer.exe of a new process list, whoever runs it.
uint32_t first_explorer() {
    // error is not examined: a failed listing returns null, and the loop then yields 0.
    uint32_t error = 0;
    ProcessList *list = proclist_create(&error);
    uint32_t found = 0;
    for (ProcessList *e = list; e != nullptr; e = e->next) {
        if (name_contains(e->exe_name, "EXPLORER.EXE")) {
            found = e->process_id;
            break;
        }
    }
    proclist_free(&list);
    return found;
}

// An explorer.exe in the updater's own session.
uint32_t explorer_in_own_session() {
    uint32_t own = 0;
    // Without this process's own session there is nothing to compare against, so 0 is returned.
    if (impersonate_token_session_id(g_provider->current_process_id(), &own) != 0) return 0;
    uint32_t error = 0;
    ProcessList *list = proclist_create(&error);
    uint32_t found = 0;
    for (ProcessList *e = list; e != nullptr; e = e->next) {
        if (!name_contains(e->exe_name, "EXPLORER.EXE")) continue;
        uint32_t session = 0;
        // Processes whose session cannot be read are skipped.
        if (impersonate_token_session_id(e->process_id, &session) == 0 && session == own) {
            found = e->process_id;
            break;
        }
    }
    proclist_free(&list);
    return found;
}

}  // namespace

const ImpersonationProvider *impersonate_set_provider(const ImpersonationProvider *provider) {
    const ImpersonationProvider *old = g_provider;
    // A null provider restores the system one. The old provider is returned so a caller can put it
    // back.
    g_provider = provider != nullptr ? provider : &impersonate_system_provider;
    return old;
}

// Returns how many bytes of name form the longest prefix of whole UTF-8 sequences whose UTF-16
// length is at most units.
size_t impersonate_utf16_prefix(const char *name, size_t units) {
    if (name == nullptr) return 0;
    size_t at = 0;
    size_t used = 0;
    while (name[at] != 0) {
        auto lead = static_cast<unsigned char>(name[at]);
        size_t len = 1;
        size_t cost = 1;
        // Lead bytes F0 to F4 open four-byte sequences costing two units, E0 to EF open three-byte
        // ones, and C2 to DF two-byte ones. Any other byte, stray continuation bytes included,
        // counts as one byte and one unit.
        if (lead >= 0xF0 && lead <= 0xF4) {
            len = 4;
            cost = 2;  // a surrogate pair
        } else if (lead >= 0xE0 && lead < 0xF0) {
            len = 3;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            len = 2;
        }
        // A broken sequence counts byte by byte.
        for (size_t i = 1; i < len; ++i) {
            auto b = static_cast<unsigned char>(name[at + i]);
            // A NUL inside a sequence fails this check too, so the scan never passes the
            // terminator.
            if ((b & 0xC0) != 0x80) {
                len = 1;
                cost = 1;
                break;
            }
        }
        // With units 2, "aé" takes 'a' (1 unit) and the two bytes of 'é' (1 unit) and returns 3.
        // With units 1, a four-byte character needs 2 units and 0 is returned.
        if (used + cost > units) break;
        used += cost;
        at += len;
    }
    return at;
}

ProcessList *proclist_create(uint32_t *error) {
    ListBuilder builder;
    int status = g_provider->list_processes(&builder, add_process);
    // On failure the partial list is freed, and ENOMEM wins over the provider's status. An empty
    // listing also returns null, but with error 0.
    if (status != 0 || builder.out_of_memory) {
        proclist_free(&builder.head);
        if (error != nullptr) {
            *error = builder.out_of_memory ? ENOMEM : static_cast<uint32_t>(status);
        }
        return nullptr;
    }
    if (error != nullptr) *error = 0;
    return builder.head;
}

void proclist_free(ProcessList **list) {
    // *list is cleared afterwards, so the caller's pointer cannot be freed twice. A null list
    // pointer is ignored.
    if (list == nullptr) return;
    ProcessList *e = *list;
    while (e != nullptr) {
        ProcessList *next = e->next;
        free(e);
        e = next;
    }
    *list = nullptr;
}

void impersonate_revert_thread(void) {
    g_provider->revert_thread();
}

Impersonation *impersonate_process_token(uint32_t process_id) {
    void *token = nullptr;
    // A failed attempt still reverts the thread, so the caller goes on under its own identity.
    if (g_provider->impersonate_process(process_id, &token) != 0) {
        impersonate_revert_thread();
        return nullptr;
    }
    auto *holder = new (std::nothrow) Impersonation{g_provider, token};
    if (holder == nullptr) {
        // If the holder cannot be allocated, the impersonation is undone and the token closed, so
        // nothing is left open.
        g_provider->revert_thread();
        g_provider->close_token(token);
        return nullptr;
    }
    // The caller owns the holder and gives it back through impersonate_free or
    // impersonate_release.
    return holder;
}

void impersonate_free(Impersonation *holder) {
    if (holder == nullptr) return;
    holder->provider->revert_thread();
    // A holder without a token is reverted and deleted without a close call.
    if (holder->token != nullptr) holder->provider->close_token(holder->token);
    delete holder;
}

int impersonate_reapply(Impersonation **slot) {
    if (slot == nullptr || *slot == nullptr || (*slot)->token == nullptr) {
        return IMPERSONATE_INVALID_ARGUMENT;
    }
    Impersonation *holder = *slot;
    int status = holder->provider->apply_token(holder->token);
    // When applying fails, the holder is freed and the slot cleared, so the caller has to
    // impersonate anew.
    if (status == 0) return 0;
    impersonate_free(holder);
    *slot = nullptr;
    return status;
}

int impersonate_revert(Impersonation **slot) {
    if (slot == nullptr) return IMPERSONATE_INVALID_ARGUMENT;
    // Reverting keeps the holder and its token, so impersonate_reapply can act again later. With
    // an empty slot, the current provider reverts.
    if (*slot != nullptr) {
        (*slot)->provider->revert_thread();
    } else {
        impersonate_revert_thread();
    }
    return 0;
}

int impersonate_release(Impersonation **slot) {
    if (slot == nullptr) return IMPERSONATE_INVALID_ARGUMENT;
    // Unlike revert, release frees the holder and clears the slot. An empty slot still reverts the
    // thread.
    if (*slot != nullptr) {
        impersonate_free(*slot);
        *slot = nullptr;
    } else {
        impersonate_revert_thread();
    }
    return 0;
}

int impersonate_token_session_id(uint32_t process_id, uint32_t *session_id) {
    if (session_id == nullptr) return EINVAL;
    return g_provider->process_session_id(process_id, session_id);
}

uint32_t impersonate_find_console_user_process(const char *filter) {
    Str user;
    // Without a console user there is nothing to match, and 0 is returned. The same happens when
    // the list is empty or cannot be built.
    if (g_provider->console_user(&user.s) != 0) return 0;
    uint32_t error = 0;
    ProcessList *list = proclist_create(&error);
    if (list == nullptr) return 0;
    uint32_t found = 0;
    for (ProcessList *e = list; e != nullptr; e = e->next) {
        // A filter keeps only processes whose name contains it, ignoring ASCII case; null keeps
        // all of them.
        if (filter != nullptr && !name_contains(e->exe_name, filter)) continue;
        Str account;
        int status = g_provider->process_account(e->process_id, &account.s);
        // An owner with no account name is compared under the text "NONE_MAPPED".
        if (status == IMPERSONATE_NONE_MAPPED) {
            dstr_assign_cstr(&account.s, "NONE_MAPPED");
        } else if (status != 0) {
            // A process that cannot be asked ends the search, as the
            // remaining ones may be just as closed.
            break;
        }
        // A result of 0 from dstr_equals_nocase is taken as a match, and the first matching
        // process in list order is returned.
        if (dstr_equals_nocase(account.s, user.s) == 0) {
            found = e->process_id;
            break;
        }
    }
    proclist_free(&list);
    return found;
}

int impersonate_console_user(Impersonation **slot, int32_t mode) {
    // Mode 0 is rejected. Mode 2 first looks for an explorer.exe in this process's own session.
    if (slot == nullptr || mode == 0) return IMPERSONATE_INVALID_ARGUMENT;
    if (*slot != nullptr) {
        // An existing holder is reapplied first; when that fails, reapply has already freed it and
        // cleared the slot.
        if (impersonate_reapply(slot) == 0) return IMPERSONATE_OK;
        impersonate_free(*slot);
        *slot = nullptr;
    }
    uint32_t process_id = 0;
    if (mode == 2) process_id = explorer_in_own_session();
    if (process_id == 0) {
        // A negative mode is never 2, so it reaches this return without any search.
        if (mode < 0) return IMPERSONATE_NO_PROCESS;
        // Fallbacks in order: the console user's explorer.exe, then any process of the console
        // user, then the first explorer.exe of any user.
        process_id = impersonate_find_console_user_process("explorer.exe");
        if (process_id == 0) process_id = impersonate_find_console_user_process(nullptr);
        if (process_id == 0) process_id = first_explorer();
        if (process_id == 0) return IMPERSONATE_NO_PROCESS;
    }
    *slot = impersonate_process_token(process_id);
    // With the system provider the token request always fails, so a found process still yields
    // IMPERSONATE_TOKEN_UNUSABLE.
    return *slot != nullptr ? IMPERSONATE_OK : IMPERSONATE_TOKEN_UNUSABLE;
}

// The system provider: processes and their owners from /proc, the console
// user from the login records. Acting as another user is not possible here,
// so callers always go on under their own account.
namespace {

// The executable's path; kernel threads and unreadable links fall back to
// the command name.
std::string process_exe(const char *pid) {
    std::string base = std::string("/proc/") + pid;
    char link[4096];
    // readlink does not terminate its output, so the path is built from the returned length.
    ssize_t n = readlink((base + "/exe").c_str(), link, sizeof(link) - 1);
    if (n > 0) {
        std::string path(link, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        // A " (deleted)" suffix at the end of the link is removed, so only the executable's path
        // remains.
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.resize(path.size() - deleted.size());
        }
        return path;
    }
    // Trailing line ends are removed from the command name.
    std::string comm = procfs_read_small_file(base + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
    return comm;
}

int sys_list_processes(void *context, ProcessVisitFn visit) {
    struct Visit {
        void *context;
        ProcessVisitFn visit;
    } v = {context, visit};
    // The lambda captures nothing, so it converts to a plain function pointer; Visit carries the
    // caller's context and callback through to it.
    int status = procfs_list(&v, [](void *c, long pid, const char *name) {
        // Process ids that do not fit in 32 bits are not passed on, since the list stores uint32_t
        // ids.
        if (static_cast<unsigned long>(pid) > UINT32_MAX) return 0;
        auto *visiting = static_cast<Visit *>(c);
        std::string exe = process_exe(name);
        return visiting->visit(visiting->context, static_cast<uint32_t>(pid), exe.c_str());
    });
    return status;
}

// The user at the machine's own console: a login on a virtual terminal, the
// system console or a local display.
int sys_console_user(DynString *user) {
    int status = ENOENT;
    // setutxent rewinds the login records; endutxent below closes them again whether or not a user
    // was found.
    setutxent();
    while (utmpx *u = getutxent()) {
        // Only user-process records with a non-empty user name count.
        if (u->ut_type != USER_PROCESS || u->ut_user[0] == 0) continue;
        // ut_line and ut_user need not be NUL-terminated, hence strnlen with the field size.
        std::string line(u->ut_line, strnlen(u->ut_line, sizeof(u->ut_line)));
        // "console", a line starting with ':' such as ":0", and "tty" followed by a digit such as
        // "tty2" count; "pts/0" and "ttyS0" do not. The first such record wins.
        bool console =
            line == "console" || line.rfind(":", 0) == 0 ||
            (line.rfind("tty", 0) == 0 && line.size() > 3 && line[3] >= '0' && line[3] <= '9');
        if (!console) continue;
        std::string name(u->ut_user, strnlen(u->ut_user, sizeof(u->ut_user)));
        dstr_assign_cstr(user, name.c_str());
        status = 0;
        break;
    }
    endutxent();
    return status;
}

int sys_process_account(uint32_t process_id, DynString *account) {
    struct stat st;
    std::string path = "/proc/" + std::to_string(process_id);
    // A process's owner is taken as the owner of its /proc directory. EIO stands in for an errno
    // of 0 after a failed stat.
    if (stat(path.c_str(), &st) != 0) return errno != 0 ? errno : EIO;
    passwd pw;
    passwd *found = nullptr;
    char buf[4096];
    // getpwuid_r returns an error number, such as ERANGE when the 4096-byte buffer is too small,
    // and that value is passed back unchanged.
    int status = getpwuid_r(st.st_uid, &pw, buf, sizeof(buf), &found);
    if (status != 0) return status;
    // A uid with no passwd entry is reported as IMPERSONATE_NONE_MAPPED.
    if (found == nullptr) return IMPERSONATE_NONE_MAPPED;
    dstr_assign_cstr(account, found->pw_name);
    return 0;
}

int sys_process_session_id(uint32_t process_id, uint32_t *session_id) {
    ProcStat stat;
    // A failed read of the stat record, or a session id outside 0 to UINT32_MAX, gives ESRCH.
    if (!procfs_stat(static_cast<long>(process_id), &stat) || stat.session < 0 ||
        static_cast<unsigned long>(stat.session) > UINT32_MAX)
        return ESRCH;
    *session_id = static_cast<uint32_t>(stat.session);
    return 0;
}

uint32_t sys_current_process_id(void) {
    return static_cast<uint32_t>(getpid());
}

// No token is ever produced: token is set to null and EPERM returned, so impersonate_process_token
// always fails with this provider.
int sys_impersonate_process(uint32_t, void **token) {
    *token = nullptr;
    return EPERM;
}

int sys_apply_token(void *) {
    return EPERM;
}

// Nothing to undo, since no impersonation ever takes place here.
void sys_revert_thread(void) {}

void sys_close_token(void *) {}

}  // namespace

// Wires the sys_ functions into the default provider. g_provider starts on it and falls back to it
// when set to null.
const ImpersonationProvider impersonate_system_provider = {
    .list_processes = sys_list_processes,
    .console_user = sys_console_user,
    .process_account = sys_process_account,
    .process_session_id = sys_process_session_id,
    .current_process_id = sys_current_process_id,
    .impersonate_process = sys_impersonate_process,
    .apply_token = sys_apply_token,
    .revert_thread = sys_revert_thread,
    .close_token = sys_close_token,
};
