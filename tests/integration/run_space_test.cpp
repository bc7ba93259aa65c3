// The real program where sizes and space are tight: a FILESIZE that differs
// from the data bounds nothing, an up-to-date check runs on a temporary
// filesystem smaller than the payload reserve, a payload bomb is still
// stopped by the free space, and a rollback on an installation short of
// inodes says no error for a file that is back.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/update_run_support.h"

namespace {

namespace fs = std::filesystem;
using dvx_run::child;
using dvx_run::slurp;
using dvx_run::UpdateRunFixture;

// A tmpfs of the given size, mounted for the test's lifetime.
class SmallFilesystem {
   public:
    SmallFilesystem(const fs::path &at, const char *size) : at_(at) {
        fs::create_directories(at);
        const std::string options = std::string("size=") + size + ",mode=0755";
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFilesystem() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Lets the filesystem hold that many more files than it holds now.
    bool spare_inodes(unsigned long spare) {
        struct statvfs info {};
        if (statvfs(at_.c_str(), &info) != 0) return false;
        const unsigned long used = info.f_files - info.f_ffree;
        return remount("nr_inodes=" + std::to_string(used + spare));
    }
    bool remount(const std::string &options) {
        return mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

   private:
    fs::path at_;
    bool mounted_ = false;
};

class RunSpaceTest : public UpdateRunFixture {
   protected:
    std::string out() const { return slurp(root_ / "run.out") + slurp(log()); }
    // Puts the temporary directory on a tmpfs of that size; empty where no
    // tmpfs can be mounted (the reason in *why).
    std::unique_ptr<SmallFilesystem> small_temp(const char *size, std::string *why) {
        if (geteuid() != 0) {
            *why = std::string("mounting a tmpfs of ") + size + " needs root";
            return nullptr;
        }
        auto small = std::make_unique<SmallFilesystem>(root_ / "small", size);
        if (!small->mounted()) {
            *why = "cannot mount a tmpfs here";
            return nullptr;
        }
        temp_dir_ = root_ / "small" / "work";
        return small;
    }
};

struct InodeCase {
    const char *name;
    bool relaunch;        // the updater's own module is installed
    const char *failing;  // the program that fails after the install
};

void PrintTo(const InodeCase &c, std::ostream *out) {
    *out << c.name;
}

class StarvedInstallationTest : public RunSpaceTest,
                                public ::testing::WithParamInterface<InodeCase> {};

// The installation alone on a tmpfs short of inodes, its backups on another
// filesystem (so every backup is a copy and every restore a new file), and
// an update that adds a file. When a POST fails, a restore in the rollback
// walk finds no inode free while the new file still holds the last one; the
// pass over the journal removes the new file and then puts the old one back.
// An error names only a file that is still not back: one that the journal
// pass restores is a warning before it, in the updater that relaunched
// nothing as in a relaunched one whose parent undoes the journal.
TEST_P(StarvedInstallationTest, NoErrorForAFileThatIsBack) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs with few inodes needs root";
    const InodeCase &c = GetParam();
    if (!c.relaunch) extra_options_ = "no-selfupdate\nselfupdate-same-rc\n";
    // Room enough for two copies of a sanitizer build of the program.
    SmallFilesystem small(root_ / "small", "256m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path on_tmpfs = root_ / "small" / "install";
    fs::copy(install_, on_tmpfs, fs::copy_options::recursive);
    install_ = on_tmpfs;
    install_release_1();
    const dvx_run::Tree before = installed();
    data_extra_files_ = {{"new.txt", "added by release 2\n"}};
    publish(2);
    const fs::path snap = root_ / "snap";
    fs::create_directories(snap);
    for (const fs::path &d : {install_, root_ / "work", root_ / "state"})
        fs::copy(d, snap / d.filename(), fs::copy_options::recursive);

    int retried_and_back = 0;
    for (unsigned long spare = 0; spare <= 6; ++spare) {
        SCOPED_TRACE(std::to_string(spare) + " inodes to spare");
        ASSERT_TRUE(small.remount("nr_inodes=4096"));
        for (const fs::path &d : {install_, root_ / "work", root_ / "state"}) {
            fs::remove_all(d);
            fs::copy(snap / d.filename(), d, fs::copy_options::recursive);
        }
        ASSERT_TRUE(small.spare_inodes(spare));
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run({{"DVX_MODPROG_FAIL", c.failing}}), 255) << out();
        const std::string console = slurp(root_ / "run.out"), log = log_text();
        if (installed() != before || slurp(install_ / "dorvinax") != updater_bytes(1)) continue;
        EXPECT_EQ(console.find("Error: Cannot restore"), std::string::npos) << console;
        EXPECT_EQ(log.find("ERROR: Cannot restore"), std::string::npos) << log;
        EXPECT_NE(console.find("The rollback is complete"), std::string::npos) << console;
        if (log.find("WARNING: Cannot restore") != std::string::npos) ++retried_and_back;
    }
    EXPECT_GT(retried_and_back, 0)
        << "no run had a restore fail for want of an inode and then succeed";
}

const InodeCase kInodeCases[] = {
    {"PostFails", false, "POST-APP"},
    {"RelaunchedUpdatersPostFails", true, "POST-DATA"},
};

INSTANTIATE_TEST_SUITE_P(Rollbacks, StarvedInstallationTest, ::testing::ValuesIn(kInodeCases),
                         [](const ::testing::TestParamInfo<InodeCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(RunSpaceTest, FilesizeThatDiffersIsInstalled) {
    // FILESIZE 0 with the right checksums, then a stale one smaller than the data.
    extra_file_elements_ = child("FILESIZE", "0");
    publish(1);
    write_config(1);
    ASSERT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(1));
    extra_file_elements_ = child("FILESIZE", "3");
    publish(2);
    write_config(2);
    ASSERT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2));
    // The checksums vouch for what is installed: a run that compares every
    // file again finds it current, whatever size the record gives.
    extra_options_ += "force-update\n";
    write_config(2);
    EXPECT_EQ(run(), 1) << out();
    EXPECT_TRUE(exactly(2));
}

TEST_F(RunSpaceTest, UpToDateCheckOnASmallTemporaryFilesystem) {
    install_release_1();
    std::string why;
    auto small = small_temp("6m", &why);
    if (!small) GTEST_SKIP() << why;
    write_config(1);
    EXPECT_EQ(run(), 1) << out();
    EXPECT_TRUE(exactly(1));
}

TEST_F(RunSpaceTest, PayloadBombStopsAtTheFreeSpace) {
    install_release_1();
    const dvx_run::Tree before = installed();
    // Valid gzip: 64 MiB that pack into a fraction of a MiB.
    data_extra_files_ = {{"bomb.bin", std::string(64u << 20, '\0')}};
    publish(2);
    std::string why;
    auto small = small_temp("24m", &why);
    if (!small) GTEST_SKIP() << why;
    write_config(2);
    const int status = run();
    EXPECT_NE(status, 0) << out();
    EXPECT_NE(status, 1) << out();
    EXPECT_EQ(installed(), before);
    EXPECT_NE(out().find("does not fit into the free disk space"), std::string::npos) << out();
}

// A mirror whose information file is corrupt and larger than the free space
// takes: the stop at the free space is that server's fault, not the disk's
// (a sound copy of the file fits), so the next server is asked and the run
// updates. The servers are drawn at random, from a generator seeded with
// the current second: the run is repeated from the same state, each time
// in a new second, until the mirror came first.
TEST_F(RunSpaceTest, OversizedInformationFileOfAMirrorFallsOver) {
    // The updater's own module (the whole program) would not fit the small
    // filesystem; the other modules are a few bytes.
    extra_options_ = "no-selfupdate\nselfupdate-same-rc\n";
    install_release_1();
    const fs::path mirror = root_ / "mirror";
    fs::copy(source(2), mirror, fs::copy_options::recursive);
    // Random bytes: no gzip, no checksum line; 6 MiB, below the cap of an
    // information file and above what the filesystem below leaves.
    std::string corrupt(6u << 20, '\0');
    uint32_t x = 2463534242u;
    for (char &c : corrupt) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    dvx_run::spit(mirror / "product.info.gz", corrupt);
    std::string why;
    // The reserve (8 MiB) and 4 MiB more.
    auto small = small_temp("12m", &why);
    if (!small) GTEST_SKIP() << why;
    write_config(2);
    set_option("internet-srvs", mirror.string() + "," + source(2).string());

    const fs::path snap = root_ / "snap";
    fs::create_directories(snap);
    for (const fs::path &d : {install_, root_ / "work", root_ / "state"})
        fs::copy(d, snap / d.filename(), fs::copy_options::recursive);
    bool mirror_first = false;
    for (int attempt = 0; attempt < 20 && !mirror_first; ++attempt) {
        // Runs started within one second draw the same servers.
        const time_t last = time(nullptr);
        while (attempt > 0 && time(nullptr) == last) usleep(20 * 1000);
        for (const fs::path &d : {install_, root_ / "work", root_ / "state"}) {
            fs::remove_all(d);
            fs::copy(snap / d.filename(), d, fs::copy_options::recursive);
        }
        fs::remove(root_ / "run.out");
        fs::remove(log());
        const int status = run();
        const std::string text = slurp(root_ / "run.out") + log_text();
        mirror_first = text.find("does not fit into the free disk space") != std::string::npos;
        SCOPED_TRACE(mirror_first ? "the mirror came first" : "the sound server came first");
        EXPECT_EQ(status, 0) << text;
        EXPECT_EQ(installed()["app/a.txt"], "app a, release 2\n") << text;
        EXPECT_EQ(installed()["data/d.txt"], "data d, release 2\n") << text;
        EXPECT_EQ(text.find("No update server is left to try."), std::string::npos) << text;
        if (HasFailure()) break;
    }
    EXPECT_TRUE(mirror_first) << "the mirror never came first in 20 runs";
}

// Messages that point the administrator the right way, each after a run of
// the real program: what the run says, and what it must not say instead.
TEST_F(RunSpaceTest, FailuresSayWhatIsWrongAndNothingElse) {
    install_release_1();
    publish(2);
    struct Case {
        const char *name;
        std::string options;  // added to the configuration of release 2
        const char *small;    // a temporary filesystem of that size, or nullptr
        std::vector<std::string> said;
        std::vector<std::string> not_said;
    };
    const Case cases[] = {
        // A server list of one relative directory: the kind is not the matter.
        {"relative directory",
         "internet-srvs=relative/source2\n",
         nullptr,
         {"relative/source2", "absolute path"},
         {"cannot be recognised"}},
        // A full download directory is the local disk's fault, not the servers'.
        {"full temporary directory",
         "",
         "2m",
         {"free disk space"},
         {"No update server is left to try."}},
        // A refused line of the configuration file: which option, and why.
        {"configuration line",
         "retires=3\n",
         nullptr,
         {"at line '11'.", "'retires' is not an option a configuration file can set."},
         {}},
    };
    std::string not_checked;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SmallFilesystem> small;
        temp_dir_.clear();
        if (c.small != nullptr) {
            std::string why;
            small = small_temp(c.small, &why);
            if (!small) {
                not_checked += std::string(c.name) + ": " + why + "; ";
                continue;
            }
        }
        extra_options_ = c.options;
        write_config(2);
        fs::remove(root_ / "run.out");
        fs::remove(log());
        const int status = run();
        const std::string text = slurp(root_ / "run.out") + log_text();
        EXPECT_EQ(status, 255) << text;
        // A start that fails keeps its start-up log beside the program.
        fs::remove(install_ / "dorvinax_startup.log");
        EXPECT_TRUE(exactly(1)) << text;
        for (const std::string &s : c.said)
            EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
        for (const std::string &s : c.not_said)
            EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    }
    if (!not_checked.empty()) GTEST_SKIP() << "not checked: " << not_checked;
}

}  // namespace
