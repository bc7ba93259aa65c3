// Recursive directory removal: real trees, links, failures and retries.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <apr_file_io.h>

#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "foundation/paths_int.h"
#include "fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs fs_remove_tree on real trees in the fixture's temporary directory and, through the global
// fs_remove_seam, on injected directory-removal failures. SetUp saves the seam and TearDown
// restores it, so a test may swap its dir_remove hook or its pause without affecting the next
// test. The hooks keep their state in globals: they count calls, fail with a chosen status, drop
// files into a directory or swap a directory for a link, and otherwise call apr_dir_remove. The
// expected number of attempts comes from FS_REMOVE_RETRIES.
class RemoveTree : public TempDirTest {
   protected:
    void SetUp() override {
        TempDirTest::SetUp();
        saved_ = fs_remove_seam;
    }
    void TearDown() override {
        fs_remove_seam = saved_;
        TempDirTest::TearDown();
    }
    // Three levels of nesting, an empty directory and a dot-named file, so the walk must descend
    // fully and must not skip hidden entries.
    void build_tree() {
        make_dir("tree/a/b/c");
        make_dir("tree/empty");
        write_file("tree/top.txt", "1");
        write_file("tree/a/one", "2");
        write_file("tree/a/b/c/deep", "3");
        write_file("tree/.hidden", "4");
    }
    FsRemoveSeam saved_;
};

TEST_F(RemoveTree, RemovesNestedTree) {
    build_tree();
    Str d(path("tree"));
    EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), 0);
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(RemoveTree, PathWrittenWithBackslashesWorksTheSame) {
    build_tree();
    // The trailing separator and every slash become backslashes, so the path given may use either
    // separator.
    std::string p = path("tree") + "\\";
    for (char &c : p)
        if (c == '/') c = '\\';
    Str d(p);
    EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), 0);
    EXPECT_FALSE(fs::exists(path("tree")));
}

TEST_F(RemoveTree, LinksAreRemovedNeverFollowed) {
    make_dir("outside");
    write_file("outside/keep.txt", "precious");
    make_dir("tree");
    // A directory link, a file link and a dangling link: each must be unlinked, and the file
    // behind them stays.
    ASSERT_EQ(symlink(path("outside").c_str(), path("tree/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(path("outside/keep.txt").c_str(), path("tree/filelink").c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("tree/dangling").c_str()), 0);
    Str d(path("tree"));
    EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), 0);
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_TRUE(fs::exists(path("outside/keep.txt")));
}

TEST_F(RemoveTree, LinkGivenAsTheTreeIsRemovedAlone) {
    make_dir("outside/sub");
    write_file("outside/sub/keep.txt", "precious");
    // Each pass recreates the link because the previous pass removed it; a trailing separator must
    // not make the call descend into the link's target.
    for (const char *suffix : {"", "/", "\\"}) {
        ASSERT_EQ(symlink(path("outside").c_str(), path("link").c_str()), 0);
        Str d(path("link") + suffix);
        EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), 0) << suffix;
        EXPECT_FALSE(fs::is_symlink(path("link"))) << suffix;
        EXPECT_TRUE(fs::exists(path("outside/sub/keep.txt"))) << suffix;
    }
}

TEST_F(RemoveTree, Refusals) {
    write_file("plain", "x");
    Str empty, d(path("x"));
    // Argument checks come first and give EINVAL; the rows below then map a missing path, a
    // regular file and a path below a file to ENOENT and ENOTDIR.
    EXPECT_EQ(fs_remove_tree(empty.get(), pool_, 0), EINVAL);
    EXPECT_EQ(fs_remove_tree(nullptr, pool_, 0), EINVAL);
    EXPECT_EQ(fs_remove_tree(d.get(), nullptr, 0), EINVAL);

    struct Case {
        std::string path;
        int expected;
    } cases[] = {
        {path("missing"), ENOENT},
        {path("plain"), ENOTDIR},
        {path("plain/below"), ENOTDIR},  // the parent is a regular file
    };
    for (const Case &c : cases) {
        Str p(c.path);
        EXPECT_EQ(fs_remove_tree(p.get(), pool_, 0), c.expected) << c.path;
    }
    EXPECT_TRUE(fs::exists(path("plain")));
}

std::atomic<int> g_calls;
std::atomic<int> g_failures;
apr_status_t g_failure_status;

// Fails the first g_failures calls with g_failure_status, then removes for real; g_calls counts
// every attempt, failed or not.
apr_status_t refusing_remove(const char *p, apr_pool_t *pool) {
    ++g_calls;
    if (g_failures.load() != 0) {
        --g_failures;
        return g_failure_status;
    }
    return apr_dir_remove(p, pool);
}

TEST_F(RemoveTree, BusyDirectoryIsRetriedUntilItGoes) {
    build_tree();
    fs_remove_seam.dir_remove = refusing_remove;
    fs_remove_seam.pause = 1000;
    g_calls = 0;
    g_failures = 3;
    g_failure_status = EBUSY;
    Str d(path("tree/empty"));
    EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), 0);
    // Three EBUSY answers and then a success make four calls, so EBUSY is retried until the
    // directory goes.
    EXPECT_EQ(g_calls.load(), 4);
    EXPECT_FALSE(fs::exists(path("tree/empty")));
}

TEST_F(RemoveTree, RetriesEndAfterAHundred) {
    make_dir("busy");
    fs_remove_seam.dir_remove = refusing_remove;
    fs_remove_seam.pause = 100;
    g_calls = 0;
    g_failures = 1000;
    g_failure_status = EBUSY;
    Str d(path("busy"));
    EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), EBUSY);
    // With more failures than the limit, the first attempt plus FS_REMOVE_RETRIES retries are
    // made, and the last EBUSY is returned.
    EXPECT_EQ(g_calls.load(), 1 + FS_REMOVE_RETRIES);
    EXPECT_TRUE(fs::exists(path("busy")));
}

TEST_F(RemoveTree, LastingRefusalIsNotRetried) {
    make_dir("denied");
    fs_remove_seam.dir_remove = refusing_remove;
    g_calls = 0;
    g_failures = 1000;
    g_failure_status = EACCES;
    Str d(path("denied"));
    EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), EACCES);
    // EACCES is returned after one attempt, unlike EBUSY.
    EXPECT_EQ(g_calls.load(), 1);
}

TEST_F(RemoveTree, FailureInSubdirectoryStopsAndLeavesTheRest) {
    build_tree();
    fs_remove_seam.dir_remove = refusing_remove;
    g_calls = 0;
    g_failures = 1;
    g_failure_status = EPERM;
    Str d(path("tree"));
    // The first directory removal attempted fails with EPERM; the walk returns that status and
    // leaves the tree in place.
    EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), EPERM);
    EXPECT_TRUE(fs::exists(path("tree")));
}

// Something drops a new file into the directory between the clearing and
// the removal: the removal meets a real "not empty", clears again and wins.
std::string g_drop_dir;
int g_drops;

// On a call for exactly g_drop_dir, trailing slash included, it creates a file named late plus the
// number of drops left inside that directory before the real removal, so that removal meets a
// directory that is no longer empty.
apr_status_t dropping_remove(const char *p, apr_pool_t *pool) {
    ++g_calls;
    if (g_drops > 0 && g_drop_dir == p) {
        --g_drops;
        FILE *f = fopen((g_drop_dir + "late" + std::to_string(g_drops)).c_str(), "w");
        if (f != nullptr) fclose(f);
    }
    return apr_dir_remove(p, pool);
}

TEST_F(RemoveTree, DirectoryFilledMeanwhileIsClearedAgain) {
    build_tree();
    fs_remove_seam.dir_remove = dropping_remove;
    fs_remove_seam.pause = 1000;
    g_calls = 0;
    g_drop_dir = path("tree/a/");
    g_drops = 2;
    Str d(path("tree"));
    EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), 0);
    // Both drops happened, so the same directory was cleared and retried at least twice.
    EXPECT_EQ(g_drops, 0);
    EXPECT_FALSE(fs::exists(path("tree")));
}

// While the removal works inside a subdirectory, someone swaps that
// subdirectory's parent for a link to a directory outside the tree: the
// rest of the removal goes on in the directories it opened, never through
// the link, and nothing outside is touched.
std::string g_swap_tree;
std::string g_swap_outside;

// The first call removes what it was given, then renames tree/a away and puts a link to the
// outside directory in its place; every later call returns EPERM.
apr_status_t swapping_remove(const char *p, apr_pool_t *pool) {
    ++g_calls;
    if (g_calls.load() == 1) {
        apr_status_t st = apr_dir_remove(p, pool);
        std::rename((g_swap_tree + "/a").c_str(), (g_swap_tree + "/a_moved").c_str());
        if (symlink(g_swap_outside.c_str(), (g_swap_tree + "/a").c_str()) != 0) return errno;
        return st;
    }
    // Later removals stop the walk: what it deleted so far is what counts.
    return EPERM;
}

TEST_F(RemoveTree, SwapDuringTheWalkNeverReachesOutside) {
    // The outside directory mirrors b1 and b2 by name, so a walk that reached tree/a again by path
    // would find files to delete there.
    for (const char *sub : {"b1", "b2"}) {
        make_dir(std::string("tree/a/") + sub);
        write_file(std::string("tree/a/") + sub + "/file", "in the tree");
        make_dir(std::string("outside/") + sub);
        write_file(std::string("outside/") + sub + "/file", "precious");
    }
    g_swap_tree = path("tree");
    g_swap_outside = path("outside");
    fs_remove_seam.dir_remove = swapping_remove;
    g_calls = 0;
    Str d(path("tree"));
    EXPECT_EQ(fs_remove_tree(d.get(), pool_, 0), EPERM);
    EXPECT_TRUE(fs::exists(path("outside/b1/file")));
    EXPECT_TRUE(fs::exists(path("outside/b2/file")));
}

// A directory in the tree that the remover may not open stops the removal
// with the reason it could not be opened, not with the unlink's "is a
// directory" that follows. Root opens any directory, so the removal runs in
// a child as another user (65534) who owns the tree but not the directory
// in it.
TEST_F(RemoveTree, UnopenableDirectoryFailsForTheReasonItCannotBeOpened) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the removal as another user";
    make_dir("tree/locked");
    write_file("tree/locked/inside", "kept");
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chown(path("tree").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path("tree/locked").c_str(), 0700), 0);
    // Exit code the child uses when it cannot become the other user, kept apart from the errno
    // values fs_remove_tree may return.
    constexpr int kNoSwitch = 254;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Supplementary groups and the group id are dropped before the user id, since after setuid
        // the process may no longer change them.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(kNoSwitch);
        apr_pool_t *pool = nullptr;
        if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) _exit(kNoSwitch);
        Str d(path("tree"));
        // _exit hands the status straight to the parent and skips the test framework's exit
        // handlers in the child.
        _exit(fs_remove_tree(d.get(), pool, 0));
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    ASSERT_TRUE(WIFEXITED(wait_status));
    if (WEXITSTATUS(wait_status) == kNoSwitch) GTEST_SKIP() << "cannot switch to user 65534 here";
    EXPECT_EQ(WEXITSTATUS(wait_status), EACCES);
    EXPECT_TRUE(fs::exists(path("tree/locked/inside")));
}

}  // namespace
