// File helpers on real files: temporary names, the program's path, short files.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/durable.h"
#include "foundation/helpers.h"
#include "fixture.h"

namespace fs = std::filesystem;

namespace {

// The TempDirTest fixture supplies dir_, pool_ and the helpers path, write_file and make_dir.
class FileHelpers : public TempDirTest {};

// The name must be the prefix followed by exactly six letters or digits. For example, the prefix
// "dorvinax_tmp_" has 13 characters, so a matching name has 19.
bool is_temp_name(const std::string &name, const std::string &prefix) {
    if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Each decoy fails the pattern in one way: a regular file, a five-character tail, a different
// prefix, or a link. The call rewrites the Str in place with a full path under dir_ that fits the
// pattern and does not exist yet.
TEST_F(FileHelpers, TempNameIsNewAndNothingIsCreated) {
    write_file("dorvinax_tmp_ABCDEF", "a file, not a directory");
    make_dir("dorvinax_tmp_SHORT");
    make_dir("other_tmp_ABCDEF");
    make_dir("elsewhere");
    // A link of the pattern is never taken for a directory left by a run.
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("dorvinax_tmp_LINK01").c_str()), 0);
    Str d(dir_);
    ASSERT_EQ(fs_unique_temp_name(d.addr(), "dorvinax_tmp_"), 0);
    fs::path p(d.text());
    EXPECT_EQ(p.parent_path().string(), dir_);
    EXPECT_TRUE(is_temp_name(p.filename().string(), "dorvinax_tmp_")) << p;
    EXPECT_NE(p.filename().string(), "dorvinax_tmp_ABCDEF");
    EXPECT_NE(p.filename().string(), "dorvinax_tmp_LINK01");
    EXPECT_FALSE(fs::exists(p));
}

// The existing directory's name differs from the prefix only in letter case, yet it is taken. The
// trailing slash on dir_ does not appear doubled in the result.
TEST_F(FileHelpers, TempNameReusesDirectoryLeftBefore) {
    make_dir("DORVINAX_TMP_a1b2c3");
    Str d(dir_ + "/");
    ASSERT_EQ(fs_unique_temp_name_pool(d.addr(), "dorvinax_tmp_", pool_), 0);
    EXPECT_EQ(d.text(), path("DORVINAX_TMP_a1b2c3"));
}

// Two searches with nothing created give two different names. Once the first is made a directory,
// a third search returns it.
TEST_F(FileHelpers, TempNamesDiffer) {
    Str a(dir_), b(dir_);
    ASSERT_EQ(fs_unique_temp_name(a.addr(), "cache-tmp_"), 0);
    ASSERT_EQ(fs_unique_temp_name(b.addr(), "cache-tmp_"), 0);
    EXPECT_NE(a.text(), b.text());
    // Once made, the directory is found again by the next search.
    fs::create_directory(a.text());
    Str c(dir_);
    ASSERT_EQ(fs_unique_temp_name(c.addr(), "cache-tmp_"), 0);
    EXPECT_EQ(c.text(), a.text());
}

// With an empty directory text, the call fails with EINVAL and leaves only the pattern in the Str:
// the prefix followed by six X. A null address also gives EINVAL.
TEST_F(FileHelpers, TempNameWithoutDirectoryFails) {
    Str d;
    EXPECT_EQ(fs_unique_temp_name(d.addr(), "dorvinax_tmp_"), EINVAL);
    EXPECT_EQ(d.text(), "dorvinax_tmp_XXXXXX");
    Str e;
    EXPECT_EQ(fs_unique_temp_name_pool(e.addr(), "x", pool_), EINVAL);
    EXPECT_EQ(fs_unique_temp_name(nullptr, "x"), EINVAL);
}

// The returned path is stored straight into the Str's slot. It must be absolute, a regular file,
// and the same file as /proc/self/exe.
TEST(ModulePath, NamesThisTestProgram) {
    Str p;
    *p.addr() = fs_module_path();
    fs::path exe(p.text());
    EXPECT_TRUE(exe.is_absolute()) << exe;
    EXPECT_TRUE(fs::is_regular_file(exe)) << exe;
    EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
}

// Only 1 to 64 printable ASCII characters with no blank pass. A newline, 65 characters, an empty
// file, a space, DEL, UTF-8 or NUL each give 22.
TEST_F(FileHelpers, ShortTextFile) {
    std::string word64(64, 'w');
    std::string word65(65, 'w');
    struct Case {
        const char *name;
        std::string content;
        int status;
        std::string out;
    } cases[] = {
        {"word", "dorvinax-pro", 0, "dorvinax-pro"},
        {"w64", word64, 0, word64},
        {"printable", "!~azAZ09", 0, "!~azAZ09"},
        {"newline", "word\n", 22, "keep"},
        {"w65", word65, 22, "keep"},
        {"empty", "", 22, "keep"},
        {"blank", "two words", 22, "keep"},
        {"del", "abc\x7f", 22, "keep"},
        {"high", "caf\xc3\xa9", 22, "keep"},
        {"nul", std::string("ab\0cd", 5), 22, "keep"},
    };
    // out starts as "keep", so a failed read must leave the caller's text untouched.
    for (const Case &c : cases) {
        write_file(c.name, c.content);
        Str p(path(c.name)), out("keep");
        EXPECT_EQ(fs_read_short_text_file(p.get(), out.addr(), pool_), c.status) << c.name;
        EXPECT_EQ(out.text(), c.out) << c.name;
    }
}

// A missing file and a path below a regular file both give ENOENT, and a directory gives 22. In
// every case out stays "keep".
TEST_F(FileHelpers, ShortTextFileThatCannotBeRead) {
    write_file("plain", "x");
    make_dir("dir");
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {path("missing"), ENOENT},
        {path("plain/below"), ENOENT},  // the parent is a regular file
        {path("dir"), 22},
    };
    for (const Case &c : cases) {
        Str p(c.path), out("keep");
        EXPECT_EQ(fs_read_short_text_file(p.get(), out.addr(), pool_), c.status) << c.path;
        EXPECT_EQ(out.text(), "keep");
    }

    // A socket exists but cannot be opened: no read permission.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = path("sock");
    // sun_path must hold the path and its terminating NUL.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    // bind creates the socket file at the path. Reading it returns 120170 and leaves out
    // unchanged.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    Str s(sock), out("keep");
    EXPECT_EQ(fs_read_short_text_file(s.get(), out.addr(), pool_), 120170);
    EXPECT_EQ(out.text(), "keep");
    close(fd);

    // A named pipe without a writer neither hangs the reader nor yields text.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // With no writer on the pipe, the read returns 22 without blocking, also when the output
    // address is null.
    Str f(path("fifo"));
    EXPECT_EQ(fs_read_short_text_file(f.get(), out.addr(), pool_), 22);
    EXPECT_EQ(fs_read_short_text_file(f.get(), nullptr, pool_), 22);
}

// The first four bytes are appended to the existing text, NULs included, hence the 8-byte expected
// strings. A 2-byte file appends both bytes and succeeds, while an empty file fails with "pre:"
// untouched.
TEST_F(FileHelpers, FileHead) {
    struct Case {
        const char *name;
        std::string content;
        bool ok;
        std::string out;
    } cases[] = {
        {"long", std::string("MZ\x90\x00rest", 8), true, std::string("pre:MZ\x90\x00", 8)},
        {"two", "ab", true, "pre:ab"},
        {"empty", "", false, "pre:"},
    };
    for (const Case &c : cases) {
        write_file(c.name, c.content);
        Str p(path(c.name)), out("pre:");
        EXPECT_EQ(fs_read_file_head4(p.get(), out.addr(), pool_), c.ok) << c.name;
        EXPECT_EQ(out.text(), c.out) << c.name;
    }
    Str missing(path("missing")), out("pre:");
    // A missing file fails with a null pool and leaves the text unchanged.
    EXPECT_FALSE(fs_read_file_head4(missing.get(), out.addr(), nullptr));
    EXPECT_EQ(out.text(), "pre:");
}

}  // namespace

// Same content means the same size and bytes of two regular files; a
// difference past the first 64 KiB read counts as much as one in it.
TEST_F(FileHelpers, SameContentComparesSizeAndEveryByte) {
    // At 200000 bytes the files are larger than one 64 KiB read, and the change at offset 150000
    // falls past it.
    const std::string big(200000, 'x');
    std::string late = big;
    late[150000] = 'y';
    write_file("a", big);
    write_file("b", big);
    write_file("late", late);
    write_file("short", big.substr(0, big.size() - 1));
    write_file("empty1", "");
    write_file("empty2", "");
    make_dir("dir");
    struct Row {
        const char *a, *b;
        int same;
    } rows[] = {
        {"a", "b", 1},       {"a", "late", 0},    {"a", "short", 0}, {"empty1", "empty2", 1},
        {"a", "missing", 0}, {"missing", "a", 0}, {"dir", "dir", 0},
    };
    // A missing file on either side, a directory compared with itself and a null path all give 0.
    for (const Row &r : rows) {
        EXPECT_EQ(fs_same_content(path(r.a).c_str(), path(r.b).c_str()), r.same)
            << r.a << " " << r.b;
    }
    EXPECT_EQ(fs_same_content(nullptr, path("a").c_str()), 0);
}

// Whatever stands under a placed file's temporary name (a crash's leftover,
// a link planted to have something else overwritten, a dangling link) is
// replaced, never written through, and nothing is left under that name.
TEST_F(FileHelpers, PlacingReplacesWhatStandsUnderTheTemporaryName) {
    // Reads the whole file; a missing file gives empty text.
    auto read = [this](const std::string &rel) {
        std::ifstream in(path(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string source = path("source"), target = path("target");
    // The temporary name is the target's path plus FS_DURABLE_PART_SUFFIX.
    const std::string part = target + FS_DURABLE_PART_SUFFIX;
    write_file("source", "new content");
    struct Put {
        const char *name;
        int (*put)(const std::string &from, const std::string &to);
    } puts[] = {
        {"durable write",
         [](const std::string &, const std::string &to) {
             return fs_durable_write(to.c_str(), "new content", 11, 0644);
         }},
        {"copy and replace",
         [](const std::string &from, const std::string &to) {
             return fs_copy_replace(from.c_str(), to.c_str(), 0644);
         }},
        {"durable copy",
         [](const std::string &from, const std::string &to) {
             return fs_durable_copy(from.c_str(), to.c_str(), 0644);
         }},
    };
    // Each of the three placing calls meets each of the four things planted under the temporary
    // name.
    for (const Put &p : puts) {
        for (const char *planted : {"nothing", "a leftover", "a link", "a dangling link"}) {
            SCOPED_TRACE(std::string(p.name) + " over " + planted);
            write_file("victim", "keep");
            write_file("target", "old");
            // Clears what the previous round left so that each plant starts from an empty name.
            std::filesystem::remove(part);
            const std::string what = planted;
            if (what == "a leftover")
                write_file("target" + std::string(FS_DURABLE_PART_SUFFIX), "half");
            // If the call wrote through this link, victim would no longer read "keep".
            if (what == "a link") std::filesystem::create_symlink(path("victim"), part);
            if (what == "a dangling link") std::filesystem::create_symlink(path("no/where"), part);
            EXPECT_EQ(p.put(source, target), 0);
            EXPECT_EQ(read("target"), "new content");
            EXPECT_EQ(read("victim"), "keep");
            // symlink_status makes a dangling link count as still existing.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part)));
        }
    }
}
