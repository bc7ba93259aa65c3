// The download phase against real HTTP servers on 127.0.0.1: progress over
// a real transfer, fail-over after a damaged download, a failed request, a
// dropped connection and a rejected signature, and a cancellation in the
// middle of a body.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/download/download_support.h"

namespace {

using namespace download_test;

class DownloadPhaseHttp : public TwoHttpSourcesTest {
   protected:
    void SetUp() override {
        TwoHttpSourcesTest::SetUp();
        if (HasFatalFailure()) return;
        servers(one_->base() + "," + two_->base());
    }
    // The same information file on both servers.
    void publish_both(const std::string &body) {
        ASSERT_TRUE(one_->put("p.info.gz", info_gz(body)));
        ASSERT_TRUE(two_->put("p.info.gz", info_gz(body)));
    }
    static int count(const Source &s, const std::string &target) {
        int n = 0;
        for (const std::string &r : s.requested()) n += r == target ? 1 : 0;
        return n;
    }
};

TEST_F(DownloadPhaseHttp, FetchesWithProgressFromTheFirstServer) {
    Payload big = payload("big.bin", std::string(300000, 'q') + "tail");
    Payload small = payload("small.txt", "small");
    publish_both(dl_mod("APP", "app", dl_file(big) + dl_file(small)));
    ASSERT_TRUE(one_->put("app/big.bin.gz", big.packed));
    ASSERT_TRUE(one_->put("app/small.txt.gz", small.packed));
    ASSERT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(read_all(downloaded("app", "big.bin")), big.content);
    EXPECT_EQ(read_all(downloaded("app", "small.txt")), small.content);
    EXPECT_EQ(count(*one_, "/base/app/big.bin.gz"), 1);
    EXPECT_TRUE(two_->requested().empty() || count(*two_, "/base/app/big.bin.gz") == 0);
    uint64_t total = big.packed.size() + small.packed.size();
    EXPECT_EQ(progress().total_size, total);
    EXPECT_EQ(progress().total_bytes_done, total);
    EXPECT_EQ(progress().file_index, 2u);
    EXPECT_EQ(progress().file_count, 2u);
    // Blocks arrive one by one and the counters only grow.
    uint64_t last = 0;
    size_t blocks = 0;
    for (const ProgressSeen &p : g_host.progress) {
        if (p.which != 'p') continue;
        ++blocks;
        EXPECT_GE(p.total_done, last);
        EXPECT_GT(p.last_block, 0u);
        last = p.total_done;
    }
    EXPECT_GE(blocks, 2u);
    EXPECT_EQ(g_host.progress.front().url, one_->base() + "/app/big.bin.gz");
}

TEST_F(DownloadPhaseHttp, DamagedDownloadMovesToTheNextServer) {
    Payload a = payload("a.dat", "the good bytes");
    publish_both(dl_mod("APP", "app", dl_file(a)));
    std::string damaged = a.packed;
    damaged[damaged.size() / 2] ^= 0x21;
    ASSERT_TRUE(one_->put("app/a.dat.gz", damaged));
    ASSERT_TRUE(two_->put("app/a.dat.gz", a.packed));
    ASSERT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(read_all(downloaded("app", "a.dat")), a.content);
    EXPECT_EQ(count(*one_, "/base/app/a.dat.gz"), 1);
    EXPECT_EQ(count(*two_, "/base/app/a.dat.gz"), 1);
    EXPECT_EQ(ids(), (std::vector<int32_t>{30})) << trace();
    EXPECT_EQ(session_->server_rejected, 1);
}

TEST_F(DownloadPhaseHttp, FailedRequestsAreRetriedThenTheNextServerServes) {
    Payload a = payload("a.dat", "retry");
    settings_.s.retries = 1;
    settings_.s.retry_timeout = 2;
    publish_both(dl_mod("APP", "app", dl_file(a)));
    dvx_test::HttpRule missing;
    missing.status = 404;
    ASSERT_TRUE(one_->server()->set_rule("/base/app/a.dat.gz", missing));
    ASSERT_TRUE(two_->put("app/a.dat.gz", a.packed));
    ASSERT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(count(*one_, "/base/app/a.dat.gz"), 2);
    EXPECT_EQ(count(*two_, "/base/app/a.dat.gz"), 1);
    EXPECT_EQ(g_host.with_id(MSG_RETRY.id).size(), 1u) << trace();
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{2}));
}

TEST_F(DownloadPhaseHttp, DroppedConnectionGoesStraightToTheNextServer) {
    Payload a = payload("a.dat", "dropped");
    settings_.s.retries = 3;
    publish_both(dl_mod("APP", "app", dl_file(a)));
    dvx_test::HttpRule drop;
    drop.empty_reply = true;
    ASSERT_TRUE(one_->server()->set_rule("/base/app/a.dat.gz", drop));
    ASSERT_TRUE(two_->put("app/a.dat.gz", a.packed));
    ASSERT_EQ(check_and_download(), 0) << trace();
    // libcurl itself opens a fresh connection once when a reused one is
    // dropped; the session makes no retry of its own.
    EXPECT_LE(count(*one_, "/base/app/a.dat.gz"), 2);
    EXPECT_EQ(g_host.with_id(MSG_RETRY.id).size(), 0u) << trace();
    EXPECT_EQ(count(*two_, "/base/app/a.dat.gz"), 1);
    EXPECT_EQ(read_all(downloaded("app", "a.dat")), a.content);
}

TEST_F(DownloadPhaseHttp, RejectedSignatureTriesEveryServer) {
    settings_.s.signature_check = 1;
    // An executable without PE structure; the signer signs any file.
    ASSERT_TRUE(dvx_test::write_file(work_.file("plain.exe"),
                                     "\x7f"
                                     "ELF" +
                                         std::string(500, 'p')));
    ASSERT_TRUE(sign(work_.file("plain.exe"), work_.file("signed.exe")));
    Payload good = payload("tool.exe", read_all(work_.file("signed.exe")));
    Payload bad = payload("tool.exe", read_all(work_.file("plain.exe")));
    // Each server's information file describes what that server holds.
    ASSERT_TRUE(one_->put("p.info.gz", info_gz(dl_mod("APP", "app", dl_file(bad)))));
    ASSERT_TRUE(one_->put("app/tool.exe.gz", bad.packed));
    ASSERT_TRUE(two_->put("app/tool.exe.gz", bad.packed));
    ASSERT_EQ(check_and_download(), UPD_ERR_NO_SERVER) << trace();
    EXPECT_EQ(g_host.with_id(MSG_SIGNATURE_INVALID.id).size(), 2u) << trace();

    ASSERT_TRUE(one_->put("p.info.gz", info_gz(dl_mod("APP", "app", dl_file(good)))));
    ASSERT_TRUE(one_->put("app/tool.exe.gz", good.packed));
    ASSERT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(read_all(downloaded("app", "tool.exe")), good.content);
}

// Where the signature block's excluded area ends decides what an appended
// byte may hide: an area ending before the marker's end signs the rest, one
// reaching past the marker would leave appended bytes unchecked.
TEST_F(DownloadPhaseHttp, ExcludedAreaMayEndBeforeTheMarkerNeverPastIt) {
    settings_.s.signature_check = 1;
    ASSERT_TRUE(dvx_test::write_file(work_.file("plain.exe"),
                                     "\x7f"
                                     "ELF" +
                                         std::string(700, 'x')));
    ASSERT_TRUE(sign(work_.file("plain.exe"), work_.file("short.exe"), {"--signed-tail", "20"}));
    // 4 bytes appended behind the marker and an excluded area stretched over them.
    ASSERT_TRUE(sign(work_.file("plain.exe"), work_.file("past.exe"),
                     {"--trailing", "4", "--set", "excluded=" + std::to_string(326 + 16 + 4)}));
    Payload accepted = payload("tool.exe", read_all(work_.file("short.exe")));
    Payload refused = payload("tool.exe", read_all(work_.file("past.exe")));
    publish_both(dl_mod("APP", "app", dl_file(accepted)));
    ASSERT_TRUE(one_->put("app/tool.exe.gz", accepted.packed));
    ASSERT_EQ(check_and_download(), 0) << trace();
    EXPECT_EQ(g_host.with_id(MSG_SIGNATURE_INVALID.id).size(), 0u) << trace();
    EXPECT_EQ(read_all(downloaded("app", "tool.exe")), accepted.content);

    publish_both(dl_mod("APP", "app", dl_file(refused)));
    ASSERT_TRUE(one_->put("app/tool.exe.gz", refused.packed));
    ASSERT_TRUE(two_->put("app/tool.exe.gz", refused.packed));
    ASSERT_EQ(check_and_download(), UPD_ERR_NO_SERVER) << trace();
    EXPECT_EQ(g_host.with_id(MSG_SIGNATURE_INVALID.id).size(), 2u) << trace();
}

// Bytes that do not pack: the packed file trickles in many slices, so the
// transfer is still running at the second progress call even when a busy
// machine hands the client several slices at once.
std::string unpackable(size_t n) {
    std::string bytes(n, '\0');
    uint32_t x = 2463534242u;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

TEST_F(DownloadPhaseHttp, CancelDuringABody) {
    Payload a = payload("slow.bin", unpackable(4000));
    publish_both(dl_mod("APP", "app", dl_file(a)));
    ASSERT_TRUE(one_->put("app/slow.bin.gz", a.packed));
    dvx_test::HttpRule slow;
    slow.trickle_bytes = 64;
    slow.trickle_interval_ms = 20;
    ASSERT_TRUE(one_->server()->set_rule("/base/app/slow.bin.gz", slow));
    ASSERT_EQ(check_only(), 0) << trace();
    g_host.cancel_in = 'p';
    g_host.cancel_at = 2;
    EXPECT_EQ(upd_download(session_, &tree_), UPD_ERR_CANCELLED);
    EXPECT_EQ(g_host.with_id(MSG_CANCELLED.id).size(), 1u) << trace();
    EXPECT_EQ(count(*two_, "/base/app/slow.bin.gz"), 0);
}

}  // namespace
