// The real program against a real HTTP update source: how module commands
// are cut into program and arguments, which installed and downloaded files
// may run (signed and unsigned scripts, with and without signature
// checking), and file names as long as a directory entry allows.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using dvx_test::file_or_missing;

// The program trusting the test keys, so that a test can sign what it serves.
const std::string kProgram = DVX_TEST_PROGRAM_PATH;

std::string element(const std::string &name, const std::string &value) {
    return "<" + name + " value=\"" + value + "\"/>";
}

unsigned mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct ServedFile {
    std::string name, content;
    // Served from memory: a name with ".gz" too long for a file of the
    // server's directory.
    bool from_memory = false;
};

using Result = dvx_test::ProgramRun;

class ModuleModesTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        install_ = dir_.file("install");
        for (const char *sub : {"install", "source", "work/tmp", "work/backup", "work/cache"})
            ASSERT_TRUE(dvx_test::make_dirs(dir_.file(sub)));
        dvx_test::HttpServerOptions options;
        options.root = dir_.file("source");
        std::string error;
        ASSERT_TRUE(server_.start(options, &error)) << error;
        setenv("DORVINAX_SKIP_XVDF_MERGE", "1", 1);
    }
    void TearDown() override { unsetenv("DORVINAX_SKIP_XVDF_MERGE"); }

    // A new release of one module MODA (source directory "moda") with its
    // programs ("" for none).
    void publish(const std::vector<ServedFile> &files, const std::string &pre,
                 const std::string &post = "") {
        std::string body = "<MODULE NAME=\"MODA\">" + element("VERSION", "1.0.0.0") +
                           element("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") +
                           element("SOURCE", "moda");
        if (!pre.empty()) body += element("PRE", pre);
        if (!post.empty()) body += element("POST", post);
        for (const ServedFile &f : files) {
            std::string packed = dvx_test::gzip(f.content, Z_BEST_SPEED);
            if (f.from_memory) {
                dvx_test::HttpRule rule;
                rule.has_body = true;
                rule.body = packed;
                ASSERT_TRUE(server_.set_rule("/moda/" + f.name + ".gz", rule));
            } else {
                ASSERT_TRUE(
                    dvx_test::write_file(dir_.file("source/moda/" + f.name + ".gz"), packed));
            }
            body += dvx_test::file_element(f.name, packed, f.content);
        }
        body += "</MODULE>";
        ASSERT_TRUE(
            dvx_test::write_file(dir_.file("source/p.info.gz"),
                                 dvx_test::gzip(dvx_test::info_document(body), Z_BEST_SPEED)));
        ASSERT_TRUE(
            dvx_test::write_file(dir_.file("source/product.idx"),
                                 dvx_test::with_md5_line("PRODUCTINFO=p.info.gz\nUPDATEROOT=/\n")));
        ASSERT_TRUE(dvx_test::write_file(
            dir_.file("source/master.dat"),
            dvx_test::with_md5_line("release " + std::to_string(++release_) + "\n")));
    }

    // Forgets what earlier runs installed, so that the next run installs
    // the module again.
    void forget_runs() {
        fs::remove_all(dir_.file("work/cache"));
        ASSERT_TRUE(dvx_test::make_dirs(dir_.file("work/cache")));
    }

    Result run(const std::vector<std::string> &extra = {}) {
        return dvx_test::run_updater(kProgram, "--no-config", install_, server_.url("/"), dir_,
                                     extra);
    }

    // The UTF-16LE log as UTF-8 (its texts are ASCII).
    std::string log_text() { return dvx_test::log_ascii(dir_.file("dorvinax.log")); }

    // A script with the fixture signer's appended signature (or a broken
    // one); the shell stops at its exit, before the signature.
    std::string signed_script(const std::string &text, bool corrupt = false) {
        std::string plain = dir_.file("script.plain"), done = dir_.file("script.signed");
        EXPECT_TRUE(dvx_test::write_file(plain, text));
        std::vector<std::string> args = {"sign"};
        if (corrupt) args.push_back("--corrupt-signature");
        args.push_back(plain);
        args.push_back(done);
        EXPECT_EQ(dvx_test::run_signer(args), 0);
        return file_or_missing(done);
    }

    dvx_test::TempDir dir_{"dvx-modes-"};
    dvx_test::TestHttpServer server_;
    std::string install_;
    int release_ = 0;
};

// Blanks that end a command, or stand before the ";" it is cut at, separate
// no further argument: the program runs with the arguments written.
TEST_F(ModuleModesTest, CommandsEndingInBlanksRunWithTheirArguments) {
    const std::string calls = dir_.file("calls");
    ASSERT_TRUE(dvx_test::write_file(install_ + "/rec.sh",
                                     "#!/bin/sh\necho \"$#:$*\" >> '" + calls + "'\n"));
    ASSERT_EQ(chmod((install_ + "/rec.sh").c_str(), 0755), 0);
    struct Case {
        std::string pre, post;
    } cases[] = {
        {"rec.sh PRE MODA ", "rec.sh POST MODA  "},
        {"rec.sh PRE MODA ;x=1", "rec.sh POST MODA\t;x=1"},
        {"%INSTALL_DIR%/rec.sh PRE MODA \t", "%INSTALL_DIR%/rec.sh POST MODA \t ;"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pre + " / " + c.post);
        fs::remove(calls);
        forget_runs();
        std::string content = "a " + std::to_string(++n);
        publish({{"a.txt", content}}, c.pre, c.post);
        Result r = run();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(file_or_missing(install_ + "/a.txt"), content);
        EXPECT_EQ(file_or_missing(calls), "2:PRE MODA\n2:POST MODA\n") << r.out;
    }
}

// A command of blanks alone names no program: the module's data is
// incomplete, and nothing is installed.
TEST_F(ModuleModesTest, CommandOfOnlyBlanksIsRefused) {
    for (const char *pre : {"   ", " \t ;x=1"}) {
        SCOPED_TRACE(std::string("[") + pre + "]");
        forget_runs();
        publish({{"a.txt", "new a"}}, pre);
        Result r = run();
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("The data of a module is incomplete."), std::string::npos) << r.out;
        EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");
    }
}

// A signed script among the verified downloads runs from the download
// directory; an unsigned one there is never started.
TEST_F(ModuleModesTest, SignedDownloadRunsFromTheDownloadDirectory) {
    const std::string marker = dir_.file("helper.ran");
    const std::string text = "#!/bin/sh\necho \"$*\" >> '" + marker + "'\nexit 0\n";
    // With backslashes, as information files write their paths.
    const std::string pre = "%TEMP_DIR%\\moda\\helper.sh PRE";

    publish({{"helper.sh", signed_script(text)}, {"a.txt", "new a"}}, pre);
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_or_missing(marker), "PRE\n") << r.out;
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "new a");
    EXPECT_EQ(mode_of(install_ + "/helper.sh"), 0755u);

    fs::remove(marker);
    forget_runs();
    publish({{"helper.sh", text}, {"a.txt", "newer a"}}, pre);
    r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("is not an executable file"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "new a");
}

// Without signature checking a script is installed as a program, as an
// executable image is, and runs.
TEST_F(ModuleModesTest, UncheckedScriptIsInstalledExecutableAndRuns) {
    const std::string marker = dir_.file("post.ran");
    const std::string script = "#!/bin/sh\ntouch '" + marker + "'\n";
    publish({{"post.sh", script}, {"a.txt", "new a"}}, "", "%INSTALL_DIR%/post.sh");
    Result r = run({"--no-signature-check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_or_missing(install_ + "/post.sh"), script);
    EXPECT_EQ(mode_of(install_ + "/post.sh"), 0755u);
    EXPECT_TRUE(fs::exists(marker)) << r.out;
    EXPECT_EQ(r.out.find("without a valid signature"), std::string::npos) << r.out;
}

// A script that is unsigned or carries a signature that does not verify is
// installed as data, and the run says so once, naming the installed file.
TEST_F(ModuleModesTest, ScriptWithoutValidSignatureIsInstalledAsDataAndSaidOnce) {
    const std::string script = "#!/bin/sh\nexit 0\n";
    struct Case {
        const char *what;
        std::string content;
    } cases[] = {
        {"unsigned", script},
        {"broken signature", signed_script(script, true)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        forget_runs();
        fs::remove(install_ + "/tool.sh");
        publish({{"tool.sh", c.content}, {"a.txt", c.what}}, "");
        Result r = run();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(file_or_missing(install_ + "/tool.sh"), c.content);
        EXPECT_EQ(mode_of(install_ + "/tool.sh"), 0644u);
        // One warning in the log, on the line that names the file.
        const std::string log = log_text();
        const std::string said = install_ + "/tool.sh is a script without a valid signature";
        EXPECT_EQ(count_of(log, said), 1u) << log;
        size_t at = log.find(said);
        size_t line = at == std::string::npos ? 0 : log.rfind('\n', at);
        line = line == std::string::npos ? 0 : line;
        EXPECT_NE(log.substr(line, at - line).find("WARN"), std::string::npos) << log;
    }
}

// Names up to the longest a directory entry takes install, and replace an
// installed file of that name; nothing is left beside them.
TEST_F(ModuleModesTest, LongestLegalNamesInstall) {
    const std::string n250(250, 'n');
    const std::string n255 = std::string(251, 'm') + ".txt";
    for (int release = 1; release <= 2; ++release) {
        SCOPED_TRACE(release);
        std::string r_text = std::to_string(release);
        publish({{n250, "long 250, " + r_text}, {n255, "long 255, " + r_text, true}}, "");
        Result r = run();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(file_or_missing(install_ + "/" + n250), "long 250, " + r_text);
        EXPECT_EQ(file_or_missing(install_ + "/" + n255), "long 255, " + r_text);
        // No temporary file is left beside them.
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(install_)) names.push_back(e.path().filename());
        for (const std::string &name : names)
            EXPECT_TRUE(name.find('~') == std::string::npos &&
                        name.find(".dvx_part") == std::string::npos)
                << name;
    }
}

}  // namespace
