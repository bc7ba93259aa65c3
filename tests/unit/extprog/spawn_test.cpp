// What the child is given: its argument vector (a module command's words by
// the Windows rules, the relaunch vector as it is), its descriptors, its
// signal dispositions; and a child that leaves a process behind holding its
// output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/extprog_int.h"
#include "tests/unit/extprog/extprog_fixture.h"

namespace extprog_test {
namespace {

using SpawnTest = ExtProgTest;

std::vector<std::string> tail(const std::vector<std::string> &v) {
    return v.empty() ? v : std::vector<std::string>(v.begin() + 1, v.end());
}

TEST_F(SpawnTest, ChildInheritsNoOtherDescriptor) {
    // Deliberately inheritable descriptors of the updater.
    int file = open(path("held").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int high = dup2(fds[0], 200);
    ASSERT_EQ(high, 200);
    int32_t code = 1;
    ASSERT_EQ(run(kChild, "fds stdin", 30, 1, &code), 0);
    EXPECT_EQ(output_value("fds"), "0,1,2");
    EXPECT_EQ(output_value("stdin"), "/dev/null");
    EXPECT_EQ(output_value("stdin_bytes"), "0");
    close(file);
    close(fds[0]);
    close(fds[1]);
    close(high);
}

// The run's lock and download directory, registered for a relaunch, and any
// DORVINAX_RUN_* variable of the updater's own environment.
class HandOverTest : public ExtProgTest {
   protected:
    void SetUp() override {
        ExtProgTest::SetUp();
        lock_ = open(path("dorvinax.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        dir_ = open(path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(lock_, 0);
        ASSERT_GE(dir_, 0);
        ASSERT_EQ(extprog_set_handover(lock_, dir_), 0);
        setenv("DORVINAX_RUN_STRAY", "from the caller", 1);
    }
    void TearDown() override {
        extprog_set_handover(-1, -1);
        unsetenv("DORVINAX_RUN_STRAY");
        close(lock_);
        close(dir_);
        ExtProgTest::TearDown();
    }
    static constexpr const char *kAsk =
        "fds env DORVINAX_RUN_LOCK_FD env DORVINAX_RUN_TEMP_FD env DORVINAX_RUN_STRAY";
    int lock_ = -1, dir_ = -1;
};

TEST_F(HandOverTest, ModuleProgramGetsNeitherDescriptorNorAnyRunVariable) {
    int32_t code = 1;
    ASSERT_EQ(run(kChild, kAsk, 30, 1, &code), 0);
    EXPECT_EQ(output_value("fds"), "0,1,2");
    EXPECT_NE(output(0).find("DORVINAX_RUN_LOCK_FD unset"), std::string::npos) << output(0);
    EXPECT_NE(output(0).find("DORVINAX_RUN_TEMP_FD unset"), std::string::npos);
    EXPECT_NE(output(0).find("DORVINAX_RUN_STRAY unset"), std::string::npos);
}

TEST_F(HandOverTest, RelaunchedUpdaterGetsTheLockAndTheDirectoryAsThreeAndFour) {
    int32_t code = 1;
    ASSERT_EQ(run(kChild, kAsk, EXTPROG_NO_LIMIT, 0, &code, 1, "SELFUPDATE", true), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output_value("fds"), "0,1,2,3,4");
    EXPECT_EQ(output_value("DORVINAX_RUN_LOCK_FD"), "3");
    EXPECT_EQ(output_value("DORVINAX_RUN_TEMP_FD"), "4");
    EXPECT_NE(output(0).find("DORVINAX_RUN_STRAY unset"), std::string::npos) << output(0);
}

// A relaunch with no lock to hand over: descriptor 3 holds /dev/null, never
// a file the updater has open under that number.
TEST_F(HandOverTest, ASlotWithNothingToHandOverHoldsNothingOfTheUpdaters) {
    ASSERT_EQ(extprog_set_handover(-1, dir_), 0);
    const int saved = fcntl(3, F_DUPFD_CLOEXEC, 10);  // whatever 3 is, if anything
    const int file = open(path("secret").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, 3), 3);  // open across exec
    int32_t code = 1;
    const int rc = run(kChild, "fds", EXTPROG_NO_LIMIT, 0, &code, 1, "SELFUPDATE", true);
    if (saved >= 0) {
        dup2(saved, 3);
        close(saved);
    } else {
        close(3);
    }
    close(file);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(output_value("fds"), "0,1,2,3,4");
    EXPECT_EQ(output_value("fd3"), "/dev/null");
}

TEST_F(SpawnTest, ChildGetsDefaultSigpipeThoughTheUpdaterIgnoresIt) {
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    int32_t code = 1;
    int rc = run(kChild, "sigpipe", 30, 1, &code);
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(output_value("sigpipe"), "default");
}

TEST_F(SpawnTest, ChildSeesTheUpdatersEnvironment) {
    setenv("AV_MODULE_INSTALL_DIR", "/opt/av dir", 1);
    int32_t code = 1;
    ASSERT_EQ(run(kChild, "env AV_MODULE_INSTALL_DIR", 30, 1, &code), 0);
    unsetenv("AV_MODULE_INSTALL_DIR");
    EXPECT_EQ(output_value("AV_MODULE_INSTALL_DIR"), "/opt/av dir");
}

TEST_F(SpawnTest, ProcessLeftBehindWithTheOutputDoesNotHoldTheRunner) {
    int32_t code = 1;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run(kChild, "holder 20000 out done", EXTPROG_NO_LIMIT, 1, &code), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string holder = output_value("holder");
    ASSERT_FALSE(holder.empty());
    kill(static_cast<pid_t>(std::stol(holder)), SIGKILL);
    EXPECT_LT(took, 5.0);
    EXPECT_NE(output(0).find("done"), std::string::npos);
}

TEST_F(SpawnTest, ArgumentsReachTheChildByTheWindowsRules) {
    setenv("DVX_CHILD_ARGS_FILE", args_file_.c_str(), 1);
    struct Case {
        std::string arguments;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"--a=b c --flag --d=e", {"--a=b c", "--flag", "--d=e"}},
        {"\"--name=two words\" plain", {"--name=two words", "plain"}},
        {"\"x\\\"y\" a\\\\b \"c d\" \"\"", {"x\"y", "a\\\\b", "c d", ""}},
        {"tab\there \"trailing\\\\\"", {"tab", "here", "trailing\\"}},
        {"--path=C:\\dir\\ --x", {"--path=C:\\dir\\", "--x"}},
        {"--empty= --next=1", {"--empty=", "--next=1"}},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(args_file_);
        int32_t code = 1;
        ASSERT_EQ(run(kChild, c.arguments, 30, 1, &code), 0) << c.arguments;
        std::vector<std::string> got = child_args();
        ASSERT_FALSE(got.empty()) << c.arguments;
        EXPECT_EQ(got[0], kChild);
        EXPECT_EQ(tail(got), c.expected) << c.arguments;
    }
}

// The program's path is used as it is: a backslash, a blank or a double
// quote in a name is part of it.
TEST_F(SpawnTest, ProgramPathIsUsedAsItIs) {
    setenv("DVX_CHILD_ARGS_FILE", args_file_.c_str(), 1);
    make_dir("sub dir\\with \"quote\"");
    std::string copy = path("sub dir\\with \"quote\"/child prog");
    std::filesystem::copy_file(kChild, copy);
    int32_t code = 1;
    ASSERT_EQ(run_argv({copy, "one"}, 30, 1, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(child_args(), (std::vector<std::string>{copy, "one"}));
}

// The relaunch hands the updater's own vector on element by element: no
// quoting round trip can change an argument.
TEST_F(SpawnTest, RelaunchKeepsTheOriginalVectorExactly) {
    setenv("DVX_CHILD_ARGS_FILE", args_file_.c_str(), 1);
    std::vector<std::string> original = {
        kChild,
        "--install-dir=C:\\Program Files\\AV\\",
        "say \"hi\"",
        "",
        "  padded  ",
        "back\\\\\"slash",
        "--update-modules=A,B",
        "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
        "--temp-dir=/tmp/dor\"q/x y\\",
        "--",
        "-x",
    };
    for (int i = 0; i < 40; ++i) original.push_back("--var" + std::to_string(i) + "=v " + "x");
    int32_t code = 1;
    ASSERT_EQ(run_argv(original, EXTPROG_NO_LIMIT, 0, &code, true), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(child_args(), original);
    // The start report shows each argument in double quotes.
    const Message *m = find(149);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->args[2], "");
    std::string shown = " \"" + original[1] + "\" \"" + original[2] + "\"";
    EXPECT_EQ(m->args[3].substr(0, shown.size()), shown);
}

}  // namespace
}  // namespace extprog_test
