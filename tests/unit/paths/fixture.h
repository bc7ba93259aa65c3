// Fixture of the paths tests: the shared pool and temporary-directory fixture.
#pragma once

#include "tests/support/pool_fixture.h"

using dvx_test::Str;
using dvx_test::TempDirTest;
