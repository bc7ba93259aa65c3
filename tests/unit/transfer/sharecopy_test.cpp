// The share transport over shares under DORVINAX_SHARE_ROOT: one connection
// per server, reconnection after failures, and the share-connect error.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/ShareCopy.h"
#include "updater/updatelib/ShareCopy_int.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace xfer_test;
using dvx_test::TempDir;
namespace fs = std::filesystem;

// Connection calls in order: "+name user password" or "-name"; the system
// connector still decides.
std::vector<std::string> g_calls;

// Records the call with "-" for a null user or password. It writes the user before the password,
// although the parameters come in the other order. The call is then passed to the system
// connector, so its result still decides success.
int recording_add(const char *name, const char *password, const char *user) {
    g_calls.push_back(std::string("+") + name + " " + (user ? user : "-") + " " +
                      (password ? password : "-"));
    return sharecopy_system_connector.add_connection(name, password, user);
}
// Records the name of each connection the transport drops, then forwards it to the system
// connector.
int recording_cancel(const char *name) {
    g_calls.push_back(std::string("-") + name);
    return sharecopy_system_connector.cancel_connection(name);
}
// Installed by the fixture, so every test sees the transport's connect and cancel calls in
// g_calls.
const ShareConnector kRecording = {
    .add_connection = recording_add,
    .cancel_connection = recording_cancel,
};

// Adds the two leading separators to a server path and gives it to backslashed; for example
// "srv/share/f.bin" yields the source written in the tests as "\\\\srv\\share\\f.bin".
std::string unc(const std::string &tail) {
    return backslashed("//" + tail);
}

// Fixture order matters. SetUp sets the share root and installs the recording connector before the
// transport is created. TearDown destroys the transport while the recorder is still installed, so
// its final cancel is recorded, then restores the connector and the share root.
class ShareCopyTest : public AprTest {
   protected:
    void SetUp() override {
        AprTest::SetUp();
        ASSERT_TRUE(shares_.ok());
        ASSERT_TRUE(out_.ok());
        // Held in an optional so TearDown can end the scope before AprTest's own teardown.
        share_root_.emplace(shares_.path());
        g_calls.clear();
        // The connector in place before the test, restored in TearDown.
        previous_ = sharecopy_set_connector(&kRecording);
        config_.config.buffer_size = 4096;
        ASSERT_EQ(sharecopy_create(&transport_, &config_.config, record_message, ProgressLog::fn,
                                   &progress_, pool_),
                  0);
    }
    void TearDown() override {
        // Skipped when the transport is null.
        if (transport_ != nullptr) {
            EXPECT_EQ(sharecopy_destroy(&transport_), 0);
        }
        sharecopy_set_connector(previous_);
        share_root_.reset();
        AprTest::TearDown();
    }
    // Copies without a size record, so no caller limit applies.
    int copy(const std::string &source, const std::string &destination) {
        Str s(source), d(destination);
        return sharecopy_copy(transport_, s.s, d.s, nullptr, 0);
    }
    std::string read(const std::string &path) {
        std::string got;
        EXPECT_TRUE(dvx_test::read_file(path, &got)) << path;
        return got;
    }

    TempDir shares_;
    TempDir out_;
    ConfigHolder config_;
    ProgressLog progress_;
    ShareTransport *transport_ = nullptr;
    const ShareConnector *previous_ = nullptr;
    std::optional<ShareRootScope> share_root_;
};

// The cases show how the server is found. It is the leading separators plus the first component,
// and '/' is accepted as a separator after the server. A path with no component after the first,
// such as "\\srv" or "\f.gz", gives an empty name, and so does a URL.
TEST(ShareServerNameTest, DerivedFromTheSource) {
    struct Case {
        const char *source, *server;
    } cases[] = {
        {"\\\\srv\\share\\dir\\f.gz", "\\\\srv"},
        {"\\\\srv\\share/dir/f.gz", "\\\\srv"},
        {"\\\\srv/share/f.gz", "\\\\srv"},
        {"\\dir\\f.gz", "\\dir"},
        {"\\f.gz", ""},
        {"\\\\srv", ""},
        {"\\", ""},
        {"http://host/f.gz", ""},
    };
    for (const Case &c : cases) {
        Str source(c.source);
        Str server;
        // The returned string is taken over by a Str so it can be read back as text.
        server.s = sharecopy_server_name(source.s);
        EXPECT_EQ(server.text(), c.server) << c.source;
    }
}

TEST_F(ShareCopyTest, CopiesFromTheShareWithProgress) {
    std::string data = pattern_data(10000, 7);
    ASSERT_TRUE(shares_.write("srv/share/dir/f.bin", data));
    ASSERT_EQ(copy(unc("srv/share/dir/f.bin"), out_.file("f.bin")), 0);
    EXPECT_EQ(read(out_.file("f.bin")), data);
    // 10000 bytes through a 4096-byte buffer: 4096 + 4096 + 1808.
    EXPECT_EQ(progress_.blocks, (std::vector<uint64_t>{4096, 4096, 1808}));
    EXPECT_TRUE(g_messages.empty());
    // With no user or password configured, both are recorded as "-".
    EXPECT_EQ(g_calls, (std::vector<std::string>{"+\\\\srv - -"}));
    EXPECT_EQ(list_dir(out_.path()), (std::vector<std::string>{"f.bin"}));
}

// Both copies from \\a reuse one connection. Switching to \\b drops \\a before connecting, and
// destroying the transport drops the last connection.
TEST_F(ShareCopyTest, OneConnectionPerServerAndReconnectOnChange) {
    dstr_assign_cstr(&config_.config.username, "updater");
    dstr_assign_cstr(&config_.config.password, "secret");
    ASSERT_TRUE(shares_.write("a/s/1.bin", "one"));
    ASSERT_TRUE(shares_.write("a/s/2.bin", "two"));
    ASSERT_TRUE(shares_.write("b/s/3.bin", "three"));
    EXPECT_EQ(copy(unc("a/s/1.bin"), out_.file("1")), 0);
    EXPECT_EQ(copy(unc("a/s/2.bin"), out_.file("2")), 0);
    EXPECT_EQ(copy(unc("b/s/3.bin"), out_.file("3")), 0);
    EXPECT_EQ(read(out_.file("3")), "three");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"+\\\\a updater secret", "-\\\\a",
                                                 "+\\\\b updater secret"}));
    EXPECT_EQ(sharecopy_destroy(&transport_), 0);
    EXPECT_EQ(g_calls.back(), "-\\\\b");
}

TEST_F(ShareCopyTest, RootedPathsConnectToTheirFirstDirectoryOrNotAtAll) {
    // "\dir\file" treats "\dir" as the server; "\file" needs no connection.
    TempDir local;
    ASSERT_TRUE(local.write("f.bin", "rooted"));
    std::string rooted = local.file("f.bin");
    for (char &c : rooted) {
        if (c == '/') c = '\\';
    }
    // For a path such as "\tmp\x\f.bin" this keeps "\tmp", the part treated as the server.
    std::string first_dir = rooted.substr(0, rooted.find('\\', 1));
    ASSERT_EQ(copy(rooted, out_.file("r.bin")), 0);
    EXPECT_EQ(read(out_.file("r.bin")), "rooted");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"+" + first_dir + " - -"}));

    // A source without a server drops the connection and makes none.
    g_calls.clear();
    // "\dvx-no-such-file.bin" has no server part. The previous connection is dropped, no new one
    // is made, and the failure is reported under message id 0 with the source as the first
    // argument.
    EXPECT_EQ(copy("\\dvx-no-such-file.bin", out_.file("t.bin")), UPD_ERR_SHARE_COPY);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"-" + first_dir}));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].id, 0);
    EXPECT_EQ(g_messages[0].args.at(0), "\\dvx-no-such-file.bin");
}

// Each case fails to connect and must report MSG_SHARE_CONNECT with the server name and a
// non-empty second argument. It must also write no progress and leave no output file.
TEST_F(ShareCopyTest, ConnectFailuresReportTheServerAndOpenNothing) {
    struct Case {
        const char *name;
        const char *root;  // NULL: unset
        std::string source;
    } cases[] = {
        {"share root unset", nullptr, unc("srv/share/f.bin")},
        {"share root empty", "", unc("srv/share/f.bin")},
        {"server missing", shares_.path().c_str(), unc("nosrv/share/f.bin")},
    };
    ASSERT_TRUE(shares_.write("srv/share/f.bin", "data"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        progress_.blocks.clear();
        // Overrides the share root that the fixture set, for this case only.
        if (c.root != nullptr) {
            setenv("DORVINAX_SHARE_ROOT", c.root, 1);
        } else {
            unsetenv("DORVINAX_SHARE_ROOT");
        }
        EXPECT_EQ(copy(c.source, out_.file("f.bin")), UPD_ERR_SHARE_COPY);
        ASSERT_EQ(g_messages.size(), 1u);
        const Message &m = g_messages[0];
        EXPECT_EQ(m.id, MSG_SHARE_CONNECT.id);
        EXPECT_EQ(m.level, 4);
        EXPECT_EQ(m.code, UPD_ERR_SHARE_COPY);
        ASSERT_EQ(m.args.size(), 2u);
        // The server is the text up to the first backslash at or after index 2, for example
        // "\\srv" from "\\srv\share\f.bin".
        EXPECT_EQ(m.args[0], c.source.substr(0, c.source.find('\\', 2)));
        EXPECT_FALSE(m.args[1].empty());
        EXPECT_TRUE(progress_.blocks.empty());
        EXPECT_TRUE(list_dir(out_.path()).empty());
    }
    // The failed name is forgotten: the next copy connects again and works.
    setenv("DORVINAX_SHARE_ROOT", shares_.path().c_str(), 1);
    g_calls.clear();
    EXPECT_EQ(copy(unc("srv/share/f.bin"), out_.file("f.bin")), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"+\\\\srv - -"}));
}

// Three copies in a row. A missing source fails with UPD_ERR_SHARE_COPY, and a destination under
// the regular file "plain" fails with UPD_ERR_DOWNLOAD_DIR. Each failure drops the connection, so
// every copy records its own connect.
TEST_F(ShareCopyTest, FailedCopyDisconnectsAndTheNextCopyConnectsAgain) {
    ASSERT_TRUE(shares_.write("srv/share/f.bin", "data"));
    ASSERT_TRUE(out_.write("plain", "a file"));
    EXPECT_EQ(copy(unc("srv/share/missing.bin"), out_.file("f.bin")), UPD_ERR_SHARE_COPY);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].id, 0);
    EXPECT_EQ(g_messages[0].code, UPD_ERR_SHARE_COPY);
    EXPECT_EQ(g_messages[0].args.at(0), unc("srv/share/missing.bin"));

    // The reported name is the destination here, not the source.
    EXPECT_EQ(copy(unc("srv/share/f.bin"), out_.file("plain/f.bin")), UPD_ERR_DOWNLOAD_DIR);
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[1].id, 0);
    EXPECT_EQ(g_messages[1].args.at(0), out_.file("plain/f.bin"));

    EXPECT_EQ(copy(unc("srv/share/f.bin"), out_.file("f.bin")), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"+\\\\srv - -", "-\\\\srv", "+\\\\srv - -",
                                                 "-\\\\srv", "+\\\\srv - -"}));
    // Neither failed copy left a file behind.
    EXPECT_EQ(list_dir(out_.path()), (std::vector<std::string>{"f.bin", "plain"}));
}

// Only a regular file on a share is a source: a directory or a device there
// is refused by name, unread, and the connection is dropped as after any
// failed copy.
TEST_F(ShareCopyTest, SourcesThatAreNoRegularFileAreRefused) {
    ASSERT_TRUE(dvx_test::make_dirs(shares_.file("srv/share/dir")));
    std::error_code ec;
    // A symbolic link to /dev/null puts a device at a share path.
    fs::create_symlink("/dev/null", shares_.file("srv/share/null"), ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char *name : {"dir", "null"}) {
        SCOPED_TRACE(name);
        g_messages.clear();
        g_calls.clear();
        const std::string source = unc("srv/share/") + name;
        EXPECT_EQ(copy(source, out_.file("f.bin")), UPD_ERR_SHARE_COPY);
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0].id, 464);
        EXPECT_EQ(g_messages[0].code, UPD_ERR_SHARE_COPY);
        EXPECT_EQ(g_messages[0].args, std::vector<std::string>{source});
        EXPECT_EQ(g_calls, (std::vector<std::string>{"+\\\\srv - -", "-\\\\srv"}));
        EXPECT_TRUE(list_dir(out_.path()).empty());
    }
}

// With stop_at set to 1 the copy ends with UPD_ERR_CANCELLED and no message, drops the connection
// and leaves no partial file.
TEST_F(ShareCopyTest, CancelDisconnectsAndLeavesNoFile) {
    ASSERT_TRUE(shares_.write("srv/share/f.bin", pattern_data(10000, 8)));
    progress_.stop_at = 1;
    EXPECT_EQ(copy(unc("srv/share/f.bin"), out_.file("f.bin")), UPD_ERR_CANCELLED);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"+\\\\srv - -", "-\\\\srv"}));
    EXPECT_TRUE(list_dir(out_.path()).empty());
}

// Each null transport, config or output pointer and each empty source or destination returns
// UPD_ERR_ARGUMENT. None of them reaches the connector or reports a message.
TEST_F(ShareCopyTest, MissingArguments) {
    ShareTransport *t = nullptr;
    EXPECT_EQ(sharecopy_create(nullptr, &config_.config, nullptr, nullptr, nullptr, pool_),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(sharecopy_create(&t, nullptr, nullptr, nullptr, nullptr, pool_), UPD_ERR_ARGUMENT);
    Str some("\\\\srv\\s\\f"), empty;
    EXPECT_EQ(sharecopy_copy(nullptr, some.s, some.s, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(sharecopy_copy(transport_, empty.s, some.s, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(sharecopy_copy(transport_, some.s, empty.s, nullptr, 0), UPD_ERR_ARGUMENT);
    EXPECT_EQ(sharecopy_disconnect(nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(sharecopy_destroy(nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(sharecopy_destroy(&t), UPD_ERR_ARGUMENT);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(g_messages.empty());
}

}  // namespace
