// Tests of the translation hook: formats come back untouched, the facility's pool and mutex.
#include <gtest/gtest.h>

#include "logging/translate.h"
#include "logging/translate_int.h"

namespace {

TEST(Translate, ReturnsTheVeryPointerItWasGiven) {
    const char *const formats[] = {"Unknown option '%s'.", "", "%s%s%I64d", "x"};
    for (const char *format : formats) EXPECT_EQ(msgcat_translate(format), format);
    EXPECT_EQ(msgcat_translate(nullptr), nullptr);
}

TEST(Translate, FacilityExistsWhileTheFoundationRunsWithTheLogger) {
    // logger_env.cpp started the foundation with FOUNDATION_WITH_LOGGER.
    apr_pool_t *pool = msgcat_translation_pool();
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(msgcat_translation_mutex(), nullptr);
    // A second create keeps what exists.
    msgcat_translation_create();
    EXPECT_EQ(msgcat_translation_pool(), pool);

    msgcat_translation_destroy();
    EXPECT_EQ(msgcat_translation_pool(), nullptr);
    EXPECT_EQ(msgcat_translation_mutex(), nullptr);
    msgcat_translation_destroy();  // nothing left to destroy
    const char *format = "Missing value for option '%s'.";
    EXPECT_EQ(msgcat_translate(format), format);

    msgcat_translation_create();
    EXPECT_NE(msgcat_translation_pool(), nullptr);
    EXPECT_NE(msgcat_translation_mutex(), nullptr);
}

}  // namespace
