// Tests of system proxy discovery: the list rules, the script steps over a
// scripted backend, and the configuration read from the environment.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include "tests/support/dstr.h"
#include "platform/impersonate.h"
#include "platform/impersonate_int.h"
#include "updater/updatelib/SystemProxy.h"
#include "updater/updatelib/SystemProxy_int.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx_test::Str;

// What the scripted backend answers and what it was asked.
struct ScriptAnswer {
    // status answers the first evaluation and status_with_logon the retry with automatic logon.
    // The lists are returned only when the chosen status is 0.
    int status = 0;
    int status_with_logon = 0;
    std::string proxy;
    std::string bypass;
};

// The configuration and detection results to hand back, the scripts by URL, and counters recording
// how discovery used them.
struct FakeBackend {
    int read_status = 0;
    int auto_detect = 0;
    std::string script_url;
    std::string proxy;
    std::string bypass;
    int detect_status = 0;
    std::string detected_url;
    std::map<std::string, ScriptAnswer> scripts;  // by script URL

    int reads = 0;
    int detects = 0;
    std::vector<std::string> evaluated;  // script URL, "+logon" when retried
    bool read_while_impersonating = false;
};

// The backend functions are plain function pointers with no context argument, so they reach the
// fixture's fake through this global. It is set in SetUp and cleared in TearDown.
FakeBackend *g_backend = nullptr;
// Set and cleared by the fake impersonation provider, so that fake_read can record whether the
// read ran as another user.
bool g_impersonating = false;

// Records the impersonation state at each read. A nonzero read_status is returned with the
// configuration left unfilled.
int fake_read(SystemProxyConfig *config) {
    ++g_backend->reads;
    g_backend->read_while_impersonating = g_impersonating;
    if (g_backend->read_status != 0) return g_backend->read_status;
    config->auto_detect = g_backend->auto_detect;
    dstr_assign_cstr(&config->auto_config_url, g_backend->script_url.c_str());
    dstr_assign_cstr(&config->proxy, g_backend->proxy.c_str());
    dstr_assign_cstr(&config->bypass, g_backend->bypass.c_str());
    return 0;
}

// Counts each detection attempt. A nonzero detect_status is returned without setting the URL.
int fake_detect(DynString *url) {
    ++g_backend->detects;
    if (g_backend->detect_status != 0) return g_backend->detect_status;
    dstr_assign_cstr(url, g_backend->detected_url.c_str());
    return 0;
}

// Logs each evaluation, adding "+logon" when it is a retry with automatic logon. A URL not in the
// map fails with a fixed nonzero code. The second argument is ignored.
int fake_evaluate(DynString script_url, DynString, bool auto_logon, DynString *proxy,
                  DynString *bypass) {
    std::string url = dstr_cstr(script_url);
    g_backend->evaluated.push_back(url + (auto_logon ? "+logon" : ""));
    auto it = g_backend->scripts.find(url);
    if (it == g_backend->scripts.end()) return 12029;
    int status = auto_logon ? it->second.status_with_logon : it->second.status;
    if (status != 0) return status;
    dstr_assign_cstr(proxy, it->second.proxy.c_str());
    dstr_assign_cstr(bypass, it->second.bypass.c_str());
    return 0;
}

// No bypass_match function is given.
const SystemProxyBackend kFakeBackend = {
    .read_config = fake_read,
    .detect_script_url = fake_detect,
    .evaluate_script = fake_evaluate,
    .bypass_match = nullptr,
};

class SysProxyTest : public ::testing::Test {
   protected:
    // Installs the fake backend and keeps the previous one, so TearDown can put it back.
    void SetUp() override {
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        g_backend = &fake_;
        previous_ = proxy_set_backend(&kFakeBackend);
    }
    // Undoes SetUp in reverse order, destroying the proxy before the pool it was created from.
    void TearDown() override {
        if (proxy_ != nullptr) proxy_destroy(&proxy_);
        proxy_set_backend(previous_);
        g_backend = nullptr;
        apr_pool_destroy(pool_);
        apr_terminate();
    }
    // out starts as "stale" so that a call which failed to overwrite it would show. proxy_for_url
    // must return 0.
    std::string ask(const std::string &prefix) {
        Str p(prefix);
        Str out("stale");
        EXPECT_EQ(proxy_for_url(proxy_, p.s, &out.s), 0);
        return out.text();
    }
    // No impersonation holder is requested here.
    void create() { ASSERT_EQ(proxy_create(&proxy_, nullptr, 1, pool_), 0); }

    apr_pool_t *pool_ = nullptr;
    FakeBackend fake_;
    SystemProxy *proxy_ = nullptr;
    const SystemProxyBackend *previous_ = nullptr;
};

// One input to proxy_choose and the expected output.
struct ChoiceCase {
    const char *proxy;
    const char *bypass;
    const char *prefix;
    const char *answer;  // "" for a direct connection
};

// The rows show how lists are read. A bypass entry matches the host with or without a port, and
// only after "//". Scheme entries "scheme=proxy" are taken by prefix, so "https=" answers http
// before "http=" does. An entry without '=' serves any scheme. Semicolons, spaces and tabs all
// separate entries. Duplicate or empty bypass entries are harmless, and a bracketed IPv6 host must
// match in full.
TEST(ProxyChoose, StaticListRules) {
    const ChoiceCase cases[] = {
        {"proxy1:8080", "intranet;<local>", "http://www.example.com", "proxy1:8080"},
        {"proxy1:8080", "intranet;<local>", "http://intranet", ""},
        {"proxy1:8080", "intranet;<local>", "http://intranet:8080", ""},
        {"proxy1:8080", "intranet;<local>", "https://intra", ""},
        {"proxy1:8080", "intranet;<local>", "http://intranets", "proxy1:8080"},
        {"proxy1:8080", "intranet", "http:intranet", "proxy1:8080"},  // no "//": no bypass
        {"ftp=p1:21;http=p2:80;https=p3:443", "", "http://h", "p2:80"},
        {"ftp=p1:21;http=p2:80;https=p3:443", "", "https://h:443", "p3:443"},
        {"ftp=p1:21;http=p2:80;https=p3:443", "", "ftp://h", "p1:21"},
        {"https=p3:443;http=p2:80", "", "http://h", "p3:443"},
        {"http=p2:80", "", "ftp://h", ""},
        {"http=p2:80 all:3128", "", "ftp://h", "all:3128"},
        {"http=p2:80\tfallback:1", "", "https://h", "fallback:1"},
        {"http=http://p2:80", "", "http://h", "http://p2:80"},
        {"", "h", "http://x", ""},
        {"p:1", "a;a;b", "http://b", ""},
        {"p:1", ";; \t", "http://b", "p:1"},
        {"p:1", "[fe80::1]", "http://[fe80::1]:8080", ""},
        {"p:1", "[fe80", "http://[fe80::1]:8080", "p:1"},
    };
    for (const ChoiceCase &c : cases) {
        Str proxy(c.proxy), bypass(c.bypass), prefix(c.prefix), out("stale");
        // A direct answer overwrites "stale" with an empty string.
        proxy_choose(prefix.s, proxy.s, bypass.s, &out.s);
        EXPECT_EQ(out.text(), c.answer) << c.proxy << " | " << c.bypass << " | " << c.prefix;
    }
    // The answer may go into the prefix's own handle.
    Str same("http://h");
    // A second handle to the same text, used below as both the input and the output.
    DynString shared = dstr_share(same.s);
    Str list("p:1");
    // dstr_empty_block stands for an empty bypass list.
    proxy_choose(shared, list.s, dstr_empty_block, &shared);
    EXPECT_STREQ(dstr_cstr(shared), "p:1");
    // Writing the answer through the shared handle must leave the text seen through the first
    // handle unchanged.
    EXPECT_EQ(same.text(), "http://h");
    dstr_release(&shared);
}

// Each null argument is rejected, and so is a handle pointing to a null proxy. A successful
// destroy nulls the caller's pointer.
TEST_F(SysProxyTest, Arguments) {
    EXPECT_EQ(proxy_create(nullptr, nullptr, 1, pool_), UPD_ERR_ARGUMENT);
    Str prefix("http://h");
    Str out;
    EXPECT_EQ(proxy_for_url(nullptr, prefix.s, &out.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(proxy_destroy(nullptr), UPD_ERR_ARGUMENT);
    SystemProxy *empty = nullptr;
    EXPECT_EQ(proxy_destroy(&empty), UPD_ERR_ARGUMENT);
    create();
    EXPECT_EQ(proxy_for_url(proxy_, prefix.s, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(proxy_destroy(&proxy_), 0);
    EXPECT_EQ(proxy_, nullptr);
}

// 0x1 is a sentinel: a failed read must return the backend's status and leave the output pointer
// untouched. It is reset to null so that TearDown does not try to destroy it.
TEST_F(SysProxyTest, AFailedReadFailsTheCreation) {
    fake_.read_status = 5;
    proxy_ = reinterpret_cast<SystemProxy *>(0x1);
    EXPECT_EQ(proxy_create(&proxy_, nullptr, 1, pool_), 5);
    EXPECT_EQ(proxy_, reinterpret_cast<SystemProxy *>(0x1));
    proxy_ = nullptr;
}

// With no auto-detect flag and no script URL, creation does not detect and asks use only the
// static lists.
TEST_F(SysProxyTest, StaticListFromTheConfiguration) {
    fake_.proxy = "proxy1:8080";
    fake_.bypass = "intranet;<local>";
    create();
    EXPECT_EQ(fake_.detects, 0);
    EXPECT_EQ(ask("http://www.example.com"), "proxy1:8080");
    EXPECT_EQ(ask("http://intra"), "");
    EXPECT_TRUE(fake_.evaluated.empty());
}

// Detection runs once, at creation. The detected script fails to download, so the configured
// script answers instead. On the second ask only the configured script is evaluated again; the
// detected one is not retried.
TEST_F(SysProxyTest, AnUndownloadableDetectedScriptIsNotTriedAgain) {
    fake_.auto_detect = 1;
    fake_.detected_url = "http://wpad/wpad.dat";
    fake_.script_url = "http://config/proxy.pac";
    fake_.proxy = "static:1";
    fake_.scripts["http://wpad/wpad.dat"] = {PROXY_ERR_SCRIPT_DOWNLOAD, 0, "", ""};
    fake_.scripts["http://config/proxy.pac"] = {0, 0, "PROXY=x;script:3128", ""};
    create();
    EXPECT_EQ(fake_.detects, 1);
    // The script's list: its first entry holds '=' but does not begin with
    // the scheme, so the next one answers.
    EXPECT_EQ(ask("http://a"), "script:3128");
    EXPECT_EQ(ask("http://b"), "script:3128");
    const std::vector<std::string> expected = {"http://wpad/wpad.dat", "http://config/proxy.pac",
                                               "http://config/proxy.pac"};
    EXPECT_EQ(fake_.evaluated, expected);
}

// Each case starts from a fresh backend with script "s" and the static list "static:1". Script
// errors other than a login failure fall through to the static list. A login failure is retried
// once with logon, and a second failure also falls through. A successful script answer, even a
// direct one, is final.
TEST_F(SysProxyTest, ScriptSteps) {
    struct Case {
        const char *what;
        ScriptAnswer answer;
        const char *result;
        std::vector<std::string> evaluated;
    };
    const std::vector<Case> cases = {
        {"a direct answer leaves the static list out", {0, 0, "", "x"}, "", {"s"}},
        {"the script's lists", {0, 0, "sp:1", "a"}, "sp:1", {"s"}},
        {"the script's bypass list", {0, 0, "sp:1", "a"}, "", {"s"}},
        {"login failure retried with logon",
         {PROXY_ERR_LOGIN_FAILURE, 0, "sp:2", ""},
         "sp:2",
         {"s", "s+logon"}},
        {"login failure twice: static list",
         {PROXY_ERR_LOGIN_FAILURE, 12006, "sp:2", ""},
         "static:1",
         {"s", "s+logon"}},
        {"other errors fall through", {12006, 0, "sp:2", ""}, "static:1", {"s"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The proxy from the previous case has already been destroyed at the end of its iteration,
        // so replacing the backend's state here is safe.
        fake_ = FakeBackend();
        fake_.script_url = "s";
        fake_.proxy = "static:1";
        fake_.scripts["s"] = c.answer;
        create();
        // Only the bypass case asks for host "a", the entry in that script's bypass list.
        std::string host = std::string(c.what) == "the script's bypass list" ? "a" : "h";
        EXPECT_EQ(ask("http://" + host), c.result);
        EXPECT_EQ(fake_.evaluated, c.evaluated);
        proxy_destroy(&proxy_);
    }
}

// Three configurations in turn: the flag off, the flag on with detection failing, and the flag on
// with a script found, which wins over the static list.
TEST_F(SysProxyTest, DetectionOnlyWithTheAutoDetectFlag) {
    fake_.auto_detect = 0;
    fake_.detected_url = "d";
    fake_.scripts["d"] = {0, 0, "detected:1", ""};
    fake_.proxy = "static:1";
    create();
    EXPECT_EQ(fake_.detects, 0);
    EXPECT_EQ(ask("http://h"), "static:1");
    proxy_destroy(&proxy_);

    fake_ = FakeBackend();
    fake_.auto_detect = 1;
    fake_.detect_status = 12180;  // nothing found: not an error
    fake_.proxy = "static:1";
    create();
    EXPECT_EQ(ask("http://h"), "static:1");
    EXPECT_TRUE(fake_.evaluated.empty());
    proxy_destroy(&proxy_);

    fake_ = FakeBackend();
    fake_.auto_detect = 1;
    fake_.detected_url = "d";
    fake_.scripts["d"] = {0, 0, "detected:1", ""};
    fake_.proxy = "static:1";
    create();
    EXPECT_EQ(ask("http://h"), "detected:1");
}

// A provider under which acting as the console user works, to see that the
// configuration is read while acting as that user and reverted after.
int ok_list(void *context, ProcessVisitFn visit) {
    return visit(context, 42, "explorer.exe");
}
int ok_user(DynString *user) {
    dstr_assign_cstr(user, "alice");
    return 0;
}
int ok_account(uint32_t, DynString *account) {
    dstr_assign_cstr(account, "alice");
    return 0;
}
int ok_session(uint32_t, uint32_t *session) {
    *session = 1;
    return 0;
}
uint32_t ok_pid(void) {
    return 7;
}
// The token only has to be non-null, so it points at the flag.
int ok_impersonate(uint32_t, void **token) {
    g_impersonating = true;
    *token = &g_impersonating;
    return 0;
}
int ok_apply(void *) {
    g_impersonating = true;
    return 0;
}
void ok_revert(void) {
    g_impersonating = false;
}
void ok_close(void *) {}

// Every operation succeeds, so acting as the console user works.
const ImpersonationProvider kWorkingProvider = {
    .list_processes = ok_list,
    .console_user = ok_user,
    .process_account = ok_account,
    .process_session_id = ok_session,
    .current_process_id = ok_pid,
    .impersonate_process = ok_impersonate,
    .apply_token = ok_apply,
    .revert_thread = ok_revert,
    .close_token = ok_close,
};

// With the working provider, the read must happen while impersonating, and impersonation must be
// reverted by the time creation returns. The holder comes back set and is released before the old
// provider is restored.
TEST_F(SysProxyTest, ReadsAsTheConsoleUserWhenPossible) {
    const ImpersonationProvider *old = impersonate_set_provider(&kWorkingProvider);
    Impersonation *holder = nullptr;
    ASSERT_EQ(proxy_create(&proxy_, &holder, 1, pool_), 0);
    EXPECT_TRUE(fake_.read_while_impersonating);
    EXPECT_FALSE(g_impersonating);
    EXPECT_NE(holder, nullptr);
    impersonate_release(&holder);
    impersonate_set_provider(old);

    // The system provider cannot act as another user: read as the own account.
    proxy_destroy(&proxy_);
    // The same fixture backend is reused. read_while_impersonating is overwritten by this read.
    holder = nullptr;
    ASSERT_EQ(proxy_create(&proxy_, &holder, 1, pool_), 0);
    EXPECT_FALSE(fake_.read_while_impersonating);
    EXPECT_EQ(holder, nullptr);
}

// The environment's variables for one case; every other proxy variable unset.
class ProxyEnv {
   public:
    // Saves and unsets every proxy variable, in either case, then sets only the case's own, so
    // each case sees nothing from the surrounding environment.
    explicit ProxyEnv(const std::map<std::string, std::string> &vars) {
        for (const char *name : kNames) {
            const char *v = getenv(name);
            if (v != nullptr) saved_[name] = v;
            unsetenv(name);
        }
        for (const auto &[name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
    }
    // Unsets everything the case may have set, then restores the values saved on construction.
    ~ProxyEnv() {
        for (const char *name : kNames) unsetenv(name);
        for (const auto &[name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

   private:
    // The lowercase and uppercase spelling of each variable.
    static constexpr const char *kNames[] = {
        "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
        "FTP_PROXY",  "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
    std::map<std::string, std::string> saved_;
};

// The fake backend is removed, so answers come from the environment variables each case sets.
// TearDown restores the previous backend. The rows show that lowercase beats uppercase unless
// empty. no_proxy entries are split on commas, spaces or semicolons, "*" bypasses everything, and
// a bracketed IPv6 host is matched without its brackets.
TEST_F(SysProxyTest, EnvironmentBackend) {
    proxy_set_backend(nullptr);
    struct Case {
        std::map<std::string, std::string> vars;
        const char *prefix;
        const char *answer;
    };
    const std::vector<Case> cases = {
        {{}, "http://h", ""},
        {{{"http_proxy", "http://p:3128"}}, "http://h", "http://p:3128"},
        {{{"http_proxy", "http://p:3128"}}, "https://h", ""},
        {{{"HTTP_PROXY", "http://up:1"}}, "http://h", "http://up:1"},
        {{{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}},
         "http://h",
         "http://low:1"},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, "http://h", "http://up:1"},
        {{{"https_proxy", "http://s:443"}, {"http_proxy", "http://p:80"}},
         "https://h",
         "http://s:443"},
        {{{"https_proxy", "http://s:443"}, {"http_proxy", "http://p:80"}},
         "http://h",
         "http://p:80"},
        // Each scheme's variable serves that scheme alone, although the
        // list rule takes an entry that merely begins with the scheme.
        {{{"HTTPS_PROXY", "http://s:443"}}, "http://h", ""},
        {{{"https_proxy", "http://s:443"}}, "https://h:8443", "http://s:443"},
        {{{"ftp_proxy", "http://f:21"}}, "http://h", ""},
        {{{"ftp_proxy", "http://f:21"}}, "https://h", ""},
        {{{"http_proxy", "http://p:80"}}, "ftp://h", ""},
        // all_proxy serves the schemes without a variable of their own.
        {{{"all_proxy", "http://a:1"}, {"https_proxy", "http://s:443"}}, "http://h", "http://a:1"},
        {{{"all_proxy", "http://a:1"}, {"https_proxy", "http://s:443"}},
         "https://h",
         "http://s:443"},
        {{{"all_proxy", "http://a:1"}}, "gopher://h", "http://a:1"},
        {{{"ftp_proxy", "http://f:21"}}, "ftp://h", "http://f:21"},
        {{{"all_proxy", "socks5://a:1080"}}, "ftp://h", "socks5://a:1080"},
        {{{"all_proxy", "socks5://a:1080"}, {"ftp_proxy", "http://f:21"}},
         "ftp://h",
         "http://f:21"},
        {{{"ALL_PROXY", "http://a:1"}, {"no_proxy", "localhost,127.0.0.1"}},
         "http://127.0.0.1:8080",
         ""},
        {{{"ALL_PROXY", "http://a:1"}, {"NO_PROXY", "localhost, 127.0.0.1"}},
         "http://localhost",
         ""},
        {{{"ALL_PROXY", "http://a:1"}, {"no_proxy", "localhost"}}, "http://example", "http://a:1"},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http://example", ""},
        // no_proxy names hosts and the domains below them, in any case.
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "http://www.example.com", ""},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", ".example.com"}},
         "http://a.b.example.com",
         ""},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", ".example.com"}}, "http://example.com:81", ""},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "Example.COM"}}, "http://example.com", ""},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
         "http://notexample.com",
         "http://p:1"},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
         "http://example",
         "http://p:1"},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "intranet"}}, "http://intra", "http://p:1"},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "a.test;b.test c.test"}}, "http://c.test", ""},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "::1"}}, "http://[::1]:80", ""},
    };
    // The trace lists the variables and the prefix, so a failure names its case.
    for (const Case &c : cases) {
        std::string trace;
        for (const auto &[k, v] : c.vars) trace += k + "=" + v + " ";
        SCOPED_TRACE(trace + c.prefix);
        // The environment stays set until the end of the iteration, after the proxy has been
        // destroyed.
        ProxyEnv env(c.vars);
        create();
        EXPECT_EQ(ask(c.prefix), c.answer);
        proxy_destroy(&proxy_);
    }
}

}  // namespace
