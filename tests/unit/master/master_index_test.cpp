// Reading a master index into the session's configuration: the key and value
// grammar, the three keys and what they replace, the server-list switch,
// variables in the information-file list, read failures, and names a server
// supplies that would leave their base directory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/namemap.h"
#include "tests/support/tempdir.h"
#include "tests/unit/session/session_support.h"
#include "updater/updatelib/UpdateMaster.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace session_test;
using dvx_test::TempDir;

// Fixture whose configured servers, information file and root differ from every value the indexes
// use, so each check can tell a replaced setting from a kept one.
class MasterIndexTest : public ::testing::Test {
   protected:
    void SetUp() override {
        library_.start();
        ASSERT_TRUE(work_.ok());
        settings_.set(&UpdateSettings::install_dir, work_.file("install"));
        settings_.set(&UpdateSettings::temp_dir, work_.file("tmp"));
        settings_.set(&UpdateSettings::cache_dir, work_.file("cache"));
        settings_.set(&UpdateSettings::internet_servers, "http://configured.test");
        settings_.set(&UpdateSettings::product_file, "product.idx");
        settings_.set(&UpdateSettings::product_info_file, "configured.info.gz");
        settings_.set(&UpdateSettings::product_root, "/configured");
        settings_.set(&UpdateSettings::master_file, "master.dat");
    }
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        library_.stop();
    }
    void create() { ASSERT_EQ(upd_session_create(&session_, &kCallbacks, &settings_.s), 0); }
    // Each call overwrites index.idx with the content and parses it into the current session.
    // *replaced reports whether the server list was replaced.
    int parse(const std::string &content, uint8_t *replaced) {
        EXPECT_TRUE(work_.write("index.idx", content));
        Str path(work_.file("index.idx"));
        return session_parse_master_index(session_, path.s, replaced);
    }
    std::string servers() const { return text(session_->config->internet_servers); }
    std::string info() const { return text(session_->config->product_info_file); }
    std::string root() const { return text(session_->config->product_root); }
    // root_path is the normalised form of the root: "./" steps are removed and backslashes become
    // slashes, so /upd/./root becomes /upd/root.
    std::string root_path() const { return text(session_->config->product_root_path); }

    LibraryScope library_;
    SeamScope seams_;
    TempDir work_;
    Settings settings_;
    UpdateSession *session_ = nullptr;
};

// Leading blanks, tabs and '=' before a key are skipped, and any run of them separates key from
// value. The value ends at the first blank, and words after it are ignored. Keys match by exact
// case, and a later line overrides an earlier one. Only an applied SERVERS line sets replaced.
// Comments, blank lines, unknown keys and an angle-bracketed line set nothing.
TEST_F(MasterIndexTest, LinesGiveKeysAndValuesByTheTokenRules) {
    struct Case {
        const char *content;
        const char *servers;
        const char *info;
        const char *root;
        const char *root_path;
        uint8_t replaced;
    } cases[] = {
        {"SERVERS = a,b\n", "a,b", "configured.info.gz", "/configured", "/configured", 1},
        {"SERVERS=a,b\r\n", "a,b", "configured.info.gz", "/configured", "/configured", 1},
        // A blank after the comma ends the value.
        {"SERVERS = a, b\n", "a,", "configured.info.gz", "/configured", "/configured", 1},
        {"  \t=SERVERS\t==  a,b  trailing words\n", "a,b", "configured.info.gz", "/configured",
         "/configured", 1},
        // Keys are compared with their case.
        {"servers = x\nServers=y\n", "http://configured.test", "configured.info.gz", "/configured",
         "/configured", 0},
        // An empty value replaces the list too.
        {"SERVERS=\n", "", "configured.info.gz", "/configured", "/configured", 1},
        // A bare key has the line end in it and names nothing.
        {"SERVERS\n", "http://configured.test", "configured.info.gz", "/configured", "/configured",
         0},
        {"SERVERS=a\nSERVERS=b\n", "b", "configured.info.gz", "/configured", "/configured", 1},
        {"PRODUCTINFO=x.info.gz,y.info.gz\nUPDATEROOT=/upd/./root\n", "http://configured.test",
         "x.info.gz,y.info.gz", "/upd/./root", "/upd/root", 0},
        {"# comment\n\nOTHER=1\n<0123456789abcdef0123456789abcdef>\n", "http://configured.test",
         "configured.info.gz", "/configured", "/configured", 0},
        {"UPDATEROOT=\\win\\root\n", "http://configured.test", "configured.info.gz", "\\win\\root",
         "/win/root", 0},
        // The last line needs no line feed.
        {"UPDATEROOT=/last", "http://configured.test", "configured.info.gz", "/last", "/last", 0},
    };
    // Each case gets its own session, so no value from an earlier case carries over.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        create();
        uint8_t replaced = 0;
        EXPECT_EQ(parse(c.content, &replaced), 0);
        EXPECT_EQ(servers(), c.servers);
        EXPECT_EQ(info(), c.info);
        EXPECT_EQ(root(), c.root);
        EXPECT_EQ(root_path(), c.root_path);
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_TRUE(g_host.messages.empty());
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

// The text of a line ends at a NUL byte; the line runs on to its line feed.
TEST_F(MasterIndexTest, NulByteEndsTheTextButNotTheLine) {
    using namespace std::string_literals;
    // In the second case the NUL hides "SERVERS=s1" on the same line, so only the next line's s2
    // applies. In the third case a leading NUL blanks the whole first line.
    struct Case {
        std::string content, servers, root;
    } cases[] = {
        {"UPDATEROOT=/a\0\nSERVERS=s1\n"s, "s1", "/a"},
        {"UPDATEROOT=/a\0SERVERS=s1\nSERVERS=s2\n"s, "s2", "/a"},
        {"\0SERVERS=s1\nUPDATEROOT=/b\n"s, "http://configured.test", "/b"},
        {"UPDATEROOT=/c\0"s, "http://configured.test", "/c"},
    };
    for (const Case &c : cases) {
        // PrintToString shows the NUL bytes, which would cut a plain C string in the trace.
        SCOPED_TRACE(testing::PrintToString(c.content));
        create();
        uint8_t replaced = 0;
        EXPECT_EQ(parse(c.content, &replaced), 0);
        EXPECT_EQ(servers(), c.servers);
        EXPECT_EQ(root(), c.root);
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(MasterIndexTest, IgnoredServerListKeepsTheConfiguredServers) {
    // SERVERS is ignored and replaced stays 0, while PRODUCTINFO on the next line still applies.
    settings_.s.ignore_server_list = 1;
    create();
    uint8_t replaced = 0;
    ASSERT_EQ(parse("SERVERS=http://other.test\nPRODUCTINFO=p.info.gz\n", &replaced), 0);
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(servers(), "http://configured.test");
    EXPECT_EQ(info(), "p.info.gz");
}

TEST_F(MasterIndexTest, InformationFileListTakesTheUserVariables) {
    create();
    Str name("LANG"), value("en");
    // Adds LANG=en to the session's variables, which %LANG% in the PRODUCTINFO list is replaced
    // from.
    ASSERT_EQ(map_set(session_->config->variables, name.s, value.s, false, false), 0);
    uint8_t replaced = 0;
    ASSERT_EQ(parse("PRODUCTINFO=base.info.gz,%LANG%/lang.info.gz\n", &replaced), 0);
    EXPECT_EQ(info(), "base.info.gz,en/lang.info.gz");
    // A reference the map lacks ends the replacement without a report.
    ASSERT_EQ(parse("PRODUCTINFO=%LANG%/a.info.gz,%NOPE%/b.info.gz\n", &replaced), 0);
    // The reference before %NOPE% is expanded; %NOPE% and everything after it stay as written.
    EXPECT_EQ(info(), "en/a.info.gz,%NOPE%/b.info.gz");
    EXPECT_TRUE(g_host.messages.empty());
}

TEST_F(MasterIndexTest, LongLinesAreReadWhole) {
    create();
    struct Case {
        std::string content;
        std::string servers;
        std::string info;
    };
    // Lines of 5000 bytes: a tail taken for a line of its own would set keys.
    std::string pad(5000, 'x');
    const Case cases[] = {
        {"OTHER=" + pad + "SERVERS=split.test\n", "http://configured.test", "configured.info.gz"},
        {"OTHER=" + pad + " SERVERS=split.test\nPRODUCTINFO=b.info.gz\n", "http://configured.test",
         "b.info.gz"},
        {"PRODUCTINFO=" + pad + "\nSERVERS=after.test\n", "after.test", pad},
        // The last line needs no line feed, however long it is.
        {"SERVERS=first.test\nPRODUCTINFO=" + pad, "first.test", pad},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20));
        // The previous case's session is destroyed here, not at the end of the loop, so the last
        // one is left for TearDown.
        if (session_ != nullptr) {
            ASSERT_EQ(upd_session_destroy(&session_), 0);
        }
        create();
        uint8_t replaced = 0;
        ASSERT_EQ(parse(c.content, &replaced), 0);
        EXPECT_EQ(servers(), c.servers);
        EXPECT_EQ(info(), c.info);
        // replaced must be set exactly when the server list differs from the configured one.
        EXPECT_EQ(replaced, c.servers != "http://configured.test");
    }
}

TEST_F(MasterIndexTest, UnreadableIndexFailsWith533) {
    create();
    Str missing(work_.file("absent.idx"));
    uint8_t replaced = 0;
    EXPECT_EQ(session_parse_master_index(session_, missing.s, &replaced), UPD_ERR_INDEX);
    // Two reports: MSG_OPEN_FAILED with the path and a second, unchecked argument, then
    // MSG_INDEX_READ. Both carry UPD_ERR_INDEX.
    ASSERT_EQ(g_host.messages.size(), 2u);
    EXPECT_EQ(g_host.messages[0].id, MSG_OPEN_FAILED.id);
    EXPECT_EQ(g_host.messages[0].code, UPD_ERR_INDEX);
    EXPECT_EQ(g_host.messages[0].level, REPORT_ERROR);
    ASSERT_EQ(g_host.messages[0].args.size(), 2u);
    EXPECT_EQ(g_host.messages[0].args[0], work_.file("absent.idx"));
    EXPECT_EQ(g_host.messages[1].id, MSG_INDEX_READ.id);
    EXPECT_EQ(g_host.messages[1].code, UPD_ERR_INDEX);

    // A directory opens but cannot be read: only message 38.
    g_host.messages.clear();
    // A directory in place of the index file.
    ASSERT_TRUE(dvx_test::make_dirs(work_.file("dir.idx")));
    Str dir(work_.file("dir.idx"));
    EXPECT_EQ(session_parse_master_index(session_, dir.s, &replaced), UPD_ERR_INDEX);
    ASSERT_EQ(g_host.messages.size(), 1u);
    EXPECT_EQ(g_host.messages[0].id, MSG_INDEX_READ.id);
    EXPECT_EQ(replaced, 0);
}

// Each index sets valid SERVERS and UPDATEROOT lines before the bad line. The refusal must
// therefore discard lines already read from the same index, and the configuration and replaced
// stay as they were.
TEST_F(MasterIndexTest, NamesLeavingTheirBaseRefuseTheWholeIndex) {
    struct Case {
        const char *line;
        const char *reported;  // argument of message 309, or "" for none
    } cases[] = {
        {"PRODUCTINFO=../up.info.gz", "../up.info.gz"},
        {"PRODUCTINFO=ok.info.gz,sub/../../x.info.gz", "sub/../../x.info.gz"},
        {"PRODUCTINFO=..\\win.info.gz", "..\\win.info.gz"},
        {"PRODUCTINFO=C:\\abs.info.gz", "C:\\abs.info.gz"},
        {"PRODUCTINFO=\\\\host\\share\\a.info.gz", "\\\\host\\share\\a.info.gz"},
        {"PRODUCTINFO=", ""},
        {"PRODUCTINFO=,,,", ""},
        {"UPDATEROOT=../outside", "../outside"},
        {"UPDATEROOT=/a/../../b", "/a/../../b"},
        {"UPDATEROOT=D:\\root", "D:\\root"},
        {"UPDATEROOT=", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        create();
        g_host.messages.clear();
        uint8_t replaced = 0;
        std::string content =
            std::string("SERVERS=http://evil.test\nUPDATEROOT=/fine\n") + c.line + "\n";
        EXPECT_EQ(parse(content, &replaced), UPD_ERR_INDEX);
        // Nothing of a refused index reaches the configuration.
        EXPECT_EQ(replaced, 0);
        EXPECT_EQ(servers(), "http://configured.test");
        EXPECT_EQ(info(), "configured.info.gz");
        EXPECT_EQ(root(), "/configured");
        EXPECT_EQ(root_path(), "/configured");
        std::vector<Message> unsafe = g_host.with_id(MSG_UNSAFE_PATH.id);
        // Only the offending entry is named; an accepted entry earlier in the same list
        // (ok.info.gz) is not. Empty values, and lists of nothing but commas, are refused without
        // MSG_UNSAFE_PATH.
        if (*c.reported != '\0') {
            ASSERT_EQ(unsafe.size(), 1u);
            EXPECT_EQ(unsafe[0].args, std::vector<std::string>{c.reported});
            EXPECT_EQ(unsafe[0].code, UPD_ERR_INDEX);
        } else {
            EXPECT_TRUE(unsafe.empty());
        }
        // Exactly one MSG_INDEX_READ, and it is the last report.
        ASSERT_EQ(g_host.with_id(MSG_INDEX_READ.id).size(), 1u);
        EXPECT_EQ(g_host.messages.back().id, MSG_INDEX_READ.id);
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(MasterIndexTest, ServerRootedNamesAreAccepted) {
    create();
    uint8_t replaced = 0;
    // Names rooted at the server, such as /top.info.gz, are accepted, and so is a root of "/".
    ASSERT_EQ(parse("PRODUCTINFO=/top.info.gz sub\\win.info.gz\nUPDATEROOT=/\n", &replaced), 0);
    EXPECT_EQ(info(), "/top.info.gz");  // the value ends at the blank
    EXPECT_EQ(root_path(), "/");
}

// Reuses the master-index fixture and its settings.
class TempRenameTest : public MasterIndexTest {};

// Mirror mode with temporary names and renaming on: the path is rewritten in place with tmp_
// before the file name, in the same directory.
TEST_F(TempRenameTest, MirrorComparisonWithTemporaryNamesGetsTmpPrefix) {
    settings_.s.install_mode = 0;
    settings_.s.direct_file_names = 0;
    settings_.s.temp_rename = 1;
    create();
    ASSERT_NE(session_->temp_renames, nullptr);
    Str path(work_.file("tmp/sub/product.idx"));
    EXPECT_EQ(session_add_temp_rename(session_, &path.s), 0);
    EXPECT_EQ(path.str(), work_.file("tmp/sub/tmp_product.idx"));
    Str final_path(work_.file("tmp/sub/product.idx"));
    NameValuePair *pair = nullptr;
    // The map is keyed by the original path and holds the temporary one.
    ASSERT_EQ(map_find(session_->temp_renames, final_path.s, &pair), 0);
    EXPECT_EQ(text(pair->value), work_.file("tmp/sub/tmp_product.idx"));
}

// Each row turns off one condition of the renaming combination: mirror mode, indirect names,
// temp_rename, or version_check. Each row must leave the path as given. Every row sets all four
// fields because settings_ persists across iterations.
TEST_F(TempRenameTest, EveryOtherSettingLeavesThePath) {
    struct Case {
        uint8_t install_mode, direct, temp_rename, version_check;
    } cases[] = {{1, 0, 1, 1}, {0, 1, 1, 1}, {0, 0, 0, 1}, {0, 0, 1, 0}};
    for (const Case &c : cases) {
        settings_.s.install_mode = c.install_mode;
        settings_.s.direct_file_names = c.direct;
        settings_.s.temp_rename = c.temp_rename;
        settings_.s.version_check = c.version_check;
        create();
        Str path(work_.file("tmp/product.idx"));
        EXPECT_EQ(session_add_temp_rename(session_, &path.s), 0);
        EXPECT_EQ(path.str(), work_.file("tmp/product.idx"));
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

}  // namespace
