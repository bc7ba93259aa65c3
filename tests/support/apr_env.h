// Starts the portable runtime once for a whole test program. Register it from
// one source file of the program:
//   static const auto *kApr = dvx_test::register_apr_environment();
#pragma once

#include <apr_general.h>
#include <gtest/gtest.h>

namespace dvx_test {

class AprEnvironment : public ::testing::Environment {
   public:
    void SetUp() override { ASSERT_EQ(apr_initialize(), APR_SUCCESS); }
    void TearDown() override { apr_terminate(); }
};

inline const ::testing::Environment *register_apr_environment() {
    return ::testing::AddGlobalTestEnvironment(new AprEnvironment);
}

}  // namespace dvx_test
