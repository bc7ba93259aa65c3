// Tests of the wrapping targets: the tee, the lock (with several threads) and the null target.
#include <apr_thread_proc.h>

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
using logtest::texts;

using Lines = std::vector<std::string>;

enum class Entry { kLogf, kVlog, kVlogAlways };

int call(LogTarget *t, Entry entry, int32_t category, int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = 0;
    switch (entry) {
        case Entry::kLogf:
            // logf takes its own arguments; pass the one the formats below use.
            rc = t->ops->logf(t, category, level, format, va_arg(args, int));
            break;
        case Entry::kVlog:
            rc = t->ops->vlog(t, category, level, format, args);
            break;
        case Entry::kVlogAlways:
            rc = t->ops->vlog_always(t, category, level, format, args);
            break;
    }
    va_end(args);
    return rc;
}

// Owns recorders for the length of a test.
struct Recorders {
    Recorder *make() {
        all.emplace_back(new_recorder());
        return all.back().get();
    }
    std::vector<std::unique_ptr<Recorder>> all;
};

struct TeeCase {
    Entry entry;
    int32_t category;
    int32_t level;
    int first_result;
    Lines first;
    Lines second;
    int status;
};

TEST(TeeTarget, PassesEachEntryToBothInOrder) {
    // first: minimum WARNING; second: minimum INFO; the tee itself: mask 0x3.
    const TeeCase cases[] = {
        {Entry::kLogf, 1, LOG_LEVEL_INFO, 0, {}, {"m 7"}, 0},
        {Entry::kLogf, 1, LOG_LEVEL_ERROR, 0, {"m 7"}, {"m 7"}, 0},
        {Entry::kVlog, 2, LOG_LEVEL_WARNING, 0, {"m 7"}, {"m 7"}, 0},
        {Entry::kVlog, 1, LOG_LEVEL_DEBUG, 0, {}, {}, 0},
        // The level is not tested on this entry, in the tee or behind it.
        {Entry::kVlogAlways, 1, LOG_LEVEL_DEBUG, 0, {"m 7"}, {"m 7"}, 0},
        // The tee's own mask filters before either target sees the message.
        {Entry::kLogf, 4, LOG_LEVEL_FATAL, 0, {}, {}, 0},
        {Entry::kVlogAlways, 4, LOG_LEVEL_FATAL, 0, {}, {}, 0},
        // A failure of the first target keeps the message from the second.
        {Entry::kLogf, 1, LOG_LEVEL_ERROR, 5, {"m 7"}, {}, 5},
        {Entry::kVlogAlways, 1, LOG_LEVEL_ERROR, 5, {"m 7"}, {}, 5},
        // The first target dropping a message is no failure.
        {Entry::kVlog, 1, LOG_LEVEL_INFO, 5, {}, {"m 7"}, 0},
    };
    int i = 0;
    for (const TeeCase &c : cases) {
        SCOPED_TRACE(i++);
        Recorders recorders;
        Recorder *first = recorders.make();
        Recorder *second = recorders.make();
        first->result = c.first_result;
        log_target_set_level(&first->head, LOG_LEVEL_WARNING);
        log_target_set_level(&second->head, LOG_LEVEL_INFO);
        Target tee;
        ASSERT_EQ(log_tee_new(&tee.t, &first->head, &second->head), 0);
        log_target_set_categories(tee.t, 0x3);
        EXPECT_EQ(call(tee.t, c.entry, c.category, c.level, "m %d", 7), c.status);
        EXPECT_EQ(texts(*first), c.first);
        EXPECT_EQ(texts(*second), c.second);
        for (const Recorder *r : {first, second}) {
            for (const auto &line : r->lines) EXPECT_EQ(line.level, c.level);
        }
    }
}

// The tee's own minimum level filters before either target sees the
// message, on every entry but the one that ignores levels.
TEST(TeeTarget, OwnMinimumLevelFiltersBeforeBothTargets) {
    struct Case {
        Entry entry;
        int32_t level;
        bool passes;
    } cases[] = {
        {Entry::kLogf, LOG_LEVEL_WARNING, false},    {Entry::kLogf, LOG_LEVEL_ERROR, true},
        {Entry::kVlog, LOG_LEVEL_WARNING, false},    {Entry::kVlog, LOG_LEVEL_FATAL, true},
        {Entry::kVlogAlways, LOG_LEVEL_DEBUG, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        Recorders recorders;
        Recorder *first = recorders.make();
        Recorder *second = recorders.make();
        Target tee;
        ASSERT_EQ(log_tee_new(&tee.t, &first->head, &second->head), 0);
        log_target_set_level(tee.t, LOG_LEVEL_ERROR);
        EXPECT_EQ(call(tee.t, c.entry, 1, c.level, "m %d", 7), 0);
        const Lines want = c.passes ? Lines{"m 7"} : Lines{};
        EXPECT_EQ(texts(*first), want);
        EXPECT_EQ(texts(*second), want);
    }
}

TEST(TeeTarget, DisabledTeePassesNothing) {
    Recorders recorders;
    Recorder *first = recorders.make();
    Recorder *second = recorders.make();
    Target tee;
    ASSERT_EQ(log_tee_new(&tee.t, &first->head, &second->head), 0);
    tee.t->enabled = 0;
    for (Entry e : {Entry::kLogf, Entry::kVlog, Entry::kVlogAlways}) {
        EXPECT_EQ(call(tee.t, e, 1, LOG_LEVEL_FATAL, "m %d", 1), 0);
    }
    EXPECT_TRUE(first->lines.empty());
    EXPECT_TRUE(second->lines.empty());
}

TEST(TeeTarget, DestroyDestroysBothAndTeesNest) {
    Recorders recorders;
    Recorder *a = recorders.make();
    Recorder *b = recorders.make();
    Recorder *c = recorders.make();
    bool destroyed[3] = {false, false, false};
    a->destroyed = &destroyed[0];
    b->destroyed = &destroyed[1];
    c->destroyed = &destroyed[2];
    LogTarget *inner = nullptr;
    ASSERT_EQ(log_tee_new(&inner, &a->head, &b->head), 0);
    Target outer;
    ASSERT_EQ(log_tee_new(&outer.t, inner, &c->head), 0);
    EXPECT_EQ(outer.t->ops->logf(outer.t, 1, LOG_LEVEL_INFO, "%s", "x"), 0);
    EXPECT_EQ(texts(*a), Lines{"x"});
    EXPECT_EQ(texts(*b), Lines{"x"});
    EXPECT_EQ(texts(*c), Lines{"x"});
    outer.reset();
    EXPECT_TRUE(destroyed[0] && destroyed[1] && destroyed[2]);
}

TEST_F(PoolTest, TeeWritesOneLineToTwoFiles) {
    Str p1(path("one.log"));
    Str p2(path("two.log"));
    LogTarget *one = nullptr;
    LogTarget *two = nullptr;
    ASSERT_EQ(log_file_new(&one, pool_, p1.s, 0, 0), 0);
    ASSERT_EQ(log_file_new(&two, pool_, p2.s, 0, 0), 0);
    log_target_add_flags(two, LOG_UTF16 | LOG_CRLF);
    Target tee;
    ASSERT_EQ(log_tee_new(&tee.t, one, two), 0);
    EXPECT_EQ(logtest::put(tee.t, "caf\xc3\xa9"), 0);
    tee.reset();
    EXPECT_EQ(logtest::read_bytes(path("one.log")), "caf\xc3\xa9");
    EXPECT_EQ(logtest::read_bytes(path("two.log")),
              logtest::kMark + logtest::utf16le("caf\xc3\xa9\r\n"));
}

TEST(TeeTarget, RefusesMissingTargetsAndLeavesThemToTheCaller) {
    Recorders recorders;
    Recorder *r = recorders.make();
    bool destroyed = false;
    r->destroyed = &destroyed;
    LogTarget *out = &r->head;
    EXPECT_EQ(log_tee_new(&out, &r->head, nullptr), 22);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log_tee_new(&out, nullptr, &r->head), 22);
    EXPECT_EQ(log_tee_new(nullptr, &r->head, &r->head), 22);
    EXPECT_FALSE(destroyed);
    // The tee's slots refuse a target of another type.
    EXPECT_EQ(log_tee_destroy(&r->head), 22);
    EXPECT_EQ(log_tee_log(&r->head, 1, 2, "x"), 22);
    EXPECT_FALSE(destroyed);
    r->head.ops->destroy(&r->head);
}

struct LockCase {
    Entry entry;
    int32_t level;
    Lines written;
};

TEST_F(PoolTest, LockForwardsItsVlogEntry) {
    // The lock: minimum INFO; the target inside: minimum WARNING.
    const LockCase cases[] = {
        {Entry::kLogf, LOG_LEVEL_WARNING, {"m 3"}},
        {Entry::kVlog, LOG_LEVEL_FATAL, {"m 3"}},
        {Entry::kVlog, LOG_LEVEL_INFO, {}},   // the inner target's level
        {Entry::kLogf, LOG_LEVEL_DEBUG, {}},  // the lock's own level
        // Only vlog is guarded and forwarded: the other entry ends in the
        // lock's own write slot, which writes nothing.
        {Entry::kVlogAlways, LOG_LEVEL_FATAL, {}},
    };
    int i = 0;
    for (const LockCase &c : cases) {
        SCOPED_TRACE(i++);
        Recorders recorders;
        Recorder *inner = recorders.make();
        bool destroyed = false;
        inner->destroyed = &destroyed;
        log_target_set_level(&inner->head, LOG_LEVEL_WARNING);
        Target lock;
        ASSERT_EQ(log_lock_new(&lock.t, pool_, &inner->head), 0);
        log_target_set_level(lock.t, LOG_LEVEL_INFO);
        EXPECT_EQ(call(lock.t, c.entry, 1, c.level, "m %d", 3), 0);
        EXPECT_EQ(texts(*inner), c.written);
        lock.reset();
        EXPECT_TRUE(destroyed);
    }
}

TEST_F(PoolTest, LockLetsOneThreadAtATimeIntoTheTargetInside) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    Recorders recorders;
    Recorder *inner = recorders.make();
    inner->pause_us = 20;  // a writer stays inside long enough to be caught
    Target lock;
    ASSERT_EQ(log_lock_new(&lock.t, pool_, &inner->head), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&lock, t] {
            for (int i = 0; i < kLines; ++i) {
                lock.t->ops->logf(lock.t, 1, LOG_LEVEL_INFO, "%d:%d", t, i);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(inner->overlaps.load(), 0);
    ASSERT_EQ(inner->lines.size(), static_cast<size_t>(kThreads * kLines));
    // Every line arrived whole, and each thread's lines in its own order.
    std::map<int, int> next;
    for (const auto &line : inner->lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "%d:%d", &t, &i), 2) << line.text;
        EXPECT_EQ(i, next[t]++) << line.text;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST(LockTarget, RefusesMissingArguments) {
    apr_pool_t *pool = nullptr;
    ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
    Recorders recorders;
    Recorder *r = recorders.make();
    bool destroyed = false;
    r->destroyed = &destroyed;
    LogTarget *out = &r->head;
    EXPECT_EQ(log_lock_new(&out, pool, nullptr), 22);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log_lock_new(&out, nullptr, &r->head), 22);
    EXPECT_EQ(log_lock_new(nullptr, pool, &r->head), 22);
    EXPECT_EQ(log_lock_destroy(&r->head), 22);
    EXPECT_FALSE(destroyed);

    // A lock whose creator's pool went first refuses to pass messages on,
    // and can still be destroyed.
    ASSERT_EQ(log_lock_new(&out, pool, &r->head), 0);
    apr_pool_destroy(pool);
    EXPECT_NE(out->ops->logf(out, 1, LOG_LEVEL_FATAL, "x"), 0);
    EXPECT_TRUE(r->lines.empty());
    EXPECT_EQ(out->ops->destroy(out), 0);
    EXPECT_TRUE(destroyed);
}

TEST(NullTarget, AcceptsEverythingAndWritesNothing) {
    // Behind a tee the null target shows that it took the message (result 0),
    // so the second target still gets it.
    Recorders recorders;
    Recorder *after = recorders.make();
    LogTarget *null_target = nullptr;
    ASSERT_EQ(log_null_new(&null_target), 0);
    Target tee;
    ASSERT_EQ(log_tee_new(&tee.t, null_target, &after->head), 0);
    for (Entry e : {Entry::kLogf, Entry::kVlog, Entry::kVlogAlways}) {
        EXPECT_EQ(call(tee.t, e, 1, LOG_LEVEL_FATAL, "m %d", 1), 0);
    }
    EXPECT_EQ(texts(*after), (Lines{"m 1", "m 1", "m 1"}));
    EXPECT_EQ(log_null_new(nullptr), 22);
    EXPECT_EQ(log_null_destroy(&after->head), 22);
}

}  // namespace
