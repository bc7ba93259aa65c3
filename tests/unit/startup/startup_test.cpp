// Tests of the foundation's start-up and shutdown: kept flags, restart, the runtime's count.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "logging/startup.h"
#include "logging/startup_int.h"
#include "logging/translate_int.h"

namespace {

// Each test starts with the foundation stopped and leaves it as it found it,
// so other tests in the binary keep their runtime whatever these do.
class StartupTest : public ::testing::Test {
   protected:
    void SetUp() override {
        if (foundation_is_initialized()) {
            saved_flags_ = foundation_start_flags();
            was_started_ = true;
            // Hold the runtime so that stopping the foundation keeps others' pools.
            ASSERT_EQ(apr_initialize(), APR_SUCCESS);
            foundation_terminate();
        }
    }
    void TearDown() override {
        while (foundation_is_initialized()) foundation_terminate();
        if (was_started_) {
            EXPECT_EQ(foundation_initialize(saved_flags_, nullptr, nullptr, nullptr), 0);
            apr_terminate();
        }
    }

    // The runtime works: a pool can be made and used.
    static bool runtime_works() {
        apr_pool_t *pool = nullptr;
        if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return false;
        char *text = apr_pstrdup(pool, "alive");
        bool ok = text != nullptr && strcmp(text, "alive") == 0;
        apr_pool_destroy(pool);
        return ok;
    }

    uint64_t saved_flags_ = 0;
    bool was_started_ = false;
};

struct FlagsCase {
    uint64_t first;
    uint64_t second;
    bool translation;  // the facility exists while started
};

TEST_F(StartupTest, SecondStartKeepsTheFirstFlags) {
    const FlagsCase cases[] = {
        {FOUNDATION_WITH_LOGGER, 0, true},
        {0, FOUNDATION_WITH_LOGGER, false},
        {FOUNDATION_WITH_LOGGER, FOUNDATION_WITH_LOGGER, true},
        {0, 0, false},
    };
    for (const FlagsCase &c : cases) {
        SCOPED_TRACE(c.first);
        SCOPED_TRACE(c.second);
        ASSERT_FALSE(foundation_is_initialized());
        ASSERT_EQ(foundation_initialize(c.first, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(foundation_initialize(c.second, nullptr, nullptr, nullptr), 0);
        EXPECT_TRUE(foundation_is_initialized());
        EXPECT_EQ(foundation_start_flags(), c.first);
        EXPECT_EQ(msgcat_translation_pool() != nullptr, c.translation);
        EXPECT_EQ(msgcat_translation_mutex() != nullptr, c.translation);
        // One shutdown undoes both starts.
        foundation_terminate();
        EXPECT_FALSE(foundation_is_initialized());
        EXPECT_EQ(msgcat_translation_pool(), nullptr);
    }
}

TEST_F(StartupTest, StartsAgainAfterShutdown) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(foundation_initialize(FOUNDATION_WITH_LOGGER, nullptr, nullptr, nullptr), 0);
        EXPECT_TRUE(foundation_is_initialized());
        EXPECT_TRUE(runtime_works());
        EXPECT_NE(msgcat_translation_pool(), nullptr);
        foundation_terminate();
        EXPECT_FALSE(foundation_is_initialized());
        EXPECT_EQ(msgcat_translation_pool(), nullptr);
    }
}

TEST_F(StartupTest, ApplicationStartKeepsTheCommandLine) {
    const char *args[] = {"dorvinax", "--log-file=x.log", "\xc3\xa9", nullptr};
    int argc = 3;
    const char *const *argv = args;
    ASSERT_EQ(foundation_initialize(FOUNDATION_WITH_LOGGER, &argc, &argv, nullptr), 0);
    EXPECT_TRUE(foundation_is_initialized());
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "dorvinax");
    EXPECT_STREQ(argv[1], "--log-file=x.log");
    EXPECT_STREQ(argv[2], "\xc3\xa9");
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_TRUE(runtime_works());
}

TEST_F(StartupTest, LibraryStartLeavesTheCommandLineAlone) {
    // Without an argument count the vectors are not looked at.
    const char *args[] = {"prog", nullptr};
    const char *const *argv = args;
    const char *const *env = args;
    ASSERT_EQ(foundation_initialize(0, nullptr, &argv, &env), 0);
    EXPECT_EQ(argv, args);
    EXPECT_EQ(env, args);
    EXPECT_EQ(foundation_start_flags(), 0u);
    EXPECT_EQ(msgcat_translation_pool(), nullptr);
    EXPECT_TRUE(runtime_works());
}

TEST_F(StartupTest, ShutdownWhenStoppedKeepsTheRuntimeBalanced) {
    // Run where no other holder of the runtime can hide an unbalanced stop.
    EXPECT_EXIT(
        {
            bool ok = foundation_initialize(FOUNDATION_WITH_LOGGER, nullptr, nullptr, nullptr) == 0;
            foundation_terminate();
            foundation_terminate();
            foundation_terminate();
            ok = ok && foundation_initialize(0, nullptr, nullptr, nullptr) == 0;
            ok = ok && runtime_works();
            foundation_terminate();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
