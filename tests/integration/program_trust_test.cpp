// What root starts as a module program, with the real program and a real
// second user (uid 65534): the program checked is the program started, even
// when a group member of its directory swaps it in between, and every
// interpreter its "#!" line leads to belongs to root or the running user.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/other_user.h"
#include "tests/integration/recorded_run_support.h"
#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::RecordedRunFixture;
using dvx_run::slurp;
using dvx_run::spit;
namespace fs = std::filesystem;

constexpr uid_t kServiceAccount = dvx_test::kOtherUser;

using dvx_test::as_other_user;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class ProgramTrustTest : public RecordedRunFixture {
   protected:
    void SetUp() override {
        RecordedRunFixture::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    }

    // A shell script that appends tag to the run's record of programs.
    std::string script(const std::string &tag, const std::string &interpreter = "/bin/sh") const {
        return "#!" + interpreter + "\necho " + tag + " >> " + ran().string() + "\n";
    }
    void put(const fs::path &file, const std::string &content, uid_t owner = 0) const {
        spit(file, content);
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
        ASSERT_EQ(chown(file.c_str(), owner, owner), 0);
    }
    fs::path ran() const { return root_ / "ran.log"; }

    // The first run of the installation, with APP's program of kind (PRE,
    // POST) as given.
    void use_program(const std::string &kind, const std::string &command) {
        program_commands_[kind + "-APP"] = command;
        publish(1);
    }
};

// Between the check of APP's PRE program and its start, a member of the
// group that may write its directory renames another file over it: the
// account's own script, or another script of root's. Neither runs: the path
// is walked again right before the start and must lead to the file that
// was checked. (A failed PRE is not run again by the rollback.)
TEST_F(ProgramTrustTest, AProgramSwappedBetweenItsCheckAndItsStartIsNotRun) {
    const fs::path svc = install_ / "svc";
    struct Case {
        const char *name;
        const char *swapped_in;
        uid_t owner;
        std::string said;
    } cases[] = {
        {"the account's own script", "mine.sh", kServiceAccount,
         "its program " + (svc / "restart.sh").string() + " belongs to user"},
        {"another script of root's", "other.sh", 0,
         "The program " + (svc / "restart.sh").string() +
             " of module APP was replaced after it was checked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *d : {"install", "work", "state"}) fs::remove_all(root_ / d);
        fs::create_directories(root_ / "work");
        fs::create_directories(svc);
        fs::copy_file(DVX_MESSAGE_CATALOGUE, install_ / "dorvinax_msg.dxr");
        fs::copy_file(DVX_MODPROG_PATH, install_ / "dvx_modprog");
        spit(install_ / "dorvinax", updater_bytes(1));
        fs::permissions(install_ / "dorvinax",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fs::remove(ran());
        fs::remove(root_ / "run.out");
        // The administrator lets the service's group change the directory.
        ASSERT_EQ(chown(svc.c_str(), 0, kServiceAccount), 0);
        ASSERT_EQ(chmod(svc.c_str(), 0775), 0);
        ASSERT_NO_FATAL_FAILURE(put(svc / "restart.sh", script("checked")));
        ASSERT_NO_FATAL_FAILURE(put(svc / c.swapped_in, script("swapped"), c.owner));
        use_program("PRE", "%INSTALL_DIR%/svc/restart.sh");

        const fs::path paused = root_ / "paused";
        fs::remove(paused);
        fs::remove(paused.string() + ".go");
        pid_t run = start(preload({{"DVX_SHIM_PAUSE_AFTER_OPEN", (svc / "restart.sh").string()},
                                   {"DVX_SHIM_PAUSE_FILE", paused.string()}}));
        for (int i = 0; i < 600 && !fs::exists(paused); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bool stopped = fs::exists(paused);
        bool swapped = false;
        if (stopped) {
            const std::string from = (svc / c.swapped_in).string();
            const std::string to = (svc / "restart.sh").string();
            swapped = as_other_user([&] { return rename(from.c_str(), to.c_str()) == 0; });
        }
        spit(paused.string() + ".go", "go");
        const int status = wait_for(run);
        ASSERT_TRUE(stopped) << "the run never opened the program\n" << out();
        ASSERT_TRUE(swapped) << "the service account could not swap the program";
        EXPECT_EQ(status, 255) << out();
        EXPECT_FALSE(contains(slurp(ran()), "swapped")) << "root ran the swapped-in script\n"
                                                        << out();
        EXPECT_TRUE(contains(out(), c.said)) << out();
        EXPECT_FALSE(contains(out(), "finished successfully")) << out();
    }
}

// A root-owned script whose "#!" line names an executable of another user,
// directly or through an interpreter that is itself a script, is refused
// naming that interpreter and its owner; root's own chain runs.
TEST_F(ProgramTrustTest, AnInterpreterOfAnotherUserIsRefused) {
    const fs::path tools = install_ / "tools";
    fs::create_directories(tools);
    // The account's own shell, and a script of root's that it runs.
    ASSERT_TRUE(fs::copy_file("/bin/sh", tools / "their-sh"));
    ASSERT_NO_FATAL_FAILURE(put(tools / "their-sh", slurp(tools / "their-sh"), kServiceAccount));
    ASSERT_NO_FATAL_FAILURE(put(tools / "wrapper", "#!" + (tools / "their-sh").string() + "\n"));
    ASSERT_TRUE(fs::copy_file("/bin/sh", tools / "root-sh"));
    ASSERT_NO_FATAL_FAILURE(put(tools / "root-sh", slurp(tools / "root-sh")));
    struct Case {
        const char *name;
        std::string interpreter;
        std::string refused;  // the interpreter a refusal names; empty: it runs
    } cases[] = {
        {"another user's interpreter", (tools / "their-sh").string(),
         (tools / "their-sh").string()},
        {"through a script of root's", (tools / "wrapper").string(), (tools / "their-sh").string()},
        {"root's own", (tools / "root-sh").string(), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *d : {"work", "state"}) fs::remove_all(root_ / d);
        fs::create_directories(root_ / "work");
        for (const char *m : {"app", "data"}) fs::remove_all(install_ / m);
        fs::remove(ran());
        fs::remove(root_ / "run.out");
        ASSERT_NO_FATAL_FAILURE(put(tools / "post.sh", script("post", c.interpreter)));
        use_program("POST", "%INSTALL_DIR%/tools/post.sh");
        const int status = run();
        if (c.refused.empty()) {
            EXPECT_EQ(status, 0) << out();
            EXPECT_TRUE(contains(slurp(ran()), "post")) << out();
            continue;
        }
        EXPECT_EQ(status, 255) << out();
        EXPECT_FALSE(contains(slurp(ran()), "post")) << "root ran " << c.interpreter;
        EXPECT_TRUE(contains(out(), "its program " + (tools / "post.sh").string() +
                                        " is run by the interpreter " + c.refused +
                                        ", which belongs to user nobody (65534)"))
            << out();
    }
}

}  // namespace
