// The dorvinax program run against a real local update source whose modules
// carry PRE and POST programs: time limits, install directories with blanks,
// destinations and what is refused before anything is written.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"
#include "tests/support/tempdir.h"

extern char **environ;

namespace {

using dvx_test::file_or_missing;
namespace fs = std::filesystem;
using dvx_test::gzip;
using dvx_test::hex_digest;

const std::string kProgram = DVX_BINARY_DIR "/dorvinax";
const std::string kChild = DVX_BINARY_DIR "/tests/tools/child_programs/dvx_child";

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

// Every regular file below dir, as paths relative to it.
std::vector<std::string> files_below(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // The run lock is the program's own file, not something installed.
        if (it->is_regular_file() && it->path().filename() != "dorvinax.lock")
            out.push_back(fs::relative(it->path(), dir).string());
    }
    return out;
}

struct File {
    std::string name;
    std::string content;
    bool own_destination = false;  // destination below is the FILE's own DESTINATION
    std::string destination;
};

struct Module {
    std::string name;
    std::string destination = "%INSTALL_DIR%;os=WINNTFAM";
    std::vector<File> files;
    std::string pre, post;  // "" for none
};

struct Result {
    int status = -1;  // the program's exit status as a shell sees it
    std::string out;
};

class ProgramModuleTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        install_ = dir_.file("install");
        ASSERT_TRUE(dvx_test::make_dirs(install_));
        for (const char *sub : {"source", "work/tmp", "work/backup", "work/cache"})
            ASSERT_TRUE(dvx_test::make_dirs(dir_.file(sub)));
        setenv("DORVINAX_SKIP_XVDF_MERGE", "1", 1);
    }
    void TearDown() override { unsetenv("DORVINAX_SKIP_XVDF_MERGE"); }

    // A new release of the source: master file, index, one information file.
    void publish(const std::vector<Module> &modules) {
        static int release = 0;
        std::string body;
        for (const Module &m : modules) {
            body += "<MODULE NAME=\"" + m.name + "\">" + child("VERSION", "1.0.0.0") +
                    child("DESTINATION", m.destination) + child("SOURCE", m.name);
            if (!m.pre.empty()) body += child("PRE", m.pre);
            if (!m.post.empty()) body += child("POST", m.post);
            for (const File &f : m.files) {
                std::string packed = gzip(f.content, Z_BEST_COMPRESSION);
                ASSERT_TRUE(dvx_test::write_file(
                    dir_.file("source/" + m.name + "/" + f.name + ".gz"), packed));
                body += "<FILE>" + child("NAME", f.name) + child("OS", "WINNTFAM") +
                        (f.own_destination ? child("DESTINATION", f.destination) : "") +
                        child("ZIPSIZE", std::to_string(packed.size())) +
                        "<CHECKSUM type=\"ZIP\" algorithm=\"SHA256\" value=\"" +
                        hex_digest(packed, EVP_sha256()) + "\"/>" +
                        "<CHECKSUM type=\"FILE\" algorithm=\"SHA256\" value=\"" +
                        hex_digest(f.content, EVP_sha256()) + "\"/></FILE>";
            }
            body += "</MODULE>";
        }
        std::string head = "<?xml version=\"1.0\"?>\n<UPDATE>\n" + body + "\n";
        std::string info = head + "<CHECKSUM type=\"INFO\" algorithm=\"SHA256\" value=\"" +
                           hex_digest(head, EVP_sha256()) + "\"/>\n</UPDATE>\n";
        ASSERT_TRUE(
            dvx_test::write_file(dir_.file("source/p.info.gz"), gzip(info, Z_BEST_COMPRESSION)));
        std::string index = "PRODUCTINFO=p.info.gz\nUPDATEROOT=/\n";
        ASSERT_TRUE(dvx_test::write_file(dir_.file("source/product.idx"),
                                         index + "<" + hex_digest(index, EVP_md5()) + ">\n"));
        std::string master = "release " + std::to_string(++release) + "\n";
        ASSERT_TRUE(dvx_test::write_file(dir_.file("source/master.dat"),
                                         master + "<" + hex_digest(master, EVP_md5()) + ">\n"));
    }

    Result run(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {kProgram,
                                         "--no-config",
                                         "--install-dir=" + install_,
                                         "--internet-srvs=" + dir_.file("source"),
                                         "--master-file=master.dat",
                                         "--product-file=product.idx",
                                         "--temp-dir=" + dir_.file("work/tmp"),
                                         "--backup-dir=" + dir_.file("work/backup"),
                                         "--cache-dir=" + dir_.file("work/cache"),
                                         "--log-file=" + dir_.file("dorvinax.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string out_path = dir_.file("program.out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        Result r;
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return r;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
        r.out = file_or_missing(out_path);
        return r;
    }

    // A copy of the helper child program in the installation, for PRE and POST.
    void install_child(const std::string &name) {
        fs::copy_file(kChild, install_ + "/" + name, fs::copy_options::overwrite_existing);
    }

    dvx_test::TempDir dir_{"dvx-program-"};
    std::string install_;
};

TEST_F(ProgramModuleTest, TimeLimitOfZeroOrBelowIsRefusedBeforeAnythingRuns) {
    install_child("prog");
    std::string marker = dir_.file("pre.ran");
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "new a", false, ""}},
                    "%INSTALL_DIR%/prog touch " + marker + " sleep 300 exit 3",
                    ""}});
    for (const char *limit : {"0", "-1"}) {
        SCOPED_TRACE(limit);
        Result r = run({std::string("--ext-program-timeout=") + limit});
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("ext-program-timeout"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");
    }
    // With a limit the failing PRE program is waited for and fails the run.
    Result r = run({"--ext-program-timeout=30"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");
}

TEST_F(ProgramModuleTest, InstallDirectoryWithBlanksKeepsProgramsAndArgumentsWhole) {
    install_ = dir_.file("my install dir");
    ASSERT_TRUE(dvx_test::make_dirs(install_));
    install_child("prog");
    // PRE and POST name the program and their arguments through the
    // placeholder; POST has far more arguments than a mail command line.
    std::string post = "%INSTALL_DIR%/prog";
    for (int i = 0; i < 20; ++i) post += " out " + std::to_string(i % 10);
    post += " touch %INSTALL_DIR%/post.mark";
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "new a", false, ""}},
                    "%INSTALL_DIR%/prog touch %INSTALL_DIR%/pre.mark",
                    post}});
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(install_ + "/pre.mark")) << r.out;
    EXPECT_TRUE(fs::exists(install_ + "/post.mark")) << r.out;
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "new a");
    EXPECT_NE(r.out.find("01234567890123456789"), std::string::npos) << r.out;
}

TEST_F(ProgramModuleTest, DestinationsOutsideTheirDirectoryAreRefusedBeforeAnythingIsWritten) {
    install_child("prog");
    std::string outside = dir_.file("outside");
    struct Case {
        std::string module_destination;
        bool own;  // the FILE carries the destination instead
        std::string destination;
    } cases[] = {
        {outside + ";os=WINNTFAM", false, ""},
        {"C:\\Windows;os=WINNTFAM", false, ""},
        {".;os=WINNTFAM", false, ""},
        {"%INSTALL_DIR%/..;os=WINNTFAM", false, ""},
        {"%INSTALL_DIR%_beside;os=WINNTFAM", false, ""},
        {"%INSTALL_DIR%;os=WINNTFAM", true, ""},
        {"%INSTALL_DIR%;os=WINNTFAM", true, outside + "/a.txt"},
        {"%INSTALL_DIR%;os=WINNTFAM", true, "%INSTALL_DIR%\\..\\a.txt"},
    };
    std::vector<std::string> before = files_below(install_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module_destination + " / " + c.destination);
        File a{"a.txt", "new a", c.own, c.destination};
        publish({Module{"APP",
                        c.module_destination,
                        {a},
                        "%INSTALL_DIR%/prog touch " + dir_.file("pre.ran"),
                        ""}});
        Result r = run();
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("Unsafe path refused"), std::string::npos) << r.out;
        // Refused by the check: nothing was downloaded, run or placed.
        EXPECT_FALSE(fs::exists(dir_.file("pre.ran")));
        EXPECT_EQ(files_below(install_), before);
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(install_ + "_beside"));
        EXPECT_FALSE(fs::exists(dir_.file("a.txt")));
        // The program runs in its own directory: a relative or drive path
        // would have landed there.
        EXPECT_FALSE(fs::exists(DVX_BINARY_DIR "/a.txt"));
        EXPECT_FALSE(fs::exists(DVX_BINARY_DIR "/C:"));
        EXPECT_FALSE(fs::exists(DVX_BINARY_DIR "/C:\\Windows"));
    }
}

unsigned mode_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(ProgramModuleTest, UnsignedScriptIsNeitherInstalledNorRunWhileSignaturesAreChecked) {
    std::string marker = dir_.file("script.ran");
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"post.sh", "#!/bin/sh\ntouch '" + marker + "'\n", false, ""},
                     {"a.txt", "new a", false, ""}},
                    "",
                    "%INSTALL_DIR%/post.sh"}});
    Result r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_FALSE(fs::exists(install_ + "/post.sh"));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");

    // Without signature checking nothing is verified: every file is
    // installed as it always was, and the script runs.
    r = run({"--no-signature-check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(marker)) << r.out;
    EXPECT_EQ(mode_of(install_ + "/post.sh"), 0755u);
    EXPECT_EQ(mode_of(install_ + "/a.txt"), 0755u);
}

TEST_F(ProgramModuleTest, InstalledPlainFilesCannotBeRun) {
    install_child("prog");
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "new a", false, ""}, {"b.dat", "data, not a program", false, ""}},
                    "",
                    ""}});
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mode_of(install_ + "/a.txt"), 0644u);
    EXPECT_EQ(mode_of(install_ + "/b.dat"), 0644u);
    // A later release that names an installed data file as its program is
    // told so, and the run fails without starting it.
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "newer a", false, ""}, {"b.dat", "data, not a program", false, ""}},
                    "%INSTALL_DIR%/b.dat",
                    ""}});
    r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("is not an executable file"), std::string::npos) << r.out;
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "new a");
}

}  // namespace
