// The real updater's work directories and lock among other users: parents
// that another user controls, a lock file with a second name, the leftovers
// of earlier runs, and runs that stop without changing anything.
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/update_run_support.h"
#include "tests/support/servers.h"

namespace {

using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

std::vector<std::string> matching(const fs::path &pattern) {
    std::vector<std::string> found;
    glob_t g{};
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
    globfree(&g);
    return found;
}

class WorkDirTest : public UpdateRunFixture {
   protected:
    // Replaces one "name=value" line of the configuration (or adds it).
    void set_option(const std::string &name, const std::string &value) {
        std::string conf = dvx_run::slurp(config()), out;
        std::istringstream in(conf);
        bool done = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(name + "=", 0) == 0) {
                line = name + "=" + value;
                done = true;
            }
            out += line + "\n";
        }
        if (!done) out += name + "=" + value + "\n";
        dvx_run::spit(config(), out);
    }

    // The release's source served over HTTP by a real server.
    void serve_over_http(int release) {
        if (!server_) {
            server_ = std::make_unique<dvx_test::TestHttpServer>();
            dvx_test::HttpServerOptions options;
            options.root = root_.string();
            std::string error;
            ASSERT_TRUE(server_->start(options, &error)) << error;
        }
        set_option("internet-srvs", server_->url("/source" + std::to_string(release)));
    }

    std::string out() const { return dvx_run::slurp(root_ / "run.out"); }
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

    std::unique_ptr<dvx_test::TestHttpServer> server_;
};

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

}  // namespace
