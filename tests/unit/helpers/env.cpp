// Starts the portable runtime once for the whole test program.
#include <apr_general.h>
#include <gtest/gtest.h>

namespace {

class AprEnvironment : public ::testing::Environment {
   public:
    void SetUp() override { ASSERT_EQ(apr_initialize(), APR_SUCCESS); }
    void TearDown() override { apr_terminate(); }
};

const ::testing::Environment *const kAprEnvironment =
    ::testing::AddGlobalTestEnvironment(new AprEnvironment);

}  // namespace
