// Interrupts and deaths around module programs with the real updater: an
// interrupt sent to the first updater reaches the one it relaunched, a
// program's whole group ends with the interrupt, no program outlives the
// updater that started it, an interrupt is announced only where it still
// changes the outcome, and a hang-up is an interrupt unless it was ignored
// when the updater started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char kAnnounced[] = "Interrupted: the update is being stopped.";

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A process that runs (a zombie has ended: only its parent has not asked).
bool alive(pid_t pid) {
    std::string stat = dvx_test::file_or_missing("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

long parent_of(pid_t pid) {
    std::string stat = dvx_test::file_or_missing("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    char state = 0;
    long ppid = -1;
    in >> state >> ppid;
    return ppid;
}

// Waits up to ten seconds for a file to appear.
bool wait_for_file(const fs::path &p) {
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class SignalRelayTest : public UpdateRunFixture {
   protected:
    void SetUp() override {
        UpdateRunFixture::SetUp();
        // A killed updater must not leave a core file in the installation.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
    void TearDown() override {
        for (pid_t pid : strays_)
            if (alive(pid)) kill(pid, SIGKILL);
        UpdateRunFixture::TearDown();
    }

    // The module programs of this installation that still run.
    std::vector<pid_t> programs_running() const {
        std::vector<pid_t> found;
        const std::string program = (install_ / "dvx_modprog").string();
        for (const auto &e : fs::directory_iterator("/proc")) {
            std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            fs::path exe = fs::read_symlink(e.path() / "exe", ec);
            if (ec || exe.string().rfind(program, 0) != 0) continue;
            pid_t pid = static_cast<pid_t>(std::stol(name));
            if (alive(pid)) found.push_back(pid);
        }
        return found;
    }

    pid_t blocked_program() const { return static_cast<pid_t>(std::stol(dvx_run::slurp(ready()))); }

    // Waits up to limit seconds for the run to end. Once program (when
    // above 0) has ended, the blocked programs that the undo starts again
    // are let go on. -1 when the run did not end (it is then killed).
    int wait_ending(pid_t updater, pid_t program, double limit, double *took) {
        Clock::time_point sent = Clock::now();
        bool released = false;
        int ws = 0;
        bool ended = false;
        while (!(ended = waitpid(updater, &ws, WNOHANG) == updater) &&
               seconds_since(sent) < limit) {
            if (!released && program > 0 && !alive(program)) {
                release();
                released = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *took = seconds_since(sent);
        if (!ended) {
            kill(updater, SIGKILL);
            waitpid(updater, &ws, 0);
            return -1;
        }
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }

    std::vector<pid_t> strays_;
};

struct RelayCase {
    const char *name;
    const char *program;  // the relaunched updater's program that runs
    int signal_number;
};

void PrintTo(const RelayCase &c, std::ostream *out) {
    *out << c.name;
}

class RelayTest : public SignalRelayTest, public ::testing::WithParamInterface<RelayCase> {};

// The interrupt goes to the first updater alone (as `kill PID` or a service
// manager sends it) while the relaunched updater's program runs, which would
// run for two minutes: the run ends within seconds, fails, and the old
// release is back, with no program left running.
TEST_P(RelayTest, InterruptToTheFirstUpdaterEndsTheRelaunchedOnesProgramAndRollsBack) {
    extra_options_ = "ext-program-timeout=120\n";
    install_release_1();
    fs::remove(root_ / "run.out");
    pid_t updater = start_blocked_run(GetParam().program);
    pid_t program = blocked_program();
    strays_.push_back(program);
    // The program is the relaunched updater's, not the first one's.
    long relaunched = parent_of(program);
    ASSERT_NE(relaunched, static_cast<long>(updater));
    ASSERT_EQ(parent_of(static_cast<pid_t>(relaunched)), static_cast<long>(updater));

    kill(updater, GetParam().signal_number);
    double took = 0;
    int status = wait_ending(updater, program, 10, &took);
    std::string out = dvx_run::slurp(root_ / "run.out");
    ASSERT_NE(status, -1) << "still running " << took << " s after the signal\n" << out;
    EXPECT_EQ(status, 255) << out;
    EXPECT_TRUE(contains(out, kAnnounced)) << out;
    EXPECT_FALSE(contains(out, "finished successfully")) << out;
    EXPECT_TRUE(exactly(1)) << out;
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));
    EXPECT_FALSE(alive(program));
    EXPECT_TRUE(programs_running().empty());
    // The next plain run updates.
    EXPECT_EQ(run(), 0) << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(exactly(2));
}

// Ctrl-C reaches the whole process group: both updaters get the interrupt,
// and the one the first updater passes on as well. The relaunched updater
// takes the two as one: it undoes its part and ends of its own accord,
// instead of dying as a second interrupt would make it.
TEST_F(SignalRelayTest, InterruptToTheWholeGroupIsOneInterruptForTheRelaunchedUpdater) {
    extra_options_ = "ext-program-timeout=120\n";
    install_release_1();
    fs::remove(root_ / "run.out");
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.rfind("DORVINAX_", 0) != 0 && entry.rfind("DVX_MODPROG_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("DVX_MODPROG_LOG=" + programs_log().string());
    env.push_back("DORVINAX_SKIP_XVDF_MERGE=1");
    env.push_back("DVX_MODPROG_BLOCK=PRE-DATA");
    env.push_back("DVX_MODPROG_BLOCK_FILE=" + ready().string());
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = (install_ / "dorvinax").string();
    std::string conf = "--config=" + config().string();
    char *argv[] = {program.data(), conf.data(), nullptr};
    std::string out_path = (root_ / "run.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t updater = -1;
    ASSERT_EQ(posix_spawn(&updater, argv[0], &actions, &attr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ASSERT_TRUE(wait_for_file(ready())) << dvx_run::slurp(root_ / "run.out");
    pid_t blocked = blocked_program();
    strays_.push_back(blocked);
    ASSERT_NE(parent_of(blocked), static_cast<long>(updater));

    kill(-updater, SIGINT);
    double took = 0;
    int status = wait_ending(updater, blocked, 10, &took);
    std::string out = dvx_run::slurp(root_ / "run.out");
    ASSERT_NE(status, -1) << "still running " << took << " s after the signal\n" << out;
    EXPECT_EQ(status, 255) << out;
    EXPECT_FALSE(contains(out, "was ended by signal")) << out;
    EXPECT_TRUE(exactly(1)) << out;
    EXPECT_FALSE(alive(blocked));
    EXPECT_TRUE(programs_running().empty());
}

const RelayCase kRelayCases[] = {
    {"SigtermDuringPre", "PRE-DATA", SIGTERM},
    {"SigtermDuringPost", "POST-DATA", SIGTERM},
    {"SigintDuringPre", "PRE-DATA", SIGINT},
    {"SighupDuringPre", "PRE-DATA", SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(Relaunched, RelayTest, ::testing::ValuesIn(kRelayCases),
                         [](const ::testing::TestParamInfo<RelayCase> &info) {
                             return std::string(info.param.name);
                         });

struct HangUpCase {
    const char *name;
    bool inherited_ignore;  // started with SIGHUP ignored, as nohup does
};

void PrintTo(const HangUpCase &c, std::ostream *out) {
    *out << c.name;
}

class HangUpTest : public SignalRelayTest, public ::testing::WithParamInterface<HangUpCase> {};

// A hang-up (the terminal closes, the ssh session drops) while the first
// updater's PRE runs is an interrupt like SIGTERM: the program is ended, the
// run is rolled back and says so. Started with SIGHUP ignored, the updater
// leaves it ignored and the run goes on to its end.
TEST_P(HangUpTest, HangUpWhileAPreRuns) {
    const bool ignored = GetParam().inherited_ignore;
    extra_options_ = "ext-program-timeout=120\n";
    install_release_1();
    fs::remove(root_ / "run.out");
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    if (ignored) sigaction(SIGHUP, &ignore, &old);
    pid_t updater = start_blocked_run("PRE-APP");
    if (ignored) sigaction(SIGHUP, &old, nullptr);
    pid_t program = blocked_program();
    strays_.push_back(program);
    ASSERT_EQ(parent_of(program), static_cast<long>(updater));

    kill(updater, SIGHUP);
    // Ignored, the signal is gone once kill returns: the program may go on.
    if (ignored) release();
    double took = 0;
    int status = wait_ending(updater, program, 20, &took);
    std::string out = dvx_run::slurp(root_ / "run.out");
    ASSERT_NE(status, -1) << "still running " << took << " s after the signal\n" << out;
    EXPECT_TRUE(programs_running().empty());
    EXPECT_FALSE(alive(program));
    if (ignored) {
        EXPECT_EQ(status, 0) << out;
        EXPECT_FALSE(contains(out, kAnnounced)) << out;
        EXPECT_TRUE(exactly(2)) << out;
        return;
    }
    EXPECT_EQ(status, 255) << out;
    EXPECT_TRUE(contains(out, kAnnounced)) << out;
    EXPECT_TRUE(contains(out, "The rollback is complete")) << out;
    EXPECT_TRUE(exactly(1)) << out;
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));
}

const HangUpCase kHangUpCases[] = {
    {"IsAnInterrupt", false},
    {"InheritedIgnoreIsKept", true},
};

INSTANTIATE_TEST_SUITE_P(Sighup, HangUpTest, ::testing::ValuesIn(kHangUpCases),
                         [](const ::testing::TestParamInfo<HangUpCase> &info) {
                             return std::string(info.param.name);
                         });

// The program's children are in its group: the interrupt asks the whole
// group to end (the child that minds SIGTERM notes it after cleaning up,
// which it has time for) and then kills what is left (the child that
// ignores SIGTERM).
TEST_F(SignalRelayTest, InterruptEndsTheProgramsWholeGroupIgnorersIncluded) {
    extra_options_ = "no-selfupdate\nselfupdate-same-rc\n";
    install_release_1();
    fs::path children = root_ / "children.txt";
    fs::remove(root_ / "run.out");
    // The child that minds SIGTERM cleans up for half a second before it
    // notes it: the group gets its time after the program itself has ended.
    pid_t updater = start_blocked_run("PRE-DATA", {{"DVX_MODPROG_CHILDREN", "PRE-DATA"},
                                                   {"DVX_MODPROG_CHILDREN_FILE", children.string()},
                                                   {"DVX_MODPROG_TERM_DELAY_MS", "500"}});
    pid_t program = blocked_program();
    ASSERT_TRUE(wait_for_file(children));
    pid_t ignoring = 0, noting = 0;
    std::istringstream(dvx_run::slurp(children)) >> ignoring >> noting;
    strays_ = {program, ignoring, noting};
    ASSERT_GT(ignoring, 0);
    ASSERT_GT(noting, 0);
    ASSERT_TRUE(alive(ignoring) && alive(noting));

    kill(updater, SIGTERM);
    double took = 0;
    int status = wait_ending(updater, program, 10, &took);
    std::string out = dvx_run::slurp(root_ / "run.out");
    ASSERT_NE(status, -1) << "still running " << took << " s after the signal\n" << out;
    EXPECT_EQ(status, 255) << out;
    EXPECT_TRUE(exactly(1)) << out;
    EXPECT_FALSE(alive(program));
    EXPECT_FALSE(alive(ignoring)) << "the child that ignores SIGTERM outlived the run";
    EXPECT_FALSE(alive(noting));
    EXPECT_EQ(dvx_run::slurp(children.string() + ".term"), "TERM\n")
        << "the program's child never got the SIGTERM";
}

class CrashedRelaunchTest : public SignalRelayTest, public ::testing::WithParamInterface<int> {};

// The relaunched updater dies of its own (a crash, an abort, a hang-up)
// while its program runs: the first updater ends that program before it
// undoes the run.
TEST_P(CrashedRelaunchTest, CrashedRelaunchedUpdaterLeavesNoProgramRunning) {
    const int signal_number = GetParam();
    extra_options_ = "ext-program-timeout=120\n";
    install_release_1();
    fs::remove(root_ / "run.out");
    pid_t updater = start_blocked_run("PRE-DATA");
    pid_t program = blocked_program();
    strays_.push_back(program);
    pid_t relaunched = static_cast<pid_t>(parent_of(program));
    ASSERT_NE(relaunched, updater);

    kill(relaunched, signal_number);
    double took = 0;
    int status = wait_ending(updater, -1, 20, &took);
    std::string out = dvx_run::slurp(root_ / "run.out");
    ASSERT_NE(status, -1) << "still running " << took << " s after the crash\n" << out;
    EXPECT_EQ(status, 255) << out;
    EXPECT_TRUE(contains(out, "SIG" + std::string(sigabbrev_np(signal_number)))) << out;
    EXPECT_FALSE(alive(program)) << "the crashed updater's program still runs\n" << out;
    EXPECT_TRUE(programs_running().empty());
    EXPECT_TRUE(exactly(1)) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashedRelaunchTest, ::testing::Values(SIGSEGV, SIGABRT, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

class KilledRunTest : public SignalRelayTest, public ::testing::WithParamInterface<const char *> {};

// The first updater is killed outright while a program runs, its own (PRE
// of the first module) or the relaunched updater's (PRE of the module after
// the updater's own): the updaters are gone, the program is not. The next
// run ends it before it runs anything, then repairs and updates.
TEST_P(KilledRunTest, ProgramOfAKilledRunIsEndedBeforeTheNextRunStartsOne) {
    const std::string tag = GetParam();
    extra_options_ = "ext-program-timeout=120\n";
    install_release_1();
    pid_t updater = start_blocked_run(tag, {{"DVX_MODPROG_NOTE_TERM", "1"}});
    pid_t program = blocked_program();
    strays_.push_back(program);
    pid_t started_by = static_cast<pid_t>(parent_of(program));

    kill(updater, SIGKILL);
    EXPECT_EQ(wait_for(updater), 128 + SIGKILL);
    for (int i = 0; i < 200 && alive(started_by); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(alive(started_by)) << "the relaunched updater outlived the first one";
    ASSERT_TRUE(alive(program));

    fs::remove(programs_log());
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << dvx_run::slurp(root_ / "run.out");
    EXPECT_FALSE(alive(program)) << "the program of the killed run still runs";
    std::vector<std::string> calls = program_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "TERM-" + tag) << "a program started before the old one ended";
    EXPECT_TRUE(exactly(2)) << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(programs_running().empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, KilledRunTest, ::testing::Values("PRE-APP", "PRE-DATA"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             name.erase(name.find('-'), 1);
                             return name;
                         });

// A second interrupt while the undo runs a program ends the updater at
// once, as Ctrl-C twice does, and that program with it.
TEST_F(SignalRelayTest, SecondInterruptEndsTheUpdaterAndTheUndosProgram) {
    extra_options_ = "no-selfupdate\nselfupdate-same-rc\n";
    install_release_1();
    fs::remove(root_ / "run.out");
    pid_t updater = start_blocked_run("POST-DATA");
    pid_t first = blocked_program();
    strays_.push_back(first);
    kill(updater, SIGINT);
    // The undo runs every POST again over the old files: the blocked one
    // starts anew and waits.
    pid_t second = first;
    for (int i = 0; i < 500 && second == first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string text = dvx_run::slurp(ready());
        if (!text.empty() && text != "<missing>") second = static_cast<pid_t>(std::stol(text));
    }
    strays_.push_back(second);
    ASSERT_NE(second, first) << dvx_run::slurp(root_ / "run.out");
    ASSERT_TRUE(alive(second));
    ASSERT_FALSE(alive(first));

    kill(updater, SIGINT);
    double took = 0;
    int status = wait_ending(updater, second, 10, &took);
    ASSERT_NE(status, -1) << "still running " << took << " s after the second interrupt";
    EXPECT_EQ(status, 128 + SIGINT);
    // SIGKILL was sent before the updater ended; the kernel may take a
    // moment more to end the program.
    for (int i = 0; i < 100 && alive(second); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(second)) << "the undo's program outlived the updater";
    EXPECT_TRUE(programs_running().empty());
}

struct OutcomeCase {
    const char *name;
    const char *point;  // where the run gets its SIGTERM
    bool announced;
    int status;
};

void PrintTo(const OutcomeCase &c, std::ostream *out) {
    *out << c.name;
}

class OutcomeTest : public SignalRelayTest, public ::testing::WithParamInterface<OutcomeCase> {};

// An interrupt just before the run fixes its outcome is announced and makes
// the run fail; one just after is not announced and changes nothing: the
// run ends with the outcome it fixed. Either way a run that said it was
// interrupted never ends with 0.
TEST_P(OutcomeTest, AnnouncedInterruptNeverEndsInSuccess) {
    extra_options_ = "no-selfupdate\nselfupdate-same-rc\n";
    install_release_1();
    fs::remove(root_ / "run.out");
    int status = run({{"DORVINAX_TEST_CRASH_POINT", GetParam().point},
                      {"DORVINAX_TEST_CRASH_SIGNAL", std::to_string(SIGTERM)}});
    std::string out = dvx_run::slurp(root_ / "run.out");
    EXPECT_EQ(contains(out, kAnnounced), GetParam().announced) << out;
    EXPECT_EQ(status, GetParam().status) << out;
    EXPECT_FALSE(contains(out, kAnnounced) && status == 0) << out;
    // The update itself was complete at both points (the updater's own
    // module aside, which this run leaves alone).
    EXPECT_EQ(dvx_run::slurp(install_ / "app" / "a.txt"), "app a, release 2\n");
    EXPECT_EQ(dvx_run::slurp(install_ / "data" / "d.txt"), "data d, release 2\n");
}

const OutcomeCase kOutcomeCases[] = {
    {"BeforeTheOutcome", "outcome", true, 255},
    {"AfterTheOutcome", "decided", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Points, OutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const ::testing::TestParamInfo<OutcomeCase> &info) {
                             return std::string(info.param.name);
                         });

// The first updater is interrupted just after the relaunched one decided
// that its part succeeded: the first one still undoes the whole run and
// fails, since it announced the interrupt.
TEST_F(SignalRelayTest, InterruptAfterTheNewUpdatersSuccessStillRollsBack) {
    install_release_1();
    fs::remove(root_ / "run.out");
    int status = run({{"DORVINAX_TEST_CRASH_POINT_RELAUNCHED", "decided"},
                      {"DORVINAX_TEST_CRASH_SIGNAL", std::to_string(SIGTERM)},
                      {"DORVINAX_TEST_CRASH_TARGET", "parent"}});
    std::string out = dvx_run::slurp(root_ / "run.out");
    EXPECT_EQ(status, 255) << out;
    EXPECT_TRUE(contains(out, kAnnounced)) << out;
    EXPECT_TRUE(exactly(1)) << out;
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));
}

// The first updater is interrupted after it committed what the relaunched
// one installed: too late to undo anything, but the interrupt was
// announced, so the run does not end with 0.
TEST_F(SignalRelayTest, InterruptAfterARelaunchedRunsCommitFailsTheRun) {
    install_release_1();
    fs::remove(root_ / "run.out");
    int status = run({{"DORVINAX_TEST_CRASH_POINT", "relaunch-outcome"},
                      {"DORVINAX_TEST_CRASH_SIGNAL", std::to_string(SIGTERM)}});
    std::string out = dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(contains(out, kAnnounced)) << out;
    EXPECT_EQ(status, 255) << out;
    EXPECT_TRUE(exactly(2)) << out;
    // The next run finds the installation current.
    EXPECT_EQ(run(), 1) << dvx_run::slurp(root_ / "run.out");
}

}  // namespace
