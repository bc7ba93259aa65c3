// The transfer dispatcher: kinds of source texts, the host split, and the one
// transport per dispatcher with the copying transports. The HTTP side runs
// against a real server in the integration tests.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/ShareCopy.h"
#include "updater/updatelib/ShareCopy_int.h"
#include "updater/updatelib/TransferDispatcher.h"
#include "updater/updatelib/TransferDispatcher_int.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace xfer_test;
using dvx_test::TempDir;

TEST(ClassifyTest, KindsOfSourceTexts) {
    struct Case {
        const char *text;
        int32_t kind;
    } cases[] = {
        {"https://updates.example/a.gz", URL_KIND_HTTPS},
        {"http://updates.example/a.gz", URL_KIND_HTTP},
        {"ftp://updates.example/a.gz", URL_KIND_FTP},
        // The session lower-cases schemes; written in capitals they are unknown.
        {"HTTPS://updates.example/a.gz", URL_KIND_NONE},
        {"Http://updates.example/a.gz", URL_KIND_NONE},
        {"C:\\updates\\a.gz", URL_KIND_LOCAL},
        {"C:/updates/a.gz", URL_KIND_LOCAL},
        {"z:\\", URL_KIND_LOCAL},
        {"/srv/updates/a.gz", URL_KIND_LOCAL},
        {"/", URL_KIND_LOCAL},
        {"//server/share", URL_KIND_LOCAL},
        {"\\\\server\\share\\a.gz", URL_KIND_SHARE},
        {"\\updates\\a.gz", URL_KIND_SHARE},
        {"\\", URL_KIND_SHARE},
        {"updates\\a.gz", URL_KIND_NONE},
        {"updates/a.gz", URL_KIND_NONE},
        {"a.gz", URL_KIND_NONE},
        {"sftp://updates.example/a.gz", URL_KIND_NONE},
        {"file:///srv/a.gz", URL_KIND_NONE},
        {"ab:\\updates", URL_KIND_NONE},  // the colon must stand at index 1
        {":\\updates", URL_KIND_NONE},
        {"", URL_KIND_NONE},
    };
    for (const Case &c : cases) {
        Str text(c.text);
        EXPECT_EQ(xfer_classify_url(text.s), c.kind) << c.text;
    }
}

TEST(HostSplitTest, LastColonAndDefaultPorts) {
    struct Case {
        const char *host;
        int32_t kind;
        const char *name, *port;
    } cases[] = {
        {"updates.example:8080", URL_KIND_HTTP, "updates.example", "8080"},
        {"updates.example:8080", URL_KIND_HTTPS, "updates.example", "8080"},
        {"updates.example", URL_KIND_HTTPS, "updates.example", "443"},
        {"updates.example", URL_KIND_HTTP, "updates.example", "80"},
        {"updates.example", URL_KIND_FTP, "updates.example", "21"},
        {"192.0.2.7:21", URL_KIND_FTP, "192.0.2.7", "21"},
        {"a:b:8443", URL_KIND_HTTPS, "a:b", "8443"},
        {"[2001:db8::1]:8443", URL_KIND_HTTPS, "[2001:db8::1]", "8443"},
        // A bracketed literal alone names no port.
        {"[2001:db8::1]", URL_KIND_HTTPS, "[2001:db8::1]", "443"},
        {"[::1]", URL_KIND_HTTP, "[::1]", "80"},
        {"updates.example:", URL_KIND_HTTP, "updates.example", "80"},
        {"updates.example", URL_KIND_SHARE, "updates.example", ""},
    };
    for (const Case &c : cases) {
        Str host(c.host), name, port;
        xfer_split_host(host.s, c.kind, &name.s, &port.s);
        EXPECT_EQ(name.text(), c.name) << c.host << " kind " << c.kind;
        EXPECT_EQ(port.text(), c.port) << c.host << " kind " << c.kind;
    }
}

std::vector<std::string> g_connects;
int recording_add(const char *name, const char *password, const char *user) {
    g_connects.push_back(std::string("+") + name);
    return sharecopy_system_connector.add_connection(name, password, user);
}
int recording_cancel(const char *name) {
    g_connects.push_back(std::string("-") + name);
    return sharecopy_system_connector.cancel_connection(name);
}
const ShareConnector kRecording = {
    .add_connection = recording_add,
    .cancel_connection = recording_cancel,
};

int g_resolves = 0;
int counting_resolve(HttpTransport *, int32_t, DynString, DynString) {
    ++g_resolves;
    return 0;
}

class DispatcherTest : public AprTest {
   protected:
    void SetUp() override {
        AprTest::SetUp();
        ASSERT_TRUE(shares_.ok());
        ASSERT_TRUE(out_.ok());
        share_root_.emplace(shares_.path());
        ASSERT_TRUE(shares_.write("srv/share/a.bin", "from the share"));
        ASSERT_TRUE(out_.write("local.bin", "from a directory"));
        g_connects.clear();
        g_resolves = 0;
        previous_connector_ = sharecopy_set_connector(&kRecording);
        previous_resolve_ = xfer_set_resolve_fn(counting_resolve);
        ASSERT_EQ(xfer_create(&d_, &config_.config, record_message, ProgressLog::fn, &progress_,
                              pool_, 1),
                  0);
    }
    void TearDown() override {
        if (d_ != nullptr) {
            EXPECT_EQ(xfer_destroy(&d_), 0);
        }
        sharecopy_set_connector(previous_connector_);
        xfer_set_resolve_fn(previous_resolve_);
        share_root_.reset();
        AprTest::TearDown();
    }
    // Downloads with no extra argument: the fourth parameter is passed as null and the flags
    // default to 0.
    int download(const std::string &source, const std::string &destination, uint32_t flags = 0) {
        Str s(source), dst(destination);
        return xfer_download(d_, s.s, dst.s, nullptr, flags);
    }
    std::string read(const std::string &path) {
        std::string got;
        EXPECT_TRUE(dvx_test::read_file(path, &got)) << path;
        return got;
    }
    // This is the backslashed share form of the file SetUp wrote at "srv/share/a.bin" under
    // shares_. The share transport connects to "\\srv" for it, as g_connects shows in the tests
    // below.
    std::string share_source() const { return "\\\\srv\\share\\a.bin"; }

    // shares_ holds the files that share paths read, and out_ holds local sources and every
    // destination.
    TempDir shares_;
    TempDir out_;
    ConfigHolder config_;
    ProgressLog progress_;
    TransferDispatcher *d_ = nullptr;
    const ShareConnector *previous_connector_ = nullptr;
    XferResolveFn previous_resolve_ = nullptr;
    std::optional<ShareRootScope> share_root_;
};

// A fresh dispatcher has no transport, no ops table and an empty host. It keeps the settings and
// progress pointers it was given, which the equality checks below compare by address.
TEST_F(DispatcherTest, StartsEmpty) {
    EXPECT_EQ(d_->transport, nullptr);
    EXPECT_EQ(d_->ops, nullptr);
    EXPECT_TRUE(dstr_is_empty(d_->current_host));
    EXPECT_EQ(d_->settings, &config_.config);
    EXPECT_EQ(d_->progress_data, &progress_);
    EXPECT_EQ(d_->ip_mode, 1);
}

// The first source fixes the transport: later sources of another kind go to
// the same one, which reads them as its own kind.
TEST_F(DispatcherTest, FirstLocalSourceMakesTheFileTransportForGood) {
    // The first source is a local path, so this download is the one that creates the file
    // transport.
    ASSERT_EQ(download(out_.file("local.bin"), out_.file("1")), 0);
    EXPECT_EQ(read(out_.file("1")), "from a directory");
    // Both pointers are kept here so the checks at the end can show that later calls never replace
    // the transport or its ops table.
    const TransportOps *ops = d_->ops;
    void *transport = d_->transport;
    ASSERT_NE(transport, nullptr);
    // The ops table that the first local download picked has no post entry.
    EXPECT_EQ(ops->post, nullptr);

    // A share path is opened as a file: no connection is made.
    ASSERT_EQ(download(share_source(), out_.file("2")), 0);
    EXPECT_EQ(read(out_.file("2")), "from the share");
    EXPECT_TRUE(g_connects.empty());

    // An HTTP URL cannot go through it: refused as a source of another kind
    // than the first, before any host step.
    Str host("updates.example:8080");
    // A host is set before the HTTP download on purpose. g_resolves staying at 0 below then shows
    // that the kind refusal comes before any resolve, even with a host available.
    xfer_set_host(d_, host.s);
    EXPECT_EQ(download("http://updates.example:8080/a.bin", out_.file("3")), UPD_ERR_URL_KIND);
    // There is exactly one message, and its first argument is the refused URL as given.
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].id, MSG_URL_KIND.id);
    EXPECT_EQ(g_messages[0].args.at(0), "http://updates.example:8080/a.bin");
    EXPECT_EQ(g_resolves, 0);
    EXPECT_EQ(d_->transport, transport);
    EXPECT_EQ(d_->ops, ops);
}

TEST_F(DispatcherTest, FirstShareSourceMakesTheShareTransportForGood) {
    // A share source comes first, so the share transport is made and connects once to the server
    // part "\\srv".
    ASSERT_EQ(download(share_source(), out_.file("1")), 0);
    EXPECT_EQ(read(out_.file("1")), "from the share");
    EXPECT_EQ(g_connects, (std::vector<std::string>{"+\\\\srv"}));
    // A local path reaches the share transport, which copies it without a server.
    ASSERT_EQ(download(out_.file("local.bin"), out_.file("2")), 0);
    EXPECT_EQ(read(out_.file("2")), "from a directory");
    EXPECT_EQ(g_connects, (std::vector<std::string>{"+\\\\srv", "-\\\\srv"}));
    // Each of the two successful copies reported exactly one progress block.
    EXPECT_EQ(progress_.blocks.size(), 2u);
    // In a drive path the share transport sees "C:\dir" as a server.
    std::string drive = "C:" + backslashed(out_.file("local.bin"));
    std::string server = drive.substr(0, drive.find('\\', 3));
    EXPECT_EQ(download(drive, out_.file("3")), UPD_ERR_SHARE_COPY);
    ASSERT_EQ(message_ids(), (std::vector<int32_t>{MSG_SHARE_CONNECT.id}));
    EXPECT_EQ(g_messages[0].args.at(0), server);
    // xfer_destroy nulls the caller's pointer, so TearDown skips its own destroy call.
    EXPECT_EQ(xfer_destroy(&d_), 0);
    EXPECT_EQ(d_, nullptr);
}

// None of these sources gets a transport, and all three fail with UPD_ERR_URL_KIND. The relative
// path has its own message id, while the capitalised scheme and the unknown scheme share the kind
// message. Every message carries level 4, the same error code and the context from config_.
TEST_F(DispatcherTest, SourceOfNoKnownKindIsRefusedWithoutATransport) {
    // A relative path is told as such: it must be absolute, whatever kind
    // the list's first server has.
    const std::pair<const char *, int32_t> sources[] = {
        {"relative/a.bin", MSG_URL_RELATIVE.id},
        {"HTTP://updates.example/a.bin", MSG_URL_KIND.id},
        {"gopher://x/a", MSG_URL_KIND.id}};
    for (const auto &[source, message] : sources) {
        g_messages.clear();
        EXPECT_EQ(download(source, out_.file("x")), UPD_ERR_URL_KIND) << source;
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0].id, message);
        EXPECT_EQ(g_messages[0].level, 4);
        EXPECT_EQ(g_messages[0].code, UPD_ERR_URL_KIND);
        EXPECT_EQ(g_messages[0].context, &config_.context);
    }
    // A refused source never creates a transport.
    EXPECT_EQ(d_->transport, nullptr);
    // The transport, once made, does not change the refusal.
    ASSERT_EQ(download(out_.file("local.bin"), out_.file("1")), 0);
    EXPECT_EQ(download("relative/a.bin", out_.file("x")), UPD_ERR_URL_KIND);
}

// The file transport is made first. An HTTPS post is then refused as UPD_ERR_URL_KIND with one
// kind message, and so is a share path. An empty body, an empty or null URL, or a null dispatcher
// are argument errors instead. g_resolves staying at 0 shows that none of these refusals reaches
// the host step.
TEST_F(DispatcherTest, PostNeedsAnHttpUrlAndATransportThatCanPost) {
    ASSERT_EQ(download(out_.file("local.bin"), out_.file("1")), 0);
    Str body("{}"), reply;
    g_messages.clear();
    EXPECT_EQ(xfer_post(d_, "https://keys.example/api", body.s, &reply.s), UPD_ERR_URL_KIND);
    EXPECT_EQ(message_ids(), (std::vector<int32_t>{MSG_URL_KIND.id}));
    EXPECT_EQ(xfer_post(d_, "\\\\srv\\share\\api", body.s, &reply.s), UPD_ERR_URL_KIND);
    Str empty;
    EXPECT_EQ(xfer_post(d_, "https://keys.example/api", empty.s, &reply.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_post(d_, "", body.s, &reply.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_post(d_, nullptr, body.s, &reply.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_post(nullptr, "https://keys.example/api", body.s, &reply.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(g_resolves, 0);
}

TEST_F(DispatcherTest, HostIsSharedSetOnlyWhenNotEmptyAndCleared) {
    Str host("updates.example:8080"), other("mirror.example"), empty;
    EXPECT_EQ(xfer_set_host(d_, host.s), 0);
    // xfer_set_host stores the caller's DynString pointer, not a copy. The caller's string must
    // therefore outlive its use by the dispatcher.
    EXPECT_EQ(d_->current_host, host.s);  // shared, not copied
    // An empty host is ignored, and the previous host stays in place, as the next check shows.
    EXPECT_EQ(xfer_set_host(d_, empty.s), 0);
    EXPECT_STREQ(dstr_cstr(d_->current_host), "updates.example:8080");
    EXPECT_EQ(xfer_set_host(d_, other.s), 0);
    EXPECT_STREQ(dstr_cstr(d_->current_host), "mirror.example");
    // After xfer_clear_host, current_host reads as empty.
    EXPECT_EQ(xfer_clear_host(d_), 0);
    EXPECT_TRUE(dstr_is_empty(d_->current_host));
    EXPECT_EQ(xfer_set_host(nullptr, host.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_clear_host(nullptr), UPD_ERR_ARGUMENT);
    // Without an HTTP transport the host step has nothing to do.
    EXPECT_EQ(xfer_set_host(d_, host.s), 0);
    EXPECT_EQ(xfer_apply_host(d_, URL_KIND_HTTP, 1), 0);
    EXPECT_EQ(g_resolves, 0);
}

// The dispatcher is created in a child pool of pool_, with no progress function and no progress
// data. Destroying that pool alone must cancel the share connection, so the release is tied to the
// pool's cleanup and not only to xfer_destroy.
TEST_F(DispatcherTest, DestroyingTheCreatorsPoolReleasesTheTransport) {
    apr_pool_t *parent = nullptr;
    ASSERT_EQ(apr_pool_create(&parent, pool_), APR_SUCCESS);
    TransferDispatcher *d = nullptr;
    ASSERT_EQ(xfer_create(&d, &config_.config, record_message, nullptr, nullptr, parent, 2), 0);
    Str s(share_source()), dst(out_.file("p")), host("x:1");
    xfer_set_host(d, host.s);
    ASSERT_EQ(xfer_download(d, s.s, dst.s, nullptr, 0), 0);
    // xfer_destroy is never called for d. The "-\\srv" entry that follows can only come from
    // destroying the pool.
    apr_pool_destroy(parent);
    EXPECT_EQ(g_connects, (std::vector<std::string>{"+\\\\srv", "-\\\\srv"}));
}

// A null out-pointer, null settings, a null dispatcher, an empty source or destination, and a
// pointer to a null dispatcher are all refused with UPD_ERR_ARGUMENT. No message is raised, and d_
// still has no transport afterwards.
TEST_F(DispatcherTest, MissingArguments) {
    TransferDispatcher *d = nullptr;
    EXPECT_EQ(xfer_create(nullptr, &config_.config, nullptr, nullptr, nullptr, pool_, 1),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_create(&d, nullptr, nullptr, nullptr, nullptr, pool_, 1), UPD_ERR_ARGUMENT);
    Str some("/x"), empty;
    EXPECT_EQ(xfer_download(nullptr, some.s, some.s, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_download(d_, empty.s, some.s, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_download(d_, some.s, empty.s, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_apply_host(nullptr, 1, 1), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_destroy(nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(xfer_destroy(&d), UPD_ERR_ARGUMENT);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(d_->transport, nullptr);
}

}  // namespace
