// The HTTP transport's own rules: authentication mask, host and port split,
// URL prefix, Content-Length parsing, the result map, creation failures and
// the resolution of names into pinned addresses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/unit/http/http_harness.h"
#include "updater/updatelib/UpdateCertificateUtils.h"

using http_test::FakeDnsScope;
using http_test::Harness;

namespace {

// The explicit length makes the copy exact for any DynString, including an empty one.
std::string text_of(DynString s) {
    return std::string(dstr_cstr(s), dstr_length(s));
}

// auth_type works as bits: 1 is Basic, 2 is Digest, and 4 is any method except CURLAUTH_DIGEST_IE.
// Type 7 gives the same mask as 4, so bit 4 overrides the other two. Type 0 gives no method.
TEST(HttpAuthMask, FollowsTheAuthTypeBits) {
    const struct {
        int32_t auth_type;
        long mask;
    } cases[] = {
        {0, 0},
        {1, CURLAUTH_BASIC},
        {2, CURLAUTH_DIGEST},
        {3, CURLAUTH_BASIC | CURLAUTH_DIGEST},
        {4, static_cast<long>(CURLAUTH_ANY & ~CURLAUTH_DIGEST_IE)},
        {7, static_cast<long>(CURLAUTH_ANY & ~CURLAUTH_DIGEST_IE)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<long>(http_auth_mask(c.auth_type)), c.mask) << c.auth_type;
    }
    // libcurl defines CURLAUTH_ANY as every bit except CURLAUTH_DIGEST_IE, whose value is 16. As a
    // signed long the mask is therefore ~16, which is -17.
    EXPECT_EQ(http_auth_mask(4), -17);
}

// The prefix is the text up to the first '/' after "://", port and brackets included. A URL with
// no path, no scheme, or only "/" yields an empty prefix.
TEST(HttpUrlPrefix, IsEverythingBeforeThePath) {
    const struct {
        const char *url;
        const char *prefix;
    } cases[] = {
        {"http://proxy.test:8080/dir/file.bin", "http://proxy.test:8080"},
        {"https://h/x", "https://h"},
        {"ftp://[::1]:21/a", "ftp://[::1]:21"},
        {"http://host", ""},  // no path
        {"nothing", ""},
        {"/", ""},
    };
    for (const auto &c : cases) {
        DynString url = dstr_new_cstr(c.url);
        // The prefix is a separate DynString and is released on its own, apart from url.
        DynString prefix = http_url_prefix(url);
        EXPECT_EQ(text_of(prefix), c.prefix) << c.url;
        dstr_release(&prefix);
        dstr_release(&url);
    }
}

// The header name matches in any case, and spaces and tabs before the value are skipped. A value
// past 64 bits or one that is not a number leaves the record at zero with length_known 0. Other
// headers and the status line also leave the record at zero, while 5000000000 shows values above
// 32 bits are kept.
TEST(HttpContentLength, FillsTheSizeRecordFromTheHeader) {
    const struct {
        const char *line;
        uint64_t length;
        uint64_t known;
    } cases[] = {
        {"Content-Length: 1234\r\n", 1234, 1},
        {"content-length:7\r\n", 7, 1},
        {"CONTENT-LENGTH: \t 0\r\n", 0, 1},
        {"Content-Length: 5000000000\r\n", 5000000000ull, 1},
        {"Content-Length: 99999999999999999999999\r\n", 0, 0},  // overflow: unknown
        {"Content-Length: x\r\n", 0, 0},
        {"Content-Type: text/html\r\n", 0, 0},
        {"HTTP/1.1 200 OK\r\n", 0, 0},
    };
    for (const auto &c : cases) {
        DownloadSizeInfo info{};
        std::string line = c.line;
        // The parser is called like a libcurl header callback, with size 1 and nitems equal to the
        // line length. It returns their product to accept every line, whether or not it is
        // Content-Length.
        EXPECT_EQ(http_parse_content_length(line.data(), 1, line.size(), &info), line.size());
        EXPECT_EQ(info.content_length, c.length) << c.line;
        EXPECT_EQ(info.expected_bytes, c.length) << c.line;
        EXPECT_EQ(info.length_known, c.known) << c.line;
    }
}

// Each libcurl code maps to a result and at most one error report, always with code
// UPD_ERR_TRANSFER. Resolve and connect failures report ids 70, 69 and 68 with the URL as their
// only argument. Timeouts and empty replies count as connect errors, and the remaining codes as
// transfer errors.
TEST(HttpResultMap, LibcurlResultsBecomeMessagesAndResults) {
    Harness h;
    ASSERT_EQ(h.create(), 0);
    const struct {
        CURLcode code;
        int32_t message;
        int result;
        bool url_argument;
    } cases[] = {
        {CURLE_OK, -1, 0, false},
        {CURLE_COULDNT_RESOLVE_PROXY, 70, UPD_ERR_TRANSFER, true},
        {CURLE_COULDNT_RESOLVE_HOST, 69, UPD_ERR_TRANSFER, true},
        {CURLE_COULDNT_CONNECT, 68, UPD_ERR_CONNECT, true},
        {CURLE_OPERATION_TIMEDOUT, MSG_TRANSFER_OF.id, UPD_ERR_CONNECT, false},
        {CURLE_GOT_NOTHING, MSG_TRANSFER_OF.id, UPD_ERR_CONNECT, false},
        {CURLE_PARTIAL_FILE, MSG_TRANSFER_OF.id, UPD_ERR_TRANSFER, false},
        {CURLE_WRITE_ERROR, MSG_TRANSFER_OF.id, UPD_ERR_TRANSFER, false},
        {CURLE_PEER_FAILED_VERIFICATION, MSG_TRANSFER_OF.id, UPD_ERR_TRANSFER, false},
        // No request was made, so there is no status to name.
        {CURLE_HTTP_RETURNED_ERROR, MSG_HTTP_INFO.id, UPD_ERR_TRANSFER, false},
    };
    const char *url = "http://h.test/a b.bin";
    for (const auto &c : cases) {
        // Reports are cleared so that each case counts only its own.
        h.reports.clear();
        // The URL contains a raw space, and the expected arguments show it is passed on verbatim.
        EXPECT_EQ(http_map_result(h.transport, h.transport->download_handle, c.code, url), c.result)
            << c.code;
        if (c.message < 0) {
            EXPECT_TRUE(h.reports.empty());
            continue;
        }
        ASSERT_EQ(h.reports.size(), 1u) << c.code;
        EXPECT_EQ(h.reports[0].id, c.message);
        EXPECT_EQ(h.reports[0].level, REPORT_ERROR);
        EXPECT_EQ(h.reports[0].code, UPD_ERR_TRANSFER);
        if (c.url_argument) {
            EXPECT_EQ(h.reports[0].args, std::vector<std::string>{url});
        } else if (c.message == MSG_TRANSFER_OF.id) {
            // Without a text of libcurl's own, its text for the code.
            EXPECT_EQ(h.reports[0].args,
                      (std::vector<std::string>{url, curl_easy_strerror(c.code)}));
        }
    }
}

// A null out pointer, config or pool each return UPD_ERR_ARGUMENT. Destroy refuses both a null
// pointer and a pointer to null. A transport made without reporter, progress or host pointer still
// works, and destroying it sets the pointer to null.
TEST(HttpTransportCreate, RefusesMissingArgumentsAndLeavesNothing) {
    http_test::ensure_library();
    apr_pool_t *pool = nullptr;
    ASSERT_EQ(apr_pool_create(&pool, nullptr), 0);
    UpdateConfig config{};
    session_config_init(&config);
    HttpTransport *t = reinterpret_cast<HttpTransport *>(0x1);
    EXPECT_EQ(http_transport_create(nullptr, &config, nullptr, nullptr, nullptr, pool, 1, nullptr),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(http_transport_create(&t, nullptr, nullptr, nullptr, nullptr, pool, 1, nullptr),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(http_transport_create(&t, &config, nullptr, nullptr, nullptr, nullptr, 1, nullptr),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(http_transport_destroy(nullptr), UPD_ERR_ARGUMENT);
    HttpTransport *empty = nullptr;
    EXPECT_EQ(http_transport_destroy(&empty), UPD_ERR_ARGUMENT);

    // No reporter, no progress, no host: still a usable transport.
    HttpTransport *bare = nullptr;
    ASSERT_EQ(http_transport_create(&bare, &config, nullptr, nullptr, nullptr, pool, 1, nullptr),
              0);
    EXPECT_EQ(http_transport_destroy(&bare), 0);
    EXPECT_EQ(bare, nullptr);
    session_config_free(&config);
    apr_pool_destroy(pool);
}

// Under public-key pinning, one unreadable file makes creation fail and leaves transport null. A
// single MSG_PINS error carries the whole cert_path, not only the failing entry.
TEST(HttpTransportCreate, UnreadablePinFileFailsWithTheWholeCertPath) {
    Harness h;
    h.config.cert_verify_policy = CERT_POLICY_PUBKEY_PINNING;
    const std::string cert_path =
        "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;/nonexistent/pin.pem";
    Harness::set(&h.config.cert_path, cert_path);
    EXPECT_EQ(h.create(), UPD_ERR_PINS);
    EXPECT_EQ(h.transport, nullptr);
    auto pins = h.with_id(MSG_PINS.id);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].code, UPD_ERR_PINS);
    EXPECT_EQ(pins[0].level, REPORT_ERROR);
    EXPECT_EQ(pins[0].args, std::vector<std::string>{cert_path});
}

TEST(HttpTransportCreate, PubkeyPinningWithoutAnyPinIsRefused) {
    // An empty pin list would let any self-signed server through.
    Harness h;
    h.config.cert_verify_policy = CERT_POLICY_PUBKEY_PINNING;
    // Only separators, so the pin list comes out empty. Creation is refused with exactly one
    // MSG_PINS report.
    Harness::set(&h.config.cert_path, ";;");
    EXPECT_EQ(h.create(), UPD_ERR_PINS);
    EXPECT_EQ(h.with_id(MSG_PINS.id).size(), 1u);
}

// Under CA pinning the path is split on ';' and empty entries are dropped. The first file,
// "/b/one.pem", is taken off the list, and only the later two remain in ca_files, in order. None
// of these files exists, so they are not opened at creation.
TEST(HttpTransportCreate, CertPathFillsTheCaListAndTakesTheFirst) {
    Harness h;
    h.config.cert_verify_policy = CERT_POLICY_CA_PINNING;
    Harness::set(&h.config.cert_path, "/b/one.pem;;/b/two.pem;/b/three.pem;");
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(arr_count(h.transport->ca_files), 2u);
    EXPECT_STREQ(arr_str_get_cstr(h.transport->ca_files, 0), "/b/two.pem");
    EXPECT_STREQ(arr_str_get_cstr(h.transport->ca_files, 1), "/b/three.pem");
    // No default bundle joins the list here: the system store stands in for it.
    EXPECT_TRUE(h.with_id(MSG_CA_BUNDLE.number).empty());
}

// A null transport, an empty URL or an empty destination is refused without any report.
// http_post_json is refused because this configuration made no post handle.
TEST(HttpDownload, RefusesMissingArguments) {
    Harness h;
    ASSERT_EQ(h.create(), 0);
    DynString url = dstr_new_cstr("http://127.0.0.1:1/x");
    DynString dest = dstr_new_cstr("/tmp/x");
    EXPECT_EQ(http_download(nullptr, url, dest, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(http_download(h.transport, dstr_empty_block, dest, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(http_download(h.transport, url, dstr_empty_block, nullptr, 0), UPD_ERR_ARGUMENT);
    DynString reply = dstr_empty_block;
    // Without sig_file_check there is no post handle.
    EXPECT_EQ(http_post_json(h.transport, "http://127.0.0.1:1/", url, &reply), UPD_ERR_ARGUMENT);
    dstr_release(&url);
    dstr_release(&dest);
    EXPECT_TRUE(h.reports.empty());
}

// The destination cannot be created under a regular file. The result is UPD_ERR_DOWNLOAD_DIR and
// one MSG_OPEN_FAILED report, carrying the path and a non-empty reason.
TEST(HttpDownload, UnopenableDestinationIsMessageZero) {
    dvx_test::TempDir dir;
    ASSERT_TRUE(dir.write("plain", "a regular file"));
    Harness h;
    ASSERT_EQ(h.create(), 0);
    // The parent of the destination is a regular file.
    std::string dest = dir.file("plain/out.bin");
    EXPECT_EQ(h.download("http://127.0.0.1:1/x", dest), UPD_ERR_DOWNLOAD_DIR);
    auto open = h.with_id(MSG_OPEN_FAILED.id);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].code, UPD_ERR_TRANSFER);
    ASSERT_EQ(open[0].args.size(), 2u);
    EXPECT_EQ(open[0].args[0], dest);
    EXPECT_FALSE(open[0].args[1].empty());
}

// --- resolution ----------------------------------------------------------

TEST(HttpResolve, PinsTheFirstAddressAndRefusesBadArguments) {
    // An empty host, an empty port, handle 3, and the post handle (never made here) are each
    // refused. With the random source at 0, the first listed address is pinned as
    // "host:port:address". The other two wait in ipv4_addresses, and in V4 mode only the IPv4
    // family is asked.
    FakeDnsScope scope;
    scope.dns().v4["updates.test"] = {"127.0.0.2", "127.0.0.3", "127.0.0.1"};
    Harness h;
    ASSERT_EQ(h.create(), 0);
    EXPECT_EQ(h.resolve("", "80"), UPD_ERR_ARGUMENT);
    EXPECT_EQ(h.resolve("updates.test", ""), UPD_ERR_ARGUMENT);
    EXPECT_EQ(h.resolve("updates.test", "80", 3), UPD_ERR_ARGUMENT);
    EXPECT_EQ(h.resolve("updates.test", "80", HTTP_HANDLE_POST), UPD_ERR_ARGUMENT);  // no handle

    ASSERT_EQ(h.resolve("updates.test", "8080"), 0);
    EXPECT_EQ(h.resolve_entries(), std::vector<std::string>{"updates.test:8080:127.0.0.2"});
    EXPECT_EQ(arr_count(h.transport->ipv4_addresses), 2u);
    EXPECT_EQ(scope.dns().asked, std::vector<std::string>{"updates.test/4"});

    // The same pair again changes nothing and asks nobody.
    ASSERT_EQ(h.resolve("updates.test", "8080"), 0);
    // A repeated host and port pair is recognised: the resolver is not called and the address list
    // is untouched.
    EXPECT_EQ(scope.dns().asked.size(), 1u);
    EXPECT_EQ(arr_count(h.transport->ipv4_addresses), 2u);

    // The next address makes libcurl forget the previous mapping first.
    ASSERT_EQ(http_use_next_address(h.transport, HTTP_HANDLE_DOWNLOAD), 0);
    // The removal entry "-host:port" comes before the new mapping, so libcurl drops the old one
    // first.
    EXPECT_EQ(h.resolve_entries(),
              (std::vector<std::string>{"-updates.test:8080", "updates.test:8080:127.0.0.3"}));
    ASSERT_EQ(http_use_next_address(h.transport, HTTP_HANDLE_DOWNLOAD), 0);
    // All three addresses have been used, so a third move finds none left.
    EXPECT_EQ(http_use_next_address(h.transport, HTTP_HANDLE_DOWNLOAD), UPD_ERR_NO_ADDRESS);

    // Another port is another pair: resolved again.
    ASSERT_EQ(h.resolve("updates.test", "8443"), 0);
    EXPECT_EQ(scope.dns().asked.size(), 2u);
    EXPECT_EQ(h.resolve_entries(),
              (std::vector<std::string>{"-updates.test:8080", "updates.test:8443:127.0.0.2"}));
}

// fake_resolve hands out 3, 2, 1, and the source returns 0, 1, 2. Each value modulo the growing
// count equals that count, so each address is appended. The order stays 3, 2, 1: 3 is pinned and
// 2, 1 are kept.
TEST(HttpResolve, ShufflesWithTheRandomSource) {
    FakeDnsScope scope;
    scope.dns().v4["s.test"] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};  // handed out reversed
    // The counter is static so that the lambda captures nothing and converts to HttpRandomFn.
    static int counter;
    counter = 0;
    // 0 % 1, 1 % 2, 2 % 3: every address is appended, keeping the resolver's order.
    HttpRandomFn previous = http_set_random([]() { return counter++; });
    Harness h;
    ASSERT_EQ(h.create(), 0);
    ASSERT_EQ(h.resolve("s.test", "80"), 0);
    EXPECT_EQ(h.resolve_entries(), std::vector<std::string>{"s.test:80:127.0.0.3"});
    EXPECT_STREQ(arr_str_get_cstr(h.transport->ipv4_addresses, 0), "127.0.0.2");
    EXPECT_STREQ(arr_str_get_cstr(h.transport->ipv4_addresses, 1), "127.0.0.1");
    // The earlier source, zero_random from the scope, is put back before the scope's destructor
    // restores its own.
    http_set_random(previous);
}

// In mixed mode the IPv6 address is pinned first and the IPv4 address follows it. In V4 mode only
// the IPv4 family is asked.
TEST(HttpResolve, Ipv6AddressesComeFirstOnlyInMixedMode) {
    FakeDnsScope scope;
    scope.dns().v4["dual.test"] = {"127.0.0.1"};
    scope.dns().v6["dual.test"] = {"::1"};
    {
        Harness h;
        ASSERT_EQ(h.create(HTTP_IP_V6_AND_V4), 0);
        ASSERT_EQ(h.resolve("dual.test", "80"), 0);
        // The entry's address part is the IPv6 literal without brackets, after the second colon.
        EXPECT_EQ(h.resolve_entries(), std::vector<std::string>{"dual.test:80:::1"});
        ASSERT_EQ(http_use_next_address(h.transport, HTTP_HANDLE_DOWNLOAD), 0);
        EXPECT_EQ(h.resolve_entries().back(), "dual.test:80:127.0.0.1");
    }
    scope.dns().asked.clear();
    {
        Harness h;
        ASSERT_EQ(h.create(HTTP_IP_V4), 0);
        ASSERT_EQ(h.resolve("dual.test", "80"), 0);
        EXPECT_EQ(h.resolve_entries(), std::vector<std::string>{"dual.test:80:127.0.0.1"});
        EXPECT_EQ(scope.dns().asked, std::vector<std::string>{"dual.test/4"});  // IPv4 only
    }
}

// A name found in neither family gives UPD_ERR_NO_ADDRESS. One MSG_RESOLVE report carries the host
// and a second argument, and no resolve entry is added.
TEST(HttpResolve, NameWithoutAddressIsReported) {
    FakeDnsScope scope;
    Harness h;
    ASSERT_EQ(h.create(HTTP_IP_V6_AND_V4), 0);
    EXPECT_EQ(h.resolve("nowhere.test", "80"), UPD_ERR_NO_ADDRESS);
    auto reports = h.with_id(MSG_RESOLVE.id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, UPD_ERR_NO_ADDRESS);
    ASSERT_EQ(reports[0].args.size(), 2u);
    EXPECT_EQ(reports[0].args[0], "nowhere.test");
    EXPECT_TRUE(h.resolve_entries().empty());
}

// Brackets are stripped and "::1" becomes resolved_host directly, with no lookup and no entry in
// the list.
TEST(HttpResolve, Ipv6LiteralWithOrWithoutBracketsNeedsNoResolveEntry) {
    // libcurl cannot parse a resolve entry whose host is an IPv6 literal;
    // the literal is its own address.
    for (const char *host : {"[::1]", "::1"}) {
        Harness h;
        ASSERT_EQ(h.create(HTTP_IP_V6_AND_V4), 0);
        ASSERT_EQ(h.resolve(host, "8443"), 0) << host;
        EXPECT_EQ(text_of(h.transport->resolved_host), "::1") << host;
        EXPECT_TRUE(h.resolve_entries().empty()) << host;
    }
}

// With no FakeDnsScope in force the system resolver answers, and the first IPv4 address for
// localhost is expected to be 127.0.0.1.
TEST(HttpResolve, SystemResolverFindsLocalhost) {
    Harness h;
    ASSERT_EQ(h.create(HTTP_IP_V4), 0);
    ASSERT_EQ(h.resolve("localhost", "80"), 0);
    EXPECT_EQ(h.resolve_entries(), std::vector<std::string>{"localhost:80:127.0.0.1"});
}

}  // namespace
