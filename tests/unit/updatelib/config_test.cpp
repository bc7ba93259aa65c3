// The session configuration made from the host's settings record.
#include <gtest/gtest.h>

#include <apr_general.h>
#include <apr_pools.h>

#include "updateapi/UpdateConfig.h"

namespace {

// Each test starts the APR runtime and a root pool, fills the settings record with the library
// defaults and initialises an empty configuration. TearDown undoes these steps in reverse order.
// It frees the configuration even when a test has already freed it, so a second free of the same
// record has to be accepted.
class ConfigTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(apr_initialize(), 0);
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), 0);
        // Because the settings start from the defaults, a test sets only the fields it checks. Any
        // value it does not set comes from the defaults, such as a connect timeout of 120.
        upd_settings_defaults(&settings_);
        session_config_init(&config_);
    }
    void TearDown() override {
        session_config_free(&config_);
        apr_pool_destroy(pool_);
        apr_terminate();
    }
    // Builds a DynString key, looks it up in the map and releases the key. The value is read only
    // when the lookup returned 0, so a missing name gives "<absent>" rather than touching a null
    // pair.
    std::string value_of(NameValueMap *map, const char *name) {
        DynString n = dstr_new_cstr(name);
        NameValuePair *pair = nullptr;
        int status = map_find(map, n, &pair);
        dstr_release(&n);
        return status == 0 ? std::string(dstr_cstr(pair->value)) : std::string("<absent>");
    }
    apr_pool_t *pool_ = nullptr;
    UpdateSettings settings_{};
    UpdateConfig config_{};
};

TEST_F(ConfigTest, CopiesStringsNumbersAndPairs) {
    char16_t host[] = u"proxy.example";
    char16_t install[] = u"/opt/pr\u00f6duct";
    char16_t a[] = u"A", one[] = u"1", two[] = u"2", empty[] = u"", b[] = u"B", x[] = u"x";
    // The array ends at the null pair. "A" is given as 1 and then 2, and "B" as x and then as an
    // empty string, so the expected result is A=2 and B=x.
    WidePair pairs[] = {{a, one}, {b, x}, {a, two}, {b, empty}, {nullptr, nullptr}};
    settings_.proxy_host = host;
    settings_.install_dir = install;
    settings_.variables = pairs;
    settings_.proxy_port = 3128;
    settings_.retries = 3;
    int context = 0;
    settings_.user_context = &context;
    ASSERT_EQ(session_config_from_settings(&config_, &settings_, pool_), 0);
    EXPECT_STREQ(dstr_cstr(config_.proxy_host), "proxy.example");
    // The literal is split so that the 'd' of "duct" is not read as a further hex digit of the
    // \xb6 escape.
    EXPECT_STREQ(dstr_cstr(config_.install_dir),
                 "/opt/pr\xc3\xb6"
                 "duct");
    EXPECT_TRUE(dstr_is_empty(config_.username));  // not given
    EXPECT_EQ(config_.proxy_port, 3128);
    EXPECT_EQ(config_.retries, 3);
    // This field was never set in the test, so the 120 comes from the settings defaults.
    EXPECT_EQ(config_.connect_timeout, 120);
    EXPECT_EQ(config_.user_context, &context);
    // A later pair replaces the value; an empty value leaves it alone.
    EXPECT_EQ(value_of(config_.variables, "A"), "2");
    EXPECT_EQ(value_of(config_.variables, "B"), "x");
    // Freeing clears the borrowed user context and empties the strings, as the checks after it
    // show.
    ASSERT_EQ(session_config_free(&config_), 0);
    EXPECT_EQ(config_.user_context, nullptr);
    EXPECT_TRUE(dstr_is_empty(config_.proxy_host));
}

TEST_F(ConfigTest, ResolvesServerPathsOntoTheRoot) {
    // The backslash becomes '/' and the path is placed under "/", so "update\master.dat" becomes
    // "/update/master.dat".
    char16_t master[] = u"update\\master.dat";
    char16_t root[] = u"/product/./files/";
    settings_.master_file = master;
    settings_.product_root = root;
    ASSERT_EQ(session_config_from_settings(&config_, &settings_, pool_), 0);
    EXPECT_STREQ(dstr_cstr(config_.master_file_path), "/update/master.dat");
    // rfind at position 0 tests for a prefix only. The "." segment must be gone, but anything may
    // follow "/product/files".
    EXPECT_EQ(std::string(dstr_cstr(config_.product_root_path)).rfind("/product/files", 0), 0u);
    EXPECT_TRUE(dstr_is_empty(config_.product_file_path));
}

TEST_F(ConfigTest, PathClimbingAboveTheRootIsRefused) {
    // Two ".." segments from the root would leave it, so the whole conversion fails.
    char16_t product[] = u"..\\..\\etc\\passwd";
    settings_.product_file = product;
    EXPECT_EQ(session_config_from_settings(&config_, &settings_, pool_), UPD_ERR_ARGUMENT);
}

TEST_F(ConfigTest, MissingArguments) {
    EXPECT_EQ(session_config_from_settings(nullptr, &settings_, pool_), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_config_from_settings(&config_, nullptr, pool_), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_config_free(nullptr), UPD_ERR_ARGUMENT);
    // Unlike the calls above, two null arguments here give 0.
    EXPECT_EQ(session_fill_map(nullptr, nullptr), 0);
}

}  // namespace
