// The hand-over between the updater and the new updater it starts, with the
// real program: the new program is on disk before it runs (the recorded
// calls, and power cuts on a real ext4 image).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/integration/recorded_run_support.h"
#include "tests/integration/update_run_support.h"
#include "tests/support/run_program.h"
#include "tests/support/servers.h"

namespace {

using dvx_run::Call;
using dvx_run::read_calls;
using dvx_run::RecordedRunFixture;
using dvx_run::shown;
using dvx_run::tool;
namespace fs = std::filesystem;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class HandOverTest : public RecordedRunFixture {};

// The new updater's program is flushed before its rename over the running
// one, and its directory after, all before the new updater starts: a power
// cut at any later moment finds it whole, whatever the file system delays.
TEST_F(HandOverTest, TheNewUpdaterIsOnDiskBeforeItRuns) {
    install_release_1();
    std::vector<Call> calls = recorded_update();
    const std::string program = (install_ / "dorvinax").string();
    const std::string part = program + ".dvx_part";
    size_t relaunch = calls.size();
    for (size_t i = 0; i < calls.size() && relaunch == calls.size(); ++i)
        if (calls[i].role == 'R') relaunch = i;
    ASSERT_LT(relaunch, calls.size()) << "no call of the new updater was recorded";

    size_t rename = relaunch;
    for (size_t i = 0; i < relaunch; ++i)
        if (calls[i].call == "rename" && calls[i].to == program) rename = i;
    ASSERT_LT(rename, relaunch) << "the new program was never renamed into place";
    EXPECT_EQ(calls[rename].path, part);

    // Flushed after its last write and before the rename.
    size_t last_write = 0;
    for (size_t i = 0; i < rename; ++i)
        if (calls[i].path == part && (calls[i].call == "write" || calls[i].call == "open"))
            last_write = i;
    bool file_flushed = false;
    for (size_t i = last_write + 1; i < rename; ++i)
        file_flushed =
            file_flushed ||
            ((calls[i].call == "fsync" || calls[i].call == "fdatasync") && calls[i].path == part);
    EXPECT_TRUE(file_flushed) << "no flush of " << part << " before " << shown(calls[rename]);

    // Its name flushed between the rename and the relaunch.
    bool name_flushed = false;
    for (size_t i = rename + 1; i < relaunch; ++i)
        name_flushed = name_flushed || (calls[i].call == "fsync" && calls[i].path == install_) ||
                       calls[i].call == "syncfs";
    EXPECT_TRUE(name_flushed) << "no flush of " << install_ << " between " << shown(calls[rename])
                              << " and the relaunch";
}

// A program that is validly signed but is no updater takes the new
// updater's place and exits 0 without a word: the run is a failed relaunch,
// ends 255 naming the program, and the old updater is back, byte for byte.
TEST_F(HandOverTest, ASignedProgramThatIsNoUpdaterIsAFailedRelaunch) {
    install_release_1();
    std::string signed_true = (root_ / "true.signed").string();
    ASSERT_EQ(dvx_test::run_signer({"sign", "/bin/true", signed_true}), 0);
    new_updater_ = dvx_run::slurp(signed_true);
    publish(2);
    // This run checks signatures: the new program passes.
    std::string conf = dvx_run::slurp(config());
    size_t at = conf.find("no-signature-check\n");
    ASSERT_NE(at, std::string::npos);
    conf.erase(at, std::strlen("no-signature-check\n"));
    dvx_run::spit(config(), conf);

    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 255) << dvx_run::slurp(root_ / "run.out");
    const std::string named = "The new updater " + (install_ / "dorvinax").string() +
                              " ended with exit status 0 without finishing its part";
    EXPECT_NE(log_text().find(named), std::string::npos) << log_text();
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));
    EXPECT_TRUE(exactly(1)) << dvx_run::slurp(root_ / "run.out");
    EXPECT_FALSE(fs::exists(root_ / "work" / "dorvinax_backup" / "dorvinax_journal.txt"));
}

// Whether every module whose PRE ran got its POST after it: no module is
// left stopped. The offending module in *which.
bool every_pre_has_its_post(const std::vector<std::string> &calls, std::string *which) {
    std::map<std::string, bool> stopped;
    for (const std::string &c : calls) {
        if (c.rfind("PRE-", 0) == 0) stopped[c.substr(4)] = true;
        if (c.rfind("POST-", 0) == 0) stopped[c.substr(5)] = false;
    }
    for (const auto &[module, left] : stopped)
        if (left) {
            *which = module;
            return false;
        }
    return true;
}

// The POST of a module the first updater installed fails after the new
// updater ended well: the run is rolled back like any failed POST (the new
// updater's modules with it, the old updater back), says why on the console
// and mails the failure; no module is left stopped.
TEST_F(HandOverTest, AFailingPostAfterTheRelaunchIsRolledBackReportedAndMailed) {
    dvx_test::TestSmtpServer smtp;
    std::string error;
    ASSERT_TRUE(smtp.start({}, &error)) << error;
    extra_options_ =
        "notify-when=2\nsmtp-server=127.0.0.1\nsmtp-port=" + std::to_string(smtp.port()) +
        "\nemail-to=admin@example.com\nemail-from=updater@example.com\n";
    install_release_1();
    ASSERT_TRUE(smtp.messages().empty()) << "a good run mailed although only failures should";

    fs::remove(root_ / "run.out");
    EXPECT_EQ(run({{"DVX_MODPROG_FAIL", "POST-APP"}}), 255);
    std::string out = dvx_run::slurp(root_ / "run.out");
    // The failure names the program, its module and its kind.
    const std::string failed = "The POST program " + (install_ / "dvx_modprog").string() +
                               " of module APP ended with exit code 7.";
    EXPECT_TRUE(contains(out, "Error: " + failed)) << out;
    EXPECT_FALSE(contains(out, "finished successfully")) << out;
    EXPECT_TRUE(contains(log_text(), failed)) << log_text();
    std::vector<dvx_test::ReceivedMail> mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1u) << out;
    EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"admin@example.com"});
    EXPECT_TRUE(exactly(1)) << out;
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(1));
    EXPECT_FALSE(fs::exists(root_ / "work" / "dorvinax_backup" / "dorvinax_journal.txt"));
    // The new updater's module was stopped and started again over its old
    // files, and so was every other one.
    std::vector<std::string> calls = program_calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"PRE-APP", "PRE-SELFUPDATE", "PRE-DATA", "POST-DATA",
                                               "POST-SELFUPDATE", "POST-APP", "UNPOST-DATA",
                                               "UNPOST-SELFUPDATE", "PRE-APP", "POST-DATA",
                                               "POST-SELFUPDATE", "POST-APP"}));
    std::string stopped;
    EXPECT_TRUE(every_pre_has_its_post(calls, &stopped)) << stopped;

    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(exactly(2));
}

// Kills of the first updater at each of its calls after the new updater
// ended well, and of the new updater at its last calls: a run that ends
// otherwise than 0 never printed the success report before (except when the
// kill came after that report was written out), the next plain runs bring
// release 2, and no module is left with its PRE run and no POST.
TEST_F(HandOverTest, KillsAfterTheRelaunchReturnsLeaveNoModuleStoppedAndClaimNothing) {
    install_release_1();
    snapshot();
    std::vector<Call> calls = recorded_update();
    size_t last_relaunched = 0;
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].role == 'R') last_relaunched = i;
    ASSERT_GT(last_relaunched, 0u);
    const std::string console = (root_ / "run.out").string();
    long reported_at = 0;  // the first updater's first write of its report
    std::vector<Call> points;
    for (size_t i = last_relaunched + 1; i < calls.size(); ++i) {
        points.push_back(calls[i]);
        if (reported_at == 0 && calls[i].call == "write" && calls[i].path == console)
            reported_at = calls[i].n;
    }
    ASSERT_GT(points.size(), 5u) << "too few calls after the new updater ended";
    // The new updater's last calls: its end record among them.
    std::vector<Call> relaunched;
    for (const Call &c : calls)
        if (c.role == 'R') relaunched.push_back(c);
    for (size_t i = relaunched.size() > 6 ? relaunched.size() - 6 : 0; i < relaunched.size(); ++i)
        points.push_back(relaunched[i]);

    for (const Call &point : points) {
        const std::string what = "killed before " + shown(point);
        SCOPED_TRACE(what);
        restore_snapshot();
        fs::remove(programs_log());
        int status =
            run(preload({{point.role == 'P' ? "DVX_SHIM_KILL_AT" : "DVX_SHIM_KILL_AT_RELAUNCHED",
                          std::to_string(point.n)}}));
        std::string out = dvx_run::slurp(root_ / "run.out");
        ASSERT_TRUE(fs::exists(install_ / "dorvinax")) << what << ": the updater is missing";
        const bool after_report = point.role == 'P' && reported_at != 0 && point.n > reported_at;
        if (status != 0 && !after_report) {
            EXPECT_FALSE(contains(out, "finished successfully"))
                << what << ": ended " << status << " after a success line\n"
                << out;
        }
        if (status == 0) {
            EXPECT_TRUE(exactly(2)) << what << "\n" << out;
        }
        bool done = status == 0;
        for (int i = 0; i < 2 && !done; ++i) {
            int repair = run();
            done = repair == 0 || repair == 1;
        }
        EXPECT_TRUE(done) << what << ": no run repaired the installation\n"
                          << dvx_run::slurp(root_ / "run.out");
        EXPECT_EQ(run(), 1) << what;
        EXPECT_TRUE(exactly(2)) << what;
        std::string stopped;
        EXPECT_TRUE(every_pre_has_its_post(program_calls(), &stopped))
            << what << ": module " << stopped << " was left with its PRE and no POST";
    }
}

// Only the first updater commits, and in this order: the journal goes, then
// the module cache and the local master copy are renamed into place, and
// only then the old updater's backup goes (the journal needed it for an
// undo). Killed at its end, after it recorded the end of its part, the new
// updater leaves the whole commit to the first one; killed just before that
// record, the run is undone and nothing is committed.
TEST_F(HandOverTest, OnlyTheFirstUpdaterCommitsJournalCacheMasterCopyThenBackups) {
    install_release_1();
    snapshot();
    std::vector<Call> calls = recorded_update();
    const fs::path backup_dir = root_ / "work" / "dorvinax_backup";
    const std::string journal = (backup_dir / "dorvinax_journal.txt").string();
    const std::string cache = (root_ / "work" / "cache").string() + "/module-";
    const std::string master = (root_ / "state" / "master.dat").string();
    const std::string old_updater =
        (backup_dir / "files").string() + (install_ / "dorvinax").string();

    auto first = [&](auto match) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (match(calls[i])) return i;
        return calls.size();
    };
    for (const Call &c : calls) {
        if (c.role != 'R') continue;
        EXPECT_FALSE(c.call == "unlink" && c.path == journal) << shown(c);
        EXPECT_FALSE(c.call == "rename" && (c.to.rfind(cache, 0) == 0 || c.to == master))
            << "the new updater committed: " << shown(c);
        EXPECT_FALSE(c.call == "unlink" && c.path == old_updater) << shown(c);
    }
    size_t journal_gone = first(
        [&](const Call &c) { return c.role == 'P' && c.call == "unlink" && c.path == journal; });
    size_t cache_in = first([&](const Call &c) {
        return c.role == 'P' && c.call == "rename" && c.to.rfind(cache, 0) == 0;
    });
    size_t master_in =
        first([&](const Call &c) { return c.role == 'P' && c.call == "rename" && c.to == master; });
    size_t backup_gone = first([&](const Call &c) {
        return c.role == 'P' && c.call == "unlink" && c.path == old_updater;
    });
    ASSERT_LT(backup_gone, calls.size()) << "the old updater's backup was never removed";
    EXPECT_LT(journal_gone, cache_in);
    EXPECT_LT(cache_in, master_in);
    EXPECT_LT(master_in, backup_gone);

    // The new updater's last call, and the write of its end record.
    std::vector<Call> relaunched;
    for (const Call &c : calls)
        if (c.role == 'R') relaunched.push_back(c);
    ASSERT_FALSE(relaunched.empty());
    long end_record = 0;
    for (const Call &c : relaunched)
        if (c.call == "write" && c.path == journal) end_record = c.n;
    ASSERT_GT(end_record, 0) << "the new updater recorded no end";
    struct Kill {
        long at;
        int status;
        int release;
    };
    for (const Kill &k : {Kill{relaunched.back().n, 0, 2}, Kill{end_record, 255, 1}}) {
        SCOPED_TRACE("the new updater killed before its call " + std::to_string(k.at));
        restore_snapshot();
        EXPECT_EQ(run(preload({{"DVX_SHIM_KILL_AT_RELAUNCHED", std::to_string(k.at)}})), k.status)
            << dvx_run::slurp(root_ / "run.out");
        EXPECT_TRUE(exactly(k.release)) << dvx_run::slurp(root_ / "run.out");
        EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(k.release));
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_FALSE(fs::exists(old_updater));
        if (k.release == 2) {
            EXPECT_EQ(dvx_run::slurp(master), dvx_run::slurp(source(2) / "master.dat"));
            EXPECT_TRUE(fs::exists(cache + "app.info"));
            // Committed: the next run finds everything current.
            EXPECT_EQ(run(), 1);
        } else {
            EXPECT_NE(dvx_run::slurp(master), dvx_run::slurp(source(2) / "master.dat"));
        }
    }
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The report of a self-update is the first updater's, printed once, and
// names the files of the whole run, those the new updater installed too.
TEST_F(HandOverTest, TheFirstUpdaterReportsTheWholeRunOnce) {
    install_release_1();
    fs::remove(root_ / "run.out");
    ASSERT_EQ(run(), 0);
    std::string out = dvx_run::slurp(root_ / "run.out");
    EXPECT_EQ(count(out, "Updated files:"), 1u) << out;
    EXPECT_EQ(count(out, "The update finished successfully."), 1u) << out;
    for (const char *name : {"a.txt", "d.txt", "dorvinax"})
        EXPECT_EQ(count(out, std::string(name) + "\r\n"), 1u) << name << "\n" << out;
    // The last word in the log is the process's that started the run.
    std::string log = log_text();
    size_t report = log.rfind("The update finished successfully.");
    ASSERT_NE(report, std::string::npos);
    size_t line = log.rfind('\n', report);
    size_t started = log.find("Updater version");
    ASSERT_NE(started, std::string::npos);
    size_t first_line = log.rfind('\n', started);
    auto pid_of = [&](size_t from) {
        size_t open = log.find('[', from == std::string::npos ? 0 : from);
        return log.substr(open, log.find(']', open) - open);
    };
    EXPECT_EQ(pid_of(line), pid_of(first_line)) << log;
}

// The installation, its backups and its downloads on an ext4 image mounted
// with delayed allocation and no flush on a rename over a file
// (noauto_da_alloc) and a log committed every ten minutes (commit=600): only
// what the updater flushes is on disk. A power cut is the file system shut
// down without writing its log; mounting it again replays what was
// committed.
class PowerCutTest : public HandOverTest {
   protected:
    void SetUp() override {
        HandOverTest::SetUp();
        if (HasFatalFailure()) return;
        image_ = root_ / "ext4.img";
        disk_ = root_ / "disk";
        fs::create_directories(disk_);
        {
            std::ofstream(image_.string()).close();
            fs::resize_file(image_, 256u << 20);
        }
        if (tool({"mkfs.ext4", "-q", "-F", image_.string()}) != 0)
            GTEST_SKIP() << "mkfs.ext4 could not make an ext4 image here";
        if (!mount()) GTEST_SKIP() << "an ext4 image cannot be mounted on a loop device here";
        fs::path installed = disk_ / "install";
        fs::copy(install_, installed, fs::copy_options::recursive);
        install_ = installed;
        temp_dir_ = disk_ / "work";
        backup_parent_ = disk_ / "work";
        fs::create_directories(temp_dir_);
    }
    void TearDown() override {
        if (mounted_) tool({"umount", disk_.string()});
        HandOverTest::TearDown();
    }

    bool mount() {
        mounted_ = tool({"mount", "-o", "loop,noauto_da_alloc,commit=600", image_.string(),
                         disk_.string()}) == 0;
        return mounted_;
    }
    bool unmount() {
        const std::string loop = loop_device();
        for (int i = 0; i < 50 && mounted_; ++i) {
            if (tool({"umount", disk_.string()}) == 0) {
                mounted_ = false;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        // The file system as the cut left it, shut down, lives on in any
        // copy of the mount: mounting the image again would take it back.
        if (!mounted_ && !loop.empty()) dvx_run::loop_released(loop);
        return !mounted_;
    }
    // The loop device (loopN) the image is mounted from; empty if unknown.
    std::string loop_device() const {
        std::ifstream info("/proc/self/mountinfo");
        std::string line;
        while (std::getline(info, line)) {
            std::istringstream fields(line);
            std::string id, parent, numbers, root, point, field;
            fields >> id >> parent >> numbers >> root >> point;
            if (point != disk_.string()) continue;
            while (fields >> field && field != "-") {
            }
            std::string type, source;
            fields >> type >> source;
            if (source.rfind("/dev/loop", 0) == 0) return source.substr(5);
        }
        return {};
    }
    // Everything written so far on the image reaches it.
    void flush() {
        int fd = open(disk_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        syncfs(fd);
        close(fd);
    }

    fs::path image_, disk_;
    bool mounted_ = false;
};

// Power cuts at calls sampled from the renaming of the new updater over the
// running one to the end of the run, in both updaters: after each, the
// updater's program is the old one or the new one, whole, never an empty or
// partial file that could not even undo the journal.
TEST_F(PowerCutTest, TheUpdatersProgramIsWholeAfterEveryCut) {
    install_release_1();
    fs::path snap = root_ / "snap";
    fs::create_directories(snap);
    for (const char *d : {"install", "work"})
        fs::copy(disk_ / d, snap / d, fs::copy_options::recursive);
    fs::copy(root_ / "state", snap / "state", fs::copy_options::recursive);
    flush();
    std::vector<Call> calls = recorded_update();
    const std::string program = (install_ / "dorvinax").string();
    long renamed_at = 0;
    std::vector<Call> window;
    for (const Call &c : calls) {
        if (c.role == 'P' && c.call == "rename" && c.to == program && renamed_at == 0)
            renamed_at = c.n;
        if (renamed_at != 0 && (c.role == 'R' || c.n >= renamed_at)) window.push_back(c);
    }
    ASSERT_GT(renamed_at, 0) << "the new updater was never renamed into place";
    ASSERT_GT(window.size(), 10u);
    constexpr size_t kCuts = 24;
    const size_t step = std::max<size_t>(1, window.size() / kCuts);
    std::vector<Call> cuts;
    // The first calls after the rename come all: until a flush, nothing of
    // the new file needs to be on disk, and the first flush is the moment
    // that shows whether it is.
    for (size_t i = 0; i < window.size(); ++i)
        if (i < 8 || i % step == 0) cuts.push_back(window[i]);

    for (const Call &cut : cuts) {
        const std::string what = "power cut before " + shown(cut);
        SCOPED_TRACE(what);
        for (const char *d : {"install", "work"}) {
            fs::remove_all(disk_ / d);
            fs::copy(snap / d, disk_ / d, fs::copy_options::recursive);
        }
        fs::remove_all(root_ / "state");
        fs::copy(snap / "state", root_ / "state", fs::copy_options::recursive);
        flush();
        run(preload({{cut.role == 'P' ? "DVX_SHIM_CUT_AT" : "DVX_SHIM_CUT_AT_RELAUNCHED",
                      std::to_string(cut.n)},
                     {"DVX_SHIM_CUT_PATH", disk_.string()}}));
        ASSERT_TRUE(unmount()) << "the image stays busy";
        ASSERT_TRUE(mount()) << "the image cannot be mounted again";
        std::string bytes = dvx_run::slurp(program);
        EXPECT_TRUE(bytes == updater_bytes(1) || bytes == updater_bytes(2))
            << what << ": the updater's program is " << bytes.size() << " bytes, neither release";
    }
}

// The installation alone on a small tmpfs whose inodes run out, with the
// backups and downloads on disk (so that every backup is a copy and every
// restore needs a new inode there), and a POST of the new updater's module
// that fails: whatever the rollback can do, no "cannot be restored" is said
// over an installation that is back. A relaunched updater's restores can
// fail where its parent's then succeed (it holds the new program's inode
// while it runs): the verdict is the parent's.
TEST_F(HandOverTest, NoCannotBeRestoredOverAnInstallationThatIsBack) {
    fs::path small = root_ / "small";
    fs::create_directories(small);
    if (tool({"mount", "-t", "tmpfs", "-o", "size=256m,nr_inodes=4096", "tmpfs", small.string()}) !=
        0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    struct Unmount {
        fs::path dir;
        ~Unmount() { tool({"umount", dir.string()}); }
    } unmount{small};
    fs::path on_tmpfs = small / "install";
    fs::copy(install_, on_tmpfs, fs::copy_options::recursive);
    fs::path snap_install = root_ / "snap_install";
    install_ = on_tmpfs;
    install_release_1();
    fs::copy(install_, snap_install, fs::copy_options::recursive);
    fs::create_directories(root_ / "snap");
    for (const char *d : {"work", "state"})
        fs::copy(root_ / d, root_ / "snap" / d, fs::copy_options::recursive);

    int came_back = 0;
    bool short_of_inodes = false;
    for (int spare = 0; spare <= 20; ++spare) {
        SCOPED_TRACE(std::to_string(spare) + " inodes to spare");
        fs::remove_all(install_);
        tool({"mount", "-o", "remount,nr_inodes=4096", small.string()});
        fs::copy(snap_install, install_, fs::copy_options::recursive);
        for (const char *d : {"work", "state"}) {
            fs::remove_all(root_ / d);
            fs::copy(root_ / "snap" / d, root_ / d, fs::copy_options::recursive);
        }
        struct statvfs info {};
        ASSERT_EQ(statvfs(small.c_str(), &info), 0);
        unsigned long used = info.f_files - info.f_ffree;
        ASSERT_EQ(tool({"mount", "-o", "remount,nr_inodes=" + std::to_string(used + spare),
                        small.string()}),
                  0);
        fs::remove(root_ / "run.out");
        EXPECT_EQ(run({{"DVX_MODPROG_FAIL", "POST-DATA"}}), 255);
        std::string out = dvx_run::slurp(root_ / "run.out");
        bool back =
            installed() == expected(1) && dvx_run::slurp(install_ / "dorvinax") == updater_bytes(1);
        if (back) {
            ++came_back;
            EXPECT_FALSE(contains(out, "cannot be restored")) << out;
            EXPECT_FALSE(contains(out, "Cannot restore")) << out;
        } else {
            short_of_inodes = true;
        }
    }
    EXPECT_GT(came_back, 0) << "no rollback restored the installation";
    EXPECT_TRUE(short_of_inodes) << "the inodes never ran out";
}

// The new updater gets the first one's arguments as they were given, and
// its own options each as one argument: no character in the name of a
// directory, a double quote, a blank or a backslash, changes what it is
// started with. (Options turn a backslash into a separator; the program's
// own path, as the system names it, keeps one.)
struct OddPaths {
    const char *name;
    const char *temp_dir;     // below the test's root; "" for the usual one
    const char *program_dir;  // where the installation really is, reached through a
                              // link of root's; "" for no link
};

void PrintTo(const OddPaths &c, std::ostream *out) {
    *out << c.name;
}

class OddPathTest : public HandOverTest, public ::testing::WithParamInterface<OddPaths> {};

TEST_P(OddPathTest, ASelfUpdateWorksWhateverItsDirectoriesAreCalled) {
    const OddPaths &c = GetParam();
    if (*c.temp_dir != '\0') {
        temp_dir_ = root_ / c.temp_dir;
        fs::create_directories(temp_dir_);
    }
    if (*c.program_dir != '\0') {
        fs::rename(install_, root_ / c.program_dir);
        fs::create_directory_symlink(root_ / c.program_dir, install_);
    }
    install_release_1();
    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << dvx_run::slurp(root_ / "run.out");
    EXPECT_TRUE(exactly(2)) << dvx_run::slurp(root_ / "run.out");
    EXPECT_EQ(dvx_run::slurp(install_ / "dorvinax"), updater_bytes(2));
}

INSTANTIATE_TEST_SUITE_P(Names, OddPathTest,
                         ::testing::Values(OddPaths{"QuoteInTheTempDirectory", "dor\"q", ""},
                                           OddPaths{"BlankAndBackslashInTheProgramsDirectory", "",
                                                    "with blank\\and backslash"},
                                           OddPaths{"QuoteInTheProgramsDirectory", "", "dor\"q"}),
                         [](const ::testing::TestParamInfo<OddPaths> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
