// File-system tests, the access check and directory listing on real files.
#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "fixture.h"

namespace {

// Every test gets a directory holding file.txt, sub with a nested directory and file, and
// link_to_sub, a symbolic link to sub's full path.
class PathsFs : public TempDirTest {
   protected:
    void SetUp() override {
        TempDirTest::SetUp();
        make_dir("sub/deeper");
        write_file("file.txt", "content");
        write_file("sub/inner.bin", "x");
        ASSERT_EQ(symlink(path("sub").c_str(), path("link_to_sub").c_str()), 0);
    }
};

// A symbolic link to a directory counts as a directory, and a trailing slash or backslash is
// accepted. Empty and null paths are neither directory nor file.
TEST_F(PathsFs, IsDirAndIsFile) {
    struct Case {
        std::string path;
        bool dir;
        bool file;
    } cases[] = {
        {dir_, true, false},
        {path("sub"), true, false},
        {path("sub//"), true, false},  // trailing separators are ignored
        {path("sub\\"), true, false},
        {path("link_to_sub"), true, false},
        {"/", true, false},
        {path("file.txt"), false, true},
        {path("missing"), false, false},
        {path("file.txt/below"), false, false},  // the parent is a regular file
        {"", false, false},
    };
    for (const Case &c : cases) {
        Str p(c.path);
        EXPECT_EQ(path_is_dir(p.get()), c.dir) << c.path;
        EXPECT_EQ(path_is_file(p.get()), c.file) << c.path;
    }
    EXPECT_FALSE(path_is_dir(nullptr));
    EXPECT_FALSE(path_is_file(nullptr));
}

// Failures come back as errno values, not as -1. The named modes are accepted, while the raw modes
// 1 and 5 give EINVAL.
TEST_F(PathsFs, AccessReportsEveryFailure) {
    struct Case {
        std::string path;
        int mode;
        int expected;
    } cases[] = {
        {path("file.txt"), FS_ACCESS_EXISTS, 0},
        {path("file.txt"), FS_ACCESS_WRITE, 0},
        {path("file.txt"), FS_ACCESS_READ, 0},
        {path("file.txt"), FS_ACCESS_READ_WRITE, 0},
        {path("sub"), FS_ACCESS_EXISTS, 0},
        {path("missing"), FS_ACCESS_EXISTS, ENOENT},
        {path("missing"), FS_ACCESS_WRITE, ENOENT},
        // Tests run as root: a regular file as parent is what denies access.
        {path("file.txt/x"), FS_ACCESS_EXISTS, ENOTDIR},
        {path("file.txt/x"), FS_ACCESS_WRITE, ENOTDIR},
        {"", FS_ACCESS_EXISTS, ENOENT},
        {path("file.txt"), 1, EINVAL},
        {path("file.txt"), 5, EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fs_access(c.path.c_str(), c.mode), c.expected) << c.path << " mode " << c.mode;
    EXPECT_EQ(fs_access(nullptr, FS_ACCESS_EXISTS), EINVAL);
}

// fs_finfo_name prefers name over fname and yields null when both are unset or finfo is null.
TEST(PathsFinfo, NameFallsBackToFname) {
    apr_finfo_t finfo{};
    EXPECT_EQ(fs_finfo_name(nullptr), nullptr);
    EXPECT_EQ(fs_finfo_name(&finfo), nullptr);
    finfo.fname = "/full/name";
    EXPECT_STREQ(fs_finfo_name(&finfo), "/full/name");
    finfo.name = "name";
    EXPECT_STREQ(fs_finfo_name(&finfo), "name");
}

// A set makes the checks independent of the order in which entries are listed.
std::set<std::string> names_of(StrArray *a) {
    std::set<std::string> out;
    for (size_t i = 0; i < arr_count(a); ++i) out.insert(arr_str_get_cstr(a, i));
    return out;
}

// Only the directory's own entries are listed, with "." and ".." and the link included; nothing
// from inside sub appears.
TEST_F(PathsFs, DirListWithoutFilterKeepsEverything) {
    Str d(dir_);
    StrArray *names = nullptr;
    ASSERT_EQ(fs_dir_list(d.get(), nullptr, nullptr, pool_, &names), 0);
    EXPECT_EQ(names_of(names),
              (std::set<std::string>{".", "..", "file.txt", "sub", "link_to_sub"}));
    arr_destroy(names);
}

// Counts each call through user and keeps an entry only when its type was filled in and it is a
// regular file.
int keep_regular_files(const apr_finfo_t *finfo, void *user) {
    ++*static_cast<int *>(user);
    return (finfo->valid & APR_FINFO_TYPE) && finfo->filetype == APR_REG;
}

// A trailing separator and a null pool both still give a listing. The filter sees all six entries.
TEST_F(PathsFs, DirListThroughFilter) {
    write_file("second.dat", "");
    Str d(dir_ + "/");
    StrArray *names = nullptr;
    int calls = 0;
    ASSERT_EQ(fs_dir_list(d.get(), keep_regular_files, &calls, nullptr, &names), 0);
    EXPECT_EQ(names_of(names), (std::set<std::string>{"file.txt", "second.dat"}));
    EXPECT_EQ(calls, 6);  // every entry, "." and ".." included
    arr_destroy(names);
}

TEST_F(PathsFs, DirListOfEmptyDirectoryHasDotsOnly) {
    make_dir("empty");
    Str d(path("empty"));
    StrArray *names = nullptr;
    ASSERT_EQ(fs_dir_list(d.get(), nullptr, nullptr, pool_, &names), 0);
    EXPECT_EQ(names_of(names), (std::set<std::string>{".", ".."}));
    arr_destroy(names);
}

// On refusal the output pointer is left exactly as it was. The sentinel is only compared, never
// dereferenced.
TEST_F(PathsFs, DirListRefusesWhatIsNoDirectory) {
    std::string cases[] = {"", path("file.txt"), path("missing"), path("file.txt/x")};
    for (const std::string &c : cases) {
        Str d(c);
        StrArray *names = reinterpret_cast<StrArray *>(0x1);
        EXPECT_EQ(fs_dir_list(d.get(), nullptr, nullptr, pool_, &names), EINVAL) << c;
        EXPECT_EQ(names, reinterpret_cast<StrArray *>(0x1)) << c;
    }
    Str d(dir_);
    // A null output pointer is refused even for a real directory.
    EXPECT_EQ(fs_dir_list(d.get(), nullptr, nullptr, pool_, nullptr), EINVAL);
}

}  // namespace
