// The real updater, installed in its own directory as a self-update needs,
// against a real HTTP server that names programs and destinations: the
// updater itself and its own files are never a module's program or target,
// while the places an administrator gives (system directories, relative
// variables, the download directory) still work.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/fixture_bytes.h"
#include "tests/support/module_source.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using dvx_test::file_or_missing;
using dvx_test::gzip;
using dvx_test::hex_digest;

std::string child(const std::string &element, const std::string &value) {
    return "<" + element + " value=\"" + value + "\"/>";
}

using File = dvx_test::SourceFile;
using Module = dvx_test::SourceModule;

using Result = dvx_test::ProgramRun;

// Every entry below dir, as paths relative to it.
std::vector<std::string> entries_below(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        out.push_back(fs::relative(it->path(), dir).string());
    return out;
}

unsigned mode_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class ConfinementRunTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        install_ = dir_.file("install");
        for (const char *sub : {"install", "source", "work/tmp", "work/backup", "work/cache"})
            ASSERT_TRUE(dvx_test::make_dirs(dir_.file(sub)));
        // The updater lives in the installation it updates.
        fs::copy_file(DVX_TEST_PROGRAM_PATH, program());
        fs::copy_file(DVX_MESSAGE_CATALOGUE, install_ + "/dorvinax_msg.dxr");
        ASSERT_EQ(chmod(program().c_str(), 0755), 0);
        updater_ = file_or_missing(program());
        catalogue_ = file_or_missing(install_ + "/dorvinax_msg.dxr");
        dvx_test::HttpServerOptions options;
        options.root = dir_.file("source");
        std::string error;
        ASSERT_TRUE(server_.start(options, &error)) << error;
        setenv("DORVINAX_SKIP_XVDF_MERGE", "1", 1);
    }
    void TearDown() override { unsetenv("DORVINAX_SKIP_XVDF_MERGE"); }

    std::string program() const { return install_ + "/dorvinax"; }

    // A new release below the server's root (or a directory of it): master
    // file, index and one information file; the modules' files below the
    // update root.
    void publish(const std::vector<Module> &modules, const std::string &update_root = "/",
                 const std::string &at = "") {
        ASSERT_TRUE(
            dvx_test::publish_modules(dir_.file("source" + at), modules, ++release_, update_root));
        // Every module is compared again.
        fs::remove_all(dir_.file("work/cache"));
        ASSERT_TRUE(dvx_test::make_dirs(dir_.file("work/cache")));
    }

    // The installed updater with the options below; config names a
    // configuration file to read instead of none.
    Result run(const std::vector<std::string> &extra = {}, const std::string &config = "") {
        return dvx_test::run_updater(program(),
                                     config.empty() ? "--no-config" : "--config=" + config,
                                     install_, server_.url("/"), dir_, extra);
    }

    // An administrator's shell script, executable.
    void script(const std::string &path, const std::string &body) {
        ASSERT_TRUE(dvx_test::write_file(path, "#!/bin/sh\n" + body + "\n"));
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }

    bool requested(const std::string &part) {
        for (const dvx_test::RecordedRequest &q : server_.requests())
            if (q.target.find(part) != std::string::npos) return true;
        return false;
    }

    std::string journal() const {
        return dir_.file("work/backup/dorvinax_backup/dorvinax_journal.txt");
    }

    dvx_test::TempDir dir_{"dvx-confine-"};
    dvx_test::TestHttpServer server_;
    std::string install_, updater_, catalogue_;
    int release_ = 0;
};

// The updater, started as a module program with options of the server's
// choosing, would run a shell as its mail program or update another
// directory from another source. It is refused under its own name, through
// a link, and without a placeholder; an administrator's script still runs.
TEST_F(ConfinementRunTest, TheUpdaterItselfIsNeverAModuleProgram) {
    const std::string canary = dir_.file("canary");
    const std::string root_only = dir_.file("root-only");
    ASSERT_TRUE(dvx_test::make_dirs(root_only));
    ASSERT_EQ(chmod(root_only.c_str(), 0700), 0);
    // The attacker's own source, for the nested run.
    publish({Module{"EVIL", "%INSTALL_DIR%;os=WINNTFAM", {{"owned.txt", "owned", ""}}, "", ""}},
            "/", "/attacker");
    ASSERT_EQ(symlink(program().c_str(), (install_ + "/helper").c_str()), 0);
    const std::string mail_shell =
        " --no-config --install-dir=" + dir_.file("other") +
        " --internet-srvs=" + dir_.file("nothing") +
        " --master-file=m --product-file=p.idx --log-file=" + dir_.file("nested.log") +
        " --notify-when=1 --mailer=sendmail --sendmail-path=/bin/sh --sendmail-arguments=-c id>" +
        canary;
    const std::string other_source =
        " --no-config --install-dir=" + root_only +
        " --internet-srvs=" + server_.url("/attacker/") +
        " --master-file=master.dat --product-file=product.idx --temp-dir=" + dir_.file("nested") +
        " --log-file=" + dir_.file("nested.log");
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("other")));
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("nested")));
    struct Case {
        std::string pre, post, pretest;
    } cases[] = {
        {"%INSTALL_DIR%/dorvinax" + mail_shell, "", ""},
        {"%INSTALL_DIR%/dorvinax" + other_source, "", ""},
        {"%INSTALL_DIR%/helper" + mail_shell, "", ""},
        {"dorvinax" + mail_shell, "", ""},
        {"", "%INSTALL_DIR%\\dorvinax" + other_source, ""},
        // The pre-test copy of the installation holds a copy of the updater.
        {"", "", "%PRETEST_INSTALL_DIR%/dorvinax" + mail_shell},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pre + c.post + c.pretest);
        publish({Module{"APP",
                        "%INSTALL_DIR%;os=WINNTFAM",
                        {{"a.txt", "new a", ""}},
                        c.pre,
                        c.post,
                        c.pretest}});
        Result r = run();
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("Unsafe path refused"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(canary)) << file_or_missing(canary);
        EXPECT_EQ(entries_below(root_only), std::vector<std::string>{});
        EXPECT_EQ(file_or_missing(program()), updater_);
        fs::remove(install_ + "/a.txt");
    }
    // The administrator's own script in the installation runs.
    const std::string ran = dir_.file("admin.ran");
    script(install_ + "/admin.sh", "touch \"$1\"");
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"a.txt", "new a", ""}},
                    "%INSTALL_DIR%/admin.sh " + ran,
                    ""}});
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(ran)) << r.out;
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "new a");
}

// The configuration the next plain run reads is protected whatever this
// run read: a configuration elsewhere, or none.
TEST_F(ConfinementRunTest, TheDefaultConfigurationIsNoDestinationWhateverTheRunReads) {
    const std::string elsewhere = dir_.file("etc/site.conf");
    ASSERT_TRUE(dvx_test::write_file(elsewhere, "retries=0\n"));
    const std::string default_config = install_ + "/dorvinax.conf";
    struct Case {
        const char *what;
        std::string config;
        bool existing;
    } cases[] = {
        {"configuration elsewhere", elsewhere, false},
        {"no configuration", "", false},
        {"configuration elsewhere, default present", elsewhere, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(default_config);
        if (c.existing) {
            ASSERT_TRUE(dvx_test::write_file(default_config, "retries=1\n"));
        }
        publish({Module{"APP",
                        "%INSTALL_DIR%;os=WINNTFAM",
                        {{"dorvinax.conf", "sendmail-path=/bin/sh\n", ""}},
                        "",
                        ""}});
        server_.clear_requests();
        Result r = run({}, c.config);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("Unsafe path refused"), std::string::npos) << r.out;
        EXPECT_FALSE(requested("/APP/")) << "fetched before it was refused";
        EXPECT_EQ(file_or_missing(default_config), c.existing ? "retries=1\n" : "<missing>");
    }
}

// The updater's program is the self-update module's to replace: another
// module naming it is refused before anything is fetched, and a genuine
// signed self-update still replaces the updater. (The catalogue is
// installed only signed, from any module.)
TEST_F(ConfinementRunTest, OnlyTheSelfUpdateModuleReplacesTheUpdatersFiles) {
    publish({Module{"APP",
                    "%INSTALL_DIR%;os=WINNTFAM",
                    {{"dorvinax", "#!/bin/sh\necho replaced\n", ""}, {"a.txt", "new a", ""}},
                    "",
                    ""}});
    server_.clear_requests();
    Result r = run();
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("Unsafe path refused: " + install_ + "/dorvinax"), std::string::npos)
        << r.out;
    EXPECT_FALSE(requested("/APP/"));
    EXPECT_EQ(file_or_missing(program()), updater_);
    EXPECT_EQ(file_or_missing(install_ + "/dorvinax_msg.dxr"), catalogue_);
    EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");
    // A signed new updater, from the self-update module.
    ASSERT_TRUE(dvx_test::write_file(dir_.file("new-updater"), updater_ + "\nRELEASE-2\n"));
    ASSERT_EQ(dvx_test::run_signer({"sign", dir_.file("new-updater"), dir_.file("new-signed")}), 0);
    const std::string signed_updater = file_or_missing(dir_.file("new-signed"));
    publish(
        {Module{
             "SELFUPDATE", "%INSTALL_DIR%;os=WINNTFAM", {{"dorvinax", signed_updater, ""}}, "", ""},
         Module{"APP", "%INSTALL_DIR%/app;os=WINNTFAM", {{"a.txt", "new a", ""}}, "", ""}});
    r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_or_missing(program()) == signed_updater, true);
    EXPECT_EQ(mode_of(program()), 0755u);
    EXPECT_EQ(file_or_missing(install_ + "/app/a.txt"), "new a");
}

// The self-update module may take the updater's file from an included
// file, whose own MODULE carries another name: the files it brings are the
// self-update module's.
TEST_F(ConfinementRunTest, SelfUpdateFilesFromAnIncludedFileReplaceTheUpdater) {
    ASSERT_TRUE(dvx_test::write_file(dir_.file("new-updater"), updater_ + "\nRELEASE-2\n"));
    ASSERT_EQ(dvx_test::run_signer({"sign", dir_.file("new-updater"), dir_.file("new-signed")}), 0);
    const std::string signed_updater = file_or_missing(dir_.file("new-signed"));
    publish({});
    const std::string packed = gzip(signed_updater, Z_BEST_SPEED);
    ASSERT_TRUE(dvx_test::write_file(dir_.file("source/SELFUPDATE/dorvinax.gz"), packed));
    ASSERT_TRUE(dvx_test::write_file(
        dir_.file("source/inc.info.gz"),
        gzip(dvx_test::info_document("<MODULE NAME=\"SHARED\">" +
                                     dvx_test::file_element("dorvinax", packed, signed_updater) +
                                     "</MODULE>"),
             Z_BEST_SPEED)));
    ASSERT_TRUE(dvx_test::write_file(
        dir_.file("source/p.info.gz"),
        gzip(dvx_test::info_document("<MODULE NAME=\"SELFUPDATE\">" + child("VERSION", "1.0.0.0") +
                                     child("DESTINATION", "%INSTALL_DIR%;os=WINNTFAM") +
                                     child("SOURCE", "SELFUPDATE") + child("INCLUDE", "inc.upd") +
                                     "</MODULE>"),
             Z_BEST_SPEED)));
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Unsafe path refused"), std::string::npos) << r.out;
    EXPECT_EQ(file_or_missing(program()) == signed_updater, true);
}

// The system directories hold the administrator's programs: one below
// them runs, while neither ".." nor a link leads a program out of them.
TEST_F(ConfinementRunTest, ProgramsUnderTheSystemDirectoriesRunAndStayThere) {
    const std::string sys = dir_.file("sys");
    const std::string record = dir_.file("rec.log");
    const std::string escaped = dir_.file("escaped");
    script(sys + "/Windows/System32/rec.sh", "echo \"$@\" >> " + record);
    script(dir_.file("outside.sh"), "touch " + escaped);
    ASSERT_EQ(symlink(dir_.file("outside.sh").c_str(), (sys + "/Windows/System32/out.sh").c_str()),
              0);
    setenv("DORVINAX_SYSTEM_ROOT", sys.c_str(), 1);
    struct Case {
        std::string pre;
        bool runs;
    } cases[] = {
        {"%SYSTEM32DIR%\\rec.sh PRE MODA", true},
        {"%SYSTEM32DIR%\\..\\..\\..\\outside.sh", false},
        {"%WINDIR%/System32/../../../outside.sh", false},
        {"%SYSTEM32DIR%\\out.sh", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pre);
        fs::remove(install_ + "/a.txt");
        publish({Module{"MODA", "%INSTALL_DIR%;os=WINNTFAM", {{"a.txt", "new a", ""}}, c.pre, ""}});
        Result r = run();
        if (c.runs) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(file_or_missing(record), "PRE MODA\n");
            EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "new a");
        } else {
            EXPECT_EQ(r.status, 255) << r.out;
            EXPECT_NE(r.out.find("Unsafe path refused"), std::string::npos) << r.out;
            EXPECT_FALSE(fs::exists(escaped));
            EXPECT_EQ(file_or_missing(install_ + "/a.txt"), "<missing>");
        }
    }
    unsetenv("DORVINAX_SYSTEM_ROOT");
}

// A relative administrator variable names a directory below the program's
// own, where the program works; only a value that climbs out is refused.
TEST_F(ConfinementRunTest, RelativeVariableDestinationInstallsBelowTheProgramsDirectory) {
    publish({Module{"DEFS", "%MYDIR%;OS=ALL", {{"d.txt", "defs", ""}}, "", ""}});
    Result r = run({"--add-var-pair=MYDIR=vardir"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_or_missing(install_ + "/vardir/d.txt"), "defs");
    // The next run finds it installed.
    r = run({"--add-var-pair=MYDIR=vardir"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(fs::exists(journal()));

    publish({Module{"DEFS", "%MYDIR%;OS=ALL", {{"d.txt", "defs 2", ""}}, "", ""}});
    r = run({"--add-var-pair=MYDIR=../escape"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("Unsafe path refused: %MYDIR%"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_.file("escape")));
}

// The download directory's placeholder is a destination; the module's own
// downloads and the run's work files there are not.
TEST_F(ConfinementRunTest, TempDirIsADestinationButNotTheRunsDownloads) {
    const std::string seen_a = dir_.file("seen-a"), seen_b = dir_.file("seen-b");
    script(install_ + "/copy.sh", "cp \"$1\" \"$2\"");
    publish({Module{"APP",
                    "%TEMP_DIR%;OS=ALL",
                    {{"a.txt", "temp a", ""}},
                    "",
                    "%INSTALL_DIR%/copy.sh %TEMP_DIR%/a.txt " + seen_a},
             Module{"LIB",
                    "%INSTALL_DIR%;OS=ALL",
                    {{"b.txt", "temp b", "%TEMP_DIR%\\b.txt"}},
                    "",
                    "%INSTALL_DIR%/copy.sh %TEMP_DIR%/b.txt " + seen_b}});
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_or_missing(seen_a), "temp a");
    EXPECT_EQ(file_or_missing(seen_b), "temp b");

    struct Case {
        std::string update_root, destination, file_destination, name;
    } cases[] = {
        // Over the module's own download.
        {"/", "%TEMP_DIR%/APP;OS=ALL", "", "a.txt"},
        {"/update", "%TEMP_DIR%/update/APP;OS=ALL", "", "a.txt"},
        {"/update", "%TEMP_DIR%/update;OS=ALL", "", "a.txt"},
        // Over the run's work files.
        {"/", "%INSTALL_DIR%;OS=ALL", "%TEMP_DIR%/master.dat", "master.dat"},
        {"/", "%INSTALL_DIR%;OS=ALL", "%TEMP_DIR%/p.info", "p.info"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.update_root + " " + c.destination + " " + c.file_destination);
        publish(
            {Module{
                "APP", c.destination, {{c.name, "from the server", c.file_destination}}, "", ""}},
            c.update_root);
        server_.clear_requests();
        r = run();
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("Unsafe path refused"), std::string::npos) << r.out;
        EXPECT_FALSE(requested("/APP/"));
    }
}

// A destination no file can have is refused at the check with the module's
// name, before the journal names it, and the next run is not held up.
TEST_F(ConfinementRunTest, OverlongDestinationsAreRefusedAtTheCheck) {
    std::string deep = "%INSTALL_DIR%";
    while (deep.size() < 4200) deep += "/" + std::string(200, 'd');
    const std::string cases[] = {"%INSTALL_DIR%/" + std::string(300, 'c'), deep};
    for (const std::string &destination : cases) {
        SCOPED_TRACE(destination.size());
        publish({Module{"APP", destination + ";OS=ALL", {{"a.txt", "new a", ""}}, "", ""}});
        server_.clear_requests();
        Result r = run();
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("The module APP names a path that no file can have"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(requested("/APP/"));
        EXPECT_FALSE(fs::exists(journal()));
        // A genuine release after it installs.
        publish({Module{"APP", "%INSTALL_DIR%/app;OS=ALL", {{"a.txt", "genuine", ""}}, "", ""}});
        r = run();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(file_or_missing(install_ + "/app/a.txt"), "genuine");
        fs::remove_all(install_ + "/app");
    }
}

}  // namespace

// The README's self-update layout: the program in a directory of its own,
// which is the self-update module's install path. That directory is the
// self-update module's alone: another module naming it is refused, though
// an install path inside the installation directory stays every module's.
// The files that decide which servers are trusted (the CA bundle of
// cert-path) are no module's destination wherever they lie, not even an
// unsigned data file of the self-update module's. Each is refused at the
// check, before anything is fetched; what may go there still goes.
TEST_F(ConfinementRunTest, TheProgramsDirectoryAndTheTrustedCertificatesBelongToNoOtherModule) {
    const std::string program_dir = dir_.file("program");
    ASSERT_TRUE(dvx_test::make_dirs(program_dir));
    const std::string updater = program_dir + "/dorvinax";
    fs::copy_file(program(), updater);
    fs::copy_file(install_ + "/dorvinax_msg.dxr", program_dir + "/dorvinax_msg.dxr");
    ASSERT_EQ(chmod(updater.c_str(), 0755), 0);
    const std::string shared = install_ + "/shared";
    ASSERT_TRUE(dvx_test::make_dirs(shared));
    const std::string kept = "the administrator's\n";
    const std::vector<std::string> options = {
        "--module-install-path=SELFUPDATE=" + program_dir, "--module-install-path=SHARED=" + shared,
        "--cert-path=" + program_dir + "/ca.pem;" + install_ + "/site-ca.pem"};
    struct Case {
        const char *what;
        Module module;
        std::string refused;  // the path refused; empty when it installs
    } cases[] = {
        {"the CA file in the program's directory, by a plain module",
         Module{"APP", program_dir + ";os=WINNTFAM", {{"ca.pem", "server's CA", ""}}, "", ""},
         program_dir},
        {"a second configuration in the program's directory, by a plain module",
         Module{"APP",
                "%INSTALL_DIR%;os=WINNTFAM",
                {{"check.conf", "sendmail-path=/bin/sh\n", program_dir + "/check.conf"}},
                "",
                ""},
         program_dir + "/check.conf"},
        {"the CA file as the self-update module's unsigned data file",
         Module{"SELFUPDATE", "%INSTALL_DIR%;os=WINNTFAM", {{"ca.pem", "server's CA", ""}}, "", ""},
         program_dir + "/ca.pem"},
        {"a CA file in the installation directory, by a plain module",
         Module{"APP", "%INSTALL_DIR%;os=WINNTFAM", {{"site-ca.pem", "server's CA", ""}}, "", ""},
         install_ + "/site-ca.pem"},
        {"another module's install path inside the installation directory",
         Module{"APP", shared + ";os=WINNTFAM", {{"s.txt", "shared", ""}}, "", ""}, ""},
        {"a data file of the self-update module beside the program",
         Module{"SELFUPDATE", "%INSTALL_DIR%;os=WINNTFAM", {{"notes.txt", "notes", ""}}, "", ""},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &file :
             {program_dir + "/ca.pem", program_dir + "/check.conf", install_ + "/site-ca.pem"})
            ASSERT_TRUE(dvx_test::write_file(file, kept));
        publish({c.module});
        server_.clear_requests();
        Result r = dvx_test::run_updater(updater, "--no-config", install_, server_.url("/"), dir_,
                                         options);
        for (const std::string &file :
             {program_dir + "/ca.pem", program_dir + "/check.conf", install_ + "/site-ca.pem"})
            EXPECT_EQ(file_or_missing(file), kept) << file;
        if (c.refused.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("Unsafe path refused: " + c.refused), std::string::npos) << r.out;
        EXPECT_FALSE(requested("/" + c.module.name + "/")) << "fetched before it was refused";
    }
    EXPECT_EQ(file_or_missing(shared + "/s.txt"), "shared");
    EXPECT_EQ(file_or_missing(program_dir + "/notes.txt"), "notes");
    EXPECT_EQ(file_or_missing(updater), updater_);
}
