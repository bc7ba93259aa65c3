// Whole checks against a real HTTP server on 127.0.0.1: the master file
// answering a check-only run, the local copy that ends a check early (and is
// left as it was), forced comparisons, and an intranet mirror under its
// product root.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/check/check_support.h"

namespace {

using namespace check_test;

class HttpCheck : public CheckTest {
   protected:
    void SetUp() override {
        CheckTest::SetUp();
        server_ = std::make_unique<Source>(true, work_, "http");
        ASSERT_TRUE(server_->ok());
        settings_.s.skip_master_file = 0;
        settings_.s.connect_timeout = 10;
        settings_.s.receive_timeout = 10;
        settings_.set(&UpdateSettings::internet_servers, server_->base());
        settings_.set(&UpdateSettings::master_file, "master.idx");
        ASSERT_TRUE(server_->put("master.idx", master_));
        install("a.txt", "a");
        ASSERT_TRUE(server_->put(
            "p.info.gz", info_gz(mod("APP", fil("a.txt", "a")) + mod("B", fil("b.txt", "b")))));
    }
    bool fetched(const std::string &name) const {
        for (const std::string &r : server_->requested()) {
            if (r == "/base/" + name) return true;
        }
        return false;
    }

    std::string master_ = master_test::with_md5_line("version 7\n");
    std::unique_ptr<Source> server_;
};

TEST_F(HttpCheck, CheckOnlyAnswersFromTheMasterFile) {
    settings_.s.check_only = 1;
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(tree_, nullptr);
    EXPECT_EQ(up_to_date_, 0);  // update available
    EXPECT_TRUE(fetched("master.idx"));
    EXPECT_FALSE(fetched("p.info.gz"));
    // The local copy is left as it was: there was none.
    std::string local;
    EXPECT_FALSE(dvx_test::read_file(work_.file("install/master.idx"), &local));

    install("master.idx", master_);
    server_->clear_requests();
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(tree_, nullptr);
    EXPECT_EQ(up_to_date_, 1);
    EXPECT_FALSE(fetched("p.info.gz"));
}

TEST_F(HttpCheck, ChangedMasterFileLeadsToTheComparison) {
    ASSERT_EQ(check(), 0) << trace();
    ASSERT_NE(tree_, nullptr);
    EXPECT_EQ(up_to_date_, 0);
    EXPECT_EQ(dirty("a.txt"), "false");
    EXPECT_EQ(dirty("b.txt"), "true");
    EXPECT_EQ(to_update(), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(module_dirty("B"), "true");
    // The update root the file callbacks will see.
    EXPECT_EQ(utf8(session_->progress.update_root), "/");
}

// The most frequent run: the master file equals the local copy. The copy is
// not written again (same file, same time stamp); a new master file over a
// current installation still replaces it.
TEST_F(HttpCheck, UnchangedMasterFileLeavesTheLocalCopyAlone) {
    const std::string local = work_.file("install/master.idx");
    install("master.idx", master_);
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, local.c_str(), old_times, 0), 0);
    struct stat before {};
    ASSERT_EQ(stat(local.c_str(), &before), 0);

    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(tree_, nullptr);
    EXPECT_EQ(up_to_date_, 1);
    struct stat after {};
    ASSERT_EQ(stat(local.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    const std::string next = master_test::with_md5_line("version 8\n");
    ASSERT_TRUE(server_->put("master.idx", next));
    install("b.txt", "b");
    ASSERT_EQ(check(), 0) << trace();
    ASSERT_NE(tree_, nullptr);
    EXPECT_EQ(up_to_date_, 1);
    std::string text;
    ASSERT_TRUE(dvx_test::read_file(local, &text));
    EXPECT_EQ(text, next);
}

TEST_F(HttpCheck, ForcedCheckOnlyComparesFiles) {
    install("master.idx", master_);
    settings_.s.check_only = 1;
    settings_.s.force_update = 1;
    install("b.txt", "b");
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_FALSE(fetched("master.idx"));
    ASSERT_NE(tree_, nullptr);
    EXPECT_EQ(up_to_date_, 1);  // up to date: the check-only run ends with 1

    ASSERT_EQ(remove(work_.file("install/b.txt").c_str()), 0);
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(up_to_date_, 0);
    EXPECT_EQ(dirty("b.txt"), "true");
}

TEST_F(HttpCheck, IntranetMirrorUnderTheProductRoot) {
    settings_.s.intranet = 1;
    settings_.s.install_mode = 0;
    settings_.s.skip_master_file = 1;
    settings_.set(&UpdateSettings::intranet_servers, server_->base());
    settings_.set(&UpdateSettings::product_info_file, "prod/m.info.gz");
    settings_.set(&UpdateSettings::product_root, "prod");
    std::string packed = "zipped bytes";
    ASSERT_TRUE(server_->put(
        "prod/m.info.gz", info_gz(mod("APP",
                                      child("SOURCE", "src") + "<FILE>" + child("NAME", "x.dll") +
                                          child("OS", "ALL") +
                                          "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" +
                                          sha256(packed) + "\"/></FILE>",
                                      "", "%INSTALL_DIR%"))));
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("x.dll"), "true");
    ASSERT_TRUE(dvx_test::make_dirs(work_.file("install/prod/src")));
    install("prod/src/x.dll.gz", packed);
    ASSERT_EQ(check(), 0) << trace();
    EXPECT_EQ(dirty("x.dll"), "false");
    EXPECT_EQ(up_to_date_, 1);
}

}  // namespace
