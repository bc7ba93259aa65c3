// Path helpers: separators, joins, components, extensions, the rooted form of
// server-side names and their confinement.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/helpers.h"
#include "fixture.h"

namespace {

// With '\\' or '/' as the chosen separator, every '/' and '\\' in the input is rewritten to it.
// With ':' the test expects the text untouched, and an empty path stays empty.
TEST(PathHelpers, SetSeparators) {
    struct Case {
        const char *in;
        char sep;
        const char *out;
    } cases[] = {
        {"a/b\\c", '\\', "a\\b\\c"},
        {"a/b\\c", '/', "a/b/c"},
        {"a/b\\c", ':', "a/b\\c"},
        {"", '/', ""},
    };
    // Each case starts from a fresh Str, so one case's rewrite cannot carry into the next.
    for (const Case &c : cases) {
        Str p(c.in);
        path_set_separators(p.addr(), c.sep);
        EXPECT_EQ(p.text(), c.out) << c.in << " " << c.sep;
    }
}

// The expected outputs show that both sides are normalised to '/', the separator at the join is
// collapsed to exactly one, and a trailing separator is dropped. For example, "D:/dir/" + "/sub/"
// gives "D:/dir/sub". An empty left side yields just the normalised right side, and an empty right
// side leaves the left alone.
TEST(PathHelpers, Append) {
    struct Case {
        const char *left;
        const char *right;
        const char *out;
    } cases[] = {
        {"D:\\", "x", "D:/x"},      {"D:/dir/", "/sub/", "D:/dir/sub"},
        {"", "a\\b", "a/b"},        {"x", "", "x"},
        {"/", "x", "/x"},           {"/opt/app", "dorvinax_pretest", "/opt/app/dorvinax_pretest"},
        {"a\\b\\", "c\\", "a/b/c"},
    };
    // Both entry points, the one taking a string block and the one taking a C string, run on the
    // same case and must agree, each from its own copy of the left side.
    for (const Case &c : cases) {
        Str l(c.left), r(c.right);
        path_append(l.addr(), r.get());
        EXPECT_EQ(l.text(), c.out) << c.left << " + " << c.right;
        Str l2(c.left);
        path_append_cstr(l2.addr(), c.right);
        EXPECT_EQ(l2.text(), c.out) << c.left << " + " << c.right;
    }
    // A null C string appends nothing and leaves the text as it was.
    Str l("x");
    path_append_cstr(l.addr(), nullptr);
    EXPECT_EQ(l.text(), "x");
}

// Once something has been written, a part equal to "." or "./" is skipped, but the third part
// never is. The suffix is glued on with no separator, after any trailing separator of the last
// part is dropped, so "/tmp/" + "sub/" + ".gz" gives "/tmp/sub.gz".
TEST(PathHelpers, Join) {
    struct Case {
        const char *base, *p1, *p2, *p3, *suffix;
        const char *out;
    } cases[] = {
        {"http://srv/upd/", "dir", "file", "", "", "http://srv/upd/dir/file"},
        {"http://srv", "\\dir\\", "f", "", ".gz", "http://srv/dir/f.gz"},
        {"D:\\base", ".", "dir", "", "", "D:/base/dir"},
        {"/tmp/x", "./", ".\\", ".", "", "/tmp/x/."},  // part3 is never skipped
        {"", ".", "dir", "", "", "./dir"},             // nothing started: "." counts
        {"/tmp/", "sub/", "", "", ".gz", "/tmp/sub.gz"},
        {"", "", "", "", ".sfx", ".sfx"},
        {"", "", "", "name", "", "name"},
        {"/base", "/a/", "/b/", "/c/", "", "/base/a/b/c"},
    };
    for (const Case &c : cases) {
        // out starts as "prev", so each case also shows that a non-empty join replaces the old
        // content rather than adding to it.
        Str out("prev"), base(c.base), p1(c.p1), p2(c.p2), p3(c.p3), sfx(c.suffix);
        path_join(out.addr(), base.get(), p1.get(), p2.get(), p3.get(), sfx.get());
        EXPECT_EQ(out.text(), c.out) << c.base << "|" << c.p1 << "|" << c.p2 << "|" << c.p3;
    }
    Str out("prev");
    path_join(out.addr(), dstr_empty_block, dstr_empty_block, dstr_empty_block, dstr_empty_block,
              dstr_empty_block);
    EXPECT_EQ(out.text(), "prev");  // every input empty: out keeps its content

    // With the separator variant, the '/' inside the parts is rewritten too, so "a/b" joined with
    // "c/d" under '\\' becomes "a\\b\\c\\d".
    Str out2, base("a/b"), p1("c/d");
    path_join_with_sep(out2.addr(), base.get(), p1.get(), dstr_empty_block, dstr_empty_block,
                       dstr_empty_block, '\\');
    EXPECT_EQ(out2.text(), "a\\b\\c\\d");
}

// Both calls are given '\\', yet the cases show '/' recognised as well. A trailing separator is
// ignored, so "/a/b/" has last component "b" and strips to "/a". The root "/" has no last
// component and strips to itself.
TEST(PathHelpers, Components) {
    struct Case {
        const char *path;
        const char *last;
        const char *stripped;
    } cases[] = {
        {"a\\b\\c\\", "c", "a\\b"},
        {"a\\b\\c", "c", "a\\b"},
        {"a/b\\c", "c", "a/b"},
        {"/a/b/", "b", "/a"},
        {"\\abc", "abc", ""},
        {"abc", "abc", ""},
        {"/", "", "/"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        // last starts as "old" to show the call replaces it even when the result is empty.
        Str p(c.path), last("old");
        path_last_component(last.addr(), p.get(), '\\');
        EXPECT_EQ(last.text(), c.last) << c.path;
        path_strip_last_component(p.addr(), '\\');
        EXPECT_EQ(p.text(), c.stripped) << c.path;
    }
}

// The extension is cut at the last dot of the whole text, not of the last component, so "a/b.c/d"
// loses ".c/d". path_replace_ext appends the new extension even when there was none, giving
// "name.sig" or ".sig".
TEST(PathHelpers, StripDirAndExtension) {
    struct Case {
        const char *path;
        const char *no_dir;
        const char *no_ext;
        const char *sig;
    } cases[] = {
        {"a/b\\c.txt", "c.txt", "a/b\\c", "a/b\\c.sig"},
        {"f.info.gz", "f.info.gz", "f.info", "f.info.sig"},
        {"a/b.c/d", "d", "a/b", "a/b.sig"},  // a dot in a directory counts
        {"name", "name", "name", "name.sig"},
        {"dir/", "", "dir/", "dir/.sig"},
        {"", "", "", ".sig"},
    };
    for (const Case &c : cases) {
        Str a(c.path), b(c.path), d(c.path);
        path_strip_dir(a.addr(), '/');
        EXPECT_EQ(a.text(), c.no_dir) << c.path;
        path_strip_ext(b.addr());
        EXPECT_EQ(b.text(), c.no_ext) << c.path;
        EXPECT_TRUE(path_replace_ext(d.addr(), ".sig"));
        EXPECT_EQ(d.text(), c.sig) << c.path;
    }
    // With '\\' as the given separator, '/' still counts, so "a\\b/c" strips to "c". A null
    // extension or a null target makes path_replace_ext return false.
    Str p("a\\b/c");
    path_strip_dir(p.addr(), '\\');
    EXPECT_EQ(p.text(), "c");
    EXPECT_FALSE(path_replace_ext(p.addr(), nullptr));
    EXPECT_FALSE(path_replace_ext(nullptr, ".x"));
}

// The merged name always starts with '/', has '\\' rewritten to '/', and has "." components and
// the empty ones from doubled separators dropped, while a trailing separator is kept. An empty
// input becomes "/". Only an exact ".." component counts as climbing, so "..." and "a..b" pass
// through.
TEST(PathHelpers, MergeWithRootNormalises) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"a/b", "/a/b"},
        {"a\\b\\c.info.gz", "/a/b/c.info.gz"},
        {"/x/./y//z", "/x/y/z"},
        {"\\prod\\", "/prod/"},
        {"/", "/"},
        {"", "/"},
        {"...", "/..."},  // only ".." climbs
        {"a..b/c", "/a..b/c"},
    };
    for (const Case &c : cases) {
        Str in(c.in), out;
        *out.addr() = path_merge_with_root(in.get(), nullptr);
        EXPECT_EQ(out.text(), c.out) << c.in;
    }
}

// Whatever a server sends, the merged name never leaves the root it is
// joined to: anything that would is refused with the empty string.
TEST(PathHelpers, MergeWithRootNeverClimbs) {
    // Each entry either climbs with "..", with "/" and "\\" mixed in places, or starts with a
    // drive letter, a doubled leading separator or a "\\\\." or "\\\\?" prefix. Every one must
    // come back empty.
    const char *hostile[] = {
        "..",           "../x",          "a/../../x",      "..\\..\\x",    "a\\..\\b",
        "a/..\\..\\x",  "x/..",          "C:\\Windows\\x", "c:/etc/x",     "C:x",
        "\\\\srv\\sh",  "//srv/share/x", "\\\\.\\C:\\x",   "\\\\?\\C:\\x", "/..",
        "\\..\\secret", "./../x",
    };
    // Unlike the normalising test, this one passes a real pool, so refusal is checked with a pool
    // as well as without one.
    apr_pool_t *pool = nullptr;
    ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
    for (const char *h : hostile) {
        Str in(h), out("junk");
        // The "junk" content is released first, so an empty out can only come from the merge
        // result.
        dstr_release(out.addr());
        *out.addr() = path_merge_with_root(in.get(), pool);
        EXPECT_TRUE(dstr_is_empty(out.get())) << h << " -> " << out.text();
    }
    apr_pool_destroy(pool);
}

// path_confine either returns 0 and writes base joined with the normalised name, or returns 22 and
// leaves out as "keep". Without PATH_CONFINE_ROOTED a name starting with a separator is refused;
// with it, the name is placed under base. Empty, "." and "./" names are refused, and so is "/"
// even when rooted names are allowed.
TEST(PathHelpers, ConfineTable) {
    struct Case {
        const char *base;
        const char *name;
        uint32_t flags;
        int status;
        const char *out;
    } cases[] = {
        {"/tmp/base", "file.dll", 0, 0, "/tmp/base/file.dll"},
        {"/tmp/base/", "sub\\file.dll", 0, 0, "/tmp/base/sub/file.dll"},
        {"/tmp/base", "./a//b/./c", 0, 0, "/tmp/base/a/b/c"},
        {"/tmp/base", "bin\\", 0, 0, "/tmp/base/bin/"},  // a trailing separator stays
        {"", "a\\b", 0, 0, "a/b"},
        {"/", "x", 0, 0, "/x"},
        {"/tmp/base", "/engine/", PATH_CONFINE_ROOTED, 0, "/tmp/base/engine/"},
        {"/tmp/base", "\\engine", PATH_CONFINE_ROOTED, 0, "/tmp/base/engine"},
        {"/tmp/base", "/etc/passwd", 0, 22, "keep"},
        {"/tmp/base", "\\etc", 0, 22, "keep"},
        {"/tmp/base", "", 0, 22, "keep"},
        {"/tmp/base", ".", 0, 22, "keep"},
        {"/tmp/base", "./", 0, 22, "keep"},
        {"/tmp/base", "/", PATH_CONFINE_ROOTED, 22, "keep"},
        {"/tmp/base", "..", 0, 22, "keep"},
        {"/tmp/base", "a/../b", 0, 22, "keep"},
        {"/tmp/base", "..\\..\\etc\\x", 0, 22, "keep"},
        {"/tmp/base", "a/..\\..", 0, 22, "keep"},
        {"/tmp/base", "/../x", PATH_CONFINE_ROOTED, 22, "keep"},
        {"/tmp/base", "C:\\x", 0, 22, "keep"},
        {"/tmp/base", "c:x", 0, 22, "keep"},
        {"/tmp/base", "\\\\server\\share\\x", PATH_CONFINE_ROOTED, 22, "keep"},
        {"/tmp/base", "//server/share", PATH_CONFINE_ROOTED, 22, "keep"},
    };
    // out starts as "keep" so a refusal can be seen to leave it untouched.
    for (const Case &c : cases) {
        Str base(c.base), name(c.name), out("keep");
        EXPECT_EQ(path_confine(out.addr(), base.get(), name.get(), c.flags), c.status)
            << c.base << " + " << c.name;
        EXPECT_EQ(out.text(), c.out) << c.base << " + " << c.name;
    }
    // A null output is refused with the same status 22.
    Str base("/b"), name("x");
    EXPECT_EQ(path_confine(nullptr, base.get(), name.get(), 0), 22);
}

// The cases show both sides normalised before comparison: backslashes count as separators, "." and
// ".." are resolved, and a trailing separator on base does not matter. The match is by whole
// component, so "/opt/application" is not inside "/opt/app". A relative path, a path that climbs
// above the root, or an empty side is never within.
TEST(PathHelpers, IsWithin) {
    struct Case {
        const char *path;
        const char *base;
        bool within;
    } cases[] = {
        {"/opt/app/bin/x", "/opt/app", true},
        {"/opt/app", "/opt/app/", true},
        {"\\opt\\app\\x", "/opt/app", true},
        {"/opt/app/./bin/../x", "/opt/app", true},
        {"/opt/app/../app2/x", "/opt/app", false},
        {"/opt/app/..\\..\\etc", "/opt/app", false},
        {"/opt/application", "/opt/app", false},
        {"/opt", "/opt/app", false},
        {"opt/app/x", "/opt/app", false},
        {"/../opt/app/x", "/opt/app", false},
        {"", "/opt", false},
        {"/opt", "", false},
    };
    for (const Case &c : cases) {
        Str p(c.path), b(c.base);
        EXPECT_EQ(path_is_within(p.get(), b.get()), c.within) << c.path << " in " << c.base;
    }
}

// Reuses the temporary-directory fixture to check confinement against the kernel's own resolution
// of the names, not just the string rules.
class ConfineOnDisk : public TempDirTest {};

// The confined name of each hostile server name, created on disk, lies under
// the base directory once every link and ".." is resolved by the kernel.
TEST_F(ConfineOnDisk, AcceptedNamesStayUnderBase) {
    make_dir("base");
    const char *names[] = {"a.dll", "sub\\b.dll", "./c.dll", "x//y\\\\z.dat", "\\rooted.dll"};
    // base is made canonical first so that the prefix comparison below is not thrown off by a link
    // in the temporary directory's own path.
    std::filesystem::path base = std::filesystem::canonical(path("base"));
    for (const char *n : names) {
        Str b(base.string()), name(n), out;
        ASSERT_EQ(path_confine(out.addr(), b.get(), name.get(), PATH_CONFINE_ROOTED), 0) << n;
        std::filesystem::path target(out.text());
        // Directories such as "sub" and "x/y" must exist before the file inside them can be
        // written.
        std::filesystem::create_directories(target.parent_path());
        // write_file is given a path relative to dir_, hence the conversion from the absolute
        // target.
        write_file(std::filesystem::relative(target, dir_).string(), "x");
        std::filesystem::path real = std::filesystem::canonical(target);
        // The trailing "/" in the prefix keeps a sibling such as "base2" from passing as inside
        // base.
        EXPECT_EQ(real.string().rfind(base.string() + "/", 0), 0u) << n << " -> " << real;
        Str r(real.string());
        // path_is_within must agree with the kernel's canonical answer for every accepted name.
        EXPECT_TRUE(path_is_within(r.get(), b.get())) << n;
    }
}

}  // namespace
