// Test fixture with a pool and a fresh temporary directory per test, and a
// scoped DynString. The portable runtime must already be started (apr_env.h).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <apr_pools.h>
#include <gtest/gtest.h>

#include "foundation/dstring.h"
#include "tests/support/dstr.h"

namespace dvx_test {

class TempDirTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        std::string templ = (std::filesystem::temp_directory_path() / "dvx_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        apr_pool_destroy(pool_);
    }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    void write_file(const std::string &rel, const std::string &content) const {
        std::ofstream f(path(rel), std::ios::binary);
        f << content;
    }
    void make_dir(const std::string &rel) const { std::filesystem::create_directories(path(rel)); }

    apr_pool_t *pool_ = nullptr;
    std::string dir_;
};

}  // namespace dvx_test
