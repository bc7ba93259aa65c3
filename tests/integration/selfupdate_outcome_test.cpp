// What a self-update run says and ends with, with the real program: a
// self-update that could not reach the running program is refused before
// anything is fetched, an interrupt before the new updater starts never
// starts it, a run that installed nothing does not end with 0, and only the
// updater that decides the run writes its outcome into the log.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/integration/http_run_support.h"
#include "tests/integration/recorded_run_support.h"
#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::Call;
using dvx_run::RecordedRunFixture;
using dvx_run::shown;
namespace fs = std::filesystem;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

constexpr const char kSuccess[] = "The update finished successfully.";
constexpr const char kStarted[] = "Updater version";

class OutsideProgramTest : public dvx_run::HttpRunFixture {};

// The README's layout: the program in a directory of its own, the product
// elsewhere. The updater's own module names the installation directory, so
// the new updater would land beside the product and never run: the run is
// refused before any module file is fetched, names the program, the place
// and the setting, and changes nothing. With that setting the module
// replaces the running program.
TEST_F(OutsideProgramTest, SelfUpdateThatCannotReachTheProgramIsRefusedBeforeAnyDownload) {
    install_release_1();
    const fs::path program_dir = root_ / "program";
    fs::create_directories(program_dir);
    fs::copy_file(install_ / "dorvinax_msg.dxr", program_dir / "dorvinax_msg.dxr");
    dvx_run::spit(program_dir / "dorvinax", updater_bytes(1));
    fs::permissions(program_dir / "dorvinax",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    serve_over_http(2);
    server_->clear_requests();

    fs::remove(root_ / "run.out");
    EXPECT_EQ(wait_for(start({}, program_dir)), 255);
    std::string out = dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(contains(out, (program_dir / "dorvinax").string())) << out;
    EXPECT_TRUE(contains(out, (install_ / "dorvinax").string())) << out;
    EXPECT_TRUE(contains(out, "module-install-path=SELFUPDATE=" + program_dir.string())) << out;
    EXPECT_FALSE(contains(out, kSuccess)) << out;
    for (const dvx_test::RecordedRequest &r : server_->requests()) {
        const bool module_file = r.target.size() > 3 &&
                                 r.target.compare(r.target.size() - 3, 3, ".gz") == 0 &&
                                 !contains(r.target, "product.info");
        EXPECT_FALSE(module_file) << "fetched " << r.target;
    }
    EXPECT_TRUE(exactly(1)) << out;
    EXPECT_EQ(dvx_run::slurp(program_dir / "dorvinax"), updater_bytes(1));

    set_option("module-install-path", "SELFUPDATE=" + program_dir.string());
    fs::remove(root_ / "run.out");
    EXPECT_EQ(wait_for(start({}, program_dir)), 0) << dvx_run::slurp(root_ / "run.out");
    EXPECT_EQ(dvx_run::slurp(program_dir / "dorvinax"), updater_bytes(2));
    EXPECT_EQ(dvx_run::slurp(install_ / "app" / "a.txt"), "app a, release 2\n");
    EXPECT_EQ(dvx_run::slurp(install_ / "data" / "d.txt"), "data d, release 2\n");
    // The new updater ran: it logged its start.
    EXPECT_EQ(count(log_text(), kStarted), 2u) << log_text();
}

class HandOverOutcomeTest : public RecordedRunFixture {};

// SIGTERM to the first updater at each call from the placing of the new
// updater's program to its start: the run is undone as any interrupted
// install, the new updater never starts, and nothing blames it.
TEST_F(HandOverOutcomeTest, InterruptBeforeTheRelaunchNeverStartsTheNewUpdater) {
    install_release_1();
    snapshot();
    std::vector<Call> calls = recorded_update();
    const std::string part = (install_ / "dorvinax").string() + ".dvx_part";
    // Every call of that stretch but the program's bytes, written in many
    // calls of which the first and the last stand for all.
    std::vector<Call> window;
    bool placing = false;
    for (size_t i = 0; i < calls.size() && calls[i].role != 'R'; ++i) {
        const Call &c = calls[i];
        placing = placing || c.path == part;
        const bool inner_write = c.call == "write" && i > 0 && calls[i - 1].call == "write" &&
                                 i + 1 < calls.size() && calls[i + 1].call == "write";
        if (placing && !inner_write) window.push_back(c);
    }
    ASSERT_GT(window.size(), 3u) << "the new updater's program was never placed";
    RecordProperty("points", std::to_string(window.size()));

    const fs::path record = root_ / "interrupted_calls.txt";
    for (const Call &point : window) {
        const std::string what = "SIGTERM before " + shown(point);
        SCOPED_TRACE(what);
        restore_snapshot();
        fs::remove(log());
        fs::remove(record);
        int status = run(preload({{"DVX_SHIM_KILL_AT", std::to_string(point.n)},
                                  {"DVX_SHIM_KILL_SIGNAL", std::to_string(SIGTERM)},
                                  {"DVX_SHIM_RECORD", record.string()}}));
        std::string out = dvx_run::slurp(root_ / "run.out");
        EXPECT_EQ(status, 255) << out;
        EXPECT_TRUE(contains(out, "Interrupted: the update is being stopped.")) << out;
        EXPECT_FALSE(contains(out, "new updater")) << out;
        EXPECT_FALSE(contains(log_text(), "new updater")) << log_text();
        EXPECT_EQ(count(log_text(), kStarted), 1u) << "a new updater was started\n" << log_text();
        for (const Call &c : dvx_run::read_calls(record))
            EXPECT_NE(c.role, 'R') << "the new updater ran: " << shown(c);
        EXPECT_TRUE(exactly(1)) << out;
        EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));
    }
    // The next plain run updates.
    EXPECT_EQ(run(), 0) << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(exactly(2));
}

// The exit statuses and texts of the runs that install nothing but the
// updater, or nothing at all, with and without selfupdate-same-rc. Release 2
// of the product is installed by a run with self-update switched off; the
// updater's own module is the only change left. Another such run installs
// nothing: 0 (1 with selfupdate-same-rc), saying so and why. A plain run
// that checks everything again replaces the updater, whose new program
// finds nothing more to do: its status (0, or 1 with selfupdate-same-rc)
// is the run's, and the run lists the updater's file.
TEST_F(HandOverOutcomeTest, StatusesOfRunsThatInstallNothingOrOnlyTheUpdater) {
    install_release_1();
    extra_options_ = "skip-selfupdate\n";
    write_config(2);
    ASSERT_EQ(run(), 0) << dvx_run::slurp(root_ / "run.out");
    ASSERT_EQ(dvx_run::slurp(install_ / "app" / "a.txt"), "app a, release 2\n");
    ASSERT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));
    snapshot();
    const struct {
        const char *name;
        bool self_update;  // false: skip-selfupdate
        bool same_rc;
        int status;
        const char *told;
        bool updater_replaced;
    } cases[] = {
        {"self-update off", false, false, 0, "Nothing was installed: self-update is switched off",
         false},
        {"self-update off, same rc", false, true, 1,
         "Nothing was installed: self-update is switched off", false},
        {"only the updater", true, false, 0, kSuccess, true},
        {"only the updater, same rc", true, true, 1,
         "the updater was replaced, and the new updater found nothing more to update", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restore_snapshot();
        extra_options_ = std::string(c.self_update ? "" : "skip-selfupdate\n") +
                         (c.same_rc ? "selfupdate-same-rc\n" : "");
        write_config(2);
        // The run checks everything again, whatever an earlier one recorded.
        fs::remove(root_ / "state" / "master.dat");
        fs::remove(log());
        EXPECT_EQ(run(), c.status) << out();
        EXPECT_TRUE(contains(out(), c.told)) << out();
        EXPECT_TRUE(contains(log_text(), c.told)) << log_text();
        EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(c.updater_replaced ? 2 : 1));
        if (c.updater_replaced) {
            EXPECT_TRUE(contains(out(), "Updated files:\r\ndorvinax\r\n")) << out();
            EXPECT_TRUE(exactly(2)) << out();
        } else {
            EXPECT_FALSE(contains(out(), kSuccess)) << out();
            EXPECT_FALSE(contains(out(), "Everything is up to date.")) << out();
        }
    }
}

// The POST of a module of the first updater fails after the new updater
// ended well: the log never says that the update finished; the new
// updater's last entry says that its part ended and that the first updater
// completes the run.
TEST_F(HandOverOutcomeTest, LogOfARelaunchWhoseLatePostFailsHoldsNoSuccess) {
    install_release_1();
    fs::remove(log());
    EXPECT_EQ(run({{"DVX_MODPROG_FAIL", "POST-APP"}}), 255);
    const std::string text = log_text();
    EXPECT_FALSE(contains(text, kSuccess)) << text;
    EXPECT_FALSE(contains(text, "Everything is up to date.")) << text;
    // The new updater's lines, and its last one.
    size_t started = text.find(kStarted);
    ASSERT_NE(started, std::string::npos);
    size_t second = text.find(kStarted, started + 1);
    ASSERT_NE(second, std::string::npos) << "the new updater never ran\n" << text;
    auto pid_of = [&](size_t at) {
        size_t line = text.rfind('\n', at);
        size_t open = text.find('[', line == std::string::npos ? 0 : line);
        return text.substr(open, text.find(']', open) - open + 1);
    };
    const std::string relaunched = pid_of(second);
    size_t last = text.rfind(relaunched);
    ASSERT_NE(last, std::string::npos);
    size_t end = text.find('\n', last);
    const std::string last_line = text.substr(last, end == std::string::npos ? end : end - last);
    EXPECT_TRUE(contains(last_line, "the updater that started it completes the run")) << text;

    // The next run: the success line once, the first updater's.
    fs::remove(log());
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(count(log_text(), kSuccess), 1u) << log_text();
}

}  // namespace
