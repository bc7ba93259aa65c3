// The memo of directories made and walked: made once, walked once, remembered
// only while its scope lasts.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <apr_pools.h>
#include <gtest/gtest.h>

#include "foundation/dirmemo.h"
#include "tests/support/tempdir.h"

namespace {

bool is_dir(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class DirMemoTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        ASSERT_TRUE(dir_.ok());
    }
    void TearDown() override { apr_pool_destroy(pool_); }

    apr_pool_t *pool_ = nullptr;
    dvx_test::TempDir dir_;
};

TEST_F(DirMemoTest, MakesParentsOnceAndRemembersWhatItMade) {
    DirMemo *memo = nullptr;
    ASSERT_EQ(dir_memo_create(&memo, pool_), 0);
    const std::string deep = dir_.file("a/b/c");
    EXPECT_EQ(dir_memo_make(memo, deep.c_str(), APR_OS_DEFAULT, pool_), APR_SUCCESS);
    EXPECT_TRUE(is_dir(deep));
    // Removed behind the memo's back, the directory is not asked for again:
    // that is what the memo saves, and why it must not outlive its loop.
    ASSERT_TRUE(dvx_test::remove_tree(deep));
    EXPECT_EQ(dir_memo_make(memo, deep.c_str(), APR_OS_DEFAULT, pool_), APR_SUCCESS);
    EXPECT_FALSE(is_dir(deep));
    // A directory it has not seen is made, parents that exist are fine.
    const std::string sibling = dir_.file("a/b/d");
    EXPECT_EQ(dir_memo_make(memo, sibling.c_str(), APR_OS_DEFAULT, pool_), APR_SUCCESS);
    EXPECT_TRUE(is_dir(sibling));
}

TEST_F(DirMemoTest, FailuresAreNotRemembered) {
    DirMemo *memo = nullptr;
    ASSERT_EQ(dir_memo_create(&memo, pool_), 0);
    // A parent that is a regular file cannot hold the directory.
    ASSERT_TRUE(dir_.write("file", "x"));
    const std::string below = dir_.file("file/sub");
    EXPECT_NE(dir_memo_make(memo, below.c_str(), APR_OS_DEFAULT, pool_), APR_SUCCESS);
    EXPECT_NE(dir_memo_make(memo, below.c_str(), APR_OS_DEFAULT, pool_), APR_SUCCESS);
}

TEST_F(DirMemoTest, NullMemoAlwaysMakes) {
    const std::string path = dir_.file("x/y");
    EXPECT_EQ(dir_memo_make(nullptr, path.c_str(), APR_OS_DEFAULT, pool_), APR_SUCCESS);
    ASSERT_TRUE(dvx_test::remove_tree(path));
    EXPECT_EQ(dir_memo_make(nullptr, path.c_str(), APR_OS_DEFAULT, pool_), APR_SUCCESS);
    EXPECT_TRUE(is_dir(path));
    DirMemo *memo = nullptr;
    EXPECT_EQ(dir_memo_create(nullptr, pool_), 22);
    EXPECT_EQ(dir_memo_create(&memo, nullptr), 22);
}

TEST_F(DirMemoTest, ScopeHoldsAMemoOnlyWhileItLasts) {
    DirMemo *slot = nullptr;
    const std::string path = dir_.file("scoped");
    {
        DirMemoScope scope(&slot, pool_);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(dir_memo_make(slot, path.c_str(), APR_OS_DEFAULT, pool_), APR_SUCCESS);
    }
    EXPECT_EQ(slot, nullptr);
    // After the scope the directory is made again when it is gone.
    ASSERT_TRUE(dvx_test::remove_tree(path));
    EXPECT_EQ(dir_memo_make(slot, path.c_str(), APR_OS_DEFAULT, pool_), APR_SUCCESS);
    EXPECT_TRUE(is_dir(path));
}

}  // namespace

namespace {

std::string path_of(int fd) {
    char buf[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Each directory is walked once and its descriptor kept: what is renamed
// on the way afterwards does not change what the memo hands out, a missing
// directory is -1 or is made (and walked) on demand, and another user's
// link on the way is a fault, never followed. Forgetting walks afresh.
TEST_F(DirMemoTest, WalksEachDirectoryOnceAndKeepsItsDescriptor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
    DirMemo *memo = nullptr;
    ASSERT_EQ(dir_memo_create(&memo, pool_), 0);
    const std::string inst = dir_.file("inst");
    ASSERT_TRUE(dvx_test::make_dirs(inst + "/sub"));
    FsVerdict verdict{};
    int fd = -1;
    ASSERT_TRUE(dir_memo_walk(memo, (inst + "/sub").c_str(), FS_RULE_ADMIN, 0, 0, &fd, &verdict));
    ASSERT_GE(fd, 0);
    // Renamed away and replaced by a link: the memo keeps the directory it
    // walked.
    ASSERT_EQ(rename((inst + "/sub").c_str(), (inst + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), (inst + "/sub").c_str()), 0);
    ASSERT_EQ(lchown((inst + "/sub").c_str(), 65534, 65534), 0);
    int again = -1;
    ASSERT_TRUE(
        dir_memo_walk(memo, (inst + "/sub").c_str(), FS_RULE_ADMIN, 0, 0, &again, &verdict));
    EXPECT_EQ(again, fd);
    EXPECT_EQ(path_of(again), inst + "/moved");
    // Walked afresh, the link of another user is refused.
    dir_memo_forget(memo);
    EXPECT_FALSE(
        dir_memo_walk(memo, (inst + "/sub").c_str(), FS_RULE_ADMIN, 0, 0, &again, &verdict));
    EXPECT_EQ(verdict.fault, FS_FAULT_FOREIGN_LINK);
    EXPECT_EQ(verdict.owner, 65534u);
    // Missing: -1, or made and walked.
    const std::string deep = inst + "/new/deeper";
    ASSERT_TRUE(
        dir_memo_walk(memo, deep.c_str(), FS_RULE_ADMIN, DIR_MEMO_MISSING_OK, 0, &fd, &verdict));
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(is_dir(deep));
    ASSERT_TRUE(
        dir_memo_walk(memo, deep.c_str(), FS_RULE_WORK, DIR_MEMO_MAKE, 0700, &fd, &verdict));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(path_of(fd), deep);
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A file's directory and its backup's are walked one after the other and
// used together: making room for more directories never closes the one the
// walk before handed out, however the walks fall.
TEST_F(DirMemoTest, MakingRoomKeepsTheDescriptorOfTheWalkBefore) {
    DirMemo *memo = nullptr;
    ASSERT_EQ(dir_memo_create(&memo, pool_), 0);
    FsVerdict verdict{};
    int fd = -1;
    // One directory found missing: the pairs below then straddle the bound.
    ASSERT_TRUE(dir_memo_walk(memo, dir_.file("absent").c_str(), FS_RULE_ADMIN, DIR_MEMO_MISSING_OK,
                              0, &fd, &verdict));
    for (int i = 0; i < 600; ++i) {
        const std::string target = dir_.file("t/" + std::to_string(i));
        ASSERT_TRUE(dvx_test::make_dirs(target));
        int target_fd = -1, backup_fd = -1;
        ASSERT_TRUE(dir_memo_walk(memo, target.c_str(), FS_RULE_ADMIN, 0, 0, &target_fd, &verdict))
            << i;
        ASSERT_TRUE(dir_memo_walk(memo, dir_.file("b/" + std::to_string(i)).c_str(), FS_RULE_WORK,
                                  DIR_MEMO_MAKE, 0700, &backup_fd, &verdict))
            << i;
        ASSERT_EQ(path_of(target_fd), target) << "walk " << i;
    }
}

// A directory found missing is no answer for a caller that needs it there.
TEST_F(DirMemoTest, AMissingDirectoryRememberedIsAFaultForACallerThatNeedsIt) {
    DirMemo *memo = nullptr;
    ASSERT_EQ(dir_memo_create(&memo, pool_), 0);
    FsVerdict verdict{};
    int fd = 0;
    const std::string absent = dir_.file("absent");
    ASSERT_TRUE(
        dir_memo_walk(memo, absent.c_str(), FS_RULE_ADMIN, DIR_MEMO_MISSING_OK, 0, &fd, &verdict));
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(dir_memo_walk(memo, absent.c_str(), FS_RULE_ADMIN, 0, 0, &fd, &verdict));
    EXPECT_NE(verdict.fault, FS_FAULT_NONE);
    EXPECT_EQ(fd, -1);
}

}  // namespace
