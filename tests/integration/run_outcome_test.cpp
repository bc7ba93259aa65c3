// One outcome per run, with the real program: whatever call of the first
// updater an interrupt lands on between the commit of an update (the lock
// file's update once the last module program ended, the flush, the
// journal's removal, the module cache, the master copy, the old backups)
// and the line that tells the outcome, the exit status, the console and the
// log's last line say the same; and the log says when the interrupt came.
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/recorded_run_support.h"
#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::Call;
using dvx_run::RecordedRunFixture;
using dvx_run::shown;
namespace fs = std::filesystem;

constexpr const char kAnnounced[] = "Interrupted: the update is being stopped.";
constexpr const char kSuccess[] = "The update finished successfully.";
constexpr const char kInterruptedComplete[] =
    "The update was interrupted after it had installed everything";

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

class RunOutcomeTest : public RecordedRunFixture {
   protected:
    std::string last_log_line() const {
        std::vector<std::string> lines = lines_of(log_text());
        return lines.empty() ? std::string() : lines.back();
    }
};

TEST_F(RunOutcomeTest, InterruptBetweenTheCommitAndTheOutcomeLineGivesOneOutcome) {
    install_release_1();
    snapshot();
    // Each run below starts without a log, as this one: its calls are the
    // same, in the same order.
    fs::remove(log());
    std::vector<Call> calls = recorded_update();
    const std::string log_path = log().string();
    const std::string journal =
        (root_ / "work" / "dorvinax_backup" / "dorvinax_journal.txt").string();
    const std::string lock = (install_ / "dorvinax.lock").string();
    // The journal's removal by the first updater; the last change it made
    // to the lock file before that (the record of its last module program
    // taken out once that program ended: the commit's first step, after
    // which no program output can shift the count of calls); and its last
    // line in the log: the outcome.
    long removal = 0, before = 0, outcome = 0;
    for (const Call &c : calls) {
        if (c.role != 'P') continue;
        if (c.call == "unlink" && c.path == journal) removal = c.n;
        if ((c.call == "write" || c.call == "ftruncate") && c.path == lock && removal == 0)
            before = c.n;
        if (c.call == "write" && c.path == log_path) outcome = c.n;
    }
    ASSERT_GT(removal, 0) << "the first updater never removed the journal";
    ASSERT_GT(outcome, removal) << "no log line after the journal's removal";
    long last = 0;
    for (const Call &c : calls)
        if (c.role == 'P') last = c.n;
    RecordProperty("points", std::to_string(last - before));
    // Every kill below counts from the first call after that change, the
    // how-many-th of its kind: how many calls come before it may differ
    // from run to run (how many blocks a download took, say), those after
    // it not.
    const Call *first = nullptr;
    for (const Call &c : calls)
        if (c.role == 'P' && c.n == before + 1) first = &c;
    ASSERT_NE(first, nullptr);
    const std::string anchor = first->call + " " + first->path;
    long anchor_nth = 0;
    for (const Call &c : calls)
        if (c.role == 'P' && c.n <= first->n && c.call == first->call && c.path == first->path)
            ++anchor_nth;
    // The call at the given place from there (1: the anchor itself).
    auto at_offset = [&](const std::vector<Call> &run_calls, long offset) -> const Call * {
        long nth = 0, start = -1;
        for (const Call &c : run_calls) {
            if (c.role != 'P') continue;
            if (start < 0 && c.call == first->call && c.path == first->path && ++nth == anchor_nth)
                start = c.n;
            if (start >= 0 && c.n == start + offset - 1) return &c;
        }
        return nullptr;
    };

    for (long n = before + 1; n <= last; ++n) {
        const Call *expected = at_offset(calls, n - before);
        ASSERT_NE(expected, nullptr);
        SCOPED_TRACE("SIGTERM before " + shown(*expected));
        restore_snapshot();
        fs::remove(log());
        const fs::path record = root_ / "killed_calls.txt";
        fs::remove(record);
        const int status = run(preload({{"DVX_SHIM_KILL_FROM", anchor},
                                        {"DVX_SHIM_KILL_FROM_NTH", std::to_string(anchor_nth)},
                                        {"DVX_SHIM_KILL_AT", std::to_string(n - before)},
                                        {"DVX_SHIM_KILL_SIGNAL", std::to_string(SIGTERM)},
                                        {"DVX_SHIM_RECORD", record.string()}}));
        // The signal came at the call the recording named.
        const std::vector<Call> killed_calls = dvx_run::read_calls(record);
        const Call *hit = at_offset(killed_calls, n - before);
        ASSERT_NE(hit, nullptr) << "the run never reached the point";
        ASSERT_TRUE(hit->call == expected->call && hit->path == expected->path)
            << "the signal came at " << shown(*hit) << ", not where the recording had it";
        const std::string console = out();
        const std::string text = log_text();
        // The update was complete at every one of these points.
        EXPECT_TRUE(exactly(2)) << console;
        if (n < outcome) {
            // The interrupt came first: announced, the run fails, and the
            // log ends saying so, with the installation's state.
            EXPECT_EQ(status, 255) << console;
            EXPECT_TRUE(contains(console, kAnnounced)) << console;
            EXPECT_TRUE(contains(console, kInterruptedComplete)) << console;
            EXPECT_FALSE(contains(console, kSuccess)) << console;
            EXPECT_TRUE(contains(last_log_line(), kInterruptedComplete)) << text;
            EXPECT_TRUE(contains(text, kAnnounced)) << "the log never mentions the interrupt\n"
                                                    << text;
            EXPECT_FALSE(contains(text, kSuccess)) << text;
            // The next run checks the installation again and finds it current.
            EXPECT_EQ(run(), 1) << out();
            EXPECT_TRUE(exactly(2));
        } else {
            // The outcome was settled first: it stands.
            EXPECT_EQ(status, 0) << console;
            EXPECT_FALSE(contains(console, kAnnounced)) << console;
            EXPECT_TRUE(contains(console, kSuccess)) << console;
            EXPECT_TRUE(contains(last_log_line(), kSuccess)) << text;
        }
    }
}

// A run with self-update switched off that finds nothing to install: an
// interrupt at any of its calls never makes it say that it installed
// everything.
TEST_F(RunOutcomeTest, AnInterruptedRunThatInstalledNothingNeverSaysItDid) {
    install_release_1();
    extra_options_ += "no-selfupdate\n";
    write_config(1);
    snapshot();
    fs::remove(log());
    const fs::path record = root_ / "calls.txt";
    fs::remove(record);
    const int plain = run(preload({{"DVX_SHIM_RECORD", record.string()}}));
    ASSERT_TRUE(plain == 0 || plain == 1) << out();
    long last = 0;
    for (const Call &c : dvx_run::read_calls(record))
        if (c.role == 'P') last = c.n;
    ASSERT_GT(last, 0);
    for (long n = 1; n <= last; ++n) {
        SCOPED_TRACE("SIGTERM before call " + std::to_string(n));
        restore_snapshot();
        fs::remove(log());
        const int status = run(preload({{"DVX_SHIM_KILL_AT", std::to_string(n)},
                                        {"DVX_SHIM_KILL_SIGNAL", std::to_string(SIGTERM)}}));
        EXPECT_FALSE(contains(out(), kInterruptedComplete)) << status << "\n" << out();
        EXPECT_FALSE(contains(log_text(), kInterruptedComplete)) << log_text();
        EXPECT_TRUE(exactly(1)) << out();
    }
}

}  // namespace
