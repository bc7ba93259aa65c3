// The real updater on a disk image that comes back under another device
// number after a killed install, as loop, NVMe and device-mapper minors do
// when the probe order changes at boot and btrfs does at every mount: the
// next plain run recognises its own backups and repairs the installation,
// on a file system that names itself by its UUID (ext4) and on one that
// names itself by its device (xfs).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/update_run_support.h"

namespace {

using dvx_run::UpdateRunFixture;
namespace fs = std::filesystem;

// Runs a system tool (looked up in PATH) and hands back what it printed on
// its standard output, without the last line end; empty when it failed.
std::string tool_output(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; rc == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class RemountRepairTest : public UpdateRunFixture {
   protected:
    void TearDown() override {
        unmount();
        for (const std::string &device : attached_) dvx_run::tool({"losetup", "-d", device});
        UpdateRunFixture::TearDown();
    }

    // The image on a free loop device; empty when none can be attached.
    std::string attach(const fs::path &image) {
        std::string device = tool_output({"losetup", "--find", "--show", image.string()});
        if (!device.empty()) attached_.push_back(device);
        return device;
    }

    void detach(const std::string &device) {
        EXPECT_EQ(dvx_run::tool({"losetup", "-d", device}), 0) << device;
        std::erase(attached_, device);
    }

    bool mount(const std::string &device) {
        if (dvx_run::tool({"mount", device, disk_.string()}) != 0) return false;
        mounted_ = true;
        return true;
    }

    // A killed run's children may still hold the disk for a moment.
    void unmount() {
        for (int i = 0; mounted_ && i < 50; ++i) {
            if (dvx_run::tool({"umount", disk_.string()}) == 0)
                mounted_ = false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_FALSE(mounted_) << disk_ << " stays mounted";
    }

    static dev_t device_of(const fs::path &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
    }

    fs::path disk_;
    bool mounted_ = false;
    std::vector<std::string> attached_;
};

// Where a run was killed, and on which file system.
struct Remount {
    const char *name;
    const char *file_system;    // ext4 names itself by its UUID; xfs by its device
    const char *crash_point;    // install: files replaced; backup: none yet
    bool installation_changed;  // the killed run left files to restore
};

class RemountRepairSteps : public RemountRepairTest,
                           public ::testing::WithParamInterface<Remount> {};

// A run killed in the middle of the first module's install, or after its
// first backup and before any file was replaced, on a disk image that the
// next boot attaches to another loop device: the journal's backups now lie
// on a device of another number (and, on xfs, a file system that names
// itself differently), and the next plain run still repairs the
// installation and brings release 2, said up to date after it.
TEST_P(RemountRepairSteps, KilledInstallIsRepairedWhenTheDiskComesBackUnderAnotherNumber) {
    const Remount &p = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to attach and mount a loop device";
    const fs::path image = root_ / "disk.img";
    disk_ = root_ / "disk";
    fs::create_directories(disk_);
    {
        std::ofstream(image.string()).close();
        // Room for the installation, its backups and a sanitizer build of
        // the program in each.
        fs::resize_file(image, 512u << 20);
    }
    const std::string mkfs = std::string("mkfs.") + p.file_system;
    if (dvx_run::tool(
            {mkfs, "-q", p.file_system == std::string("xfs") ? "-f" : "-F", image.string()}) != 0)
        GTEST_SKIP() << mkfs << " cannot make a " << p.file_system << " image here";
    const std::string first = attach(image);
    if (first.empty()) GTEST_SKIP() << "no loop device can be attached here (losetup failed)";
    if (!mount(first))
        GTEST_SKIP() << "a " << p.file_system << " image cannot be mounted from " << first
                     << " here";
    fs::copy(install_, disk_ / "install", fs::copy_options::recursive);
    install_ = disk_ / "install";
    backup_parent_ = disk_ / "work";
    fs::create_directories(backup_parent_);
    install_release_1();

    EXPECT_EQ(run({{"DORVINAX_TEST_CRASH_POINT", std::string(p.crash_point) + ":1"}}),
              128 + SIGKILL)
        << out();
    const fs::path journal = backup_parent_ / "dorvinax_backup" / "dorvinax_journal.txt";
    ASSERT_TRUE(fs::exists(journal)) << out();
    if (p.installation_changed)
        ASSERT_FALSE(exactly(1)) << "the killed run changed nothing that needs a restore";
    else
        ASSERT_TRUE(exactly(1)) << "the killed run replaced files before its install";
    const dev_t before = device_of(disk_);

    // The next boot: the same image, another loop device. It is attached
    // before the first one goes, so that it cannot be the same.
    unmount();
    const std::string second = attach(image);
    if (second.empty()) GTEST_SKIP() << "no second loop device can be attached here";
    detach(first);
    if (!dvx_run::loop_released(first))
        GTEST_SKIP() << first << " still holds the image after 30 s (a mount namespace of "
                     << "another test keeps the first mount): a second mount would run the "
                     << "same file system twice";
    ASSERT_TRUE(mount(second)) << second;
    ASSERT_NE(device_of(disk_), before) << "the disk came back under the same device number";
    ASSERT_TRUE(fs::exists(journal));

    fs::remove(root_ / "run.out");
    EXPECT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2)) << out();
    EXPECT_EQ(out().find("is not the file that the update made"), std::string::npos) << out();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(run(), 1) << out();
    EXPECT_TRUE(exactly(2));
}

INSTANTIATE_TEST_SUITE_P(Disks, RemountRepairSteps,
                         ::testing::Values(Remount{"Ext4MidInstall", "ext4", "install", true},
                                           Remount{"Ext4AfterABackup", "ext4", "backup", false},
                                           Remount{"XfsMidInstall", "xfs", "install", true},
                                           Remount{"XfsAfterABackup", "xfs", "backup", false}),
                         [](const ::testing::TestParamInfo<Remount> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
