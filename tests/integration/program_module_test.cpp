// The dorvinax program run against a real local update source whose modules
// carry PRE and POST programs: time limits, install directories with blanks,
// destinations and what is refused before anything is written.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace {

using dvx_test::file_or_missing;
namespace fs = std::filesystem;
using dvx_test::gzip;
using dvx_test::hex_digest;

// The program trusting the test keys, so that a test can sign what it serves.
const std::string kProgram = DVX_TEST_PROGRAM_PATH;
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

using Result = dvx_test::ProgramRun;

class ProgramModuleTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        install_ = dir_.file("install");
        ASSERT_TRUE(dvx_test::make_dirs(install_));
        for (const char *sub : {"source", "work/tmp", "work/backup", "work/cache"})
            ASSERT_TRUE(dvx_test::make_dirs(dir_.file(sub)));
        dvx_test::HttpServerOptions options;
        options.root = dir_.file("source");
        std::string error;
        ASSERT_TRUE(server_.start(options, &error)) << error;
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
                body += dvx_test::file_element(
                    f.name, packed, f.content,
                    f.own_destination ? child("DESTINATION", f.destination) : "");
            }
            body += "</MODULE>";
        }
        ASSERT_TRUE(dvx_test::write_file(dir_.file("source/p.info.gz"),
                                         gzip(dvx_test::info_document(body), Z_BEST_COMPRESSION)));
        ASSERT_TRUE(
            dvx_test::write_file(dir_.file("source/product.idx"),
                                 dvx_test::with_md5_line("PRODUCTINFO=p.info.gz\nUPDATEROOT=/\n")));
        ASSERT_TRUE(dvx_test::write_file(
            dir_.file("source/master.dat"),
            dvx_test::with_md5_line("release " + std::to_string(++release) + "\n")));
    }

    // A run with the options below; config names a configuration file to
    // read instead of none.
    // Forgets what earlier runs installed and cached, so that the next run
    // compares and installs everything again.
    void forget_runs() {
        fs::remove_all(dir_.file("work/cache"));
        ASSERT_TRUE(dvx_test::make_dirs(dir_.file("work/cache")));
    }

    Result run(const std::vector<std::string> &extra = {}, const std::string &config = "") {
        return dvx_test::run_updater(kProgram,
                                     config.empty() ? "--no-config" : "--config=" + config,
                                     install_, server_.url("/"), dir_, extra);
    }

    // The UTF-16LE log as UTF-8 (its texts are ASCII).
    std::string log_text() { return dvx_test::log_ascii(dir_.file("dorvinax.log")); }

    // A copy of the helper child program in the installation, for PRE and POST.
    void install_child(const std::string &name) {
        fs::copy_file(kChild, install_ + "/" + name, fs::copy_options::overwrite_existing);
    }

    dvx_test::TempDir dir_{"dvx-program-"};
    dvx_test::TestHttpServer server_;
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

TEST_F(ProgramModuleTest, UnsignedScriptIsInstalledAsDataAndNeverRun) {
    std::string marker = dir_.file("script.ran");
    const std::string script = "#!/bin/sh\ntouch '" + marker + "'\n";
    // Accepted without a signature, as data.
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"post.sh", script, false, ""}, {"a.txt", "new a", false, ""}},
                    "",
                    ""}});
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_or_missing(install_ + "/post.sh"), script);
    EXPECT_EQ(mode_of(install_ + "/post.sh"), 0644u);
    // Named as a program by the next release, it is refused.
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"post.sh", script, false, ""}, {"a.txt", "newer a", false, ""}},
                    "",
                    "%INSTALL_DIR%/post.sh"}});
    r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("is not an executable file"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProgramModuleTest, SignedScriptIsInstalledExecutableAndRuns) {
    std::string marker = dir_.file("script.ran");
    // The shell stops before the signature block.
    ASSERT_TRUE(
        dvx_test::write_file(dir_.file("post.sh"), "#!/bin/sh\ntouch '" + marker + "'\nexit 0\n"));
    ASSERT_EQ(dvx_test::run_signer({"sign", dir_.file("post.sh"), dir_.file("post.signed")}), 0);
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"post.sh", file_or_missing(dir_.file("post.signed")), false, ""}},
                    "",
                    "%INSTALL_DIR%/post.sh"}});
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mode_of(install_ + "/post.sh"), 0755u);
    EXPECT_TRUE(fs::exists(marker)) << r.out;
}

// Runs the program under a umask; the previous one comes back.
struct UmaskScope {
    explicit UmaskScope(mode_t mask) : before(umask(mask)) {}
    ~UmaskScope() { umask(before); }
    mode_t before;
};

TEST_F(ProgramModuleTest, InstalledModesFollowTheReplacedFileAndTheUmask) {
    const std::string elf = file_or_missing(kChild);
    ASSERT_TRUE(dvx_test::make_dirs(install_ + "/app"));
    for (const char *name : {"kept.txt", "kept_x.txt", "kept_tool"}) {
        ASSERT_TRUE(dvx_test::write_file(install_ + "/app/" + name, "old"));
    }
    ASSERT_EQ(chmod((install_ + "/app/kept.txt").c_str(), 0640), 0);
    ASSERT_EQ(chmod((install_ + "/app/kept_x.txt").c_str(), 0751), 0);
    ASSERT_EQ(chmod((install_ + "/app/kept_tool").c_str(), 0640), 0);
    struct Row {
        std::string name, content;
        unsigned mode;
    } rows[] = {
        {"new.txt", "new data", 0600},     // 0644 less the umask
        {"new_tool", elf, 0700},           // 0755 less the umask
        {"kept.txt", "new data", 0640},    // the replaced file's bits
        {"kept_x.txt", "new data", 0640},  // less the execute bits data never gets
        {"kept_tool", elf, 0750},          // with those a program gets
    };
    std::vector<File> files;
    for (const Row &r : rows) files.push_back({r.name, r.content, false, ""});
    publish({Module{"APP", "%INSTALL_DIR%/app;os=WINNTFAM", files, "", ""}});
    Result r;
    {
        UmaskScope mask(077);
        // The ELF is the test's own, unsigned.
        r = run({"--no-signature-check"});
    }
    ASSERT_EQ(r.status, 0) << r.out;
    for (const Row &row : rows) {
        EXPECT_EQ(file_or_missing(install_ + "/app/" + row.name), row.content) << row.name;
        EXPECT_EQ(mode_of(install_ + "/app/" + row.name), row.mode) << row.name;
    }
}

TEST_F(ProgramModuleTest, ProgramsRunOnlyFromTheInstallationAndTheDownloads) {
    install_child("prog");
    ASSERT_TRUE(dvx_test::make_dirs(install_ + "/bin"));
    ASSERT_EQ(symlink("/bin/sh", (install_ + "/bin/sh").c_str()), 0);
    ASSERT_EQ(symlink(install_.c_str(), (install_ + "/self").c_str()), 0);
    std::string escaped = dir_.file("escaped");
    std::string ran = dir_.file("prog.ran");
    struct Case {
        std::string pre;
        const char *refusal;  // nullptr: the program runs
    } cases[] = {
        {"%TEMP_DIR%/../../../../../../../../bin/sh -c id>" + escaped, "Unsafe path refused"},
        {"%INSTALL_DIR%/../../../../../../../../bin/sh -c id>" + escaped, "Unsafe path refused"},
        // A link in the installation that leads out of it.
        {"%INSTALL_DIR%/bin/sh -c id>" + escaped, "Unsafe path refused"},
        // Without a placeholder only the name counts, in the installation.
        {"/bin/sh -c id>" + escaped, "does not exist"},
        // Links that stay inside are followed.
        {"%INSTALL_DIR%/self/prog touch " + ran, nullptr},
        {"prog touch " + ran, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pre);
        fs::remove(ran);
        fs::remove(install_ + "/a.txt");
        forget_runs();
        publish({Module{
            "APP", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt", "new a", false, ""}}, c.pre, ""}});
        Result r = run();
        EXPECT_FALSE(fs::exists(escaped)) << r.out;
        if (c.refusal == nullptr) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(fs::exists(ran)) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
        EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");
    }
}

TEST_F(ProgramModuleTest, VariablesSplitIntoArgumentsAndDirectoriesStayWhole) {
    install_ = dir_.file("my install");
    ASSERT_TRUE(dvx_test::make_dirs(install_));
    install_child("prog");
    std::string args_file = dir_.file("args");
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "new a", false, ""}},
                    "%INSTALL_DIR%/prog %ARGS% last %INSTALL_DIR%",
                    ""}});
    setenv("DVX_CHILD_ARGS_FILE", args_file.c_str(), 1);
    Result r = run({"--add-var-pair=ARGS=-a -b"});
    unsetenv("DVX_CHILD_ARGS_FILE");
    EXPECT_EQ(r.status, 0) << r.out;
    // Each argument as its length, a colon and its bytes, one per line.
    std::string want = std::to_string((install_ + "/prog").size()) + ":" + install_ + "/prog\n" +
                       "2:-a\n2:-b\n4:last\n" + std::to_string(install_.size()) + ":" + install_ +
                       "\n";
    EXPECT_EQ(file_or_missing(args_file), want);
}

TEST_F(ProgramModuleTest, AdministratorVariableIsADestinationBase) {
    std::string data = dir_.file("data");
    publish({Module{"DEFS", "%DATA_DIR%/defs;os=WINNTFAM", {{"d.txt", "defs", false, ""}}, "", ""},
             Module{"APP", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt", "new a", false, ""}}, "", ""}});
    // Without the variable the module is skipped; the run goes on.
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(log_text().find("problem with the path %DATA_DIR%/defs"), std::string::npos)
        << log_text();
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "new a");
    EXPECT_FALSE(fs::exists(data));
    // With it the files go below its value.
    forget_runs();
    publish({Module{"DEFS", "%DATA_DIR%/defs;os=WINNTFAM", {{"d.txt", "defs", false, ""}}, "", ""},
             Module{"APP", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt", "new a", false, ""}}, "", ""}});
    r = run({"--add-var-pair=DATA_DIR=" + data});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_or_missing(data + "/defs/d.txt"), "defs");
    // Still confined to it.
    publish(
        {Module{"DEFS", "%DATA_DIR%/../x;os=WINNTFAM", {{"d.txt", "defs 2", false, ""}}, "", ""}});
    r = run({"--add-var-pair=DATA_DIR=" + data});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("Unsafe path refused"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_.file("x")));
}

TEST_F(ProgramModuleTest, TheUpdatersOwnStateIsNoDestination) {
    const std::string config = install_ + "/dorvinax.conf";
    ASSERT_TRUE(dvx_test::write_file(config, "retries=0\n"));
    const std::string root = "--add-var-pair=ROOT=" + dir_.path();
    struct Case {
        const char *what;
        std::string destination, name;
    } cases[] = {
        {"configuration", "%INSTALL_DIR%", "dorvinax.conf"},
        {"lock", "%INSTALL_DIR%", "dorvinax.lock"},
        {"journal", "%ROOT%/work/backup/dorvinax_backup", "dorvinax_journal.txt"},
        {"backup directory", "%ROOT%/work/backup", "dorvinax_backup"},
        {"download of the module", "%TEMP_DIR%/APP", "a.txt"},
        {"cache file", "%ROOT%/work/cache", "module-APP.info"},
        {"master copy", "%INSTALL_DIR%", "master.dat"},
        {"log", "%ROOT%", "dorvinax.log"},
        {"rotated log", "%ROOT%", "dorvinax.log.001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string pre_ran = dir_.file("pre.ran");
        install_child("prog");
        publish({Module{"APP",
                        c.destination + ";os=WINNTFAM",
                        {{c.name, "from the server", false, ""}},
                        "%INSTALL_DIR%/prog touch " + pre_ran,
                        ""}});
        server_.clear_requests();
        Result r = run({root}, config);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("Unsafe path refused"), std::string::npos) << r.out;
        // Refused by the check: the file itself was never asked for.
        for (const dvx_test::RecordedRequest &q : server_.requests())
            EXPECT_EQ(q.target.find("/APP/"), std::string::npos) << q.target;
        EXPECT_FALSE(fs::exists(pre_ran));
        EXPECT_EQ(file_or_missing(config), "retries=0\n");
        for (const auto &e : fs::recursive_directory_iterator(dir_.path()))
            if (e.is_regular_file()) {
                EXPECT_NE(file_or_missing(e.path().string()), "from the server") << e.path();
            }
        // A genuine release of the module still installs.
        publish({Module{"APP",
                        "%INSTALL_DIR%/app;os=WINNTFAM",
                        {{c.name, "genuine", false, ""}},
                        "%INSTALL_DIR%/prog touch " + pre_ran,
                        ""}});
        server_.clear_requests();
        r = run({root}, config);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(file_or_missing(install_ + "/app/" + c.name), "genuine");
        bool fetched = false;
        for (const dvx_test::RecordedRequest &q : server_.requests())
            fetched = fetched || q.target.find("/APP/") != std::string::npos;
        EXPECT_TRUE(fetched);
        EXPECT_TRUE(fs::exists(pre_ran));
        fs::remove(pre_ran);
        fs::remove_all(install_ + "/app");
        forget_runs();
    }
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

// What a server names reaches the log and the console as escaped text: a line
// break in a file name or a destination cannot start a line of its own there.
TEST_F(ProgramModuleTest, LineBreaksFromTheServerCannotForgeLogOrConsoleLines) {
    const std::string forged = "2030-01-01 00:00:00 host dorvinax[1]: UPD: ERROR: FORGED";
    const std::string ref = "&#13;&#10;" + forged;
    // The file the server names is missing: its name comes back in the error.
    const Module cases[] = {
        {"APP", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt" + ref, "new a", false, ""}}, "", ""},
        {"APP",
         "%INSTALL_DIR%;os=WINNTFAM",
         {{"a.txt", "new a", true, "%INSTALL_DIR%/../x" + ref}},
         "",
         ""},
    };
    for (const Module &c : cases) {
        SCOPED_TRACE(c.files[0].name + " " + c.files[0].destination);
        publish({c});
        fs::remove(dir_.file("source/APP/a.txt" + ref + ".gz"));
        Result r = run();
        EXPECT_EQ(r.status, 255) << r.out;
        std::string log;
        for (char ch : file_or_missing(dir_.file("dorvinax.log")))
            if (ch != '\0') log.push_back(ch);
        for (const std::string *text : {&r.out, &log}) {
            EXPECT_EQ(text->find("\n" + forged), std::string::npos) << *text;
            EXPECT_NE(text->find("\\r\\n" + forged), std::string::npos) << *text;
        }
    }
}

// A program prints what it is handed, and a server hands it the arguments: a
// line break in them ends the program's line, but the forged text after it
// is still marked as the program's, in the log and on the console.
TEST_F(ProgramModuleTest, ProgramOutputCannotForgeLogOrConsoleLines) {
    const std::string forged = "13/12/2026 06:00:00 host dorvinax[1]: UPD: ERROR: FORGED";
    install_child("prog");
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "new a", false, ""}},
                    "%INSTALL_DIR%/prog out &quot;x&#13;&#10;" + forged + "&#13;&#10;y&quot;",
                    ""}});
    Result r = run();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string log;
    for (char ch : file_or_missing(dir_.file("dorvinax.log")))
        if (ch != '\0') log.push_back(ch);
    for (const std::string *text : {&r.out, &log}) {
        // The program's text is there, and no line begins with it.
        EXPECT_NE(text->find("> " + forged), std::string::npos) << *text;
        EXPECT_EQ(text->find("\n" + forged), std::string::npos) << *text;
        EXPECT_EQ(text->find("\r" + forged), std::string::npos) << *text;
    }
}

// The log file is UTF-16LE: its code units, and where the first non-ASCII
// one stands in the text as UTF-8 bytes does not matter here.
std::u16string utf16_units(const std::string &raw) {
    std::u16string out;
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
        out.push_back(char16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8)));
    return out;
}

// Every control character a server name can carry (C0 but NUL, DEL and C1,
// U+0085 NEL and U+009B CSI among them) reaches the log and the console as a
// visible escape, never as the character itself.
TEST_F(ProgramModuleTest, ControlCharactersInAServerNameAreEscaped) {
    std::string c0;
    std::string c1;
    std::string c0_shown;
    std::string c1_shown;
    char hex[8];
    for (int c = 1; c < 0x20; ++c) {
        c0.push_back(char(c));
        if (c == '\t' || c == '\n' || c == '\r') {
            c0_shown += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            continue;
        }
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        c0_shown += hex;
    }
    for (int c = 0x7f; c <= 0x9f; ++c) {
        if (c == 0x7f) {
            c1.push_back(char(c));
        } else {
            c1 += std::string{char(0xc2), char(c)};
        }
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        c1_shown += hex;
    }
    for (const auto &[controls, shown] : {std::pair{c0, c0_shown}, std::pair{c1, c1_shown}}) {
        SCOPED_TRACE(shown);
        fs::remove(dir_.file("dorvinax.log"));
        const std::string server = "http://a" + controls + "b.invalid/";
        Result r = run({"--internet-srvs=" + server});
        EXPECT_NE(r.status, 0) << r.out;
        const std::u16string log = utf16_units(file_or_missing(dir_.file("dorvinax.log")));
        std::string log_ascii;
        for (char16_t u : log) {
            EXPECT_FALSE((u < 0x20 && u != u'\r' && u != u'\n') || (u >= 0x7f && u <= 0x9f))
                << "U+" << std::hex << int(u) << " in the log";
            if (u < 0x80) log_ascii.push_back(char(u));
        }
        for (size_t i = 0; i < r.out.size(); ++i) {
            auto b = uint8_t(r.out[i]);
            EXPECT_FALSE((b < 0x20 && b != '\r' && b != '\n') || b == 0x7f ||
                         (b == 0xc2 && i + 1 < r.out.size() && uint8_t(r.out[i + 1]) >= 0x80 &&
                          uint8_t(r.out[i + 1]) <= 0x9f))
                << "byte " << int(b) << " on the console at " << i;
        }
        EXPECT_NE(log_ascii.find("a" + shown + "b.invalid"), std::string::npos) << log_ascii;
        EXPECT_NE(r.out.find("a" + shown + "b.invalid"), std::string::npos) << r.out;
    }
}

// A small payload the server no longer has: its 404 page is longer than the
// payload's declared size, and the run says what the server said.
TEST_F(ProgramModuleTest, AMissingSmallPayloadIsReportedAsNotFound) {
    publish({Module{"APP", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt", "sixby.", false, ""}}, "", ""}});
    std::string page = "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body><p>";
    page.resize(450, '.');
    page += "</p></body></html>\n";
    page.resize(470, ' ');
    dvx_test::HttpRule rule = dvx_test::HttpRule::text(page, "text/html");
    rule.status = 404;
    ASSERT_TRUE(server_.set_rule("/APP/a.txt.gz", rule));
    Result r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("Not found on the server (HTTP 404)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("larger than"), std::string::npos) << r.out;
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");
}

// Without a scan engine the merge reports the status log filters look for,
// as a warning, and then says in words that no engine is installed.
TEST_F(ProgramModuleTest, AMissingScanEngineIsWarning173With17) {
    publish({Module{"APP", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt", "new a", false, ""}}, "", ""}});
    unsetenv("DORVINAX_SKIP_XVDF_MERGE");
    Result r = run();
    setenv("DORVINAX_SKIP_XVDF_MERGE", "1", 1);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string log = log_text();
    const size_t status = log.find("WARNING: The definition merge returned 17.");
    const size_t words = log.find("WARNING: No scan engine is installed in " + install_);
    EXPECT_NE(status, std::string::npos) << log;
    EXPECT_NE(words, std::string::npos) << log;
    EXPECT_LT(status, words) << log;
}

// A payload refused for its signature is named by its module and where it
// came from, not only by the temporary path it was unpacked to.
TEST_F(ProgramModuleTest, SignatureRefusalNamesTheModuleAndTheSource) {
    publish({Module{"ENGINE",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"prog.bin",
                      std::string("\x7f"
                                  "ELF\x02\x01\x01",
                                  7) +
                          "unsigned",
                      false, ""}},
                    "",
                    ""}});
    Result r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("The file " + server_.url("/ENGINE/prog.bin.gz") +
                         " of module ENGINE was refused: its signature is not valid."),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(install_ + "/prog.bin"));
}

// A program's output in the log ends its lines in CR LF, as the log's own
// lines do, whether the program wrote LF or CR LF.
TEST_F(ProgramModuleTest, ProgramOutputInTheLogEndsLinesInCrLf) {
    install_child("prog");
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "new a", false, ""}},
                    "%INSTALL_DIR%/prog out first-line\\nsecond-line\\r\\nthird-line\\n",
                    ""}});
    Result r = run();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string log;
    for (char ch : file_or_missing(dir_.file("dorvinax.log")))
        if (ch != '\0') log.push_back(ch);
    // Each line is a log entry of its own, marked as the program's.
    for (const char *line : {"> first-line\r\n", "> second-line\r\n", "> third-line\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("\r\r\n"), std::string::npos) << log;
}

// Progress into a pipe or a file: no carriage-return redraws padded to the
// console's width, at most one plain line per finished file.
TEST_F(ProgramModuleTest, ProgressIntoAPipeWritesOneLinePerFile) {
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", std::string(300000, 'a'), false, ""},
                     {"b.txt", std::string(300000, 'b'), false, ""}},
                    "",
                    ""}});
    Result r = run({"--show-progress"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (size_t at = r.out.find('\r'); at != std::string::npos; at = r.out.find('\r', at + 1))
        EXPECT_EQ(r.out[at + 1], '\n') << "a redraw at " << at << ":\n" << r.out;
    EXPECT_EQ(r.out.find("          "), std::string::npos) << "padding:\n" << r.out;
    size_t lines = 0;
    for (size_t at = r.out.find('['); at != std::string::npos; at = r.out.find('[', at + 1))
        ++lines;
    EXPECT_GE(lines, 1u) << r.out;
    EXPECT_LE(lines, 2u) << r.out;
}

}  // namespace
