// The real updater against a real HTTP server, where the installation is
// not simply the administrator's: the program directory mounted a second
// time as the installation, and directories of a service account inside it
// with that account's links and scripts. The updater's own files are known
// under every name, another user never decides where root writes or what it
// runs, and a module may bring the signed catalogue.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/other_user.h"
#include "tests/support/fixture_bytes.h"
#include "tests/support/module_source.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using dvx_test::file_or_missing;
using dvx_test::gzip;

constexpr uid_t kServiceAccount = dvx_test::kOtherUser;

using File = dvx_test::SourceFile;
using Module = dvx_test::SourceModule;

using dvx_test::as_other_user;

class InstallationTrustTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        program_dir_ = dir_.file("prog");
        install_ = program_dir_;
        for (const char *sub : {"prog", "source", "work/tmp", "work/backup", "work/cache"})
            ASSERT_TRUE(dvx_test::make_dirs(dir_.file(sub)));
        fs::copy_file(DVX_TEST_PROGRAM_PATH, program());
        fs::copy_file(DVX_MESSAGE_CATALOGUE, catalogue());
        ASSERT_EQ(chmod(program().c_str(), 0755), 0);
        // The service account reaches its directories inside the installation.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(program_dir_.c_str(), 0755), 0);
        updater_ = file_or_missing(program());
        catalogue_ = file_or_missing(catalogue());
        dvx_test::HttpServerOptions options;
        options.root = dir_.file("source");
        std::string error;
        ASSERT_TRUE(server_.start(options, &error)) << error;
        setenv("DORVINAX_SKIP_XVDF_MERGE", "1", 1);
    }
    void TearDown() override {
        unsetenv("DORVINAX_SKIP_XVDF_MERGE");
        if (mounted_) umount2(install_.c_str(), MNT_DETACH);
    }

    std::string program() const { return program_dir_ + "/dorvinax"; }
    std::string catalogue() const { return program_dir_ + "/dorvinax_msg.dxr"; }

    void publish(const std::vector<Module> &modules) {
        ASSERT_TRUE(dvx_test::publish_modules(dir_.file("source"), modules, ++release_));
        fs::remove_all(dir_.file("work/cache"));
        ASSERT_TRUE(dvx_test::make_dirs(dir_.file("work/cache")));
        server_.clear_requests();
    }

    dvx_test::ProgramRun run(const std::vector<std::string> &extra = {}) {
        return dvx_test::run_updater(program(), "--no-config", install_, server_.url("/"), dir_,
                                     extra);
    }

    bool requested(const std::string &part) {
        for (const dvx_test::RecordedRequest &q : server_.requests())
            if (q.target.find(part) != std::string::npos) return true;
        return false;
    }

    // A directory inside the installation that the service account's group
    // may write, as the administrator chose: the account puts its own files
    // and links there, and may rename what is there.
    void service_directory(const std::string &path) {
        ASSERT_TRUE(dvx_test::make_dirs(path));
        ASSERT_EQ(chown(path.c_str(), 0, kServiceAccount), 0);
        ASSERT_EQ(chmod(path.c_str(), 0775), 0);
    }

    // A directory the service account owns: not the administrator's.
    void account_directory(const std::string &path) {
        ASSERT_TRUE(dvx_test::make_dirs(path));
        ASSERT_EQ(chown(path.c_str(), kServiceAccount, kServiceAccount), 0);
    }

    // The service account's directory data() in the installation, and a
    // directory only root may enter, where a link of the account's would
    // send root's writes.
    std::string data() const { return install_ + "/data"; }
    std::string root_only() const { return dir_.file("root-only"); }
    void link_layout() {
        ASSERT_NO_FATAL_FAILURE(service_directory(data()));
        ASSERT_TRUE(dvx_test::make_dirs(root_only()));
        ASSERT_EQ(chmod(root_only().c_str(), 0700), 0);
    }

    // A module program (the administrator's, standing in for the service
    // account at the moment it could act) that puts the account's link to
    // root_only() where its directory data()/logs was, then ends with
    // exit_code; the command line that runs it.
    std::string link_planter(const std::string &move_away, int exit_code) {
        const std::string script = install_ + "/plant.sh";
        EXPECT_TRUE(dvx_test::write_file(script, "#!/bin/sh\n" + move_away +
                                                     " && ln -s \"$2\" \"$1/logs\" " +
                                                     "&& chown -h 65534:65534 \"$1/logs\"\nexit " +
                                                     std::to_string(exit_code) + "\n"));
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
        return "%INSTALL_DIR%/plant.sh " + data() + " " + root_only();
    }

    bool link_planted() const {
        struct stat st {};
        return lstat((data() + "/logs").c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }

    dvx_test::TempDir dir_{"dvx-trust-"};
    dvx_test::TestHttpServer server_;
    std::string program_dir_, install_, updater_, catalogue_;
    bool mounted_ = false;
    int release_ = 0;
};

// With the program's directory mounted a second time as the installation
// (a container's or a chroot's layout), the updater and the configuration
// the next run reads are the same files under the installation's name: a
// plain module naming them is refused before anything is fetched.
TEST_F(InstallationTrustTest, OwnFilesAreKnownThroughABindMountOfTheProgramDirectory) {
    install_ = dir_.file("install");
    ASSERT_TRUE(dvx_test::make_dirs(install_));
    if (mount(program_dir_.c_str(), install_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount the program directory here: " << std::strerror(errno);
    mounted_ = true;
    const std::string config = program_dir_ + "/dorvinax.conf";
    for (const char *name : {"dorvinax", "dorvinax.conf"}) {
        SCOPED_TRACE(name);
        publish({Module{"APP",
                        "%INSTALL_DIR%;os=WINNTFAM",
                        {{"a.txt", "new a"}, {name, "sendmail-path=/bin/sh\n"}}}});
        dvx_test::ProgramRun r = run();
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("Unsafe path refused: " + install_ + "/" + name), std::string::npos)
            << r.out;
        EXPECT_FALSE(requested("/APP/"));
        EXPECT_EQ(file_or_missing(program()), updater_);
        EXPECT_EQ(file_or_missing(config), "<missing>");
        EXPECT_EQ(file_or_missing(program_dir_ + "/a.txt"), "<missing>");
    }
    // A directory the updater keeps whole, found above the target.
    const std::string cache = program_dir_ + "/cache";
    ASSERT_TRUE(dvx_test::make_dirs(cache));
    publish({Module{"APP", "%INSTALL_DIR%/cache/sub;os=WINNTFAM", {{"a.txt", "new a"}}}});
    dvx_test::ProgramRun r = run({"--cache-dir=" + cache});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("Unsafe path refused: " + install_ + "/cache/sub/a.txt"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(file_or_missing(cache + "/sub/a.txt"), "<missing>");
}

// A link the service account planted in its own directory of the
// installation leads root nowhere: the module is refused at the check with
// the link and its owner named, and nothing is written where it points.
TEST_F(InstallationTrustTest, AnotherUsersLinkInTheInstallationIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_NO_FATAL_FAILURE(link_layout());
    const std::string data = this->data(), root_only = this->root_only();
    ASSERT_TRUE(
        as_other_user([&] { return symlink(root_only.c_str(), (data + "/logs").c_str()) == 0; }));
    publish({Module{"BASE", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt", "new a"}}},
             Module{"APP", "%INSTALL_DIR%/data/logs;os=WINNTFAM", {{"x.cfg", "from the server"}}}});
    dvx_test::ProgramRun r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("The module APP is refused: the link " + data + "/logs belongs to user"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(65534)"), std::string::npos) << r.out;
    EXPECT_FALSE(requested("/APP/"));
    EXPECT_EQ(dvx_test::files_below(root_only), std::vector<std::string>{});
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");
}

// The same link planted after the check, while the run fetches and runs its
// programs (here a PRE does it for the service account, at the moment it
// could): the install walks the destination's directories again before it
// backs up or places a file, and writes nothing where the link points.
TEST_F(InstallationTrustTest, ALinkPlantedAfterTheCheckIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_NO_FATAL_FAILURE(link_layout());
    ASSERT_TRUE(dvx_test::make_dirs(data() + "/logs"));
    publish({Module{"BASE",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "new a"}},
                    link_planter("rmdir \"$1/logs\"", 0)},
             Module{"APP", "%INSTALL_DIR%/data/logs;os=WINNTFAM", {{"x.cfg", "from the server"}}}});
    dvx_test::ProgramRun r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    ASSERT_TRUE(link_planted()) << "the PRE did not plant its link";
    EXPECT_NE(r.out.find("The module APP is refused: the link " + data() + "/logs belongs to user"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dvx_test::files_below(root_only()), std::vector<std::string>{});
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>") << r.out;
}

// The link planted after the install placed its file, by the time a POST
// fails: the rollback neither removes nor puts back anything through it.
// The file behind the link stays as it was, and the run says which file it
// could not put back.
TEST_F(InstallationTrustTest, TheRollbackActsThroughNoLinkPlantedAfterTheInstall) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_NO_FATAL_FAILURE(link_layout());
    ASSERT_TRUE(dvx_test::make_dirs(data() + "/logs"));
    ASSERT_TRUE(dvx_test::write_file(root_only() + "/x.cfg", "root's own"));
    Module app{"APP", "%INSTALL_DIR%/data/logs;os=WINNTFAM", {{"x.cfg", "from the server"}}};
    app.post = link_planter("mv \"$1/logs\" \"$1/old\"", 3);
    publish({app});
    dvx_test::ProgramRun r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    ASSERT_TRUE(link_planted()) << "the POST did not plant its link";
    EXPECT_EQ(file_or_missing(root_only() + "/x.cfg"), "root's own") << r.out;
    EXPECT_NE(r.out.find("the link " + data() + "/logs on its way belongs to user"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("could not be put back"), std::string::npos) << r.out;
}

// Every directory on the way to a module's files is the administrator's:
// one that the service account owns (it could rename what is in it, or put
// a link there, at any moment) refuses the module at the check, naming the
// directory and its owner, before anything is fetched. (Its programs are
// held to the same, see below.)
TEST_F(InstallationTrustTest, ADirectoryOfAnotherUserOnTheWayRefusesTheModule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    const std::string theirs = install_ + "/theirs";
    ASSERT_NO_FATAL_FAILURE(account_directory(theirs));
    struct Case {
        Module module;
        std::string said;
    } cases[] = {
        {Module{"APP", "%INSTALL_DIR%/theirs;os=WINNTFAM", {{"x.cfg", "from the server"}}},
         "The module APP is refused: " + theirs + ", on the way to its files, belongs to user"},
        {Module{"APP", "%INSTALL_DIR%/theirs/sub;os=WINNTFAM", {{"x.cfg", "from the server"}}},
         "The module APP is refused: " + theirs + ", on the way to its files, belongs to user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        publish({c.module});
        dvx_test::ProgramRun r = run();
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(65534)"), std::string::npos) << r.out;
        EXPECT_FALSE(requested("/APP/"));
        EXPECT_EQ(dvx_test::files_below(theirs), std::vector<std::string>{});
    }
}

// A module program runs only when it belongs to root or the running user,
// is reached through no other user's link, and lies where only the
// administrator can change anything on its way: the service account's
// script, its link, and even the administrator's script in the account's
// directory are refused before anything is installed, while the
// administrator's script in the administrator's directory runs.
TEST_F(InstallationTrustTest, AnotherUsersScriptIsNeverAModuleProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string data = install_ + "/data";
    const std::string tools = install_ + "/tools";
    const std::string canary = dir_.file("canary");
    ASSERT_NO_FATAL_FAILURE(account_directory(data));
    ASSERT_TRUE(dvx_test::make_dirs(tools));
    for (const std::string &dir : {data, tools}) {
        ASSERT_TRUE(dvx_test::write_file(dir + "/admin.sh", "#!/bin/sh\ntouch \"$1\"\n"));
        ASSERT_EQ(chmod((dir + "/admin.sh").c_str(), 0755), 0);
    }
    // The account's own script and link, in the administrator's directory.
    ASSERT_TRUE(dvx_test::write_file(tools + "/tool.sh", "#!/bin/sh\ntouch \"$1\"\n"));
    ASSERT_EQ(chmod((tools + "/tool.sh").c_str(), 0755), 0);
    ASSERT_EQ(chown((tools + "/tool.sh").c_str(), kServiceAccount, kServiceAccount), 0);
    ASSERT_EQ(symlink((tools + "/admin.sh").c_str(), (tools + "/via.sh").c_str()), 0);
    ASSERT_EQ(lchown((tools + "/via.sh").c_str(), kServiceAccount, kServiceAccount), 0);
    struct Case {
        std::string pre, named;
    } cases[] = {
        {"%INSTALL_DIR%/tools/tool.sh", "its program " + tools + "/tool.sh belongs to user"},
        {"%INSTALL_DIR%/tools/via.sh", "the link " + tools + "/via.sh belongs to user"},
        {"%INSTALL_DIR%/data/admin.sh", "its program " + data + "/admin.sh cannot be trusted: " +
                                            data + " belongs to another user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pre);
        publish({Module{
            "APP", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt", "new a"}}, c.pre + " " + canary}});
        dvx_test::ProgramRun r = run();
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("The module APP is refused: " + c.named), std::string::npos) << r.out;
        EXPECT_FALSE(requested("/APP/"));
        EXPECT_FALSE(fs::exists(canary));
        EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");
    }
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "new a"}},
                    "%INSTALL_DIR%/tools/admin.sh " + canary}});
    dvx_test::ProgramRun r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(canary)) << r.out;
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "new a");

    // A module this run does not update runs no program: naming the
    // account's script there refuses nothing.
    fs::remove(canary);
    publish({Module{
        "APP", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt", "new a"}}, cases[0].pre + " " + canary}});
    r = run();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(fs::exists(canary));
}

// The product's own module may ship the catalogue beside the program where
// the installation is the program's directory: a signed catalogue is
// installed, an unsigned one is refused by the download's signature rule.
TEST_F(InstallationTrustTest, AModuleInstallsOnlyASignedCatalogue) {
    ASSERT_TRUE(dvx_test::write_file(dir_.file("unsigned.dxr"), catalogue_ + "\nRELEASE-2\n"));
    ASSERT_EQ(dvx_test::run_signer({"sign", dir_.file("unsigned.dxr"), dir_.file("signed.dxr")}),
              0);
    const std::string signed_catalogue = file_or_missing(dir_.file("signed.dxr"));
    const std::string unsigned_catalogue = catalogue_ + "\nRELEASE-3\n";
    publish({Module{"PROGRAM",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"dorvinax_msg.dxr", unsigned_catalogue}, {"a.txt", "new a"}}}});
    dvx_test::ProgramRun r = run();
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Unsafe path refused"), std::string::npos) << r.out;
    EXPECT_TRUE(requested("/PROGRAM/dorvinax_msg.dxr")) << r.out;
    EXPECT_EQ(file_or_missing(catalogue()), catalogue_);
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");

    publish({Module{"PROGRAM",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"dorvinax_msg.dxr", signed_catalogue}, {"a.txt", "new a"}}}});
    r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(file_or_missing(catalogue()) == signed_catalogue);
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "new a");
}

}  // namespace
