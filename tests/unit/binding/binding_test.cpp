// Option binding over real option sets: every option from the command line and from a
// configuration file written at run time into the settings and the application part,
// the derived work directories, rejected values, required options, the relaunch text
// and the settings' ownership of their strings.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/dynarray.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "logging/logcontext.h"
#include "logging/startup.h"
#include "tests/support/foundation_env.h"
#include "tests/support/tempdir.h"
#include "updater/app_context.h"
#include "updater/binding.h"

namespace {

namespace fs = std::filesystem;

// The initializer runs during static initialisation, so the call happens before the test runner
// starts any test; the pointer is kept only to give the call a place to run.
const ::testing::Environment *const g_env = dvx_test::register_foundation_environment();

// Converts a char16_t settings string to UTF-8 through a temporary DynString. A null pointer
// becomes "<null>", so expected texts in the option table can name a string that was never set.
// The text is copied into a std::string before the DynString is released, so the result does not
// depend on that buffer.
std::string utf8(const char16_t *text) {
    if (text == nullptr) return "<null>";
    // Starts from dstr_empty_block, the same empty value reset() gives every string of the
    // application part.
    DynString s = dstr_empty_block;
    dstr_assign_wide(&s, text);
    std::string out = dstr_cstr(s);
    dstr_release(&s);
    return out;
}

// parent + "/dorvinax_tmp_" + six letters or digits.
bool is_temp_dir_under(const std::string &path, const std::string &parent) {
    // Example: with parent "/t" the head is "/t/dorvinax_tmp_". "/t/dorvinax_tmp_Ab12Cd" passes.
    // "/t/dorvinax_tmp_Ab12C" fails the length test, which wants exactly six more characters.
    // "/t/dorvinax_tmp_Ab-2Cd" fails the isalnum test.
    const std::string head = parent + "/dorvinax_tmp_";
    if (path.size() != head.size() + 6 || path.compare(0, head.size(), head) != 0) return false;
    for (size_t i = head.size(); i < path.size(); ++i) {
        // The cast to unsigned char keeps bytes above 0x7f from reaching isalnum as negative
        // values, which is undefined behaviour.
        if (std::isalnum(static_cast<unsigned char>(path[i])) == 0) return false;
    }
    return true;
}

// Reads the field without releasing it, so the DynString in the context keeps its storage for
// release().
std::string str(DynString s) {
    return dstr_cstr(s);
}

// Every UTF-8 string of the application part, for set-up and release.
std::vector<DynString *> app_strings(AppData *app) {
    // reset() sets every pointer in this list to empty and release() frees each one. A DynString
    // field of AppData missing from the list would be neither reset between runs nor released.
    return {&app->log_template,      &app->log_file,           &app->install_dir,
            &app->pretest_dir,       &app->temp_dir,           &app->backup_dir,
            &app->cache_dir,         &app->update_dir,         &app->product_file,
            &app->product_info_file, &app->product_name_file,  &app->local_product_info_file,
            &app->program_dir,       &app->program_path,       &app->arguments,
            &app->master_file,       &app->local_master_file,  &app->smtp_server,
            &app->smtp_user,         &app->smtp_password,      &app->mailer,
            &app->sendmail_path,     &app->sendmail_arguments, &app->email_to,
            &app->email_from,        &app->email_footer,       &app->config_file};
}

// Each test works in its own temporary directory, which is also the working directory, with a
// fresh logging setup. Messages logged as errors are collected in errors_ for errors() to compare.
class BindingTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // The working directory is saved so TearDown can return to it before the temporary
        // directory goes away.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        cwd_ = cwd;
        // The default configuration file resolves in the working directory.
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        // Start-up order is library, error list, then logging. TearDown undoes it in reverse
        // order: context, logging, error list, library.
        ASSERT_EQ(upd_init(), 0);
        // The logging settings point at errors_, so error messages logged during binding are
        // appended here in order.
        errors_ = arr_str_new(0);
        log_settings_.error_list = &errors_;
        log_settings_.message_file = DVX_MESSAGE_CATALOGUE;
        log_settings_.default_log_file = "dorvinax.log";
        log_settings_.startup_log_file = "dorvinax_startup.log";
        log_settings_.source = "UPD";
        ASSERT_EQ(log_init(log_global_context(), &log_settings_), 0);
        // live_ is still false at this point, so the release() inside reset() does nothing on this
        // first call.
        reset();
    }
    void TearDown() override {
        // The context is released while logging and the library are still up. Its pool and strings
        // are freed before the shutdown calls below.
        release();
        log_shutdown(log_global_context());
        arr_destroy(errors_);
        EXPECT_EQ(upd_terminate(), 0);
        EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }

    // A context as the start-up code leaves it, the program in the test directory.
    void reset() {
        // Freeing the previous context first lets a test call reset() several times without
        // leaking the last run's strings and pool.
        release();
        context_ = AppContext{};
        // The library defaults are set first, then a few fields are overwritten, so option rows
        // can show a change. For example, check_only 0 here makes "check-if-update-available"
        // visibly give 1, and signature_check 1 makes "no-signature-check" give 0.
        ASSERT_EQ(upd_settings_defaults(&context_.settings), 0);
        UpdateSettings &s = context_.settings;
        s.all_dirty_initially = 0;
        s.direct_file_names = 1;
        s.save_index_files = 1;
        s.check_only = 0;
        s.impersonation_mode = 1;
        s.signature_check = 1;
        s.retries = 0;
        s.no_selfupdate = 0;
        // Every application string starts empty, so the derived directories are computed only from
        // the options of the run under test.
        for (DynString *p : app_strings(&context_.app)) *p = dstr_empty_block;
        // These two values act as the application's defaults. UnsetOptionsKeepTheDefaults checks
        // that a run without options leaves them at 30 and 25.
        context_.app.smtp_timeout = 30;
        context_.app.smtp_port = 25;
        // A new pool for each context. release() destroys it together with the strings.
        ASSERT_EQ(apr_pool_create(&context_.app.pool, nullptr), APR_SUCCESS);
        // The program directory is the test directory, as the start-up code would set it. Temp
        // directories, merge-only installs and the relaunch check all expect dir_.path().
        dstr_assign_cstr(&context_.app.program_dir, dir_.path().c_str());
        // Clears the messages of any earlier run in the same test.
        arr_clear(errors_);
        live_ = true;
    }
    void release() {
        // The guard lets reset() and TearDown both call release() without freeing the same context
        // twice.
        if (!live_) return;
        upd_settings_free(&context_.settings);
        for (DynString *p : app_strings(&context_.app)) dstr_release(p);
        apr_pool_destroy(context_.app.pool);
        live_ = false;
    }

    // argv[0] is added; without a configuration text, --no-config is.
    int run(std::vector<std::string> args, const std::string *config = nullptr) {
        // The configuration text goes into test.conf, overwritten on each call and passed by
        // absolute path. Without a text, --no-config keeps the run from reading dorvinax.conf in
        // the working directory. CommandLineAndConfigurationFileFailures shows that a run without
        // either option fails when that file is missing.
        if (config != nullptr) {
            EXPECT_TRUE(dir_.write("test.conf", *config));
            args.push_back("--config=" + dir_.file("test.conf"));
        } else {
            args.push_back("--no-config");
        }
        return run_raw(args);
    }
    // Passes the arguments exactly as given, with no configuration option added. Tests use it to
    // check how --config, --config-file and --no-config are handled.
    int run_raw(std::vector<std::string> args) {
        // The program name is placed first, as in a real argv.
        args.insert(args.begin(), "dorvinax");
        std::vector<const char *> argv;
        // The pointers point into args, which outlives the app_process_options call below.
        for (const auto &a : args) argv.push_back(a.c_str());
        // The return value is the result code of binding. The bound values are left in context_.
        return app_process_options(&context_, static_cast<int>(argv.size()), argv.data());
    }
    std::vector<std::string> errors() const {
        // Returns the logged messages in the order they were logged, so tests can compare whole
        // vectors.
        std::vector<std::string> out;
        for (size_t i = 0; i < arr_count(errors_); ++i) out.push_back(arr_str_get_cstr(errors_, i));
        return out;
    }

    // The directory is created with the fixture and removed with it. SetUp asserts that it exists.
    dvx_test::TempDir dir_{"dvx-binding-"};
    std::string cwd_;
    StrArray *errors_ = nullptr;
    LogSettings log_settings_{};
    AppContext context_{};
    bool live_ = false;
};

using Getter = std::function<std::string(const AppContext &)>;

// Builds a getter from a pointer to a char16_t* member of the settings. An unset member reads as
// "<null>".
Getter wide(char16_t *UpdateSettings::*field) {
    return [field](const AppContext &c) { return utf8(c.settings.*field); };
}
// Same as wide, for a DynString member of the application part.
Getter text(DynString AppData::*field) {
    return [field](const AppContext &c) { return str(c.app.*field); };
}
// Numbers are compared as decimal text, so a single Getter type serves every integer field of the
// settings.
template <typename T>
Getter number(T UpdateSettings::*field) {
    return [field](const AppContext &c) { return std::to_string(c.settings.*field); };
}
template <typename T>
Getter app_number(T AppData::*field) {
    return [field](const AppContext &c) { return std::to_string(c.app.*field); };
}

// One row of the option table: an option name, its value or nullptr for a flag, how to read the
// bound field, and the text expected there.
struct OptionCase {
    const char *option;
    const char *value;  // nullptr: a flag
    Getter get;
    const char *expected;
    bool in_config;  // the configuration-file table has the option
};

// One row per option and alias; the expected text is what the field holds
// afterwards (numbers in decimal, missing strings as "<null>").
const std::vector<OptionCase> &option_cases() {
    using S = UpdateSettings;
    using A = AppData;
    // Built once and reused, since the getters capture only member pointers. Examples traced by
    // the rows: "\\opt\\dvx\\" becomes "/opt/dvx" because backslashes turn into slashes and
    // trailing separators are dropped, yet "\\" alone stays "/". backup-dir gets "dorvinax_backup"
    // appended. Negative numbers such as proxy-port -1 become 0. Keyword values match in any case,
    // so "IPv6" gives 2 and "Pubkey-Pinning" gives 2. "any" and "NTLM" both give 4. quiet is the
    // only row kept out of the configuration file.
    static const std::vector<OptionCase> cases = {
        {"install-dir", "\\opt\\dvx\\", wide(&S::install_dir), "/opt/dvx", true},
        {"install-dir", "/opt/dvx//", text(&A::install_dir), "/opt/dvx", true},
        {"install-dir", "\\", wide(&S::install_dir), "/", true},
        {"install-path", "/opt/alias", wide(&S::install_dir), "/opt/alias", true},
        {"backup-dir", "\\srv\\bk\\", wide(&S::backup_dir), "/srv/bk/dorvinax_backup", true},
        {"cache-dir", "/srv/cache/", wide(&S::cache_dir), "/srv/cache", true},
        {"cache-dir", "/srv/cache/", text(&A::cache_dir), "/srv/cache", true},
        {"master-file", "master.idx", wide(&S::master_file), "master.idx", true},
        {"master-file", "master.idx", text(&A::master_file), "master.idx", true},
        {"masteridx", "old.idx", wide(&S::master_file), "old.idx", true},
        {"local-master-file", "C:\\m\\x.idx", wide(&S::local_master_file), "C:/m/x.idx", true},
        {"local-master-file", "C:\\m\\x.idx", text(&A::local_master_file), "C:/m/x.idx", true},
        {"skip-master-file", nullptr, number(&S::skip_master_file), "1", true},
        {"ignoremasteridx", nullptr, number(&S::skip_master_file), "1", true},
        {"peak-handling-srvs", "http://p1", wide(&S::peak_servers), "http://p1", true},
        {"ipv4-peak-server-limit", "3", number(&S::ipv4_peak_limit), "3", true},
        {"ipv6-peak-server-limit", "-2", number(&S::ipv6_peak_limit), "0", true},
        {"internet-protocol", "IPv6", number(&S::ip_version), "2", true},
        {"internet-protocol", "auto", number(&S::ip_version), "0", true},
        {"depend", nullptr, number(&S::depend), "1", true},
        {"ext-program-timeout", "60", number(&S::ext_program_timeout), "60", true},
        {"no-selfupdate", nullptr, number(&S::no_selfupdate), "1", true},
        {"skip-selfupdate", nullptr, number(&S::no_selfupdate), "1", true},
        {"skipselfupdate", nullptr, number(&S::no_selfupdate), "1", true},
        {"selfupdate-settings-file", "C:\\t\\s.txt", wide(&S::selfupdate_settings_file),
         "C:/t/s.txt", true},
        {"no-deltaupdate", nullptr, number(&S::force_update), "0", true},
        {"no-version-check", nullptr, number(&S::version_check), "0", true},
        {"no-version-check", nullptr, number(&S::force_update), "0", true},
        {"no-signature-check", nullptr, number(&S::signature_check), "0", true},
        {"signature-info-check", nullptr, number(&S::signature_info_check), "1", true},
        {"check-if-update-available", nullptr, number(&S::check_only), "1", true},
        {"update-modules-list", "AV,ENGINE", wide(&S::update_modules), "AV,ENGINE", true},
        {"module-update-mode", "HIGHER", number(&S::module_update_mode), "0", true},
        {"module-update-mode", "equal_or_higher", number(&S::module_update_mode), "1", true},
        {"skip-file-hash-comparison", nullptr, number(&S::skip_file_hash), "1", true},
        {"ignore-srvs-list", nullptr, number(&S::ignore_server_list), "1", true},
        {"productfileignoreserverlist", nullptr, number(&S::ignore_server_list), "1", true},
        {"force-update", nullptr, number(&S::force_update), "1", true},
        {"force-update", nullptr, number(&S::version_check), "1", true},
        {"mirror", nullptr, number(&S::install_mode), "0", true},
        {"mirror", nullptr, app_number(&A::mirror), "1", true},
        {"internet-srvs", "http://a;http://b", wide(&S::internet_servers), "http://a;http://b",
         true},
        {"defaultsrv", "http://d", wide(&S::internet_servers), "http://d", true},
        {"product-file", "prod.info.gz", wide(&S::product_file), "prod.info.gz", true},
        {"product-file", "prod.info.gz", text(&A::product_file), "prod.info.gz", true},
        {"productfile", "p2.gz", wide(&S::product_file), "p2.gz", true},
        {"intranet-srvs", "http://i", wide(&S::intranet_servers), "http://i", true},
        {"url", "http://u", wide(&S::intranet_servers), "http://u", true},
        {"priorityservers", "http://q", wide(&S::intranet_servers), "http://q", true},
        {"product-info-file", "a.gz,b.gz", wide(&S::product_info_file), "a.gz,b.gz", true},
        {"product-info-file", "a.gz", text(&A::product_info_file), "a.gz", true},
        {"productinfofile", "c.gz", wide(&S::product_info_file), "c.gz", true},
        {"local-product-info-file", "l.gz", wide(&S::local_product_info_file), "l.gz", true},
        {"local-product-info-file", "l.gz", text(&A::local_product_info_file), "l.gz", true},
        {"product-root", "/root", wide(&S::product_root), "/root", true},
        {"productroot", "/r2", wide(&S::product_root), "/r2", true},
        {"intranet", nullptr, number(&S::intranet), "1", true},
        {"cert-path", "/c/a.pem;/c/b.pem", wide(&S::cert_path), "/c/a.pem;/c/b.pem", true},
        {"crl-path", "/c/crl.pem", wide(&S::crl_path), "/c/crl.pem", true},
        {"no-host-check", nullptr, number(&S::host_check), "0", true},
        {"cert-verify-policy", "Pubkey-Pinning", number(&S::cert_verify_policy), "2", true},
        {"cert-verify-policy", "ca-pinning", number(&S::cert_verify_policy), "1", true},
        {"no-cert-verify", nullptr, number(&S::cert_verify), "0", true},
        {"user-agent", "Agent/1", wide(&S::user_agent), "Agent/1", true},
        {"useragent", "Agent/2", wide(&S::user_agent), "Agent/2", true},
        {"system-proxy", nullptr, number(&S::use_system_proxy), "1", true},
        {"usesystemproxysettings", nullptr, number(&S::use_system_proxy), "1", true},
        {"proxy-host", "proxy.lan", wide(&S::proxy_host), "proxy.lan", true},
        {"proxy-server", "proxy2.lan", wide(&S::proxy_host), "proxy2.lan", true},
        {"proxy-port", "3128", number(&S::proxy_port), "3128", true},
        {"proxy-port", "-1", number(&S::proxy_port), "0", true},
        {"proxy-username", "pu", wide(&S::proxy_username), "pu", true},
        {"proxy-password", "pp", wide(&S::proxy_password), "pp", true},
        {"proxy-userpass", "pp2", wide(&S::proxy_password), "pp2", true},
        {"username", "su", wide(&S::username), "su", true},
        {"share-username", "su2", wide(&S::username), "su2", true},
        {"password", "sp", wide(&S::password), "sp", true},
        {"share-userpass", "sp2", wide(&S::password), "sp2", true},
        {"update-auth-type", "NTLM", number(&S::auth_type), "4", true},
        {"update-auth-type", "basic", number(&S::auth_type), "1", true},
        {"update-auth-type", "Digest", number(&S::auth_type), "2", true},
        {"update-auth-type", "any", number(&S::auth_type), "4", true},
        {"retries", "-1", number(&S::retries), "0", true},
        {"retries", "4", number(&S::retries), "4", true},
        {"retry-timeout", "7", number(&S::retry_timeout), "7", true},
        {"timeout", "8", number(&S::retry_timeout), "8", true},
        {"connect-timeout", "9", number(&S::connect_timeout), "9", true},
        {"receive-timeout", "-10", number(&S::receive_timeout), "0", true},
        {"no-dns-resolve", nullptr, number(&S::dns_resolve), "0", true},
        // The application's own options.
        {"quiet", nullptr, app_number(&A::quiet), "1", false},
        {"log", "C:\\logs\\u.log", text(&A::log_file), "C:/logs/u.log", true},
        {"log-file", "/var/log/u.log", text(&A::log_file), "/var/log/u.log", true},
        {"log-append", nullptr, app_number(&A::log_append), "1", true},
        {"log-rotate", nullptr, app_number(&A::log_rotate), "1", true},
        {"log-template", "${MSG} \\x", text(&A::log_template), "${MSG} \\x", true},
        {"log-file-size", "4096", app_number(&A::log_file_size), "4096", true},
        {"log-file-size", "-3", app_number(&A::log_file_size), "0", true},
        {"show-progress", nullptr, app_number(&A::show_progress), "1", true},
        {"product-name-file", "name.dat", text(&A::product_name_file), "name.dat", true},
        {"update-dir", "\\srv\\upd\\", text(&A::update_dir), "/srv/upd", true},
        {"xvdf-merge", nullptr, app_number(&A::xvdf_merge), "1", true},
        {"xvdf-always-merge", nullptr, app_number(&A::xvdf_always_merge), "1", true},
        {"smtp-server", "mail.lan", text(&A::smtp_server), "mail.lan", true},
        {"smtp-port", "2525", app_number(&A::smtp_port), "2525", true},
        {"smtp-port", "-25", app_number(&A::smtp_port), "0", true},
        {"smtp-user", "mu", text(&A::smtp_user), "mu", true},
        {"smtp-password", "mp", text(&A::smtp_password), "mp", true},
        {"mailer", "smtp", text(&A::mailer), "smtp", true},
        {"sendmail-path", "/usr/sbin/sendmail", text(&A::sendmail_path), "/usr/sbin/sendmail",
         true},
        {"sendmail-arguments", "-t -i", text(&A::sendmail_arguments), "-t -i", true},
        {"smtp-timeout", "-1", app_number(&A::smtp_timeout), "0", true},
        {"smtp-timeout", "45", app_number(&A::smtp_timeout), "45", true},
        {"notify-when", "2", app_number(&A::notify_when), "2", true},
        {"auth-method", nullptr, app_number(&A::auth_method), "1", true},
        {"email-to", "a@b.lan", text(&A::email_to), "a@b.lan", true},
        {"email-from", "u@b.lan", text(&A::email_from), "u@b.lan", true},
        {"email-footer", "-- footer", text(&A::email_footer), "-- footer", true},
        {"selfupdate-same-rc", nullptr, app_number(&A::selfupdate_same_rc), "1", true},
    };
    return cases;
}

// Each row runs from the command line and, when in_config is set, again as one line of a
// configuration file, each time on a fresh context.
TEST_F(BindingTest, EveryOptionBindsFromTheCommandLineAndTheConfigurationFile) {
    for (const OptionCase &c : option_cases()) {
        for (bool from_config : {false, true}) {
            if (from_config && !c.in_config) continue;
            reset();
            // Example: {"retries", "4"} gives "retries=4", passed as "--retries=4" or written as
            // the line "retries=4". A flag row gives its bare name.
            std::string item = std::string(c.option) + (c.value ? std::string("=") + c.value : "");
            int rc;
            if (from_config) {
                std::string config = item + "\n";
                rc = run({}, &config);
            } else {
                rc = run({"--" + item});
            }
            // The trace is declared before the assertions that follow, so a failing row is
            // reported with its option and its source.
            SCOPED_TRACE(item + (from_config ? " (configuration file)" : " (command line)"));
            // ASSERT stops the whole test at the first row that does not bind, and shows that
            // row's first logged message.
            ASSERT_EQ(rc, 0) << (errors().empty() ? "" : errors()[0]);
            EXPECT_EQ(c.get(context_), c.expected);
            // A successful bind must also log nothing, not merely return 0.
            EXPECT_TRUE(errors().empty());
        }
    }
}

// run({}) adds only --no-config, so every value checked here comes from upd_settings_defaults or
// reset().
TEST_F(BindingTest, UnsetOptionsKeepTheDefaults) {
    ASSERT_EQ(run({}), 0);
    const UpdateSettings &s = context_.settings;
    EXPECT_EQ(s.install_mode, 1);
    EXPECT_EQ(s.proxy_port, 8080);
    EXPECT_EQ(s.auth_type, 4);
    EXPECT_EQ(s.module_update_mode, 1);
    EXPECT_EQ(s.version_check, 1);
    EXPECT_EQ(s.host_check, 1);
    EXPECT_EQ(s.dns_resolve, 1);
    EXPECT_EQ(s.internet_servers, nullptr);
    EXPECT_EQ(s.variables, nullptr);
    EXPECT_EQ(context_.app.smtp_port, 25);
    EXPECT_EQ(context_.app.smtp_timeout, 30);
    EXPECT_EQ(context_.app.mirror, 0);
}

// Two rules are shown. The command line's --retries=2 beats the file's retries=5. The file's main
// name install-dir beats the command line's alias install-path. proxy-host appears only in the
// file and is taken from there.
TEST_F(BindingTest, MainNameWinsOverAliasAndCommandLineOverConfigurationFile) {
    std::string config =
        "install-path=/cfg/alias\ninstall-dir=/cfg/main\nretries=5\nproxy-host=cfg.lan\n";
    ASSERT_EQ(run({"--retries=2", "--install-path=/cmd/alias"}, &config), 0);
    // The main name is asked over both sources first; the alias only when it is absent.
    EXPECT_EQ(utf8(context_.settings.install_dir), "/cfg/main");
    EXPECT_EQ(context_.settings.retries, 2);
    EXPECT_EQ(utf8(context_.settings.proxy_host), "cfg.lan");
}

// With --mirror, either of force-update or no-version-check alone sets both fields: force 1,
// version check 0. Without --mirror, no-version-check alone leaves force_update 0, as the option
// table shows, and only both options together give 1 and 0.
TEST_F(BindingTest, MirrorMakesForceUpdateAndNoVersionCheckDoBoth) {
    struct Case {
        std::vector<std::string> args;
        int force, version_check;
    } cases[] = {
        {{"--mirror", "--force-update"}, 1, 0},
        {{"--mirror", "--no-version-check"}, 1, 0},
        {{"--mirror"}, 0, 1},
        {{"--force-update", "--no-version-check"}, 1, 0},
    };
    for (const Case &c : cases) {
        reset();
        ASSERT_EQ(run(c.args), 0);
        // For a single-option case 1 % 1 is 0, so the trace names "--mirror". Otherwise it names
        // the second option.
        EXPECT_EQ(context_.settings.force_update, c.force) << c.args[1 % c.args.size()];
        EXPECT_EQ(context_.settings.version_check, c.version_check);
    }
}

// The trailing slash of "/opt/dvx/" is dropped before names are appended. Pretest and backup
// directories get their own names below it, the cache becomes "idx", and the update directory is
// the installation directory itself. The temp directory is a new "dorvinax_tmp_" name with six
// characters under the test directory. Each value is checked in both the settings and the
// application part.
TEST_F(BindingTest, DerivedDirectoriesDefaultUnderInstallAndProgramDirectories) {
    ASSERT_EQ(run({"--install-dir=/opt/dvx/"}), 0);
    const UpdateSettings &s = context_.settings;
    const AppData &a = context_.app;
    EXPECT_EQ(utf8(s.pretest_dir), "/opt/dvx/dorvinax_pretest");
    EXPECT_EQ(str(a.pretest_dir), "/opt/dvx/dorvinax_pretest");
    EXPECT_EQ(utf8(s.backup_dir), "/opt/dvx/dorvinax_backup");
    EXPECT_EQ(str(a.backup_dir), "/opt/dvx/dorvinax_backup");
    EXPECT_EQ(utf8(s.cache_dir), "/opt/dvx/idx");
    EXPECT_EQ(str(a.cache_dir), "/opt/dvx/idx");
    EXPECT_EQ(str(a.update_dir), "/opt/dvx");
    EXPECT_TRUE(is_temp_dir_under(utf8(s.temp_dir), dir_.path())) << utf8(s.temp_dir);
    EXPECT_EQ(str(a.temp_dir), utf8(s.temp_dir));
}

// The temp parent is created first, then the temp directory appears below it. Only the backup
// directory gets a name appended. cache-dir and update-dir are used as given, and the pretest
// directory still follows install-dir.
TEST_F(BindingTest, GivenParentsHoldTheWorkDirectories) {
    const std::string tmp = dir_.file("tmp");
    ASSERT_TRUE(dvx_test::make_dirs(tmp));
    ASSERT_EQ(run({"--install-dir=/i", "--temp-dir=" + tmp + "/", "--backup-dir=/b",
                   "--cache-dir=/c", "--update-dir=/u"}),
              0);
    const UpdateSettings &s = context_.settings;
    EXPECT_TRUE(is_temp_dir_under(utf8(s.temp_dir), tmp)) << utf8(s.temp_dir);
    EXPECT_EQ(utf8(s.backup_dir), "/b/dorvinax_backup");
    EXPECT_EQ(utf8(s.cache_dir), "/c");
    EXPECT_EQ(str(context_.app.update_dir), "/u");
    EXPECT_EQ(utf8(s.pretest_dir), "/i/dorvinax_pretest");
}

// An existing "dorvinax_tmp_" directory in the parent is taken instead of a new name. The second
// run, on a fresh context, picks the same one again.
TEST_F(BindingTest, AnEarlierTempDirectoryIsReused) {
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("dorvinax_tmp_Ab12Cd")));
    ASSERT_EQ(run({"--install-dir=/i"}), 0);
    EXPECT_EQ(utf8(context_.settings.temp_dir), dir_.file("dorvinax_tmp_Ab12Cd"));
    reset();
    ASSERT_EQ(run({"--install-dir=/i"}), 0);
    EXPECT_EQ(utf8(context_.settings.temp_dir), dir_.file("dorvinax_tmp_Ab12Cd"));
}

// A merge-only run with no install-dir takes the program directory as both installation and update
// directory. A given install-dir still wins.
TEST_F(BindingTest, MergeOnlyDefaultsTheInstallationDirectoryToTheProgramDirectory) {
    ASSERT_EQ(run({"--xvdf-merge"}), 0);
    EXPECT_EQ(utf8(context_.settings.install_dir), dir_.path());
    EXPECT_EQ(str(context_.app.install_dir), dir_.path());
    EXPECT_EQ(str(context_.app.update_dir), dir_.path());
    reset();
    ASSERT_EQ(run({"--xvdf-merge", "--install-dir=/given"}), 0);
    EXPECT_EQ(utf8(context_.settings.install_dir), "/given");
}

// Pairs from both sources end up in one list ended by a null name. A is given in both, and the
// command line's "cmd" is the value kept. The quotes in the file let B's value hold a blank.
// "C=x=y" splits at the first '=', giving value "x=y". A module path's backslashes become slashes.
TEST_F(BindingTest, PairListsJoinBothSourcesAndTheCommandLineReplacesAValue) {
    std::string config =
        "add-var-pair=A=cfg\nadd-var-pair=\"B=two words\"\n"
        "module-install-path=AV=C:\\av\\dir\n";
    ASSERT_EQ(run({"--add-var-pair=A=cmd", "--add-var-pair=C=x=y"}, &config), 0);
    const WidePair *v = context_.settings.variables;
    ASSERT_NE(v, nullptr);
    std::vector<std::string> pairs;
    for (; v->name != nullptr; ++v) pairs.push_back(utf8(v->name) + "|" + utf8(v->value));
    EXPECT_EQ(pairs, (std::vector<std::string>{"A|cmd", "B|two words", "C|x=y"}));
    const WidePair *m = context_.settings.module_install_paths;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(utf8(m[0].name), "AV");
    EXPECT_EQ(utf8(m[0].value), "C:/av/dir");
    EXPECT_EQ(m[1].name, nullptr);
}

// A run that meets several bad values logs a message for each one in order, and returns the code
// of the last. With ipv5 and then "y" for cert-verify-policy, both messages are logged and the
// cert-policy code is returned. Every case also checks that no variable list was bound.
TEST_F(BindingTest, BadValuesAreLoggedAndTheLastCodeIsTheResult) {
    struct Case {
        std::vector<std::string> args;
        int result;
        std::vector<std::string> messages;
    } cases[] = {
        {{"--internet-protocol=ipv5"},
         UPD_ERR_PROTOCOL_VALUE,
         {"The value of internet-protocol is not valid; use auto, ipv4 or ipv6."}},
        {{"--cert-verify-policy=none"},
         UPD_ERR_CERT_POLICY_VALUE,
         {"The value of cert-verify-policy is not valid; use auto, ca-pinning or "
          "pubkey-pinning."}},
        {{"--update-auth-type=kerberos"},
         UPD_ERR_AUTH_VALUE,
         {"The value of update-auth-type is not valid; use basic, digest, ntlm or any."}},
        {{"--module-update-mode=lower"},
         UPD_ERR_ARGUMENT,
         {"The value of the setting module-update-mode is not valid; use higher or "
          "equal_or_higher."}},
        {{"--internet-protocol=x", "--cert-verify-policy=y"},
         UPD_ERR_CERT_POLICY_VALUE,
         {"The value of internet-protocol is not valid; use auto, ipv4 or ipv6.",
          "The value of cert-verify-policy is not valid; use auto, ca-pinning or "
          "pubkey-pinning."}},
        {{"--module-install-path=AV="},
         UPD_ERR_ARGUMENT,
         {"The setting module-install-path is missing or invalid."}},
        {{"--add-var-pair==v"},
         UPD_ERR_ARGUMENT,
         {"The setting add-var-pair is missing or invalid."}},
        {{"--add-var-pair=novalue"},
         UPD_ERR_ARGUMENT,
         {"The setting add-var-pair is missing or invalid."}},
        // Module programs are always waited for: no limit of 0 or below.
        {{"--ext-program-timeout=0"},
         UPD_ERR_ARGUMENT,
         {"The value of the setting ext-program-timeout is not valid; use a number of seconds "
          "above 0."}},
        {{"--ext-program-timeout=-9"},
         UPD_ERR_ARGUMENT,
         {"The value of the setting ext-program-timeout is not valid; use a number of seconds "
          "above 0."}},
        // A rejected value stops the lists from being bound at all.
        {{"--internet-protocol=x", "--add-var-pair=bad"},
         UPD_ERR_PROTOCOL_VALUE,
         {"The value of internet-protocol is not valid; use auto, ipv4 or ipv6."}},
    };
    // Each case starts from a fresh context. It is traced by its first argument, which is enough
    // to tell the cases apart.
    for (const Case &c : cases) {
        reset();
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(run(c.args), c.result);
        EXPECT_EQ(errors(), c.messages);
        EXPECT_EQ(context_.settings.variables, nullptr);
    }
    // A rejected value leaves the field as it was.
    reset();
    // update-auth-type=basic is still bound (1) although a later value is rejected. ip_version
    // keeps the 0 it had before the bad "x".
    EXPECT_EQ(run({"--update-auth-type=basic", "--internet-protocol=x"}), UPD_ERR_PROTOCOL_VALUE);
    EXPECT_EQ(context_.settings.auth_type, 1);
    EXPECT_EQ(context_.settings.ip_version, 0);
}

TEST_F(BindingTest, CommandLineAndConfigurationFileFailures) {
    // An unknown option on the command line has a code of its own and must log at least one
    // message.
    EXPECT_EQ(run({"--no-such-option"}), UPD_ERR_COMMAND_LINE);
    EXPECT_FALSE(errors().empty());

    // run_raw is used from here on so the fixture adds no configuration option of its own.
    reset();
    // --no-config wins over --config: the missing file is never opened.
    EXPECT_EQ(run_raw({"--no-config", "--config=" + dir_.file("missing.conf")}), 0);

    reset();
    // A named configuration file that is missing is an error, unlike the default file when
    // --no-config is given.
    EXPECT_EQ(run_raw({"--config=" + dir_.file("missing.conf")}), UPD_ERR_CONFIG_FILE);
    ASSERT_FALSE(errors().empty());

    // Without --config the default file in the working directory is read.
    reset();
    // With no options at all, the run looks for dorvinax.conf in the working directory. It fails
    // while the file is missing and reads retries=6 once the file is written.
    EXPECT_EQ(run_raw({}), UPD_ERR_CONFIG_FILE);
    reset();
    ASSERT_TRUE(dir_.write("dorvinax.conf", "retries=6\n"));
    EXPECT_EQ(run_raw({}), 0);
    EXPECT_EQ(context_.settings.retries, 6);

    reset();
    ASSERT_TRUE(dir_.write("other.conf", "retries=9\n"));
    // --config-file is accepted as another name for the configuration path.
    EXPECT_EQ(run_raw({"--config-file=" + dir_.file("other.conf")}), 0);
    EXPECT_EQ(context_.settings.retries, 9);

    reset();
    ASSERT_TRUE(dir_.write("bad.conf", "no-such-option=1\n"));
    // An unknown option inside the file is reported with the configuration-file code, not the
    // command-line one.
    EXPECT_EQ(run_raw({"--config=" + dir_.file("bad.conf")}), UPD_ERR_CONFIG_FILE);
}

// The arguments a self-update hands on are the ones given, each as it came,
// whatever quotes, blanks, backslashes or bytes it holds.
TEST_F(BindingTest, RelaunchArgumentsAndProgramPath) {
    // The arguments hold a blank, double quotes, a trailing backslash and a byte above 0x7f, to
    // show that each is handed on unchanged.
    const std::vector<std::string> given = {"--no-config", "--install-dir=/a b", "-q",
                                            "--email-footer=say \"hi\" \\", "--email-to=\xff"};
    ASSERT_EQ(run_raw(given), 0);
    std::vector<std::string> kept;
    // relaunch_argv is a null-terminated array holding only the given arguments, without the
    // program name. The loop also stops at once if the array itself is null.
    for (char **a = context_.settings.relaunch_argv; a != nullptr && *a != nullptr; ++a)
        kept.emplace_back(*a);
    EXPECT_EQ(kept, given);
    // program_path defaults to the path of the running module, here the test binary. The DynString
    // returned is released after the comparison.
    DynString self = fs_module_path();
    EXPECT_EQ(utf8(context_.settings.program_path), str(self));
    dstr_release(&self);
    // The program directory set at start-up is kept.
    EXPECT_EQ(str(context_.app.program_dir), dir_.path());

    // Values the start-up code stored are not replaced.
    reset();
    // A program path already stored in the application part is kept instead of the module path.
    dstr_assign_cstr(&context_.app.program_path, "/opt/dvx/dorvinax");
    ASSERT_EQ(run_raw({"--no-config"}), 0);
    EXPECT_EQ(utf8(context_.settings.program_path), "/opt/dvx/dorvinax");
}

// Runs once binding succeeds and once after it fails on a bad auth type. In both cases the
// settings own their copies, and upd_settings_free sets every pointer checked below, the argument
// array and both pair lists to null.
TEST_F(BindingTest, SettingsOwnTheirStringsEvenWhenBindingFails) {
    for (bool fail : {false, true}) {
        reset();
        std::vector<std::string> args = {"--install-dir=/i",   "--internet-srvs=http://s",
                                         "--add-var-pair=A=1", "--module-install-path=M=/m",
                                         "--user-agent=ua",    "--cert-path=/c"};
        if (fail) args.push_back("--update-auth-type=bad");
        ASSERT_EQ(run(args), fail ? UPD_ERR_AUTH_VALUE : 0);
        UpdateSettings &s = context_.settings;
        // Only the UPD_SETTINGS_OWNS_STRINGS bit is compared, so other bits in flags do not affect
        // the result.
        EXPECT_EQ(s.flags & UPD_SETTINGS_OWNS_STRINGS, UPD_SETTINGS_OWNS_STRINGS);
        EXPECT_NE(s.install_dir, nullptr);
        EXPECT_NE(s.program_path, nullptr);
        EXPECT_EQ(upd_settings_free(&s), 0);
        for (char16_t *p : {s.install_dir, s.internet_servers, s.user_agent, s.cert_path,
                            s.program_path, s.temp_dir, s.pretest_dir}) {
            EXPECT_EQ(p, nullptr);
        }
        EXPECT_EQ(s.relaunch_argv, nullptr);
        EXPECT_EQ(s.variables, nullptr);
        EXPECT_EQ(s.module_install_paths, nullptr);
    }
}

// check() requires the bind itself to succeed, then clears its messages, so errors() afterwards
// holds only what app_check_required_options logged.
class RequiredOptionsTest : public BindingTest {
   protected:
    int check(std::vector<std::string> args) {
        reset();
        EXPECT_EQ(run(args), 0);
        arr_clear(errors_);
        return app_check_required_options(&context_);
    }
};

// Requirements are checked in this order: install-dir, master-file (waived by --skip-master-file),
// then either internet-srvs and product-file, or with --intranet intranet-srvs (the --url alias
// counts), product-info-file and product-root. Only the first missing one is named. The empty case
// logs install-dir alone although every option is missing.
TEST_F(RequiredOptionsTest, TheFirstMissingOptionIsNamed) {
    const std::string in = "--install-dir=/i", mf = "--master-file=m.idx";
    struct Case {
        std::vector<std::string> args;
        const char *missing;  // nullptr: all present
    } cases[] = {
        {{}, "install-dir"},
        {{in}, "master-file"},
        {{in, mf}, "internet-srvs"},
        {{in, "--skip-master-file"}, "internet-srvs"},
        {{in, mf, "--internet-srvs=http://s"}, "product-file"},
        {{in, mf, "--internet-srvs=http://s", "--product-file=p.gz"}, nullptr},
        {{in, mf, "--intranet"}, "intranet-srvs"},
        {{in, mf, "--intranet", "--url=http://i"}, "product-info-file"},
        {{in, mf, "--intranet", "--url=http://i", "--product-info-file=a.gz"}, "product-root"},
        {{in, mf, "--intranet", "--url=http://i", "--product-info-file=a.gz", "--product-root=/"},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.missing ? c.missing : "complete");
        int rc = check(c.args);
        if (c.missing == nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(errors().empty());
        } else {
            EXPECT_EQ(rc, APP_ERR_REQUIRED_OPTION);
            EXPECT_EQ(errors(), (std::vector<std::string>{std::string("The setting ") + c.missing +
                                                          " is missing or invalid."}));
        }
    }
}

// A module installation path is created with all missing parents, as "mods/av/bin" shows. A path
// that already exists as a regular file is refused with the system's error text.
TEST_F(RequiredOptionsTest, ModuleInstallPathsAreMadeOrRefused) {
    const std::vector<std::string> base = {"--install-dir=/i", "--master-file=m",
                                           "--internet-srvs=http://s", "--product-file=p"};
    auto with = [&](const std::string &pairs) {
        std::vector<std::string> args = base;
        args.push_back("--module-install-path=" + pairs);
        return args;
    };
    // deep lies three levels below the test directory, and none of those levels exists beforehand.
    const std::string deep = dir_.file("mods/av/bin");
    EXPECT_EQ(check(with("AV=" + deep)), 0);
    EXPECT_TRUE(fs::is_directory(deep));

    ASSERT_TRUE(dir_.write("plain", "x"));
    EXPECT_EQ(check(with("AV=" + dir_.file("plain"))), APP_ERR_REQUIRED_OPTION);
    EXPECT_EQ(errors(), (std::vector<std::string>{"Cannot create directory " + dir_.file("plain") +
                                                  ": Not a directory"}));

    // A parent that is a regular file: the directory cannot be made.
    EXPECT_EQ(check(with("AV=" + dir_.file("plain/sub"))), APP_ERR_REQUIRED_OPTION);
    // Only the prefix of the message is compared, up to the system error text after the colon.
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].rfind("Cannot create directory " + dir_.file("plain/sub") + ": ", 0), 0u);

    // Merge-only runs are not checked by main; nothing here depends on it.
    EXPECT_FALSE(fs::exists(dir_.file("later")));
}

// A file that cert-path names must be there before anything is fetched; pins
// name no file, and without certificate checks the setting is not used.
TEST_F(RequiredOptionsTest, CertificateFilesMustBeThere) {
    // Traced cases: a pin entry and the empty piece after a trailing ';' name no file and are
    // skipped. A missing file is accepted when --no-cert-verify is given. In a list, the missing
    // entry is the one named. A directory is refused as not a regular file.
    ASSERT_TRUE(dir_.write("ca.pem", "a bundle"));
    const std::string ca = dir_.file("ca.pem"), missing = dir_.file("none.pem");
    const std::vector<std::string> base = {"--install-dir=/i", "--master-file=m",
                                           "--internet-srvs=https://s", "--product-file=p"};
    struct Case {
        std::vector<std::string> options;
        std::string refused;  // the message; empty: accepted
    } cases[] = {
        {{"--cert-path=" + ca}, ""},
        {{"--cert-path=sha256//AAAA;" + ca + ";"}, ""},
        {{"--cert-path=" + missing, "--no-cert-verify"}, ""},
        {{"--cert-path=" + ca + ";" + missing},
         "The certificate file " + missing +
             " that cert-path names cannot be used: No such file or directory. Nothing was "
             "fetched."},
        {{"--cert-path=" + dir_.path()},
         "The certificate file " + dir_.path() +
             " that cert-path names cannot be used: it is not a regular file. Nothing was "
             "fetched."},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Each case is labelled by its last option, which is the one that sets it apart.
        SCOPED_TRACE(args.back());
        int rc = check(args);
        if (c.refused.empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(errors().empty());
        } else {
            EXPECT_EQ(rc, APP_ERR_REQUIRED_OPTION);
            EXPECT_EQ(errors(), std::vector<std::string>{c.refused});
        }
    }
}

// help and version end the process with 0 after printing on standard output.
class EndingOptionsTest : public BindingTest {
   protected:
    // The text printed on standard output before the process ended with 0.
    std::string printed_before_exit(const std::vector<std::string> &args) {
        // The block runs in a child process whose standard output goes to this file. The parent
        // then reads from the file what was printed before the exit.
        const std::string out = dir_.file("stdout.txt");
        // Exit codes 3 (redirect failed) and 4 (run_raw came back instead of ending the process)
        // both fail the ExitedWithCode(0) check. The empty pattern accepts any standard error.
        EXPECT_EXIT(
            {
                if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(3);
                run_raw(args);
                std::_Exit(4);
            },
            ::testing::ExitedWithCode(0), "");
        std::string printed;
        EXPECT_TRUE(dvx_test::read_file(out, &printed));
        return printed;
    }
};

// The library part of the expected text comes from upd_version converted to UTF-8, and the
// program's own version is fixed text. Both lines end with a newline.
TEST_F(EndingOptionsTest, VersionPrintsBothVersions) {
    EXPECT_EQ(
        printed_before_exit({"--version"}),
        "update library version : " + utf8(upd_version()) + "\ndorvinax version : 2.7.2.160\n");
}

// --help and -h both print the usage and end with 0. A valid option after them does not change
// that.
TEST_F(EndingOptionsTest, HelpPrintsTheUsage) {
    for (const char *help : {"--help", "-h"}) {
        std::string printed = printed_before_exit({help, "--retries=3"});
        EXPECT_NE(printed.find("Command Line :"), std::string::npos) << printed;
        EXPECT_NE(printed.find("install-dir"), std::string::npos) << printed;
    }
}

}  // namespace
