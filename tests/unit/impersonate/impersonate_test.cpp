// Tests of the console-user choice over a scripted provider, and of the
// system provider over this machine's real processes.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/impersonate.h"
#include "platform/impersonate_int.h"

namespace {

// One scripted process. The positional initializers in the cases fill the fields in declaration
// order: pid, path, account, account status, session, session readable, token usable. For example
// {10, "explorer.exe", "alice", 0, 1, true, false} is alice's explorer in session 1 whose token
// cannot be used.
struct FakeProcess {
    uint32_t pid;
    std::string path;
    std::string account;
    int account_status = 0;  // non-zero: the process cannot be asked
    uint32_t session = 1;
    bool session_readable = true;
    bool token_usable = true;
};

// The scripted system: what the provider answers, and what was asked.
struct FakeSystem {
    std::vector<FakeProcess> processes;  // in listing order
    int list_status = 0;
    int console_status = 0;
    std::string console_user;
    uint32_t own_pid = 1000;
    uint32_t own_session = 1;
    bool own_session_readable = true;
    int apply_status = 0;

    // Counters of what the code under test asked the provider; the fields above are the scripted
    // answers. Tests compare them before and after a call, so each fake function bumps exactly its
    // own counter.
    int list_calls = 0;
    int reverts = 0;
    int applies = 0;
    int closes = 0;
    // Every pid passed to fake_impersonate, in call order, including attempts whose token failed;
    // chosen() reads the last entry.
    std::vector<uint32_t> impersonated;

    // Linear search that returns the first process with the pid, or null for an unknown one; each
    // fake turns null into its own error (ESRCH, EACCES or EPERM).
    const FakeProcess *find(uint32_t pid) const {
        for (const FakeProcess &p : processes) {
            if (p.pid == pid) return &p;
        }
        return nullptr;
    }
};

// The provider functions get no context pointer, so they reach the scripted system through this
// global. ImpersonateTest points it at its own fake_ in SetUp and clears it in TearDown; a fake
// called outside a fixture dereferences null.
FakeSystem *g_fake = nullptr;

// Visits the processes in vector order and stops at the first non-zero visitor status, returning
// it. A non-zero list_status fails before any visit, and the call is counted either way, which
// lets tests prove that no search ran.
int fake_list(void *context, ProcessVisitFn visit) {
    ++g_fake->list_calls;
    if (g_fake->list_status != 0) return g_fake->list_status;
    for (const FakeProcess &p : g_fake->processes) {
        int status = visit(context, p.pid, p.path.c_str());
        if (status != 0) return status;
    }
    return 0;
}

// A non-zero console_status stands for "no console user" (the cases use ENOENT) and leaves user
// unassigned.
int fake_console_user(DynString *user) {
    if (g_fake->console_status != 0) return g_fake->console_status;
    dstr_assign_cstr(user, g_fake->console_user.c_str());
    return 0;
}

// An unknown pid gives ESRCH; a non-zero account_status is returned as is, so a case can script
// IMPERSONATE_NONE_MAPPED or EACCES for one process.
int fake_account(uint32_t pid, DynString *account) {
    const FakeProcess *p = g_fake->find(pid);
    if (p == nullptr) return ESRCH;
    if (p->account_status != 0) return p->account_status;
    dstr_assign_cstr(account, p->account.c_str());
    return 0;
}

// The own pid is answered first because own_pid (1000 by default) is not among the scripted
// processes. Unknown pids and unreadable sessions both give EACCES.
int fake_session(uint32_t pid, uint32_t *session) {
    if (pid == g_fake->own_pid) {
        if (!g_fake->own_session_readable) return EACCES;
        *session = g_fake->own_session;
        return 0;
    }
    const FakeProcess *p = g_fake->find(pid);
    if (p == nullptr || !p->session_readable) return EACCES;
    *session = p->session;
    return 0;
}

uint32_t fake_current_pid(void) {
    return g_fake->own_pid;
}

// The pid is recorded before the lookup, so a refused attempt still shows in chosen(). On success
// the token is a heap uint32_t holding the pid, which only fake_close frees.
int fake_impersonate(uint32_t pid, void **token) {
    g_fake->impersonated.push_back(pid);
    const FakeProcess *p = g_fake->find(pid);
    if (p == nullptr || !p->token_usable) return EPERM;
    *token = new uint32_t(pid);
    return 0;
}

// Returns apply_status, so a test can make a token that worked before stop applying.
int fake_apply(void *) {
    ++g_fake->applies;
    return g_fake->apply_status;
}

void fake_revert(void) {
    ++g_fake->reverts;
}

// Frees the uint32_t that fake_impersonate allocated; every token handed out must come back here
// exactly once.
void fake_close(void *token) {
    ++g_fake->closes;
    delete static_cast<uint32_t *>(token);
}

const ImpersonationProvider kFakeProvider = {
    .list_processes = fake_list,
    .console_user = fake_console_user,
    .process_account = fake_account,
    .process_session_id = fake_session,
    .current_process_id = fake_current_pid,
    .impersonate_process = fake_impersonate,
    .apply_token = fake_apply,
    .revert_thread = fake_revert,
    .close_token = fake_close,
};

class ImpersonateTest : public ::testing::Test {
   protected:
    // g_fake must point at fake_ before the provider is installed, since any call through it reads
    // the global. The previous provider is kept for TearDown.
    void SetUp() override {
        g_fake = &fake_;
        previous_ = impersonate_set_provider(&kFakeProvider);
    }
    // The slot is released while the fake provider is still installed, so a held token goes back
    // to fake_close, which allocated it. Releasing an empty slot returns 0 and closes nothing.
    void TearDown() override {
        impersonate_release(&slot_);
        impersonate_set_provider(previous_);
        g_fake = nullptr;
    }
    // The process whose user the slot's holder acts as: the last one tried.
    uint32_t chosen() const { return fake_.impersonated.empty() ? 0 : fake_.impersonated.back(); }

    FakeSystem fake_;
    Impersonation *slot_ = nullptr;
    const ImpersonationProvider *previous_ = nullptr;
};

// A null slot and mode 0 are refused before any listing; reapply on an empty slot is refused too.
// A negative mode is not refused here: the cases below show it runs and finds no process.
TEST_F(ImpersonateTest, InvalidArgumentsChangeNothing) {
    EXPECT_EQ(impersonate_console_user(nullptr, 1), IMPERSONATE_INVALID_ARGUMENT);
    EXPECT_EQ(impersonate_console_user(&slot_, 0), IMPERSONATE_INVALID_ARGUMENT);
    EXPECT_EQ(slot_, nullptr);
    EXPECT_EQ(fake_.list_calls, 0);
    EXPECT_EQ(impersonate_revert(nullptr), IMPERSONATE_INVALID_ARGUMENT);
    EXPECT_EQ(impersonate_release(nullptr), IMPERSONATE_INVALID_ARGUMENT);
    EXPECT_EQ(impersonate_reapply(nullptr), IMPERSONATE_INVALID_ARGUMENT);
    EXPECT_EQ(impersonate_reapply(&slot_), IMPERSONATE_INVALID_ARGUMENT);
}

struct ChoiceCase {
    const char *what;
    // The list handed to the choice comes back reversed, so the last process in this vector is
    // examined first.
    std::vector<FakeProcess> processes;  // listing order; the list is reversed
    int console_status;
    const char *console_user;
    int32_t mode;
    int result;
    // Compared with chosen(), which is the last pid tried, so a process whose token then fails
    // still counts as chosen.
    uint32_t chosen;  // 0: nothing impersonated
};

// Mode 1, traced on the first case: reversed order is 30, 20, 10; alice's explorer 20 wins over
// alice's bash 30 and bob's explorer 10. Without any explorer of the console user, the latest
// listed process of that user wins; with no match at all, the first explorer of the reversed list.
// An account error ends the user search, and only the explorer fallback remains.
TEST_F(ImpersonateTest, ChoosesTheProcessByMode) {
    const std::vector<ChoiceCase> cases = {
        {"console user's explorer first",
         {{10, "C:\\Windows\\explorer.exe", "bob"},
          {20, "C:\\Windows\\explorer.exe", "alice"},
          {30, "/usr/bin/bash", "alice"}},
         0,
         "alice",
         1,
         IMPERSONATE_OK,
         20},
        {"user names compare without case",
         {{10, "explorer.exe", "ALICE"}, {20, "explorer.exe", "bob"}},
         0,
         "alice",
         1,
         IMPERSONATE_OK,
         10},
        {"any process of the console user, latest listed first",
         {{10, "explorer.exe", "bob"}, {20, "a.exe", "alice"}, {30, "b.exe", "alice"}},
         0,
         "alice",
         1,
         IMPERSONATE_OK,
         30},
        {"no console user: the first explorer of the list",
         {{10, "explorer.exe", "bob"}, {20, "explorer.exe", "carol"}, {30, "x", "dave"}},
         ENOENT,
         "",
         1,
         IMPERSONATE_OK,
         20},
        {"a console user without processes: the first explorer",
         {{10, "explorer.exe", "bob"}},
         0,
         "alice",
         1,
         IMPERSONATE_OK,
         10},
        {"a name that merely contains explorer.exe counts",
         {{10, "/opt/MyExplorer.EXE", "alice"}, {20, "shell", "alice"}},
         0,
         "alice",
         1,
         IMPERSONATE_OK,
         10},
        {"nothing at all", {{10, "init", "root"}}, ENOENT, "", 1, IMPERSONATE_NO_PROCESS, 0},
        {"an unmapped account is named NONE_MAPPED",
         {{10, "explorer.exe", "", IMPERSONATE_NONE_MAPPED}},
         0,
         "none_mapped",
         1,
         IMPERSONATE_OK,
         10},
        {"a process that cannot be asked ends the user search",
         {{10, "explorer.exe", "alice"}, {20, "explorer.exe", "", EACCES}},
         0,
         "alice",
         1,
         IMPERSONATE_OK,
         20},
        {"the error ends the search even when a later entry would match",
         {{10, "shell", "alice"}, {20, "tool", "", EACCES}, {30, "x", "zed"}},
         0,
         "alice",
         1,
         IMPERSONATE_NO_PROCESS,
         0},
        {"modes above 2 act as mode 1",
         {{10, "explorer.exe", "bob"}, {20, "explorer.exe", "alice"}},
         0,
         "alice",
         7,
         IMPERSONATE_OK,
         20},
        {"a negative mode finds nothing",
         {{10, "explorer.exe", "alice"}},
         0,
         "alice",
         -1,
         IMPERSONATE_NO_PROCESS,
         0},
        {"a token that cannot be used",
         {{10, "explorer.exe", "alice", 0, 1, true, false}},
         0,
         "alice",
         1,
         IMPERSONATE_TOKEN_UNUSABLE,
         10},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the answers, counters and impersonated for each case. Assigning in place keeps
        // fake_ at the same address, so g_fake stays valid.
        fake_ = FakeSystem();
        fake_.processes = c.processes;
        fake_.console_status = c.console_status;
        fake_.console_user = c.console_user;
        EXPECT_EQ(impersonate_console_user(&slot_, c.mode), c.result);
        EXPECT_EQ(chosen(), c.chosen);
        // The slot is filled only on IMPERSONATE_OK; a refused token leaves it null even though
        // its pid was tried.
        EXPECT_EQ(slot_ != nullptr, c.result == IMPERSONATE_OK);
        // Without this release the next case would find a held slot and reapply it instead of
        // searching.
        impersonate_release(&slot_);
    }
}

// Own session 5, reversed order 40, 30, 20, 10: 40 is no explorer, 30's session cannot be read,
// and 20 is bob's explorer in session 5. It wins over alice's explorer 10, which sits in session
// 3.
TEST_F(ImpersonateTest, ModeTwoPrefersAnExplorerOfTheOwnSession) {
    fake_.own_session = 5;
    fake_.console_user = "alice";
    fake_.processes = {{10, "explorer.exe", "alice", 0, 3},
                       {20, "explorer.exe", "bob", 0, 5},
                       {30, "explorer.exe", "carol", 0, 5, false},
                       {40, "notepad.exe", "bob", 0, 5}};
    // The list is reversed: 40, 30 (session unreadable), 20.
    EXPECT_EQ(impersonate_console_user(&slot_, 2), IMPERSONATE_OK);
    EXPECT_EQ(chosen(), 20u);
    impersonate_release(&slot_);

    // No explorer in the own session: as mode 1, the console user's explorer.
    fake_.impersonated.clear();
    // impersonated is cleared above so chosen() shows only this call. No explorer is in session 9,
    // so mode 2 falls back to mode 1's console-user explorer, 10.
    fake_.own_session = 9;
    EXPECT_EQ(impersonate_console_user(&slot_, 2), IMPERSONATE_OK);
    EXPECT_EQ(chosen(), 10u);
    impersonate_release(&slot_);

    // The own session cannot be read: as mode 1 as well.
    fake_.impersonated.clear();
    fake_.own_session = 5;
    // With the own session unreadable, the session step is skipped and mode 1's choice, 10,
    // follows again.
    fake_.own_session_readable = false;
    EXPECT_EQ(impersonate_console_user(&slot_, 2), IMPERSONATE_OK);
    EXPECT_EQ(chosen(), 10u);
}

TEST_F(ImpersonateTest, AWorkingHolderIsAppliedAgainWithoutASearch) {
    fake_.console_user = "alice";
    fake_.processes = {{10, "explorer.exe", "alice"}};
    ASSERT_EQ(impersonate_console_user(&slot_, 1), IMPERSONATE_OK);
    Impersonation *holder = slot_;
    int lists = fake_.list_calls;
    EXPECT_EQ(impersonate_revert(&slot_), 0);
    EXPECT_EQ(slot_, holder);
    // A held slot whose token still applies is reused: one apply, no new listing, and still one
    // pid impersonated.
    EXPECT_EQ(impersonate_console_user(&slot_, 1), IMPERSONATE_OK);
    EXPECT_EQ(slot_, holder);
    EXPECT_EQ(fake_.list_calls, lists);
    EXPECT_EQ(fake_.applies, 1);
    EXPECT_EQ(fake_.impersonated.size(), 1u);

    // A token that no longer applies is dropped and the search runs anew.
    fake_.apply_status = EPERM;
    // The apply now fails with EPERM: the old token is closed once, the processes are listed
    // again, and a second impersonation fills the slot.
    EXPECT_EQ(impersonate_console_user(&slot_, 1), IMPERSONATE_OK);
    EXPECT_EQ(fake_.closes, 1);
    EXPECT_GT(fake_.list_calls, lists);
    EXPECT_EQ(fake_.impersonated.size(), 2u);
}

TEST_F(ImpersonateTest, ReapplyFailureFreesTheHolder) {
    fake_.console_user = "alice";
    fake_.processes = {{10, "explorer.exe", "alice"}};
    ASSERT_EQ(impersonate_console_user(&slot_, 1), IMPERSONATE_OK);
    fake_.apply_status = EPERM;
    int reverts = fake_.reverts;
    // reapply passes on the apply error itself, empties the slot, closes the token and reverts the
    // thread.
    EXPECT_EQ(impersonate_reapply(&slot_), EPERM);
    EXPECT_EQ(slot_, nullptr);
    EXPECT_EQ(fake_.closes, 1);
    EXPECT_GT(fake_.reverts, reverts);
}

TEST_F(ImpersonateTest, ReleaseRevertsAndClosesTheToken) {
    fake_.console_user = "alice";
    fake_.processes = {{10, "explorer.exe", "alice"}};
    ASSERT_EQ(impersonate_console_user(&slot_, 1), IMPERSONATE_OK);
    int reverts = fake_.reverts;
    EXPECT_EQ(impersonate_release(&slot_), 0);
    EXPECT_EQ(slot_, nullptr);
    EXPECT_EQ(fake_.closes, 1);
    EXPECT_GT(fake_.reverts, reverts);
    // The slot is already null, so the second release returns 0 and closes nothing more.
    EXPECT_EQ(impersonate_release(&slot_), 0);
    EXPECT_EQ(fake_.closes, 1);
}

TEST_F(ImpersonateTest, FailedImpersonationRevertsTheThread) {
    fake_.console_user = "alice";
    fake_.processes = {{10, "explorer.exe", "alice", 0, 1, true, false}};
    // The token of process 10 is unusable, so no token comes back and the thread is reverted once.
    EXPECT_EQ(impersonate_process_token(10), nullptr);
    EXPECT_EQ(fake_.reverts, 1);
}

// Names keep only the part after the last '/' or '\\' and at most 39 UTF-16 units, never splitting
// a character. 50 'n' become 39; 38 'a', a two-byte sequence and 'z' are 40 units, so 'z' goes; 38
// 'b' and a four-byte sequence that needs a surrogate pair are 40 units, and the pair cannot fit
// into 39, so only the 'b' remain.
TEST_F(ImpersonateTest, ProcessListIsReversedWithNamesCut) {
    const std::string long_name(50, 'n');
    const std::string accented = std::string(38, 'a') + "\xC3\xA9" + "z";  // 40 units
    const std::string astral = std::string(38, 'b') + "\xF0\x9F\x98\x80";  // 40 units
    fake_.processes = {{1, "/usr/sbin/init", "root"},
                       {2, "C:\\Program Files\\App\\app.exe", "root"},
                       {3, "/opt/" + long_name, "root"},
                       {4, accented, "root"},
                       {5, astral, "root"},
                       {6, "", "root"},
                       {7, "/dir/", "root"}};
    // Preset to a non-zero value to show that success writes 0 into error.
    uint32_t error = 99;
    ProcessList *list = proclist_create(&error);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(error, 0u);
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (ProcessList *e = list; e != nullptr; e = e->next)
        seen.emplace_back(e->process_id, e->exe_name);
    // proclist_free also sets the caller's pointer to null.
    proclist_free(&list);
    EXPECT_EQ(list, nullptr);
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {7, ""},
        {6, ""},
        {5, std::string(38, 'b')},
        {4, std::string(38, 'a') + "\xC3\xA9"},
        {3, std::string(39, 'n')},
        {2, "app.exe"},
        {1, "init"},
    };
    EXPECT_EQ(seen, expected);

    // A failing listing gives no list, and its status comes back through error.
    fake_.list_status = EACCES;
    error = 0;
    EXPECT_EQ(proclist_create(&error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(EACCES));
    proclist_free(nullptr);
}

// Returns how many bytes of the UTF-8 text fit into the given number of UTF-16 units. "a" plus a
// three-byte character is 2 units in 4 bytes; "a" plus a four-byte character needs 3 units, so 2
// units take only "a" (1 byte), while 3 take all 5 bytes. A lone lead byte counts as 1 byte, and
// null gives 0.
TEST(Utf16Prefix, NeverCutsACharacter) {
    EXPECT_EQ(impersonate_utf16_prefix("abc", 2), 2u);
    EXPECT_EQ(impersonate_utf16_prefix("a\xE2\x82\xAC", 2), 4u);      // euro sign: one unit
    EXPECT_EQ(impersonate_utf16_prefix("a\xF0\x9F\x98\x80", 2), 1u);  // needs a pair
    EXPECT_EQ(impersonate_utf16_prefix("a\xF0\x9F\x98\x80", 3), 5u);
    EXPECT_EQ(impersonate_utf16_prefix("\xC3", 5), 1u);  // broken sequence
    EXPECT_EQ(impersonate_utf16_prefix(nullptr, 5), 0u);
}

// The system provider over the real processes of this machine.
TEST(SystemProvider, ListsThisProcessAndCannotActAsAnotherUser) {
    // The fixture's TearDown has put the earlier provider back, and this call returns it, so the
    // system provider was in place. Every call below runs against the real machine.
    ASSERT_EQ(impersonate_set_provider(nullptr), &impersonate_system_provider);
    uint32_t error = 0;
    ProcessList *list = proclist_create(&error);
    ASSERT_NE(list, nullptr) << error;
    char exe[PATH_MAX];
    // readlink writes no terminating NUL; leaving one byte spare lets the next line add it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string base = strrchr(exe, '/') + 1;
    bool found = false;
    for (ProcessList *e = list; e != nullptr; e = e->next) {
        if (e->process_id == static_cast<uint32_t>(getpid())) {
            found = true;
            // The name is cut to 39 units, as in the fake listing; an ASCII name's units are its
            // bytes.
            EXPECT_EQ(std::string(e->exe_name), base.substr(0, 39));
        }
    }
    proclist_free(&list);
    EXPECT_TRUE(found);

    uint32_t session = 0;
    EXPECT_EQ(impersonate_token_session_id(static_cast<uint32_t>(getpid()), &session), 0);
    // On this platform a process's session id is its POSIX session, as getsid(0) gives it.
    EXPECT_EQ(session, static_cast<uint32_t>(getsid(0)));
    // A pid this large belongs to no running process, so the lookup must fail.
    EXPECT_NE(impersonate_token_session_id(0xFFFFFFF0u, &session), 0);

    DynString account = dstr_empty_block;
    ASSERT_EQ(
        impersonate_system_provider.process_account(static_cast<uint32_t>(getpid()), &account), 0);
    // The account named for this process is the name of its effective user.
    passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(dstr_cstr(account), pw->pw_name);
    dstr_release(&account);

    // Whatever process is chosen, acting as its user is not possible here.
    Impersonation *slot = nullptr;
    // Whatever the modes choose, this test cannot act as another user: either no process qualifies
    // or its token is refused. Either way the slot stays empty.
    for (int32_t mode : {1, 2}) {
        int result = impersonate_console_user(&slot, mode);
        EXPECT_TRUE(result == IMPERSONATE_TOKEN_UNUSABLE || result == IMPERSONATE_NO_PROCESS)
            << result;
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(impersonate_process_token(static_cast<uint32_t>(getpid())), nullptr);
    // Reverting an empty slot is accepted and returns 0.
    EXPECT_EQ(impersonate_revert(&slot), 0);
}

}  // namespace
