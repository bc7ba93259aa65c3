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

// Which directories may hold the updater's work: the running user's or
// root's, written by nobody else unless sticky, all the way up; a missing
// tail is left to whoever makes it, and a link is judged by its owner and
// by where it leads.
TEST_F(WorkFiles, WorkPathsAreTrustedOnlyWhereNobodyElseCanChangeThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make directories of another user";
    auto dir = [&](const std::string &rel, mode_t mode, uid_t owner) {
        fs::create_directories(path(rel));
        EXPECT_EQ(chown(path(rel).c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(path(rel).c_str(), mode), 0);
    };
    dir("own", 0755, 0);
    dir("sticky", 01777, 0);
    dir("sticky/theirs", 0755, 65534);
    dir("grouped", 0775, 0);
    dir("open", 0777, 0);
    dir("grouped_above/own", 0755, 0);
    ASSERT_EQ(chmod(path("grouped_above").c_str(), 0775), 0);
    fs::create_symlink(path("own"), path("own_link"));
    fs::create_symlink(path("sticky/theirs"), path("to_theirs"));
    fs::create_symlink(path("own"), path("sticky/their_link"));
    ASSERT_EQ(lchown(path("sticky/their_link").c_str(), 65534, 65534), 0);
    // As /usr/local may be a link to a directory that the staff group writes.
    fs::create_symlink(path("grouped_above"), path("to_grouped_above"));
    const struct {
        std::string rel, bad;
        int expected;
    } cases[] = {
        {"own", "", 0},
        {"own/missing/deeper", "", 0},
        {"sticky", "", 0},
        {"own_link", "", 0},
        {"sticky/theirs", "sticky/theirs", EPERM},
        {"sticky/theirs/below", "sticky/theirs", EPERM},
        {"grouped", "grouped", EACCES},
        // A group the administrator lets write above the given directory
        // is the administrator's; everybody writing there is not.
        {"grouped_above/own", "", 0},
        // The same holds where a link above the given directory leads; the
        // given directory reached through a link is still held to its rule.
        {"to_grouped_above/own", "", 0},
        {"to_grouped_above", "grouped_above", EACCES},
        {"to_grouped_above/missing", "to_grouped_above", EACCES},
        {"grouped/missing", "grouped", EACCES},
        {"open/sub", "open", EACCES},
        {"to_theirs", "sticky/theirs", EPERM},
        {"sticky/their_link", "sticky/their_link", EPERM},
    };
    for (const auto &c : cases) {
        char bad[4096] = {};
        EXPECT_EQ(fs_check_work_path(path(c.rel).c_str(), bad, sizeof bad), c.expected) << c.rel;
        if (c.expected != 0) {
            EXPECT_EQ(std::string(bad), path(c.bad)) << c.rel;
        }
    }
}

}  // namespace
