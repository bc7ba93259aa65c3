// The master-file step and the master index against real sources: two HTTP
// servers on 127.0.0.1, or two local directories. Master files and indexes
// carry checksum lines computed at run time. Covers the up-to-date test,
// check-only mode, bad and missing checksum lines, the index keys, the
// server-list switch, a product file that lists information files, hostile
// names in an index, and saving the files into place for the next run.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/infofiles/infofiles_support.h"
#include "tests/unit/master/master_support.h"
#include "tests/unit/session/session_support.h"
#include "updater/updatelib/UpdateMaster.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx_test::file_or_missing;
using namespace session_test;
using namespace master_test;
using dvx_test::TempDir;
using infofiles_test::Source;

// Runs the master-file and master-index step twice: once against two HTTP servers (parameter true)
// and once against two local directories (parameter false). SetUp fixes the settings: server
// choice "first" over the list a_, b_; the master file at master.dat; the index at
// idx/product.idx; and marker values for the product info file and root. Tests publish content
// with checksum lines, create a session and call session_fetch_master_index. They then read back
// session flags, config fields through pointers to members, and the files left in tmp/ and
// install/. The request logs of the sources are checked only in the HTTP run; the host's recorded
// messages and selections are checked in both.
class SessionMasterTest : public ::testing::TestWithParam<bool> {
   protected:
    void SetUp() override {
        // The library is started before any source or session exists and stopped in TearDown after
        // the last session is destroyed.
        library_.start();
        ASSERT_TRUE(work_.ok());
        // Both sources live inside work_, so it must exist first.
        a_ = std::make_unique<Source>(GetParam(), work_, "srvA");
        b_ = std::make_unique<Source>(GetParam(), work_, "srvB");
        ASSERT_TRUE(a_->ok() && b_->ok());
        // The sources are named as written; the transport finds 127.0.0.1 itself.
        settings_.s.dns_resolve = 0;
        settings_.s.connect_timeout = 10;
        settings_.s.receive_timeout = 10;
        // Choice "first" makes a_ the first server tried, so tests that publish only on b_
        // exercise the move to the next server.
        settings_.s.internet_server_choice = SESSION_CHOICE_FIRST;
        settings_.set(&UpdateSettings::install_dir, work_.file("install"));
        settings_.set(&UpdateSettings::temp_dir, work_.file("tmp"));
        settings_.set(&UpdateSettings::cache_dir, work_.file("cache"));
        settings_.set(&UpdateSettings::master_file, "master.dat");
        settings_.set(&UpdateSettings::product_file, "idx/product.idx");
        // These marker values stay in the config unless an accepted index replaces them, which is
        // how tests tell whether an index was applied.
        settings_.set(&UpdateSettings::product_info_file, "configured.info.gz");
        settings_.set(&UpdateSettings::product_root, "/configured");
        // Order a_ then b_.
        servers(a_->base() + "," + b_->base());
    }
    void TearDown() override {
        if (session_ != nullptr) {
            // Only a session still held at the end is destroyed here; tests that end a session
            // early do so themselves.
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        library_.stop();
    }
    void servers(const std::string &list) {
        settings_.set(&UpdateSettings::internet_servers, list);
    }
    void create() { ASSERT_EQ(upd_session_create(&session_, &kCallbacks, &settings_.s), 0); }
    // Both files get a checksum line over their content, at the paths the settings name.
    void publish(const Source &source, const std::string &master, const std::string &index) {
        ASSERT_TRUE(source.put("master.dat", with_md5_line(master)));
        ASSERT_TRUE(source.put("idx/product.idx", with_md5_line(index)));
    }
    std::string selected() const { return text(session_->selected_server); }
    // For example, config(&UpdateConfig::product_root) gives the session config's root as a
    // std::string.
    std::string config(DynString UpdateConfig::*field) const {
        return text(session_->config->*field);
    }
    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const Message &m : g_host.messages) out.push_back(m.id);
        return out;
    }
    // Only true for the HTTP instantiation, which is the only one whose request logs the tests
    // read.
    bool http() const { return GetParam(); }

    LibraryScope library_;
    SeamScope seams_;
    TempDir work_;
    Settings settings_;
    std::unique_ptr<Source> a_;
    std::unique_ptr<Source> b_;
    UpdateSession *session_ = nullptr;
};

TEST_P(SessionMasterTest, UnchangedMasterFileEndsTheCheckUpToDate) {
    // The served master file is byte for byte the same as the local copy written next, so the
    // comparison finds no change.
    publish(*a_, "release 7\n", "PRODUCTINFO=new.info.gz\n");
    ASSERT_TRUE(
        dvx_test::write_file(work_.file("install/master.dat"), with_md5_line("release 7\n")));
    create();
    // UPD_STOP_EARLY ends the step before the index: up_to_date is set, and the configured product
    // info file is left as it was.
    EXPECT_EQ(session_fetch_master_index(session_), UPD_STOP_EARLY);
    EXPECT_EQ(session_->up_to_date, 1);
    EXPECT_EQ(session_->master_compared, 1);
    EXPECT_EQ(selected(), a_->base());
    // Nothing but the master file was fetched.
    EXPECT_EQ(file_or_missing(work_.file("tmp/idx/product.idx")), "<missing>");
    if (http()) {
        EXPECT_EQ(a_->requested(), std::vector<std::string>{"/base/master.dat"});
    }
    EXPECT_EQ(config(&UpdateConfig::product_info_file), "configured.info.gz");
    EXPECT_TRUE(g_host.messages.empty());
}

TEST_P(SessionMasterTest, ChangedMasterFileGoesOnToTheIndex) {
    // A two-entry PRODUCTINFO list and an UPDATEROOT, both taken into the config.
    publish(*a_, "release 8\n", "PRODUCTINFO=p/new.info.gz,p/more.info.gz\nUPDATEROOT=/p\n");
    std::string old_copy = with_md5_line("release 7\n");
    ASSERT_TRUE(dvx_test::write_file(work_.file("install/master.dat"), old_copy));
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    EXPECT_EQ(session_->up_to_date, 0);
    EXPECT_EQ(session_->master_compared, 1);
    EXPECT_EQ(config(&UpdateConfig::product_info_file), "p/new.info.gz,p/more.info.gz");
    EXPECT_EQ(config(&UpdateConfig::product_root), "/p");
    EXPECT_EQ(config(&UpdateConfig::product_root_path), "/p");
    EXPECT_EQ(selected(), a_->base());
    // The local copy is replaced only when the check saves the files.
    EXPECT_EQ(file_or_missing(work_.file("install/master.dat")), old_copy);
    // The fresh download waits in tmp/ beside the unchanged install copy.
    EXPECT_EQ(file_or_missing(work_.file("tmp/master.dat")), with_md5_line("release 8\n"));
    if (http()) {
        EXPECT_EQ(a_->requested(),
                  (std::vector<std::string>{"/base/master.dat", "/base/idx/product.idx"}));
    }
    // Both downloads went through the host's file callbacks without an element.
    EXPECT_EQ(g_host.count('b'), 2u);
    EXPECT_EQ(g_host.count('e'), 2u);
    EXPECT_EQ(session_->progress.file_element, nullptr);
}

TEST_P(SessionMasterTest, CheckOnlyReportsAnUpdateAndLeavesTheLocalCopy) {
    publish(*a_, "release 8\n", "PRODUCTINFO=new.info.gz\n");
    // In check-only mode a changed master file stops the step early, with up_to_date 0, whether or
    // not a local copy exists.
    settings_.s.check_only = 1;
    for (bool with_copy : {true, false}) {
        SCOPED_TRACE(with_copy);
        std::string old_copy = with_md5_line("release 7\n");
        if (with_copy) {
            ASSERT_TRUE(dvx_test::write_file(work_.file("install/master.dat"), old_copy));
        }
        create();
        EXPECT_EQ(session_fetch_master_index(session_), UPD_STOP_EARLY);
        EXPECT_EQ(session_->up_to_date, 0);
        EXPECT_EQ(session_->master_compared, 1);
        // The local copy is never written in check-only mode: it is kept when present and stays
        // missing when absent.
        EXPECT_EQ(file_or_missing(work_.file("install/master.dat")),
                  with_copy ? old_copy : "<missing>");
        EXPECT_EQ(file_or_missing(work_.file("tmp/idx/product.idx")), "<missing>");
        EXPECT_EQ(config(&UpdateConfig::product_info_file), "configured.info.gz");
        ASSERT_EQ(upd_session_destroy(&session_), 0);
        // Removing install/ makes the second pass start without a local copy.
        ASSERT_TRUE(dvx_test::remove_tree(work_.file("install")));
    }
}

TEST_P(SessionMasterTest, LocalCopyNamingTheDownloadCountsAsDifferent) {
    publish(*a_, "release 8\n", "PRODUCTINFO=new.info.gz\n");
    // The local master file is the very path the download writes to, tmp/master.dat; the
    // comparison still reports a difference.
    settings_.set(&UpdateSettings::local_master_file, work_.file("tmp/master.dat"));
    settings_.s.check_only = 1;
    create();
    EXPECT_EQ(session_fetch_master_index(session_), UPD_STOP_EARLY);
    EXPECT_EQ(session_->up_to_date, 0);
}

TEST_P(SessionMasterTest, BadOrMissingChecksumLineMovesToTheNextServer) {
    // A checksum line that is there and disagrees is reported as such; one
    // that is missing or unusable as no usable record.
    struct Case {
        const char *what;
        std::string master_a;
        int32_t id;
    } cases[] = {
        {"bad md5", "release 8\n<00000000000000000000000000000000>\n", MSG_DOWNLOAD_CHECKSUM.id},
        // The SHA-256 line of other content.
        {"bad sha256", "release 9\n" + with_sha256_line("release 8\n").substr(10),
         MSG_DOWNLOAD_CHECKSUM.id},
        {"no line", "release 8\n", MSG_NO_CHECKSUM_RECORD.id},
        {"wrong type",
         "release 8\n<CHECKSUM type=\"FILE\" algorithm=\"MD5\" value=\"" +
             dvx_test::hex_digest("release 8\n", EVP_md5()) + "\"/>\n",
         MSG_NO_CHECKSUM_RECORD.id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Host per case, so the message counts below cover this case alone.
        g_host = Host{};
        // b_ always serves good files, so every case ends on b_ after a_ is refused.
        publish(*b_, "release 8\n", "PRODUCTINFO=b.info.gz\n");
        ASSERT_TRUE(a_->put("master.dat", c.master_a));
        create();
        ASSERT_EQ(session_fetch_master_index(session_), 0);
        EXPECT_EQ(selected(), b_->base());
        EXPECT_EQ(config(&UpdateConfig::product_info_file), "b.info.gz");
        // The host is told of both selections, a_ first.
        EXPECT_EQ(g_host.servers, (std::vector<std::string>{a_->base(), b_->base()}));
        std::vector<Message> bad = g_host.with_id(c.id);
        ASSERT_EQ(bad.size(), 1u);
        // Each refusal gives exactly one of the two messages, never both.
        EXPECT_EQ(g_host.with_id(MSG_NO_CHECKSUM_RECORD.id).size() +
                      g_host.with_id(MSG_DOWNLOAD_CHECKSUM.id).size(),
                  1u);
        EXPECT_EQ(bad[0].code, UPD_ERR_CHECKSUM);
        // The message names the downloaded copy in tmp/.
        EXPECT_EQ(bad[0].args, std::vector<std::string>{work_.file("tmp/master.dat")});
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

// a_ has no files at all; a missing file moves on without any checksum message.
TEST_P(SessionMasterTest, MasterFileMissingOnAServerMovesOn) {
    publish(*b_, "release 8\n", "PRODUCTINFO=b.info.gz\n");
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    EXPECT_EQ(selected(), b_->base());
    EXPECT_EQ(session_->master_compared, 1);
    // A missing file is not reported as a file without a checksum record.
    EXPECT_TRUE(g_host.with_id(MSG_NO_CHECKSUM_RECORD.id).empty());
}

TEST_P(SessionMasterTest, BadIndexMovesOnWithoutRepeatingTheMasterFile) {
    publish(*a_, "release 8\n", "PRODUCTINFO=a.info.gz\n");
    ASSERT_TRUE(
        a_->put("idx/product.idx", "PRODUCTINFO=a.info.gz\n<" + std::string(32, '0') + ">\n"));
    publish(*b_, "release 8\n", "PRODUCTINFO=b.info.gz\n");
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    EXPECT_EQ(selected(), b_->base());
    EXPECT_EQ(config(&UpdateConfig::product_info_file), "b.info.gz");
    std::vector<Message> bad = g_host.with_id(MSG_DOWNLOAD_CHECKSUM.id);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].args, std::vector<std::string>{work_.file("tmp/idx/product.idx")});
    if (http()) {
        // On b_ only the index is fetched; the master file already accepted from a_ is not
        // downloaded again.
        EXPECT_EQ(b_->requested(), std::vector<std::string>{"/base/idx/product.idx"});
    }
}

TEST_P(SessionMasterTest, NoServerWithAGoodMasterFileEndsWith537) {
    // A single server whose master file has no checksum line: no server is left.
    servers(a_->base());
    ASSERT_TRUE(a_->put("master.dat", "release 8\n"));
    create();
    EXPECT_EQ(session_fetch_master_index(session_), UPD_ERR_NO_SERVER);
    // Exactly two messages, in this order: the missing record, then no server.
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_NO_CHECKSUM_RECORD.id, MSG_NO_SERVER.id}));
    // The comparison never ran, because no master file was accepted.
    EXPECT_EQ(session_->master_compared, 0);
}

TEST_P(SessionMasterTest, IndexFormsVerifyAlike) {
    // CRLF line ends. The three files are: this text with an MD5 line, the same text with a
    // SHA-256 line, and an LF-only copy with an MD5 line. All must give the same config.
    const std::string index = "PRODUCTINFO=x.info.gz\r\nUPDATEROOT=/x\r\n";
    for (const std::string &file : {with_md5_line(index), with_sha256_line(index),
                                    with_md5_line("PRODUCTINFO=x.info.gz\nUPDATEROOT=/x\n")}) {
        // The master file also uses CRLF, with a SHA-256 line.
        ASSERT_TRUE(a_->put("master.dat", with_sha256_line("release 8\r\n")));
        ASSERT_TRUE(a_->put("idx/product.idx", file));
        create();
        ASSERT_EQ(session_fetch_master_index(session_), 0) << file;
        EXPECT_EQ(config(&UpdateConfig::product_info_file), "x.info.gz");
        EXPECT_EQ(config(&UpdateConfig::product_root_path), "/x");
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_P(SessionMasterTest, IndexServerListIsDrawnAtRandom) {
    // Choice "first" is configured; the random source answers 1 = the second entry.
    g_random_values = {1};
    publish(*a_, "release 8\n",
            "SERVERS=" + work_.file("nowhere") + "," + b_->base() + "\nPRODUCTINFO=n.info.gz\n");
    settings_.set(&UpdateSettings::peak_servers, "/peak/one");
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    // The config keeps the new list exactly as the index gave it.
    EXPECT_EQ(config(&UpdateConfig::internet_servers), work_.file("nowhere") + "," + b_->base());
    EXPECT_EQ(selected(), b_->base());
    // The rest of the new list stays for later selections, then the peak list.
    ASSERT_EQ(arr_count(session_->servers), 1u);
    EXPECT_EQ(std::string(arr_str_get_cstr(session_->servers, 0)), work_.file("nowhere"));
    EXPECT_EQ(text(session_->peak_list), "/peak/one");
    // The host is told of a_ from the first list, then b_ drawn from the index's list.
    EXPECT_EQ(g_host.servers, (std::vector<std::string>{a_->base(), b_->base()}));
}

// A NUL byte ends the text of its line, not the line: the next line is
// still read as a line of its own.
TEST_P(SessionMasterTest, NulByteEndsTheLineText) {
    // With one entry in the new list, draw 0 picks b_.
    g_random_values = {0};
    // The explicit lengths keep the NUL bytes: 33 counts "UPDATEROOT=/a", the NUL, " swallowed",
    // the newline and "SERVERS=", and 24 covers the newline, "PRODUCTINFO=n.info.gz", the NUL and
    // the final newline.
    publish(*a_, "release 8\n",
            std::string("UPDATEROOT=/a\0 swallowed\nSERVERS=", 33) + b_->base() +
                std::string("\nPRODUCTINFO=n.info.gz\0\n", 24));
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    // " swallowed" after the NUL is dropped from the root's text.
    EXPECT_EQ(config(&UpdateConfig::product_root), "/a");
    EXPECT_EQ(config(&UpdateConfig::internet_servers), b_->base());
    EXPECT_EQ(config(&UpdateConfig::product_info_file), "n.info.gz");
    EXPECT_EQ(selected(), b_->base());
}

TEST_P(SessionMasterTest, IgnoredServerListKeepsTheSelectedServer) {
    publish(*a_, "release 8\n", "SERVERS=" + b_->base() + "\nPRODUCTINFO=n.info.gz\n");
    // The index's SERVERS line is read but not used: the configured list and a_ stay, and only one
    // selection reaches the host.
    settings_.s.ignore_server_list = 1;
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    EXPECT_EQ(selected(), a_->base());
    EXPECT_EQ(config(&UpdateConfig::internet_servers), a_->base() + "," + b_->base());
    EXPECT_EQ(config(&UpdateConfig::product_info_file), "n.info.gz");
    EXPECT_EQ(g_host.servers.size(), 1u);
}

TEST_P(SessionMasterTest, ProductFileListingInformationFilesNeedsNoIndex) {
    ASSERT_TRUE(a_->put("master.dat", with_md5_line("release 8\n")));
    // The product file names information files rather than an index, so no index is fetched and
    // the list is used as written, spaces included.
    settings_.set(&UpdateSettings::product_file, "a.info.gz, b.info.gz");
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    EXPECT_EQ(config(&UpdateConfig::product_info_file), "a.info.gz, b.info.gz");
    // With no index, the product root falls back to "/" instead of the configured "/configured".
    EXPECT_EQ(config(&UpdateConfig::product_root), "/");
    EXPECT_EQ(config(&UpdateConfig::product_root_path), "/");
    if (http()) {
        EXPECT_EQ(a_->requested(), std::vector<std::string>{"/base/master.dat"});
    }
}

TEST_P(SessionMasterTest, ProductFileNamingTwoIndexesFails) {
    ASSERT_TRUE(a_->put("master.dat", with_md5_line("release 8\n")));
    // Two index names separated by a space are refused as bad settings before anything else
    // happens.
    settings_.set(&UpdateSettings::product_file, "one.idx two.idx");
    create();
    EXPECT_EQ(session_fetch_master_index(session_), UPD_ERR_INTERNET_SETTINGS);
    // Exactly one message, an error carrying the same code the step returns.
    ASSERT_EQ(ids(), std::vector<int32_t>{MSG_INTERNET_SETTINGS.id});
    EXPECT_EQ(g_host.messages[0].code, UPD_ERR_INTERNET_SETTINGS);
    EXPECT_EQ(g_host.messages[0].level, REPORT_ERROR);
}

TEST_P(SessionMasterTest, HostileIndexIsRefusedAndTheNextServerServes) {
    // The PRODUCTINFO entry climbs two levels out, so the whole index is refused, including its
    // SERVERS and UPDATEROOT lines.
    publish(*a_, "release 8\n",
            "SERVERS=/evil\nPRODUCTINFO=../../outside.info.gz\nUPDATEROOT=/r\n");
    publish(*b_, "release 8\n", "PRODUCTINFO=good.info.gz\n");
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    EXPECT_EQ(selected(), b_->base());
    EXPECT_EQ(config(&UpdateConfig::product_info_file), "good.info.gz");
    // Nothing of the refused index stayed.
    EXPECT_EQ(config(&UpdateConfig::internet_servers), a_->base() + "," + b_->base());
    EXPECT_EQ(config(&UpdateConfig::product_root), "/configured");
    // First the unsafe path, with the offending name as its only argument, then the index read
    // failure.
    ASSERT_EQ(ids(), (std::vector<int32_t>{MSG_UNSAFE_PATH.id, MSG_INDEX_READ.id}));
    EXPECT_EQ(g_host.messages[0].args, std::vector<std::string>{"../../outside.info.gz"});
}

TEST_P(SessionMasterTest, SkippedMasterFileOnlySelectsAServer) {
    ASSERT_TRUE(a_->put("idx/product.idx", with_md5_line("PRODUCTINFO=s.info.gz\n")));
    // With the master file skipped, the check only selects a server: it downloads nothing, runs no
    // comparison and sets up_to_date.
    settings_.s.skip_master_file = 1;
    create();
    Str list(a_->base());
    // The call takes a server list and a choice of its own, here a_ alone with choice "first".
    EXPECT_EQ(session_check_master_file(session_, list.s, SESSION_CHOICE_FIRST), 0);
    EXPECT_EQ(session_->master_compared, 0);
    EXPECT_EQ(session_->up_to_date, 1);
    EXPECT_EQ(selected(), a_->base());
    EXPECT_EQ(g_host.count('b'), 0u);
    ASSERT_EQ(upd_session_destroy(&session_), 0);

    create();
    // In a fresh session the full step goes straight to the index; only idx/product.idx is
    // requested.
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    EXPECT_EQ(config(&UpdateConfig::product_info_file), "s.info.gz");
    if (http()) {
        EXPECT_EQ(a_->requested(), std::vector<std::string>{"/base/idx/product.idx"});
    }
}

TEST_P(SessionMasterTest, SavedFilesMakeTheNextRunUpToDate) {
    settings_.s.install_mode = 0;  // mirror mode also keeps the index
    publish(*a_, "release 8\n", "PRODUCTINFO=n.info.gz\n");
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    // Saving does not yet place the master copy in install/.
    ASSERT_EQ(session_save_index_files(session_), 0);
    // The master copy waits for the commit that follows a good installation.
    EXPECT_EQ(file_or_missing(work_.file("install/master.dat")), "<missing>");
    // After the commit, install/ holds both files exactly as served, checksum lines included.
    ASSERT_EQ(session_commit_master_copy(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("install/master.dat")), with_md5_line("release 8\n"));
    EXPECT_EQ(file_or_missing(work_.file("install/idx/product.idx")),
              with_md5_line("PRODUCTINFO=n.info.gz\n"));
    ASSERT_EQ(upd_session_destroy(&session_), 0);

    create();
    // The second run finds its saved copy equal to the served master file and stops early.
    EXPECT_EQ(session_fetch_master_index(session_), UPD_STOP_EARLY);
    EXPECT_EQ(session_->up_to_date, 1);
}

TEST_P(SessionMasterTest, ResetSessionTriesTheSameServerFirst) {
    // Choice "last" with files only on b_, the last entry, so b_ is selected at once.
    settings_.s.internet_server_choice = SESSION_CHOICE_LAST;
    publish(*b_, "release 8\n", "PRODUCTINFO=n.info.gz\n");
    create();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    EXPECT_EQ(selected(), b_->base());
    // After a reset the step goes back to b_ without a new selection being reported to the host.
    ASSERT_EQ(upd_session_reset(session_), 0);
    // Cleared so that only selections after the reset are recorded.
    g_host.servers.clear();
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    EXPECT_EQ(selected(), b_->base());
    EXPECT_TRUE(g_host.servers.empty());

    // Once that server fails, the selection starts the refilled list afresh,
    // which offers it again before the other one.
    ASSERT_EQ(upd_session_reset(session_), 0);
    // b_ now serves a master file without a checksum line, and a_ gets good files.
    ASSERT_TRUE(b_->put("master.dat", "broken\n"));
    publish(*a_, "release 8\n", "PRODUCTINFO=a.info.gz\n");
    ASSERT_EQ(session_fetch_master_index(session_), 0);
    // The refilled list offers b_ first again, and a_ serves after b_ is refused.
    EXPECT_EQ(g_host.servers, (std::vector<std::string>{b_->base(), a_->base()}));
    EXPECT_EQ(selected(), a_->base());
}

// Parameter true runs against HTTP servers, false against local directories; the names mark each
// run.
INSTANTIATE_TEST_SUITE_P(Sources, SessionMasterTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Http") : std::string("LocalDir");
                         });

}  // namespace
