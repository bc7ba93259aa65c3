// Starts the foundation with the logger once for the whole logger test binary.
#include <gtest/gtest.h>

#include "tests/support/foundation_env.h"

namespace {

const ::testing::Environment *const g_env = dvx_test::register_foundation_environment();

}  // namespace
