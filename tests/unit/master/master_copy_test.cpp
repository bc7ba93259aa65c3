// Copies of downloaded master, index and information files into the install
// directory (into place and into the mirror): targets, the ".sig" companion,
// what is refused, and the reports when a copy fails.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/unit/session/session_support.h"
#include "updater/updatelib/UpdateMaster.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

using dvx_test::file_or_missing;
using namespace session_test;
using dvx_test::TempDir;

// Fixture for the copy tests. Settings place the install, temporary and cache directories under
// root/ in a fresh temporary tree. Copies read their sources from root/tmp: a missing source is
// reported as root/tmp/never.dat.
class MasterCopyTest : public ::testing::Test {
   protected:
    // Each test starts from the same downloaded files. Tests that need other settings change
    // settings_ before calling create().
    void SetUp() override {
        library_.start();
        ASSERT_TRUE(work_.ok());
        settings_.set(&UpdateSettings::install_dir, work_.file("root/install"));
        settings_.set(&UpdateSettings::temp_dir, work_.file("root/tmp"));
        settings_.set(&UpdateSettings::cache_dir, work_.file("root/cache"));
        settings_.set(&UpdateSettings::internet_servers, "http://server.test");
        settings_.set(&UpdateSettings::product_file, "product.idx");
        settings_.set(&UpdateSettings::master_file, "master.dat");
        // These files are the copy sources. a.info.sig is the companion the mirror test expects
        // beside a.info.gz. b.info.gz has no companion, which the missing-companion case relies
        // on.
        ASSERT_TRUE(work_.write("root/tmp/master.dat", "master"));
        ASSERT_TRUE(work_.write("root/tmp/product.idx", "index"));
        ASSERT_TRUE(work_.write("root/tmp/a.info.gz", "info a"));
        ASSERT_TRUE(work_.write("root/tmp/sub/b.info.gz", "info b"));
        ASSERT_TRUE(work_.write("root/tmp/a.info.sig", "sig a"));
    }
    void TearDown() override {
        // Only a session still open at the end is destroyed here. Tests that destroy their own
        // session and create no other leave nothing to do.
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        library_.stop();
    }
    // The session takes the settings as they are at this call, so later changes to settings_ need
    // a new session. Reports made through kCallbacks are what the tests read from g_host.messages.
    void create() { ASSERT_EQ(upd_session_create(&session_, &kCallbacks, &settings_.s), 0); }
    // An empty destination leaves the target to the session, which puts it under the install
    // directory. The Str objects must outlive the call because only their .s fields are passed.
    int copy_into_place(const std::string &name, const std::string &destination = "") {
        Str n(name), d(destination);
        return session_copy_into_place(session_, n.s, d.s, session_->object_pool);
    }
    // name is the target below the install directory; local is the file already on disk that is
    // copied there.
    int mirror(const std::string &name, const std::string &local) {
        Str n(name), l(local);
        return session_mirror_copy(session_, n.s, l.s);
    }
    // Message ids in the order they were reported. Tests compare whole sequences, so an extra or
    // reordered report fails them.
    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const Message &m : g_host.messages) out.push_back(m.id);
        return out;
    }
    // Appends to the session's list of information-file names. session_save_index_files walks this
    // list in order in mirror mode.
    void add_info_name(const std::string &name) {
        Str n(name);
        arr_push(session_->info_file_names, n.s);
    }

    LibraryScope library_;
    SeamScope seams_;
    TempDir work_;
    Settings settings_;
    UpdateSession *session_ = nullptr;
};

// The existing old master is overwritten. A leading slash still lands under the install directory,
// and a backslash acts as a separator, so sub\b.info.gz reaches root/install/sub/b.info.gz. An
// explicit destination gets its missing parent directories made.
TEST_F(MasterCopyTest, CopyIntoPlaceGoesUnderTheInstallDirectoryOrToTheDestination) {
    create();
    ASSERT_TRUE(work_.write("root/install/master.dat", "old master"));
    EXPECT_EQ(copy_into_place("/master.dat"), 0);
    EXPECT_EQ(file_or_missing(work_.file("root/install/master.dat")), "master");
    EXPECT_EQ(copy_into_place("sub\\b.info.gz"), 0);
    EXPECT_EQ(file_or_missing(work_.file("root/install/sub/b.info.gz")), "info b");
    EXPECT_EQ(copy_into_place("master.dat", work_.file("elsewhere/deep/local.dat")), 0);
    EXPECT_EQ(file_or_missing(work_.file("elsewhere/deep/local.dat")), "master");
    EXPECT_TRUE(g_host.messages.empty());
}

TEST_F(MasterCopyTest, CopyIntoPlaceRefusesNamesLeavingTheDirectories) {
    create();
    // A decoy the climbing names would reach from the temporary directory.
    ASSERT_TRUE(work_.write("root/secret.txt", "secret"));
    // Each of these names either climbs above its base, is absolute in drive or share form, or
    // names no file.
    for (const char *name : {"../secret.txt", "sub/../../secret.txt", "..\\secret.txt",
                             "C:\\secret.txt", "//host/share/secret.txt", ".", "/"}) {
        SCOPED_TRACE(name);
        g_host.messages.clear();
        EXPECT_EQ(copy_into_place(name), UPD_ERR_INDEX_COPY);
        // A refusal gives two reports: MSG_UNSAFE_PATH naming the input exactly as given, then
        // MSG_INDEX_COPY. Both carry UPD_ERR_INDEX_COPY.
        ASSERT_EQ(ids(), (std::vector<int32_t>{MSG_UNSAFE_PATH.id, MSG_INDEX_COPY.id}));
        EXPECT_EQ(g_host.messages[0].args, std::vector<std::string>{name});
        for (const Message &m : g_host.messages) EXPECT_EQ(m.code, UPD_ERR_INDEX_COPY);
    }
    // No refused name produced a copy, either inside the install directory or at the top of the
    // temporary tree.
    EXPECT_EQ(file_or_missing(work_.file("root/install/secret.txt")), "<missing>");
    EXPECT_EQ(file_or_missing(work_.file("secret.txt")), "<missing>");

    g_host.messages.clear();
    // An empty name fails with MSG_INDEX_COPY alone, with no unsafe-path report first.
    EXPECT_EQ(copy_into_place(""), UPD_ERR_INDEX_COPY);
    EXPECT_EQ(ids(), std::vector<int32_t>{MSG_INDEX_COPY.id});
}

TEST_F(MasterCopyTest, FailedCopiesReportTheStepThatFailed) {
    // The install directory's parent is a regular file: no directory can be made.
    ASSERT_TRUE(work_.write("blocker", "file"));
    // Set before create(), so this session can never make its install directory.
    settings_.set(&UpdateSettings::install_dir, work_.file("blocker/install"));
    create();
    EXPECT_EQ(copy_into_place("master.dat"), UPD_ERR_INDEX_COPY);
    ASSERT_EQ(ids(), (std::vector<int32_t>{MSG_DIRECTORY.id, MSG_INDEX_COPY.id}));
    // The first report names the directory that failed and has level REPORT_ERROR. The closing
    // MSG_INDEX_COPY follows it.
    EXPECT_EQ(g_host.messages[0].args.at(0), work_.file("blocker/install"));
    EXPECT_EQ(g_host.messages[0].code, UPD_ERR_INDEX_COPY);
    EXPECT_EQ(g_host.messages[0].level, REPORT_ERROR);

    // A name in a subdirectory: the message names the directory that could
    // not be made, the installation directory, not the subdirectory below it.
    g_host.messages.clear();
    EXPECT_EQ(copy_into_place("idx/deep/product.idx"), UPD_ERR_INDEX_COPY);
    ASSERT_EQ(ids(), (std::vector<int32_t>{MSG_DIRECTORY.id, MSG_INDEX_COPY.id}));
    EXPECT_EQ(g_host.messages[0].args.at(0), work_.file("blocker/install"));

    // A source that was never downloaded.
    g_host.messages.clear();
    // A source missing from root/tmp gives MSG_COPY_FAILED with three arguments: source,
    // destination, and a third that is not checked here.
    EXPECT_EQ(copy_into_place("never.dat", work_.file("out/never.dat")), UPD_ERR_INDEX_COPY);
    ASSERT_EQ(ids(), (std::vector<int32_t>{MSG_COPY_FAILED.id, MSG_INDEX_COPY.id}));
    ASSERT_EQ(g_host.messages[0].args.size(), 3u);
    EXPECT_EQ(g_host.messages[0].args[0], work_.file("root/tmp/never.dat"));
    EXPECT_EQ(g_host.messages[0].args[1], work_.file("out/never.dat"));
}

TEST_F(MasterCopyTest, MirrorCopyOnlyInMirrorMode) {
    create();  // install mode
    // In install mode the mirror copy does nothing yet still returns 0.
    EXPECT_EQ(mirror("a.info.gz", work_.file("root/tmp/a.info.gz")), 0);
    EXPECT_EQ(file_or_missing(work_.file("root/install/a.info.gz")), "<missing>");
    ASSERT_EQ(upd_session_destroy(&session_), 0);

    // install_mode 0 is mirror mode. sig_file_check makes the ".sig" companion part of each mirror
    // copy.
    settings_.s.install_mode = 0;
    settings_.s.sig_file_check = 1;
    create();
    // The target is relative to the install directory. The companion is read from beside the
    // source, root/tmp/a.info.sig.
    EXPECT_EQ(mirror("deep/a.info.gz", work_.file("root/tmp/a.info.gz")), 0);
    EXPECT_EQ(file_or_missing(work_.file("root/install/deep/a.info.gz")), "info a");
    // The ".sig" companion travels with it, both extensions replaced.
    EXPECT_EQ(file_or_missing(work_.file("root/install/deep/a.info.sig")), "sig a");
    ASSERT_EQ(upd_session_destroy(&session_), 0);

    // A companion that is missing fails the mirror copy.
    create();
    // The main file is copied before the missing companion is noticed, so it stays in place even
    // though the call fails.
    EXPECT_EQ(mirror("b.info.gz", work_.file("root/tmp/sub/b.info.gz")), UPD_ERR_MIRROR_COPY);
    EXPECT_EQ(file_or_missing(work_.file("root/install/b.info.gz")), "info b");
    // A mirror failure ends with MSG_VERSION_PARSE rather than MSG_INDEX_COPY.
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_COPY_FAILED.id, MSG_VERSION_PARSE.id}));
    g_host.messages.clear();
    EXPECT_TRUE(g_host.messages.empty());
}

TEST_F(MasterCopyTest, MirrorCopyRefusesAndReportsLikeTheCopyIntoPlace) {
    settings_.s.install_mode = 0;
    create();
    // "E:a.info.gz" is a drive-relative name and is refused like the climbing ones.
    for (const char *name : {"../a.info.gz", "x/../../a.info.gz", "E:a.info.gz"}) {
        SCOPED_TRACE(name);
        g_host.messages.clear();
        EXPECT_EQ(mirror(name, work_.file("root/tmp/a.info.gz")), UPD_ERR_MIRROR_COPY);
        EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_UNSAFE_PATH.id, MSG_VERSION_PARSE.id}));
    }
    // A climbing name would have landed at root/a.info.gz, one level above the install directory.
    EXPECT_EQ(file_or_missing(work_.file("root/a.info.gz")), "<missing>");
    g_host.messages.clear();
    // A missing local source fails the mirror copy with the same pair of reports.
    EXPECT_EQ(mirror("a.info.gz", work_.file("root/tmp/none.gz")), UPD_ERR_MIRROR_COPY);
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_COPY_FAILED.id, MSG_VERSION_PARSE.id}));
    // Every report of a failed mirror copy carries UPD_ERR_MIRROR_COPY.
    for (const Message &m : g_host.messages) EXPECT_EQ(m.code, UPD_ERR_MIRROR_COPY);
}

// The local master copy says that the installation is current: saving the
// index files during the check leaves it alone; the commit (after the
// installation, or a comparison that found nothing to do) writes it.
TEST_F(MasterCopyTest, TheMasterFileReachesItsLocalCopyOnlyByTheCommit) {
    // The commit writes the local master copy to this path.
    settings_.set(&UpdateSettings::local_master_file, work_.file("state/master.local"));
    create();
    ASSERT_EQ(session_save_index_files(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("state/master.local")), "<missing>");
    // Install mode copies no index.
    EXPECT_EQ(file_or_missing(work_.file("root/install/product.idx")), "<missing>");
    // Without a master-file step there is nothing to commit.
    ASSERT_EQ(session_commit_master_copy(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("state/master.local")), "<missing>");
    // Set by hand to mark the master file as compared. Only then does the commit write the
    // downloaded root/tmp/master.dat to the local copy.
    session_->master_compared = 1;
    ASSERT_EQ(session_commit_master_copy(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("state/master.local")), "master");
    // The commit leaves no file with the .dvx_part suffix beside the target.
    EXPECT_EQ(file_or_missing(work_.file("state/master.local.dvx_part")), "<missing>");
}

// A staged copy survives the download directory and is the one committed; a
// staged copy another run left behind never is.
TEST_F(MasterCopyTest, AStagedCopyIsCommittedOnlyByTheSessionThatStagedIt) {
    settings_.set(&UpdateSettings::local_master_file, work_.file("state/master.local"));
    create();
    session_->master_compared = 1;
    // Staging alone leaves the local copy unwritten.
    ASSERT_EQ(session_stage_master_copy(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("state/master.local")), "<missing>");
    // Changing the download after staging shows that the commit takes the staged content,
    // "master", not the current download.
    ASSERT_TRUE(dvx_test::write_file(work_.file("root/tmp/master.dat"), "changed"));
    ASSERT_EQ(session_commit_master_copy(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("state/master.local")), "master");
    EXPECT_EQ(file_or_missing(work_.file("state/master.local.dvx_staged")), "<missing>");

    // A staged file planted before a new session. The new session staged nothing, so its commit
    // writes the download ("changed") and removes the leftover staged file.
    ASSERT_TRUE(dvx_test::write_file(work_.file("state/master.local.dvx_staged"), "stale"));
    ASSERT_EQ(upd_session_destroy(&session_), 0);
    create();
    session_->master_compared = 1;
    ASSERT_EQ(session_commit_master_copy(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("state/master.local")), "changed");
    EXPECT_EQ(file_or_missing(work_.file("state/master.local.dvx_staged")), "<missing>");

    // Check mode never touches the local copy.
    settings_.s.check_only = 1;
    // check_only was set before this destroy, so it reaches the next session.
    ASSERT_EQ(upd_session_destroy(&session_), 0);
    create();
    session_->master_compared = 1;
    // New download content that must not appear in the local copy.
    ASSERT_TRUE(dvx_test::write_file(work_.file("root/tmp/master.dat"), "check"));
    ASSERT_EQ(session_commit_master_copy(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("state/master.local")), "changed");
}

TEST_F(MasterCopyTest, SavingInMirrorModeCopiesTheIndexOrTheInformationFiles) {
    settings_.s.install_mode = 0;
    create();
    // In mirror mode saving copies the index, product.idx, but not the master file.
    ASSERT_EQ(session_save_index_files(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("root/install/master.dat")), "<missing>");
    EXPECT_EQ(file_or_missing(work_.file("root/install/product.idx")), "index");
    ASSERT_EQ(upd_session_destroy(&session_), 0);

    // Emptied so that the second half shows only what its own save wrote.
    ASSERT_TRUE(dvx_test::remove_tree(work_.file("root/install")));
    settings_.set(&UpdateSettings::product_file, "a.info.gz,sub/b.info.gz");
    // product_file now lists information files and the master file is skipped. The names the save
    // copies come from add_info_name.
    settings_.s.skip_master_file = 1;
    create();
    add_info_name("a.info.gz");
    add_info_name("sub/b.info.gz");
    ASSERT_EQ(session_save_index_files(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("root/install/a.info.gz")), "info a");
    EXPECT_EQ(file_or_missing(work_.file("root/install/sub/b.info.gz")), "info b");
    EXPECT_EQ(file_or_missing(work_.file("root/install/master.dat")), "<missing>");
}

// The save walks the names in order: a.info.gz is copied, the climbing name is refused with the
// usual two reports, and sub/b.info.gz is never reached.
TEST_F(MasterCopyTest, SavingStopsAtTheFirstRefusedInformationFile) {
    settings_.s.install_mode = 0;
    settings_.set(&UpdateSettings::product_file, "a.info.gz");
    create();
    add_info_name("a.info.gz");
    add_info_name("../../escape.info.gz");
    add_info_name("sub/b.info.gz");
    EXPECT_EQ(session_save_index_files(session_), UPD_ERR_INDEX_COPY);
    EXPECT_EQ(file_or_missing(work_.file("root/install/a.info.gz")), "info a");
    EXPECT_EQ(file_or_missing(work_.file("root/install/sub/b.info.gz")), "<missing>");
    EXPECT_EQ(ids(), (std::vector<int32_t>{MSG_UNSAFE_PATH.id, MSG_INDEX_COPY.id}));
}

TEST_F(MasterCopyTest, IntranetModeSavesOnlyTheMasterFile) {
    settings_.s.install_mode = 0;
    settings_.s.intranet = 1;
    create();
    ASSERT_EQ(session_save_index_files(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("root/install/master.dat")), "<missing>");
    session_->master_compared = 1;
    ASSERT_EQ(session_commit_master_copy(session_), 0);
    EXPECT_EQ(file_or_missing(work_.file("root/install/master.dat")), "master");
    EXPECT_EQ(file_or_missing(work_.file("root/install/product.idx")), "<missing>");
}

}  // namespace
