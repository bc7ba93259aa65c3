// Shared helpers of the checksum tests: a pool per test, files in a temporary
// directory, independent one-shot digests and a recording message callback.
#pragma once

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/dstr.h"
#include "foundation/dstring.h"
#include "tests/support/tempdir.h"

namespace checksum_test {

// Digests computed with OpenSSL's one-shot call, independently of the code
// under test.
std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5_raw(std::string_view data);
std::string sha256_raw(std::string_view data);
std::string to_hex(std::string_view bytes);
std::string upper(std::string text);

using dvx_test::Str;

// One report as the host's callback saw it.
struct Report {
    int32_t level;
    int32_t code;
    int32_t id;
    void *context;
    std::vector<std::string> args;
};

struct ReportLog {
    std::vector<Report> reports;
};

// A message callback that appends to the ReportLog given as user context.
int32_t record_report(int32_t level, int32_t code, int32_t id, void *user_context,
                      const char16_t *const *args);

class ChecksumTest : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;
    // Writes the file and returns its path.
    std::string write(const std::string &name, std::string_view content);

    apr_pool_t *pool_ = nullptr;
    dvx_test::TempDir dir_{"dvx-checksum-"};
};

}  // namespace checksum_test
