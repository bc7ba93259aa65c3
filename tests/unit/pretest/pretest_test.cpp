// The pre-test phase against real files and real module programs: which
// modules count, the flat copies of the installation and the module install
// paths, the new files placed into the copy, and failing or overrunning
// PRETEST programs.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/dstring.h"
#include "foundation/namemap.h"
#include "foundation/xml.h"
#include "logging/msgcat.h"
#include "sys/codec.h"
#include "tests/support/library_scope.h"
#include "tests/support/module_host.h"
#include "tests/support/tempdir.h"
#include "updateapi/UpdateLib.h"
#include "updater/updatelib/UpdatePretest.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession.h"

#ifndef DVX_CHILD_PATH
// The build can define this path; otherwise it points at the child test program under the build's
// binary directory, which create() copies into the run's temp directory.
#define DVX_CHILD_PATH DVX_BINARY_DIR "/tests/tools/child_programs/dvx_child"
#endif

namespace {

using dvx_test::file_or_missing;
using namespace module_host;

// One MODULE element of an information tree: the module name, whether it is dirty, the names of
// its dirty files, an optional PRETEST command and a DESTINATION.
struct Mod {
    Mod(std::string n, bool d, std::vector<std::string> f, std::string pt = "")
        : name(std::move(n)), dirty(d), files(std::move(f)), pretest(std::move(pt)) {}
    std::string name;
    bool dirty;
    std::vector<std::string> files;  // dirty FILE names
    std::string pretest;             // PRETEST command ("" for none)
    // By default the module's files land directly below the installation root; tests replace this
    // with a path outside the installation or one that leaves the pre-test directory.
    std::string destination = "%INSTALL_DIR%/";
};

// SOURCE is the module name plus a slash, which matches where download() writes files:
// temp_/<module>/<name>.
std::string module_xml(const Mod &m) {
    std::string x = "<MODULE NAME=\"" + m.name + "\" isDirtyModule=\"" +
                    (m.dirty ? "true" : "false") + "\"><SOURCE value=\"" + m.name +
                    "/\"/><DESTINATION value=\"" + m.destination + "\"/>";
    // The PRETEST element is written only for a non-empty command, so the empty default stands for
    // a module with no pre-test program.
    if (!m.pretest.empty()) x += "<PRETEST value=\"" + m.pretest + "\"/>";
    // Each listed file is marked dirty for every OS, so only the module's own dirty flag and its
    // destination decide whether the file is copied.
    for (const std::string &f : m.files)
        x += "<FILE isDirty=\"true\"><NAME value=\"" + f + "\"/><OS value=\"ALL\"/></FILE>";
    return x + "</MODULE>";
}

// Builds a command line for the child, for example prog("PT-A", 3) gives "%CHILD% out PT-A exit
// 3". %CHILD% resolves through the session variable that create() sets, and a non-zero code makes
// the phase return UPD_ERR_PROGRAM.
std::string prog(const std::string &tag, int code = 0) {
    return "%CHILD% out " + tag + " exit " + std::to_string(code);
}

using Outputs = std::vector<std::string>;

class PretestTest : public ::testing::Test {
   protected:
    // Captured messages and output are cleared here, so each test's assertions on g_messages and
    // g_output see only that test's own run.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(library_.start());
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        g_messages.clear();
        g_output.clear();
        upd_settings_defaults(&settings_);
        settings_.flags |= UPD_SETTINGS_OWNS_STRINGS;
        settings_.install_mode = 1;
        settings_.catalogue = &catalogue_;
        install_ = dir_.file("install");
        temp_ = dir_.file("tmp");
        // The work/ parent is not created, so a test can tell whether the phase itself made the
        // pre-test directory. NoPretestRunsWhenNoCountingModuleAsksForOne expects it to stay
        // absent.
        pretest_ = dir_.file("work/dorvinax_pretest");
        std::filesystem::create_directories(install_);
        std::filesystem::create_directories(temp_);
        set(&UpdateSettings::install_dir, install_);
        set(&UpdateSettings::temp_dir, temp_);
        set(&UpdateSettings::backup_dir, dir_.file("backup"));
        set(&UpdateSettings::pretest_dir, pretest_);
        set(&UpdateSettings::cache_dir, dir_.file("cache"));
        // The updater of these runs is the child with bytes of its own: the
        // child's copies that run as module programs are not the updater.
        const std::string updater = dir_.file("bin/dorvinax");
        // The updater is a copy of the child's bytes.
        std::string bytes;
        ASSERT_TRUE(dvx_test::read_file(DVX_CHILD_PATH, &bytes));
        // The extra trailing line makes this file's content differ from the plain child copy that
        // runs as a module program.
        ASSERT_TRUE(dvx_test::write_file(updater, bytes + "\nupdater\n"));
        // The updater file needs the executable mode, just as the child program does.
        ASSERT_EQ(chmod(updater.c_str(), 0755), 0);
        set(&UpdateSettings::program_path, updater);
    }
    // The session was created against settings_, so it is destroyed before the settings are freed
    // and the pool is released.
    void TearDown() override {
        if (session_ != nullptr) upd_session_destroy(&session_);
        upd_settings_free(&settings_);
        apr_pool_destroy(pool_);
        library_.stop();
    }
    // Stores a wide-string copy of value into the settings field named by the member pointer. A
    // non-zero result from upd_set_wide_string fails the test.
    void set(char16_t *UpdateSettings::*field, const std::string &value) {
        ASSERT_EQ(upd_set_wide_string(&(settings_.*field), wide(value).c_str()), 0);
    }
    // Each call discards any earlier session, so state such as mirror, timeouts and install paths
    // must be set after the last create() a test makes.
    UpdateSession *create() {
        if (session_ != nullptr) upd_session_destroy(&session_);
        EXPECT_EQ(upd_session_create(&session_, &kCallbacks, &settings_), 0);
        // Programs run only from the run's own directories: the child is
        // one of the downloads.
        std::filesystem::copy_file(DVX_CHILD_PATH, temp_ + "/dvx_child",
                                   std::filesystem::copy_options::overwrite_existing);
        // CHILD lives in the session's own variable map, so it has to be set again after every new
        // session.
        map_put(session_->config->variables, "CHILD", temp_ + "/dvx_child");
        return session_;
    }
    // Builds name and value strings, stores them with map_set, then releases the local references.
    // A non-zero result from map_set is a test failure.
    static void map_put(NameValueMap *map, const std::string &name, const std::string &value) {
        DynString n = dstr_new_cstr(name.c_str()), v = dstr_new_cstr(value.c_str());
        EXPECT_EQ(map_set(map, n, v, false, false), 0);
        dstr_release(&n);
        dstr_release(&v);
    }
    // The file goes into the temp directory under the module's name, which is where module_xml's
    // SOURCE points.
    void download(const std::string &module, const std::string &name, const std::string &text) {
        std::filesystem::create_directories(temp_ + "/" + module);
        ASSERT_TRUE(dvx_test::write_file(temp_ + "/" + module + "/" + name, text));
    }
    // All modules are wrapped in one UPDATE under ROOT. The parsed document belongs to pool_, so
    // it stays valid until TearDown.
    apr_xml_doc *tree(const std::vector<Mod> &mods) {
        std::string x = "<ROOT><UPDATE>";
        for (const Mod &m : mods) x += module_xml(m);
        x += "</UPDATE></ROOT>";
        apr_xml_doc *doc = xml_parse_buffer(x.c_str(), x.size(), pool_);
        EXPECT_NE(doc, nullptr);
        return doc;
    }
    // The phase over the modules, as after a check that left this tree.
    int pretest(const std::vector<Mod> &mods, uint8_t *no_pretest, bool fresh = true) {
        // With fresh false, the session the test already set up (install paths, mirror, timeout)
        // is reused; a session is created anyway if none exists yet.
        if (fresh || session_ == nullptr) create();
        apr_xml_doc *doc = tree(mods);
        // The phase also sees the tree through the session. It is detached again afterwards
        // because the pool, not the session, owns it.
        session_->info_tree = doc;
        // In these tests no_pretest comes back as 1 when no counting module asks for a program, as
        // 0 when one does, and unchanged on argument errors.
        int rc = upd_pretest(session_, &doc, no_pretest);
        session_->info_tree = nullptr;  // lives in the test's pool
        return rc;
    }

    dvx_test::LibraryScope library_;
    dvx_test::TempDir dir_;
    apr_pool_t *pool_ = nullptr;
    // Zero-initialised, then handed to the settings in SetUp; PhaseLevelFailures briefly removes
    // it to show that a missing catalogue is rejected.
    MessageCatalogue catalogue_{};
    UpdateSettings settings_{};
    UpdateSession *session_ = nullptr;
    std::string install_, temp_, pretest_;
};

TEST_F(PretestTest, CopiesInstallationAndNewFilesThenRunsPretestPrograms) {
    ASSERT_TRUE(dvx_test::write_file(install_ + "/a.dat", "old a"));
    ASSERT_TRUE(dvx_test::write_file(install_ + "/keep.dat", "kept"));
    std::filesystem::create_directories(install_ + "/sub");
    ASSERT_TRUE(dvx_test::write_file(install_ + "/sub/deep.dat", "deep"));
    std::string modx = dir_.file("modx");
    std::filesystem::create_directories(modx + "/inner");
    ASSERT_TRUE(dvx_test::write_file(modx + "/x.dat", "x"));
    ASSERT_TRUE(dvx_test::write_file(modx + "/inner/y.dat", "y"));
    download("A", "a.dat", "new a");
    download("B", "b.dat", "new b");
    download("C", "c.dat", "new c");
    download("D", "d.dat", "new d");

    // The session is made first so that the module install paths below survive; the phase call
    // then passes fresh=false.
    create();
    // MODX exists and gets a flat copy in modx/dorvinax_pretest. GONE points at a missing
    // directory, which must not be created.
    map_put(session_->config->module_install_paths, "MODX", modx);
    map_put(session_->config->module_install_paths, "GONE", dir_.file("missing"));
    // A's program prints the value of MODX_MODULE_PRETEST_DIR, so the output shows the path handed
    // to programs for that module.
    Mod a{"A", true, {"a.dat"}, "%CHILD% out PT-A env MODX_MODULE_PRETEST_DIR"};
    Mod b{"B", true, {"b.dat"}};  // no PRETEST: its files still go into the copy
    // C is clean: its file is not copied and its program does not run.
    Mod c{"C", false, {"c.dat"}, prog("PT-C")};
    Mod d{"D", true, {"d.dat"}};
    // D's destination lies outside the installation, so its file has no place in the copy and the
    // elsewhere directory must not be made.
    d.destination = dir_.file("elsewhere") + "/";  // not below the installation
    // The 7 is a sentinel: the test can see that the phase wrote the flag.
    uint8_t no_pretest = 7;
    EXPECT_EQ(pretest({a, b, c, d}, &no_pretest, false), 0);
    EXPECT_EQ(no_pretest, 0);

    EXPECT_EQ(file_or_missing(pretest_ + "/a.dat"), "new a");
    EXPECT_EQ(file_or_missing(pretest_ + "/b.dat"), "new b");
    EXPECT_EQ(file_or_missing(pretest_ + "/keep.dat"), "kept");
    EXPECT_EQ(file_or_missing(pretest_ + "/c.dat"), "<missing>");
    EXPECT_EQ(file_or_missing(pretest_ + "/d.dat"), "<missing>");
    // The copy is flat: files at the installation's top level are copied, but subdirectories such
    // as sub are not.
    EXPECT_FALSE(std::filesystem::exists(pretest_ + "/sub"));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("elsewhere")));
    EXPECT_EQ(file_or_missing(modx + "/dorvinax_pretest/x.dat"), "x");
    EXPECT_FALSE(std::filesystem::exists(modx + "/dorvinax_pretest/inner"));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
    // The installation itself is untouched.
    EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "old a");
    EXPECT_EQ(file_or_missing(install_ + "/b.dat"), "<missing>");

    // The output lines are joined with newlines so that one search covers all of them.
    std::string joined;
    for (const std::string &o : g_output) joined += o + "\n";
    EXPECT_NE(joined.find("PT-A"), std::string::npos);
    EXPECT_NE(joined.find("MODX_MODULE_PRETEST_DIR=" + modx + "/dorvinax_pretest"),
              std::string::npos)
        << joined;
    EXPECT_EQ(joined.find("PT-C"), std::string::npos);
}

TEST_F(PretestTest, NoPretestRunsWhenNoCountingModuleAsksForOne) {
    ASSERT_TRUE(dvx_test::write_file(install_ + "/a.dat", "old a"));
    download("A", "a.dat", "new a");
    download("B", "b.dat", "new b");
    struct Case {
        const char *what;
        std::vector<Mod> mods;
        bool mirror;
    };
    const std::vector<Case> cases = {
        {"no PRETEST at all", {Mod{"A", true, {"a.dat"}}, Mod{"B", true, {"b.dat"}}}, false},
        {"PRETEST only on a clean module",
         {Mod{"A", true, {"a.dat"}}, Mod{"B", false, {"b.dat"}, prog("PT-B")}},
         false},
        {"PRETEST after the dirty self-update module",
         {Mod{"SELFUPDATE", true, {}}, Mod{"A", true, {"a.dat"}, prog("PT-A")}},
         false},
        {"PRETEST after the dirty DXSELFUPDATE module",
         {Mod{"DXSELFUPDATE", true, {}}, Mod{"A", true, {"a.dat"}, prog("PT-A")}},
         false},
        {"mirror mode", {Mod{"A", true, {"a.dat"}, prog("PT-A")}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_output.clear();
        create();
        // In mirror mode no program runs even though A is dirty and has a PRETEST.
        session_->mirror = c.mirror ? 1 : 0;
        uint8_t no_pretest = 7;
        EXPECT_EQ(pretest(c.mods, &no_pretest, false), 0);
        EXPECT_EQ(no_pretest, 1);
        EXPECT_TRUE(g_output.empty());
        // Nothing is copied either when no program is due.
        EXPECT_FALSE(std::filesystem::exists(pretest_));
    }
}

TEST_F(PretestTest, WalksStopAfterTheFirstDirtySelfUpdateModule) {
    download("A", "a.dat", "new a");
    download("SELFUPDATE", "s.dat", "new s");
    download("B", "b.dat", "new b");
    Mod a{"A", true, {"a.dat"}, prog("PT-A")};
    Mod s{"SELFUPDATE", true, {"s.dat"}, prog("PT-S")};
    Mod b{"B", true, {"b.dat"}, prog("PT-B")};
    uint8_t no_pretest = 7;
    // fresh defaults to true, so this run gets a new session.
    EXPECT_EQ(pretest({a, s, b}, &no_pretest), 0);
    EXPECT_EQ(no_pretest, 0);
    EXPECT_EQ(g_output, (Outputs{"PT-A"}));
    EXPECT_EQ(file_or_missing(pretest_ + "/a.dat"), "new a");
    // Neither the files nor the program of the self-update module itself are used, and B comes
    // after it.
    EXPECT_EQ(file_or_missing(pretest_ + "/s.dat"), "<missing>");
    EXPECT_EQ(file_or_missing(pretest_ + "/b.dat"), "<missing>");
}

TEST_F(PretestTest, FailingPretestEndsThePhase) {
    ASSERT_TRUE(dvx_test::write_file(install_ + "/a.dat", "old a"));
    download("A", "a.dat", "new a");
    download("B", "b.dat", "new b");
    Mod a{"A", true, {"a.dat"}, prog("PT-A", 3)};
    Mod b{"B", true, {"b.dat"}, prog("PT-B")};
    uint8_t no_pretest = 7;
    // The child exits with 3, so the phase fails with UPD_ERR_PROGRAM and B's program never runs.
    EXPECT_EQ(pretest({a, b}, &no_pretest), UPD_ERR_PROGRAM);
    EXPECT_EQ(no_pretest, 0);
    EXPECT_EQ(g_output, (Outputs{"PT-A"}));
    EXPECT_EQ(file_or_missing(pretest_ + "/b.dat"), "new b");  // copies all come first
    EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "old a");

    // A program that does not exist fails the same way.
    g_output.clear();
    // %CHILD%_none expands to a path with no file, so the program never starts and prints nothing.
    Mod missing{"A", true, {"a.dat"}, "%CHILD%_none"};
    EXPECT_EQ(pretest({missing}, &no_pretest), UPD_ERR_PROGRAM);
    EXPECT_TRUE(g_output.empty());
}

TEST_F(PretestTest, CopyDestinationsStayInsideThePretestDirectory) {
    download("A", "a.dat", "new a");
    // The first destination begins with the installation path as text but names a sibling
    // directory; the second climbs out with "..". The test expects both to be rejected before
    // anything is copied or run.
    for (const char *dest : {"%INSTALL_DIR%_beside/", "%INSTALL_DIR%/../escaped/"}) {
        SCOPED_TRACE(dest);
        g_messages.clear();
        g_output.clear();
        Mod a{"A", true, {"a.dat"}, prog("PT-A")};
        a.destination = dest;
        uint8_t no_pretest = 7;
        EXPECT_EQ(pretest({a}, &no_pretest), UPD_ERR_UNSAFE_PATH);
        EXPECT_TRUE(has_message(MSG_UNSAFE_PATH.id, UPD_ERR_UNSAFE_PATH));
        EXPECT_TRUE(g_output.empty());
        EXPECT_FALSE(std::filesystem::exists(pretest_ + "_beside"));
        EXPECT_FALSE(std::filesystem::exists(dir_.file("escaped")));
        EXPECT_EQ(file_or_missing(pretest_ + "/a.dat"), "<missing>");
    }
}

TEST_F(PretestTest, PretestOverrunningTheProgramTimeoutIsTerminated) {
    std::string marker = dir_.file("finished");
    create();
    // The child sleeps far beyond this timeout before it would touch the marker, so an absent
    // marker shows the program was stopped instead of being left to finish.
    session_->config->ext_program_timeout = 1;
    Mod a{"A", true, {}, "%CHILD% sleep 4000 touch " + marker};
    uint8_t no_pretest = 7;
    EXPECT_EQ(pretest({a}, &no_pretest, false), UPD_ERR_PROGRAM);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(PretestTest, PhaseLevelFailures) {
    create();
    apr_xml_doc *doc = tree({Mod{"A", true, {}, prog("PT-A")}});
    uint8_t no_pretest = 7;
    // Null arguments are rejected before no_pretest is written or any message is reported.
    EXPECT_EQ(upd_pretest(nullptr, &doc, &no_pretest), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_pretest(session_, nullptr, &no_pretest), UPD_ERR_ARGUMENT);
    EXPECT_EQ(no_pretest, 7);
    EXPECT_TRUE(g_messages.empty());

    // The copies come before the checks of the settings.
    upd_free_wide_string(&settings_.backup_dir);
    ASSERT_TRUE(dvx_test::write_file(install_ + "/a.dat", "old a"));
    // The run fails on the missing backup directory, yet the installation file is already in the
    // copy, which shows the copying comes first.
    EXPECT_EQ(pretest({Mod{"A", true, {}, prog("PT-A")}}, &no_pretest), UPD_ERR_NO_BACKUP_DIR);
    EXPECT_TRUE(has_message(MSG_NO_BACKUP_DIR.id, UPD_ERR_NO_BACKUP_DIR));
    EXPECT_EQ(file_or_missing(pretest_ + "/a.dat"), "old a");
    EXPECT_TRUE(g_output.empty());
    set(&UpdateSettings::backup_dir, dir_.file("backup"));

    // Without a catalogue the phase refuses with UPD_ERR_ARGUMENT.
    settings_.catalogue = nullptr;
    EXPECT_EQ(pretest({Mod{"A", true, {}, prog("PT-A")}}, &no_pretest), UPD_ERR_ARGUMENT);
    settings_.catalogue = &catalogue_;

    // A pre-test directory below a regular file cannot be made.
    ASSERT_TRUE(dvx_test::write_file(dir_.file("blocker"), "file"));
    set(&UpdateSettings::pretest_dir, dir_.file("blocker/pretest"));
    g_messages.clear();
    // The parent blocker/ is a regular file, so the directory cannot be created. The failure is
    // reported as UPD_ERR_PRETEST_COPY with a directory message, and no program runs.
    EXPECT_EQ(pretest({Mod{"A", true, {}, prog("PT-A")}}, &no_pretest), UPD_ERR_PRETEST_COPY);
    EXPECT_TRUE(has_message(MSG_DIRECTORY.id, -1));
    EXPECT_TRUE(g_output.empty());
}

TEST_F(PretestTest, EveryInformationFileIsCopiedBeforeAnyProgramRuns) {
    download("A", "a.dat", "new a");
    download("B", "b.dat", "new b");
    Mod a{"A", true, {"a.dat"}, prog("PT-A", 3)};
    Mod b{"B", true, {"b.dat"}, prog("PT-B")};
    std::string x =
        "<ROOT><UPDATE>" + module_xml(a) + "</UPDATE><UPDATE>" + module_xml(b) + "</UPDATE></ROOT>";
    create();
    apr_xml_doc *doc = xml_parse_buffer(x.c_str(), x.size(), pool_);
    ASSERT_NE(doc, nullptr);
    session_->info_tree = doc;
    uint8_t no_pretest = 7;
    EXPECT_EQ(upd_pretest(session_, &doc, &no_pretest), UPD_ERR_PROGRAM);
    EXPECT_EQ(file_or_missing(pretest_ + "/b.dat"), "new b");
    EXPECT_EQ(g_output, (Outputs{"PT-A"}));

    // A tree whose root is a single information file works alike.
    g_output.clear();
    // The old copy is removed, so b.dat can only come from this second run.
    std::filesystem::remove_all(pretest_);
    // Here the tree's root is the UPDATE element itself, with no ROOT around it.
    x = "<UPDATE>" + module_xml(b) + "</UPDATE>";
    doc = xml_parse_buffer(x.c_str(), x.size(), pool_);
    session_->info_tree = doc;
    EXPECT_EQ(upd_pretest(session_, &doc, &no_pretest), 0);
    EXPECT_EQ(no_pretest, 0);
    EXPECT_EQ(file_or_missing(pretest_ + "/b.dat"), "new b");
    EXPECT_EQ(g_output, (Outputs{"PT-B"}));
    session_->info_tree = nullptr;
}

TEST_F(PretestTest, FlatCopyOfADirectory) {
    create();
    DynString from = dstr_new_cstr(install_.c_str());
    DynString to = dstr_new_cstr(dir_.file("copy").c_str());
    DynString none = dstr_new_cstr(dir_.file("none").c_str());
    // Empty source and target strings are both argument errors.
    EXPECT_EQ(install_copy_directory(session_, dstr_empty_block, to), UPD_ERR_ARGUMENT);
    EXPECT_EQ(install_copy_directory(session_, from, dstr_empty_block), UPD_ERR_ARGUMENT);
    // A missing source is not an error: it returns 0 and creates no target.
    EXPECT_EQ(install_copy_directory(session_, none, to), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("copy")));

    ASSERT_TRUE(dvx_test::write_file(install_ + "/one.dat", "1"));
    // A target that already holds a stale file and a subdirectory is reused; the stale file is
    // replaced with the source's content.
    std::filesystem::create_directories(dir_.file("copy/deep"));
    ASSERT_TRUE(dvx_test::write_file(dir_.file("copy/one.dat"), "stale"));
    EXPECT_EQ(install_copy_directory(session_, from, to), 0);
    EXPECT_EQ(file_or_missing(dir_.file("copy/one.dat")), "1");  // replaced

    // Each copy keeps its file's mode: what may not run in the installation
    // may not run in its copy either.
    ASSERT_TRUE(dvx_test::write_file(install_ + "/data.sh", "#!/bin/sh\n"));
    ASSERT_TRUE(dvx_test::write_file(install_ + "/tool", "#!/bin/sh\n"));
    ASSERT_EQ(chmod((install_ + "/data.sh").c_str(), 0644), 0);
    ASSERT_EQ(chmod((install_ + "/tool").c_str(), 0755), 0);
    EXPECT_EQ(install_copy_directory(session_, from, to), 0);
    struct stat st {};
    ASSERT_EQ(stat(dir_.file("copy/data.sh").c_str(), &st), 0);
    // Only the permission bits are compared, so 0644 stays non-executable and 0755 stays
    // executable in the copy.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(dir_.file("copy/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    dstr_release(&from);
    dstr_release(&to);
    dstr_release(&none);
}

}  // namespace
