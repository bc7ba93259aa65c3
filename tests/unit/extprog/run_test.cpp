// The runner against real child processes: output capture, huge output,
// exit-code policy, time limits and programs that cannot be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/extprog_int.h"
#include "tests/support/tempdir.h"
#include "tests/unit/extprog/extprog_fixture.h"

namespace extprog_test {
namespace {

// What run returns when the program overran its limit or could not be started; message 153 carries
// it as its code.
constexpr int32_t kProgram = 570;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The byte the helper's huge command should write at offset i: i*7 alone repeats every 26 bytes,
// and i/4093 shifts the sequence every 4093 bytes so a misplaced block still differs. i = 1 gives
// 'H', i = 4 gives 'C'.
char pattern_byte(size_t i) {
    return static_cast<char>('A' + (i * 7 + i / 4093) % 26);
}

// Whether the process is gone entirely (a zombie still answers kill 0).
bool reaped(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// extprog_reap_detached returns how many detached children remain; this polls every 10 ms until
// none or the seconds run out.
bool wait_for_no_detached(double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (extprog_reap_detached() != 0) {
        if (seconds_since(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

using RunTest = ExtProgTest;

// Sleeps are in milliseconds. Both streams arrive as type 0 in write order and again as the type 2
// log copy; type 1 gets nothing. Message 149, the start report, is a clean run's only one.
TEST_F(RunTest, BothStreamsArriveInTheirOrder) {
    int32_t code = 99;
    ASSERT_EQ(run(kChild, "out one err two sleep 20 out three err four", 30, 1, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output(0), "onetwothreefour");
    EXPECT_EQ(output(2), "onetwothreefour");
    EXPECT_EQ(output(1), "");
    EXPECT_EQ(ids(), std::vector<int32_t>{149});
}

TEST_F(RunTest, EveryChunkGoesOutAsNormalAndThenAsLogTextWithoutLeadingCrLf) {
    int32_t code = 99;
    // The normal chunk keeps the leading CR LF; only the log copy (type 2) loses it.
    ASSERT_EQ(run(kChild, "out \\r\\nfirst\\r\\n", 30, 1, &code), 0);
    std::vector<std::string> normal = chunks(0);
    std::vector<std::string> log = chunks(2);
    ASSERT_EQ(normal.size(), 1u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(normal[0], "\r\nfirst\r\n");
    EXPECT_EQ(log[0], "first\r\n");
}

// A later piece that begins with CR LF ends the line the first one began:
// the log copy keeps that line end.
TEST_F(RunTest, OnlyTheFirstChunkLosesALeadingCrLfInTheLogCopy) {
    int32_t code = 99;
    // The 300 ms pause makes two reads and so two chunks; the second's CR LF ends the line the
    // first began and stays in the log copy.
    ASSERT_EQ(run(kChild, "out abc sleep 300 out \\r\\nxyz\\r\\n", 30, 1, &code), 0);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(chunks(0), (std::vector<std::string>{"abc", "\r\nxyz\r\n"}));
    EXPECT_EQ(chunks(2), (std::vector<std::string>{"abc", "\r\nxyz\r\n"}));
}

// A leading CR LF that the reads split is still the first piece's: the log
// copy is the same wherever the pipe broke it.
TEST_F(RunTest, ALeadingCrLfSplitByTheReadsIsStillDropped) {
    int32_t code = 99;
    // The CR and the LF come in separate reads; chunks are joined because only the totals are
    // fixed.
    ASSERT_EQ(run(kChild, "out \\r sleep 300 out \\nfirst\\r\\n", 30, 1, &code), 0);
    EXPECT_EQ(code, 0);
    std::string normal, log;
    for (const std::string &c : chunks(0)) normal += c;
    for (const std::string &c : chunks(2)) log += c;
    EXPECT_EQ(normal, "\r\nfirst\r\n");
    EXPECT_EQ(log, "first\r\n");
}

TEST_F(RunTest, SilentChildGivesNoOutputCall) {
    int32_t code = 99;
    // Empty arguments: the helper writes nothing, and no output callback is made.
    ASSERT_EQ(run(kChild, "", 30, 1, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(chunks(0).empty());
    EXPECT_TRUE(chunks(2).empty());
}

TEST_F(RunTest, StartReportNamesDirectoryProgramArgumentsAndModule) {
    struct Case {
        std::string arguments;
        std::string shown;
    } cases[] = {{"", ""}, {"out x", " \"out\" \"x\""}, {"\"out\" \"a b\"", " \"out\" \"a b\""}};
    for (const Case &c : cases) {
        messages_.clear();
        int32_t code = 0;
        // Message 149 carries the own directory, the program, an empty field, the arguments each
        // quoted behind a space (empty when none) and the module name.
        ASSERT_EQ(run(kChild, c.arguments, 30, 1, &code, 1, "AVMOD"), 0) << c.arguments;
        const Message *m = find(149);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->level, REPORT_INFO);
        EXPECT_EQ(m->code, 0);
        EXPECT_EQ(m->args,
                  (std::vector<std::string>{"/opt/dorvinax", kChild, "", c.shown, "AVMOD"}))
            << c.arguments;
    }
}

TEST_F(RunTest, HugeOutputOnBothStreamsIsReadWholeWithoutDeadlock) {
    const size_t total = 24u * 1024 * 1024 + 12345;
    int32_t code = 99;
    // A runner that read only after waiting would leave a child blocked on a full pipe. Every byte
    // must match pattern_byte, and no chunk may exceed 65535 bytes.
    ASSERT_EQ(run(kChild, "huge " + std::to_string(total), 120, 1, &code), 0);
    EXPECT_EQ(code, 0);
    std::string all = output(0);
    ASSERT_EQ(all.size(), total);
    for (size_t i = 0; i < total; ++i)
        if (all[i] != pattern_byte(i)) FAIL() << "first difference at " << i;
    for (const std::string &chunk : chunks(0)) EXPECT_LE(chunk.size(), 65535u);
}

TEST_F(RunTest, TheOutcomeKeepsTheNewestOutputOnly) {
    const size_t total = 3u * 1024 * 1024;
    int32_t code = 0;
    ASSERT_EQ(run(kChild, "huge " + std::to_string(total) + " out \\nTAIL-MARK\\r\\n exit 4", 120,
                  1, &code),
              0);
    EXPECT_EQ(code, 4);
    const std::string kept(dstr_cstr(outcome_.output), dstr_length(outcome_.output));
    // outcome_.output keeps at most EXTPROG_OUTPUT_KEEP bytes from the end, trailing CR LF
    // removed, so it ends in "\nTAIL-MARK".
    EXPECT_LE(kept.size(), EXTPROG_OUTPUT_KEEP);
    EXPECT_GT(kept.size(), EXTPROG_OUTPUT_KEEP - 100);
    ASSERT_GE(kept.size(), 10u);
    EXPECT_EQ(kept.substr(kept.size() - 10), "\nTAIL-MARK");
    // The kept bytes are the end of what the child wrote.
    size_t offset = total - (kept.size() - 10);
    // The kept bytes before the last 10 are the huge output's tail, so the first one is
    // pattern_byte at total minus their count; 1000 kept bytes give offset 3145728 - 990.
    EXPECT_EQ(kept[0], pattern_byte(offset));
}

// Where the limit cuts the kept output in a character, the whole character
// goes: the text begins on one.
TEST_F(RunTest, TheKeptOutputBeginsOnACharacter) {
    int32_t code = 0;
    // 400000 copies of a three-byte sequence, then "x": trimmed to begin on a whole sequence, the
    // kept text is n copies plus "x", so its length is 1 modulo 3.
    ASSERT_EQ(run(kChild, "repeat 400000 \\xe2\\x82\\xac out x", 120, 1, &code), 0);
    const std::string kept(dstr_cstr(outcome_.output), dstr_length(outcome_.output));
    ASSERT_GT(kept.size(), 3u);
    EXPECT_LE(kept.size(), EXTPROG_OUTPUT_KEEP);
    EXPECT_EQ(kept.substr(0, 3), "\xe2\x82\xac");
    EXPECT_EQ(kept.size() % 3, 1u);
}

// Each piece handed on ends on a character: a sequence a read cut off waits
// for its rest, and what is left of one when the program ends goes as it is.
TEST_F(RunTest, APieceNeverEndsInsideACharacter) {
    // In the last case 0xff goes out with "a" at once, and 0xe2 arrives in the same write as "b",
    // so nothing waits.
    struct Case {
        const char *name;
        std::string arguments;
        std::vector<std::string> pieces;
    } cases[] = {
        {"split by a pause", "out a\\xe2 sleep 300 out \\x82\\xac\\n", {"a", "\xe2\x82\xac\n"}},
        {"four bytes split after three",
         "out \\xf0\\x9f\\x98 sleep 300 out \\x80",
         {"\xf0\x9f\x98\x80"}},
        {"cut off at the end", "out a\\xe2\\x82", {"a", "\xe2\x82"}},
        {"bytes that are no text",
         "out a\\xff sleep 300 out \\xe2b",
         {"a\xff",
          "\xe2"
          "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Releases the previous case's outcome before run fills it again.
        extprog_outcome_release(&outcome_);
        int32_t code = 1;
        ASSERT_EQ(run(kChild, c.arguments, 30, 1, &code), 0);
        std::vector<std::string> normal = chunks(0);
        // Keeps only the last pieces.size() chunks; with fewer chunks nothing is dropped and the
        // sizes differ.
        normal.erase(normal.begin(), normal.end() - std::min(normal.size(), c.pieces.size()));
        EXPECT_EQ(normal, c.pieces);
        // Keeps the next case's chunks apart from this one's.
        clear_output();
    }
}

// The runner says how the program ended and judges nothing: its status, a
// signal included, is the caller's to weigh.
TEST_F(RunTest, HowTheProgramEndedIsTheCallersToJudge) {
    // A signal shows as code 128 plus its number with signal set, and exited is still true. Kept
    // output loses trailing CR LF but not a leading space, a line of only CR LF leaves it empty,
    // and capture 0 keeps none.
    struct Case {
        std::string name;
        std::string arguments;
        int capture;
        int32_t exit_code;
        int32_t signal;
        std::string output;
    } cases[] = {
        {"zero", "out fine exit 0", 1, 0, 0, "fine"},
        {"three with output", "out \" problem \\r\\n\" exit 3", 1, 3, 0, " problem"},
        {"three silent", "exit 3", 1, 3, 0, ""},
        {"only blanks printed", "out \\r\\n exit 3", 1, 3, 0, ""},
        {"three without capture", "out ignored exit 3", 0, 3, 0, ""},
        {"255", "exit 255", 1, 255, 0, ""},
        {"killed by a signal", "signal 9", 1, 128 + 9, 9, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        messages_.clear();
        int32_t code = 12345;
        EXPECT_EQ(run(kChild, c.arguments, 30, 1, &code, c.capture), 0);
        EXPECT_TRUE(outcome_.exited);
        EXPECT_EQ(code, c.exit_code);
        EXPECT_EQ(outcome_.signal, c.signal);
        EXPECT_EQ(std::string(dstr_cstr(outcome_.output), dstr_length(outcome_.output)), c.output);
        EXPECT_EQ(ids(), std::vector<int32_t>{149});
    }
}

TEST_F(RunTest, OverrunChildIsKilledAndReaped) {
    int32_t code = 12345;
    auto start = std::chrono::steady_clock::now();
    // With a one-second limit and termination, run returns kProgram after about a second, leaves
    // the code at its sentinel, and reports 153 with the limit as argument, then 154 and 156.
    ASSERT_EQ(run(kChild, "pid sleep 30000", 1, 1, &code), kProgram);
    double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(code, 12345);
    EXPECT_EQ(ids(), (std::vector<int32_t>{149, 153, 154, 156}));
    EXPECT_EQ(find(153)->args, std::vector<std::string>{"1"});
    EXPECT_EQ(find(153)->code, kProgram);
    // The helper prints "pid=" with its own id; reaped shows it was killed and waited for, not
    // left a zombie.
    pid_t pid = static_cast<pid_t>(std::stol(output_value("pid")));
    EXPECT_TRUE(reaped(pid));
}

// Ended by a signal and no longer running: a process whose parent is gone
// is only reaped by whoever adopted it, which may take a moment (or, under
// a minimal init, never), so a zombie counts as ended.
bool ended(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::string stat;
        if (!dvx_test::read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
        // The state letter follows the last ')' and a space; rfind is used since the command name
        // may itself contain ')'. A missing stat file means the process is gone. Polls 200 times,
        // 10 ms apart.
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(RunTest, OverrunEndsTheChildTogetherWithWhatItStarted) {
    int32_t code = 0;
    // The grandchild sleeps far longer than the limit and holds the output.
    ASSERT_EQ(run(kChild, "holder 60000 pid sleep 60000", 1, 1, &code), kProgram);
    EXPECT_EQ(ids(), (std::vector<int32_t>{149, 153, 154, 156}));
    std::string child = output_value("pid");
    std::string grandchild = output_value("holder");
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(grandchild.empty());
    EXPECT_TRUE(reaped(static_cast<pid_t>(std::stol(child))));
    pid_t held = static_cast<pid_t>(std::stol(grandchild));
    bool gone = ended(held);
    // A survivor is killed so it does not outlast the test.
    if (!gone) kill(held, SIGKILL);
    EXPECT_TRUE(gone) << "the grandchild " << grandchild << " outlived the time limit";
}

TEST_F(RunTest, ManyArgumentsReachTheChild) {
    std::string arguments;
    for (int i = 0; i < 40; ++i) arguments += " out a" + std::to_string(i);
    int32_t code = -5;
    // Forty "out" commands make 80 words after the program, all expected in order.
    ASSERT_EQ(run(kChild, arguments.substr(1) + " exit 0", 30, 1, &code), 0);
    EXPECT_EQ(code, 0);
    std::string want;
    for (int i = 0; i < 40; ++i) want += "a" + std::to_string(i);
    EXPECT_EQ(output(0), want);
}

TEST_F(RunTest, LimitCoversReadingAndWaitingTogether) {
    int32_t code = 0;
    auto start = std::chrono::steady_clock::now();
    // The child closes its output after 900 ms and sleeps on: the one-second limit counts from the
    // start, not again once output ends, so all is over in under 1.6 s.
    ASSERT_EQ(run(kChild, "pid sleep 900 close-out sleep 30000", 1, 1, &code), kProgram);
    double took = seconds_since(start);
    EXPECT_LT(took, 1.6);
    EXPECT_EQ(ids(), (std::vector<int32_t>{149, 153, 154, 156}));
    EXPECT_TRUE(reaped(static_cast<pid_t>(std::stol(output_value("pid")))));
}

TEST_F(RunTest, OverrunWithoutTerminationLeavesTheChildAndReapsItLater) {
    int32_t code = 0;
    // terminate 0: only 149 and 153 are reported; the child runs on, counts as detached, and is
    // reaped once killed.
    ASSERT_EQ(run(kChild, "pid sleep 30000", 1, 0, &code), kProgram);
    EXPECT_EQ(ids(), (std::vector<int32_t>{149, 153}));
    pid_t pid = static_cast<pid_t>(std::stol(output_value("pid")));
    EXPECT_FALSE(reaped(pid));
    EXPECT_EQ(extprog_reap_detached(), 1u);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(wait_for_no_detached(5));
    EXPECT_TRUE(reaped(pid));
}

TEST_F(RunTest, NoLimitWaitsAsLongAsTheChildRuns) {
    int32_t code = 0;
    auto start = std::chrono::steady_clock::now();
    // EXTPROG_NO_LIMIT waits past the 1.2 s sleep for the exit code and the late output.
    ASSERT_EQ(run(kChild, "sleep 1200 out late exit 2", EXTPROG_NO_LIMIT, 1, &code), 0);
    EXPECT_GE(seconds_since(start), 1.1);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(output(0), "late");
}

TEST_F(RunTest, ZeroLimitStartsWithoutCaptureOrWaitingAndReapsLater) {
    std::string marker = path("started");
    int32_t code = 12345;
    auto start = std::chrono::steady_clock::now();
    // EXTPROG_NO_WAIT returns almost at once, with no code and no capture; the marker shows the
    // child still ran, and the detached list empties once it is reaped.
    ASSERT_EQ(
        run(kChild, "out unseen sleep 300 touch " + marker + " exit 7", EXTPROG_NO_WAIT, 1, &code),
        0);
    EXPECT_LT(seconds_since(start), 0.25);
    EXPECT_EQ(code, 12345);
    EXPECT_EQ(ids(), std::vector<int32_t>{149});
    while (!std::filesystem::exists(marker) && seconds_since(start) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(wait_for_no_detached(5));
    EXPECT_TRUE(chunks(0).empty());
}

TEST_F(RunTest, ProgramThatCannotStart) {
    make_dir("a_directory");
    write_file("not_executable", "#!/bin/sh\nexit 0\n");
    struct Case {
        std::string program;
        int error;
    } cases[] = {
        {path("missing_program"), ENOENT},
        {path("a_directory"), EACCES},
        {path("not_executable"), EACCES},
        {path("not_executable") + "/below", ENOTDIR},
    };
    // Each failure returns kProgram, leaves the code untouched and reports 151 with the errno as
    // code and the program, an empty field, the quoted arguments and the strerror text as
    // arguments; a path below a file gives ENOTDIR.
    for (const Case &c : cases) {
        messages_.clear();
        int32_t code = 12345;
        EXPECT_EQ(run(c.program, "--x=1", 30, 1, &code), kProgram) << c.program;
        EXPECT_EQ(code, 12345);
        ASSERT_EQ(ids(), (std::vector<int32_t>{149, 151})) << c.program;
        const Message *m = find(151);
        EXPECT_EQ(m->level, REPORT_ERROR);
        EXPECT_EQ(m->code, c.error) << c.program;
        EXPECT_EQ(m->args,
                  (std::vector<std::string>{c.program, "", " \"--x=1\"", std::strerror(c.error)}));
    }
    // No child was started, so nothing is left to reap.
    EXPECT_EQ(extprog_reap_detached(), 0u);
}

TEST_F(RunTest, WithoutASessionNothingIsReportedButTheRunWorks) {
    dvx_test::Str empty;
    const char *argv[] = {kChild.c_str(), "out", "quiet", "exit", "5", nullptr};
    ExtProgOptions options{};
    // Options are built directly: empty strings for directory and module, an argv ending in null.
    // A null session reports nothing, and a null outcome is accepted too.
    options.own_dir = empty.get();
    options.module_name = empty.get();
    options.argv = argv;
    options.time_limit = 30;
    options.terminate_on_timeout = true;
    options.capture = true;
    ExtProgOutcome outcome{};
    EXPECT_EQ(extprog_run(nullptr, &options, &outcome), 0);
    EXPECT_EQ(outcome.code, 5);
    EXPECT_EQ(std::string(dstr_cstr(outcome.output)), "quiet");
    extprog_outcome_release(&outcome);
    EXPECT_EQ(extprog_run(nullptr, &options, nullptr), 0);
}

TEST_F(RunTest, PipeIsNeverInherited) {
    int r = 77;
    int w = 78;
    ASSERT_EQ(extprog_create_pipe(&session_, &r, &w), 0);
    // Both ends sit above the standard streams and are close-on-exec, so an exec'd child does not
    // inherit them.
    EXPECT_GT(r, 2);
    EXPECT_GT(w, 2);
    EXPECT_NE(fcntl(r, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(w, F_GETFD) & FD_CLOEXEC, 0);
    close(r);
    close(w);
}

}  // namespace
}  // namespace extprog_test
