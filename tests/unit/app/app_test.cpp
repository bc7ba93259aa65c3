// The updater program run in child processes: start-up failures, help, option and
// required-option failures with the start-up log, a failed run, and the interrupt handler.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <apr_strings.h>
#include <gtest/gtest.h>

#include "tests/unit/master/master_support.h"
#include "updater/app.h"
#include "updater/app_int.h"

namespace {

namespace fs = std::filesystem;

// status follows the shell convention: 0–255 for an exit, 128 plus the number for a signal.
struct ChildResult {
    int status = -2;  // exit code, or 128 + signal
    std::string out, err;
};

// Returns an empty string when the file cannot be opened.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AppTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and separate tests out of each
        // other's directories.
        dir_ = fs::temp_directory_path() /
               ("dvx_app_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The program is made to believe it lives here, so its catalogue and its start-up and run
        // logs are looked for and written in dir_.
        exe_ = (dir_ / "dorvinax").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Without this copy the program fails at start, as
    // MissingCatalogueEndsWithMinusOneBeforeOptions shows.
    void with_catalogue() { fs::copy_file(DVX_MESSAGE_CATALOGUE, dir_ / "dorvinax_msg.dxr"); }

    // Forks and runs app_main inside the child rather than executing a binary. Each call truncates
    // child.out and child.err, so the results describe only this run.
    ChildResult run(std::vector<std::string> args) {
        args.insert(args.begin(), exe_);
        fs::path out = dir_ / "child.out", err = dir_ / "child.err";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<const char *> argv;
            for (auto &a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            // app_main then takes exe_ as its own path instead of the test binary's.
            app_program_path_override = exe_.c_str();
            // Masking to the low byte is why an app_main result of -1 is expected as 255.
            exit(app_main(static_cast<int>(args.size()), argv.data()) & 0xff);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        ChildResult r;
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    fs::path dir_;
    std::string exe_;
};

// No catalogue in the program directory: even --help fails, because the catalogue is needed before
// options are read.
TEST_F(AppTest, MissingCatalogueEndsWithMinusOneBeforeOptions) {
    ChildResult r = run({"--help"});
    EXPECT_EQ(r.status, 255);
}

TEST_F(AppTest, ProgramDirectoryThatCannotBeEnteredIsAStartFailure) {
    // exe_ points into a directory that does not exist, so the program directory cannot be
    // entered.
    exe_ = (dir_ / "missing" / "dorvinax").string();
    ChildResult r = run({"--help"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Can not get program parameters\n"), std::string::npos) << r.err;
}

TEST_F(AppTest, HelpAndVersionEndWithZero) {
    with_catalogue();
    ChildResult h = run({"--help"});
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    ChildResult v = run({"--version"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("dorvinax version : "), std::string::npos) << v.out;
}

TEST_F(AppTest, BadOptionKeepsStartupLogAndHints) {
    with_catalogue();
    // --no-config removes the need for a configuration file, leaving the unknown option as the
    // only failure.
    ChildResult r = run({"--no-config", "--no-such-option"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(fs::exists(dir_ / "dorvinax_startup.log"));
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
}

TEST_F(AppTest, MissingConfigFileIsAFailedStart) {
    with_catalogue();
    // Without --no-config and with no configuration file present, the start fails.
    ChildResult r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(fs::exists(dir_ / "dorvinax_startup.log"));
}

// The start succeeds but required options are missing. The start-up log is deleted and the failure
// goes to dorvinax.log instead.
TEST_F(AppTest, RequiredOptionsMissingAfterGoodStartDeletesStartupLog) {
    with_catalogue();
    fs::create_directories(dir_ / "inst");
    ChildResult r = run({"--no-config", "--install-dir=" + (dir_ / "inst").string()});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "dorvinax_startup.log"));
    EXPECT_TRUE(fs::exists(dir_ / "dorvinax.log"));
}

// A local source whose master file the installation already holds is up to
// date after the master-file step; a changed master file with no index behind
// it fails the run.
class AppRunTest : public AppTest {
   protected:
    // The server's master file is "release 7"; each case chooses the local copy it is compared
    // with.
    void SetUp() override {
        AppTest::SetUp();
        with_catalogue();
        fs::create_directories(dir_ / "srv");
        fs::create_directories(dir_ / "inst");
        write(dir_ / "srv" / "master.dat", master_test::with_md5_line("release 7\n"));
    }
    static void write(const fs::path &p, const std::string &text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // idx/product.idx is never created, so any run that goes past the master-file step fails.
    std::vector<std::string> args(std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {
            "--no-config", "--install-dir=" + (dir_ / "inst").string(), "--master-file=master.dat",
            "--internet-srvs=" + (dir_ / "srv").string(), "--product-file=idx/product.idx"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    fs::path master_copy() const { return dir_ / "inst" / "master.dat"; }
};

TEST_F(AppRunTest, ExitStatusOfEachOutcome) {
    struct Case {
        const char *name;
        std::string local_master;  // empty: no local copy
        std::vector<std::string> extra;
        int status;
        bool copy_kept;
        const char *shown;
    };
    const std::string same = master_test::with_md5_line("release 7\n");
    const std::string old = master_test::with_md5_line("release 6\n");
    const Case cases[] = {
        {"up to date", same, {}, 1, true, "Everything is up to date."},
        {"up to date, check mode",
         same,
         {"--check-if-update-available"},
         1,
         true,
         "Everything is up to date."},
        // With self-update switched off a run that installed nothing ends
        // with 0 (1 only when selfupdate-same-rc asks for it), and says
        // that nothing was installed and why.
        {"self-update off, up to date",
         same,
         {"--no-selfupdate"},
         0,
         true,
         "Nothing was installed: self-update is switched off"},
        {"self-update off, same rc",
         same,
         {"--no-selfupdate", "--selfupdate-same-rc"},
         1,
         true,
         "Nothing was installed: self-update is switched off"},
        {"changed master, no index", old, {}, 255, false, "Error: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before every case so the result of one case cannot decide the next.
        fs::remove(master_copy());
        if (!c.local_master.empty()) write(master_copy(), c.local_master);
        ChildResult r = run(args(c.extra));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // In the failing case the local copy is gone after the run; in the other cases it stays.
        EXPECT_EQ(fs::exists(master_copy()), c.copy_kept);
        EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "dorvinax_startup.log"));
    }
}

// The child installs app_on_signal and raises SIGINT once. The handler must unlink the path, write
// the text and set the flag. A second raise must then kill the child through the default action.
// Exit code 3 means the flag was not set; exit code 4 means the second raise did not kill it.
TEST(AppSignal, InterruptUnlinksPrintsSetsFlagAndRestoresDefault) {
    fs::path dir = fs::temp_directory_path() / ("dvx_sig_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path master = dir / "master.dat";
    std::ofstream(master) << "x";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        apr_cpystrn(app_signals.path, master.c_str(), sizeof(app_signals.path));
        apr_cpystrn(app_signals.text, "\nstopping\n", sizeof(app_signals.text));
        struct sigaction action {};
        action.sa_handler = app_on_signal;
        sigaction(SIGINT, &action, nullptr);
        raise(SIGINT);
        if (app_signals.interrupted != 1) _exit(3);
        raise(SIGINT);  // default action now
        _exit(4);
    }
    // With the write end closed here, read returns 0 once the child has died.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    // An ordinary exit means one of the child's two checks failed.
    ASSERT_TRUE(WIFSIGNALED(ws)) << "exit " << WEXITSTATUS(ws);
    EXPECT_EQ(WTERMSIG(ws), SIGINT);
    EXPECT_EQ(out, "\nstopping\n");
    EXPECT_FALSE(fs::exists(master));
    fs::remove_all(dir);
}

}  // namespace
