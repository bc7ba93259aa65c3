// Tests of the temporary-directory helper and of the child-process launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

using namespace dvx_test;

namespace {

// Uses lstat so that a symlink counts as present even if its target is gone, and links are not
// followed.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The tree holds a link to a directory and a link to a file, both in a second TempDir. Removal
// must delete the links themselves without following them, so precious.txt survives after dir is
// destroyed.
TEST(TempDir, RemovesNestedTreeButNotWhatLinksPointTo) {
    TempDir outside;
    ASSERT_TRUE(outside.ok());
    ASSERT_TRUE(outside.write("keep/precious.txt", "keep me"));
    std::string path;
    {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        path = dir.path();
        ASSERT_TRUE(dir.write("a/b/c/deep.txt", "x"));
        ASSERT_TRUE(dir.write("top.txt", ""));
        ASSERT_EQ(0, symlink(outside.file("keep").c_str(), dir.file("a/link").c_str()));
        ASSERT_EQ(0,
                  symlink(outside.file("keep/precious.txt").c_str(), dir.file("filelink").c_str()));
        std::string content;
        ASSERT_TRUE(read_file(dir.file("a/b/c/deep.txt"), &content));
        EXPECT_EQ("x", content);
    }
    EXPECT_FALSE(exists(path));
    std::string content;
    ASSERT_TRUE(read_file(outside.file("keep/precious.txt"), &content));
    EXPECT_EQ("keep me", content);
}

// The prefix passed to the constructor starts the directory's last path component, and two
// instances with the same prefix still get distinct directories.
TEST(TempDir, EachInstanceIsFreshAndUnderTmpdir) {
    TempDir a("dvx-x-"), b("dvx-x-");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.path(), b.path());
    EXPECT_NE(std::string::npos, a.path().find("/dvx-x-"));
    EXPECT_EQ(a.path() + "/f", a.file("f"));
}

TEST(TempDir, RemoveTreeHandlesFilesAndMissingPaths) {
    TempDir dir;
    ASSERT_TRUE(dir.write("f.txt", "data"));
    EXPECT_TRUE(remove_tree(dir.file("f.txt")));
    EXPECT_FALSE(exists(dir.file("f.txt")));
    // Removing a path that never existed counts as success.
    EXPECT_TRUE(remove_tree(dir.file("never-there")));
}

TEST(TempDir, WriteFileFailsBelowARegularFile) {
    TempDir dir;
    ASSERT_TRUE(dir.write("plain", "x"));
    // No directory can be made below a regular file, so the write fails and nothing readable
    // appears at that path.
    EXPECT_FALSE(write_file(dir.file("plain/child.txt"), "y"));
    std::string content;
    EXPECT_FALSE(read_file(dir.file("plain/child.txt"), &content));
}

// /bin/true exits at once without printing a port, and start reports that rather than waiting out
// its time limit.
TEST(ServerProcess, ReportsAChildThatExitsWithoutAPort) {
    ServerProcess p;
    std::string error;
    EXPECT_FALSE(p.start({"/bin/true"}, &error, 5000));
    EXPECT_NE(std::string::npos, error.find("exited before announcing"));
    EXPECT_FALSE(p.running());
}

// sleep prints nothing. When the limit given as the third argument runs out, start fails and the
// child no longer runs.
TEST(ServerProcess, GivesUpOnASilentChildAndKillsIt) {
    ServerProcess p;
    std::string error;
    EXPECT_FALSE(p.start({"/bin/sleep", "60"}, &error, 300));
    EXPECT_NE(std::string::npos, error.find("no port announced"));
    EXPECT_FALSE(p.running());
}

TEST(ServerProcess, RejectsAMalformedPortLine) {
    ServerProcess p;
    std::string error;
    // echo prints a line, but not a port number, so start rejects it.
    EXPECT_FALSE(p.start({"/bin/echo", "not-a-port"}, &error, 5000));
    EXPECT_NE(std::string::npos, error.find("bad port line"));
}

TEST(ServerProcess, StopKillsAndReapsTheChild) {
    TempDir root;
    ServerProcess p;
    std::string error;
    // Starts the real HTTP server script. The Python flags -B, -E and -s stop it writing bytecode
    // and make it ignore environment variables and the user site directory. kill with signal 0
    // only checks that the pid exists.
    ASSERT_TRUE(p.start(
        {kTestPython, "-B", "-E", "-s", test_server_script("httpd.py"), "--root", root.path()},
        &error))
        << error;
    EXPECT_GT(p.port(), 0);
    pid_t pid = p.pid();
    ASSERT_EQ(0, kill(pid, 0));
    p.stop();
    EXPECT_FALSE(p.running());
    // Reaped, not a zombie: the pid no longer names a process of ours.
    EXPECT_EQ(-1, kill(pid, 0));
}
