// The real updater with a preloaded library that counts its calls changing
// files: an update from release 1 to 2 with the updater's own module last
// and the "higher" module-update mode, killed before the N-th such call of
// the first updater or of the one it relaunches (sampled, and every call of
// the first updater after the new one ended). After every kill the program
// file is there, no run says "updated" or "up to date" over anything but
// release 2, two plain runs at most bring release 2, and no module is left
// with its PRE run and no POST. The
// same library records the calls of a whole update, whose order shows what
// a kill cannot: what is flushed before what.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/recorded_run_support.h"
#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::Call;
using dvx_run::read_calls;
using dvx_run::RecordedRunFixture;
using dvx_run::shown;
using dvx_run::Tree;
using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The fixture's source with the updater's own module last, and runs that
// compare only modules whose version rose.
class PreloadedRunTest : public RecordedRunFixture {
   protected:
    void SetUp() override {
        UpdateRunFixture::SetUp();
        if (HasFatalFailure()) return;
        selfupdate_last_ = true;
        publish(1);
        publish(2);
        extra_options_ = "module-update-mode=higher\n";
    }
};

struct Shard {
    char role;  // 'P': the first updater; 'R': the one it relaunches
    int index;
};

constexpr int kShards = 4;
// Kill points tried per updater unless DVX_KILL_POINTS_ALL asks for all.
constexpr long kSamples = 24;

void PrintTo(const Shard &s, std::ostream *out) {
    *out << s.role << s.index;
}

class KillPointTest : public PreloadedRunTest, public ::testing::WithParamInterface<Shard> {
   protected:
    // After a kill: plain runs until one reports success or up to date, at
    // most two; none may say so over anything but release 2.
    void repair_and_check(const std::string &what) {
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            ASSERT_TRUE(fs::exists(install_ / "dorvinax")) << what << ": the updater is missing";
            int status = run();
            SCOPED_TRACE(what + ", repair run " + std::to_string(i + 1) + " ended with " +
                         std::to_string(status));
            if (status == 0 || status == 1) {
                EXPECT_EQ(installed(), expected(2)) << dvx_run::slurp(root_ / "run.out");
                done = true;
            }
        }
        EXPECT_TRUE(done) << what << ": no run repaired the installation\n"
                          << dvx_run::slurp(root_ / "run.out");
        EXPECT_EQ(run(), 1) << what;
        EXPECT_TRUE(exactly(2)) << what;
    }
};

TEST_P(KillPointTest, EveryKillEndsInTheNewReleaseAndNoRunClaimsAMixedOne) {
    const Shard shard = GetParam();
    install_release_1();
    snapshot();
    std::vector<Call> calls = recorded_update();
    std::vector<Call> mine;
    for (const Call &c : calls)
        if (c.role == shard.role) mine.push_back(c);
    ASSERT_GT(mine.size(), 10u) << "the preloaded library saw too few calls";

    const long total = static_cast<long>(mine.size());
    RecordProperty("calls", std::to_string(total));
    const bool all = std::getenv("DVX_KILL_POINTS_ALL") != nullptr;
    const long step = all ? 1 : std::max(1L, total / kSamples);
    std::vector<long> points;
    for (long n = 1; n <= total; n += step) points.push_back(n);
    if (points.back() != total) points.push_back(total);
    // Every step of the first updater between the new updater's end and its
    // own: the POSTs of its modules, the journal's removal, the commit and
    // the old updater's backups, where a kill must neither lose the run nor
    // leave a module stopped.
    if (shard.role == 'P') {
        size_t last_relaunched = 0;
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].role == 'R') last_relaunched = i;
        for (size_t i = last_relaunched + 1; last_relaunched > 0 && i < calls.size(); ++i)
            if (calls[i].role == 'P') points.push_back(calls[i].n);
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
    }

    // The new updater's last journal line is the record of its end: killed
    // after it, the run ends with the new updater's own result.
    const std::string journal =
        (root_ / "work" / "dorvinax_backup" / "dorvinax_journal.txt").string();
    long finished_at = total + 1;
    for (const Call &c : mine)
        if (c.call == "write" && c.path == journal) finished_at = c.n;
    if (shard.role == 'R') {
        ASSERT_LT(finished_at, total) << "the new updater recorded no end";
    }
    const char *variable = shard.role == 'P' ? "DVX_SHIM_KILL_AT" : "DVX_SHIM_KILL_AT_RELAUNCHED";
    for (size_t i = static_cast<size_t>(shard.index); i < points.size(); i += kShards) {
        const long n = points[i];
        const std::string what = "killed before " + shown(mine[static_cast<size_t>(n - 1)]);
        SCOPED_TRACE(what);
        restore_snapshot();
        fs::remove(programs_log());
        ASSERT_TRUE(exactly(1));
        int status = run(preload({{variable, std::to_string(n)}}));
        EXPECT_TRUE(fs::exists(install_ / "dorvinax")) << what << ": the updater is missing";
        if (!fs::exists(install_ / "dorvinax")) continue;
        // A run may end well only over the new release.
        if (status == 0 || status == 1) {
            EXPECT_TRUE(exactly(2)) << what << ", the run ended with " << status << "\n"
                                    << dvx_run::slurp(root_ / "run.out");
        }
        if (shard.role == 'R') {
            EXPECT_EQ(status, n > finished_at ? 0 : 255) << what << "\n"
                                                         << dvx_run::slurp(root_ / "run.out");
        }
        repair_and_check(what);
        // Every module whose PRE ran got its POST after it.
        std::map<std::string, bool> stopped;
        for (const std::string &c : program_calls()) {
            if (c.rfind("PRE-", 0) == 0) stopped[c.substr(4)] = true;
            if (c.rfind("POST-", 0) == 0) stopped[c.substr(5)] = false;
        }
        for (const auto &[module, left] : stopped)
            EXPECT_FALSE(left) << what << ": module " << module << " left with PRE and no POST";
    }
}

std::vector<Shard> shards() {
    std::vector<Shard> out;
    for (char role : {'P', 'R'})
        for (int i = 0; i < kShards; ++i) out.push_back({role, i});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Calls, KillPointTest, ::testing::ValuesIn(shards()),
                         [](const ::testing::TestParamInfo<Shard> &info) {
                             return std::string(info.param.role == 'P' ? "Updater" : "NewUpdater") +
                                    std::to_string(info.param.index);
                         });

// What SIGKILL cannot show: the order of the flushes of a whole update.
TEST_F(PreloadedRunTest, FlushesComeBeforeWhatReliesOnThem) {
    install_release_1();
    std::vector<Call> calls = recorded_update();
    ASSERT_FALSE(calls.empty());
    const std::string install = install_.string() + "/";
    const std::string journal =
        (root_ / "work" / "dorvinax_backup" / "dorvinax_journal.txt").string();
    const std::string backups = (root_ / "work" / "dorvinax_backup" / "files").string() + "/";

    // Each file placed (or moved away) comes after the journal's records
    // were flushed; backups are links that leave the installed file alone.
    bool journal_dirty = false;
    size_t moves = 0;
    size_t links = 0;
    for (const Call &c : calls) {
        if (c.call == "write" && c.path == journal) journal_dirty = true;
        if ((c.call == "fsync" || c.call == "fdatasync") && c.path == journal)
            journal_dirty = false;
        if (c.call == "link" && starts_with(c.path, install) && starts_with(c.to, backups)) ++links;
        bool backup_move =
            c.call == "rename" && starts_with(c.path, install) && starts_with(c.to, backups);
        bool placement =
            c.call == "rename" && starts_with(c.to, install) && ends_with(c.path, ".dvx_part");
        if (backup_move || placement) {
            ++moves;
            EXPECT_FALSE(journal_dirty) << "journal records not flushed before " << shown(c);
        }
    }
    EXPECT_GE(moves, 5u);
    EXPECT_GT(links, 0u) << "no backup was made";

    // One flush of the installed files between the last change to them and
    // the journal's removal.
    size_t removal = calls.size();
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].call == "unlink" && calls[i].path == journal) removal = i;
    ASSERT_LT(removal, calls.size()) << "the journal was never removed";
    size_t last_change = 0;
    for (size_t i = 0; i < removal; ++i) {
        const Call &c = calls[i];
        if (c.call == "fsync" || c.call == "fdatasync" || c.call == "syncfs") continue;
        if ((starts_with(c.path, install) || starts_with(c.to, install)) &&
            !ends_with(c.path, "dorvinax.lock"))
            last_change = i;
    }
    bool flushed = false;
    for (size_t i = last_change + 1; i < removal; ++i)
        flushed = flushed || calls[i].call == "syncfs";
    EXPECT_TRUE(flushed) << "no syncfs between " << shown(calls[last_change]) << " and "
                         << shown(calls[removal]);

    // Every state file renamed into place has its directory flushed after.
    const std::string master = (root_ / "state" / "master.dat").string();
    const std::string cache = (root_ / "work" / "cache" / "module-").string();
    size_t state_renames = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call &c = calls[i];
        if (c.call != "rename" || (c.to != master && !starts_with(c.to, cache))) continue;
        ++state_renames;
        const std::string dir = fs::path(c.to).parent_path().string();
        bool dir_flushed = false;
        for (size_t j = i + 1; j < calls.size() && calls[j].role == c.role && !dir_flushed; ++j)
            dir_flushed = calls[j].call == "fsync" && calls[j].path == dir;
        EXPECT_TRUE(dir_flushed) << "no flush of " << dir << " after " << shown(c);
    }
    EXPECT_GE(state_renames, 2u) << "neither the master copy nor the cache was renamed into place";
}

}  // namespace
