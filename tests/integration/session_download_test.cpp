// The update session fetching single files: from the real HTTP server on
// 127.0.0.1 (a name resolved by the session itself into an address URL, or
// pinned in the transport), and from local directories; with the host's
// file callbacks, retries against a server that fails the first requests,
// no retry after a connection failure, and cancellation from every callback.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/session/session_support.h"
#include "updater/updatelib/HttpTransport_int.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx_test::file_or_missing;
using namespace session_test;
using dvx_test::HttpRule;
using dvx_test::TempDir;
using dvx_test::TestHttpServer;

// Bytes with no repetition a server page could match.
std::string body_of(size_t n, unsigned seed) {
    std::string out(n, '\0');
    uint32_t x = seed;
    for (char &c : out) {
        // Each byte is the top eight bits of a linear congruential state started at `seed`,
        // because the low bits of such a generator repeat with short periods. The same seed always
        // gives the same bytes, so a test can compare a fetched file with `body_` byte for byte.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The HTTP transport's resolver: only "updates.test", on 127.0.0.1.
int transport_resolve(const char *host, int family, StrArray *out) {
    // Answers only IPv4 requests for exactly "updates.test"; any other family or name fails with
    // APR_EGENERAL, so a request that reaches the transport under another name cannot be resolved
    // here.
    if (family != APR_INET || std::string(host) != "updates.test") return APR_EGENERAL;
    DynString s = dstr_new_cstr("127.0.0.1");
    arr_push(out, s);
    dstr_release(&s);
    return 0;
}

class SessionDownloadTest : public ::testing::Test {
   protected:
    // The library is started before the server and the session. The 300 KiB body (seed 5) is large
    // enough that a transfer reports several progress blocks.
    void SetUp() override {
        library_.start();
        ASSERT_TRUE(work_.ok());
        std::string error;
        ASSERT_TRUE(server_.start({}, &error)) << error;
        body_ = body_of(300 * 1024, 5);
        ASSERT_TRUE(server_.put_file("base/a.bin", body_));
        // Two resolvers are set up. `g_dns` serves the session's own lookup, which turns the
        // configured name into the address URL that `address_base()` builds. The transport
        // resolver serves requests that keep the name, as when `dns_resolve` is 0. Both answer
        // 127.0.0.1.
        g_dns.v4["updates.test"] = {"127.0.0.1"};
        // The previous resolver is kept so TearDown can put it back for later tests.
        previous_resolver_ = http_set_resolver(transport_resolve);
        settings_.s.ip_version = 1;
        settings_.s.connect_timeout = 10;
        settings_.s.receive_timeout = 10;
        // This value is the pause expected in `g_pauses`, for example {3, 3} after two retries.
        settings_.s.retry_timeout = 3;
        settings_.set(&UpdateSettings::internet_servers,
                      "http://updates.test:" + std::to_string(server_.port()) + "/base");
    }
    // The session is destroyed before the resolver is restored and the library stopped. A test
    // that already destroyed it leaves `session_` null, so it is not destroyed twice.
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        http_set_resolver(previous_resolver_);
        library_.stop();
    }
    // Uses `kCallbacks` unless a test passes other callbacks, such as `kMessagesOnly`, which has
    // no file callbacks.
    void create(const UpdateCallbacks &callbacks = kCallbacks) {
        ASSERT_EQ(upd_session_create(&session_, &callbacks, &settings_.s), 0);
    }
    // Selects from the configured internet servers.
    void select() {
        // Selection runs over the configured internet server list and fills `selected_server`,
        // which every fetch URL below is built from.
        Str regular(text(session_->config->internet_servers));
        ASSERT_EQ(session_select_server(session_, &regular.s, &session_->peak_list, 0), 0);
    }
    // With `retries` at 0 there is exactly one attempt, as the {0, 3, 1, {}} case shows. The `Str`
    // holders live until the call returns.
    int fetch(const std::string &url, const std::string &local, int32_t retries = 0,
              uint32_t flags = 0) {
        Str u(url), l(local);
        return session_download_retrying(session_, u.s, l.s, nullptr, flags, retries);
    }
    std::string selected() const { return text(session_->selected_server); }
    std::string address_base() const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + "/base";
    }

    LibraryScope library_;
    SeamScope seams_;
    Settings settings_;
    TempDir work_;
    TestHttpServer server_;
    std::string body_;
    UpdateSession *session_ = nullptr;
    HttpResolveFn previous_resolver_ = nullptr;
};

TEST_F(SessionDownloadTest, ResolvedServerDeliversWithTheFileCallbacks) {
    create();
    select();
    ASSERT_EQ(selected(), address_base());
    // None of these directories exist yet; the fetch has to create them.
    std::string local = work_.file("tmp/deep/dir/a.bin");
    ASSERT_EQ(fetch(selected() + "/a.bin", local), 0);
    EXPECT_EQ(file_or_missing(local), body_);
    EXPECT_TRUE(g_host.messages.empty());

    // One begin, progress per block adding up to the file, one end.
    ASSERT_GE(g_host.progress.size(), 3u);
    const ProgressSeen &begin = g_host.progress.front();
    EXPECT_EQ(begin.which, 'b');
    EXPECT_EQ(begin.url, address_base() + "/a.bin");
    EXPECT_EQ(begin.local_path, local);
    EXPECT_EQ(begin.file_done, 0u);
    EXPECT_EQ(begin.file_index, 0u);
    EXPECT_EQ(begin.context, &settings_.context);
    uint64_t sum = 0;
    for (size_t i = 1; i + 1 < g_host.progress.size(); ++i) {
        const ProgressSeen &p = g_host.progress[i];
        ASSERT_EQ(p.which, 'p');
        sum += p.last_block;
        EXPECT_EQ(p.file_done, sum);
        EXPECT_EQ(p.total_done, sum);
    }
    EXPECT_EQ(sum, body_.size());
    const ProgressSeen &end = g_host.progress.back();
    EXPECT_EQ(end.which, 'e');
    // The end callback already sees the file counted, so `file_index` goes from 0 at begin to 1
    // here.
    EXPECT_EQ(end.file_index, 1u);
    EXPECT_EQ(end.file_done, body_.size());
    EXPECT_EQ(session_->progress.file_index, 1u);

    // The phase counter goes on over the next file; the file counter starts again.
    g_host.progress.clear();
    // On the second 300 KiB file, `file_done` restarts at 0 while `total_done` reaches 2 × 300
    // KiB.
    ASSERT_EQ(fetch(selected() + "/a.bin", work_.file("tmp/b.bin")), 0);
    EXPECT_EQ(g_host.progress.front().file_done, 0u);
    EXPECT_EQ(g_host.progress.back().total_done, 2 * body_.size());
    EXPECT_EQ(session_->progress.file_index, 2u);
}

TEST_F(SessionDownloadTest, NameLeftToTheTransportIsSentAsHostHeader) {
    // With the session's own resolution off, the name stays in the selected URL. The empty
    // `g_dns.lookups` shows the session never looked it up, so only the transport resolver could
    // have reached the server.
    settings_.s.dns_resolve = 0;
    create();
    select();
    std::string name_base = "http://updates.test:" + std::to_string(server_.port()) + "/base";
    ASSERT_EQ(selected(), name_base);
    ASSERT_EQ(fetch(selected() + "/a.bin", work_.file("a.bin"), 0, 1), 0);
    EXPECT_EQ(file_or_missing(work_.file("a.bin")), body_);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Host"), "updates.test:" + std::to_string(server_.port()));
    EXPECT_TRUE(g_dns.lookups.empty());
}

TEST_F(SessionDownloadTest, NameResolvedByTheSessionIsStillSentAsHostHeader) {
    create();
    select();
    ASSERT_EQ(selected(), address_base());
    ASSERT_EQ(fetch(selected() + "/a.bin", work_.file("a.bin"), 0, 1), 0);
    EXPECT_EQ(file_or_missing(work_.file("a.bin")), body_);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The URL names the address; the header names the server that was picked.
    EXPECT_EQ(requests[0].header("Host"), "updates.test:" + std::to_string(server_.port()));
}

TEST_F(SessionDownloadTest, RetriesAfterFailuresUntilTheServerAnswers) {
    // The 503 answers the first two requests only. With two retries that gives three requests, two
    // MSG_RETRY messages, two pauses of 3, and three begin callbacks. There is only one end
    // callback, for the attempt that succeeds.
    ASSERT_TRUE(server_.set_rule("/base/a.bin", HttpRule::status_code(503).first(2)));
    create();
    select();
    std::string local = work_.file("a.bin");
    ASSERT_EQ(fetch(selected() + "/a.bin", local, 2), 0);
    EXPECT_EQ(file_or_missing(local), body_);
    EXPECT_EQ(server_.requests().size(), 3u);
    std::vector<Message> retries = g_host.with_id(MSG_RETRY.id);
    ASSERT_EQ(retries.size(), 2u);
    for (const Message &m : retries) {
        EXPECT_EQ(m.level, REPORT_ERROR);
        EXPECT_EQ(m.code, UPD_ERR_TRANSFER);
        EXPECT_EQ(m.context, &settings_.context);
        // The retry names what it fetches again.
        EXPECT_EQ(m.args, std::vector<std::string>{selected() + "/a.bin"});
    }
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(g_host.count('b'), 3u);
    EXPECT_EQ(g_host.count('e'), 1u);
}

TEST_F(SessionDownloadTest, RetriesRunOutWithTheLastFailure) {
    struct Case {
        int32_t retries;
        int32_t retry_timeout;
        size_t requests;
        std::vector<int32_t> pauses;
    } cases[] = {
        {0, 3, 1, {}}, {2, 3, 3, {3, 3}}, {1, 0, 2, {}},  // no pause without a retry timeout
    };
    ASSERT_TRUE(server_.set_rule("/base/a.bin", HttpRule::status_code(503)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retries);
        settings_.s.retry_timeout = c.retry_timeout;
        // Each case gets a fresh session created from the settings as this case changed them.
        if (session_ != nullptr) {
            ASSERT_EQ(upd_session_destroy(&session_), 0);
        }
        create();
        select();
        server_.clear_requests();
        // The host record and the pauses are reset so the counts belong to this case only.
        g_host = Host{};
        g_pauses.clear();
        EXPECT_EQ(fetch(selected() + "/a.bin", work_.file("a.bin"), c.retries), UPD_ERR_TRANSFER);
        EXPECT_EQ(server_.requests().size(), c.requests);
        EXPECT_EQ(g_host.with_id(MSG_RETRY.id).size(), static_cast<size_t>(c.retries));
        EXPECT_EQ(g_pauses, c.pauses);
        // The end callback never runs when every attempt fails.
        EXPECT_EQ(g_host.count('e'), 0u);
    }
}

TEST_F(SessionDownloadTest, ConnectionFailureIsNotRetried) {
    // An empty reply is reported as UPD_ERR_CONNECT. Although three retries are allowed, there is
    // one request, no retry message and no pause.
    ASSERT_TRUE(server_.set_rule("/base/a.bin", HttpRule::empty()));
    create();
    select();
    EXPECT_EQ(fetch(selected() + "/a.bin", work_.file("a.bin"), 3), UPD_ERR_CONNECT);
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(g_host.with_id(MSG_RETRY.id).empty());
    EXPECT_TRUE(g_pauses.empty());
}

TEST_F(SessionDownloadTest, SingleAttemptReturnsTheFailureUnchanged) {
    ASSERT_TRUE(server_.set_rule("/base/a.bin", HttpRule::status_code(503).first(1)));
    create();
    select();
    Str url(selected() + "/a.bin"), local(work_.file("a.bin"));
    EXPECT_EQ(session_download_once(session_, url.s, local.s, nullptr, 0), UPD_ERR_TRANSFER);
    EXPECT_TRUE(g_host.with_id(MSG_RETRY.id).empty());
    // The second call succeeds because the 503 rule covers only the first request. The first
    // failure comes back as UPD_ERR_TRANSFER with no retry message.
    EXPECT_EQ(session_download_once(session_, url.s, local.s, nullptr, 0), 0);
    EXPECT_EQ(file_or_missing(work_.file("a.bin")), body_);
}

TEST_F(SessionDownloadTest, CancellationFromEachFileCallback) {
    struct Case {
        char which;
        size_t requests;
        size_t ends;
        bool file_kept;
    } cases[] = {
        {'b', 0, 0, false},
        {'p', 1, 0, false},
        {'e', 1, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.which);
        if (session_ != nullptr) {
            ASSERT_EQ(upd_session_destroy(&session_), 0);
        }
        create();
        select();
        server_.clear_requests();
        g_host = Host{};
        g_host.cancel_in = c.which;
        std::string local = work_.file(std::string("cancel-") + c.which + ".bin");
        // Cancelling is never retried.
        EXPECT_EQ(fetch(selected() + "/a.bin", local, 3), UPD_ERR_CANCELLED);
        EXPECT_EQ(server_.requests().size(), c.requests);
        EXPECT_EQ(g_host.count('e'), c.ends);
        if (c.file_kept) {
            EXPECT_EQ(file_or_missing(local), body_);
        } else {
            EXPECT_NE(file_or_missing(local), body_);
        }
        // The only message is the cancellation, and no pause happens, although three retries were
        // allowed.
        ASSERT_EQ(g_host.messages.size(), 1u);
        EXPECT_EQ(g_host.messages[0].id, MSG_CANCELLED.id);
        EXPECT_EQ(g_host.messages[0].level, REPORT_ERROR);
        EXPECT_EQ(g_host.messages[0].code, UPD_ERR_CANCELLED);
        EXPECT_TRUE(g_pauses.empty());
    }
}

TEST_F(SessionDownloadTest, CancellationFromTheServerCallback) {
    // Cancels at the first server callback. The host saw only the resolved address, nothing was
    // selected and no request reached the server.
    g_host.cancel_server_at = 1;
    create();
    Str regular(text(session_->config->internet_servers));
    EXPECT_EQ(session_select_server(session_, &regular.s, &session_->peak_list, 0),
              UPD_ERR_CANCELLED);
    EXPECT_EQ(g_host.servers, std::vector<std::string>{address_base()});
    EXPECT_EQ(selected(), "");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SessionDownloadTest, WithoutFileCallbacksTheDownloadRuns) {
    create(kMessagesOnly);
    select();
    ASSERT_EQ(fetch(selected() + "/a.bin", work_.file("a.bin")), 0);
    EXPECT_EQ(file_or_missing(work_.file("a.bin")), body_);
    EXPECT_EQ(session_->progress.file_index, 1u);
    // No adapter, so nothing counts the bytes.
    EXPECT_EQ(session_->progress.total_bytes_done, 0u);
}

class SessionLocalTest : public ::testing::Test {
   protected:
    void SetUp() override {
        library_.start();
        ASSERT_TRUE(source_.ok());
        ASSERT_TRUE(work_.ok());
        body_ = body_of(100 * 1024, 9);
        ASSERT_TRUE(source_.write("upd/mod/x.bin", body_));
        // With a 4096-byte buffer, the 100 KiB source (102400 bytes) is copied in at least 25
        // progress blocks, the bound the first test checks.
        settings_.s.buffer_size = 4096;
        settings_.set(&UpdateSettings::intranet_servers, source_.file("upd"));
        ASSERT_EQ(upd_session_create(&session_, &kCallbacks, &settings_.s), 0);
    }
    void TearDown() override {
        EXPECT_EQ(upd_session_destroy(&session_), 0);
        library_.stop();
    }
    int fetch(const std::string &url, const std::string &local, int32_t retries = 0) {
        Str u(url), l(local);
        return session_download_retrying(session_, u.s, l.s, nullptr, 1, retries);
    }

    LibraryScope library_;
    SeamScope seams_;
    Settings settings_;
    TempDir source_;
    TempDir work_;
    std::string body_;
    UpdateSession *session_ = nullptr;
};

TEST_F(SessionLocalTest, LocalDirectoryIsUsedAsWrittenAndCopiedFrom) {
    Str regular(text(session_->config->intranet_servers));
    ASSERT_EQ(session_select_server(session_, &regular.s, &session_->peak_list, 0), 0);
    std::string server = text(session_->selected_server);
    EXPECT_EQ(server, source_.file("upd"));
    // A directory server needs no DNS lookup, yet the session still counts it in `ipv4_picks`.
    EXPECT_EQ(session_->ipv4_picks, 1);
    EXPECT_TRUE(g_dns.lookups.empty());

    std::string local = work_.file("tmp/mod/x.bin");
    ASSERT_EQ(fetch(server + "/mod/x.bin", local), 0);
    EXPECT_EQ(file_or_missing(local), body_);
    EXPECT_EQ(g_host.count('b'), 1u);
    EXPECT_EQ(g_host.count('e'), 1u);
    EXPECT_GE(g_host.count('p'), body_.size() / 4096);
    EXPECT_EQ(session_->progress.total_bytes_done, body_.size());
    EXPECT_EQ(g_host.progress.back().local_path, local);
}

TEST_F(SessionLocalTest, CancelledCopyLeavesNoFile) {
    g_host.cancel_in = 'p';
    g_host.cancel_at = 3;
    std::string local = work_.file("x.bin");
    // The copy is stopped at its third progress call, which leaves no file at all. The two allowed
    // retries are not used after a cancellation.
    EXPECT_EQ(fetch(source_.file("upd/mod/x.bin"), local, 2), UPD_ERR_CANCELLED);
    EXPECT_EQ(file_or_missing(local), "<missing>");
    EXPECT_EQ(g_host.count('p'), 3u);
    EXPECT_EQ(g_host.with_id(MSG_CANCELLED.id).size(), 1u);
}

TEST_F(SessionLocalTest, MissingSourceIsRetriedThenFails) {
    // The missing source is tried twice, so there are two begin callbacks. The single retry
    // message carries UPD_ERR_FILE_COPY, and the final result is that same code.
    EXPECT_EQ(fetch(source_.file("upd/mod/none.bin"), work_.file("none.bin"), 1),
              UPD_ERR_FILE_COPY);
    EXPECT_EQ(g_host.count('b'), 2u);
    std::vector<Message> retries = g_host.with_id(MSG_RETRY.id);
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].code, UPD_ERR_FILE_COPY);
}

TEST_F(SessionLocalTest, DownloadDirectoryThatCannotBeMadeFails) {
    // A regular file where a parent directory has to be.
    ASSERT_TRUE(work_.write("blocker", "file"));
    std::string local = work_.file("blocker/sub/x.bin");
    // Creating the directory fails before any attempt. This gives two messages in order:
    // MSG_DIRECTORY with the directory path and a non-empty reason, then MSG_DOWNLOAD_DIR with no
    // arguments.
    EXPECT_EQ(fetch(source_.file("upd/mod/x.bin"), local), UPD_ERR_DOWNLOAD_DIR);
    ASSERT_EQ(g_host.messages.size(), 2u);
    const Message &dir = g_host.messages[0];
    EXPECT_EQ(dir.id, MSG_DIRECTORY.id);
    EXPECT_EQ(dir.level, REPORT_ERROR);
    EXPECT_EQ(dir.code, UPD_ERR_DOWNLOAD_DIR);
    ASSERT_EQ(dir.args.size(), 2u);
    EXPECT_EQ(dir.args[0], work_.file("blocker/sub"));
    EXPECT_FALSE(dir.args[1].empty());
    EXPECT_EQ(g_host.messages[1].id, MSG_DOWNLOAD_DIR.id);
    EXPECT_EQ(g_host.messages[1].code, UPD_ERR_DOWNLOAD_DIR);
    EXPECT_TRUE(g_host.messages[1].args.empty());
    // No file callback ran: the attempt never began.
    EXPECT_TRUE(g_host.progress.empty());
}

}  // namespace
