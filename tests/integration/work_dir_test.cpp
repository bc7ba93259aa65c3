// The real updater's work directories and lock among other users: parents
// that another user controls, a lock file with a second name, the leftovers
// of earlier runs, and runs that stop without changing anything.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/http_run_support.h"
#include "tests/integration/recorded_run_support.h"
#include "tests/integration/update_run_support.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"

namespace {

using dvx_run::HttpRunFixture;
using dvx_run::matching;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

class WorkDirTest : public HttpRunFixture {
   protected:
    static bool empty_dir(const fs::path &dir) {
        return fs::is_directory(dir) && fs::is_empty(dir);
    }
    bool said(const std::string &text) const { return out().find(text) != std::string::npos; }

    // A directory owned by another user, with mode.
    fs::path foreign_dir(const fs::path &path, mode_t mode) {
        fs::create_directories(path);
        EXPECT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    // The installation holds the release; a refused start may keep its
    // start-up log beside it.
    bool holds(int release) const {
        dvx_run::Tree now = installed();
        now.erase("dorvinax_startup.log");
        return now == expected(release);
    }

    // Runs the installed updater with args (after the program name) as uid
    // (0: as this process), its output into run.out; the exit status as a
    // shell sees it.
    int run_with(const std::vector<std::string> &args, uid_t uid = 0) {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open((root_ / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(120);
            std::string program = (install_ / "dorvinax").string();
            std::vector<std::string> all = {program};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (std::string &a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string skip = "DORVINAX_SKIP_XVDF_MERGE=1";
            char *envp[] = {skip.data(), nullptr};
            execve(argv[0], argv.data(), envp);
            _exit(121);
        }
        return wait_for(pid);
    }

    // A check as uid, which may read the configuration and the program.
    int check_as(uid_t uid) {
        chmod(config().c_str(), 0644);
        fs::permissions(install_ / "dorvinax", fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        return run_with({"--config=" + config().string(), "--check-if-update-available"}, uid);
    }

    // A directory of root's whose group (not root's) may write it, with mode.
    fs::path grouped_dir(const fs::path &path, mode_t mode) {
        fs::create_directories(path);
        EXPECT_EQ(chown(path.c_str(), 0, kOtherUser), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

// Work directories whose parent another user could rename or replace
// things in are refused before anything is fetched or written there; a
// sticky parent like /tmp and a root-owned one are used.
TEST_F(WorkDirTest, ParentsOthersControlAreRefusedBeforeAnythingIsFetched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make directories of another user";
    install_release_1();
    write_config(2);
    fs::path shared = root_ / "shared";
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    // A group other than root's may write it: group 0's writers are root's
    // own, as in the usual homes of this state under /var. Whoever may write
    // a directory above a work directory may rename the one below it away
    // while the run works and put a tree of his own in its place.
    fs::path grouped = grouped_dir(root_ / "grouped", 0775);
    fs::path above = grouped_dir(root_ / "grouped-above", 0775);
    fs::path open = root_ / "open";
    fs::create_directories(open);
    chmod(open.c_str(), 0777);
    for (const fs::path &below : {above / "temp", above / "backup", above / "cache", open / "temp"})
        fs::create_directories(below);
    const std::string conf = dvx_run::slurp(config());
    const struct {
        const char *name;
        const char *option;
        fs::path dir;
    } refused[] = {
        {"temp-dir of another user in a sticky parent", "temp-dir",
         foreign_dir(shared / "temp", 0755)},
        {"backup-dir of another user in a sticky parent", "backup-dir",
         foreign_dir(shared / "backup", 0755)},
        {"cache-dir of another user in a sticky parent", "cache-dir",
         foreign_dir(shared / "cache", 0755)},
        {"group-writable temp-dir", "temp-dir", grouped},
        {"group-writable backup-dir", "backup-dir", grouped},
        {"temp-dir below a directory of another user", "temp-dir",
         foreign_dir(shared / "above", 0755) / "below"},
        {"temp-dir below a group-writable directory", "temp-dir", above / "temp"},
        {"backup-dir below a group-writable directory", "backup-dir", above / "backup"},
        {"cache-dir below a group-writable directory", "cache-dir", above / "cache"},
        {"temp-dir below a world-writable, non-sticky directory", "temp-dir", open / "temp"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        dvx_run::spit(config(), conf);
        serve_over_http(2);
        set_option(c.option, c.dir.string());
        server_->clear_requests();
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run(), 255) << out();
        EXPECT_TRUE(said("cannot hold the update's work directories")) << out();
        EXPECT_TRUE(said(c.dir.string())) << out();
        EXPECT_TRUE(server_->requests().empty()) << "fetched before the refusal";
        EXPECT_FALSE(fs::exists(c.dir) && !empty_dir(c.dir)) << "written into " << c.dir;
        EXPECT_TRUE(holds(1));
    }

    // /tmp is sticky and root's: usable, and so is the root-owned 0755
    // directory that holds the backups here (and held everything in the
    // runs that installed release 1).
    dvx_run::spit(config(), conf);
    serve_over_http(2);
    set_option("temp-dir", "/tmp");
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2));
}

// Write permission that an access control list gives another user counts
// like the mode bits: such a user could move the download directory or the
// journal's directory away while the run works, so the run is refused
// before it fetches anything.
TEST_F(WorkDirTest, AccessControlListsThatLetOthersWriteAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make root's directories";
    install_release_1();
    write_config(2);
    const fs::path probe = root_ / "probe";
    fs::create_directories(probe);
    dvx_test::ProgramRun tried =
        dvx_test::run_program_output({"/usr/bin/setfacl", "-m", "u:nobody:rwx", probe.string()},
                                     (root_ / "setfacl.out").string());
    if (tried.status != 0)
        GTEST_SKIP() << "setfacl is missing, or " << root_
                     << " is on a file system without access control lists: " << tried.out;
    const std::string conf = dvx_run::slurp(config());
    for (const char *option : {"temp-dir", "backup-dir", "cache-dir"}) {
        SCOPED_TRACE(option);
        const fs::path dir = root_ / (std::string("acl-") + option);
        fs::create_directories(dir);
        chmod(dir.c_str(), 0755);
        ASSERT_EQ(
            dvx_test::run_program_output({"/usr/bin/setfacl", "-m", "u:nobody:rwx", dir.string()},
                                         (root_ / "setfacl.out").string())
                .status,
            0);
        dvx_run::spit(config(), conf);
        serve_over_http(2);
        set_option(option, dir.string());
        server_->clear_requests();
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run(), 255) << out();
        EXPECT_TRUE(said("cannot hold the update's work directories")) << out();
        EXPECT_TRUE(said(dir.string() + " may be written by other users")) << out();
        EXPECT_TRUE(server_->requests().empty()) << "fetched before the refusal";
        EXPECT_TRUE(holds(1));
    }
}

// A symlink planted in the download directory while the run works is
// removed with the directory; what it leads to stays.
TEST_F(WorkDirTest, FinalRemovalNeverFollowsALinkInTheDownloadDirectory) {
    install_release_1();
    fs::path victim = root_ / "victim";
    fs::create_directories(victim / "sub");
    dvx_run::spit(victim / "keep.txt", "keep");
    dvx_run::spit(victim / "sub" / "deep.txt", "deep");
    pid_t pid = start_blocked_run();
    std::vector<std::string> dirs = matching(root_ / "work" / "dorvinax_tmp_*");
    ASSERT_EQ(dirs.size(), 1u);
    fs::create_directory_symlink(victim, fs::path(dirs[0]) / "planted_dir");
    fs::create_symlink(victim / "keep.txt", fs::path(dirs[0]) / "planted_file");
    fs::create_directories(fs::path(dirs[0]) / "nested");
    fs::create_directory_symlink(victim / "sub", fs::path(dirs[0]) / "nested" / "link");
    release();
    EXPECT_EQ(wait_for(pid), 0) << out();
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(dvx_run::slurp(victim / "keep.txt"), "keep");
    EXPECT_EQ(dvx_run::slurp(victim / "sub" / "deep.txt"), "deep");
    EXPECT_TRUE(matching(root_ / "work" / "dorvinax_tmp_*").empty());
}

// A download swapped for another file after it was checked is never
// installed: the install stops and undoes the run.
TEST_F(WorkDirTest, DownloadSwappedAfterItsCheckIsNotInstalled) {
    install_release_1();
    pid_t pid = start_blocked_run();
    std::vector<std::string> dirs = matching(root_ / "work" / "dorvinax_tmp_*");
    ASSERT_EQ(dirs.size(), 1u);
    fs::path checked = fs::path(dirs[0]) / "app" / "a.txt";
    ASSERT_TRUE(fs::exists(checked));
    dvx_run::spit(checked.string() + ".swap", "never checked\n");
    fs::rename(checked.string() + ".swap", checked);
    release();
    EXPECT_EQ(wait_for(pid), 255) << out();
    EXPECT_TRUE(said(checked.string() + " is no longer the file that was downloaded and checked"))
        << out();
    EXPECT_TRUE(exactly(1)) << out();
}

// A lock file with a second name (a hard link to a file only root may
// read) or of another user is never written: the run stops with 255.
TEST_F(WorkDirTest, LockFileWithASecondNameOrOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    install_release_1();
    fs::path secret_dir = root_ / "secret";
    fs::create_directories(secret_dir);
    chmod(secret_dir.c_str(), 0700);
    fs::path secret = secret_dir / "root-only";
    dvx_run::spit(secret, "root's own bytes\n");
    chmod(secret.c_str(), 0600);
    const fs::path lock = install_ / "dorvinax.lock";
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "hard link" : "another user's file");
        fs::remove(lock);
        if (linked) {
            ASSERT_EQ(link(secret.c_str(), lock.c_str()), 0);
        } else {
            dvx_run::spit(lock, "");
            ASSERT_EQ(chown(lock.c_str(), kOtherUser, kOtherUser), 0);
        }
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run(), 255) << out();
        EXPECT_TRUE(said("The lock file " + lock.string() + " cannot be used")) << out();
        EXPECT_EQ(dvx_run::slurp(secret), "root's own bytes\n");
        EXPECT_EQ(dvx_run::slurp(lock), linked ? "root's own bytes\n" : "");
        EXPECT_TRUE(holds(1));
    }
    fs::remove(lock);
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2));
}

// Failed runs may leave their download directories; the next good run
// removes them all, and only those: a directory of the same form that this
// user did not make as a run would is left alone.
TEST_F(WorkDirTest, GoodRunRemovesTheDownloadDirectoriesFailedRunsLeft) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    install_release_1();
    write_config(2);
    fs::path work = root_ / "work";
    fs::create_directories(work / "dorvinax_tmp_Open55");
    chmod((work / "dorvinax_tmp_Open55").c_str(), 0755);
    fs::create_directories(work / "dorvinax_tmp_Other1");
    chmod((work / "dorvinax_tmp_Other1").c_str(), 0700);
    chown((work / "dorvinax_tmp_Other1").c_str(), kOtherUser, kOtherUser);
    const std::vector<std::string> kept = {(work / "dorvinax_tmp_Open55").string(),
                                           (work / "dorvinax_tmp_Other1").string()};
    // No server answers.
    set_option("internet-srvs", "http://127.0.0.1:1/source2");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(), 255) << out();
    serve_over_http(2);
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2));
    EXPECT_EQ(matching(work / "dorvinax_tmp_*"), kept);
}

// A relaunched updater's staged cache files and a check's private cache
// directory that an interrupted run left are removed by the next run.
TEST_F(WorkDirTest, LeftoverCacheWorkDirectoriesAreRemoved) {
    install_release_1();
    write_config(1);
    fs::path cache = root_ / "work" / "cache";
    fs::create_directories(cache / "cache-staged");
    dvx_run::spit(cache / "cache-staged" / "module-APP.info", "<MODULE NAME=\"APP\"/>");
    fs::create_directories(cache / "cache-tmp_Ab12Cd");
    chmod((cache / "cache-tmp_Ab12Cd").c_str(), 0700);
    EXPECT_EQ(run(), 1) << out();
    EXPECT_FALSE(fs::exists(cache / "cache-staged"));
    EXPECT_FALSE(fs::exists(cache / "cache-tmp_Ab12Cd"));
    EXPECT_TRUE(exactly(1));
}

// A run that gives up on the lock leaves no start-up log; one refused for
// an unsafe journal leaves no download directory.
TEST_F(WorkDirTest, RunsThatStopWithoutChangingAnythingLeaveNothingBehind) {
    install_release_1();
    pid_t first = start_blocked_run();
    fs::path work = root_ / "work";
    const std::vector<std::string> before = matching(work / "dorvinax_tmp_*");
    EXPECT_EQ(run({{"DORVINAX_TEST_LOCK_WAIT_MS", "300"}}), 255);
    EXPECT_TRUE(said("Another update run is still using the installation")) << out();
    EXPECT_FALSE(fs::exists(install_ / "dorvinax_startup.log"));
    EXPECT_EQ(matching(work / "dorvinax_tmp_*"), before);
    release();
    EXPECT_EQ(wait_for(first), 0) << out();

    fs::path backup = work / "dorvinax_backup";
    fs::create_directories(backup);
    chmod(backup.c_str(), 0700);
    dvx_run::spit(backup / "dorvinax_journal.txt", "DVXJOURNAL 2\n");
    chmod((backup / "dorvinax_journal.txt").c_str(), 0666);
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 255) << out();
    EXPECT_TRUE(said("is not safe to use for the installation journal")) << out();
    EXPECT_TRUE(matching(work / "dorvinax_tmp_*").empty());
}

// A journal that is no journal is said to be unreadable, not unwritable.
TEST_F(WorkDirTest, JournalThatCannotBeReadIsSaidSo) {
    install_release_1();
    fs::path backup = root_ / "work" / "dorvinax_backup";
    fs::create_directories(backup);
    chmod(backup.c_str(), 0700);
    dvx_run::spit(backup / "dorvinax_journal.txt", "not a journal\n");
    chmod((backup / "dorvinax_journal.txt").c_str(), 0600);
    EXPECT_EQ(run(), 255) << out();
    EXPECT_TRUE(
        said("Cannot read the installation journal " + (backup / "dorvinax_journal.txt").string()))
        << out();
    EXPECT_FALSE(said("Cannot write the installation journal")) << out();
    EXPECT_TRUE(holds(1));
}

// A check by a user who cannot make a download directory in temp-dir
// names that directory.
TEST_F(WorkDirTest, CheckThatCannotMakeItsDownloadDirectoryNamesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
    install_release_1();
    fs::path own = root_ / "nobody";
    fs::create_directories(own);
    chown(own.c_str(), kOtherUser, kOtherUser);
    fs::path closed = root_ / "work" / "root-only";
    fs::create_directories(closed);
    chmod(closed.c_str(), 0755);
    set_option("temp-dir", closed.string());
    set_option("log-file", (own / "dorvinax.log").string());
    EXPECT_EQ(check_as(kOtherUser), 255) << out();
    EXPECT_TRUE(said("Cannot create a download directory in " + closed.string())) << out();
    EXPECT_FALSE(said("Cannot lock the installation")) << out();
    EXPECT_TRUE(fs::is_empty(closed));
}

// A check by a user who cannot write the installation, with a temp-dir and
// a log of its own as the README says, checks the directories it uses and
// only those: not the backup directory (root's alone here), whose state it
// neither reads nor writes. A directory above its own that it may search
// but not read (a home directory, 0711) passes, as the check needs no read
// permission; one it cannot search is named with that cause, never as one
// that others may write.
TEST_F(WorkDirTest, CheckByAnotherUserNeedsOnlyTheDirectoriesItUses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
    backup_parent_ = root_ / "backups";
    install_release_1();
    fs::create_directories(backup_parent_ / "dorvinax_backup");
    chmod(backup_parent_.c_str(), 0700);
    fs::path homes = root_ / "home";
    fs::path closed = root_ / "closed";
    for (const fs::path &above : {homes, closed}) {
        fs::path own = above / "nobody";
        fs::create_directories(own / "tmp");
        for (const fs::path &p : {own, own / "tmp"})
            ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
    }
    chmod(homes.c_str(), 0711);
    chmod(closed.c_str(), 0700);
    const struct {
        const char *name;
        fs::path own;
        int status;
        const char *said;
    } cases[] = {
        {"home below a 0711 directory", homes / "nobody", 0, "An update is available"},
        {"home below a directory it cannot search", closed / "nobody", 255,
         "cannot be opened (Permission denied)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_option("temp-dir", (c.own / "tmp").string());
        set_option("log-file", (c.own / "dorvinax.log").string());
        EXPECT_EQ(check_as(kOtherUser), c.status) << out();
        EXPECT_TRUE(said(c.said)) << out();
        EXPECT_FALSE(said("may be written by other users")) << out();
        EXPECT_FALSE(said((backup_parent_ / "dorvinax_backup").string())) << out();
    }
    EXPECT_TRUE(holds(1));
}

// The installation in a directory that the administrator's group may write
// (2775 root:staff, as /usr/local is): that group can change what root runs
// from there anyway, so the run installs. The work directories stay
// elsewhere.
TEST_F(WorkDirTest, InstallationInAGroupWritableDirectoryInstalls) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to a group";
    fs::path local = grouped_dir(root_ / "usr-local", 02775);
    fs::path product = grouped_dir(local / "product", 02775);
    fs::copy(install_, product, fs::copy_options::recursive);
    install_ = product;
    write_config(1);
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(1)) << out();
    write_config(2);
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2)) << out();
}

// A run that stops at start-up for a setting it lacks has made no work
// directory: none where its temp-dir is, none in the program's directory
// where the download directory goes without one.
TEST_F(WorkDirTest, RunThatStopsForAMissingSettingMakesNoWorkDirectory) {
    const std::string conf = dvx_run::slurp(config());
    auto without = [&conf](const std::string &option) {
        std::istringstream in(conf);
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(option + "=", 0) != 0) kept += line + "\n";
        return kept;
    };
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string config;
        const char *missing;
    } cases[] = {
        {"--no-config without install-dir", {"--no-config"}, "", "install-dir"},
        {"no server", {"--config=" + config().string()}, without("internet-srvs"), "internet-srvs"},
        {"no master file",
         {"--config=" + config().string()},
         without("master-file"),
         "master-file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dvx_run::spit(config(), c.config);
        EXPECT_EQ(run_with(c.args), 255) << out();
        EXPECT_TRUE(said(std::string("The setting ") + c.missing + " is missing")) << out();
        EXPECT_TRUE(matching(install_ / "dorvinax_tmp_*").empty());
        EXPECT_TRUE(matching(root_ / "work" / "dorvinax_tmp_*").empty());
    }
}

// A mistyped installation directory, with the work directories elsewhere
// (as the README's configuration gives them) or in the program's directory
// (no temp-dir): the run stops with 255 and names it, and makes nothing:
// neither the directory nor any work directory.
TEST_F(WorkDirTest, MissingInstallationDirectoryIsNamedAndNothingIsMade) {
    install_release_1();
    const fs::path missing = root_ / "nonexistent" / "product";
    const std::string conf = dvx_run::slurp(config());
    const struct {
        const char *name;
        bool temp_dir_given;
    } cases[] = {{"work directories elsewhere", true}, {"download directory by default", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dvx_run::spit(config(), conf);
        set_option("install-dir", missing.string());
        if (!c.temp_dir_given) {
            std::istringstream in(dvx_run::slurp(config()));
            std::string kept;
            for (std::string line; std::getline(in, line);)
                if (line.rfind("temp-dir=", 0) != 0) kept += line + "\n";
            dvx_run::spit(config(), kept);
        }
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run(), 255) << out();
        EXPECT_TRUE(said("The installation directory " + missing.string() + " does not exist"))
            << out();
        EXPECT_FALSE(said("The update finished successfully.")) << out();
        EXPECT_FALSE(fs::exists(root_ / "nonexistent"));
        EXPECT_TRUE(matching(root_ / "work" / "dorvinax_tmp_*").empty());
        EXPECT_TRUE(matching(install_ / "dorvinax_tmp_*").empty());
        EXPECT_TRUE(holds(1));
    }
}

// Work directories whose parents are missing are all made with them: the
// download directory's parent, the backup, the module cache and the log's
// directory alike.
TEST_F(WorkDirTest, WorkDirectoriesAreMadeWithTheirParents) {
    install_release_1();
    const fs::path fresh = root_ / "fresh";
    set_option("temp-dir", (fresh / "t1" / "t2").string());
    set_option("backup-dir", (fresh / "b1" / "b2").string());
    set_option("cache-dir", (fresh / "c1" / "c2" / "cache").string());
    set_option("log-file", (fresh / "l1" / "l2" / "dorvinax.log").string());
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(holds(2)) << out();
    EXPECT_TRUE(fs::is_directory(fresh / "t1" / "t2"));
    EXPECT_TRUE(fs::is_directory(fresh / "c1" / "c2" / "cache"));
    EXPECT_TRUE(fs::exists(fresh / "l1" / "l2" / "dorvinax.log"));
}

class WorkDirAttemptTest : public dvx_run::RecordedRunFixture {};

// Every attempt at a download directory is refused (as when an earlier
// run's clean-up holds each one first, here by the preloaded library): the
// run stops with 255, names the directory it tried in, and none of its
// attempts stays behind.
TEST_F(WorkDirAttemptTest, RefusedDownloadDirectoryAttemptsAreRemoved) {
    install_release_1();
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(preload({{"DVX_SHIM_REFUSE_FLOCK", "dorvinax_tmp_"}})), 255) << out();
    EXPECT_NE(out().find("Cannot create a download directory in " + (root_ / "work").string()),
              std::string::npos)
        << out();
    EXPECT_TRUE(matching(root_ / "work" / "dorvinax_tmp_*").empty())
        << matching(root_ / "work" / "dorvinax_tmp_*").size() << " left";
    EXPECT_TRUE(exactly(1));
}

// A session that cannot be created (a master file that climbs above the
// server's root) ends the run before anything is fetched: the download
// directory made for it goes too.
TEST_F(WorkDirAttemptTest, FailedSessionLeavesNoDownloadDirectory) {
    install_release_1();
    set_option("master-file", "../../master.dat");
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 255) << out();
    EXPECT_NE(out().find("Cannot start the update session"), std::string::npos) << out();
    EXPECT_TRUE(matching(root_ / "work" / "dorvinax_tmp_*").empty());
    EXPECT_TRUE(exactly(1));
}

// A backup swapped for another file while the run works (by whoever could
// reach it) is never installed by the rollback: it is named and left, and
// the run says that the installation is not restored.
TEST_F(WorkDirTest, RollbackNeverInstallsABackupSwappedDuringTheRun) {
    extra_options_ = "no-selfupdate\nselfupdate-same-rc\n";
    install_release_1();
    const std::string planted = "#!/bin/sh\necho planted\n";
    pid_t pid = start_blocked_run("POST-DATA", {{"DVX_MODPROG_FAIL", "POST-APP"}});
    const fs::path target = install_ / "app" / "a.txt";
    const fs::path backup = root_ / "work" / "dorvinax_backup" / "files" / target.relative_path();
    ASSERT_TRUE(fs::exists(backup)) << out();
    dvx_run::spit(backup.string() + ".planted", planted);
    fs::rename(backup.string() + ".planted", backup);
    release();
    EXPECT_EQ(wait_for(pid), 255) << out();
    EXPECT_NE(dvx_run::slurp(target), planted);
    EXPECT_TRUE(said("The backup " + backup.string() +
                     " is not the file that the update made for " + target.string()))
        << out();
    EXPECT_TRUE(said("The installation cannot be restored")) << out();
    EXPECT_EQ(dvx_run::slurp(backup), planted);
}

// On btrfs every directory has a link count of 1: the run makes its
// download directory there all the same, installs, and leaves none of its
// work directories behind.
TEST_F(WorkDirTest, InstallationAndWorkDirectoriesOnBtrfs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a btrfs image";
    const fs::path image = root_ / "btrfs.img", disk = root_ / "btrfs";
    {
        std::ofstream(image.string()).close();
        // Room for a sanitizer build of the program: installed, downloaded
        // and backed up at once.
        fs::resize_file(image, 1024u << 20);
    }
    fs::create_directories(disk);
    if (dvx_run::tool({"mkfs.btrfs", "-q", "-f", image.string()}) != 0)
        GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) cannot make a btrfs image here";
    if (dvx_run::tool({"mount", "-o", "loop", image.string(), disk.string()}) != 0)
        GTEST_SKIP() << "a btrfs image cannot be mounted on a loop device here";
    struct Unmount {
        fs::path dir;
        ~Unmount() { dvx_run::tool({"umount", dir.string()}); }
    } unmount{disk};
    fs::create_directories(disk / "probe");
    struct stat st {};
    ASSERT_EQ(stat((disk / "probe").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "btrfs counts directory links after all";
    fs::copy(install_, disk / "install", fs::copy_options::recursive);
    install_ = disk / "install";
    temp_dir_ = disk / "work";
    backup_parent_ = disk / "work";
    fs::create_directories(temp_dir_);
    install_release_1();
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2)) << out();
    EXPECT_TRUE(matching(temp_dir_ / "dorvinax_tmp_*").empty());
    EXPECT_FALSE(fs::exists(backup_parent_ / "dorvinax_backup"));
}

}  // namespace
