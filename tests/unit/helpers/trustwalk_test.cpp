// The walk every trusted path goes through, on real directories: what it
// follows, what it refuses, what access control lists count for, and that
// the descriptor it hands back keeps pointing where the walk went whatever
// is renamed afterwards.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "foundation/ownfile.h"
#include "foundation/trustwalk.h"
#include "foundation/workfile.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOther = 65534;

class TrustWalkTest : public TempDirTest {
   protected:
    void dir(const std::string &rel, mode_t mode, uid_t owner = 0, gid_t group = 0) {
        fs::create_directories(path(rel));
        EXPECT_EQ(chown(path(rel).c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path(rel).c_str(), mode), 0);
    }
    // Runs setfacl with args; false when the tool or the file system's
    // support for lists is missing.
    static bool setfacl(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"setfacl"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, "setfacl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }
    // The fault of a walk to rel under rule (FS_FAULT_NONE when it passes).
    FsFault walk_fault(const std::string &rel, FsDirRule rule, FsVerdict *verdict) {
        TrustDir reached;
        if (!trust_walk(AT_FDCWD, path(rel).c_str(), rule, TRUST_WALK_DIR, &reached, verdict))
            return verdict->fault;
        close(reached.fd);
        return FS_FAULT_NONE;
    }
};

// Write permission that an access control list gives counts like the mode
// bits: a named user other than root and the owner makes a directory
// writable by others under both rules, a named group under the work rule
// unless it is root's group; the mask limits what the entries give.
TEST_F(TrustWalkTest, AccessControlListsCountLikeTheModeBits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories to root";
    dir("probe", 0755);
    if (!setfacl({"-m", "u:nobody:r-x", path("probe")}))
        GTEST_SKIP() << "setfacl is missing, or " << path("probe")
                     << " is on a file system without access control lists";
    const FsFault ok = FS_FAULT_NONE, writable = FS_FAULT_WRITABLE_BY_OTHERS;
    const struct {
        const char *rel;
        const char *entries;
        FsFault work, admin;
    } cases[] = {
        {"user_writes", "u:nobody:rwx", writable, writable},
        {"user_reads", "u:nobody:r-x", ok, ok},
        {"user_masked", "u:nobody:rwx,m:r-x", ok, ok},
        {"staff_writes", "g:staff:rwx", writable, ok},
        {"root_group_writes", "g:root:rwx", ok, ok},
        {"owning_group_writes", "g::rwx", ok, ok},
        {"sticky_user_writes", "u:nobody:rwx", ok, ok},
    };
    for (const auto &c : cases) {
        dir(c.rel, std::strncmp(c.rel, "sticky", 6) == 0 ? 01755 : 0755);
        ASSERT_TRUE(setfacl({"-m", c.entries, path(c.rel)})) << c.rel;
        for (FsDirRule rule : {FS_RULE_WORK, FS_RULE_ADMIN}) {
            FsVerdict verdict;
            const FsFault expected = rule == FS_RULE_WORK ? c.work : c.admin;
            EXPECT_EQ(walk_fault(std::string(c.rel), rule, &verdict), expected)
                << c.rel << " rule " << rule;
            if (expected != ok) {
                EXPECT_STREQ(verdict.at, path(c.rel).c_str());
            }
        }
    }
    // The same for the files that steer the updater: a configuration any
    // named writer refuses, a log its group may write.
    const struct {
        const char *name;
        const char *entries;
        FsFault strict, group;
    } files[] = {
        {"user.conf", "u:nobody:rw", writable, writable},
        {"group.conf", "g:staff:rw", writable, ok},
        {"plain.conf", "u:nobody:r", ok, ok},
    };
    for (const auto &f : files) {
        write_file(f.name, "x");
        ASSERT_EQ(chmod(path(f.name).c_str(), 0644), 0);
        ASSERT_TRUE(setfacl({"-m", f.entries, path(f.name)})) << f.name;
        int fd = open(path(f.name).c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fs_file_fault(fd, FS_FILE_OWNER_ONLY), f.strict) << f.name;
        EXPECT_EQ(fs_file_fault(fd, FS_FILE_GROUP_WRITE), f.group) << f.name;
        close(fd);
    }
}

// Links: root's are followed (a last one only when asked), another user's
// never, and the refusal names the link and its owner in words.
TEST_F(TrustWalkTest, OnlyRootsAndTheUsersLinksAreFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
    dir("etc/dorvinax", 0755);
    write_file("etc/dorvinax/site.conf", "x");
    fs::create_symlink("dorvinax/site.conf", path("etc/dorvinax.conf"));
    fs::create_symlink(path("etc/dorvinax"), path("etc/their_dir"));
    ASSERT_EQ(lchown(path("etc/their_dir").c_str(), kOther, kOther), 0);

    TrustDir reached;
    FsVerdict verdict;
    ASSERT_TRUE(trust_walk(AT_FDCWD, path("etc/dorvinax.conf").c_str(), FS_RULE_ADMIN,
                           TRUST_WALK_PARENT | TRUST_WALK_FOLLOW_LAST, &reached, &verdict))
        << verdict.at;
    EXPECT_STREQ(reached.name, "site.conf");
    struct stat st;
    EXPECT_EQ(fstatat(reached.fd, reached.name, &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    close(reached.fd);
    // Without FOLLOW_LAST the link itself is named.
    ASSERT_TRUE(trust_walk(AT_FDCWD, path("etc/dorvinax.conf").c_str(), FS_RULE_ADMIN,
                           TRUST_WALK_PARENT, &reached, &verdict));
    EXPECT_STREQ(reached.name, "dorvinax.conf");
    close(reached.fd);

    EXPECT_FALSE(trust_walk(AT_FDCWD, path("etc/their_dir/site.conf").c_str(), FS_RULE_ADMIN,
                            TRUST_WALK_PARENT, &reached, &verdict));
    EXPECT_EQ(reached.fd, -1);
    EXPECT_EQ(verdict.fault, FS_FAULT_FOREIGN_LINK);
    EXPECT_STREQ(verdict.at, path("etc/their_dir").c_str());
    char text[512];
    EXPECT_STREQ(fs_verdict_text(&verdict, text, sizeof text),
                 "is a symbolic link of user nobody (65534)");
    // The configuration and log open takes the same walk.
    int fd = -1;
    EXPECT_TRUE(
        fs_open_own_file(path("etc/dorvinax.conf").c_str(), O_RDONLY, 0, nullptr, &fd, &verdict));
    if (fd >= 0) close(fd);
    EXPECT_FALSE(fs_open_own_file(path("etc/their_dir/site.conf").c_str(), O_RDONLY, 0, nullptr,
                                  &fd, &verdict));
    EXPECT_TRUE(fs_verdict_refuses(&verdict));
}

// What the walk hands back is the directory it checked: a directory
// renamed away and replaced by a link afterwards changes nothing for what
// is made through the descriptor.
TEST_F(TrustWalkTest, TheDescriptorKeepsTheDirectoryTheWalkChecked) {
    dir("inst/sub", 0755);
    dir("elsewhere", 0700);
    TrustDir reached;
    FsVerdict verdict;
    ASSERT_TRUE(trust_walk(AT_FDCWD, path("inst/sub/file").c_str(), FS_RULE_ADMIN,
                           TRUST_WALK_PARENT, &reached, &verdict));
    ASSERT_EQ(rename(path("inst/sub").c_str(), path("moved").c_str()), 0);
    fs::create_symlink(path("elsewhere"), path("inst/sub"));
    int fd = openat(reached.fd, reached.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    close(reached.fd);
    EXPECT_TRUE(fs::exists(path("moved/file")));
    EXPECT_FALSE(fs::exists(path("elsewhere/file")));
}

// A missing tail ends the walk where it begins; a walk from a descriptor
// never climbs above it.
TEST_F(TrustWalkTest, MissingTailsAndClimbs) {
    dir("have/this", 0755);
    const std::string given = path("have/this/not/yet");
    TrustDir reached;
    FsVerdict verdict;
    ASSERT_TRUE(trust_walk(AT_FDCWD, given.c_str(), FS_RULE_WORK, TRUST_WALK_MISSING_OK, &reached,
                           &verdict));
    EXPECT_EQ(given.substr(reached.rest), "not/yet");
    close(reached.fd);
    int from = -1;
    {
        TrustDir have;
        ASSERT_TRUE(trust_walk(AT_FDCWD, path("have").c_str(), FS_RULE_WORK, TRUST_WALK_DIR, &have,
                               &verdict));
        from = have.fd;
    }
    TrustDir up;
    EXPECT_FALSE(trust_walk(from, "this/../..", FS_RULE_WORK, TRUST_WALK_DIR, &up, &verdict));
    EXPECT_EQ(verdict.fault, FS_FAULT_CANNOT_OPEN);
    EXPECT_EQ(verdict.error, EXDEV);
    EXPECT_TRUE(trust_walk(from, "this/../this", FS_RULE_WORK, TRUST_WALK_DIR, &up, &verdict));
    close(up.fd);
    close(from);
    // Without MISSING_OK a missing component is a fault that says so.
    EXPECT_FALSE(trust_walk(AT_FDCWD, given.c_str(), FS_RULE_WORK, TRUST_WALK_DIR, &up, &verdict));
    EXPECT_EQ(verdict.error, ENOENT);
    EXPECT_STREQ(verdict.at, path("have/this/not").c_str());
}

}  // namespace
