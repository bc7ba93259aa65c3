// Starts the portable runtime once for the whole test program.
#include "tests/support/apr_env.h"

namespace {
const ::testing::Environment *const kApr = dvx_test::register_apr_environment();
}  // namespace
