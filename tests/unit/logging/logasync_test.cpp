// Tests of the asynchronous mode: the writer thread, waking it or not, the
// flush at destroy, and several threads logging into one target.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/logtarget.h"
#include "logging/logtarget_int.h"
#include "tests/unit/logging/log_test_util.h"
#include "tests/unit/logging/recorder.h"

namespace {

using logtest::new_recorder;
using logtest::PoolTest;
using logtest::Recorder;
using logtest::Str;
using logtest::Target;

// Waits (bounded) until the recorder has kept n lines.
bool wait_for_lines(const Recorder &r, int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (r.written.load() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Checks that lines "t:i" hold kLines lines of each of kThreads threads,
// each thread's in the order it logged them.
void expect_every_line_in_order(const std::vector<std::string> &lines, int threads, int per) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per));
    std::map<int, int> next;
    for (const std::string &line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d:%d", &t, &i), 2) << line;
        ASSERT_EQ(i, next[t]++) << line;
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per) << t;
}

class AsyncTest : public ::testing::TestWithParam<uint8_t> {
   protected:
    void TearDown() override {
        if (recorder_ != nullptr) recorder_->head.ops->destroy(&recorder_->head);
    }
    Recorder *make() {
        recorder_.reset(new_recorder());
        return recorder_.get();
    }
    std::unique_ptr<Recorder> recorder_;
};

TEST_P(AsyncTest, TheWriterThreadWritesEveryTextInOrder) {
    // Without no_signal each text wakes the writer; with it the writer finds
    // the texts by looking: either way they arrive without a destroy.
    Recorder *r = make();
    log_target_set_level(&r->head, LOG_LEVEL_INFO);
    ASSERT_EQ(log_target_start_async(&r->head, GetParam()), 0);
    EXPECT_EQ(r->head.async, 1);
    EXPECT_EQ(r->head.no_signal, GetParam());
    std::vector<std::string> expected;
    std::vector<int32_t> levels;
    for (int i = 0; i < 200; ++i) {
        int32_t level = LOG_LEVEL_DEBUG + i % 8;
        EXPECT_EQ(r->head.ops->logf(&r->head, 1, level, "line %d", i), 0);
        // Filtering still happens on the caller's side.
        if (level >= LOG_LEVEL_INFO) {
            expected.push_back("line " + std::to_string(i));
            levels.push_back(level);
        }
    }
    ASSERT_TRUE(wait_for_lines(*r, static_cast<int>(expected.size())))
        << r->written.load() << " of " << expected.size();
    EXPECT_EQ(logtest::texts(*r), expected);
    for (size_t i = 0; i < r->lines.size(); ++i) {
        EXPECT_EQ(r->lines[i].level, levels[i]) << i;
        EXPECT_NE(r->lines[i].thread, std::this_thread::get_id()) << i;
        EXPECT_EQ(r->lines[i].thread, r->lines[0].thread) << i;
    }
    r->head.ops->destroy(&r->head);
    EXPECT_EQ(r->lines.size(), expected.size());
    // The destroy took the target out of the mode and disabled it.
    EXPECT_EQ(r->head.enabled, 0);
    EXPECT_EQ(r->head.async, 0);
    EXPECT_EQ(r->head.thread, nullptr);
    EXPECT_EQ(r->head.queue, nullptr);
    EXPECT_EQ(r->head.mutex, nullptr);
    EXPECT_EQ(r->head.cond, nullptr);
    recorder_.reset();
}

TEST_P(AsyncTest, DestroyWaitsForEverythingQueued) {
    // The writer is held inside its first write while the rest is queued and
    // the destroy starts; it is let go only a moment later.
    Recorder *r = make();
    std::atomic<bool> gate{false};
    r->gate = &gate;
    ASSERT_EQ(log_target_start_async(&r->head, GetParam()), 0);
    r->head.ops->logf(&r->head, 1, LOG_LEVEL_INFO, "first");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (r->inside.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r->inside.load(), 1);
    for (int i = 0; i < 500; ++i) r->head.ops->logf(&r->head, 1, LOG_LEVEL_INFO, "%d", i);
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        gate = true;
    });
    r->head.ops->destroy(&r->head);
    opener.join();
    ASSERT_EQ(r->lines.size(), 501u);
    EXPECT_EQ(r->lines[0].text, "first");
    for (int i = 0; i < 500; ++i) EXPECT_EQ(r->lines[i + 1].text, std::to_string(i));
    recorder_.reset();
}

TEST_P(AsyncTest, SeveralThreadsLogAndOneWrites) {
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    Recorder *r = make();
    r->pause_us = 5;
    ASSERT_EQ(log_target_start_async(&r->head, GetParam()), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([r, t] {
            for (int i = 0; i < kLines; ++i) {
                r->head.ops->logf(&r->head, 1, LOG_LEVEL_INFO, "%d:%d", t, i);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    r->head.ops->destroy(&r->head);
    // The target behind the queue is not safe for threads; it never needed to be.
    EXPECT_EQ(r->overlaps.load(), 0);
    expect_every_line_in_order(logtest::texts(*r), kThreads, kLines);
    recorder_.reset();
}

// In signalling mode a text wakes the writer; it does not wait for the poll.
// Each text is logged just after the one before it was written, when the
// writer has started a fresh wait: a writer that only polled would take the
// rest of the interval every time, so even the quickest of five shows it.
TEST(AsyncMode, SignallingModeWakesTheWriterAtOnce) {
    std::unique_ptr<Recorder> holder(new_recorder());
    Recorder *r = holder.get();
    ASSERT_EQ(log_target_start_async(&r->head, 0), 0);
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(wait_for_lines(*r, i));
        // A moment for the writer to go back to waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = std::chrono::steady_clock::now();
        r->head.ops->logf(&r->head, 1, LOG_LEVEL_INFO, "line %d", i);
        while (r->written.load() < i + 1) std::this_thread::yield();
        quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(quickest, std::chrono::milliseconds(LOG_ASYNC_POLL_MS / 2));
    r->head.ops->destroy(&r->head);
}

INSTANTIATE_TEST_SUITE_P(Signal, AsyncTest, ::testing::Values(uint8_t{0}, uint8_t{1}),
                         [](const auto &info) {
                             return std::string(info.param != 0 ? "NoSignal" : "Signal");
                         });

TEST_F(PoolTest, SeveralThreadsIntoARotatingFile) {
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    Str p(path("a.log"));
    LogTarget *t = nullptr;
    ASSERT_EQ(log_file_new(&t, pool_, p.s, 4000, 9), 0);
    log_target_add_flags(t, LOG_KEEP_OPEN | LOG_CRLF);
    ASSERT_EQ(log_target_start_async(t, 0), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([t, i] {
            for (int n = 0; n < kLines; ++n) t->ops->logf(t, 1, LOG_LEVEL_INFO, "%d:%d", i, n);
        });
    }
    // Rotating from this thread meanwhile must not lose or tear a line.
    for (int n = 0; n < 3; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        log_file_rotate(t);
    }
    for (std::thread &th : threads) th.join();
    // The destroy puts the last queued lines into the file before closing it.
    ASSERT_EQ(t->ops->destroy(t), 0);

    // Oldest backup first, the file itself last.
    std::string all;
    for (int i = 9; i >= 0; --i) {
        std::string name = path("a.log");
        if (i > 0) {
            std::string digits = std::to_string(i);
            name += "." + std::string(3 - digits.size(), '0') + digits;
        }
        if (logtest::exists(name)) all += logtest::read_bytes(name);
    }
    ASSERT_FALSE(logtest::exists(path("a.log.010")));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "torn line at " << start;
        lines.push_back(all.substr(start, end - start));
        start = end + 2;
    }
    expect_every_line_in_order(lines, kThreads, kLines);
}

TEST(AsyncMode, StartAndStopEdges) {
    EXPECT_EQ(log_target_start_async(nullptr, 0), 22);
    log_target_stop_async(nullptr);
    std::unique_ptr<Recorder> r(new_recorder());
    // Stopping a target that never started changes nothing.
    log_target_stop_async(&r->head);
    EXPECT_EQ(r->head.enabled, 1);
    ASSERT_EQ(log_target_start_async(&r->head, 0), 0);
    apr_thread_t *writer = r->head.thread;
    ASSERT_NE(writer, nullptr);
    // A second start keeps the one writer and its mode.
    EXPECT_EQ(log_target_start_async(&r->head, 1), 0);
    EXPECT_EQ(r->head.thread, writer);
    EXPECT_EQ(r->head.no_signal, 0);
    r->head.ops->logf(&r->head, 1, LOG_LEVEL_INFO, "x");
    log_target_stop_async(&r->head);
    EXPECT_EQ(logtest::texts(*r), std::vector<std::string>{"x"});
    // Stopped, the target is disabled and no longer queues.
    EXPECT_EQ(r->head.ops->logf(&r->head, 1, LOG_LEVEL_INFO, "y"), 0);
    r->head.enabled = 1;
    EXPECT_EQ(r->head.ops->logf(&r->head, 1, LOG_LEVEL_INFO, "z"), 0);
    EXPECT_EQ(logtest::texts(*r), (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(r->lines[1].thread, std::this_thread::get_id());
    r->head.ops->destroy(&r->head);
}

}  // namespace
