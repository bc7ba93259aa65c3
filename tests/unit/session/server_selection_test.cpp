// Server selection: the choice modes, the regular and peak-handling lists,
// the per-family limits, own name resolution into address URLs (through the
// lookup seam), names left to the HTTP transport, and the host's veto.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/session/session_support.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace session_test;
using Strings = std::vector<std::string>;

class SelectionTest : public ::testing::Test {
   protected:
    void SetUp() override { library_.start(); }
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        library_.stop();
    }
    void create(const UpdateCallbacks &callbacks = kCallbacks) {
        if (session_ != nullptr) {
            ASSERT_EQ(upd_session_destroy(&session_), 0);
        }
        ASSERT_EQ(upd_session_create(&session_, &callbacks, &settings_.s), 0);
    }
    std::string dispatcher_host() const { return text(session_->transfer->current_host); }

    LibraryScope library_;
    SeamScope seams_;
    Settings settings_;
    UpdateSession *session_ = nullptr;
};

TEST(TakeServer, ByChoiceMode) {
    SeamScope seams;
    struct Case {
        int32_t choice;
        int random;
        const char *taken;
        Strings left;
    } cases[] = {
        {SESSION_CHOICE_FIRST, 0, "a", {"b", "c"}},
        {SESSION_CHOICE_LAST, 0, "c", {"a", "b"}},
        {SESSION_CHOICE_RANDOM, 4, "b", {"a", "c"}},
        {SESSION_CHOICE_RANDOM, 2, "c", {"a", "b"}},
        {3, 0, "", {"a", "b", "c"}},
        {-1, 0, "", {"a", "b", "c"}},
    };
    for (const Case &c : cases) {
        g_random_values = {c.random};
        g_random_next = 0;
        StrArray *list = arr_str_new(0);
        for (const char *e : {"a", "b", "c"}) {
            Str s(e);
            arr_push(list, s.s);
        }
        Str out("stale");
        EXPECT_EQ(session_take_server(&out.s, list, c.choice), 0);
        EXPECT_EQ(out.str(), c.taken) << c.choice;
        Strings left;
        for (size_t i = 0; i < arr_count(list); ++i) left.push_back(arr_str_get_cstr(list, i));
        EXPECT_EQ(left, c.left) << c.choice;
        arr_destroy(list);
    }
    StrArray *empty = arr_str_new(0);
    Str out("stale");
    EXPECT_EQ(session_take_server(&out.s, empty, SESSION_CHOICE_FIRST), 0);
    EXPECT_EQ(out.str(), "");
    arr_destroy(empty);
}

TEST(EntryHost, HostNamePortAndIpv6Zone) {
    struct Case {
        const char *entry;
        const char *host;
        const char *current;
        uint8_t is_url;
    } cases[] = {
        {"https://[fe80::1%25eth0]:8443/x", "fe80::1", "[fe80::1]:8443", 1},
        {"http://name/x", "name", "name", 1},
        {"ftp://name:2121", "name", "name:2121", 1},
        {"http://name:8080/", "name", "name:8080", 1},
        {"http://[::1]/", "::1", "[::1]", 1},
        {"http://[::1]:81", "::1", "[::1]:81", 1},
        {"ftp://user:secret@name:2121/dir", "name", "name:2121", 1},
        {"ftp://name:pw@name/", "name", "name", 1},
        {"/srv/updates", "/srv/updates", "/srv/updates", 0},
        {"\\\\server\\share\\dir", "\\\\server\\share\\dir", "\\\\server\\share\\dir", 0},
    };
    for (const Case &c : cases) {
        Str entry(c.entry), host, current;
        uint8_t is_url = 9;
        session_entry_host(entry.s, &host.s, &current.s, &is_url);
        EXPECT_EQ(host.str(), c.host) << c.entry;
        EXPECT_EQ(current.str(), c.current) << c.entry;
        EXPECT_EQ(is_url, c.is_url) << c.entry;
    }
}

TEST(AddressUrl, NameReplacedAndIpv6Bracketed) {
    struct Case {
        const char *entry;
        const char *host;
        const char *address;
        bool ipv6;
        const char *url;  // nullptr: not formed
    } cases[] = {
        {"http://upd.test:8080/base", "upd.test", "127.0.0.1", false, "http://127.0.0.1:8080/base"},
        {"ftp://upd.test/base/", "upd.test", "127.0.0.2", false, "ftp://127.0.0.2/base/"},
        {"http://upd.test:8080/base", "upd.test", "::1", true, "http://[::1]:8080/base"},
        {"http://upd.test/base", "upd.test", "::1", true, "http://[::1]/base"},
        {"http://upd.test", "upd.test", "fe80::2", true, "http://[fe80::2]"},
        {"http://upd.test:81", "upd.test", "::1", true, "http://[::1]:81"},
        {"http://[::1]:8080/", "::1", "::1", true, "http://[::1]:8080/"},
        {"http://[::1]/", "::1", "::1", true, "http://[::1]/"},
        {"http://[fe80::1%25eth0]:80/", "fe80::1", "fe80::1", true, "http://[fe80::1%25eth0]:80/"},
        // An address text that ends in a colon keeps it inside the brackets.
        {"http://upd.test:8080/", "upd.test", "2001:db8::", true, "http://[2001:db8::]:8080/"},
        {"http://upd.test/", "upd.test", "::", true, "http://[::]/"},
        // The host is looked for behind the credentials.
        {"ftp://upd.test:pw@upd.test/d", "upd.test", "127.0.0.3", false,
         "ftp://upd.test:pw@127.0.0.3/d"},
        {"ftp://u:pw@upd.test:21/d", "upd.test", "::1", true, "ftp://u:pw@[::1]:21/d"},
        {"http://upd.test/", "other.test", "127.0.0.1", false, nullptr},
        {"http://upd.test/", "upd.test", "", false, nullptr},
    };
    for (const Case &c : cases) {
        Str entry(c.entry), host(c.host), out("unchanged");
        bool formed = session_address_url(entry.s, host.s, c.address, c.ipv6, &out.s);
        EXPECT_EQ(formed, c.url != nullptr) << c.entry << " " << c.address;
        EXPECT_EQ(out.str(), c.url != nullptr ? c.url : "unchanged") << c.entry << " " << c.address;
    }
}

struct SequenceCase {
    const char *name;
    const char *regular;
    const char *peak;
    int32_t choice;
    std::vector<int> random;
    Strings expected;
};

TEST_F(SelectionTest, ChoiceModesAndListsWithLocalPaths) {
    std::vector<SequenceCase> cases = {
        {"first", "/s1,/s2,/s3", "/p1,/p2", 0, {}, {"/s1", "/s2", "/s3", "/p1", "/p2", "#537"}},
        {"last", "/s1,/s2,/s3", "/p1,/p2", 1, {}, {"/s3", "/s2", "/s1", "/p2", "/p1", "#537"}},
        {"random",
         "/s1,/s2,/s3",
         "/p1,/p2",
         2,
         {1, 1, 0, 1, 0},
         {"/s2", "/s3", "/s1", "/p2", "/p1", "#537"}},
        {"unknown mode takes nothing", "/s1,/s2", "/p1", 3, {}, {"#537"}},
        {"trimmed, adjacent commas", " /a ,,\t/b", "", 0, {}, {"/a", "/b", "#537"}},
        {"blank piece does not end the list", "/a, ,/b", "/p", 0, {}, {"/a", "/b", "/p", "#537"}},
        {"only blanks", " \t ", "/p", 0, {}, {"/p", "#537"}},
        {"no regular list", "", "/p1,/p2", 0, {}, {"/p1", "/p2", "#537"}},
        {"nothing at all", "", "", 0, {}, {"#537"}},
        {"shares are entries too",
         "\\\\srv\\share\\upd",
         "",
         0,
         {},
         {"\\\\srv\\share\\upd", "#537"}},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_random_values = c.random;
        g_random_next = 0;
        g_host = Host{};
        create();
        EXPECT_EQ(select_all(session_, c.regular, c.peak, c.choice), c.expected);
        EXPECT_EQ(g_host.servers.size(), c.expected.size() - 1);
        // The failing selection reports once and keeps the last server.
        ASSERT_EQ(g_host.with_id(MSG_NO_SERVER.id).size(), 1u);
        const Message m = g_host.with_id(MSG_NO_SERVER.id)[0];
        EXPECT_EQ(m.level, REPORT_ERROR);
        EXPECT_EQ(m.code, UPD_ERR_NO_SERVER);
        EXPECT_EQ(m.context, &settings_.context);
        std::string last = c.expected.size() > 1 ? c.expected[c.expected.size() - 2] : "";
        EXPECT_EQ(text(session_->selected_server), last);
        // Local paths are used without resolution and count as IPv4 picks.
        EXPECT_TRUE(g_dns.lookups.empty());
        EXPECT_EQ(dispatcher_host(), "");
    }
}

TEST_F(SelectionTest, PickingPeakFollowsTheListInUse) {
    create();
    Str regular("/s1");
    dstr_assign_cstr(&session_->peak_list, "/p1");
    ASSERT_EQ(session_select_server(session_, &regular.s, &session_->peak_list, 0), 0);
    EXPECT_EQ(session_->picking_peak, 0);
    EXPECT_EQ(regular.str(), "");  // consumed
    EXPECT_EQ(text(session_->peak_list), "/p1");
    ASSERT_EQ(session_select_server(session_, &regular.s, &session_->peak_list, 0), 0);
    EXPECT_EQ(text(session_->selected_server), "/p1");
    EXPECT_EQ(session_->picking_peak, 1);
    EXPECT_EQ(text(session_->peak_list), "");
    EXPECT_EQ(session_->ipv4_picks, 2);
}

// Selections over names that the lookup seam resolves.
struct ResolveCase {
    const char *name;
    std::function<void(Settings &)> settings;
    std::function<void(Dns &)> dns;
    const char *regular;
    const char *peak;
    Strings expected;
    std::vector<std::pair<std::string, int>> lookups;
    int v4_picks;
    int v6_picks;
};

TEST_F(SelectionTest, OwnResolutionIntoAddressUrls) {
    auto v4_only = [](Settings &s) { s.s.ip_version = 1; };
    auto v6 = [](Settings &s) { s.s.ip_version = 2; };
    std::vector<ResolveCase> cases = {
        {"name and port",
         v4_only,
         [](Dns &d) { d.v4["upd.test"] = {"127.0.0.5"}; },
         "http://upd.test:8080/base",
         "",
         {"http://127.0.0.5:8080/base", "#537"},
         {{"upd.test", 4}},
         1,
         0},
        {"scheme in capitals",
         v4_only,
         [](Dns &d) { d.v4["Upd.Test"] = {"127.0.0.5"}; },
         "HTTP://Upd.Test/x",
         "",
         {"http://127.0.0.5/x", "#537"},
         {{"Upd.Test", 4}},
         1,
         0},
        {"several addresses replace the rest of the regular list",
         v4_only,
         [](Dns &d) {
             d.v4["a.test"] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
             d.v4["b.test"] = {"127.0.0.4"};
             d.v4["p.test"] = {"127.0.0.9", "127.0.0.10"};
         },
         "http://a.test/,http://b.test/",
         "http://p.test/",
         {"http://127.0.0.1/", "http://127.0.0.2/", "http://127.0.0.3/", "http://127.0.0.9/",
          "http://127.0.0.10/", "#537"},
         {{"a.test", 4}, {"p.test", 4}},
         5,
         0},
        {"IPv4 peak limit turns to the peak list",
         [](Settings &s) {
             s.s.ip_version = 1;
             s.s.ipv4_peak_limit = 2;
         },
         [](Dns &d) {
             d.v4["a.test"] = {"127.0.0.1"};
             d.v4["b.test"] = {"127.0.0.2"};
             d.v4["c.test"] = {"127.0.0.3"};
             d.v4["p.test"] = {"127.0.0.9"};
         },
         "http://a.test/,http://b.test/,http://c.test/",
         "http://p.test/",
         {"http://127.0.0.1/", "http://127.0.0.2/", "http://127.0.0.9/", "#537"},
         {{"a.test", 4}, {"b.test", 4}, {"p.test", 4}},
         1,
         0},
        {"IPv6 addresses first",
         v6,
         [](Dns &d) {
             d.v6["d.test"] = {"::1", "::2"};
             d.v4["d.test"] = {"127.0.0.1"};
         },
         "http://d.test:80/x",
         "",
         {"http://[::1]:80/x", "http://[::2]:80/x", "http://127.0.0.1:80/x", "#537"},
         {{"d.test", 6}, {"d.test", 4}},
         1,
         2},
        {"a name with only an IPv6 address is used",
         v6,
         [](Dns &d) { d.v6["d.test"] = {"::1"}; },
         "http://d.test/",
         "",
         {"http://[::1]/", "#537"},
         {{"d.test", 6}, {"d.test", 4}},
         0,
         1},
        {"IPv6 peak limit stops IPv6",
         [](Settings &s) {
             s.s.ip_version = 2;
             s.s.ipv6_peak_limit = 1;
         },
         [](Dns &d) {
             d.v6["a.test"] = {"::1"};
             d.v4["a.test"] = {"127.0.0.1"};
             d.v6["b.test"] = {"::2"};
             d.v4["b.test"] = {"127.0.0.2"};
             d.v6["p.test"] = {"::3"};
             d.v4["p.test"] = {"127.0.0.3"};
         },
         "http://a.test/,http://b.test/",
         "http://p.test/",
         {"http://[::1]/", "http://127.0.0.1/", "http://127.0.0.2/", "http://127.0.0.3/", "#537"},
         {{"a.test", 6}, {"a.test", 4}, {"b.test", 4}, {"p.test", 4}},
         3,
         -1},
        {"a name without address is passed over",
         v4_only,
         [](Dns &d) { d.v4["b.test"] = {"127.0.0.4"}; },
         "http://gone.test/,http://b.test/",
         "",
         {"http://127.0.0.4/", "#537"},
         {{"gone.test", 4}, {"b.test", 4}},
         1,
         0},
        {"with a proxy the proxy resolves an unknown name",
         [](Settings &s) { s.set(&UpdateSettings::proxy_host, "127.0.0.1"); },
         [](Dns &) {},
         "http://gone.test/",
         "",
         {"http://gone.test/", "#537"},
         {{"gone.test", 4}},
         1,
         0},
        {"https resolved too without host checking",
         [](Settings &s) {
             s.s.ip_version = 1;
             s.s.host_check = 0;
         },
         [](Dns &d) { d.v4["secure.test"] = {"127.0.0.7"}; },
         "https://secure.test:8443/u",
         "",
         {"https://127.0.0.7:8443/u", "#537"},
         {{"secure.test", 4}},
         1,
         0},
        {"https left to the transport while checking host names",
         v4_only,
         [](Dns &) {},
         "https://a.test/,https://b.test/",
         "/p",
         {"https://a.test/", "https://b.test/", "/p", "#537"},
         {},
         1,
         0},
        {"https entries never reach the peak limit",
         [](Settings &s) {
             s.s.ip_version = 1;
             s.s.ipv4_peak_limit = 1;
         },
         [](Dns &) {},
         "https://a.test/,https://b.test/",
         "/p",
         {"https://a.test/", "https://b.test/", "/p", "#537"},
         {},
         1,
         0},
        {"without dns resolution names are used as written",
         [](Settings &s) { s.s.dns_resolve = 0; },
         [](Dns &) {},
         "http://a.test:81/",
         "",
         {"http://a.test:81/", "#537"},
         {},
         0,
         0},
        {"without resolve_server_names URLs are used as written",
         [](Settings &s) { s.s.resolve_server_names = 0; },
         [](Dns &) {},
         "http://a.test/",
         "",
         {"http://a.test/", "#537"},
         {},
         1,
         0},
    };
    for (const ResolveCase &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        c.settings(settings);
        g_dns = Dns{};
        c.dns(g_dns);
        g_host = Host{};
        UpdateSession *s = nullptr;
        ASSERT_EQ(upd_session_create(&s, &kCallbacks, &settings.s), 0);
        EXPECT_EQ(select_all(s, c.regular, c.peak, SESSION_CHOICE_FIRST), c.expected);
        EXPECT_EQ(g_dns.lookups, c.lookups);
        EXPECT_EQ(s->ipv4_picks, c.v4_picks);
        EXPECT_EQ(s->ipv6_picks, c.v6_picks);
        EXPECT_EQ(upd_session_destroy(&s), 0);
    }
}

TEST_F(SelectionTest, UnknownNameIsReportedOnceWithItsErrorText) {
    settings_.s.ip_version = 1;
    g_dns.v4["b.test"] = {"127.0.0.4"};
    create();
    EXPECT_EQ(select_all(session_, "http://gone.test/,http://b.test/", "", 0),
              (Strings{"http://127.0.0.4/", "#537"}));
    std::vector<Message> reports = g_host.with_id(MSG_RESOLVE.id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, REPORT_ERROR);
    EXPECT_EQ(reports[0].code, UPD_ERR_DNS);
    ASSERT_EQ(reports[0].args.size(), 2u);
    EXPECT_EQ(reports[0].args[0], "gone.test");
    EXPECT_FALSE(reports[0].args[1].empty());
}

TEST_F(SelectionTest, ResolutionResultsByFamily) {
    settings_.s.ip_version = 1;
    create();
    Str entry("http://gone.test/"), host("gone.test"), out;
    StrArray *addresses = arr_str_new(0);
    EXPECT_EQ(session_resolve_server(session_, &out.s, entry.s, host.s, session_->servers,
                                     addresses, APR_INET6, 0),
              UPD_ERR_DNS);
    EXPECT_TRUE(g_host.messages.empty());  // IPv6 failures are silent
    EXPECT_EQ(session_resolve_server(session_, &out.s, entry.s, host.s, session_->servers,
                                     addresses, APR_INET, 0),
              UPD_ERR_DNS);
    EXPECT_EQ(g_host.with_id(MSG_RESOLVE.id).size(), 1u);
    EXPECT_TRUE(arr_is_empty(addresses));
    arr_destroy(addresses);
}

TEST_F(SelectionTest, HttpsNameIsPinnedInTheDispatcher) {
    struct Case {
        const char *name;
        const char *entry;
        bool proxy;
        const char *host;
    } cases[] = {
        {"name and port", "https://secure.test:8443/u", false, "secure.test:8443"},
        {"IPv6 literal with zone", "https://[fe80::1%25eth0]:8443/u", false, "[fe80::1]:8443"},
        {"no port", "https://secure.test/u", false, "secure.test"},
        {"proxy resolves instead", "https://secure.test:8443/u", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        if (c.proxy) settings.s.use_system_proxy = 1;
        UpdateSession *s = nullptr;
        ASSERT_EQ(upd_session_create(&s, &kCallbacks, &settings.s), 0);
        Str regular(c.entry);
        ASSERT_EQ(session_select_server(s, &regular.s, &s->peak_list, 0), 0);
        EXPECT_EQ(text(s->selected_server), c.entry);
        EXPECT_EQ(text(s->transfer->current_host), c.host);
        EXPECT_EQ(s->ipv4_picks, 0);
        EXPECT_EQ(s->ipv6_picks, 0);
        EXPECT_EQ(upd_session_destroy(&s), 0);
    }
    EXPECT_TRUE(g_dns.lookups.empty());
}

TEST_F(SelectionTest, CurrentHostFollowsEveryPickAndTheDispatcherHostOnlyPinnedOnes) {
    settings_.s.ip_version = 1;
    g_dns.v4["h.test"] = {"127.0.0.8"};
    create();
    Str regular("https://s.test:444/,http://h.test:8080/,/srv/local");
    ASSERT_EQ(session_select_server(session_, &regular.s, &session_->peak_list, 0), 0);
    EXPECT_EQ(text(session_->current_host), "s.test:444");
    EXPECT_EQ(dispatcher_host(), "s.test:444");
    ASSERT_EQ(session_select_server(session_, &regular.s, &session_->peak_list, 0), 0);
    EXPECT_EQ(text(session_->selected_server), "http://127.0.0.8:8080/");
    EXPECT_EQ(text(session_->current_host), "h.test:8080");
    EXPECT_EQ(dispatcher_host(), "");
    ASSERT_EQ(session_select_server(session_, &regular.s, &session_->peak_list, 0), 0);
    EXPECT_EQ(text(session_->selected_server), "/srv/local");
    EXPECT_EQ(dispatcher_host(), "");
}

TEST_F(SelectionTest, HostMaySkipServers) {
    struct Case {
        const char *name;
        std::function<void(Host &)> host;
        Strings expected;
        Strings offered;
    } cases[] = {
        {"skip one",
         [](Host &h) { h.skip["/a"] = true; },
         {"/b", "/p", "#537"},
         {"/a", "/b", "/p"}},
        {"skip all", [](Host &h) { h.skip_all = true; }, {"#537"}, {"/a", "/b", "/p"}},
        {"cancel at the second",
         [](Host &h) { h.cancel_server_at = 2; },
         {"/a", "#522"},
         {"/a", "/b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_host = Host{};
        c.host(g_host);
        create();
        EXPECT_EQ(select_all(session_, "/a,/b", "/p", 0), c.expected);
        EXPECT_EQ(g_host.servers, c.offered);
    }
    // The cancellation is reported as such, and the last good server stays.
    ASSERT_EQ(g_host.messages.size(), 1u);
    EXPECT_EQ(g_host.messages[0].id, MSG_CANCELLED.id);
    EXPECT_EQ(g_host.messages[0].level, REPORT_ERROR);
    EXPECT_EQ(g_host.messages[0].code, UPD_ERR_CANCELLED);
    EXPECT_EQ(text(session_->selected_server), "/a");
}

TEST_F(SelectionTest, HostSeesAddressUrlsAndNoCallbackMeansNoVeto) {
    settings_.s.ip_version = 1;
    g_dns.v4["upd.test"] = {"127.0.0.5"};
    create();
    EXPECT_EQ(select_all(session_, "http://upd.test/", "", 0),
              (Strings{"http://127.0.0.5/", "#537"}));
    EXPECT_EQ(g_host.servers, Strings{"http://127.0.0.5/"});

    g_host = Host{};
    g_host.skip_all = true;
    create(kMessagesOnly);
    EXPECT_EQ(select_all(session_, "/a", "", 0), (Strings{"/a", "#537"}));
    EXPECT_TRUE(g_host.servers.empty());
}

TEST_F(SelectionTest, MissingArguments) {
    create();
    Str list;
    EXPECT_EQ(session_select_server(nullptr, &list.s, &list.s, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_select_server(session_, nullptr, &list.s, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_select_server(session_, &list.s, nullptr, 0), UPD_ERR_ARGUMENT);
}

}  // namespace
