// Update library start and end, and the settings record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "logging/startup.h"
#include "updateapi/UpdateLib.h"

namespace {

// Copies text into a fresh slot through upd_set_wide_string. The result is owned by the caller,
// and upd_settings_free releases it only when the record's flags say the record owns its strings.
char16_t *wide_dup(const char16_t *text) {
    char16_t *slot = nullptr;
    EXPECT_EQ(upd_set_wide_string(&slot, text), 0);
    return slot;
}

// The library state is checked at each step. Terminating before any init does nothing. A second
// init is accepted, and a single terminate then ends the library, so inits are not counted.
TEST(UpdateLibTest, InitTwiceAndTerminate) {
    // This test relies on the foundation being stopped when it starts, so an earlier test in the
    // process must not leave it running.
    ASSERT_FALSE(foundation_is_initialized());
    EXPECT_EQ(upd_terminate(), 0);  // not initialised: nothing happens
    ASSERT_EQ(upd_init(), 0);
    EXPECT_TRUE(upd_is_initialized());
    EXPECT_TRUE(foundation_is_initialized());
    EXPECT_EQ(upd_init(), 0);
    EXPECT_EQ(upd_terminate(), 0);
    EXPECT_FALSE(upd_is_initialized());
    // The library started the foundation, so it also ended it.
    EXPECT_FALSE(foundation_is_initialized());
}

TEST(UpdateLibTest, HostStartedFoundationKeepsRunning) {
    // When the host starts the foundation before the library, terminating the library leaves it
    // running, and the host has to end it itself.
    ASSERT_EQ(foundation_initialize(FOUNDATION_WITH_LOGGER, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(upd_init(), 0);
    EXPECT_EQ(upd_terminate(), 0);
    EXPECT_TRUE(foundation_is_initialized());
    foundation_terminate();
    EXPECT_FALSE(foundation_is_initialized());
}

TEST(UpdateLibTest, Version) {
    EXPECT_EQ(std::u16string(upd_version()), u"2.7.2.160");
}

TEST(UpdateSettingsTest, Defaults) {
    // Every byte is filled with 0xAB first. Each check therefore proves that the defaults call
    // wrote that field, rather than the field happening to be zero.
    UpdateSettings s;
    memset(&s, 0xAB, sizeof(s));
    ASSERT_EQ(upd_settings_defaults(&s), 0);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.variables, nullptr);
    EXPECT_EQ(s.user_agent, nullptr);
    EXPECT_EQ(s.proxy_port, 8080);
    EXPECT_EQ(s.retries, 0);
    EXPECT_EQ(s.connect_timeout, 120);
    EXPECT_EQ(s.receive_timeout, 120);
    EXPECT_EQ(s.ext_program_timeout, 1800);
    EXPECT_EQ(s.buffer_size, 16384u);
    EXPECT_EQ(s.install_mode, 1);
    EXPECT_EQ(s.compare_installed, 1);
    EXPECT_EQ(s.all_dirty_initially, 1);
    EXPECT_EQ(s.internet_server_choice, 2);
    EXPECT_EQ(s.intranet_server_choice, 2);
    EXPECT_EQ(s.check_only, 0);
    EXPECT_EQ(s.direct_file_names, 1);
    EXPECT_EQ(s.save_index_files, 0);
    EXPECT_EQ(s.reuse_downloads, 1);
    EXPECT_EQ(s.impersonation_mode, 0);
    EXPECT_EQ(s.signature_check, 1);
    EXPECT_EQ(s.signature_info_check, 0);
    EXPECT_EQ(s.version_check, 1);
    EXPECT_EQ(s.auth_type, 4);
    EXPECT_EQ(s.resolve_server_names, 1);
    EXPECT_EQ(s.no_selfupdate, 1);
    EXPECT_EQ(s.dns_resolve, 1);
    EXPECT_EQ(s.catalogue, nullptr);
    EXPECT_EQ(s.user_context, nullptr);
    EXPECT_EQ(s.module_update_mode, 1);
    EXPECT_EQ(s.host_check, 1);
    EXPECT_EQ(s.cert_verify_policy, 0);
    EXPECT_EQ(s.cert_verify, 1);
    EXPECT_EQ(s.sig_file_check, 0);
    EXPECT_EQ(upd_settings_defaults(nullptr), 556);
}

// The defaults leave the flags at 0, so the record does not own its strings and a borrowed literal
// can be stored without being released.
TEST(UpdateSettingsTest, FreeOnlyWhenOwned) {
    UpdateSettings s;
    upd_settings_defaults(&s);
    const char16_t *borrowed = u"borrowed";
    s.install_dir = const_cast<char16_t *>(borrowed);
    EXPECT_EQ(upd_settings_free(&s), 0);  // bit 0 clear: nothing released
    EXPECT_EQ(s.install_dir, borrowed);
    EXPECT_EQ(upd_settings_free(nullptr), 556);
}

TEST(UpdateSettingsTest, FreeOwnedStringsAndPairs) {
    UpdateSettings s;
    upd_settings_defaults(&s);
    // With this flag set, the free releases the strings and the pair arrays. They are made with
    // upd_set_wide_string and upd_alloc so that they come from the library's own allocator.
    s.flags = UPD_SETTINGS_OWNS_STRINGS;
    s.install_dir = wide_dup(u"/opt/product");
    s.cert_path = wide_dup(u"a.pem;b.pem");
    s.proxy_password = wide_dup(u"secret");
    auto *pairs = static_cast<WidePair *>(upd_alloc(3 * sizeof(WidePair)));
    pairs[0] = {wide_dup(u"A"), wide_dup(u"1")};
    pairs[1] = {wide_dup(u"B"), wide_dup(u"2")};
    // Each pair array ends at a null pair, which is where the free stops walking.
    pairs[2] = {nullptr, nullptr};
    s.variables = pairs;
    // An array holding only the end marker is released as well, and its pointer is cleared.
    auto *empty = static_cast<WidePair *>(upd_alloc(sizeof(WidePair)));
    empty[0] = {nullptr, nullptr};
    s.module_install_paths = empty;
    EXPECT_EQ(upd_settings_free(&s), 0);
    EXPECT_EQ(s.install_dir, nullptr);
    EXPECT_EQ(s.cert_path, nullptr);
    EXPECT_EQ(s.proxy_password, nullptr);
    EXPECT_EQ(s.variables, nullptr);
    EXPECT_EQ(s.module_install_paths, nullptr);
}

// A null slot or a null text is refused. An empty text still gets storage, and setting the slot
// again replaces its content. Freeing sets the slot to null, and freeing a null slot or a null
// slot pointer does nothing.
TEST(UpdateSettingsTest, WideStringSlots) {
    char16_t *slot = nullptr;
    EXPECT_EQ(upd_set_wide_string(nullptr, u"x"), 556);
    EXPECT_EQ(upd_set_wide_string(&slot, nullptr), 556);
    ASSERT_EQ(upd_set_wide_string(&slot, u""), 0);
    ASSERT_NE(slot, nullptr);  // an empty text is stored, not NULL
    EXPECT_EQ(slot[0], 0);
    ASSERT_EQ(upd_set_wide_string(&slot, u"replaced"), 0);
    EXPECT_EQ(std::u16string(slot), u"replaced");
    upd_free_wide_string(&slot);
    EXPECT_EQ(slot, nullptr);
    upd_free_wide_string(&slot);
    upd_free_wide_string(nullptr);
}

}  // namespace
