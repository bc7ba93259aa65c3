// The update session's life: creation from the settings, the required-settings
// rules of a check, reset between checks, destruction, and the rule by which
// the session resolves server names itself.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/namemap.h"
#include "platform/winversion.h"
#include "tests/unit/session/session_support.h"
#include "updater/updatelib/Decompressor.h"
#include "foundation/encoding.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

namespace {

using namespace session_test;

class SessionTest : public ::testing::Test {
   protected:
    // Every test in the fixture needs the library started, because create, reset and destroy all
    // return UPD_ERR_NOT_INITIALIZED otherwise.
    void SetUp() override { library_.start(); }
    void TearDown() override {
        // A test that destroys its own session leaves session_ null, so this skips a second
        // destroy, which would return UPD_ERR_ARGUMENT.
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        library_.stop();
    }
    // ASSERT inside a void helper only returns from the helper, so a failed create is recorded but
    // the calling test keeps running. A loop must destroy before calling this again, because
    // TearDown destroys only the last session.
    void create(const UpdateCallbacks &callbacks = kCallbacks) {
        ASSERT_EQ(upd_session_create(&session_, &callbacks, &settings_.s), 0);
        ASSERT_NE(session_, nullptr);
    }
    // Returns "<absent>" when map_find reports non-zero, so a missing key fails the comparison
    // with a readable value instead of dereferencing a null pair.
    std::string map_value(NameValueMap *map, const char *name) {
        Str n(name);
        NameValuePair *pair = nullptr;
        return map_find(map, n.s, &pair) == 0 ? text(pair->value) : "<absent>";
    }

    LibraryScope library_;
    SeamScope seams_;
    // The session keeps a pointer to settings_.s, so it must stay alive until the session is
    // destroyed, which TearDown does before the members go.
    Settings settings_;
    UpdateSession *session_ = nullptr;
};

// upd_terminate stops the library first. The check for initialisation comes before argument
// checks: reset(nullptr) gets UPD_ERR_NOT_INITIALIZED here rather than UPD_ERR_ARGUMENT, and
// create leaves the out pointer null.
TEST(SessionUninitialised, EveryCallRefusesBeforeInit) {
    upd_terminate();
    Settings settings;
    UpdateSession *session = nullptr;
    EXPECT_EQ(upd_session_create(&session, &kCallbacks, &settings.s), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(upd_session_reset(nullptr), UPD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(upd_session_destroy(&session), UPD_ERR_NOT_INITIALIZED);
}

TEST_F(SessionTest, MissingArgumentsAreRefused) {
    UpdateSession *session = nullptr;
    EXPECT_EQ(upd_session_create(nullptr, &kCallbacks, &settings_.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_session_create(&session, nullptr, &settings_.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_session_create(&session, &kCallbacks, nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(upd_session_reset(nullptr), UPD_ERR_ARGUMENT);
    EXPECT_EQ(upd_session_destroy(nullptr), UPD_ERR_ARGUMENT);
    // Destroy refuses both a null pointer-to-pointer and a pointer to a null session.
    EXPECT_EQ(upd_session_destroy(&session), UPD_ERR_ARGUMENT);
    // Argument failures send nothing to the host, unlike validation failures, which send exactly
    // one message.
    EXPECT_TRUE(g_host.messages.empty());
}

TEST_F(SessionTest, CreationGivesEveryFieldItsStartingValue) {
    settings_.set(&UpdateSettings::internet_servers, "http://a.test, http://b.test");
    settings_.set(&UpdateSettings::program_path, "/opt/dorvinax/bin/dorvinax");
    settings_.set(&UpdateSettings::master_file, "upd\\master.dat");
    // An ip_version of 2 is expected to become OS_IP_FAMILY_V6 on both the session and its
    // transfer.
    settings_.s.ip_version = 2;
    create();
    UpdateSession *s = session_;
    EXPECT_EQ(s->callbacks, &kCallbacks);
    EXPECT_EQ(s->settings, &settings_.s);
    ASSERT_NE(s->config, nullptr);
    EXPECT_EQ(text(s->config->internet_servers), "http://a.test, http://b.test");
    // The test expects "upd\\master.dat" to come out as "/upd/master.dat": backslashes become
    // slashes and a leading slash is added.
    EXPECT_EQ(text(s->config->master_file_path), "/upd/master.dat");
    EXPECT_EQ(s->config->user_context, &settings_.context);
    EXPECT_EQ(s->info_tree, nullptr);
    EXPECT_NE(s->transfer, nullptr);
    EXPECT_NE(s->unpacker, nullptr);
    EXPECT_EQ(s->unpacker->settings, &settings_.s);
    EXPECT_NE(s->info_cache, nullptr);
    // A new session starts with up_to_date at 1, the same value reset restores.
    EXPECT_EQ(s->up_to_date, 1);
    EXPECT_EQ(s->ip_family, OS_IP_FAMILY_V6);
    EXPECT_EQ(s->transfer->ip_mode, OS_IP_FAMILY_V6);
    // install_mode keeps its Settings default here and gives mirror 0.
    // ProgramDirectoryAndMirrorMode sets it to 0 and expects mirror 1 and no family map.
    EXPECT_EQ(s->mirror, 0);
    // program_dir is the program path with its last component removed.
    EXPECT_EQ(text(s->program_dir), "/opt/dorvinax/bin");
    // Comparing installed files in install mode needs the OS family map.
    EXPECT_NE(s->os_family_map, nullptr);
    EXPECT_EQ(s->temp_renames, nullptr);
    // Each list is allocated up front but empty.
    for (StrArray *list : {s->servers, s->ipv4_addresses, s->ipv6_addresses, s->update_modules,
                           s->selfupdate_files, s->files_to_update, s->info_file_names}) {
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(arr_is_empty(list));
    }
    EXPECT_NE(s->depend_map, nullptr);
    EXPECT_NE(s->module_states, nullptr);
    EXPECT_EQ(apr_hash_count(s->module_states), 0u);
    EXPECT_EQ(s->service_key, nullptr);
    // Pools form a tree: the xml and transfer pools sit under object_pool, and the object and
    // config pools sit under root_pool. Destroying root_pool therefore releases all of them.
    EXPECT_EQ(apr_pool_parent_get(s->xml_pool), s->object_pool);
    EXPECT_EQ(apr_pool_parent_get(s->object_pool), s->root_pool);
    EXPECT_EQ(apr_pool_parent_get(s->config_pool), s->root_pool);
    EXPECT_EQ(apr_pool_parent_get(s->transfer->pool), s->object_pool);
    EXPECT_TRUE(dstr_is_empty(s->selected_server));
    EXPECT_EQ(s->ipv4_picks, 0);
    EXPECT_EQ(s->ipv6_picks, 0);
    EXPECT_TRUE(g_host.messages.empty());
}

// The host's progress callback reaches transfer and unpacker through session_on_transfer_progress,
// with the session as its data, while messages go straight to on_message.
TEST_F(SessionTest, TransferGetsTheProgressAdapterOnlyForAHostWithProgressCallback) {
    create(kCallbacks);
    EXPECT_EQ(session_->transfer->progress, session_on_transfer_progress);
    EXPECT_EQ(session_->transfer->progress_data, session_);
    EXPECT_EQ(session_->transfer->report, kCallbacks.on_message);
    // A long unpack asks the host through the same adapter.
    EXPECT_EQ(session_->unpacker->progress, session_on_transfer_progress);
    EXPECT_EQ(session_->unpacker->progress_data, session_);
    EXPECT_EQ(upd_session_destroy(&session_), 0);
    // With kMessagesOnly the test expects neither the transfer nor the unpacker to get a progress
    // adapter.
    create(kMessagesOnly);
    EXPECT_EQ(session_->transfer->progress, nullptr);
    EXPECT_EQ(session_->unpacker->progress, nullptr);
}

// The three paths cover a deep directory, a file directly under root (directory "/") and a bare
// name with no directory (empty string).
TEST_F(SessionTest, ProgramDirectoryAndMirrorMode) {
    struct Case {
        const char *program_path;
        const char *program_dir;
    } cases[] = {
        {"/usr/bin/dorvinax", "/usr/bin"},
        {"/dorvinax", "/"},
        {"dorvinax", ""},
    };
    for (const Case &c : cases) {
        settings_.set(&UpdateSettings::program_path, c.program_path);
        // With install_mode 0, mirror becomes 1 and no OS family map is built.
        settings_.s.install_mode = 0;
        create();
        EXPECT_EQ(text(session_->program_dir), c.program_dir) << c.program_path;
        EXPECT_EQ(session_->mirror, 1);
        EXPECT_EQ(session_->os_family_map, nullptr);
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

// Only the first row builds the map (compare on, install off, direct names off, rename on, version
// check on). Each other row flips exactly one of those and gets none.
TEST_F(SessionTest, RenameMapOnlyForTemporaryNamesInMirrorComparison) {
    struct Case {
        uint8_t compare, install, direct, rename, version;
        bool made;
    } cases[] = {
        {1, 0, 0, 1, 1, true},  {0, 0, 0, 1, 1, false}, {1, 1, 0, 1, 1, false},
        {1, 0, 1, 1, 1, false}, {1, 0, 0, 0, 1, false}, {1, 0, 0, 1, 0, false},
    };
    for (const Case &c : cases) {
        settings_.s.compare_installed = c.compare;
        settings_.s.install_mode = c.install;
        settings_.s.direct_file_names = c.direct;
        settings_.s.temp_rename = c.rename;
        settings_.s.version_check = c.version;
        create();
        EXPECT_EQ(session_->temp_renames != nullptr, c.made)
            << int(c.compare) << int(c.install) << int(c.direct) << int(c.rename) << int(c.version);
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(SessionTest, PairsBecomeMapsLaterPairWinsAndEmptyValueKeeps) {
    settings_.s.flags = 0;  // the pairs below live on the stack
    char16_t a[] = u"A", one[] = u"1", two[] = u"2", empty[] = u"", b[] = u"B", x[] = u"x";
    char16_t engine[] = u"ENGINE", dir[] = u"/opt/engine";
    // Pair lists end at a {nullptr, nullptr} entry. A appears twice and the later "2" wins, but
    // B's later empty value does not replace "x".
    WidePair vars[] = {{a, one}, {b, x}, {a, two}, {b, empty}, {nullptr, nullptr}};
    WidePair paths[] = {{engine, dir}, {nullptr, nullptr}};
    settings_.s.variables = vars;
    settings_.s.module_install_paths = paths;
    create();
    EXPECT_EQ(map_value(session_->config->variables, "A"), "2");
    EXPECT_EQ(map_value(session_->config->variables, "B"), "x");
    EXPECT_EQ(map_value(session_->config->module_install_paths, "ENGINE"), "/opt/engine");
    EXPECT_EQ(apr_pool_parent_get(session_->config_pool), session_->root_pool);
    // The settings point at this test's stack arrays, so these fields go back to null before the
    // arrays leave scope.
    settings_.s.variables = nullptr;
    settings_.s.module_install_paths = nullptr;
}

// A product root made of parent-directory steps makes copying the configuration fail. Create then
// returns UPD_ERR_ARGUMENT, sends no message and does not write the out pointer.
TEST_F(SessionTest, FailedConfigurationCopyLeavesNothingAndTheOutPointerUntouched) {
    settings_.set(&UpdateSettings::product_root, "..\\..\\etc");
    // The marker is never dereferenced; it only has to differ from null so an untouched out
    // pointer can be told from a cleared one.
    UpdateSession *marker = reinterpret_cast<UpdateSession *>(0x1);
    UpdateSession *session = marker;
    EXPECT_EQ(upd_session_create(&session, &kCallbacks, &settings_.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session, marker);
    EXPECT_TRUE(g_host.messages.empty());
}

// Changes to settings_ after create do not reach config, which holds its own strings and numbers.
TEST_F(SessionTest, ConfigurationIsACopy) {
    settings_.set(&UpdateSettings::internet_servers, "http://a.test");
    settings_.s.retries = 4;
    create();
    settings_.set(&UpdateSettings::internet_servers, "http://changed.test");
    settings_.s.retries = 9;
    EXPECT_EQ(text(session_->config->internet_servers), "http://a.test");
    EXPECT_EQ(session_->config->retries, 4);
}

TEST_F(SessionTest, ResetPreparesAnotherCheckAndKeepsTheSelectedServer) {
    create();
    UpdateSession *s = session_;
    // The info tree lives in xml_pool after a filler allocation, and reset is expected to drop the
    // pointer to it.
    apr_palloc(s->xml_pool, 4096);
    s->info_tree = static_cast<InfoTree *>(apr_pcalloc(s->xml_pool, sizeof(InfoTree)));
    Str server("http://127.0.0.1/"), entry("http://a.test/");
    // selected_server is assigned with dstr_assign_share. Reset must leave it as it was while
    // clearing peak_list and the three lists.
    dstr_assign_share(&s->selected_server, server.s);
    dstr_assign_cstr(&s->peak_list, "http://p.test/");
    arr_push(s->servers, entry.s);
    arr_push(s->ipv4_addresses, server.s);
    arr_push(s->ipv6_addresses, server.s);
    s->picking_peak = 1;
    s->ipv4_picks = 3;
    // The negative count checks that reset zeroes ipv6_picks whatever its sign.
    s->ipv6_picks = -1;
    s->server_rejected = 1;
    s->up_to_date = 0;
    s->progress.file_index = 7;
    s->progress.total_size = 100;
    // progress.url comes from mem_alloc and is not freed by the test; reset is expected to leave
    // the pointer null.
    s->progress.url = static_cast<char16_t *>(mem_alloc(4 * sizeof(char16_t)));
    s->progress.url[0] = u'x';
    s->progress.url[1] = 0;

    ASSERT_EQ(upd_session_reset(s), 0);
    EXPECT_EQ(s->info_tree, nullptr);
    EXPECT_EQ(s->progress.url, nullptr);
    EXPECT_EQ(s->progress.file_index, 0u);
    EXPECT_EQ(s->progress.total_size, 0u);
    EXPECT_TRUE(dstr_is_empty(s->peak_list));
    EXPECT_TRUE(arr_is_empty(s->servers));
    EXPECT_TRUE(arr_is_empty(s->ipv4_addresses));
    EXPECT_TRUE(arr_is_empty(s->ipv6_addresses));
    EXPECT_EQ(s->picking_peak, 0);
    EXPECT_EQ(s->ipv4_picks, 0);
    EXPECT_EQ(s->ipv6_picks, 0);
    EXPECT_EQ(s->server_rejected, 0);
    EXPECT_EQ(s->up_to_date, 1);
    // Reset sets keep_selected_server to 1, alongside keeping selected_server's text.
    EXPECT_EQ(s->keep_selected_server, 1);
    EXPECT_EQ(text(s->selected_server), "http://127.0.0.1/");
}

TEST_F(SessionTest, DestroyClearsThePointerAndReleasesEverything) {
    create();
    // Fill what destroy must release.
    Str name("MODULE");
    arr_push(session_->files_to_update, name.s);
    arr_push(session_->update_modules, name.s);
    map_set(session_->depend_map, name.s, name.s, false, false);
    dstr_assign_cstr(&session_->current_host, "a.test:80");
    dstr_assign_cstr(&session_->download_suffix, ".gz");
    // Destroy nulls the caller's pointer, so the repeated destroy below gets UPD_ERR_ARGUMENT and
    // TearDown skips it.
    ASSERT_EQ(upd_session_destroy(&session_), 0);
    EXPECT_EQ(session_, nullptr);
    EXPECT_EQ(upd_session_destroy(&session_), UPD_ERR_ARGUMENT);
}

// One rule of the required-settings check per row; a row changes the
// settings that pass all rules.
struct ValidationCase {
    const char *name;
    std::function<void(Settings &)> change;
    // The expected return of session_validate_config.
    int result;
    // The message number the host is expected to receive, or -1 when no message may be sent.
    int message;
    // The arguments expected on the reported message, in order.
    std::vector<std::string> args;
};

TEST_F(SessionTest, ValidationRulesInOrder) {
    // internet fills every setting an internet check needs. intranet adds intranet mode, servers,
    // info file and root on top of that, so both pass every rule.
    auto internet = [](Settings &s) {
        s.set(&UpdateSettings::install_dir, "/opt/p");
        s.set(&UpdateSettings::temp_dir, "/tmp/t");
        s.set(&UpdateSettings::cache_dir, "/tmp/c");
        s.set(&UpdateSettings::master_file, "master.dat");
        s.set(&UpdateSettings::internet_servers, "http://a.test");
        s.set(&UpdateSettings::product_file, "product.idx");
    };
    auto intranet = [&](Settings &s) {
        internet(s);
        s.s.intranet = 1;
        s.set(&UpdateSettings::intranet_servers, "/srv/updates");
        s.set(&UpdateSettings::product_info_file, "a.info.gz");
        s.set(&UpdateSettings::product_root, "/product");
    };
    // Frees one wide-string field so it is absent, where s.set with "" would leave it empty.
    auto drop = [](char16_t *UpdateSettings::*field) {
        return [field](Settings &s) { upd_free_wide_string(&(s.s.*field)); };
    };
    std::vector<ValidationCase> cases = {
        {"internet passes", internet, 0, -1, {}},
        {"intranet passes", intranet, 0, -1, {}},
        {"no install dir",
         [&](Settings &s) {
             internet(s);
             // With both directories gone only the install directory is reported, so that rule is
             // checked before the temp rule.
             drop (&UpdateSettings::install_dir)(s);
             drop (&UpdateSettings::temp_dir)(s);
         },
         UPD_ERR_NO_INSTALL_DIR,
         MSG_NO_INSTALL_DIR.id,
         {}},
        {"no temp dir",
         [&](Settings &s) {
             internet(s);
             drop (&UpdateSettings::temp_dir)(s);
         },
         UPD_ERR_NO_TEMP_DIR,
         MSG_NO_TEMP_DIR.id,
         {}},
        // An empty directory would put the check's files into the current one.
        {"empty install dir",
         [&](Settings &s) {
             internet(s);
             // An empty directory counts as missing, exactly like a dropped one.
             s.set(&UpdateSettings::install_dir, "");
             s.set(&UpdateSettings::temp_dir, "");
         },
         UPD_ERR_NO_INSTALL_DIR,
         MSG_NO_INSTALL_DIR.id,
         {}},
        {"empty temp dir",
         [&](Settings &s) {
             internet(s);
             s.set(&UpdateSettings::temp_dir, "");
         },
         UPD_ERR_NO_TEMP_DIR,
         MSG_NO_TEMP_DIR.id,
         {}},
        {"no cache dir",
         [&](Settings &s) {
             internet(s);
             drop (&UpdateSettings::cache_dir)(s);
         },
         UPD_ERR_NO_CACHE_DIR,
         MSG_NO_CACHE_DIR.id,
         {}},
        {"intranet without master file",
         [&](Settings &s) {
             // Every intranet row gets the same code and message, whichever of its fields is
             // missing.
             intranet(s);
             drop (&UpdateSettings::master_file)(s);
         },
         UPD_ERR_INTRANET_SETTINGS,
         MSG_INTRANET_SETTINGS.id,
         {}},
        {"intranet skipping the master file needs none",
         [&](Settings &s) {
             intranet(s);
             drop (&UpdateSettings::master_file)(s);
             // With skip_master_file set, intranet mode no longer needs a master file.
             s.s.skip_master_file = 1;
         },
         0,
         -1,
         {}},
        {"intranet without servers",
         [&](Settings &s) {
             intranet(s);
             s.set(&UpdateSettings::intranet_servers, "");
         },
         UPD_ERR_INTRANET_SETTINGS,
         MSG_INTRANET_SETTINGS.id,
         {}},
        {"intranet without info file",
         [&](Settings &s) {
             intranet(s);
             drop (&UpdateSettings::product_info_file)(s);
         },
         UPD_ERR_INTRANET_SETTINGS,
         MSG_INTRANET_SETTINGS.id,
         {}},
        {"intranet without root",
         [&](Settings &s) {
             intranet(s);
             drop (&UpdateSettings::product_root)(s);
         },
         UPD_ERR_INTRANET_SETTINGS,
         MSG_INTRANET_SETTINGS.id,
         {}},
        {"internet without master file",
         [&](Settings &s) {
             internet(s);
             s.set(&UpdateSettings::master_file, "");
         },
         UPD_ERR_INTERNET_SETTINGS,
         MSG_INTERNET_SETTINGS.id,
         {}},
        {"internet without servers",
         [&](Settings &s) {
             internet(s);
             drop (&UpdateSettings::internet_servers)(s);
         },
         UPD_ERR_INTERNET_SETTINGS,
         MSG_INTERNET_SETTINGS.id,
         {}},
        {"internet without product file",
         [&](Settings &s) {
             internet(s);
             drop (&UpdateSettings::product_file)(s);
         },
         UPD_ERR_INTERNET_SETTINGS,
         MSG_INTERNET_SETTINGS.id,
         {}},
        {"pubkey pinning without cert path",
         [&](Settings &s) {
             internet(s);
             // Policies 1 and 2 both need cert_path while cert_verify keeps its default. The
             // message is matched by .number rather than .id and names the policy and the missing
             // setting.
             s.s.cert_verify_policy = 2;
         },
         UPD_ERR_ARGUMENT,
         MSG_PIN_NEEDS_CERT_PATH.number,
         {"cert-verify-policy=pubkey-pinning", "cert-path"}},
        {"ca pinning without cert path",
         [&](Settings &s) {
             internet(s);
             s.s.cert_verify_policy = 1;
         },
         UPD_ERR_ARGUMENT,
         MSG_PIN_NEEDS_CERT_PATH.number,
         {"cert-verify-policy=ca-pinning", "cert-path"}},
        {"pinning without verification passes",
         [&](Settings &s) {
             internet(s);
             s.s.cert_verify_policy = 2;
             // With cert_verify at 0 the policy is not checked, so no cert path is needed.
             s.s.cert_verify = 0;
         },
         0,
         -1,
         {}},
        {"pinning with cert path passes",
         [&](Settings &s) {
             internet(s);
             s.s.cert_verify_policy = 2;
             s.set(&UpdateSettings::cert_path, "/etc/pins.pem");
         },
         0,
         -1,
         {}},
    };
    for (const ValidationCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row builds fresh Settings, so one row's change cannot carry into the next.
        Settings settings;
        c.change(settings);
        // Messages are cleared before create, which sends none on success, so only validation's
        // report is counted.
        g_host.messages.clear();
        UpdateSession *s = nullptr;
        ASSERT_EQ(upd_session_create(&s, &kCallbacks, &settings.s), 0);
        EXPECT_EQ(session_validate_config(s), c.result);
        if (c.message < 0) {
            EXPECT_TRUE(g_host.messages.empty());
        } else {
            ASSERT_EQ(g_host.messages.size(), 1u);
            const Message &m = g_host.messages[0];
            // The expected number goes through report_map_message_id before it is compared with
            // what the host saw.
            EXPECT_EQ(m.id, report_map_message_id(c.message));
            EXPECT_EQ(m.level, REPORT_ERROR);
            // The pinning report carries no result code.
            EXPECT_EQ(m.code, c.message == MSG_PIN_NEEDS_CERT_PATH.number ? 0 : c.result);
            // The host receives the settings' own context pointer with the message.
            EXPECT_EQ(m.context, &settings.context);
            EXPECT_EQ(m.args, c.args);
        }
        // s is local to the loop, so it is destroyed here; TearDown only handles session_.
        EXPECT_EQ(upd_session_destroy(&s), 0);
    }
}

TEST_F(SessionTest, ValidationReadsTheHostRecordForDirectories) {
    settings_.set(&UpdateSettings::install_dir, "/opt/p");
    settings_.set(&UpdateSettings::temp_dir, "/tmp/t");
    settings_.set(&UpdateSettings::cache_dir, "/tmp/c");
    settings_.set(&UpdateSettings::master_file, "master.dat");
    settings_.set(&UpdateSettings::internet_servers, "http://a.test");
    settings_.set(&UpdateSettings::product_file, "product.idx");
    create();
    EXPECT_EQ(session_validate_config(session_), 0);
    // Freeing temp_dir in settings_ after create makes validation fail. Directories are therefore
    // read through the host's settings, not the copied config.
    upd_free_wide_string(&settings_.s.temp_dir);
    EXPECT_EQ(session_validate_config(session_), UPD_ERR_NO_TEMP_DIR);
    // A null session is refused with UPD_ERR_ARGUMENT.
    EXPECT_EQ(session_validate_config(nullptr), UPD_ERR_ARGUMENT);
}

// In every row with dns_resolve 0 the answer is false. With dns_resolve and host_check both on,
// only the https URL is false; http, ftp, a local path, a UNC path and an empty URL are all true.
// With host_check off, https is true as well.
TEST(SessionResolvesItself, ByDnsSettingHostCheckAndScheme) {
    struct Case {
        uint8_t dns_resolve, host_check;
        const char *url;
        bool itself;
    } cases[] = {
        {1, 1, "http://a.test/", true},   {1, 1, "ftp://a.test/", true},
        {1, 1, "https://a.test/", false}, {1, 1, "/srv/updates", true},
        {1, 1, "\\\\srv\\share", true},   {1, 1, "", true},
        {1, 0, "https://a.test/", true},  {1, 0, "http://a.test/", true},
        {0, 1, "http://a.test/", false},  {0, 0, "https://a.test/", false},
        {0, 1, "/srv/updates", false},
    };
    for (const Case &c : cases) {
        // Starts from a zeroed config with session_config_init defaults, then changes only the two
        // flags under test in each row.
        UpdateConfig config{};
        session_config_init(&config);
        config.dns_resolve = c.dns_resolve;
        config.host_check = c.host_check;
        Str url(c.url);
        EXPECT_EQ(session_resolves_itself(&config, url.s), c.itself)
            << int(c.dns_resolve) << int(c.host_check) << " " << c.url;
    }
    Str url("http://a.test/");
    // A null config gives false rather than an error.
    EXPECT_FALSE(session_resolves_itself(nullptr, url.s));
}

}  // namespace
