// Asking the host during long work: the poll interval on a clock the test
// moves, and an unpack that asks its progress function with 0 bytes and
// stops, keeping nothing, when the answer is non-zero.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/unit/transfer/transfer_support.h"
#include "updater/updatelib/Decompressor.h"
#include "updater/updatelib/TransferLimits.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace xfer_test;

// A clock that moves only when the test says, or by a step at every reading.
struct TestClock {
    static inline int64_t now = 0;
    static inline int64_t step = 0;
    static int64_t read() {
        int64_t t = now;
        now += step;
        return t;
    }
};

class ClockScope {
   public:
    explicit ClockScope(int64_t step) {
        TestClock::now = 1000000;
        TestClock::step = step;
        previous_ = xfer_set_clock_fn(TestClock::read);
    }
    ~ClockScope() { xfer_set_clock_fn(previous_); }
    ClockScope(const ClockScope &) = delete;
    ClockScope &operator=(const ClockScope &) = delete;

   private:
    XferClockFn previous_;
};

TEST(PollInterval, DueOnceTheIntervalHasPassedSinceTheLastCall) {
    ClockScope clock(0);
    int64_t last = TestClock::now;
    EXPECT_FALSE(xfer_poll_due(&last));
    TestClock::now += XFER_POLL_INTERVAL_MS - 1;
    EXPECT_FALSE(xfer_poll_due(&last));
    TestClock::now += 1;
    EXPECT_TRUE(xfer_poll_due(&last));
    EXPECT_EQ(last, TestClock::now);
    // The interval counts again from the call that was due.
    EXPECT_FALSE(xfer_poll_due(&last));
    TestClock::now += 10 * XFER_POLL_INTERVAL_MS;
    EXPECT_TRUE(xfer_poll_due(&last));
}

class UnpackPollTest : public UnpackerTest {
   protected:
    void SetUp() override {
        UnpackerTest::SetUp();
        if (HasFatalFailure()) return;
        // Many blocks of unpacked data.
        content_ = pattern_data(4u << 20, 31);
        ASSERT_TRUE(dvx_test::write_file(dir_.file("f.bin.gz"), gzip_bytes(content_)));
    }
    int unpack() {
        Str s(dir_.file("f.bin.gz")), d(dir_.file("f.bin"));
        return xfer_unpack(unpacker_, s.s, d.s);
    }

    std::string content_;
    ProgressLog progress_;
};

TEST_F(UnpackPollTest, LongUnpackAsksWithZeroBytesAndStopsWhenTold) {
    // Every reading of the clock is a whole interval later.
    ClockScope clock(XFER_POLL_INTERVAL_MS);
    progress_.stop_at = 3;
    ASSERT_EQ(xfer_unpacker_set_progress(unpacker_, ProgressLog::fn, &progress_), 0);
    EXPECT_EQ(unpack(), UPD_ERR_CANCELLED);
    EXPECT_EQ(progress_.blocks, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"f.bin.gz"});
}

TEST_F(UnpackPollTest, AnswersOfZeroLetItFinishAndAQuickUnpackIsNotAsked) {
    {
        ClockScope clock(XFER_POLL_INTERVAL_MS);
        ASSERT_EQ(xfer_unpacker_set_progress(unpacker_, ProgressLog::fn, &progress_), 0);
        EXPECT_EQ(unpack(), 0);
        EXPECT_GE(progress_.blocks.size(), 2u);
    }
    // The unpacker made at the first unpack takes a later setting too; on a
    // clock that stands still nothing is due.
    ProgressLog quick;
    ClockScope clock(0);
    ASSERT_EQ(xfer_unpacker_set_progress(unpacker_, ProgressLog::fn, &quick), 0);
    EXPECT_EQ(unpack(), 0);
    EXPECT_TRUE(quick.blocks.empty());
    std::string got;
    ASSERT_TRUE(dvx_test::read_file(dir_.file("f.bin"), &got));
    EXPECT_EQ(got, content_);
    EXPECT_EQ(xfer_unpacker_set_progress(nullptr, nullptr, nullptr), UPD_ERR_ARGUMENT);
}

}  // namespace
