// Placeholder expansion in destinations and program commands: the seven
// directory placeholders, module install paths and the user's variables.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dstr.h"
#include "foundation/namemap.h"
#include "sys/codec.h"
#include "platform/winversion.h"
#include "tests/support/library_scope.h"
#include "tests/support/tempdir.h"
#include "updateapi/UpdateLib.h"
#include "updater/updatelib/UpdatePlaceholders.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSession.h"

namespace {

// Tests the update session's path handling: placeholder and variable expansion, resolving
// destinations inside their base directory, refusing targets that are the updater's own state,
// path length bounds, confining module programs, and refusing paths another user can steer. The
// Placeholders fixture starts the library, fills UpdateSettings through set() and pairs(), which
// convert test strings to the UTF-16 forms the settings hold, and creates one session with
// create(), so each test must finish its settings before create(). The message callback only
// counts reports: each refusal is expected to produce exactly one, and TearDown requires the count
// to be zero, which is why tests reset g_messages after their checked loops.
std::string text(DynString s) {
    return std::string(dstr_cstr(s), dstr_length(s));
}

using dvx_test::Str;

int g_messages = 0;
// Counts every message the session sends; its arguments are ignored.
int32_t count_message(int32_t, int32_t, int32_t, void *, const char16_t *const *) {
    ++g_messages;
    return 0;
}

const UpdateCallbacks kCallbacks = {.on_message = count_message,
                                    .on_server = nullptr,
                                    .on_file_begin = nullptr,
                                    .on_file_progress = nullptr,
                                    .on_file_end = nullptr,
                                    .on_output = nullptr};

using Pairs = std::vector<std::pair<std::string, std::string>>;

class Placeholders : public ::testing::Test {
   protected:
    void SetUp() override {
        g_messages = 0;
        ASSERT_NO_FATAL_FAILURE(library_.start());
        ASSERT_EQ(upd_settings_defaults(&settings_), 0);
        settings_.flags |= UPD_SETTINGS_OWNS_STRINGS;
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    }
    // Teardown runs in the reverse order of SetUp: session, settings, pool, library; the final
    // check fails any test that leaves a report uncounted.
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        upd_settings_free(&settings_);
        apr_pool_destroy(pool_);
        library_.stop();
        EXPECT_EQ(g_messages, 0);
    }
    void set(char16_t *UpdateSettings::*field, const std::string &value) {
        // value.size() + 1 units are enough because UTF-16 never needs more code units than UTF-8
        // needs bytes for the same text, plus one for the terminator; the string is then cut to
        // the count the converter returns.
        std::u16string wide(value.size() + 1, u'\0');
        size_t n = sys_utf8_to_utf16(value.c_str(), SYS_NUL_TERMINATED, wide.data(), wide.size());
        wide.resize(n);
        ASSERT_EQ(upd_set_wide_string(&(settings_.*field), wide.c_str()), 0);
    }
    // The pairs as the host hands them over: UTF-16, ended by a NULL name.
    void pairs(WidePair *UpdateSettings::*field, const Pairs &list) {
        // The map lives in the fixture's pool and serves only to build the encoded pairs stored in
        // the settings field.
        NameValueMap *map = nullptr;
        ASSERT_EQ(map_new(&map, pool_), 0);
        for (const auto &[name, value] : list) {
            Str n(name);
            Str v(value);
            ASSERT_EQ(map_add(map, n.s, v.s), 0);
        }
        ASSERT_EQ(enc_wide_pairs_from_map(&(settings_.*field), map), 0);
        map_destroy(&map);
    }
    void create() { ASSERT_EQ(upd_session_create(&session_, &kCallbacks, &settings_), 0); }

    struct Outcome {
        int result;
        std::string text;
        uint8_t unknown;
        std::string unknown_name;
    };
    // A null module is passed on as null rather than as an empty name; the outcome records the
    // result, the text as the call left it, the unknown byte and the unknown name.
    Outcome expand(const char *module, const std::string &input) {
        Str name(module != nullptr ? module : "");
        Str t(input);
        Str unknown_name;
        uint8_t unknown = 0;
        int result = session_expand_placeholders(session_, module != nullptr ? name.s : nullptr,
                                                 &t.s, &unknown, &unknown_name.s);
        return {result, text(t.s), unknown, text(unknown_name.s)};
    }

    UpdateSettings settings_{};
    UpdateSession *session_ = nullptr;
    apr_pool_t *pool_ = nullptr;
    dvx_test::LibraryScope library_;
};

TEST_F(Placeholders, EveryPlaceholderAndVariableExpands) {
    dvx_test::TempDir root("dvx-sysroot-");
    // The system-root environment variable is set before the system directories are looked up and
    // removed right after, so no later test sees it.
    ASSERT_EQ(setenv("DORVINAX_SYSTEM_ROOT", root.path().c_str(), 1), 0);
    set(&UpdateSettings::install_dir, "/opt/dvx");
    set(&UpdateSettings::pretest_dir, "/var/tmp/dvx/dorvinax_pretest");
    set(&UpdateSettings::temp_dir, "/var/tmp/dvx/dorvinax_tmp_abc123");
    // Both spellings of the module are listed, but the engine row below resolves to /opt/engine,
    // so the module lookup works on the upper-case name.
    pairs(&UpdateSettings::module_install_paths, {{"ENGINE", "/opt/engine"}, {"engine", "/no"}});
    // NESTED checks that a value is expanded in turn, SELF a variable that names itself, and PING
    // with PONG a loop; both cycles must fail with the variable's name rather than repeat.
    pairs(&UpdateSettings::variables, {{"PRODUCT", "scanner"},
                                       {"NESTED", "%PRODUCT%/bin"},
                                       {"SELF", "x%SELF%"},
                                       {"PING", "%PONG%"},
                                       {"PONG", "%PING%"},
                                       {"install_dir", "lower"}});
    create();
    // The check phase finds the system directories.
    ASSERT_EQ(os_system_dirs(&session_->windows_dir, &session_->system_dir, &session_->drivers_dir,
                             &session_->common_appdata_dir),
              0);
    unsetenv("DORVINAX_SYSTEM_ROOT");
    const std::string sys = root.path();

    // The pretest placeholder with a module that has an install path gives that path plus the last
    // component of the pretest directory, so ENGINE yields /opt/engine followed by that component;
    // a module without one gets the pretest directory itself. A lone percent sign, as in 100%
    // sure, fails with the unknown byte set.
    struct Row {
        const char *module;
        std::string input;
        int result;
        std::string output;
        std::string unknown_name;  // also: the unknown byte is set
    } rows[] = {
        {nullptr, "%INSTALL_DIR%\\engine.dll", 0, "/opt/dvx\\engine.dll", ""},
        {"DEFS", "%INSTALL_DIR%\\engine.dll", 0, "/opt/dvx\\engine.dll", ""},
        {"ENGINE", "%INSTALL_DIR%\\engine.dll", 0, "/opt/engine\\engine.dll", ""},
        // The lookup takes the upper-case name.
        {"engine", "%INSTALL_DIR%/x", 0, "/opt/engine/x", ""},
        {"ENGINE", "%PRETEST_INSTALL_DIR%", 0, "/opt/engine/dorvinax_pretest", ""},
        {"DEFS", "%PRETEST_INSTALL_DIR%\\a", 0, "/var/tmp/dvx/dorvinax_pretest\\a", ""},
        {nullptr, "%INSTALL_DIR%;%INSTALL_DIR%", 0, "/opt/dvx;/opt/dvx", ""},
        {nullptr, "%PRETEST_INSTALL_DIR%|%INSTALL_DIR%", 0,
         "/var/tmp/dvx/dorvinax_pretest|/opt/dvx", ""},
        {nullptr, "%TEMP_DIR%/f", 0, "/var/tmp/dvx/dorvinax_tmp_abc123/f", ""},
        {nullptr, "%WINDIR%", 0, sys + "/Windows", ""},
        {nullptr, "%SYSTEM32DIR%\\drv.sys", 0, sys + "/Windows/System32\\drv.sys", ""},
        {nullptr, "%DRIVERSDIR%", 0, sys + "/Windows/System32/drivers", ""},
        {nullptr, "%COMMONAPPDATADIR%/dvx", 0, sys + "/ProgramData/dvx", ""},
        {"ENGINE", "run %INSTALL_DIR%/%PRODUCT%.exe %TEMP_DIR%", 0,
         "run /opt/engine/scanner.exe /var/tmp/dvx/dorvinax_tmp_abc123", ""},
        {nullptr, "%NESTED%", 0, "scanner/bin", ""},
        {nullptr, "", 0, "", ""},
        {nullptr, "no placeholder here", 0, "no placeholder here", ""},
        // Failures keep what was already replaced.
        {nullptr, "%INSTALL_DIR%\\%UNDEFINED%", UPD_ERR_VARIABLE, "/opt/dvx\\%UNDEFINED%",
         "UNDEFINED"},
        // Matched exactly: the lower-case name is a user variable.
        {nullptr, "%install_dir%", 0, "lower", ""},
        {nullptr, "%Install_Dir%", UPD_ERR_VARIABLE, "%Install_Dir%", "Install_Dir"},
        {nullptr, "%SELF%", UPD_ERR_VARIABLE, "", "SELF"},
        {nullptr, "%PING%", UPD_ERR_VARIABLE, "", "PING"},
        {nullptr, "100% sure", UPD_ERR_VARIABLE, "", ""},
    };
    // For failing rows the text and the unknown name are compared only where the row gives a
    // non-empty value.
    for (const Row &r : rows) {
        SCOPED_TRACE((r.module != nullptr ? r.module : "(none)") + std::string(" ") + r.input);
        Outcome o = expand(r.module, r.input);
        EXPECT_EQ(o.result, r.result);
        if (r.result == 0) {
            EXPECT_EQ(o.text, r.output);
            EXPECT_EQ(o.unknown, 0);
        } else {
            EXPECT_EQ(o.unknown, 1);
            if (!r.output.empty()) {
                EXPECT_EQ(o.text, r.output);
            }
            if (!r.unknown_name.empty()) {
                EXPECT_EQ(o.unknown_name, r.unknown_name);
            }
        }
    }

    // The byte and the name are optional.
    Str t("%UNDEFINED%");
    // Null byte and name pointers are allowed; a null session or a null text pointer is an
    // argument error.
    EXPECT_EQ(session_expand_placeholders(session_, nullptr, &t.s, nullptr, nullptr),
              UPD_ERR_VARIABLE);
    EXPECT_EQ(session_expand_placeholders(nullptr, nullptr, &t.s, nullptr, nullptr),
              UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_expand_placeholders(session_, nullptr, nullptr, nullptr, nullptr),
              UPD_ERR_ARGUMENT);
}

// An empty directory is not put in: the text would name a path from the
// root. The placeholder stays, and the variables step finds no value.
TEST_F(Placeholders, EmptyDirectoriesLeaveTheirPlaceholderUnknown) {
    set(&UpdateSettings::install_dir, "");
    // The empty install directory and the unfilled system directories leave WINDIR and INSTALL_DIR
    // as written, while DRIVERSDIR is taken from the user variable of the same name.
    pairs(&UpdateSettings::variables, {{"DRIVERSDIR", "/drivers"}});
    create();
    struct Row {
        std::string input;
        int result;
        std::string output;
        std::string unknown_name;
    } rows[] = {
        // The system directories are found by the check phase only.
        {"%WINDIR%\\notepad.exe", UPD_ERR_VARIABLE, "%WINDIR%\\notepad.exe", "WINDIR"},
        {"%INSTALL_DIR%\\a.dll", UPD_ERR_VARIABLE, "%INSTALL_DIR%\\a.dll", "INSTALL_DIR"},
        // A user variable of the same name stands in.
        {"%DRIVERSDIR%/x.sys", 0, "/drivers/x.sys", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.input);
        Outcome o = expand(nullptr, r.input);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.text, r.output);
        EXPECT_EQ(o.unknown_name, r.unknown_name);
        // The unknown byte is 1 exactly when the expansion fails.
        EXPECT_EQ(o.unknown, r.result != 0 ? 1 : 0);
    }
}

// A directory value holding a percent sign goes on to the variables.
TEST_F(Placeholders, APercentSignInAValueMeetsTheVariables) {
    set(&UpdateSettings::install_dir, "/opt/50%off");
    set(&UpdateSettings::temp_dir, "/tmp/%PRODUCT%");
    pairs(&UpdateSettings::variables, {{"PRODUCT", "scanner"}});
    create();
    // The inserted directory is scanned again with the variables: /opt/50%off/a holds a lone
    // percent sign and fails, while /tmp/%PRODUCT% becomes /tmp/scanner.
    Outcome o = expand(nullptr, "%INSTALL_DIR%/a");
    EXPECT_EQ(o.result, UPD_ERR_VARIABLE);
    EXPECT_EQ(o.unknown, 1);
    o = expand(nullptr, "%TEMP_DIR%/a");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.text, "/tmp/scanner/a");
}

}  // namespace

namespace {

// Destinations stay inside the directory they start from.
TEST_F(Placeholders, DestinationsAreConfinedToTheirDirectory) {
    set(&UpdateSettings::install_dir, "/opt/dvx");
    set(&UpdateSettings::temp_dir, "/var/tmp/dvx");
    set(&UpdateSettings::program_path, "/opt/prog/dorvinax");
    // INNER lies inside the installation directory and ENGINE outside it; the rows that write a
    // module path out depend on that difference.
    pairs(&UpdateSettings::module_install_paths,
          {{"ENGINE", "/srv/engine"}, {"INNER", "/opt/dvx/inner"}});
    // The values cover a plain component, a parent step, an absolute path, a climb hidden behind
    // a/../.., an empty value and a backslash-separated pair.
    pairs(&UpdateSettings::variables, {{"SUB", "bin"},
                                       {"UP", ".."},
                                       {"ABS", "/etc"},
                                       {"DEEP", "a/../../x"},
                                       {"EMPTY", ""},
                                       {"BACK", "lib\\data"}});
    create();
    struct Row {
        const char *module;
        std::string input;
        int result;  // 609 comes with one report
        std::string output;
    } rows[] = {
        {nullptr, "%INSTALL_DIR%", 0, "/opt/dvx"},
        {nullptr, "%INSTALL_DIR%\\sub\\", 0, "/opt/dvx\\sub\\"},
        {nullptr, "%INSTALL_DIR%/%SUB%/x", 0, "/opt/dvx/bin/x"},
        {nullptr, "%TEMP_DIR%/x", 0, "/var/tmp/dvx/x"},
        // A value put in stays below the directory too.
        {nullptr, "%INSTALL_DIR%/%ABS%", 0, "/opt/dvx//etc"},
        {"ENGINE", "%INSTALL_DIR%/x", 0, "/srv/engine/x"},
        // The module install path written out, by its own module; outside
        // the installation directory it is no other module's, inside it
        // every module's.
        {"ENGINE", "/srv/engine/defs", 0, "/srv/engine/defs"},
        {"ENGINE", "/srv/engine", 0, "/srv/engine"},
        {"engine", "/srv/engine/defs", 0, "/srv/engine/defs"},
        {nullptr, "/srv/engine/defs", UPD_ERR_UNSAFE_PATH, ""},
        {"APP", "/srv/engine", UPD_ERR_UNSAFE_PATH, ""},
        {"APP", "/opt/dvx/inner/x", 0, "/opt/dvx/inner/x"},
        {"ENGINE", "/srv/engineering", UPD_ERR_UNSAFE_PATH, ""},
        {"ENGINE", "/srv/engine/../x", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "/opt/x", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "/opt/dvx/x", UPD_ERR_UNSAFE_PATH, ""},  // the install dir, not written as such
        {nullptr, "C:\\Windows", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, ".", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "", UPD_ERR_UNSAFE_PATH, ""},
        // A relative value counts from the program's directory, and stays
        // below it.
        {nullptr, "%SUB%/x", 0, "/opt/prog/bin/x"},
        {nullptr, "%SUB%", 0, "/opt/prog/bin"},
        {nullptr, "%BACK%\\x", 0, "/opt/prog/lib\\data\\x"},
        {nullptr, "%DEEP%", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "%SUB%/../../x", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "%EMPTY%/x", UPD_ERR_VARIABLE, ""},  // an empty value is none
        {nullptr, "%INSTALL_DIR%..", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "%INSTALL_DIR%/..", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "%INSTALL_DIR%\\..\\x", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "%INSTALL_DIR%/%UP%/x", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "%INSTALL_DIR%/%DEEP%", UPD_ERR_UNSAFE_PATH, ""},
        {"ENGINE", "%INSTALL_DIR%/../dvx", UPD_ERR_UNSAFE_PATH, ""},
        // A variable the administrator defined is a base of its own, when
        // its value is an absolute path.
        {nullptr, "%ABS%/x", 0, "/etc/x"},
        {nullptr, "%ABS%", 0, "/etc"},
        {nullptr, "%ABS%/../x", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "%ABS%x", UPD_ERR_UNSAFE_PATH, ""},
        {nullptr, "%UP%/x", UPD_ERR_UNSAFE_PATH, ""},
        // An unknown variable is the expansion's failure, not reported here.
        {nullptr, "%NOPE%/x", UPD_ERR_VARIABLE, ""},
        {nullptr, "%INSTALL_DIR%/%NOPE%", UPD_ERR_VARIABLE, ""},
        {nullptr, "%WINDIR%/x", UPD_ERR_VARIABLE, ""},  // no system directories yet
    };
    // Matching goes by whole components: /srv/engineering is not below /srv/engine, and %ABS%x
    // gives /etcx, which is not below /etc; any .. that leaves the base is refused, as is a
    // literal path that merely lies inside the installation directory.
    for (const Row &r : rows) {
        SCOPED_TRACE((r.module != nullptr ? r.module : "(none)") + std::string(" ") + r.input);
        g_messages = 0;
        Str name(r.module != nullptr ? r.module : "");
        Str t(r.input);
        uint8_t unknown = 0;
        EXPECT_EQ(session_resolve_destination(session_, r.module != nullptr ? name.s : nullptr,
                                              &t.s, &unknown, nullptr),
                  r.result);
        // Only a refused path reports; an unknown variable fails without a report from this call.
        EXPECT_EQ(g_messages, r.result == UPD_ERR_UNSAFE_PATH ? 1 : 0);
        if (r.result == 0) {
            // A relative value is joined to the directory of the program path, /opt/prog here, so
            // %SUB%/x becomes /opt/prog/bin/x.
            EXPECT_EQ(text(t.s), r.output);
        }
    }
    g_messages = 0;
    // g_messages is zeroed first so the TearDown check also covers this call.
    EXPECT_EQ(session_resolve_destination(nullptr, nullptr, nullptr, nullptr, nullptr),
              UPD_ERR_ARGUMENT);
}

TEST_F(Placeholders, TargetsNamingTheUpdatersOwnStateAreRefused) {
    dvx_test::TempDir dir("dvx-own-");
    ASSERT_TRUE(dir.ok());
    const std::string install = dir.file("install");
    ASSERT_TRUE(dvx_test::make_dirs(install + "/sub"));
    // The configuration is reached through a link in the installation.
    ASSERT_TRUE(dvx_test::write_file(dir.file("etc/dorvinax.conf"), "retries=0\n"));
    // site.conf in the installation links to the configuration and via links to the installation
    // itself, so the configuration is reachable under several path spellings.
    ASSERT_EQ(symlink(dir.file("etc/dorvinax.conf").c_str(), (install + "/site.conf").c_str()), 0);
    ASSERT_EQ(symlink(install.c_str(), dir.file("via").c_str()), 0);
    // A second name of the configuration that no text comparison finds.
    ASSERT_EQ(link(dir.file("etc/dorvinax.conf").c_str(), (install + "/sub/hard.conf").c_str()), 0);
    set(&UpdateSettings::install_dir, install);
    set(&UpdateSettings::temp_dir, dir.file("work/dorvinax_tmp_abc123"));
    set(&UpdateSettings::backup_dir, dir.file("work/dorvinax_backup"));
    set(&UpdateSettings::cache_dir, install + "/idx");
    set(&UpdateSettings::master_file, "master.dat");
    // own_files names the updater's own files by role; only the program entry may be replaced by
    // the self-update module in the rows below.
    pairs(&UpdateSettings::own_files, {{"config", install + "/site.conf"},
                                       {"default-config", install + "/dorvinax.conf"},
                                       {"lock", install + "/dorvinax.lock"},
                                       {"log", dir.file("logs/dorvinax.log")},
                                       {"program", install + "/dorvinax"},
                                       {"catalogue", install + "/dorvinax_msg.dxr"}});
    create();
    // Refusal goes by whole names: the lock file with .txt appended, idxfile, other.log and
    // sub/master.dat pass, while a rotated log, anything under the backup, cache or this run's
    // temporary directory, and the master file with a suffix are refused.
    struct Row {
        std::string target;
        bool refused;
        bool updater = false;  // the self-update module may replace it
    } rows[] = {
        {install + "/site.conf", true},
        {dir.file("etc/dorvinax.conf"), true},  // what the link names
        {dir.file("via/site.conf"), true},      // through a linked directory
        {install + "/sub/../dorvinax.lock", true},
        {install + "/dorvinax.lock.txt", false},
        {dir.file("logs/dorvinax.log"), true},
        {dir.file("logs/dorvinax.log.001"), true},
        {dir.file("logs/other.log"), false},
        {dir.file("work/dorvinax_backup/dorvinax_journal.txt"), true},
        {dir.file("work/dorvinax_backup"), true},
        {dir.file("work/dorvinax_tmp_abc123/x/y"), true},
        {dir.file("work/dorvinax_tmp_other/y"), false},
        {install + "/idx/module-APP.info", true},
        {install + "/idxfile", false},
        {install + "/master.dat", true},
        {install + "/master.dat.dvx_staged", true},
        {install + "/sub/master.dat", false},
        // The default configuration, whether or not this run read it.
        {install + "/dorvinax.conf", true},
        {install + "/sub/../dorvinax.conf", true},
        {install + "/dorvinax", true, true},
        {dir.file("via/dorvinax"), true, true},
        {install + "/sub/hard.conf", true},
        // The catalogue is installed only signed: any module may bring it.
        {install + "/dorvinax_msg.dxr", false},
        {install + "/dorvinax.bak", false},
    };
    // Every row runs twice; with the self-update module, only rows marked updater change from
    // refused to allowed.
    for (bool selfupdate : {false, true}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(r.target + (selfupdate ? " (self-update module)" : ""));
            const bool refused = r.refused && !(selfupdate && r.updater);
            g_messages = 0;
            Str t(r.target);
            EXPECT_EQ(session_check_target(session_, t.s, selfupdate),
                      refused ? UPD_ERR_UNSAFE_PATH : 0);
            EXPECT_EQ(g_messages, refused ? 1 : 0);
        }
    }
    g_messages = 0;
}

// In the download directory only what the run fetches or writes there, and
// where the modules' downloads go, is its own; the rest is a destination.
TEST_F(Placeholders, DownloadDirectoryRefusesOnlyTheRunsOwnFiles) {
    dvx_test::TempDir dir("dvx-own-");
    ASSERT_TRUE(dir.ok());
    const std::string temp = dir.file("work/dorvinax_tmp_abc123");
    ASSERT_TRUE(dvx_test::make_dirs(temp));
    set(&UpdateSettings::install_dir, dir.file("install"));
    set(&UpdateSettings::temp_dir, temp);
    set(&UpdateSettings::product_root, "/update");
    set(&UpdateSettings::master_file, "master.dat");
    create();
    Str info(temp + "/lists/p.info.gz");
    // The noted work file is refused both as noted and without its .gz suffix, and the product
    // root /update is refused as a whole subtree of the temporary directory.
    session_note_work_file(session_, info.s);
    struct Row {
        std::string target;
        bool refused;
    } rows[] = {
        {temp + "/a.txt", false},
        {temp + "/sub/a.txt", false},
        {temp + "/update", true},
        {temp + "/update/APP/a.txt", true},
        {temp + "/x/../update/APP/a.txt", true},
        {temp + "/master.dat", true},
        {temp + "/master.dat.dvx_part", true},
        {temp + "/selfUpdateSettings.txt", true},
        {temp + "/lists/p.info.gz", true},
        {temp + "/lists/p.info", true},  // unpacked
        {temp + "/lists/other.txt", false},
        {temp, true},
    };
    // Paths are compared after .. is folded, so x/../update/APP/a.txt is refused like
    // update/APP/a.txt; the temporary directory itself is refused too.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.target);
        g_messages = 0;
        Str t(r.target);
        EXPECT_EQ(session_check_target(session_, t.s, false), r.refused ? UPD_ERR_UNSAFE_PATH : 0);
        EXPECT_EQ(g_messages, r.refused ? 1 : 0);
    }
    g_messages = 0;
}

// A path no file can have is refused with the module's name.
TEST_F(Placeholders, PathsBeyondTheSystemsBoundsAreRefused) {
    create();
    // A component of 255 bytes passes and one of 256 is refused, whichever separator bounds it.
    const std::string name(255, 'n');
    // A path of that many bytes in components of 200.
    auto long_path = [](size_t bytes) {
        std::string p;
        while (p.size() < bytes) p += "/" + std::string(199, 'a');
        // Each piece is a slash and 199 letters, and substr cuts the last piece short, so
        // long_path(450) gives two full pieces and then a slash with 49 letters.
        return p.substr(0, bytes);
    };
    struct Row {
        std::string path;
        bool refused;
    } rows[] = {
        {"/opt/dvx/" + name, false},      {"/opt/dvx/" + name + "/" + name, false},
        {"/opt/dvx/" + name + "x", true}, {"/opt/dvx\\" + name + "x\\a", true},
        {long_path(PATH_MAX - 1), false}, {long_path(PATH_MAX), true},
        {long_path(3 * PATH_MAX), true},
    };
    Str module("APP");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path.size());
        g_messages = 0;
        Str t(r.path);
        // A path of PATH_MAX bytes or more is refused; one byte shorter passes.
        EXPECT_EQ(session_check_path_bounds(session_, module.s, t.s),
                  r.refused ? UPD_ERR_UNSAFE_PATH : 0);
        EXPECT_EQ(g_messages, r.refused ? 1 : 0);
    }
    g_messages = 0;
}

}  // namespace

namespace {

// Module programs come from the installation, the verified downloads and the
// system directories, and are never the updater or one of its own files.
TEST_F(Placeholders, ProgramsAreNeitherTheUpdaterNorItsOwnFiles) {
    dvx_test::TempDir dir("dvx-prog-");
    ASSERT_TRUE(dir.ok());
    const std::string install = dir.file("install");
    const std::string temp = dir.file("work/dorvinax_tmp_abc123");
    const std::string sys = dir.file("sys");
    const std::string updater = dir.file("bin/dorvinax");
    const std::string script = "#!/bin/sh\nexit 0\n";
    auto program = [](const std::string &path, const std::string &content) {
        ASSERT_TRUE(dvx_test::write_file(path, content));
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    };
    // program_path names this file, so its bytes are the updater's; copy repeats them under
    // another name, while the installed program entry holds different bytes.
    program(updater, "the updater's bytes\n");
    for (const std::string &p :
         {install + "/tool.sh", install + "/dorvinax.conf", install + "/dorvinax_msg.dxr",
          temp + "/update/moda/helper.sh", temp + "/lists/p.info", sys + "/Windows/System32/rec.sh",
          sys + "/ProgramData/app/run.sh", dir.file("outside.sh"), dir.file("backup/x.sh"),
          install + "/idx/x.sh"})
        program(p, script);
    program(install + "/dorvinax", "the installed updater\n");
    program(install + "/copy", "the updater's bytes\n");
    // hard is a second name of the running updater's file and link points at the installed one;
    // both, like the byte copy, must be refused.
    ASSERT_EQ(link(updater.c_str(), (install + "/hard").c_str()), 0);
    ASSERT_EQ(symlink((install + "/dorvinax").c_str(), (install + "/link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("outside.sh").c_str(), (sys + "/Windows/System32/out.sh").c_str()),
              0);
    ASSERT_EQ(setenv("DORVINAX_SYSTEM_ROOT", sys.c_str(), 1), 0);
    set(&UpdateSettings::install_dir, install);
    set(&UpdateSettings::temp_dir, temp);
    set(&UpdateSettings::backup_dir, dir.file("backup"));
    set(&UpdateSettings::cache_dir, install + "/idx");
    set(&UpdateSettings::product_root, "/update");
    set(&UpdateSettings::program_path, updater);
    pairs(&UpdateSettings::own_files, {{"default-config", install + "/dorvinax.conf"},
                                       {"program", install + "/dorvinax"},
                                       {"catalogue", install + "/dorvinax_msg.dxr"}});
    create();
    ASSERT_EQ(os_system_dirs(&session_->windows_dir, &session_->system_dir, &session_->drivers_dir,
                             &session_->common_appdata_dir),
              0);
    unsetenv("DORVINAX_SYSTEM_ROOT");
    Str info(temp + "/lists/p.info.gz");
    // Noting the .gz work file also covers its unpacked name, which is why lists/p.info is refused
    // below.
    session_note_work_file(session_, info.s);

    // Files under the cache and backup directories are refused although executable, and out.sh
    // inside System32 is refused because its link leads outside every allowed directory.
    struct Row {
        std::string path;
        int result;  // 0: runs as the resolved path
        std::string resolved;
    } rows[] = {
        {install + "/tool.sh", 0, install + "/tool.sh"},
        {temp + "/update/moda/helper.sh", 0, temp + "/update/moda/helper.sh"},
        {sys + "/Windows/System32/rec.sh", 0, sys + "/Windows/System32/rec.sh"},
        {sys + "/ProgramData/app/run.sh", 0, sys + "/ProgramData/app/run.sh"},
        // The updater under its own name, a link, a hard link and a copy.
        {install + "/dorvinax", UPD_ERR_UNSAFE_PATH, ""},
        {install + "/link", UPD_ERR_UNSAFE_PATH, ""},
        {install + "/hard", UPD_ERR_UNSAFE_PATH, ""},
        {install + "/copy", UPD_ERR_UNSAFE_PATH, ""},
        // Its own files, executable or not.
        {install + "/dorvinax.conf", UPD_ERR_UNSAFE_PATH, ""},
        {install + "/dorvinax_msg.dxr", UPD_ERR_UNSAFE_PATH, ""},
        {temp + "/lists/p.info", UPD_ERR_UNSAFE_PATH, ""},
        {install + "/idx/x.sh", UPD_ERR_UNSAFE_PATH, ""},
        {dir.file("backup/x.sh"), UPD_ERR_UNSAFE_PATH, ""},
        // Out of the system directories, by name or by link.
        {sys + "/Windows/System32/../../../outside.sh", UPD_ERR_UNSAFE_PATH, ""},
        {sys + "/Windows/System32/out.sh", UPD_ERR_UNSAFE_PATH, ""},
        {dir.file("outside.sh"), UPD_ERR_UNSAFE_PATH, ""},
        {install + "/missing.sh", UPD_ERR_PROGRAM, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        g_messages = 0;
        Str t(r.path);
        // A refusal and a missing program each report once; on success the text is replaced by the
        // resolved path.
        EXPECT_EQ(session_confine_program(session_, &t.s), r.result);
        EXPECT_EQ(g_messages, r.result != 0 ? 1 : 0);
        if (r.result == 0) {
            EXPECT_EQ(text(t.s), r.resolved);
        }
    }
    g_messages = 0;
}

}  // namespace

namespace {

// The walk that decides whether another user leads a destination or a
// program somewhere: links of root and the running user are followed,
// another user's link or program refuses the module, and so does a
// directory on the way that is not the administrator's (another user's).
// The group that may write the data directory is the administrator's
// choice.
TEST_F(Placeholders, OtherUsersLinksAndProgramsAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t kOther = 65534;
    dvx_test::TempDir dir("dvx-owners-");
    ASSERT_TRUE(dir.ok());
    const std::string install = dir.file("install");
    const std::string data = install + "/data";
    ASSERT_TRUE(dvx_test::make_dirs(data));
    ASSERT_TRUE(dvx_test::make_dirs(dir.file("root-only")));
    ASSERT_TRUE(dvx_test::write_file(data + "/theirs.sh", "#!/bin/sh\n"));
    ASSERT_TRUE(dvx_test::write_file(data + "/mine.sh", "#!/bin/sh\n"));
    // lchown sets the owner of the link itself, not of its target, since the link's owner is what
    // these rows vary.
    auto planted = [&](const std::string &target, const std::string &name, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        ASSERT_EQ(lchown(name.c_str(), owner, owner), 0);
    };
    // The data directory is root's but writable by the other user's group; that alone does not
    // refuse a path through it.
    ASSERT_EQ(chown(data.c_str(), 0, kOther), 0);
    ASSERT_EQ(chmod(data.c_str(), 0775), 0);
    ASSERT_EQ(chown((data + "/theirs.sh").c_str(), kOther, kOther), 0);
    const std::string theirs = install + "/theirs";
    ASSERT_TRUE(dvx_test::make_dirs(theirs));
    ASSERT_TRUE(dvx_test::write_file(theirs + "/mine.sh", "#!/bin/sh\n"));
    // theirs is owned by the other user, so any path through it is refused, even a program of
    // root's inside it.
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    // The planted links: another user's link to a root-only directory, a root link to the same, a
    // root link to the other user's program, another user's link to root's program, and another
    // user's relative link back to data.
    planted(dir.file("root-only"), data + "/logs", kOther);
    planted(dir.file("root-only"), install + "/root-link", 0);
    planted(data + "/theirs.sh", install + "/to-theirs.sh", 0);
    planted(data + "/mine.sh", data + "/their-link.sh", kOther);
    planted("../data", install + "/up", kOther);
    set(&UpdateSettings::install_dir, install);
    create();
    struct Row {
        std::string path;
        bool program;
        bool refused;
    } rows[] = {
        {data + "/x.cfg", false, false},  // a directory their group may write
        {data + "/logs/x.cfg", false, true},
        {data + "/logs/deeper/x.cfg", false, true},
        {install + "/root-link/x.cfg", false, false},
        {data + "/logs", false, false},  // replaced, never followed
        {install + "/up/x.cfg", false, true},
        {install + "/missing/x.cfg", false, false},
        {theirs + "/x.cfg", false, true},  // a directory of theirs
        {theirs + "/mine.sh", true, true},
        {data + "/mine.sh", true, false},
        {data + "/theirs.sh", true, true},
        {install + "/to-theirs.sh", true, true},
        {data + "/their-link.sh", true, true},
        {data + "/missing.sh", true, false},
    };
    // A destination that is itself another user's link, data/logs, passes because it is replaced,
    // while paths through it are refused; missing components and missing programs pass.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        g_messages = 0;
        Str module("APP");
        Str t(r.path);
        EXPECT_EQ(session_check_owners(session_, module.s, t.s, r.program),
                  r.refused ? UPD_ERR_UNSAFE_PATH : 0);
        EXPECT_EQ(g_messages, r.refused ? 1 : 0);
    }
    g_messages = 0;
}

}  // namespace
