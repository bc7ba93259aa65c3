// Runs that leave out, by the administrator's choice, a module that needs an
// update, with the real program: a run with update-modules-list, and one
// with skip-selfupdate while a genuine new updater is published. Neither
// marks the installation current (the local master copy, and the module
// cache, which in the "higher" module-update mode would otherwise keep a
// module out of the next comparison), so the next plain run checks
// everything again and installs what was left; the run after that is up to
// date. Each test runs in both module-update modes.
#include <string>

#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class PartialRunTest : public UpdateRunFixture, public ::testing::WithParamInterface<const char *> {
   protected:
    void SetUp() override {
        UpdateRunFixture::SetUp();
        mode_ = std::string("module-update-mode=") + GetParam() + "\n";
        extra_options_ = mode_;
    }

    // One run with option (a "name=value" line or a bare name) added to the
    // configuration of release 2, then plain runs.
    void run_with(const std::string &option) {
        extra_options_ = mode_ + option + "\n";
        write_config(2);
        fs::remove(root_ / "run.out");
        ASSERT_EQ(run(), 0) << out();
        extra_options_ = mode_;
        write_config(2);
    }

    std::string mode_;
};

TEST_P(PartialRunTest, ModulesLeftOutByTheListAreInstalledByTheNextPlainRun) {
    install_release_1();
    run_with("update-modules-list=APP");
    EXPECT_EQ(dvx_run::slurp(install_ / "app" / "a.txt"), "app a, release 2\n");
    EXPECT_EQ(dvx_run::slurp(install_ / "data" / "d.txt"), "data d, release 1\n");
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));

    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << out();
    EXPECT_FALSE(contains(out(), "Everything is up to date.")) << out();
    EXPECT_TRUE(exactly(2)) << out();
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 1) << out();
    EXPECT_TRUE(exactly(2));
}

TEST_P(PartialRunTest, UpdaterLeftOutBySkipSelfupdateIsInstalledByTheNextPlainRun) {
    install_release_1();
    run_with("skip-selfupdate");
    EXPECT_EQ(dvx_run::slurp(install_ / "app" / "a.txt"), "app a, release 2\n");
    EXPECT_EQ(dvx_run::slurp(install_ / "data" / "d.txt"), "data d, release 2\n");
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));

    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << out();
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(2)) << out();
    EXPECT_TRUE(exactly(2)) << out();
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 1) << out();
    EXPECT_TRUE(exactly(2));
}

// A plain run over a current installation, and a self-update, still mark it
// current: the next run is up to date at the master file, without comparing
// a single installed file.
TEST_P(PartialRunTest, CompleteRunsStillMarkTheInstallationCurrent) {
    install_release_1();
    fs::remove(root_ / "run.out");
    ASSERT_EQ(run(), 0) << out();
    ASSERT_TRUE(exactly(2));
    fs::remove(log());
    EXPECT_EQ(run(), 1) << out();
    EXPECT_FALSE(contains(log_text(), "The checksum of")) << log_text();
}

// A run with self-update switched off whose updater needs nothing (release
// 2 carries the installed updater) leaves out nothing that needs an
// update: it marks the installation current, and the next such run stops
// at the master file.
TEST_P(PartialRunTest, RunWithSelfUpdateOffOverACurrentUpdaterMarksTheInstallationCurrent) {
    new_updater_ = updater_bytes(1);
    publish(2);
    install_release_1();
    extra_options_ = mode_ + "skip-selfupdate\n";
    write_config(2);
    fs::remove(root_ / "run.out");
    ASSERT_EQ(run(), 0) << out();
    ASSERT_TRUE(exactly(2)) << out();
    fs::remove(log());
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(contains(out(), "Nothing was installed")) << out();
    EXPECT_FALSE(contains(log_text(), "The checksum of")) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Modes, PartialRunTest, ::testing::Values("equal_or_higher", "higher"));

}  // namespace
