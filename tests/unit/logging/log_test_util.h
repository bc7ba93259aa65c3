// Helpers of the logger tests: a started foundation, a pool per test, file readers.
#pragma once

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/dstr.h"
#include "foundation/dstring.h"
#include "logging/logtarget.h"
#include "sys/codec.h"
#include "tests/support/tempdir.h"

namespace logtest {

// A test with a root pool and a temporary directory; the foundation is
// started for the whole binary (logger_env.cpp).
class PoolTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    }
    void TearDown() override { apr_pool_destroy(pool_); }

    std::string path(const char *name) const { return dir_.file(name); }

    apr_pool_t *pool_ = nullptr;
    dvx_test::TempDir dir_{"dvx-log-"};
};

using dvx_test::Str;

// A target destroyed at scope end through its own table.
struct Target {
    ~Target() { reset(); }
    void reset() {
        if (t != nullptr) t->ops->destroy(t);
        t = nullptr;
    }
    LogTarget *t = nullptr;
};

inline std::string read_bytes(const std::string &path) {
    return dvx_test::file_or_missing(path);
}

inline bool exists(const std::string &path) {
    std::string content;
    return dvx_test::read_file(path, &content);
}

// UTF-16LE bytes (no mark) of UTF-8 text, built from the codec.
inline std::string utf16le(const std::string &utf8) {
    size_t n = sys_utf8_to_utf16(utf8.data(), utf8.size(), nullptr, 0);
    std::u16string units(n, u'\0');
    sys_utf8_to_utf16(utf8.data(), utf8.size(), units.data(), n + 1);
    std::string bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

inline const std::string kMark("\xFF\xFE", 2);

// Writes text through the target's unfiltered entry as "%s".
inline int put(LogTarget *t, const std::string &text) {
    return t->ops->logf(t, LOG_CATEGORY_PROGRAM, LOG_LEVEL_FATAL, "%s", text.c_str());
}

}  // namespace logtest
