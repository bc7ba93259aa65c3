// Starts the portable runtime once for the option-parser tests.
#include "tests/support/apr_env.h"

static const auto *kApr = dvx_test::register_apr_environment();
