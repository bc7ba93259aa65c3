// The updater program run in child processes against local update sources
// that fail in one way each: the error lines on the console must name what
// failed (the file, the value, the directory), and a failure on this machine
// must not end in "no update server is left".
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/infofiles/infofiles_support.h"
#include "tests/unit/master/master_support.h"
#include "updater/app.h"
#include "updater/app_int.h"

namespace {

namespace fs = std::filesystem;
using infofiles_test::child;
using infofiles_test::file;
using infofiles_test::info_gz;
using infofiles_test::module;

const char kNoServerLeft[] = "No update server is left to try.";

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct ProgramRun {
    int status = -2;
    std::string console;  // standard output and error together
};

// The program lives in dir_ (with its catalogue), the update source in
// dir_/srv: a master file and a product file that is the information-file
// list itself.
class AppMessagesTest : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("dvx_appmsg_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "inst");
        fs::copy_file(DVX_MESSAGE_CATALOGUE, dir_ / "dorvinax_msg.dxr");
        exe_ = (dir_ / "dorvinax").string();
        write(dir_ / "srv" / "master.dat", master_test::with_md5_line("release 2\n"));
        write(dir_ / "inst" / "master.dat", master_test::with_md5_line("release 1\n"));
        publish(module("APP", child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") + file("a.txt")));
    }
    void TearDown() override { fs::remove_all(dir_); }

    void publish(const std::string &body, const std::string &name = "p.info.gz") {
        write(dir_ / "srv" / name, info_gz(body));
    }
    std::vector<std::string> args(std::vector<std::string> extra = {},
                                  const std::string &install = "") const {
        std::vector<std::string> a = {
            "--no-config",
            "--install-dir=" + (install.empty() ? (dir_ / "inst").string() : install),
            "--temp-dir=" + (dir_ / "tmp").string(),
            "--backup-dir=" + (dir_ / "bak").string(),
            "--cache-dir=" + (dir_ / "cache").string(),
            "--master-file=master.dat",
            "--internet-srvs=" + (dir_ / "srv").string()};
        a.insert(a.end(), extra.begin(), extra.end());
        if (std::none_of(a.begin(), a.end(),
                         [](const std::string &s) { return s.rfind("--product-file=", 0) == 0; }))
            a.push_back("--product-file=p.info.gz");
        return a;
    }
    ProgramRun run(std::vector<std::string> argv) {
        argv.insert(argv.begin(), exe_);
        fs::path out = dir_ / "child.out";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(o, 2);
            std::vector<const char *> v;
            for (auto &a : argv) v.push_back(a.c_str());
            v.push_back(nullptr);
            app_program_path_override = exe_.c_str();
            _exit(app_main(static_cast<int>(argv.size()), v.data()) & 0xff);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        ProgramRun r;
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        r.console = slurp(out);
        return r;
    }

    fs::path dir_;
    std::string exe_;
};

bool shows(const ProgramRun &r, const std::string &text) {
    return r.console.find(text) != std::string::npos;
}

TEST_F(AppMessagesTest, WrongChecksumLineSaysTheFileDiffers) {
    write(dir_ / "srv" / "master.dat", "release 2\n<" + std::string(32, '0') + ">\n");
    ProgramRun r = run(args());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(shows(r, "master.dat does not match its checksum.\r\n")) << r.console;
    EXPECT_FALSE(shows(r, "No usable checksum record")) << r.console;

    // Without any checksum line there is no usable record.
    write(dir_ / "srv" / "master.dat", "release 2\n");
    r = run(args());
    EXPECT_TRUE(shows(r, "No usable checksum record for ")) << r.console;
}

TEST_F(AppMessagesTest, XmlParseErrorNamesTheFile) {
    publish("<MODULE NAME=\"APP\">");  // never closed
    ProgramRun r = run(args());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(shows(r, "Cannot parse the XML file ")) << r.console;
    EXPECT_TRUE(shows(r, "p.info.\r\n")) << r.console;  // the unpacked p.info
}

TEST_F(AppMessagesTest, IncludeCycleNamesTheFile) {
    publish(module(
        "APP", child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") + child("INCLUDE", "inc.upd")));
    publish(module("INC", file("i.txt") + child("INCLUDE", "inc.upd")), "inc.info.gz");
    ProgramRun r = run(args());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(shows(r,
                      "The information file inc.info.gz is included again by the same "
                      "module: the includes form a cycle.\r\n"))
        << r.console;
}

// A list that mixes a directory and a URL: the first entry made the one
// transport of the run, and the message says so instead of passing on a
// transfer library's complaint about the URL.
TEST_F(AppMessagesTest, MixedServerListSaysTheFirstEntryFixesTheKind) {
    ProgramRun r = run(args({"--internet-srvs=/nonexistent/dvx,http://127.0.0.1:9/dvx"}));
    EXPECT_EQ(r.status, 255);
    // Whichever entry the run tried first, the other one is refused so.
    EXPECT_TRUE(shows(r,
                      "cannot be recognised, or it differs from the kind of the first server "
                      "of its list, which fixes the kind of every server in the list."))
        << r.console;
    EXPECT_FALSE(shows(r, "URL using bad/illegal format")) << r.console;
}

TEST_F(AppMessagesTest, UnknownSourceKindQuotesTheValue) {
    ProgramRun r = run(args({"--internet-srvs=gopher://updates.test/dvx"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(shows(r,
                      "The kind of the update source \"gopher://updates.test/dvx/master.dat\" "
                      "cannot be recognised, or it differs from the kind of the first server "
                      "of its list, which fixes the kind of every server in the list."))
        << r.console;
}

// The program reads a relative configuration name in its own directory and
// says so by the full path it tried.
TEST_F(AppMessagesTest, RelativeConfigIsNamedByThePathTried) {
    ProgramRun r = run({"--config=missing.conf"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(shows(r, "Can't open configuration file " + (dir_ / "missing.conf").string()))
        << r.console;

    write(dir_ / "good.conf", "no-selfupdate\n");
    r = run({"--config=good.conf", "--help"});
    EXPECT_EQ(r.status, 0) << r.console;
}

// Without a cache-dir the cache lives below the installation directory; a
// missing installation directory is named, not the cache directory below it,
// and nothing is made there.
TEST_F(AppMessagesTest, MissingInstallationDirectoryIsNamed) {
    const std::string missing = (dir_ / "missing").string();
    std::vector<std::string> a = args({}, missing);
    a.erase(std::remove_if(a.begin(), a.end(),
                           [](const std::string &s) { return s.rfind("--cache-dir=", 0) == 0; }),
            a.end());
    ProgramRun r = run(a);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(shows(r, "The installation directory " + missing + " does not exist")) << r.console;
    EXPECT_FALSE(shows(r, missing + "/")) << r.console;
    EXPECT_FALSE(fs::exists(missing));
}

// An installation whose module cache cannot be written (here a regular file
// stands where the cache directory should be): no other server is tried.
TEST_F(AppMessagesTest, UnwritableCacheIsNotBlamedOnTheServers) {
    write(dir_ / "blocker", "a regular file");
    const std::string cache = (dir_ / "blocker").string();
    std::vector<std::string> a = args();
    for (std::string &arg : a) {
        if (arg.rfind("--cache-dir=", 0) == 0) arg = "--cache-dir=" + cache;
        if (arg.rfind("--internet-srvs=", 0) == 0) arg += "," + (dir_ / "srv2").string();
    }
    // A module with a version, which the cache keeps a copy of, and nothing
    // to install: a run that went on past the cache would end up to date.
    publish(module("APP",
                   child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") +
                       "<FILE><NAME value=\"a.txt\"/><OS value=\"ALL\"/>" +
                       child("COPYONCE", "true") + "</FILE>",
                   "1.0.0.0"));
    write(dir_ / "inst" / "a.txt", "installed");
    fs::create_directories(dir_ / "srv2");
    fs::copy(dir_ / "srv", dir_ / "srv2", fs::copy_options::recursive);
    ProgramRun r = run(a);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(shows(r, "Cannot create directory " + cache + ": ")) << r.console;
    EXPECT_FALSE(shows(r, kNoServerLeft)) << r.console;
}

// A mirror whose directory is not there (nor can be, under a regular file):
// the directory is named, and no server is asked for what none can mend.
TEST_F(AppMessagesTest, UnwritableMirrorIsNotBlamedOnTheServers) {
    write(dir_ / "blocker", "a regular file");
    const std::string mirror = (dir_ / "blocker" / "mirror").string();
    publish(module("APP", child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") + file("a.txt")),
            "idx/p.info.gz");
    ProgramRun r = run(args({"--mirror", "--product-file=idx/p.info.gz"}, mirror));
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(shows(r, "The installation directory " + mirror + " does not exist")) << r.console;
    EXPECT_FALSE(shows(r, mirror + "/idx")) << r.console;
    EXPECT_FALSE(shows(r, kNoServerLeft)) << r.console;
}

}  // namespace
