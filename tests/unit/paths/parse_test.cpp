// Separator tests, drive splitting and PathInfo parsing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "fixture.h"

namespace {

// Checks the path helpers against tables: separator queries, appending the native separator, a
// backward separator search, drive splitting and parsing into a PathInfo record. Each row becomes
// a Str whose DynString goes to the function under test, and the row's input is streamed into
// every failure message. PathInfo records come from path_info_new, can be reparsed in place with
// path_info_parse and are released with path_info_destroy, which also sets the caller's pointer to
// null.
TEST(PathSeparators, BothSeparatorsBackslashFirst) {
    Str s;
    *s.addr() = path_separators();
    EXPECT_EQ(s.text(), "\\/");
}

TEST(PathSeparators, EndsWithSeparator) {
    struct Case {
        const char *path;
        // Either separator counts as an ending; the empty path has no last character and gives
        // false.
        bool ends;
    } cases[] = {
        {"", false}, {"a", false}, {"a/", true}, {"a\\", true}, {"/", true}, {"a/b", false},
    };
    for (const Case &c : cases) {
        Str p(c.path);
        EXPECT_EQ(path_ends_with_separator(p.get()), c.ends) << c.path;
    }
    EXPECT_FALSE(path_ends_with_separator(nullptr));
}

TEST(PathSeparators, AddSeparatorAddsNativeOnlyWhenMissing) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"", "/"}, {"dir", "dir/"}, {"dir/", "dir/"}, {"dir\\", "dir\\"}, {"C:", "C:/"},
    };
    // A slash is added only when the path has no trailing separator: an existing backslash is
    // kept, an empty path becomes a lone slash and C: becomes C:/.
    for (const Case &c : cases) {
        Str p(c.in);
        EXPECT_NE(path_add_separator(p.addr()), 0) << c.in;
        EXPECT_EQ(p.text(), c.out) << c.in;
    }
    EXPECT_EQ(path_add_separator(nullptr), 0);
}

TEST(PathSeparators, LastSeparatorSearchesBackwardsFromStart) {
    struct Case {
        const char *path;
        size_t start;
        // The search covers start and the indexes below it: in a/b\c the slash is at 1 and the
        // backslash at 3, so start 4 gives 3 and start 2 gives 1; a start equal to the length, or
        // DSTR_NPOS, finds nothing.
        size_t expected;
    } cases[] = {
        {"a/b\\c", 4, 3},
        {"a/b\\c", 2, 1},
        {"a/b\\c", 3, 3},
        {"/abc", 3, 0},  // index 0 counts
        {"abc", 2, DSTR_NPOS},
        {"a/b", 3, DSTR_NPOS},  // start at the length
        {"a/b", DSTR_NPOS, DSTR_NPOS},
        {"", 0, DSTR_NPOS},
    };
    for (const Case &c : cases) {
        Str p(c.path);
        EXPECT_EQ(path_last_separator(p.get(), c.start), c.expected) << c.path << " " << c.start;
    }
    EXPECT_EQ(path_last_separator(nullptr, 0), DSTR_NPOS);
}

// Drive rules from these rows: a letter and colon at the very start give the bare letter; a server
// and share after two backslashes give the server, and the rest then always opens with a
// backslash; a device prefix stays inside the drive; a server with no share gives no drive.
TEST(PathSplitDrive, Table) {
    struct Case {
        const char *path;
        const char *drive;
        const char *rest;
    } cases[] = {
        {"C:\\dir\\file.txt", "C", "\\dir\\file.txt"},
        {"d:/dir", "d", "/dir"},
        {"\\\\server\\share\\dir", "server", "\\share\\dir"},
        {"\\\\server/share", "server", "\\share"},
        {"\\\\.\\C:\\x", "\\\\.\\C", "\\x"},
        {"relative\\path", "", "relative\\path"},
        {"/usr/lib", "", "/usr/lib"},
        {"\\\\server", "", "\\server"},  // UNC without a share
        // Only a letter and a colon at the start make a drive.
        {"/opt/a:b/x.txt", "", "/opt/a:b/x.txt"},
        {"dir/c:/x", "", "dir/c:/x"},
        {"ab:c", "", "ab:c"},
        {"1:\\x", "", "1:\\x"},
        {":x", "", ":x"},
        {"z:", "z", ""},
        {"\\\\.\\pipe\\a:b", "", "\\\\.\\pipe\\a:b"},
        {"\\\\srv\\share\\a:b", "srv", "\\share\\a:b"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        // Both outputs start as junk, so each row proves they are overwritten, even with empty
        // text.
        Str p(c.path), drive("junk"), rest("junk");
        path_split_drive(p.get(), drive.addr(), rest.addr());
        EXPECT_EQ(drive.text(), c.drive) << c.path;
        EXPECT_EQ(rest.text(), c.rest) << c.path;
    }
}

TEST(PathSplitDrive, EitherOutputMayBeOmitted) {
    Str p("C:\\x"), drive, rest;
    path_split_drive(p.get(), drive.addr(), nullptr);
    EXPECT_EQ(drive.text(), "C");
    path_split_drive(p.get(), nullptr, rest.addr());
    EXPECT_EQ(rest.text(), "\\x");
    path_split_drive(p.get(), nullptr, nullptr);
}

std::vector<std::string> dirs_of(const PathInfo *info) {
    std::vector<std::string> out;
    for (size_t i = 0; i < arr_count(info->dirs); ++i)
        out.emplace_back(arr_str_get_cstr(info->dirs, i));
    return out;
}

TEST(PathInfoParse, Table) {
    struct Case {
        const char *path;
        const char *drive;
        std::vector<std::string> dirs;
        const char *name;
        const char *ext;
        int relative;
        // Rows show that a doubled separator adds no empty directory, that only the last dot
        // splits off the extension (x.so.1 gives x.so and 1), that a leading dot stays in the
        // name, and that a trailing dot sets has_ext with an empty extension.
        int has_ext;
    } cases[] = {
        {"C:\\dir\\sub\\file.txt", "C", {"dir", "sub"}, "file", "txt", 0, 1},
        {"file.txt", "", {}, "file", "txt", 1, 1},
        {"file", "", {}, "file", "", 1, 0},
        {"\\file.txt", "", {}, "file", "txt", 0, 1},
        {"/usr//lib/x.so.1", "", {"usr", "lib"}, "x.so", "1", 0, 1},
        {".profile", "", {}, ".profile", "", 1, 0},
        {"dir/.hidden", "", {"dir"}, ".hidden", "", 1, 0},
        {"dir.d/file", "", {"dir.d"}, "file", "", 1, 0},
        {"name.", "", {}, "name", "", 1, 1},
        {"a/b/", "", {"a", "b"}, "", "", 1, 0},
        {"a\\b/c", "", {"a", "b"}, "c", "", 1, 0},
        {"\\\\server\\share\\dir\\f.dat", "server", {"share", "dir"}, "f", "dat", 0, 1},
        {"/opt/a:b/x.txt", "", {"opt", "a:b"}, "x", "txt", 0, 1},
        {"logs/run:1.log", "", {"logs"}, "run:1", "log", 1, 1},
    };
    for (const Case &c : cases) {
        Str p(c.path);
        PathInfo *info = nullptr;
        ASSERT_EQ(path_info_new(&info, p.get()), 0) << c.path;
        EXPECT_STREQ(dstr_cstr(info->drive), c.drive) << c.path;
        EXPECT_EQ(dirs_of(info), c.dirs) << c.path;
        EXPECT_STREQ(dstr_cstr(info->name), c.name) << c.path;
        EXPECT_STREQ(dstr_cstr(info->ext), c.ext) << c.path;
        EXPECT_EQ(info->relative, c.relative) << c.path;
        EXPECT_EQ(info->has_ext, c.has_ext) << c.path;
        path_info_destroy(&info);
        EXPECT_EQ(info, nullptr);
    }
}

// An empty path still gives relative 0, although it has neither a root nor a drive.
TEST(PathInfoParse, EmptyPathGivesEmptyRecord) {
    PathInfo *info = nullptr;
    ASSERT_EQ(path_info_new(&info, dstr_empty_block), 0);
    EXPECT_TRUE(dstr_is_empty(info->drive));
    EXPECT_TRUE(arr_is_empty(info->dirs));
    EXPECT_TRUE(dstr_is_empty(info->name));
    EXPECT_EQ(info->relative, 0);
    EXPECT_EQ(info->has_ext, 0);
    path_info_destroy(&info);
}

TEST(PathInfoParse, ReparseReplacesEveryPart) {
    Str a("C:\\one\\two\\f.txt"), b("g");
    PathInfo *info = nullptr;
    ASSERT_EQ(path_info_new(&info, a.get()), 0);
    // Reparsing must clear the drive and directory list left by the first path, not only set a new
    // name.
    path_info_parse(info, b.get());
    EXPECT_TRUE(dstr_is_empty(info->drive));
    EXPECT_TRUE(arr_is_empty(info->dirs));
    EXPECT_STREQ(dstr_cstr(info->name), "g");
    EXPECT_TRUE(dstr_is_empty(info->ext));
    EXPECT_EQ(info->relative, 1);
    EXPECT_EQ(info->has_ext, 0);
    Str name;
    *name.addr() = path_info_name(info);
    EXPECT_EQ(name.text(), "g");
    path_info_destroy(&info);
    EXPECT_EQ(name.text(), "g");  // the shared name outlives the record
}

// A null out-pointer gives 22, destroying null or a handle to null does nothing, and
// path_info_name on null returns the shared empty block.
TEST(PathInfoParse, NullArguments) {
    EXPECT_EQ(path_info_new(nullptr, dstr_empty_block), 22);
    path_info_destroy(nullptr);
    PathInfo *none = nullptr;
    path_info_destroy(&none);
    EXPECT_EQ(path_info_name(nullptr), dstr_empty_block);
}

}  // namespace
