// The checks of a module program before root starts it, on real files: the
// walk (every directory under the administrator's rule, links of root's only),
// the file on its descriptor (owner, regular, executable, no build of the
// updater), the "#!" chain, and the identity right before the start.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dvx_msgids.h"
#include "tests/support/library_scope.h"
#include "tests/support/module_host.h"
#include "tests/support/other_user.h"
#include "tests/support/run_program.h"
#include "tests/support/tempdir.h"
#include "updateapi/UpdateLib.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateProgram.h"
#include "updater/updatelib/UpdateSession.h"

namespace {

using namespace module_host;
namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

class ProgramCheckTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(library_.start());
        ASSERT_TRUE(dir_.ok());
        g_messages.clear();
        upd_settings_defaults(&settings_);
        settings_.flags |= UPD_SETTINGS_OWNS_STRINGS;
        settings_.install_mode = 1;
        ASSERT_EQ(upd_set_wide_string(&settings_.install_dir, wide(dir_.path()).c_str()), 0);
        ASSERT_EQ(upd_session_create(&session_, &kCallbacks, &settings_), 0);
    }
    void TearDown() override {
        if (session_ != nullptr) upd_session_destroy(&session_);
        upd_settings_free(&settings_);
        library_.stop();
    }
    // An executable script of owner at relative (its directories made).
    std::string script(const std::string &relative, const std::string &text, uid_t owner = 0) {
        const std::string path = dir_.file(relative);
        EXPECT_TRUE(dvx_test::write_file(path, text));
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        return path;
    }
    int check(const std::string &path, ProgramCheckDepth depth, CheckedProgram *out = nullptr) {
        CheckedProgram local;
        DynString module = dstr_new_cstr("APP"), text = dstr_new_cstr(path.c_str());
        int rc = program_check(session_, module, text, depth, out != nullptr ? out : &local);
        dstr_release(&module);
        dstr_release(&text);
        return rc;
    }
    // One full check of path: its result, and the one message it gave (id,
    // 0 for none), whose last argument holds words when given.
    void expect_check(const std::string &path, int result, int32_t id,
                      const char *words = nullptr) {
        SCOPED_TRACE(path);
        g_messages.clear();
        EXPECT_EQ(check(path, PROGRAM_CHECK_ALL), result);
        if (id == 0) {
            EXPECT_TRUE(g_messages.empty());
            return;
        }
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0].id, id);
        if (words == nullptr) return;
        EXPECT_NE(g_messages[0].args.back().find(words), std::string::npos);
    }
    const Message *said(int32_t id) const {
        for (const Message &m : g_messages)
            if (m.id == id) return &m;
        return nullptr;
    }

    dvx_test::LibraryScope library_;
    dvx_test::TempDir dir_{"dvx-progcheck-"};
    UpdateSettings settings_{};
    UpdateSession *session_ = nullptr;
};

// What the walk and the file's own checks refuse, and with which message;
// what passes.
TEST_F(ProgramCheckTest, TheWalkAndTheFileDecide) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string ok = script("ok/prog", "#!/bin/sh\nexit 0\n");
    script("open/prog", "#!/bin/sh\n");
    ASSERT_EQ(chmod(dir_.file("open").c_str(), 0777), 0);
    script("sticky/prog", "#!/bin/sh\n");
    ASSERT_EQ(chmod(dir_.file("sticky").c_str(), 01777), 0);
    script("group/prog", "#!/bin/sh\n");
    ASSERT_EQ(chmod(dir_.file("group").c_str(), 0775), 0);
    script("theirs/prog", "#!/bin/sh\n", kOther);
    script("plain/data", "not a program");
    ASSERT_EQ(chmod(dir_.file("plain/data").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(dir_.file("plain/fifo").c_str(), 0755), 0);
    fs::create_directories(dir_.file("links"));
    ASSERT_EQ(symlink(ok.c_str(), dir_.file("links/roots").c_str()), 0);
    ASSERT_EQ(symlink(ok.c_str(), dir_.file("links/theirs").c_str()), 0);
    ASSERT_EQ(lchown(dir_.file("links/theirs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(symlink("../ok", dir_.file("links/up").c_str()), 0);
    struct Case {
        std::string path;
        int result;
        int32_t id;  // the message, 0 for none
    } cases[] = {
        {ok, 0, 0},
        {dir_.file("sticky/prog"), 0, 0},
        {dir_.file("group/prog"), 0, 0},
        {dir_.file("links/roots"), 0, 0},
        {dir_.file("links/up/prog"), 0, 0},
        {dir_.file("links/../ok/prog"), 0, 0},
        {dir_.file("open/prog"), UPD_ERR_UNSAFE_PATH, MSG_PROGRAM_DIR_UNSAFE.id},
        {dir_.file("theirs/prog"), UPD_ERR_UNSAFE_PATH, MSG_FOREIGN_PROGRAM.id},
        {dir_.file("links/theirs"), UPD_ERR_UNSAFE_PATH, MSG_FOREIGN_LINK.id},
        {dir_.file("missing/prog"), UPD_ERR_PROGRAM, MSG_PROGRAM_MISSING.id},
        {dir_.file("plain/data"), UPD_ERR_PROGRAM, MSG_PROGRAM_NOT_EXECUTABLE.id},
        // A FIFO is judged on its descriptor: nothing waits for a writer.
        {dir_.file("plain/fifo"), UPD_ERR_PROGRAM, MSG_PROGRAM_NOT_EXECUTABLE.id},
        {dir_.file("ok"), UPD_ERR_PROGRAM, MSG_PROGRAM_NOT_EXECUTABLE.id},
    };
    for (const Case &c : cases) expect_check(c.path, c.result, c.id);
    // Before the install a missing program is no fault: the update may bring it.
    g_messages.clear();
    CheckedProgram found;
    EXPECT_EQ(check(dir_.file("missing/prog"), PROGRAM_CHECK_OWNERS, &found), 0);
    EXPECT_FALSE(found.found);
    EXPECT_TRUE(g_messages.empty());
}

// Every interpreter the kernel would follow passes the same rule, up to the
// depth it follows; a missing one is left to the start, which fails.
TEST_F(ProgramCheckTest, TheInterpreterChain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string theirs = script("bin/theirs", "#!/bin/sh\n", kOther);
    const std::string mine = script("bin/mine", "#!/bin/sh\n");
    const std::string via = script("bin/via", "#!" + theirs + " -x\n");
    struct Case {
        const char *name;
        std::string first_line;
        int result;
        int32_t id;
    } cases[] = {
        {"root's", "#!" + mine, 0, 0},
        {"root's with arguments", "#!  " + mine + "\t-e x", 0, 0},
        {"another user's", "#!" + theirs, UPD_ERR_UNSAFE_PATH, MSG_FOREIGN_INTERPRETER.id},
        {"another user's behind root's", "#!" + via, UPD_ERR_UNSAFE_PATH,
         MSG_FOREIGN_INTERPRETER.id},
        {"behind a link of another user's", "#!" + dir_.file("bin/link"), UPD_ERR_UNSAFE_PATH,
         MSG_INTERPRETER_UNSAFE.id},
        {"relative, from the working directory", "#!bin/theirs", UPD_ERR_UNSAFE_PATH,
         MSG_FOREIGN_INTERPRETER.id},
        {"missing", "#!" + dir_.file("bin/none"), 0, 0},
        {"no interpreter", "#!", 0, 0},
    };
    ASSERT_EQ(symlink(mine.c_str(), dir_.file("bin/link").c_str()), 0);
    ASSERT_EQ(lchown(dir_.file("bin/link").c_str(), kOther, kOther), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        const std::string prog = script("prog", c.first_line + "\necho hi\n");
        EXPECT_EQ(check(prog, PROGRAM_CHECK_ALL), c.result);
        if (c.id != 0) {
            ASSERT_EQ(g_messages.size(), 1u);
            EXPECT_EQ(g_messages[0].id, c.id);
            EXPECT_EQ(g_messages[0].args[1], prog);
        } else {
            EXPECT_TRUE(g_messages.empty());
        }
    }
    ASSERT_EQ(chdir(cwd), 0);
    // Four interpreters down, as deep as the kernel goes, the last one is
    // still another user's.
    std::string previous = theirs;
    for (int i = 0; i < 3; ++i)
        previous = script("deep/" + std::to_string(i), "#!" + previous + "\n");
    g_messages.clear();
    EXPECT_EQ(check(script("deep/prog", "#!" + previous + "\n"), PROGRAM_CHECK_ALL),
              UPD_ERR_UNSAFE_PATH);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].id, MSG_FOREIGN_INTERPRETER.id);
    EXPECT_EQ(g_messages[0].args[2], theirs);
}

// Right before the start the path must lead to the file that was checked.
TEST_F(ProgramCheckTest, TheFileCheckedIsTheFileStarted) {
    const std::string prog = script("svc/prog", "#!/bin/sh\n");
    const std::string other = script("svc/other", "#!/bin/sh\n");
    CheckedProgram checked;
    ASSERT_EQ(check(prog, PROGRAM_CHECK_ALL, &checked), 0);
    ASSERT_TRUE(checked.found);
    DynString module = dstr_new_cstr("APP"), path = dstr_new_cstr(prog.c_str());
    EXPECT_EQ(program_check_unchanged(session_, module, path, checked), 0);
    ASSERT_EQ(rename(other.c_str(), prog.c_str()), 0);
    g_messages.clear();
    EXPECT_EQ(program_check_unchanged(session_, module, path, checked), UPD_ERR_UNSAFE_PATH);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].id, MSG_PROGRAM_REPLACED.id);
    EXPECT_EQ(g_messages[0].args, (std::vector<std::string>{prog, "APP"}));
    dstr_release(&module);
    dstr_release(&path);
}

// Nobody but the owner and its group may change what root runs, by the
// mode or by an access control list; a second name (a packaged interpreter
// has some) is no fault.
TEST_F(ProgramCheckTest, WhoMayChangeTheProgramAndItsInterpreters) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string probe = script("probe", "#!/bin/sh\n");
    dvx_test::ProgramRun tried = dvx_test::run_program_output(
        {"/usr/bin/setfacl", "-m", "u:nobody:rwx", probe}, dir_.file("setfacl.out"));
    if (tried.status != 0)
        GTEST_SKIP() << "setfacl is missing, or " << dir_.path()
                     << " is on a file system without access control lists: " << tried.out;
    const std::string everybody = script("bin/everybody", "#!/bin/sh\n");
    ASSERT_EQ(chmod(everybody.c_str(), 0757), 0);
    const std::string named = script("bin/named", "#!/bin/sh\n");
    ASSERT_EQ(dvx_test::run_program_output({"/usr/bin/setfacl", "-m", "u:nobody:rwx", named},
                                           dir_.file("setfacl.out"))
                  .status,
              0);
    const std::string group = script("bin/group", "#!/bin/sh\n");
    ASSERT_EQ(chmod(group.c_str(), 0775), 0);
    const std::string twice = script("bin/twice", "#!/bin/sh\n");
    ASSERT_EQ(link(twice.c_str(), dir_.file("bin/twice-again").c_str()), 0);
    struct Case {
        std::string path;
        int result;
        int32_t id;
    } cases[] = {
        {everybody, UPD_ERR_UNSAFE_PATH, MSG_PROGRAM_DIR_UNSAFE.id},
        {named, UPD_ERR_UNSAFE_PATH, MSG_PROGRAM_DIR_UNSAFE.id},
        {group, 0, 0},
        {twice, 0, 0},
        {script("via/everybody", "#!" + everybody + "\n"), UPD_ERR_UNSAFE_PATH,
         MSG_INTERPRETER_UNSAFE.id},
        {script("via/named", "#!" + named + "\n"), UPD_ERR_UNSAFE_PATH, MSG_INTERPRETER_UNSAFE.id},
        {script("via/group", "#!" + group + "\n"), 0, 0},
        {script("via/twice", "#!" + twice + "\n"), 0, 0},
    };
    for (const Case &c : cases)
        expect_check(c.path, c.result, c.id, "may be written by other users");
}

// An interpreter the checking user may run but not read: the kernel follows
// its "#!" line all the same, so what it cannot read is refused, not passed
// unchecked.
TEST_F(ProgramCheckTest, AnInterpreterThatCannotBeReadIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
    // The user's program, through root's run-only script, to a third
    // user's interpreter.
    const std::string third = script("bin/third", "#!/bin/sh\n", 12345);
    const std::string hidden = script("bin/hidden", "#!" + third + "\n");
    ASSERT_EQ(chmod(hidden.c_str(), 0711), 0);
    const std::string prog =
        script("bin/prog", "#!" + hidden + "\necho hi\n", dvx_test::kOtherUser);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir_.file("bin").c_str(), 0755), 0);
    EXPECT_TRUE(dvx_test::as_other_user([&] {
        g_messages.clear();
        const int rc = check(prog, PROGRAM_CHECK_ALL);
        const Message *m = said(MSG_INTERPRETER_UNSAFE.id);
        return rc == UPD_ERR_UNSAFE_PATH && m != nullptr && m->args[2] == hidden &&
               m->args[3].find("Permission denied") != std::string::npos;
    })) << "the run-only interpreter was not refused";
}

}  // namespace
