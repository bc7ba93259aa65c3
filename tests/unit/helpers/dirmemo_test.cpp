// The memo of directories made: made once, remembered only while its scope lasts.
#include <sys/stat.h>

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
