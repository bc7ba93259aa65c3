// Other builds of the updater as module programs, with the real program and
// signatures checked: a build the vendor signed (another release, with other
// bytes than the running one) is refused by its mark wherever it lies, an
// administrator's signed script in the same place still runs, and an updater
// started as a module program refuses to run at all.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/extprog.h"
#include "platform/progmark.h"
#include "tests/integration/update_run_support.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"

namespace {

namespace fs = std::filesystem;
using dvx_run::slurp;
using dvx_run::spit;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

void replace_all(std::string *text, const std::string &from, const std::string &to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at))
        text->replace(at, from.size(), to), at += to.size();
}

class UpdaterMarkTest : public dvx_run::UpdateRunFixture {
   protected:
    // bytes signed with the test key, as the vendor signs every release.
    std::string signed_bytes(const std::string &name, const std::string &bytes) {
        const fs::path in = root_ / (name + ".unsigned"), out = root_ / (name + ".signed");
        spit(in, bytes);
        EXPECT_EQ(dvx_test::run_signer({"sign", in.string(), out.string()}), 0) << name;
        return slurp(out);
    }

    // Another build of the updater: the built program with other bytes.
    std::string other_build() { return signed_bytes("other", binary_ + "\nDVX-OTHER-BUILD\n"); }
    // The catalogue a build needs beside it to run at all.
    std::string catalogue() { return signed_bytes("catalogue", slurp(DVX_MESSAGE_CATALOGUE)); }
    // An administrator's script; it ends before its signature.
    std::string admin_script() {
        return signed_bytes("admin.sh", "#!/bin/sh\ntouch \"$1\"\nexit 0\n");
    }

    // From here on the runs check signatures, as a plain installation does.
    void check_signatures() {
        std::string conf = slurp(config());
        size_t at = conf.find("no-signature-check\n");
        ASSERT_NE(at, std::string::npos);
        conf.erase(at, std::strlen("no-signature-check\n"));
        spit(config(), conf);
    }
};

// Where the other build (or the administrator's script) lies, which
// program runs it, and whether it must run.
struct Placement {
    const char *name;
    const char *program;  // the module program and its command; @ARGS@ is filled in
    const char *command;
    bool tools;  // a plain module TOOLS installs both into %INSTALL_DIR%/tools
    bool runs;   // the administrator's script: it runs
};

class OtherBuildTest : public UpdaterMarkTest, public ::testing::WithParamInterface<Placement> {};

// A server that chooses a vendor-signed build of the updater as a module
// program and gives it options of its own (no configuration, a shell as the
// mail program) would have root run that shell. Every build carries the
// mark and is refused before it starts (309 with 609), from the
// installation and from the download directory that this run's own
// self-update filled; an administrator's signed script there still runs.
TEST_P(OtherBuildTest, IsRefusedWhereAnAdministratorsScriptRuns) {
    const Placement &p = GetParam();
    install_release_1();
    const fs::path canary = root_ / "canary", nested_log = root_ / "nested.log";
    const fs::path ran = root_ / "admin.ran";
    fs::create_directories(root_ / "other");
    std::string args =
        p.runs ? ran.string()
               : "--no-config --install-dir=" + (root_ / "other").string() +
                     " --internet-srvs=" + (root_ / "nothing").string() +
                     " --master-file=m --product-file=p.idx --log-file=" + nested_log.string() +
                     " --notify-when=1 --mailer=sendmail --sendmail-path=/bin/sh"
                     " --sendmail-arguments=-c id>" +
                     canary.string();
    std::string command = p.command;
    replace_all(&command, "@ARGS@", args);
    program_commands_[p.program] = command;
    if (p.tools) {
        extra_modules_ = {{"TOOLS",
                           "tools",
                           {{"dorvinax", other_build()},
                            {"dorvinax_msg.dxr", catalogue()},
                            {"admin.sh", admin_script()}}}};
    } else if (p.runs) {
        release2_files_["SELFUPDATE"] = {{"admin.sh", admin_script()}};
    } else {
        // The self-update brings the new release with its catalogue.
        new_updater_ = other_build();
        release2_files_["SELFUPDATE"] = {{"dorvinax_msg.dxr", catalogue()}};
    }
    if (p.runs || p.tools) new_updater_ = signed_bytes("release2", updater_bytes(2));
    publish(2);
    check_signatures();

    int status = run();
    if (p.runs) {
        EXPECT_EQ(status, 0) << out();
        EXPECT_TRUE(fs::exists(ran)) << out();
        EXPECT_TRUE(exactly(2)) << out();
        return;
    }
    EXPECT_EQ(status, 255) << out();
    EXPECT_TRUE(contains(out(), "Unsafe path refused: ")) << out();
    EXPECT_TRUE(contains(log_text(), "Unsafe path refused: ")) << log_text();
    EXPECT_FALSE(fs::exists(canary)) << slurp(canary);
    EXPECT_FALSE(fs::exists(nested_log)) << "the other build was started";
    EXPECT_TRUE(exactly(1)) << out();
}

INSTANTIATE_TEST_SUITE_P(
    Placements, OtherBuildTest,
    ::testing::Values(Placement{"DownloadDirectoryPre", "PRE-APP",
                                "%TEMP_DIR%/self/dorvinax @ARGS@", false, false},
                      Placement{"InstallationPost", "POST-TOOLS",
                                "%INSTALL_DIR%/tools/dorvinax @ARGS@", true, false},
                      // The relaunched updater runs it, after the first one installed it.
                      Placement{"InstallationPre", "PRE-DATA",
                                "%INSTALL_DIR%\\tools\\dorvinax @ARGS@", true, false},
                      Placement{"DownloadDirectoryScriptRuns", "PRE-APP",
                                "%TEMP_DIR%/self/admin.sh @ARGS@", false, true},
                      Placement{"InstallationScriptRuns", "POST-TOOLS",
                                "%INSTALL_DIR%/tools/admin.sh @ARGS@", true, true}),
    [](const ::testing::TestParamInfo<Placement> &info) { return info.param.name; });

// An updater that finds it was started as another run's module program
// stops at once, whatever its configuration says: exit status 255, not one
// request to the server, nothing run, installed, logged or mailed. The same
// run without the variable does all of that; the relaunch of its own
// self-update, which the run starts without the variable, goes on as before.
TEST_F(UpdaterMarkTest, AnUpdaterStartedAsAModuleProgramRefusesToRun) {
    install_release_1();
    dvx_test::TestHttpServer server;
    dvx_test::HttpServerOptions options;
    options.root = source(2).string();
    std::string error;
    ASSERT_TRUE(server.start(options, &error)) << error;
    const fs::path canary = root_ / "canary";
    set_option("internet-srvs", server.url("/"));
    set_option("notify-when", "1");
    set_option("mailer", "sendmail");
    set_option("sendmail-path", "/bin/sh");
    set_option("sendmail-arguments", "-c id>" + canary.string());
    const std::string log_before = slurp(log());

    for (const char *value : {"4242", ""}) {
        SCOPED_TRACE(value);
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run({{EXTPROG_MODULE_PROGRAM_VARIABLE, value}}), 255) << out();
        EXPECT_TRUE(contains(out(), "was started as a module program by another update run"))
            << out();
        EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;
        EXPECT_FALSE(fs::exists(canary));
        EXPECT_FALSE(fs::exists(programs_log())) << slurp(programs_log());
        EXPECT_TRUE(slurp(log()) == log_before) << "the log was written to";
        EXPECT_FALSE(fs::exists(install_ / "dorvinax_startup.log"));
        EXPECT_TRUE(exactly(1));
    }
    EXPECT_TRUE(contains(out(), "(process ?)")) << out();

    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << out();
    EXPECT_FALSE(server.requests().empty());
    EXPECT_TRUE(fs::exists(canary)) << out();
    EXPECT_TRUE(exactly(2)) << out();
}

// Every build of the updater carries the mark, also stripped and signed with
// bytes appended; the programs the tests start as module programs, scripts
// and other signed programs do not.
TEST(UpdaterMarkFiles, EveryBuildCarriesTheMarkAndNoOtherProgram) {
    dvx_test::TempDir dir("dvx-mark-");
    ASSERT_TRUE(dir.ok());
    const std::string stripped = dir.file("stripped"), appended = dir.file("appended"),
                      signed_build = dir.file("signed"), signed_true = dir.file("true.signed"),
                      script = dir.file("script.sh");
    ASSERT_TRUE(dvx_test::write_file(appended, slurp(DVX_PROGRAM_PATH) + "\nDVX-OTHER-BUILD\n"));
    ASSERT_EQ(dvx_test::run_signer({"sign", appended, signed_build}), 0);
    ASSERT_EQ(dvx_test::run_signer({"sign", "/bin/true", signed_true}), 0);
    ASSERT_TRUE(dvx_test::write_file(script, "#!/bin/sh\nexit 0\n"));
    bool can_strip = dvx_test::run_program("/usr/bin/strip",
                                           {"--strip-all", "-o", stripped, DVX_PROGRAM_PATH}) == 0;
    struct Row {
        std::string path;
        bool marked;
    } rows[] = {
        {DVX_PROGRAM_PATH, true}, {DVX_TEST_PROGRAM_PATH, true},
        {signed_build, true},     {DVX_MODPROG_PATH, false},
        {DVX_SIGNER_PATH, false}, {signed_true, false},
        {script, false},          {fs::canonical("/bin/sh").string(), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(progmark_file_is_marked(row.path.c_str()), row.marked);
    }
    if (!can_strip) GTEST_SKIP() << "strip could not make a stripped copy of the program";
    EXPECT_TRUE(progmark_file_is_marked(stripped.c_str()));
}

}  // namespace
