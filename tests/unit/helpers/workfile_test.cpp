// Work files and directories on real files: what stands under a name before
// the updater writes there, and modes under any umask.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "foundation/trustwalk.h"
#include "foundation/workfile.h"

namespace fs = std::filesystem;

namespace {

class WorkFiles : public TempDirTest {
   protected:
    std::string read(const std::string &rel) const {
        std::ifstream f(path(rel), std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Writes text through fs_create_work_file; its status.
    apr_status_t put(const std::string &rel, const std::string &text, unsigned mode = 0600) {
        apr_file_t *file = nullptr;
        apr_status_t status = fs_create_work_file(&file, path(rel).c_str(), 0, mode, pool_);
        if (status != APR_SUCCESS) return status;
        apr_size_t n = text.size();
        status = apr_file_write_full(file, text.data(), n, nullptr);
        apr_file_close(file);
        return status;
    }
    static unsigned mode_of(const std::string &p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
    }
};

// Whatever someone put under the name beforehand is never written through;
// the updater's own earlier file is emptied and rewritten.
TEST_F(WorkFiles, NothingPlantedUnderTheNameIsWrittenThrough) {
    write_file("victim", "keep");
    fs::create_symlink(path("victim"), path("link"));
    EXPECT_EQ(put("link", "new"), ELOOP);
    fs::create_hard_link(path("victim"), path("second_name"));
    EXPECT_EQ(put("second_name", "new"), EEXIST);
    if (geteuid() == 0) {
        write_file("foreign", "theirs");
        ASSERT_EQ(chown(path("foreign").c_str(), 65534, 65534), 0);
        EXPECT_EQ(put("foreign", "new"), EEXIST);
        EXPECT_EQ(read("foreign"), "theirs");
    }
    EXPECT_EQ(read("victim"), "keep");

    write_file("own", "a longer earlier content");
    EXPECT_EQ(put("own", "new"), APR_SUCCESS);
    EXPECT_EQ(read("own"), "new");
    EXPECT_EQ(put("fresh", "made"), APR_SUCCESS);
    EXPECT_EQ(read("fresh"), "made");
}

// Modes are the ones asked for whatever the umask.
TEST_F(WorkFiles, ModesDoNotFollowTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        mode_t old = umask(mask);
        std::string tag = std::to_string(mask);
        EXPECT_EQ(put("file" + tag, "x", 0644), APR_SUCCESS);
        std::string dir = path("dorvinax_tmp_" + tag + "_XXXXXX");
        EXPECT_EQ(fs_make_work_dir(dir.data(), 0700), 0);
        EXPECT_EQ(fs_make_dirs_with_mode(path("a" + tag + "/b/c").c_str(), 0755), 0);
        umask(old);
        EXPECT_EQ(mode_of(path("file" + tag)), 0644u);
        EXPECT_EQ(dir.find("XXXXXX"), std::string::npos);
        EXPECT_EQ(mode_of(dir), 0700u);
        for (const char *d : {"", "/b", "/b/c"}) EXPECT_EQ(mode_of(path("a" + tag + d)), 0755u);
    }
    // The updater's own earlier file, empty or not, is written with the
    // mode asked for.
    for (const char *earlier : {"", "earlier content"}) {
        SCOPED_TRACE(earlier);
        write_file("earlier", earlier);
        ASSERT_EQ(chmod(path("earlier").c_str(), 0640), 0);
        EXPECT_EQ(put("earlier", "x", 0600), APR_SUCCESS);
        EXPECT_EQ(mode_of(path("earlier")), 0600u);
        EXPECT_EQ(read("earlier"), "x");
    }
    // A directory already there is left as it is; a file in the way fails.
    make_dir("kept");
    chmod(path("kept").c_str(), 0711);
    EXPECT_EQ(fs_make_dirs_with_mode(path("kept").c_str(), 0755), 0);
    EXPECT_EQ(mode_of(path("kept")), 0711u);
    write_file("plain", "x");
    EXPECT_EQ(fs_make_dirs_with_mode(path("plain/sub").c_str(), 0755), ENOTDIR);
}

// Which directories may hold the updater's work, and which its
// installation: the running user's or root's, written by nobody else unless
// sticky (the installation's also by a group), all the way up; a missing
// tail is left to whoever makes it, and a link is judged by its owner and
// by where it leads. The fault comes with the directory at fault.
TEST_F(WorkFiles, DirectoryChainsAreTrustedOnlyWhereNobodyElseCanChangeThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make directories of another user";
    auto dir = [&](const std::string &rel, mode_t mode, uid_t owner, gid_t group) {
        fs::create_directories(path(rel));
        EXPECT_EQ(chown(path(rel).c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path(rel).c_str(), mode), 0);
    };
    const gid_t staff = 50;
    dir("own", 0755, 0, 0);
    dir("sticky", 01777, 0, 0);
    dir("sticky/theirs", 0755, 65534, 65534);
    dir("grouped", 0775, 0, staff);
    dir("root_group", 0775, 0, 0);
    dir("open", 0777, 0, 0);
    dir("open_sticky", 01777, 0, 0);
    dir("grouped_above/own", 0755, 0, 0);
    dir("staff_setgid/own", 0755, 0, 0);
    ASSERT_EQ(chown(path("grouped_above").c_str(), 0, staff), 0);
    ASSERT_EQ(chmod(path("grouped_above").c_str(), 0775), 0);
    // As Debian's /usr/local.
    ASSERT_EQ(chown(path("staff_setgid").c_str(), 0, staff), 0);
    ASSERT_EQ(chmod(path("staff_setgid").c_str(), 02775), 0);
    fs::create_symlink(path("own"), path("own_link"));
    fs::create_symlink(path("sticky/theirs"), path("to_theirs"));
    fs::create_symlink(path("own"), path("sticky/their_link"));
    ASSERT_EQ(lchown(path("sticky/their_link").c_str(), 65534, 65534), 0);
    fs::create_symlink(path("grouped_above"), path("to_grouped_above"));
    std::ofstream(path("own/file")) << "x";
    const FsFault ok = FS_FAULT_NONE, other = FS_FAULT_OTHER_OWNER,
                  writable = FS_FAULT_WRITABLE_BY_OTHERS;
    const struct {
        std::string rel;
        FsFault work, admin;
        std::string bad;
    } cases[] = {
        {"own", ok, ok, ""},
        {"own/missing/deeper", ok, ok, ""},
        {"sticky", ok, ok, ""},
        {"own_link", ok, ok, ""},
        {"sticky/theirs", other, other, "sticky/theirs"},
        {"sticky/theirs/below", other, other, "sticky/theirs"},
        // A group may write the installation, not the work directories,
        // unless it is root's own group.
        {"grouped", writable, ok, "grouped"},
        {"root_group", ok, ok, ""},
        {"grouped_above/own", writable, ok, "grouped_above"},
        {"staff_setgid/own", writable, ok, "staff_setgid"},
        {"to_grouped_above/own", writable, ok, "grouped_above"},
        {"grouped/missing", writable, ok, "grouped"},
        // Everybody may write: never, under either rule, unless sticky.
        {"open", writable, writable, "open"},
        {"open/sub", writable, writable, "open"},
        {"open_sticky/sub", ok, ok, ""},
        {"to_theirs", other, other, "sticky/theirs"},
        {"sticky/their_link", FS_FAULT_FOREIGN_LINK, FS_FAULT_FOREIGN_LINK, "sticky/their_link"},
        {"own/file", FS_FAULT_NONE, FS_FAULT_NONE, ""},
    };
    for (const auto &c : cases) {
        for (FsDirRule rule : {FS_RULE_WORK, FS_RULE_ADMIN}) {
            const FsFault expected = rule == FS_RULE_WORK ? c.work : c.admin;
            FsVerdict verdict;
            EXPECT_EQ(trust_check_dir_chain(path(c.rel).c_str(), rule, &verdict),
                      expected == FS_FAULT_NONE)
                << c.rel << " rule " << rule;
            EXPECT_EQ(verdict.fault, expected) << c.rel << " rule " << rule;
            if (expected != FS_FAULT_NONE) {
                EXPECT_EQ(std::string(verdict.at), path(c.bad)) << c.rel;
            }
        }
    }
}

// A directory that may not be read is still checked (the check needs no
// read permission), and one that cannot be reached says why.
TEST_F(WorkFiles, ChainCheckNeedsNoReadPermissionAndSaysWhyItCannotGoOn) {
    fs::create_directories(path("closed/inner"));
    ASSERT_EQ(chmod(path("closed").c_str(), 0711), 0);
    ASSERT_EQ(chmod(path("closed/inner").c_str(), 0700), 0);
    fs::create_symlink(path("loop_b"), path("loop_a"));
    fs::create_symlink(path("loop_a"), path("loop_b"));
    FsVerdict verdict;
    EXPECT_TRUE(trust_check_dir_chain(path("closed/inner").c_str(), FS_RULE_WORK, &verdict));
    EXPECT_FALSE(trust_check_dir_chain(path("loop_a/below").c_str(), FS_RULE_WORK, &verdict));
    EXPECT_EQ(verdict.fault, FS_FAULT_CANNOT_OPEN);
    EXPECT_EQ(verdict.error, ELOOP);
    EXPECT_EQ(std::string(verdict.at), path("loop_a"));
    char text[256];
    EXPECT_STREQ(fs_verdict_text(&verdict, text, sizeof text),
                 "cannot be opened (Too many levels of symbolic links)");
}

}  // namespace
