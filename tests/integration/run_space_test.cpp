// The real program where sizes and space are tight: a FILESIZE that differs
// from the data bounds nothing, an up-to-date check runs on a temporary
// filesystem smaller than the payload reserve, and a payload bomb is still
// stopped by the free space.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/integration/update_run_support.h"

namespace {

namespace fs = std::filesystem;
using dvx_run::child;
using dvx_run::slurp;
using dvx_run::UpdateRunFixture;

// A tmpfs of the given size, mounted for the test's lifetime.
class SmallFilesystem {
   public:
    SmallFilesystem(const fs::path &at, const char *size) : at_(at) {
        fs::create_directories(at);
        const std::string options = std::string("size=") + size + ",mode=0755";
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFilesystem() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

   private:
    fs::path at_;
    bool mounted_ = false;
};

class RunSpaceTest : public UpdateRunFixture {
   protected:
    std::string out() const { return slurp(root_ / "run.out") + slurp(log()); }
    // Puts the temporary directory on a tmpfs of that size; empty where no
    // tmpfs can be mounted (the reason in *why).
    std::unique_ptr<SmallFilesystem> small_temp(const char *size, std::string *why) {
        if (geteuid() != 0) {
            *why = std::string("mounting a tmpfs of ") + size + " needs root";
            return nullptr;
        }
        auto small = std::make_unique<SmallFilesystem>(root_ / "small", size);
        if (!small->mounted()) {
            *why = "cannot mount a tmpfs here";
            return nullptr;
        }
        temp_dir_ = root_ / "small" / "work";
        return small;
    }
};

TEST_F(RunSpaceTest, FilesizeThatDiffersIsInstalled) {
    // FILESIZE 0 with the right checksums, then a stale one smaller than the data.
    extra_file_elements_ = child("FILESIZE", "0");
    publish(1);
    write_config(1);
    ASSERT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(1));
    extra_file_elements_ = child("FILESIZE", "3");
    publish(2);
    write_config(2);
    ASSERT_EQ(run(), 0) << out();
    EXPECT_TRUE(exactly(2));
}

TEST_F(RunSpaceTest, UpToDateCheckOnASmallTemporaryFilesystem) {
    install_release_1();
    std::string why;
    auto small = small_temp("6m", &why);
    if (!small) GTEST_SKIP() << why;
    write_config(1);
    EXPECT_EQ(run(), 1) << out();
    EXPECT_TRUE(exactly(1));
}

TEST_F(RunSpaceTest, PayloadBombStopsAtTheFreeSpace) {
    install_release_1();
    const dvx_run::Tree before = installed();
    // Valid gzip: 64 MiB that pack into a fraction of a MiB.
    data_extra_files_ = {{"bomb.bin", std::string(64u << 20, '\0')}};
    publish(2);
    std::string why;
    auto small = small_temp("24m", &why);
    if (!small) GTEST_SKIP() << why;
    write_config(2);
    const int status = run();
    EXPECT_NE(status, 0) << out();
    EXPECT_NE(status, 1) << out();
    EXPECT_EQ(installed(), before);
    EXPECT_NE(out().find("does not fit into the free disk space"), std::string::npos) << out();
}

}  // namespace
