// The session's bounds against real HTTP servers on 127.0.0.1: an endless
// master file, an oversized information file, information-file and payload
// gzip bombs and a payload larger than its ZIPSIZE are refused with the bound
// named, leave no file, and the next server serves when it can; FILESIZE
// bounds nothing.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/unit/download/download_support.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/TransferLimits.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

namespace fs = std::filesystem;
using namespace download_test;
using dvx_test::files_below;
using dvx_test::HttpRule;

// A session against one or two HTTP servers, as a run makes it.
class SessionBoundsTest : public TwoHttpSourcesTest {
   protected:
    void SetUp() override {
        TwoHttpSourcesTest::SetUp();
        if (HasFatalFailure()) return;
        servers(one_->base());
    }
    std::vector<Message> with_id(int32_t id) const { return g_host.with_id(id); }
    std::vector<std::string> temp_files() const { return files_below(work_.file("tmp")); }
};

TEST_F(SessionBoundsTest, EndlessMasterFileStopsAtTheCapAndLeavesNoFile) {
    settings_.s.skip_master_file = 0;
    settings_.set(&UpdateSettings::master_file, "master.dat");
    ASSERT_TRUE(one_->server()->set_rule("/base/master.dat", HttpRule::endless(256ll << 20)));
    EXPECT_EQ(check(), UPD_ERR_NO_SERVER) << trace();
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    auto refused = with_id(MSG_LIMIT_CAP.id);
    ASSERT_EQ(refused.size(), 1u) << trace();
    EXPECT_EQ(refused[0].args, (std::vector<std::string>{one_->base() + "/master.dat",
                                                         std::to_string(XFER_MASTER_FILE_CAP)}));
}

TEST_F(SessionBoundsTest, OversizedInformationFileIsRefusedAndTheNextServerServes) {
    std::string body = dl_mod("APP", "app", "");
    ASSERT_TRUE(two_->put("p.info.gz", info_gz(body)));
    ASSERT_TRUE(one_->server()->set_rule("/base/p.info.gz", HttpRule::endless(256ll << 20)));
    servers(one_->base() + "," + two_->base());
    EXPECT_EQ(check(), 0) << trace();
    auto refused = with_id(MSG_LIMIT_CAP.id);
    ASSERT_EQ(refused.size(), 1u) << trace();
    EXPECT_EQ(refused[0].args, (std::vector<std::string>{one_->base() + "/p.info.gz",
                                                         std::to_string(XFER_INFO_FILE_CAP)}));
    EXPECT_NE(find_module(tree_, "APP"), nullptr);
}

TEST_F(SessionBoundsTest, InformationFileBombStopsAtItsUnpackedCap) {
    // About 70 KB on the server that would unpack to 65 MiB.
    std::string bomb =
        xfer_test::gzip_bytes(std::string(XFER_INFO_UNPACKED_CAP + XFER_MIB, ' '), 9);
    ASSERT_LT(bomb.size(), XFER_INFO_FILE_CAP);
    ASSERT_TRUE(one_->put("p.info.gz", bomb));
    EXPECT_EQ(check(), UPD_ERR_NO_SERVER) << trace();
    // The small download stays as any failed one does; nothing unpacked does.
    EXPECT_EQ(temp_files(), std::vector<std::string>{"p.info.gz"});
    auto refused = with_id(MSG_LIMIT_CAP.id);
    ASSERT_EQ(refused.size(), 1u) << trace();
    EXPECT_EQ(refused[0].args, (std::vector<std::string>{work_.file("tmp/p.info"),
                                                         std::to_string(XFER_INFO_UNPACKED_CAP)}));
}

TEST_F(SessionBoundsTest, PayloadLargerThanItsZipsizeIsRefused) {
    Payload p = payload("x.bin", "the real content\n");
    std::string body = dl_mod("APP", "app", dl_file(p));
    ASSERT_TRUE(one_->put("p.info.gz", info_gz(body)));
    ASSERT_TRUE(two_->put("p.info.gz", info_gz(body)));
    // The first server adds to the packed file; the second serves it as it is.
    ASSERT_TRUE(one_->put("app/x.bin.gz", p.packed + std::string(4096, 'x')));
    ASSERT_TRUE(two_->put("app/x.bin.gz", p.packed));
    servers(one_->base() + "," + two_->base());
    ASSERT_EQ(check_and_download(), 0) << trace();
    auto refused = with_id(MSG_LIMIT_DECLARED.id);
    ASSERT_EQ(refused.size(), 1u) << trace();
    EXPECT_EQ(refused[0].args, (std::vector<std::string>{one_->base() + "/app/x.bin.gz",
                                                         std::to_string(p.packed.size())}));
    EXPECT_EQ(read_all(downloaded("app", "x.bin")), p.content);
}

// FILESIZE bounds nothing: a payload larger or smaller than it is kept as
// its checksums vouch for it.
TEST_F(SessionBoundsTest, FilesizeThatDiffersBoundsNothing) {
    Payload p = payload("x.bin", std::string(3u << 20, 'z') + "end");
    for (const char *declared : {"0", "1000", "99999999"}) {
        std::string body = dl_mod("APP", "app", dl_file(p, kBoth, child("FILESIZE", declared)));
        ASSERT_TRUE(one_->put("p.info.gz", info_gz(body)));
        ASSERT_TRUE(one_->put("app/x.bin.gz", p.packed));
        ASSERT_EQ(check_and_download(), 0) << declared << trace();
        EXPECT_EQ(read_all(downloaded("app", "x.bin")), p.content) << declared;
    }
}

// Free space less than the reserve still stops a payload bomb whose packed
// form and checksums are in order. Whose fault that is decides whether the
// next server is asked: the disk's when the FILESIZE the information file
// gives cannot fit (no other server can mend that), the server's when its
// data is larger than the FILESIZE it gave.
TEST_F(SessionBoundsTest, PayloadBombStopsAtTheFreeSpace) {
    static uint64_t free_bytes = XFER_FREE_SPACE_RESERVE + 2 * XFER_MIB;
    struct Restore {
        XferFreeSpaceFn previous;
        ~Restore() { xfer_set_free_space_fn(previous); }
    } restore{xfer_set_free_space_fn([](const char *, uint64_t *bytes) {
        *bytes = free_bytes;
        return 0;
    })};
    Payload p = payload("x.bin", std::string(16u << 20, 'z'));
    const struct {
        const char *filesize;
        int status;
        size_t servers_asked;
    } cases[] = {
        {"0", UPD_ERR_NO_SERVER, 2},
        {"16777216", UPD_ERR_DOWNLOAD_DIR, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filesize);
        g_host.messages.clear();
        std::string body = dl_mod("APP", "app", dl_file(p, kBoth, child("FILESIZE", c.filesize)));
        for (Source *source : {one_.get(), two_.get()}) {
            ASSERT_TRUE(source->put("p.info.gz", info_gz(body)));
            ASSERT_TRUE(source->put("app/x.bin.gz", p.packed));
        }
        servers(one_->base() + "," + two_->base());
        EXPECT_EQ(check_and_download(), c.status) << trace();
        EXPECT_EQ(read_all(downloaded("app", "x.bin")), "<missing>");
        auto refused = with_id(MSG_LIMIT_FREE_SPACE.id);
        ASSERT_EQ(refused.size(), c.servers_asked) << trace();
        EXPECT_EQ(refused[0].args, (std::vector<std::string>{
                                       downloaded("app", "x.bin"), std::to_string(2 * XFER_MIB),
                                       std::to_string(XFER_FREE_SPACE_RESERVE)}));
    }
}

}  // namespace
