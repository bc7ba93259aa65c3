// The real updater against a journal it must not trust and against files it
// cannot simply replace: planted or forged journal records, a backup
// directory other users may write, an immutable file, a full disk with the
// backups on another filesystem, and a directory where a file goes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::slurp;
using dvx_run::spit;
using dvx_run::Tree;
using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;
constexpr const char kCannotRestore[] = "The installation cannot be restored";
constexpr const char kSkipped[] = "names a path outside the installation and is skipped";

class InstallSafetyTest : public UpdateRunFixture {
   protected:
    bool said(const std::string &text) const { return out().find(text) != std::string::npos; }
    fs::path journal() const { return root_ / "work" / "dorvinax_backup" / "dorvinax_journal.txt"; }
    // Files outside every directory of the installation.
    fs::path outside() const { return root_ / "outside"; }
    void make_victim() {
        fs::create_directories(outside());
        spit(outside() / "victim", "not the updater's");
    }
    void expect_victim_untouched() {
        EXPECT_EQ(slurp(outside() / "victim"), "not the updater's") << out();
        EXPECT_FALSE(fs::exists(outside() / "new")) << out();
    }
    // Waits for the blocked module program's pid file.
    void wait_blocked(const fs::path &ready) {
        for (int i = 0; i < 600 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(ready)) << out();
    }
};

// A server installs a file named like the journal into the backup
// directory, holding records that point outside, and a later module fails
// in the new updater: nothing outside the installation is touched, and the
// installation is the old release again.
TEST_F(InstallSafetyTest, ServerInstalledJournalNeverReachesOutside) {
    backup_parent_ = install_;
    install_release_1();
    make_victim();
    std::string planted = "DVXJOURNAL 1\nN\t" + (outside() / "victim").string() + "\nB\t" +
                          (outside() / "new").string() + "\t%INSTALL_DIR%/payload\n";
    extra_modules_ = {{"PLANT", "dorvinax_backup", {{"dorvinax_journal.txt", planted}}}};
    publish(2);
    spit(install_ / "payload", "server content");
    EXPECT_EQ(run({{"DVX_MODPROG_FAIL", "PRE-DATA"}}), 255) << out();
    expect_victim_untouched();
    // Refused as a destination, or read back and skipped record by record.
    EXPECT_TRUE(said("Unsafe path refused") || said(kSkipped)) << out();
    EXPECT_FALSE(said(kCannotRestore)) << out();
    EXPECT_EQ(installed().at("app/a.txt"), expected(1).at("app/a.txt"));
}

// Records added to the journal while the run is under way (by anyone who
// could write it) are checked when read back: those that point outside the
// installation are reported and skipped, and every genuine record is still
// undone.
TEST_F(InstallSafetyTest, ForgedRecordsAreSkippedAndTheRestIsUndone) {
    install_release_1();
    make_victim();
    fs::path ready = root_ / "blocked.pid";
    pid_t pid = start({{"DVX_MODPROG_BLOCK", "PRE-DATA"},
                       {"DVX_MODPROG_BLOCK_FILE", ready.string()},
                       {"DVX_MODPROG_FAIL", "POST-DATA"}});
    ASSERT_NO_FATAL_FAILURE(wait_blocked(ready));
    ASSERT_TRUE(fs::exists(journal())) << out();
    std::string text = slurp(journal());
    bool old_format = text.rfind("DVXJOURNAL 1\n", 0) == 0;
    {
        std::ofstream add(journal(), std::ios::app | std::ios::binary);
        add << "N\t" << (outside() / "victim").string() << "\n"
            << (old_format ? "B\t" : "L\t") << (outside() / "new").string() << "\t"
            << (install_ / "app" / "a.txt").string() << "\n"
            << "N\t" << install_.string() << "/../outside/victim\n";
    }
    spit(ready.string() + ".go", "go");
    EXPECT_EQ(wait_for(pid), 255) << out();
    expect_victim_untouched();
    EXPECT_TRUE(said(kSkipped)) << out();
    EXPECT_FALSE(said(kCannotRestore)) << out();
    EXPECT_TRUE(exactly(1)) << out();
    EXPECT_FALSE(fs::exists(journal()));
}

// A journal planted in a backup directory that another user owns or may
// write is never undone: the run stops before anything, says why (the
// directory as one that cannot hold the work directories, the journal as
// one unsafe to use), and the user's file survives.
TEST_F(InstallSafetyTest, JournalInABackupDirectoryOthersControlIsRefused) {
    install_release_1();
    struct Case {
        const char *name;
        uid_t dir_owner;
        mode_t dir_mode;
        uid_t journal_owner;
        mode_t journal_mode;
        const char *said;
    };
    // A backup directory others control is refused with the other work
    // directories at start-up, before its journal is read.
    const char *unsafe_dir = "cannot hold the update's work directories";
    const char *unsafe_journal = "is not safe to use for the installation journal";
    const Case cases[] = {
        {"directory of another user", kOtherUser, 0700, kOtherUser, 0600, unsafe_dir},
        {"world-writable directory", 0, 0777, 0, 0644, unsafe_dir},
        {"journal of another user", 0, 0700, kOtherUser, 0644, unsafe_journal},
        {"world-writable journal", 0, 0700, 0, 0666, unsafe_journal},
    };
    fs::path shared = root_ / "shared";
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    backup_parent_ = shared;
    write_config(2);
    spit(install_ / "user.txt", "the user's own file");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = shared / "dorvinax_backup";
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::path planted = dir / "dorvinax_journal.txt";
        spit(planted, "DVXJOURNAL 1\nN\t" + (install_ / "user.txt").string() + "\n");
        ASSERT_EQ(chown(planted.c_str(), c.journal_owner, c.journal_owner), 0);
        ASSERT_EQ(chmod(planted.c_str(), c.journal_mode), 0);
        ASSERT_EQ(chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run(), 255) << out();
        EXPECT_TRUE(said(c.said)) << out();
        EXPECT_EQ(slurp(install_ / "user.txt"), "the user's own file");
        Tree now = installed();
        now.erase("user.txt");
        // A start refused before the main log opens keeps its start-up log.
        now.erase("dorvinax_startup.log");
        EXPECT_EQ(now, expected(1)) << out();
        EXPECT_TRUE(fs::exists(planted));
    }
}

// RAII for an immutable flag set by the test.
struct Immutable {
    explicit Immutable(fs::path p) : path(std::move(p)) {
        std::string cmd = "chattr +i '" + path.string() + "' 2>/dev/null";
        ok = std::system(cmd.c_str()) == 0;
    }
    ~Immutable() { clear(); }
    void clear() {
        if (!ok) return;
        std::string cmd = "chattr -i '" + path.string() + "'";
        ok = std::system(cmd.c_str()) != 0;
    }
    fs::path path;
    bool ok;
};

// A file of a module that cannot be replaced (immutable): the module's
// other files come back, the run names the file and ends with 255, and it
// does not claim that the installation cannot be restored.
TEST_F(InstallSafetyTest, ImmutableFileMidModuleLeavesTheOldRelease) {
    install_release_1();
    // APP installs a.txt, then same.txt.
    Immutable flag(install_ / "app" / "same.txt");
    if (!flag.ok) GTEST_SKIP() << "this filesystem has no immutable flag (chattr +i failed)";
    EXPECT_EQ(run(), 255) << out();
    EXPECT_TRUE(said((install_ / "app" / "same.txt").string())) << out();
    EXPECT_FALSE(said(kCannotRestore)) << out();
    EXPECT_TRUE(exactly(1)) << out();
    EXPECT_FALSE(fs::exists(journal())) << out();
    flag.clear();
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2)) << out();
}

// The installation on a small filesystem of its own, filled up; the backups
// elsewhere (copies, since a link cannot cross filesystems). The install
// fails for want of space, and the intact installation is not reported as
// lost; once there is room again the next run updates.
TEST_F(InstallSafetyTest, FullInstallFilesystemWithBackupsElsewhereIsNotALoss) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a filesystem needs root";
    fs::path stash = root_ / "stash";
    fs::copy(install_, stash, fs::copy_options::recursive);
    // Room for the old and the new updater (the program is several times
    // larger in a sanitizer build) and the rest of the installation.
    const std::string options =
        "size=" + std::to_string(3 * fs::file_size(DVX_TEST_PROGRAM_PATH) + (16u << 20)) +
        ",mode=0755";
    if (mount("tmpfs", install_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{install_};
    fs::copy(stash, install_, fs::copy_options::recursive);
    install_release_1();
    // Fill the filesystem to the last byte.
    fs::path filler = install_ / "filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        std::string block(1 << 16, 'x');
        while (fill.write(block.data(), block.size())) {
        }
    }
    {
        std::ofstream fill(filler, std::ios::binary | std::ios::app);
        while (fill.put('x')) {
        }
    }
    for (int i = 0; i < 2; ++i) {
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run(), 255) << out();
        EXPECT_FALSE(said(kCannotRestore)) << out();
        EXPECT_TRUE(fs::exists(install_ / "dorvinax"));
        Tree now = installed();
        now.erase("filler");
        EXPECT_EQ(now, expected(1)) << out();
    }
    fs::remove(filler);
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2)) << out();
}

// A directory of the user's where the new release installs a file: the
// module fails with a message naming the path, the directory and what is in
// it stay, and the run rolls back.
TEST_F(InstallSafetyTest, DirectoryInTheWayOfAFileIsNeverMoved) {
    install_release_1();
    fs::path in_the_way = install_ / "app" / "a.txt";
    fs::remove(in_the_way);
    fs::create_directories(in_the_way);
    spit(in_the_way / "user.txt", "the user's own file");
    EXPECT_EQ(run(), 255) << out();
    EXPECT_TRUE(said(in_the_way.string() + " is in the place of a file to install")) << out();
    EXPECT_EQ(slurp(in_the_way / "user.txt"), "the user's own file");
    EXPECT_FALSE(said(kCannotRestore)) << out();
    Tree now = installed();
    now.erase("app/a.txt/user.txt");
    Tree want = expected(1);
    want.erase("app/a.txt");
    EXPECT_EQ(now, want) << out();
}

// Two modules that install one server file into two places get a file each:
// changing one installed copy later must never change the other, and each
// install takes the very file that was verified for it.
TEST_F(InstallSafetyTest, OneServerFileInTwoModulesGivesTwoSeparateFiles) {
    install_release_1();
    extra_modules_ = {{"TWIN", "twin", {{"a.txt", "app a, release 2\n"}}}};
    module_sources_["TWIN"] = "app";
    publish(2);
    ASSERT_EQ(run(), 0) << out();
    EXPECT_EQ(installed(), expected(2)) << out();
    struct stat app {
    }, twin{};
    ASSERT_EQ(stat((install_ / "app" / "a.txt").c_str(), &app), 0);
    ASSERT_EQ(stat((install_ / "twin" / "a.txt").c_str(), &twin), 0);
    EXPECT_NE(app.st_ino, twin.st_ino);
    EXPECT_EQ(app.st_nlink, 1u);
    EXPECT_EQ(twin.st_nlink, 1u);
    spit(install_ / "twin" / "a.txt", "edited by the administrator\n");
    EXPECT_EQ(slurp(install_ / "app" / "a.txt"), "app a, release 2\n");
}

}  // namespace
