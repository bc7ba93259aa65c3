// Starts the foundation with its logger once for a whole test program,
// unless something else already did. Register it from one source file:
//   static const auto *kEnv = dvx_test::register_foundation_environment();
#pragma once

#include <gtest/gtest.h>

#include "logging/startup.h"

namespace dvx_test {

class FoundationEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        if (foundation_is_initialized()) return;
        ASSERT_EQ(foundation_initialize(FOUNDATION_WITH_LOGGER, nullptr, nullptr, nullptr), 0);
        started_ = true;
    }
    void TearDown() override {
        if (started_) foundation_terminate();
    }

   private:
    bool started_ = false;
};

inline const ::testing::Environment *register_foundation_environment() {
    return ::testing::AddGlobalTestEnvironment(new FoundationEnvironment);
}

}  // namespace dvx_test
