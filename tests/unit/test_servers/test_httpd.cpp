// Tests of the HTTP test server: serving, request logs and every failure mode, with libcurl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/test_servers/curl_client.h"

using namespace dvx_test;

namespace {

// Every byte value, in an order that shows shifted or dropped bytes.
std::string make_payload(size_t size) {
    // Xorshift generator with a fixed seed, so each run produces the same bytes; each output byte
    // is the low 8 bits of the state.
    std::string s(size, '\0');
    // The seed must be non-zero, since an xorshift state of zero stays zero forever.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xFF);
    }
    return s;
}

// Each test gets a started server whose a.bin holds the 10000-byte payload.
class HttpServerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        ASSERT_TRUE(server.put_file("a.bin", payload));
    }

    TestHttpServer server;
    // Member initialisers run before SetUp, so put_file stores the complete payload.
    const std::string payload = make_payload(10000);
};

// With FAILONERROR, curl returns CURLE_HTTP_RETURNED_ERROR for any status of 400 or more instead
// of delivering the error body.
void fail_on_error(CURL *h) {
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
}

}  // namespace

TEST_F(HttpServerTest, ServesFilesAndRecordsEveryHeader) {
    // The name contains a space; the request percent-encodes it and the server has to decode the
    // target to find the file.
    ASSERT_TRUE(server.put_file("dir/a b.bin", "spaced"));
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Cache-Control: no-store, no-cache, must-revalidate");
    // Overriding Host checks that the log records the client's header rather than the server's own
    // address.
    headers = curl_slist_append(headers, "Host: updates.example.test");
    Fetched f = fetch(server.url("/dir/a%20b.bin"), [&](CURL *h) {
        curl_easy_setopt(h, CURLOPT_USERAGENT, "dvx-agent/1.0 (x; y)");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    });
    // The list is freed only after fetch returns, because libcurl uses it during the transfer and
    // does not copy it.
    curl_slist_free_all(headers);
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    EXPECT_EQ(200, f.status);
    EXPECT_EQ("spaced", f.body);

    auto log = server.requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("GET", log[0].method);
    // The log keeps the target exactly as sent, still percent-encoded.
    EXPECT_EQ("/dir/a%20b.bin", log[0].target);
    EXPECT_EQ("HTTP/1.1", log[0].version);
    // Header lookup ignores case: "user-agent" and "HOST" find headers sent as User-Agent and
    // Host.
    EXPECT_EQ("dvx-agent/1.0 (x; y)", log[0].header("user-agent"));
    EXPECT_EQ("no-store, no-cache, must-revalidate", log[0].header("Cache-Control"));
    EXPECT_EQ("updates.example.test", log[0].header("HOST"));
    // A count of 1 shows that curl replaced its own Host header with the custom one instead of
    // sending both.
    EXPECT_EQ(1, log[0].header_count("Host"));
    EXPECT_FALSE(log[0].tls);

    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

// The server's root is base/root, and secret.txt sits one level above it.
TEST_F(HttpServerTest, MissingFilesAndPathsOutsideTheRootAre404) {
    TempDir base;
    ASSERT_TRUE(base.write("secret.txt", "outside"));
    ASSERT_TRUE(base.write("root/inside.txt", "inside"));
    TestHttpServer confined;
    HttpServerOptions options;
    options.root = base.file("root");
    std::string error;
    ASSERT_TRUE(confined.start(options, &error)) << error;

    EXPECT_EQ("inside", fetch(confined.url("/inside.txt")).body);
    EXPECT_EQ(404, fetch(confined.url("/missing.bin")).status);
    Fetched escaped = fetch(confined.url("/../secret.txt"),
                            [](CURL *h) { curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L); });
    EXPECT_EQ(404, escaped.status);
    EXPECT_EQ(std::string::npos, escaped.body.find("outside"));
    auto log = confined.requests();
    // All three requests are logged, including the 404s, with the third target kept as sent.
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("/../secret.txt", log[2].target);
}

// One row per rule: the curl result and status to expect, and the expected body given either as a
// payload prefix or as text.
struct FailureCase {
    const char *name;
    HttpRule rule;
    CURLcode rc;
    long status;
    // Expected body: the payload's first n bytes (n < 0: the whole payload), or text.
    long long payload_prefix;
    const char *text;
};

TEST_F(HttpServerTest, FailureRulesProduceWhatTheClientSees) {
    // Kept as long long so that size + 500 can be passed to wrong_length.
    const long long size = static_cast<long long>(payload.size());
    // cut(1000) sends the full length header but closes after 1000 bytes, giving PARTIAL_FILE. A
    // length of 10500 for 10000 bytes also ends in PARTIAL_FILE, yet the whole payload arrives. A
    // length of 4000 makes curl stop after 4000 bytes and report success. Overlong bytes past the
    // stated length are ignored. The unfollowed 301 is below 400, so FAILONERROR lets its body
    // through.
    const FailureCase cases[] = {
        {"status 503", HttpRule::status_code(503), CURLE_HTTP_RETURNED_ERROR, 503, 0, ""},
        {"status 404", HttpRule::status_code(404), CURLE_HTTP_RETURNED_ERROR, 404, 0, ""},
        {"status 418", HttpRule::status_code(418), CURLE_HTTP_RETURNED_ERROR, 418, 0, ""},
        {"cut after 1000", HttpRule::cut(1000), CURLE_PARTIAL_FILE, 200, 1000, nullptr},
        {"cut before any byte", HttpRule::cut(0), CURLE_PARTIAL_FILE, 200, 0, nullptr},
        {"length too large", HttpRule::wrong_length(size + 500), CURLE_PARTIAL_FILE, 200, -1,
         nullptr},
        {"length too small", HttpRule::wrong_length(4000), CURLE_OK, 200, 4000, nullptr},
        {"bytes beyond the body", HttpRule::overlong(300), CURLE_OK, 200, -1, nullptr},
        {"empty reply", HttpRule::empty(), CURLE_GOT_NOTHING, 0, 0, ""},
        {"text body", HttpRule::text("plain words"), CURLE_OK, 200, 0, "plain words"},
        {"redirect not followed", HttpRule::redirect_to("/a.bin", 301), CURLE_OK, 301, 0,
         "<html><body>moved</body></html>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each iteration sets the rule for /a.bin anew, replacing the previous case's rule.
        ASSERT_TRUE(server.set_rule("/a.bin", c.rule));
        Fetched f = fetch(server.url("/a.bin"), fail_on_error);
        EXPECT_EQ(c.rc, f.rc) << f.error;
        EXPECT_EQ(c.status, f.status);
        // Text is compared only on success; for error statuses FAILONERROR discards the body, so
        // the "" in those rows is not checked.
        if (c.text) {
            if (c.rc == CURLE_OK) {
                EXPECT_EQ(c.text, f.body);
            }
        } else {
            // A negative prefix means the whole payload; for example, wrong_length(size + 500)
            // expects all 10000 bytes.
            size_t n = c.payload_prefix < 0 ? payload.size() : size_t(c.payload_prefix);
            EXPECT_EQ(payload.substr(0, n), f.body);
        }
    }
    // Once the rules are cleared, the plain file is served whole again.
    ASSERT_TRUE(server.clear_rules());
    Fetched f = fetch(server.url("/a.bin"), fail_on_error);
    EXPECT_EQ(CURLE_OK, f.rc);
    EXPECT_EQ(payload, f.body);
}

TEST_F(HttpServerTest, HtmlPageReplacesTheFile) {
    ASSERT_TRUE(server.set_rule("/a.bin", HttpRule::html_page()));
    Fetched f = fetch(server.url("/a.bin"), fail_on_error);
    ASSERT_EQ(CURLE_OK, f.rc);
    EXPECT_EQ(200, f.status);
    // Position 0 means the body starts with the doctype.
    EXPECT_EQ(0u, f.body.find("<!DOCTYPE html>"));
}

TEST_F(HttpServerTest, RedirectIsFollowedToTheFile) {
    // When the redirect is followed, the client ends on /a.bin with 200, and both requests appear
    // in the log.
    ASSERT_TRUE(server.set_rule("/old/place.bin", HttpRule::redirect_to("/a.bin")));
    Fetched f = fetch(server.url("/old/place.bin"),
                      [](CURL *h) { curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L); });
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    EXPECT_EQ(200, f.status);
    EXPECT_EQ(payload, f.body);
    auto log = server.requests();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("/old/place.bin", log[0].target);
    EXPECT_EQ("/a.bin", log[1].target);
}

struct AuthCase {
    const char *scheme;
    unsigned long client_mask;
    const char *password;
    long status;
    const char *sent_scheme;  // start of the Authorization header of the last request
};

TEST_F(HttpServerTest, AuthenticationBasicAndDigest) {
    // A mask of 0 with a null password sends no credentials at all. A digest rule met by a
    // Basic-only client rejects it with 401. With CURLAUTH_ANY, curl chooses Digest from what the
    // server offers, while a Basic-only client passes a rule that accepts both.
    const AuthCase cases[] = {
        {"basic", CURLAUTH_BASIC, "secret", 200, "Basic "},
        {"basic", CURLAUTH_BASIC, "wrong", 401, "Basic "},
        {"basic", 0, nullptr, 401, ""},
        {"digest", CURLAUTH_DIGEST, "secret", 200, "Digest "},
        {"digest", CURLAUTH_DIGEST, "wrong", 401, "Digest "},
        {"digest", CURLAUTH_BASIC, "secret", 401, "Basic "},
        {"both", CURLAUTH_ANY, "secret", 200, "Digest "},
        {"both", CURLAUTH_BASIC, "secret", 200, "Basic "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + std::to_string(long(c.client_mask)) + " " +
                     (c.password ? c.password : "-"));
        // The rule is reset for each case with that case's scheme and the fixed user "user" and
        // password "secret".
        ASSERT_TRUE(server.set_rule("/a.bin", HttpRule::require_auth("user", "secret", c.scheme)));
        // The log is cleared so that log.back() comes from this case; Digest takes a challenge and
        // a second request, and that second request carries the credentials.
        server.clear_requests();
        Fetched f = fetch(server.url("/a.bin"), [&](CURL *h) {
            if (c.password) {
                curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(c.client_mask));
                curl_easy_setopt(h, CURLOPT_USERNAME, "user");
                curl_easy_setopt(h, CURLOPT_PASSWORD, c.password);
            }
        });
        // A 401 still gives CURLE_OK because FAILONERROR is not set here.
        EXPECT_EQ(CURLE_OK, f.rc) << f.error;
        EXPECT_EQ(c.status, f.status);
        if (c.status == 200) {
            EXPECT_EQ(payload, f.body);
        }
        auto log = server.requests();
        ASSERT_FALSE(log.empty());
        // Position 0 means the header starts with the scheme; for the empty scheme, find("")
        // returns 0 whatever the header holds.
        EXPECT_EQ(0u, log.back().header("Authorization").find(c.sent_scheme));
    }
}

TEST_F(HttpServerTest, RuleForFirstRequestsOnlyAndCountsRestartWithNewRules) {
    // first(2) applies the rule to the next two matching requests only; afterwards the file is
    // served normally.
    ASSERT_TRUE(server.set_rule("/a.bin", HttpRule::status_code(503).first(2)));
    EXPECT_EQ(503, fetch(server.url("/a.bin")).status);
    EXPECT_EQ(503, fetch(server.url("/a.bin")).status);
    EXPECT_EQ(200, fetch(server.url("/a.bin")).status);
    EXPECT_EQ(200, fetch(server.url("/a.bin")).status);
    // Setting a new rule restarts the count: only one 500 follows, then 200.
    ASSERT_TRUE(server.set_rule("/a.bin", HttpRule::status_code(500).first(1)));
    EXPECT_EQ(500, fetch(server.url("/a.bin")).status);
    EXPECT_EQ(200, fetch(server.url("/a.bin")).status);
}

TEST_F(HttpServerTest, WildcardRuleYieldsToAPathRule) {
    ASSERT_TRUE(server.put_file("b.bin", "bee"));
    // The wildcard covers every path without its own rule, including paths with no file behind
    // them.
    ASSERT_TRUE(server.set_rule("*", HttpRule::status_code(502)));
    ASSERT_TRUE(server.set_rule("/b.bin", HttpRule::text("own rule")));
    EXPECT_EQ(502, fetch(server.url("/a.bin")).status);
    EXPECT_EQ(502, fetch(server.url("/nothing/here")).status);
    EXPECT_EQ("own rule", fetch(server.url("/b.bin")).body);
    // A rule may name the decoded path; the query never matters.
    ASSERT_TRUE(server.set_rule("/with space.bin", HttpRule::status_code(410)));
    // The rule names the decoded path, and the query string is dropped before matching.
    EXPECT_EQ(410, fetch(server.url("/with%20space.bin?x=1")).status);
    // clear_rule("*") removes only the wildcard, leaving the /b.bin and space rules in place.
    ASSERT_TRUE(server.clear_rule("*"));
    EXPECT_EQ(payload, fetch(server.url("/a.bin")).body);
}

TEST_F(HttpServerTest, TrickledBodyArrivesWholeButSlowly) {
    // The 10000-byte payload goes out in pieces of 2500 with 100 ms pauses between them, so the
    // transfer takes at least 300 ms.
    ASSERT_TRUE(server.set_rule("/a.bin", HttpRule::trickle(2500, 100)));
    auto begin = std::chrono::steady_clock::now();
    Fetched f = fetch(server.url("/a.bin"));
    auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    EXPECT_EQ(payload, f.body);
    // Four pieces with three pauses between them.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST_F(HttpServerTest, TrickleBelowTheLowSpeedLimitTimesOut) {
    // One byte every 400 ms is about 2.5 B/s, below the 100 B/s limit held for 1 s, so curl aborts
    // long before all 10000 bytes arrive.
    ASSERT_TRUE(server.set_rule("/a.bin", HttpRule::trickle(1, 400)));
    Fetched f = fetch(server.url("/a.bin"), [](CURL *h) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 100L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 1L);
    });
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, f.rc);
    EXPECT_LT(f.body.size(), payload.size());
}

TEST_F(HttpServerTest, StalledBodyPausesAfterItsFirstBytesThenEnds) {
    // The server sends 100 bytes, pauses 400 ms, then sends the rest, so the whole fetch takes at
    // least 400 ms.
    ASSERT_TRUE(server.set_rule("/a.bin", HttpRule::stall(100, 400)));
    auto begin = std::chrono::steady_clock::now();
    Fetched whole = fetch(server.url("/a.bin"));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));
    ASSERT_EQ(CURLE_OK, whole.rc) << whole.error;
    EXPECT_EQ(payload, whole.body);
    // A client that gives up during the pause has the first bytes only.
    Fetched cut =
        fetch(server.url("/a.bin"), [](CURL *h) { curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 200L); });
    // The 200 ms timeout expires during the pause, leaving exactly the first 100 bytes.
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, cut.rc);
    EXPECT_EQ(payload.substr(0, 100), cut.body);
}

TEST_F(HttpServerTest, EndlessBodyHasNoLengthAndStopsAtItsBound) {
    // 3 << 20 is 3145728 zero bytes, sent without a Content-Length; the body ends when the
    // connection closes.
    ASSERT_TRUE(server.set_rule("/a.bin", HttpRule::endless(3 << 20)));
    // An own handle is used so that getinfo can still be read after fetch_with.
    CURL *h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    Fetched f = fetch_with(h, server.url("/a.bin"));
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    EXPECT_EQ(f.body, std::string(3 << 20, '\0'));
    curl_off_t announced = 0;
    EXPECT_EQ(CURLE_OK, curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced));
    // curl reports -1 when no content length was announced.
    EXPECT_EQ(announced, -1);
    curl_easy_cleanup(h);
}

TEST_F(HttpServerTest, DelayedReplyHitsTheClientTimeoutAndOthersAreStillServed) {
    // The 3000 ms delay far exceeds the client's 300 ms timeout.
    ASSERT_TRUE(server.set_rule("/slow.bin", HttpRule::delay(3000)));
    Fetched f = fetch(server.url("/slow.bin"),
                      [](CURL *h) { curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 300L); });
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, f.rc);
    // The next request is answered normally, so the delayed reply does not block the server.
    EXPECT_EQ(payload, fetch(server.url("/a.bin")).body);
}

TEST_F(HttpServerTest, SlowConnectionDoesNotHoldUpOthers) {
    ASSERT_TRUE(server.put_file("slow.bin", payload));
    // 10000 bytes in pieces of 500 make 20 pieces with 19 pauses of 100 ms, so the slow fetch
    // lasts about 1.9 s or more.
    ASSERT_TRUE(server.set_rule("/slow.bin", HttpRule::trickle(500, 100)));
    // Atomic because the worker thread writes it while the main thread reads it.
    std::atomic<bool> slow_done{false};
    Fetched slow;
    std::thread t([&] {
        slow = fetch(server.url("/slow.bin"));
        slow_done = true;
    });
    // Wait until the slow request is in, then fetch another file beside it.
    for (int i = 0; i < 200 && server.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The polling loop gives up after about 5 s (200 × 25 ms) and then fetches anyway.
    Fetched fast = fetch(server.url("/a.bin"));
    // Read right after the fast fetch returns: if the slow one is still running, the server
    // handled both at once.
    bool overtaken = !slow_done;
    // Joining before checking slow avoids reading it while the thread may still be writing it.
    t.join();
    EXPECT_EQ(CURLE_OK, fast.rc);
    EXPECT_EQ(payload, fast.body);
    EXPECT_TRUE(overtaken);
    EXPECT_EQ(CURLE_OK, slow.rc);
    EXPECT_EQ(payload, slow.body);
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAcrossRequests) {
    CURL *h = curl_easy_init();
    ASSERT_NE(nullptr, h);
    // NUM_CONNECTS counts the new connections made by the last transfer: 1 when one was opened, 0
    // when one was reused.
    long connects = -1;
    EXPECT_EQ(payload, fetch_with(h, server.url("/a.bin")).body);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(1, connects);
    EXPECT_EQ(payload, fetch_with(h, server.url("/a.bin")).body);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(0, connects);
    // A cut reply closes the connection, so the next request opens a new one.
    ASSERT_TRUE(server.set_rule("/a.bin", HttpRule::cut(10).first(1)));
    EXPECT_EQ(CURLE_PARTIAL_FILE, fetch_with(h, server.url("/a.bin")).rc);
    EXPECT_EQ(payload, fetch_with(h, server.url("/a.bin")).body);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(1, connects);
    curl_easy_cleanup(h);
}

TEST_F(HttpServerTest, PostBodyIsRecordedAndHeadSendsOnlyTheLength) {
    const char *json = "{\"key\": \"value\"}";
    // Appending to nullptr starts a new list.
    curl_slist *headers = curl_slist_append(nullptr, "Content-type: application/json");
    Fetched post = fetch(server.url("/a.bin"), [&](CURL *h) {
        // POSTFIELDS makes curl send a POST; the server still answers with the file.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, json);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    });
    curl_slist_free_all(headers);
    EXPECT_EQ(CURLE_OK, post.rc);
    EXPECT_EQ(payload, post.body);

    CURL *h = curl_easy_init();
    ASSERT_NE(nullptr, h);
    // NOBODY makes curl send HEAD: the status and Content-Length arrive, but no body.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    Fetched head = fetch_with(h, server.url("/a.bin"));
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_cleanup(h);
    EXPECT_EQ(CURLE_OK, head.rc);
    EXPECT_EQ(200, head.status);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(curl_off_t(payload.size()), length);

    auto log = server.requests();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("POST", log[0].method);
    // The log records the POST body as sent.
    EXPECT_EQ(json, log[0].body);
    EXPECT_EQ("application/json", log[0].header("content-type"));
    EXPECT_EQ("HEAD", log[1].method);
}

TEST_F(HttpServerTest, ExtraReplyHeadersAreSent) {
    HttpRule rule = HttpRule::status_code(503);
    // Extra headers are added to a reply that the rule already defines.
    rule.headers = {{"Retry-After", "120"}, {"X-Dvx-Test", "yes"}};
    ASSERT_TRUE(server.set_rule("/a.bin", rule));
    std::string received;
    Fetched f = fetch(server.url("/a.bin"), [&](CURL *h) {
        curl_easy_setopt(
            h, CURLOPT_HEADERFUNCTION, +[](char *data, size_t size, size_t n, void *user) {
                static_cast<std::string *>(user)->append(data, size * n);
                return size * n;
            });
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);
    });
    EXPECT_EQ(503, f.status);
    // Each header is checked with its CRLF, so it has to appear as a complete line.
    EXPECT_NE(std::string::npos, received.find("Retry-After: 120\r\n"));
    EXPECT_NE(std::string::npos, received.find("X-Dvx-Test: yes\r\n"));
}

namespace {

// Checks a sparse file of zeros with markers as it streams in, without keeping it.
struct LargeCheck {
    // Pairs of file offset and expected text.
    std::vector<std::pair<curl_off_t, std::string>> markers;
    curl_off_t received = 0;
    curl_off_t stray = 0;  // non-zero bytes outside the markers
    // Counts every byte that matched its marker; for a complete transfer it equals the sum of the
    // marker lengths.
    int marker_hits = 0;
};

// Zero bytes are skipped. Each non-zero byte's file offset is the count of bytes received so far
// plus its index in this chunk; it counts as a hit only if a marker covers that offset with the
// same byte, and otherwise as stray.
size_t check_large(char *data, size_t size, size_t count, void *user) {
    auto *c = static_cast<LargeCheck *>(user);
    size_t n = size * count;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == 0) continue;
        curl_off_t at = c->received + static_cast<curl_off_t>(i);
        bool ok = false;
        for (const auto &[off, text] : c->markers) {
            if (at >= off && at < off + static_cast<curl_off_t>(text.size()) &&
                text[static_cast<size_t>(at - off)] == data[i]) {
                ok = true;
                ++c->marker_hits;
                break;
            }
        }
        if (!ok) ++c->stray;
    }
    // Advanced only after the scan, so offsets stay absolute across callback calls.
    c->received += static_cast<curl_off_t>(n);
    return n;
}

}  // namespace

TEST_F(HttpServerTest, ServesA512MiBFileWhole) {
    // 512 << 20 is 536870912 bytes.
    const off_t size = 512LL << 20;
    LargeCheck check;
    int fd = open(server.file_path("large.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file fills it with zeros without writing them out.
    ASSERT_EQ(0, ftruncate(fd, size));
    for (int k = 0; k < 8; ++k) {
        // Marker k sits at k × 64 MiB plus 4093 × k; for example, k = 1 gives 67108864 + 4093 =
        // 67112957, so no marker after the first falls on a 64 MiB boundary.
        curl_off_t off = (curl_off_t(k) << 26) + 4093 * k;
        std::string text = "marker-" + std::to_string(k);
        ASSERT_EQ(ssize_t(text.size()), pwrite(fd, text.data(), text.size(), off));
        check.markers.emplace_back(off, text);
    }
    // A single Z on the last byte shows that the file arrived to its very end.
    ASSERT_EQ(1, pwrite(fd, "Z", 1, size - 1));
    check.markers.emplace_back(size - 1, "Z");
    close(fd);
    int expected_hits = 0;
    // Eight markers of 8 characters each ("marker-0" to "marker-7") plus the Z give 65 expected
    // hits.
    for (const auto &m : check.markers) expected_hits += int(m.second.size());

    CURL *h = curl_easy_init();
    ASSERT_NE(nullptr, h);
    // A bare handle is used so that the 512 MiB body is checked as it streams and never held in
    // memory.
    curl_easy_setopt(h, CURLOPT_URL, server.url("/large.bin").c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, check_large);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &check);
    // Asks libcurl for 512 KiB receive buffers, so the callback runs in larger chunks.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    ASSERT_EQ(CURLE_OK, rc);
    EXPECT_EQ(size, check.received);
    EXPECT_EQ(expected_hits, check.marker_hits);
    EXPECT_EQ(0, check.stray);
}

TEST(HttpServerBind, ListensOnOtherLoopbackAddressesOnly) {
    for (const char *address : {"127.0.0.2", "::1"}) {
        SCOPED_TRACE(address);
        TestHttpServer server;
        HttpServerOptions options;
        options.bind_address = address;
        std::string error;
        ASSERT_TRUE(server.start(options, &error)) << error;
        ASSERT_TRUE(server.put_file("x.txt", "bound"));
        EXPECT_EQ(address, server.address());
        Fetched f = fetch(server.url("/x.txt"));
        ASSERT_EQ(CURLE_OK, f.rc) << f.error << " " << server.url("/x.txt");
        EXPECT_EQ("bound", f.body);
        // The Host header the client sent matches host_port for both IPv4 and IPv6.
        EXPECT_EQ(server.host_port(), server.requests().at(0).header("Host"));
        // The server does not listen on the same port of 127.0.0.1. Another
        // test's server may hold that port there by chance; this one never
        // answers on it.
        Fetched other = fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/x.txt");
        if (other.rc == CURLE_OK)
            EXPECT_NE("bound", other.body);
        else
            EXPECT_EQ(CURLE_COULDNT_CONNECT, other.rc);
        EXPECT_EQ(1u, server.requests().size());
    }
    TestHttpServer refused;
    HttpServerOptions options;
    options.bind_address = "192.0.2.1";
    std::string error;
    // start must report failure when the bind address can't be used on this host.
    EXPECT_FALSE(refused.start(options, &error));
}

TEST_F(HttpServerTest, BodiesAndHeadersKeepEveryByte) {
    std::string all_bytes;
    // All 256 byte values, including NUL and bytes above 127.
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    ASSERT_TRUE(server.set_rule("/bytes", HttpRule::text(all_bytes, "application/octet-stream")));
    // The header holds a byte above 127, double quotes and a backslash; the log has to keep them
    // unchanged.
    curl_slist *headers = curl_slist_append(nullptr, "X-Bytes: caf\xe9 \"q\" \\");
    Fetched f = fetch(server.url("/bytes"),
                      [&](CURL *h) { curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers); });
    curl_slist_free_all(headers);
    ASSERT_EQ(CURLE_OK, f.rc);
    EXPECT_EQ(all_bytes, f.body);
    auto log = server.requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("caf\xe9 \"q\" \\", log[0].header("X-Bytes"));
}
