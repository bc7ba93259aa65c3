// Starts the foundation with the logger once for the whole logger test binary.
#include <gtest/gtest.h>

#include "logging/startup.h"

namespace {

class FoundationEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        // Someone else may have started it; then they also stop it.
        if (foundation_is_initialized()) return;
        ASSERT_EQ(foundation_initialize(FOUNDATION_WITH_LOGGER, nullptr, nullptr, nullptr), 0);
        started_ = true;
    }
    void TearDown() override {
        if (started_) foundation_terminate();
        started_ = false;
    }

   private:
    bool started_ = false;
};

::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new FoundationEnvironment);

}  // namespace
