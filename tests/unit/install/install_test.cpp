// The install phase against real files and real module programs: backups,
// the PRE, install and POST walks, the rollbacks after each kind of failure,
// program command splitting and the placement of single files.
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "tests/support/run_program.h"
#include "tests/support/module_host.h"
#include "tests/support/tempdir.h"
#include "updater/updatelib/UpdateInstall.h"
#include "updater/updatelib/UpdateJournal.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession.h"

#ifndef DVX_CHILD_PATH
#define DVX_CHILD_PATH DVX_BINARY_DIR "/tests/tools/child_programs/dvx_child"
#endif

namespace {

using dvx_test::file_or_missing;
using namespace module_host;

// Files whose name ends in the temporary suffix of a copy, anywhere below dir.
int partial_files(const std::string &dir) {
    int n = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().string().find(".dvx_part") != std::string::npos) ++n;
    return n;
}

// One module of a generated information file.
struct Mod {
    Mod(std::string n, bool d, std::vector<std::string> f, std::string pr = "", std::string po = "",
        std::string un = "")
        : name(std::move(n)),
          dirty(d),
          files(std::move(f)),
          pre(std::move(pr)),
          post(std::move(po)),
          unpost(std::move(un)) {}
    std::string name;
    bool dirty;
    std::vector<std::string> files;  // dirty FILE names
    std::string pre, post, unpost;   // program commands ("" for none)
    std::string destination = "%INSTALL_DIR%/";
    bool own_destination = false;  // the FILEs carry file_destination as their own
    std::string file_destination;
    std::string attributes;  // more attributes of the MODULE element, as written
};

std::string module_xml(const Mod &m) {
    std::string x = "<MODULE NAME=\"" + m.name + "\" isDirtyModule=\"" +
                    (m.dirty ? "true" : "false") + "\"" + m.attributes + "><SOURCE value=\"" +
                    m.name + "/\"/><DESTINATION value=\"" + m.destination + "\"/>";
    if (!m.pre.empty()) x += "<PRE value=\"" + m.pre + "\"/>";
    if (!m.post.empty()) x += "<POST value=\"" + m.post + "\"/>";
    if (!m.unpost.empty()) x += "<UNPOST value=\"" + m.unpost + "\"/>";
    for (const std::string &f : m.files)
        x += "<FILE isDirty=\"true\"><NAME value=\"" + f + "\"/><OS value=\"ALL\"/>" +
             (m.own_destination ? "<DESTINATION value=\"" + m.file_destination + "\"/>"
                                : std::string()) +
             "</FILE>";
    return x + "</MODULE>";
}

// A program action of the child that prints tag and ends with code.
std::string prog(const std::string &tag, int code = 0) {
    return "%CHILD% out " + tag + " exit " + std::to_string(code);
}

class InstallTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(library_.start());
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        g_messages.clear();
        g_output.clear();
        setenv("DORVINAX_SKIP_XVDF_MERGE", "1", 1);
        upd_settings_defaults(&settings_);
        settings_.flags |= UPD_SETTINGS_OWNS_STRINGS;
        settings_.install_mode = 1;
        settings_.catalogue = &catalogue_;  // no texts: captions stay empty
        install_ = dir_.file("install");
        temp_ = dir_.file("tmp");
        backup_ = dir_.file("backup");
        std::filesystem::create_directories(install_);
        std::filesystem::create_directories(temp_);
        set(&UpdateSettings::install_dir, install_);
        set(&UpdateSettings::temp_dir, temp_);
        set(&UpdateSettings::backup_dir, backup_);
        set(&UpdateSettings::cache_dir, dir_.file("cache"));
        // The updater of these runs is the child with bytes of its own: the
        // child's copies that run as module programs are not the updater.
        const std::string updater = dir_.file("bin/dorvinax");
        std::string bytes;
        ASSERT_TRUE(dvx_test::read_file(DVX_CHILD_PATH, &bytes));
        ASSERT_TRUE(dvx_test::write_file(updater, bytes + "\nupdater\n"));
        ASSERT_EQ(chmod(updater.c_str(), 0755), 0);
        set(&UpdateSettings::program_path, updater);
    }
    void TearDown() override {
        unsetenv("DORVINAX_SKIP_XVDF_MERGE");
        if (session_ != nullptr) upd_session_destroy(&session_);
        upd_settings_free(&settings_);
        apr_pool_destroy(pool_);
        library_.stop();
    }
    void set(char16_t *UpdateSettings::*field, const std::string &value) {
        ASSERT_EQ(upd_set_wide_string(&(settings_.*field), wide(value).c_str()), 0);
    }
    UpdateSession *create() {
        if (session_ != nullptr) upd_session_destroy(&session_);
        EXPECT_EQ(upd_session_create(&session_, &kCallbacks, &settings_), 0);
        // Programs run only from the run's own directories: the child is
        // one of the downloads.
        std::filesystem::copy_file(DVX_CHILD_PATH, temp_ + "/dvx_child",
                                   std::filesystem::copy_options::overwrite_existing);
        variable("CHILD", temp_ + "/dvx_child");
        return session_;
    }
    void variable(const std::string &name, const std::string &value) {
        DynString n = dstr_new_cstr(name.c_str()), v = dstr_new_cstr(value.c_str());
        EXPECT_EQ(map_set(session_->config->variables, n, v, false, false), 0);
        dstr_release(&n);
        dstr_release(&v);
    }
    // The download of file name for module, and its installed old version.
    void download(const std::string &module, const std::string &name, const std::string &text) {
        std::filesystem::create_directories(temp_ + "/" + module);
        ASSERT_TRUE(dvx_test::write_file(temp_ + "/" + module + "/" + name, text));
    }
    // Written as an install writes: a new file renamed over the old one, so
    // that a backup linked to the old one keeps its content.
    void installed(const std::string &name, const std::string &text) {
        std::filesystem::create_directories(
            std::filesystem::path(install_ + "/" + name).parent_path());
        ASSERT_TRUE(dvx_test::write_file(install_ + "/" + name + ".new", text));
        std::filesystem::rename(install_ + "/" + name + ".new", install_ + "/" + name);
    }
    // Where the backup of an installed file goes: its whole path below the
    // backup directory's "files".
    std::string backup_of(const std::string &name) const {
        return backup_ + "/files" + install_ + "/" + name;
    }
    // The line after a backup's record that keeps the identity of the
    // backup's file system and its inode, as the file stands now.
    static std::string identity_of(const std::string &backup) {
        struct stat st {};
        struct statfs fsinfo {};
        if (lstat(backup.c_str(), &st) != 0 || statfs(backup.c_str(), &fsinfo) != 0)
            return "(no " + backup + ")";
        uint32_t words[2];
        std::memcpy(words, &fsinfo.f_fsid, sizeof words);
        char fsid[24];
        std::snprintf(fsid, sizeof fsid, "%08x%08x", words[0], words[1]);
        return std::string("F\t") + fsid + "\t" +
               std::to_string(static_cast<unsigned long long>(st.st_ino)) + "\n";
    }
    bool journal_left() const { return std::filesystem::exists(backup_ + "/dorvinax_journal.txt"); }
    apr_xml_doc *tree(const std::vector<Mod> &mods) {
        std::string x = "<ROOT><UPDATE>";
        for (const Mod &m : mods) x += module_xml(m);
        x += "</UPDATE></ROOT>";
        doc_ = xml_parse_buffer(x.c_str(), x.size(), pool_);
        EXPECT_NE(doc_, nullptr);
        return doc_;
    }
    // The backup step of two modules: A replaces the installed s.dat, B adds
    // new.dat in a directory that does not exist yet.
    void back_up_two_modules() {
        create();
        Mod fresh{"B", true, {"new.dat"}};
        fresh.destination = "%INSTALL_DIR%/fresh/";
        apr_xml_doc *doc = tree({Mod{"A", true, {"s.dat"}}, fresh});
        DynString caption = dstr_new_cstr("");
        for (apr_xml_elem *m = doc->root->first_child->first_child; m != nullptr; m = m->next)
            EXPECT_EQ(install_module_action(session_, caption, m, MODULE_ACTION_BACKUP, nullptr),
                      0);
        dstr_release(&caption);
    }
    int install(const std::vector<Mod> &mods) {
        create();
        apr_xml_doc *doc = tree(mods);
        return upd_install(session_, &doc);
    }

    dvx_test::LibraryScope library_;
    dvx_test::TempDir dir_;
    apr_pool_t *pool_ = nullptr;
    MessageCatalogue catalogue_{};
    UpdateSettings settings_{};
    UpdateSession *session_ = nullptr;
    apr_xml_doc *doc_ = nullptr;
    std::string install_, temp_, backup_;
};

using Outputs = std::vector<std::string>;

TEST_F(InstallTest, InstallsDirtyModulesWithBackupsAndRunsTheirPrograms) {
    installed("a.dat", "old a");
    download("A", "a.dat", "new a");
    download("A", "added.dat", "added");
    download("C", "c.dat", "new c");
    Mod a{"A", true, {"a.dat", "added.dat"}, prog("PRE-A"), prog("POST-A"), prog("UNPOST-A")};
    Mod b{"B", false, {"b.dat"}, prog("PRE-B"), prog("POST-B")};
    Mod c{"C", true, {"c.dat"}, prog("PRE-C"), prog("POST-C")};
    c.destination = "%TEMP_DIR%/deep/";  // another directory a placeholder names
    EXPECT_EQ(install({a, b, c}), 0);
    EXPECT_EQ(g_output, (Outputs{"PRE-A", "PRE-C", "POST-C", "POST-A"}));
    EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "new a");
    EXPECT_EQ(file_or_missing(install_ + "/added.dat"), "added");
    EXPECT_EQ(file_or_missing(temp_ + "/deep/c.dat"), "new c");
    EXPECT_EQ(file_or_missing(backup_of("a.dat")), "old a");
    EXPECT_TRUE(has_message(MSG_BACKUP_MISSING.id));  // added.dat was not installed before
    EXPECT_FALSE(has_message(MSG_ROLLBACK.id));
    EXPECT_FALSE(session_->rolled_back);
    EXPECT_FALSE(journal_left());  // the installation is complete
}

TEST_F(InstallTest, FailingPreRunsPostBackwardsAndInstallsNothing) {
    for (const char *m : {"A", "B", "C"}) {
        installed(std::string(m) + ".dat", "old");
        download(m, std::string(m) + ".dat", "new");
    }
    Mod a{"A", true, {"A.dat"}, prog("PRE-A"), prog("POST-A")};
    Mod b{"B", true, {"B.dat"}, prog("PRE-B", 3), prog("POST-B")};
    Mod c{"C", true, {"C.dat"}, prog("PRE-C"), prog("POST-C")};
    EXPECT_EQ(install({a, b, c}), UPD_ROLLED_BACK);
    EXPECT_EQ(g_output, (Outputs{"PRE-A", "PRE-B", "POST-B", "POST-A"}));
    for (const char *m : {"A", "B", "C"})
        EXPECT_EQ(file_or_missing(install_ + "/" + m + ".dat"), "old");
    EXPECT_TRUE(has_message(MSG_ROLLBACK.id));
}

TEST_F(InstallTest, FailingInstallRestoresInstalledModulesAndRemovesNewFiles) {
    installed("a.dat", "old a");
    installed("b1.dat", "old b1");
    download("A", "a.dat", "new a");
    download("A", "a_new.dat", "brand new");
    download("B", "b1.dat", "new b1");  // b2.dat was never downloaded: its copy fails
    installed("c.dat", "old c");
    download("C", "c.dat", "new c");
    Mod a{"A", true, {"a.dat", "a_new.dat"}, prog("PRE-A"), prog("POST-A")};
    Mod b{"B", true, {"b1.dat", "b2.dat"}, prog("PRE-B"), prog("POST-B")};
    Mod c{"C", true, {"c.dat"}, prog("PRE-C"), prog("POST-C")};
    EXPECT_EQ(install({a, b, c}), UPD_ROLLED_BACK);
    EXPECT_EQ(g_output, (Outputs{"PRE-A", "PRE-B", "PRE-C", "POST-C", "POST-B", "POST-A"}));
    EXPECT_TRUE(has_message(MSG_COPY_FAILED.id, UPD_ERR_PLACE_FILE));
    EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "old a");
    EXPECT_EQ(file_or_missing(install_ + "/b1.dat"), "old b1");
    EXPECT_EQ(file_or_missing(install_ + "/c.dat"), "old c");  // never touched
    EXPECT_EQ(file_or_missing(install_ + "/a_new.dat"), "<missing>");
    EXPECT_EQ(file_or_missing(install_ + "/b2.dat"), "<missing>");
    EXPECT_EQ(partial_files(install_), 0);
    EXPECT_TRUE(has_message(MSG_RESTORE_MISSING.id));
}

// POST of B fails (walk C, B, A): UNPOST only for C, whose POST ran; PRE
// again for A and B, so that every service is stopped while the files are
// restored; then POST for every module, last first, over the old files.
TEST_F(InstallTest, FailingPostUndoesTheRanPostsAndRestoresEverything) {
    for (const char *m : {"A", "B", "C"}) {
        installed(std::string(m) + ".dat", std::string("old ") + m);
        download(m, std::string(m) + ".dat", "new");
    }
    Mod a{"A", true, {"A.dat"}, prog("PRE-A"), prog("POST-A"), prog("UNPOST-A")};
    Mod b{"B", true, {"B.dat"}, prog("PRE-B"), prog("POST-B", 9), prog("UNPOST-B")};
    Mod c{"C", true, {"C.dat"}, prog("PRE-C"), prog("POST-C"), prog("UNPOST-C")};
    EXPECT_EQ(install({a, b, c}), UPD_ROLLED_BACK);
    EXPECT_EQ(g_output, (Outputs{"PRE-A", "PRE-B", "PRE-C", "POST-C", "POST-B", "UNPOST-C", "PRE-A",
                                 "PRE-B", "POST-C", "POST-B", "POST-A"}));
    for (const char *m : {"A", "B", "C"})
        EXPECT_EQ(file_or_missing(install_ + "/" + m + ".dat"), std::string("old ") + m);
    EXPECT_FALSE(journal_left());
}

// A failed backup of module B: A, installed already, is restored, and every
// module whose PRE ran gets its POST.
TEST_F(InstallTest, FailingBackupRestoresEverythingAndRunsEveryPost) {
    installed("a.dat", "old a");
    installed("bdir/b1.dat", "old b1");
    installed("c.dat", "old c");
    download("A", "a.dat", "new a");
    download("B", "b1.dat", "new b1");
    download("C", "c.dat", "new c");
    // B's backup cannot get its directory: a file stands in its place.
    std::filesystem::create_directories(backup_ + "/files" + install_);
    ASSERT_TRUE(dvx_test::write_file(backup_ + "/files" + install_ + "/bdir", "blocker"));
    Mod a{"A", true, {"a.dat"}, prog("PRE-A"), prog("POST-A")};
    Mod b{"B", true, {"b1.dat"}, prog("PRE-B"), prog("POST-B")};
    b.destination = "%INSTALL_DIR%/bdir/";
    Mod c{"C", true, {"c.dat"}, prog("PRE-C"), prog("POST-C")};
    EXPECT_EQ(install({a, b, c}), UPD_ROLLED_BACK);
    EXPECT_EQ(g_output, (Outputs{"PRE-A", "PRE-B", "PRE-C", "POST-C", "POST-B", "POST-A"}));
    EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "old a");
    EXPECT_EQ(file_or_missing(install_ + "/bdir/b1.dat"), "old b1");
    EXPECT_EQ(file_or_missing(install_ + "/c.dat"), "old c");
}

// A failure in the second information file undoes the first one's module
// too, and gives it its POST.
TEST_F(InstallTest, FailureInALaterInformationFileRestoresTheEarlierOnes) {
    installed("a.dat", "old a");
    download("A", "a.dat", "new a");
    create();
    std::string x =
        "<ROOT><UPDATE>" + module_xml(Mod{"A", true, {"a.dat"}, prog("PRE-A"), prog("POST-A")}) +
        "</UPDATE><UPDATE>" +
        module_xml(Mod{"B", true, {"never-downloaded.dat"}, prog("PRE-B"), prog("POST-B")}) +
        "</UPDATE></ROOT>";
    apr_xml_doc *doc = xml_parse_buffer(x.c_str(), x.size(), pool_);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(upd_install(session_, &doc), UPD_ROLLED_BACK);
    EXPECT_EQ(g_output, (Outputs{"PRE-A", "PRE-B", "POST-B", "POST-A"}));
    EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "old a");
    EXPECT_FALSE(journal_left());
}

// Two modules install a file of the same name into different directories:
// each keeps a backup of its own, and the rollback puts each back.
TEST_F(InstallTest, SameNamedFilesOfTwoModulesAreRestoredEachToItsOwnContent) {
    installed("one/same.dat", "old one");
    installed("two/same.dat", "old two");
    download("A", "same.dat", "new A");
    download("B", "same.dat", "new B");
    Mod a{"A", true, {"same.dat"}};
    a.destination = "%INSTALL_DIR%/one/";
    Mod b{"B", true, {"same.dat"}};
    b.destination = "%INSTALL_DIR%/two/";
    Mod c{"C", true, {"never-downloaded.dat"}};  // its install fails
    EXPECT_EQ(install({a, b, c}), UPD_ROLLED_BACK);
    EXPECT_EQ(file_or_missing(install_ + "/one/same.dat"), "old one");
    EXPECT_EQ(file_or_missing(install_ + "/two/same.dat"), "old two");
    EXPECT_FALSE(journal_left());
}

TEST_F(InstallTest, DestinationsOutsideTheirDirectoryAreRefusedBeforeAnythingIsWritten) {
    installed("a.dat", "old a");
    download("A", "a.dat", "new a");
    std::string outside = dir_.file("outside");
    const std::string refused[] = {outside + "/",
                                   "C:\\Windows\\",
                                   ".",
                                   "",
                                   "%INSTALL_DIR%_beside/",
                                   "%INSTALL_DIR%/sub/../../x/"};
    for (const std::string &dest : refused) {
        for (bool on_file : {false, true}) {
            SCOPED_TRACE(dest + (on_file ? " (FILE)" : " (MODULE)"));
            g_messages.clear();
            g_output.clear();
            Mod a{"A", true, {"a.dat"}, prog("PRE-A"), prog("POST-A")};
            if (on_file) {
                a.own_destination = true;
                a.file_destination = dest;
            } else {
                a.destination = dest;
            }
            EXPECT_EQ(install({a}), UPD_ROLLED_BACK);
            EXPECT_TRUE(has_message(MSG_UNSAFE_PATH.id, UPD_ERR_UNSAFE_PATH));
            EXPECT_EQ(g_output, (Outputs{"PRE-A", "POST-A"}));
            EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "old a");
            EXPECT_FALSE(std::filesystem::exists(outside));
            EXPECT_FALSE(std::filesystem::exists(install_ + "_beside"));
            EXPECT_FALSE(std::filesystem::exists(dir_.file("x")));
            EXPECT_FALSE(std::filesystem::exists("C:"));
            EXPECT_FALSE(std::filesystem::exists("a.dat"));
        }
    }
}

TEST_F(InstallTest, DestinationWithParentComponentIsRefusedAndRolledBack) {
    download("A", "a.dat", "new a");
    Mod a{"A", true, {"a.dat"}};
    a.destination = "%INSTALL_DIR%/../escaped/";
    EXPECT_EQ(install({a}), UPD_ROLLED_BACK);
    EXPECT_TRUE(has_message(MSG_UNSAFE_PATH.id, UPD_ERR_UNSAFE_PATH));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("escaped")));

    g_messages.clear();
    Mod b{"B", true, {"../b.dat"}};
    EXPECT_EQ(install({b}), UPD_ROLLED_BACK);
    EXPECT_TRUE(has_message(MSG_UNSAFE_PATH.id, UPD_ERR_UNSAFE_PATH));
}

TEST_F(InstallTest, PhaseLevelFailures) {
    create();
    apr_xml_doc *doc = nullptr;
    EXPECT_EQ(upd_install(nullptr, &doc), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_install(session_, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_install(session_, &doc), UPD_ERR_INSTALL);
    EXPECT_TRUE(has_message(MSG_INSTALL_NO_MODULE.id, UPD_ERR_INSTALL));
    doc = tree({});
    EXPECT_EQ(upd_install(session_, &doc), UPD_ERR_INSTALL);

    std::string x = "<ROOT><UPDATE><MODULE isDirtyModule=\"true\"/></UPDATE></ROOT>";
    doc = xml_parse_buffer(x.c_str(), x.size(), pool_);
    g_messages.clear();
    EXPECT_EQ(upd_install(session_, &doc), UPD_ROLLED_BACK);
    EXPECT_TRUE(has_message(MSG_MODULE_DATA.id, UPD_ERR_MODULE_DATA));
    EXPECT_TRUE(has_message(MSG_RESTORE_IMPOSSIBLE.id, UPD_ERR_RESTORE));

    settings_.catalogue = nullptr;
    create();
    doc = tree({Mod{"A", true, {}}});
    EXPECT_EQ(upd_install(session_, &doc), UPD_ERR_ARGUMENT);
    settings_.catalogue = &catalogue_;
    upd_free_wide_string(&settings_.backup_dir);
    create();
    doc = tree({Mod{"A", true, {}}});
    EXPECT_EQ(upd_install(session_, &doc), UPD_ERR_NO_BACKUP_DIR);
    EXPECT_TRUE(has_message(MSG_NO_BACKUP_DIR.id, UPD_ERR_NO_BACKUP_DIR));
}

TEST_F(InstallTest, ModuleCommandsAreSplitAndSeeTheModuleDirectories) {
    std::string app = dir_.file("app");
    std::filesystem::create_directories(app + "/my dir");
    std::filesystem::copy_file(DVX_CHILD_PATH, app + "/my dir/child");
    std::filesystem::copy_file(DVX_CHILD_PATH, install_ + "/child");
    create();
    DynString n = dstr_new_cstr("APP"), v = dstr_new_cstr(app.c_str());
    ASSERT_EQ(map_set(session_->config->module_install_paths, n, v, false, false), 0);
    dstr_release(&n);
    dstr_release(&v);
    variable("WORDS", "two words");
    variable("SAY", "out two out words");
    struct Case {
        std::string command;
        int result;
        const char *output;
    };
    std::string many = "%CHILD%";
    std::string many_output;
    for (int i = 0; i < 40; ++i) {
        many += " out " + std::to_string(i % 10);
        many_output += std::to_string(i % 10);
    }
    std::string pretest_dir = "APP_MODULE_PRETEST_DIR=" + app + "/dorvinax_pretest";
    std::string install_dir = "APP_MODULE_INSTALL_DIR=" + app;
    const Case cases[] = {
        // The module's own install path stands for %INSTALL_DIR%.
        {"\"%INSTALL_DIR%/my dir/child\" env APP_MODULE_PRETEST_DIR", 0, pretest_dir.c_str()},
        // Without a placeholder only the file name counts, in the install directory.
        {"elsewhere/child env APP_MODULE_INSTALL_DIR", 0, install_dir.c_str()},
        // A variable's value is split like the command around it; in quotes
        // it stays within its argument.
        {"child %SAY%", 0, "twowords"},
        {"child out \"%WORDS%\"", 0, "two words"},
        {"child out \"%WORDS% and more\"", 0, "two words and more"},
        {"child out --a=%WORDS%", 0, "--a=two words"},
        // Far more arguments than a mail command line may have.
        {many, 0, many_output.c_str()},
        {"missing out x", UPD_ERR_PROGRAM, nullptr},  // message 133
        {"child exit 4", UPD_ERR_PROGRAM, nullptr},
        {"child out %UNKNOWN%", UPD_ERR_MODULE_DATA, nullptr},  // messages 137 and 134
        {"child out \"unclosed", UPD_ERR_MODULE_DATA, nullptr},
        {"", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        g_output.clear();
        g_messages.clear();
        DynString command = dstr_new_cstr(c.command.c_str()), name = dstr_new_cstr("APP");
        EXPECT_EQ(install_run_module_command(session_, command, name, "POST"), c.result);
        dstr_release(&command);
        dstr_release(&name);
        if (c.output != nullptr) {
            // The output may arrive in several pieces.
            std::string joined;
            for (const std::string &piece : g_output) joined += piece;
            EXPECT_EQ(joined, c.output);
        }
        if (c.result == UPD_ERR_MODULE_DATA) {
            EXPECT_TRUE(g_output.empty());
            EXPECT_TRUE(has_message(MSG_MODULE_DATA.id, UPD_ERR_MODULE_DATA));
        }
    }
}

// A program that does not end well is named with its module and its kind,
// with the code or the signal that ended it; what it wrote comes first, its
// bytes that are no text shown as \xHH as on its own lines.
TEST_F(InstallTest, AFailedProgramIsNamedWithItsModuleKindAndEnd) {
    std::filesystem::copy_file(DVX_CHILD_PATH, install_ + "/child");
    create();
    const std::string program = install_ + "/child";
    struct Case {
        const char *command;
        const char *kind;
        int32_t id;
        std::vector<std::string> args;
        const char *output;  // the Program output: argument, nullptr for none
    } cases[] = {
        {"child exit 4",
         "POST",
         MSG_PROGRAM_FAILED_EXIT.id,
         {program, "APP", "POST", "4"},
         nullptr},
        {"child signal 9",
         "UNPOST",
         MSG_PROGRAM_FAILED_SIGNAL.id,
         {program, "APP", "UNPOST", "SIGKILL", "9"},
         nullptr},
        {"child out caf\\xc3\\xa9\\xff\\xe2\\x82 exit 1",
         "PRETEST",
         MSG_PROGRAM_FAILED_EXIT.id,
         {program, "APP", "PRETEST", "1"},
         "caf\xc3\xa9\\xff\\xe2\\x82"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        g_messages.clear();
        DynString command = dstr_new_cstr(c.command), name = dstr_new_cstr("APP");
        EXPECT_EQ(install_run_module_command(session_, command, name, c.kind), UPD_ERR_PROGRAM);
        dstr_release(&command);
        dstr_release(&name);
        const Message *failure = nullptr;
        const Message *output = nullptr;
        for (const Message &m : g_messages) {
            if (m.id == c.id) failure = &m;
            if (m.id == MSG_PROGRAM_OUTPUT.id) output = &m;
        }
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->level, REPORT_ERROR);
        EXPECT_EQ(failure->code, UPD_ERR_PROGRAM);
        EXPECT_EQ(failure->args, c.args);
        if (c.output == nullptr) {
            EXPECT_EQ(output, nullptr);
        } else {
            ASSERT_NE(output, nullptr);
            EXPECT_EQ(output->args, std::vector<std::string>{c.output});
            EXPECT_LT(output, failure);
        }
    }
}

TEST_F(InstallTest, ProgramsInAnInstallDirectoryWithBlanksGetWholePaths) {
    install_ = dir_.file("my install dir");
    std::filesystem::create_directories(install_);
    set(&UpdateSettings::install_dir, install_);
    std::filesystem::copy_file(DVX_CHILD_PATH, install_ + "/prog");
    installed("a.dat", "old a");
    download("A", "a.dat", "new a");
    Mod a{"A",
          true,
          {"a.dat"},
          "%INSTALL_DIR%/prog out PRE touch %INSTALL_DIR%/pre.mark",
          "%INSTALL_DIR%/prog out POST touch %INSTALL_DIR%/post.mark"};
    EXPECT_EQ(install({a}), 0);
    EXPECT_EQ(g_output, (Outputs{"PRE", "POST"}));
    EXPECT_TRUE(std::filesystem::exists(install_ + "/pre.mark"));
    EXPECT_TRUE(std::filesystem::exists(install_ + "/post.mark"));
    EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "new a");
    EXPECT_FALSE(has_message(MSG_ROLLBACK.id));
}

TEST_F(InstallTest, ModuleProgramsAreWaitedForWhateverTheTimeLimitSays) {
    for (int32_t limit : {0, -1, -30}) {
        SCOPED_TRACE(limit);
        g_output.clear();
        g_messages.clear();
        installed("a.dat", "old a");
        download("A", "a.dat", "new a");
        settings_.ext_program_timeout = limit;
        std::string marker = dir_.file("late" + std::to_string(-limit));
        // The PRE program fails only after a moment: not waiting for it
        // would take the failure for a success.
        Mod a{
            "A", true, {"a.dat"}, "%CHILD% sleep 300 touch " + marker + " exit 3", prog("POST-A")};
        EXPECT_EQ(install({a}), UPD_ROLLED_BACK);
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "old a");
        EXPECT_EQ(g_output, (Outputs{"POST-A"}));
        EXPECT_TRUE(has_message(MSG_ROLLBACK.id));
    }
}

// The permission bits of a file, as ls shows them.
unsigned mode_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(InstallTest, FileModesFollowTheContentTheReplacedFileAndTheUmask) {
    const std::string elf = std::string(
                                "\x7f"
                                "ELF",
                                4) +
                            "body";
    const std::string script = "#!/bin/sh\nexit 0\n";
    ASSERT_TRUE(dvx_test::write_file(dir_.file("script"), script));
    ASSERT_EQ(dvx_test::run_signer({"sign", dir_.file("script"), dir_.file("script.signed")}), 0);
    const std::string signed_script = file_or_missing(dir_.file("script.signed"));
    struct Case {
        std::string name;
        std::string content;
        bool executable;  // with signature checking on
        bool unchecked;   // with signature checking off
    } cases[] = {
        {"readme.txt", "plain text", false, false}, {"defs.dxr", "catalogue", false, false},
        {"post.sh", script, false, true},  // no signature: data, unless unchecked
        {"signed.sh", signed_script, true, true},   {"tool", elf, true, true},
        {"app.exe", "MZ image", true, true},        {"empty.dat", "", false, false},
    };
    const mode_t before = umask(022);
    for (mode_t mask : {022, 077}) {
        for (uint8_t check : {1, 0}) {
            SCOPED_TRACE("umask " + std::to_string(mask) + " check " + std::to_string(check));
            umask(mask);
            settings_.signature_check = check;
            std::filesystem::remove_all(install_);
            std::filesystem::remove_all(backup_);
            std::vector<std::string> names;
            for (const Case &c : cases) {
                download("A", c.name, c.content);
                download("A", "old_" + c.name, c.content);
                installed("old_" + c.name, "installed");
                ASSERT_EQ(chmod((install_ + "/old_" + c.name).c_str(), 0750), 0);
                names.push_back(c.name);
                names.push_back("old_" + c.name);
            }
            ASSERT_EQ(install({Mod{"A", true, names}}), 0);
            for (const Case &c : cases) {
                const bool executable = check != 0 ? c.executable : c.unchecked;
                // A new file: the usual mode less the umask.
                unsigned fresh = (executable ? 0755u : 0644u) & ~static_cast<unsigned>(mask);
                EXPECT_EQ(mode_of(install_ + "/" + c.name), fresh) << c.name;
                // A replaced one keeps its bits; execute bits by the content.
                EXPECT_EQ(mode_of(install_ + "/old_" + c.name), executable ? 0750u : 0640u)
                    << c.name;
                // The backup keeps the mode the file had.
                EXPECT_EQ(mode_of(backup_of("old_" + c.name)), 0750u) << c.name;
            }
        }
    }
    umask(before);
}

TEST_F(InstallTest, ProgramThatIsNotExecutableIsReportedAndNotRun) {
    ASSERT_TRUE(dvx_test::write_file(install_ + "/post.sh", "#!/bin/sh\ntouch ran\n"));
    ASSERT_EQ(chmod((install_ + "/post.sh").c_str(), 0644), 0);
    std::filesystem::create_directories(install_ + "/dir");
    create();
    for (const char *command : {"%INSTALL_DIR%/post.sh", "post.sh", "%INSTALL_DIR%/dir"}) {
        SCOPED_TRACE(command);
        g_messages.clear();
        DynString text = dstr_new_cstr(command), name = dstr_new_cstr("A");
        EXPECT_EQ(install_run_module_command(session_, text, name, "PRE"), UPD_ERR_PROGRAM);
        dstr_release(&text);
        dstr_release(&name);
        EXPECT_TRUE(has_message(MSG_PROGRAM_NOT_EXECUTABLE.id, UPD_ERR_PROGRAM));
        EXPECT_FALSE(has_message(MSG_PROGRAM_START.id));
    }
    EXPECT_FALSE(std::filesystem::exists(install_ + "/ran"));
}

TEST_F(InstallTest, FailedPlacementLeavesTargetWhole) {
    create();
    installed("t.dat", "installed");
    ASSERT_TRUE(dvx_test::write_file(dir_.file("blocker"), "a file"));
    struct Case {
        std::string from, to;
        int32_t message;
    };
    const Case cases[] = {
        {dir_.file("no-such-source"), install_ + "/t.dat", MSG_COPY_FAILED.id},
        {dir_.file("blocker"), dir_.file("blocker") + "/sub/t.dat", MSG_DIRECTORY.id},
    };
    for (const Case &c : cases) {
        g_messages.clear();
        DynString from = dstr_new_cstr(c.from.c_str()), to = dstr_new_cstr(c.to.c_str());
        EXPECT_EQ(install_place_file(session_, nullptr, from, to, pool_), UPD_ERR_PLACE_FILE);
        EXPECT_TRUE(has_message(c.message, UPD_ERR_PLACE_FILE));
        dstr_release(&from);
        dstr_release(&to);
    }
    EXPECT_EQ(file_or_missing(install_ + "/t.dat"), "installed");
    EXPECT_EQ(partial_files(dir_.path()), 0);
}

TEST_F(InstallTest, RelaunchFailureHookRestoresTheModule) {
    installed("s.dat", "old s");
    settings_.no_selfupdate = 0;
    create();
    apr_xml_doc *doc = tree({Mod{"SELFUPDATE", true, {"s.dat"}}});
    apr_xml_elem *module = doc->root->first_child->first_child;
    DynString caption = dstr_new_cstr("");
    ASSERT_EQ(install_module_action(session_, caption, module, MODULE_ACTION_BACKUP, nullptr), 0);
    EXPECT_EQ(file_or_missing(backup_of("s.dat")), "old s");
    ASSERT_EQ(arr_count(session_->selfupdate_files), 1u);
    installed("s.dat", "new s");
    EXPECT_EQ(install_on_program_failure(session_, caption, module, 3), 0);
    EXPECT_EQ(file_or_missing(install_ + "/s.dat"), "old s");
    EXPECT_FALSE(std::filesystem::exists(backup_of("s.dat")));

    // A restore whose backup is gone never removes the file in place.
    std::filesystem::remove(backup_ + "/dorvinax_journal.txt");
    create();
    ASSERT_EQ(install_module_action(session_, caption, module, MODULE_ACTION_BACKUP, nullptr), 0);
    installed("s.dat", "new s");
    std::filesystem::remove(backup_of("s.dat"));
    g_messages.clear();
    EXPECT_EQ(install_on_program_failure(session_, caption, module, 3), 0);
    EXPECT_EQ(file_or_missing(install_ + "/s.dat"), "new s");
    // A warning: the pass over the journal that ends the rollback tries again.
    EXPECT_TRUE(has_message(MSG_RESTORE_RETRY.id, 0));
    EXPECT_FALSE(has_message(132));
    EXPECT_EQ(install_on_program_failure(session_, caption, nullptr, 3), UPD_ERR_RESTORE);
    EXPECT_EQ(install_on_program_failure(session_, caption, module, 9), 0);
    dstr_release(&caption);
}

// The journal an interrupted run left, as the next run finds it: backed-up
// files come back, new files go, a cut last line announced nothing, and the
// journal goes once everything is undone. A file that is not a journal is
// left alone and the run stops.
TEST_F(InstallTest, JournalLeftByAnInterruptedRunIsUndone) {
    installed("moved-back.dat", "new, half installed");
    installed("added.dat", "came with the update");
    installed("added.dat.dvx_part", "partial copy");
    installed("untouched.dat", "old untouched");
    installed("cut.dat", "old cut");
    std::string moved_backup = backup_of("moved-back.dat");
    std::filesystem::create_directories(std::filesystem::path(moved_backup).parent_path());
    ASSERT_TRUE(dvx_test::write_file(moved_backup, "old moved"));
    std::string journal = backup_ + "/dorvinax_journal.txt";
    ASSERT_TRUE(dvx_test::write_file(
        journal,
        "DVXJOURNAL 1\n"
        "B\t" +
            install_ + "/moved-back.dat\t" + moved_backup + "\n" +
            // Announced, never moved: no backup, the old file is in place.
            "B\t" + install_ + "/untouched.dat\t" + backup_of("untouched.dat") + "\n" + "N\t" +
            install_ + "/added.dat\n" + "N\t" + install_ + "/cut.d"));
    create();
    EXPECT_EQ(upd_recover_installation(session_), 0);
    EXPECT_EQ(file_or_missing(install_ + "/moved-back.dat"), "old moved");
    EXPECT_EQ(file_or_missing(install_ + "/untouched.dat"), "old untouched");
    EXPECT_EQ(file_or_missing(install_ + "/added.dat"), "<missing>");
    EXPECT_EQ(file_or_missing(install_ + "/cut.dat"), "old cut");
    EXPECT_EQ(partial_files(install_), 0);
    EXPECT_FALSE(journal_left());
    EXPECT_TRUE(has_message(131));
    g_messages.clear();
    EXPECT_EQ(upd_recover_installation(session_), 0);  // nothing left: nothing said
    EXPECT_TRUE(g_messages.empty());

    ASSERT_TRUE(dvx_test::write_file(journal, "N\t" + install_ + "/cut.dat\n"));
    EXPECT_EQ(upd_recover_installation(session_), UPD_ERR_RESTORE);
    EXPECT_EQ(file_or_missing(install_ + "/cut.dat"), "old cut");
    EXPECT_TRUE(journal_left());
}

// Records are checked before anything is done to what they name: a target
// outside the installation, one climbing out with "..", one inside the
// backup directory, a backup outside the backup tree and a line whose name
// a crash cut short (zeros where the rest was, then the next record) are
// reported and skipped; the genuine record is undone.
TEST_F(InstallTest, JournalRecordsAreCheckedBeforeTheyAreActedOn) {
    std::string outside = dir_.file("outside");
    std::filesystem::create_directories(outside);
    ASSERT_TRUE(dvx_test::write_file(outside + "/victim", "not ours"));
    ASSERT_TRUE(dvx_test::write_file(outside + "/t.dat", "elsewhere"));
    installed("keep", "the user's");
    installed("t.dat", "installed t");
    installed("added.dat", "came with the update");
    std::filesystem::create_directories(backup_);
    ASSERT_TRUE(dvx_test::write_file(backup_ + "/precious", "a backup"));
    std::string cut = "N\t" + install_ + "/keep";
    cut += std::string(4, '\0');
    const std::string records[] = {
        "N\t" + outside + "/victim\n",
        "N\t" + install_ + "/../outside/victim\n",
        "N\t" + backup_ + "/precious\n",
        "B\t" + install_ + "/t.dat\t" + outside + "/t.dat\n",
        cut + "N\t" + install_ + "/added.dat.dvx_part\n",
        "N\t" + install_ + "/added.dat\n",
    };
    std::string journal = backup_ + "/dorvinax_journal.txt";
    std::string text = "DVXJOURNAL 1\n";
    for (const std::string &r : records) text += r;
    ASSERT_TRUE(dvx_test::write_file(journal, text));
    create();
    EXPECT_EQ(upd_recover_installation(session_), 0);
    EXPECT_EQ(file_or_missing(outside + "/victim"), "not ours");
    EXPECT_EQ(file_or_missing(outside + "/t.dat"), "elsewhere");
    EXPECT_EQ(file_or_missing(install_ + "/t.dat"), "installed t");
    EXPECT_EQ(file_or_missing(install_ + "/keep"), "the user's");
    EXPECT_EQ(file_or_missing(backup_ + "/precious"), "a backup");
    EXPECT_EQ(file_or_missing(install_ + "/added.dat"), "<missing>");
    int skipped = 0;
    for (const Message &m : g_messages) skipped += m.id == 60;
    EXPECT_EQ(skipped, 5);
    EXPECT_FALSE(journal_left());
}

// The backup is a link to the installed file, which stays where it is; the
// journal says so, and the directory and journal are the run's alone
// whatever the umask.
TEST_F(InstallTest, BackupLinksTheInstalledFileAndKeepsThePathFilled) {
    installed("s.dat", "old s");
    mode_t old_umask = umask(0);
    back_up_two_modules();
    umask(old_umask);
    struct stat target {
    }, backup{}, dir{}, journal{};
    ASSERT_EQ(stat((install_ + "/s.dat").c_str(), &target), 0);
    ASSERT_EQ(stat(backup_of("s.dat").c_str(), &backup), 0);
    EXPECT_EQ(target.st_ino, backup.st_ino);
    ASSERT_EQ(stat(backup_.c_str(), &dir), 0);
    ASSERT_EQ(stat((backup_ + "/dorvinax_journal.txt").c_str(), &journal), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(journal.st_mode & 07777, 0600u);
    std::string text = file_or_missing(backup_ + "/dorvinax_journal.txt");
    EXPECT_EQ(text, "DVXJOURNAL 2\nL\t" + install_ + "/s.dat\t" + backup_of("s.dat") + "\n" +
                        identity_of(backup_of("s.dat")) + "D\t" + install_ + "/fresh\nN\t" +
                        install_ + "/fresh/new.dat\n");
}

// A backup name a crashed run left taken is taken over by the new link, and
// a journal undone and removed within the run is begun anew on disk: the
// records that follow land in the new file, not in the removed one.
TEST_F(InstallTest, BackupOverALeftoverAndAJournalBegunAgainAfterItsUndo) {
    installed("s.dat", "old s");
    installed("t.dat", "old t");
    std::filesystem::create_directories(std::filesystem::path(backup_of("s.dat")).parent_path());
    ASSERT_TRUE(dvx_test::write_file(backup_of("s.dat"), "left by a crash"));
    create();
    apr_xml_doc *doc = tree({Mod{"A", true, {"s.dat"}}, Mod{"B", true, {"t.dat"}}});
    DynString caption = dstr_new_cstr("");
    const std::string journal = backup_ + "/dorvinax_journal.txt";
    for (apr_xml_elem *m = doc->root->first_child->first_child; m != nullptr; m = m->next) {
        const std::string name = m == doc->root->first_child->first_child ? "s.dat" : "t.dat";
        SCOPED_TRACE(name);
        EXPECT_EQ(install_module_action(session_, caption, m, MODULE_ACTION_BACKUP, nullptr), 0);
        struct stat target {
        }, backup{};
        ASSERT_EQ(stat((install_ + "/" + name).c_str(), &target), 0);
        ASSERT_EQ(stat(backup_of(name).c_str(), &backup), 0);
        EXPECT_EQ(target.st_ino, backup.st_ino);
        EXPECT_EQ(file_or_missing(journal), "DVXJOURNAL 2\nL\t" + install_ + "/" + name + "\t" +
                                                backup_of(name) + "\n" +
                                                identity_of(backup_of(name)));
        EXPECT_EQ(journal_undo_all(session_), 0);
        EXPECT_FALSE(journal_left());
        EXPECT_EQ(file_or_missing(install_ + "/" + name), "old " + name.substr(0, 1));
    }
    dstr_release(&caption);
}

// A rollback goes on past a file it cannot put back: the other files of
// the module come back, the lost one is named, and the result says that
// the installation is not restored (the journal stays for the next run).
TEST_F(InstallTest, RollbackRestoresEveryFileItCanAndNamesTheLostOne) {
    installed("x.dat", "old x");
    installed("y.dat", "old y");
    download("A", "x.dat", "new x");
    download("A", "y.dat", "new y");
    create();
    apr_xml_doc *doc = tree({Mod{"A", true, {"x.dat", "y.dat"}}});
    apr_xml_elem *root = doc->root->first_child;
    DynString caption = dstr_new_cstr("");
    for (int32_t action : {MODULE_ACTION_BACKUP, MODULE_ACTION_INSTALL})
        EXPECT_EQ(install_module_action(session_, caption, root->first_child, action, nullptr), 0);
    dstr_release(&caption);
    EXPECT_EQ(file_or_missing(install_ + "/y.dat"), "new y");
    std::filesystem::remove(backup_of("y.dat"));
    g_messages.clear();
    EXPECT_EQ(install_rollback(session_, root, root->first_child, ROLLBACK_AFTER_INSTALL),
              UPD_ERR_RESTORE);
    EXPECT_EQ(file_or_missing(install_ + "/x.dat"), "old x");
    bool named = false;
    for (const Message &m : g_messages)
        named = named || (m.id == 132 && !m.args.empty() && m.args[0] == install_ + "/y.dat");
    EXPECT_TRUE(named);
    EXPECT_TRUE(has_message(MSG_RESTORE_IMPOSSIBLE.id, UPD_ERR_RESTORE));
    // The closing line names the lost file alone.
    ASSERT_FALSE(g_messages.empty());
    EXPECT_EQ(g_messages.back().id, MSG_ROLLBACK_INCOMPLETE.id);
    EXPECT_EQ(g_messages.back().args, std::vector<std::string>{install_ + "/y.dat"});
    EXPECT_FALSE(has_message(MSG_ROLLBACK_COMPLETE.id));
    EXPECT_TRUE(journal_left());
}

// A rollback puts back only the backup file the run made: one swapped for
// another file (or a link) under its name is named and left, the file
// stays as the update left it, and the installation is not restored. A
// journal of an earlier version keeps no identity: its backups are taken
// when they are regular files of this user's or root's.
TEST_F(InstallTest, RestoreTakesOnlyTheBackupTheRunMade) {
    constexpr uid_t kOtherUser = 65534;
    const struct {
        const char *name;
        // Puts something else under the backup's name (a run's own journal),
        // or writes an earlier version's journal (no identity) for it.
        void (*plant)(const std::string &backup);
        bool earlier_version;
        bool restored;
    } cases[] = {
        {"another file renamed over the backup",
         [](const std::string &backup) {
             ASSERT_TRUE(dvx_test::write_file(backup + ".planted", "planted"));
             std::filesystem::rename(backup + ".planted", backup);
         },
         false, false},
        {"a link in the backup's place",
         [](const std::string &backup) {
             ASSERT_TRUE(dvx_test::write_file(backup + ".planted", "planted"));
             std::filesystem::remove(backup);
             std::filesystem::create_symlink(backup + ".planted", backup);
         },
         false, false},
        {"earlier version, backup of another user",
         [](const std::string &backup) {
             ASSERT_TRUE(dvx_test::write_file(backup, "planted"));
             ASSERT_EQ(chown(backup.c_str(), kOtherUser, kOtherUser), 0);
         },
         true, false},
        {"earlier version, backup of root", [](const std::string &) {}, true, true},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a backup to another user";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(backup_);
        installed("y.dat", "old y");
        download("A", "y.dat", "new y");
        create();
        apr_xml_doc *doc = tree({Mod{"A", true, {"y.dat"}}});
        apr_xml_elem *root = doc->root->first_child;
        DynString caption = dstr_new_cstr("");
        for (int32_t action : {MODULE_ACTION_BACKUP, MODULE_ACTION_INSTALL})
            EXPECT_EQ(install_module_action(session_, caption, root->first_child, action, nullptr),
                      0);
        dstr_release(&caption);
        const std::string backup = backup_of("y.dat");
        g_messages.clear();
        int32_t result = 0;
        if (c.earlier_version) {
            // As an earlier version's run left it when it was killed.
            ASSERT_TRUE(dvx_test::write_file(backup + ".old", "old y"));
            std::filesystem::rename(backup + ".old", backup);
            c.plant(backup);
            ASSERT_TRUE(
                dvx_test::write_file(backup_ + "/dorvinax_journal.txt",
                                     "DVXJOURNAL 2\nL\t" + install_ + "/y.dat\t" + backup + "\n"));
            journal_forget(session_);
            result = upd_recover_installation(session_);
        } else {
            c.plant(backup);
            result = install_rollback(session_, root, root->first_child, ROLLBACK_AFTER_INSTALL);
        }
        EXPECT_EQ(file_or_missing(install_ + "/y.dat"), c.restored ? "old y" : "new y");
        EXPECT_EQ(result, c.restored ? 0 : UPD_ERR_RESTORE);
        bool named = false;
        for (const Message &m : g_messages)
            named = named || (m.id == MSG_JOURNAL_BACKUP_FOREIGN.id && m.args.size() == 2 &&
                              m.args[0] == backup && m.args[1] == install_ + "/y.dat");
        EXPECT_EQ(named, !c.restored);
        if (!c.restored) {
            EXPECT_TRUE(std::filesystem::is_symlink(backup) ||
                        file_or_missing(backup) == "planted");
            EXPECT_TRUE(journal_left());
        }
    }
}

// A backup is known by what a remount and a reboot keep: its inode and the
// identity its file system gives itself, never the device number, which
// they change. Where the file system's identity is not the one recorded,
// or the record is the previous release's (device and inode), the inode of
// a regular file of root's with one name in the run's backup directory is
// enough; what differs in its inode, owner or names stays refused.
TEST_F(InstallTest, RestoreKnowsItsBackupByWhatARemountKeeps) {
    constexpr uid_t kOtherUser = 65534;
    const struct {
        const char *name;
        // The identity line after the record, from the backup as it stands.
        std::string (*line)(const struct stat &st, const std::string &fsid);
        void (*change)(const std::string &backup);
        bool restored;
        // Killed between the backup and the install: the target is still
        // the backup's other name.
        bool before_install = false;
    } cases[] = {
        {"file system identity and inode",
         [](const struct stat &st, const std::string &fsid) {
             return "F\t" + fsid + "\t" + std::to_string(st.st_ino) + "\n";
         },
         [](const std::string &backup) {
             ASSERT_EQ(link(backup.c_str(), (backup + ".2").c_str()), 0);
         },
         true},
        {"another file system identity, one name",
         [](const struct stat &st, const std::string &) {
             return "F\t00000000deadbeef\t" + std::to_string(st.st_ino) + "\n";
         },
         [](const std::string &) {}, true},
        {"another file system identity, two names",
         [](const struct stat &st, const std::string &) {
             return "F\t00000000deadbeef\t" + std::to_string(st.st_ino) + "\n";
         },
         [](const std::string &backup) {
             ASSERT_EQ(link(backup.c_str(), (backup + ".2").c_str()), 0);
         },
         false},
        {"the file system's identity, another inode",
         [](const struct stat &st, const std::string &fsid) {
             return "F\t" + fsid + "\t" + std::to_string(st.st_ino + 1) + "\n";
         },
         [](const std::string &) {}, false},
        {"previous release, same device",
         [](const struct stat &st, const std::string &) {
             return "I\t" + std::to_string(st.st_dev) + "\t" + std::to_string(st.st_ino) + "\n";
         },
         [](const std::string &) {}, true},
        {"previous release, another device number",
         [](const struct stat &st, const std::string &) {
             return "I\t" + std::to_string(st.st_dev + 1) + "\t" + std::to_string(st.st_ino) + "\n";
         },
         [](const std::string &) {}, true},
        {"previous release, another device number, another user's",
         [](const struct stat &st, const std::string &) {
             return "I\t" + std::to_string(st.st_dev + 1) + "\t" + std::to_string(st.st_ino) + "\n";
         },
         [](const std::string &backup) {
             ASSERT_EQ(chown(backup.c_str(), kOtherUser, kOtherUser), 0);
         },
         false},
        {"previous release, another device number, another inode",
         [](const struct stat &st, const std::string &) {
             return "I\t" + std::to_string(st.st_dev + 1) + "\t" + std::to_string(st.st_ino + 1) +
                    "\n";
         },
         [](const std::string &) {}, false},
        {"another file system identity, before the install",
         [](const struct stat &st, const std::string &) {
             return "F\t00000000deadbeef\t" + std::to_string(st.st_ino) + "\n";
         },
         [](const std::string &) {}, true, true},
        {"no file system identity, before the install",
         [](const struct stat &st, const std::string &) {
             return "F\t0000000000000000\t" + std::to_string(st.st_ino) + "\n";
         },
         [](const std::string &) {}, true, true},
        {"previous release, another device number, before the install",
         [](const struct stat &st, const std::string &) {
             return "I\t" + std::to_string(st.st_dev + 1) + "\t" + std::to_string(st.st_ino) + "\n";
         },
         [](const std::string &) {}, true, true},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a backup to another user";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(backup_);
        installed("y.dat", "old y");
        download("A", "y.dat", "new y");
        create();
        apr_xml_doc *doc = tree({Mod{"A", true, {"y.dat"}}});
        DynString caption = dstr_new_cstr("");
        for (int32_t action : {MODULE_ACTION_BACKUP, MODULE_ACTION_INSTALL}) {
            if (action == MODULE_ACTION_INSTALL && c.before_install) break;
            EXPECT_EQ(install_module_action(session_, caption, doc->root->first_child->first_child,
                                            action, nullptr),
                      0);
        }
        dstr_release(&caption);
        const std::string backup = backup_of("y.dat");
        struct stat st {};
        ASSERT_EQ(lstat(backup.c_str(), &st), 0);
        // The identity the run wrote, as a killed run leaves its journal.
        const std::string written = file_or_missing(backup_ + "/dorvinax_journal.txt");
        const std::string record = "L\t" + install_ + "/y.dat\t" + backup + "\n";
        const size_t at = written.find(record);
        ASSERT_NE(at, std::string::npos) << written;
        const std::string fsid = written.substr(at + record.size() + 2, 16);
        ASSERT_TRUE(dvx_test::write_file(backup_ + "/dorvinax_journal.txt",
                                         "DVXJOURNAL 2\n" + record + c.line(st, fsid)));
        c.change(backup);
        journal_forget(session_);
        g_messages.clear();
        int32_t result = upd_recover_installation(session_);
        EXPECT_EQ(file_or_missing(install_ + "/y.dat"), c.restored ? "old y" : "new y");
        EXPECT_EQ(result, c.restored ? 0 : UPD_ERR_RESTORE);
        bool named = false;
        for (const Message &m : g_messages)
            named = named || (m.id == MSG_JOURNAL_BACKUP_FOREIGN.id && m.args.size() == 2 &&
                              m.args[0] == backup && m.args[1] == install_ + "/y.dat");
        EXPECT_EQ(named, !c.restored);
        EXPECT_EQ(journal_left(), !c.restored);
        std::filesystem::remove(backup + ".2");
    }
}

// The restore of one module goes on past its first file when that one
// cannot be put back: the module's later files come back in the same step,
// before any program of the rollback runs over them, and the step fails.
TEST_F(InstallTest, ModuleRestoreGoesOnPastAFileItCannotPutBack) {
    for (const char *name : {"x.dat", "y.dat", "z.dat"}) {
        installed(name, std::string("old ") + name);
        download("A", name, std::string("new ") + name);
    }
    create();
    apr_xml_doc *doc = tree({Mod{"A", true, {"x.dat", "y.dat", "z.dat"}}});
    apr_xml_elem *module = doc->root->first_child->first_child;
    DynString caption = dstr_new_cstr("");
    for (int32_t action : {MODULE_ACTION_BACKUP, MODULE_ACTION_INSTALL})
        EXPECT_EQ(install_module_action(session_, caption, module, action, nullptr), 0);
    std::filesystem::remove(backup_of("x.dat"));
    EXPECT_EQ(install_module_action(session_, caption, module, MODULE_ACTION_RESTORE, nullptr),
              UPD_ERR_RESTORE);
    dstr_release(&caption);
    EXPECT_EQ(file_or_missing(install_ + "/x.dat"), "new x.dat");
    EXPECT_EQ(file_or_missing(install_ + "/y.dat"), "old y.dat");
    EXPECT_EQ(file_or_missing(install_ + "/z.dat"), "old z.dat");
    bool named = false;
    for (const Message &m : g_messages)
        named = named || (m.id == MSG_RESTORE_RETRY.id && m.level == REPORT_WARNING &&
                          !m.args.empty() && m.args[0] == install_ + "/x.dat");
    EXPECT_TRUE(named);
}

// A relaunched updater continuing under a journal of the previous format
// writes its backups in that format's terms.
TEST_F(InstallTest, JournalOfThePreviousFormatIsContinuedInItsTerms) {
    installed("s.dat", "old s");
    std::filesystem::create_directories(backup_);
    std::string journal = backup_ + "/dorvinax_journal.txt";
    ASSERT_TRUE(dvx_test::write_file(journal, "DVXJOURNAL 1\n"));
    back_up_two_modules();
    EXPECT_EQ(file_or_missing(journal),
              "DVXJOURNAL 1\nB\t" + install_ + "/s.dat\t" + backup_of("s.dat") + "\n" +
                  identity_of(backup_of("s.dat")) + "N\t" + install_ + "/fresh/new.dat\n");
}

// A name with a TAB or a line break cannot be one journal record: the file
// is refused with a message naming it, and the run rolls back.
TEST_F(InstallTest, NamesWithTabOrLineBreakAreRefused) {
    for (const char *name : {"tab\tname.dat", "line\nbreak.dat"}) {
        SCOPED_TRACE(name);
        g_messages.clear();
        std::string escaped = name;
        size_t at = escaped.find_first_of("\t\n");
        escaped.replace(at, 1, escaped[at] == '\t' ? "&#9;" : "&#10;");
        download("A", name, "new");
        installed("a.dat", "old a");
        download("A", "a.dat", "new a");
        EXPECT_EQ(install({Mod{"A", true, {"a.dat", escaped}}}), UPD_ROLLED_BACK);
        bool named = false;
        for (const Message &m : g_messages)
            named = named || (m.id == 62 && !m.args.empty() &&
                              m.args[0].find_first_of("\t\n") == std::string::npos);
        EXPECT_TRUE(named);
        EXPECT_EQ(file_or_missing(install_ + "/a.dat"), "old a");
        EXPECT_FALSE(std::filesystem::exists(install_ + "/" + name));
        EXPECT_FALSE(journal_left());
    }
}

// The directories an install made for new files go with the rollback; the
// ones that were there stay.
TEST_F(InstallTest, RollbackRemovesTheEmptyDirectoriesItMade) {
    download("A", "n.dat", "new n");
    download("B", "m.dat", "new m");
    Mod a{"A", true, {"n.dat"}};
    a.destination = "%INSTALL_DIR%/made/deeper/";
    Mod b{"B", true, {"m.dat"}};
    b.destination = "%INSTALL_DIR%/kept/";
    Mod c{"C", true, {"never-downloaded.dat"}};
    EXPECT_EQ(install({a, b, c}), UPD_ROLLED_BACK);
    EXPECT_FALSE(std::filesystem::exists(install_ + "/made"));
    EXPECT_FALSE(std::filesystem::exists(install_ + "/kept"));
    EXPECT_TRUE(std::filesystem::exists(install_));
    EXPECT_FALSE(journal_left());
}

}  // namespace

namespace {

Outputs program_tags() {
    Outputs out;
    for (const std::string &o : g_output)
        if (o.rfind("PRE-", 0) == 0 || o.rfind("POST-", 0) == 0) out.push_back(o);
    return out;
}

class SelfUpdateInstallTest : public InstallTest {
   protected:
    // The child program as a new updater that records the end of its part
    // in the journal, as an updater does, and exits with code (before it
    // reaches the relaunch options, which it would not know).
    void updater_ending(const char *code) {
        relaunch({"append", backup_ + "/dorvinax_journal.txt", std::string("E\\t") + code + "\\n",
                  "exit", code});
    }
    // The first updater's own arguments, which the new one is started with.
    void relaunch(const std::vector<std::string> &own) {
        std::vector<const char *> args;
        for (const std::string &a : own) args.push_back(a.c_str());
        ASSERT_EQ(
            upd_set_argv(&settings_.relaunch_argv, static_cast<int>(args.size()), args.data()), 0);
    }
    std::vector<Mod> three() {
        for (const char *m : {"A", "SELFUPDATE", "C"}) {
            installed(std::string(m) + ".dat", "old");
            download(m, std::string(m) + ".dat", "new");
        }
        return {Mod{"A", true, {"A.dat"}, prog("PRE-A"), prog("POST-A")},
                Mod{"SELFUPDATE", true, {"SELFUPDATE.dat"}, prog("PRE-S"), prog("POST-S")},
                Mod{"C", true, {"C.dat"}, prog("PRE-C"), prog("POST-C")}};
    }
};

// The relaunched updater here is the child program, told by its arguments
// how to end.
TEST_F(SelfUpdateInstallTest, SelfUpdateModuleHandsOverToTheNewUpdater) {
    settings_.no_selfupdate = 0;
    updater_ending("0");
    EXPECT_EQ(install(three()), UPD_SELF_UPDATE_RELAUNCHED);
    // C is left to the new updater, PRE, POST and all; the modules whose PRE
    // ran here get their POST once the new updater ended well.
    EXPECT_EQ(program_tags(), (Outputs{"PRE-A", "PRE-S", "POST-S", "POST-A"}));
    EXPECT_EQ(file_or_missing(install_ + "/A.dat"), "new");
    EXPECT_EQ(file_or_missing(install_ + "/SELFUPDATE.dat"), "new");
    EXPECT_EQ(file_or_missing(install_ + "/C.dat"), "old");
    EXPECT_EQ(session_->relaunch_exit_code, 0);
    // The new updater ended well: the old updater's backup and the journal go.
    EXPECT_FALSE(std::filesystem::exists(backup_of("SELFUPDATE.dat")));
    EXPECT_FALSE(journal_left());
    // The new updater needs no file of this one's: nothing is left in the
    // download directory for it.
    EXPECT_FALSE(std::filesystem::exists(temp_ + "/selfUpdateSettings.txt"));
}

// What the walks did to a module is the run's own knowledge: attributes an
// information file gives a module with the names the walks once used for
// it change nothing, and every module whose PRE ran here gets its POST.
TEST_F(SelfUpdateInstallTest, AnInformationFileCannotMarkAModulesWalks) {
    settings_.no_selfupdate = 0;
    updater_ending("0");
    std::vector<Mod> mods = three();
    mods[0].attributes = " dvxPreRan=\"true\" dvxPostRan=\"true\" dvxPostDone=\"true\"";
    EXPECT_EQ(install(mods), UPD_SELF_UPDATE_RELAUNCHED);
    EXPECT_EQ(program_tags(), (Outputs{"PRE-A", "PRE-S", "POST-S", "POST-A"}));
    EXPECT_EQ(session_->relaunch_exit_code, 0);
}

// A new updater that fails: the whole run is undone, the installed updater is
// the old one again (never removed), and the modules whose PRE ran get POST.
TEST_F(SelfUpdateInstallTest, FailedRelaunchRestoresTheRunAndKeepsTheUpdater) {
    settings_.no_selfupdate = 0;
    relaunch({"exit", "3"});
    EXPECT_EQ(install(three()), UPD_ROLLED_BACK);
    EXPECT_EQ(session_->relaunch_exit_code, -1);
    EXPECT_EQ(program_tags(), (Outputs{"PRE-A", "PRE-S", "POST-S", "POST-A"}));
    EXPECT_EQ(file_or_missing(install_ + "/A.dat"), "old");
    EXPECT_EQ(file_or_missing(install_ + "/SELFUPDATE.dat"), "old");
    EXPECT_EQ(file_or_missing(install_ + "/C.dat"), "old");
    EXPECT_FALSE(journal_left());
}

// 1 is the new updater's "up to date": nothing was left for it to do.
TEST_F(SelfUpdateInstallTest, RelaunchEndingUpToDateIsNotAFailure) {
    settings_.no_selfupdate = 0;
    updater_ending("1");
    EXPECT_EQ(install(three()), UPD_SELF_UPDATE_RELAUNCHED);
    EXPECT_EQ(session_->relaunch_exit_code, 1);
    EXPECT_FALSE(has_message(MSG_ROLLBACK.id));
    EXPECT_EQ(file_or_missing(install_ + "/A.dat"), "new");
    EXPECT_EQ(file_or_missing(install_ + "/SELFUPDATE.dat"), "new");
    EXPECT_FALSE(journal_left());
}

TEST_F(SelfUpdateInstallTest, WithoutSelfUpdateTheModuleIsLeftAlone) {
    settings_.no_selfupdate = 1;
    EXPECT_EQ(install(three()), 0);
    EXPECT_EQ(program_tags(), (Outputs{"PRE-A", "PRE-S", "POST-C", "POST-S", "POST-A"}));
    EXPECT_EQ(file_or_missing(install_ + "/A.dat"), "new");
    EXPECT_EQ(file_or_missing(install_ + "/SELFUPDATE.dat"), "old");
    EXPECT_EQ(file_or_missing(install_ + "/C.dat"), "new");
}

}  // namespace

namespace {

TEST_F(InstallTest, PretestCopyWritesOnlyIntoThePretestTree) {
    std::string pretest = dir_.file("pretest");
    set(&UpdateSettings::pretest_dir, pretest);
    installed("sub/a.dat", "old a");
    download("A", "a.dat", "new a");
    download("A", "other.dat", "new other");
    download("B", "b.dat", "new b");
    create();
    std::string x =
        "<UPDATE><MODULE NAME=\"A\" isDirtyModule=\"true\"><SOURCE value=\"A\"/>"
        "<DESTINATION value=\"%INSTALL_DIR%\\sub\\;comment\"/>"
        "<FILE isDirty=\"true\"><NAME value=\"a.dat\"/><OS value=\"ALL\"/></FILE>"
        "<FILE isDirty=\"true\"><NAME value=\"other.dat\"/><OS value=\"ALL\"/>"
        "<DESTINATION value=\"" +
        dir_.file("outside") +
        "/\"/></FILE></MODULE>"
        "<MODULE NAME=\"B\" isDirtyModule=\"true\"><SOURCE value=\"B\"/>"
        "<DESTINATION value=\"" +
        dir_.file("outside") + "/\"/>" +
        "<FILE isDirty=\"true\"><NAME value=\"b.dat\"/><OS value=\"ALL\"/></FILE></MODULE>"
        "</UPDATE>";
    apr_xml_doc *doc = xml_parse_buffer(x.c_str(), x.size(), pool_);
    ASSERT_NE(doc, nullptr);
    DynString caption = dstr_new_cstr("");
    for (apr_xml_elem *m = doc->root->first_child; m != nullptr; m = m->next)
        EXPECT_EQ(install_module_action(session_, caption, m, MODULE_ACTION_PRETEST_COPY, nullptr),
                  0);
    dstr_release(&caption);
    EXPECT_EQ(file_or_missing(pretest + "/sub/a.dat"), "new a");
    EXPECT_EQ(file_or_missing(install_ + "/sub/a.dat"), "old a");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("outside")));
}

TEST_F(InstallTest, MirrorModeCopiesPackedFilesAndRunsNoProgram) {
    settings_.install_mode = 0;
    create();
    std::string suffix = dstr_cstr(session_->download_suffix);
    download("A", "a.dat" + suffix, "packed a");
    download("A", "b.bin", "packed b");
    std::string x =
        "<ROOT><UPDATE><MODULE NAME=\"A\" isDirtyModule=\"true\"><SOURCE value=\"A\"/>"
        "<DESTINATION value=\"%INSTALL_DIR%\"/><PRE value=\"" +
        prog("PRE-A") +
        "\"/><FILE isDirty=\"true\"><NAME value=\"a.dat\"/></FILE>"
        "<FILE isDirty=\"true\"><NAME value=\"b\"/><EXT value=\".bin\"/></FILE>"
        "</MODULE></UPDATE></ROOT>";
    apr_xml_doc *doc = xml_parse_buffer(x.c_str(), x.size(), pool_);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(upd_install(session_, &doc), 0);
    for (const Message &m : g_messages)
        if (m.level >= REPORT_ERROR)
            ADD_FAILURE() << m.id << " " << (m.args.empty() ? "" : m.args[0]);
    EXPECT_TRUE(g_output.empty());
    EXPECT_EQ(file_or_missing(install_ + "/A/a.dat" + suffix), "packed a");
    EXPECT_EQ(file_or_missing(install_ + "/A/b.bin"), "packed b");
}

// A backup whose way the walk refuses says why, not only that access was
// denied.
TEST_F(InstallTest, ARefusedWayToTheBackupIsNamedWithItsReason) {
    installed("y.dat", "old y");
    download("A", "y.dat", "new y");
    create();
    // Where the backups go below the journal's directory.
    const std::string files = backup_ + "/files";
    std::filesystem::create_directories(files);
    ASSERT_EQ(chmod(files.c_str(), 0777), 0);
    apr_xml_doc *doc = tree({Mod{"A", true, {"y.dat"}}});
    DynString caption = dstr_new_cstr("");
    EXPECT_EQ(install_module_action(session_, caption, doc->root->first_child->first_child,
                                    MODULE_ACTION_BACKUP, nullptr),
              UPD_ERR_PLACE_FILE);
    dstr_release(&caption);
    bool named = false;
    for (const Message &m : g_messages)
        named = named || (m.id == MSG_COPY_FAILED.id && m.args.size() == 3 &&
                          m.args[2].find("may be written by other users") != std::string::npos);
    EXPECT_TRUE(named);
    EXPECT_EQ(file_or_missing(install_ + "/y.dat"), "old y");
}

}  // namespace
