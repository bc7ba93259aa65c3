// The definition merge against the fake scan engine, signed at test time:
// where it looks for the engine and the definitions, when it is skipped, and
// how the bridge's and the engine's outcomes become reports and results.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <apr_errno.h>
#include <gtest/gtest.h>

#include "foundation/encoding.h"
#include "foundation/namemap.h"
#include "tests/support/run_program.h"
#include "tests/support/tempdir.h"
#include "tests/unit/session/session_support.h"
#include "updateapi/UpdateLib.h"
#include "updater/updatelib/UpdateMerge.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"

extern char **environ;

#ifndef DVX_FAKE_ENGINE_PATH
// Built under DVX_BINARY_DIR unless the build defines the path itself.
#define DVX_FAKE_ENGINE_PATH DVX_BINARY_DIR "/tests/tools/fake_engine/dvx_fake_engine.so"
#endif
#ifndef DVX_FAKE_ENGINE_NOENTRY_PATH
// A build of the fake engine without its entry point, used by the "no entry point" case.
#define DVX_FAKE_ENGINE_NOENTRY_PATH \
    DVX_BINARY_DIR "/tests/tools/fake_engine/dvx_fake_engine_noentry.so"
#endif

namespace {

using namespace session_test;

using dvx_test::run_signer;

// The fake engine logs each call as one line. These are the merge's two calls: the first passes a
// block and no handle, the second passes the handle back with no block.
const char kMergeCall[] = "call op=1 block=set reserved=0 handle=null";
const char kCloseCall[] = "call op=6 block=null reserved=0 handle=set";

class MergeTest : public ::testing::Test {
   protected:
    // The environment is process-wide, so the engine's log path is set and the failure and skip
    // variables are cleared for every test. Values left by an earlier test would otherwise change
    // the outcome.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(DVX_FAKE_ENGINE_PATH))
            << "build the fake engine (target dvx_fake_engine) first";
        library_.start();
        root_ = dir_.path();
        std::filesystem::create_directories(root_ + "/install");
        log_ = root_ + "/engine.log";
        setenv("DVX_FAKE_ENGINE_LOG", log_.c_str(), 1);
        unsetenv("DVX_FAKE_ENGINE_FAIL");
        unsetenv(MERGE_SKIP_VARIABLE);
        settings_.set(&UpdateSettings::install_dir, root_ + "/install");
    }
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(upd_session_destroy(&session_), 0);
        }
        unsetenv("DVX_FAKE_ENGINE_LOG");
        unsetenv("DVX_FAKE_ENGINE_FAIL");
        unsetenv(MERGE_SKIP_VARIABLE);
        library_.stop();
    }

    // Signs the fake engine (or another file) into dir as tbcore.dll.
    void install_engine(const std::string &dir, const std::string &source = DVX_FAKE_ENGINE_PATH) {
        std::filesystem::create_directories(dir);
        ASSERT_EQ(run_signer({"sign", source, dir + "/tbcore.dll"}), 0);
    }
    // Replaces settings_.s.module_install_paths with the given pairs, built through a temporary
    // map. The earlier array ends at the first pair with a null name, and its strings and the
    // array itself are freed first.
    void module_paths(const std::vector<std::pair<std::string, std::string>> &list) {
        apr_pool_t *pool = nullptr;
        ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
        NameValueMap *map = nullptr;
        ASSERT_EQ(map_new(&map, pool), 0);
        // The pairs of an earlier call go; the record owns them.
        WidePair *old = settings_.s.module_install_paths;
        for (WidePair *p = old; p != nullptr && p->name != nullptr; ++p) {
            free(p->name);
            free(p->value);
        }
        free(old);
        settings_.s.module_install_paths = nullptr;
        for (const auto &[name, value] : list) {
            Str n(name);
            Str v(value);
            ASSERT_EQ(map_add(map, n.s, v.s), 0);
        }
        ASSERT_EQ(enc_wide_pairs_from_map(&settings_.s.module_install_paths, map), 0);
        map_destroy(&map);
        apr_pool_destroy(pool);
    }
    void create() { ASSERT_EQ(upd_session_create(&session_, &kMessagesOnly, &settings_.s), 0); }

    // Empty when the engine never loaded, because the log file then does not exist.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> list;
        for (const std::string &l : log_lines())
            if (l.rfind("call ", 0) == 0) list.push_back(l);
        return list;
    }
    // The rest of the first line that starts with prefix, or "<absent>" if no line does.
    std::string logged(const std::string &prefix) const {
        for (const std::string &l : log_lines())
            if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
        return "<absent>";
    }
    // Level, code, id and arguments of every report, in order.
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const Message &m : g_host.messages) {
            std::string line =
                std::to_string(m.level) + " " + std::to_string(m.code) + " " + std::to_string(m.id);
            for (const std::string &a : m.args) line += " " + a;
            out.push_back(line);
            // Every report must be delivered with the context given in the settings.
            EXPECT_EQ(m.context, &settings_.context);
        }
        return out;
    }

    LibraryScope library_;
    SeamScope seams_;
    Settings settings_;
    dvx_test::TempDir dir_;
    std::string root_;
    std::string log_;
    UpdateSession *session_ = nullptr;
};

// The first report of every merge that is not skipped, in the form level, code, id.
const std::string kStart = "2 0 172";

// Both the engine directory and the definition directory are the install directory with one
// trailing slash. The settings file name is passed bare, and the engine is unloaded after the
// close call.
TEST_F(MergeTest, MergeRunsInTheInstallDirectoryAndClosesTheHandle) {
    install_engine(root_ + "/install");
    create();
    EXPECT_EQ(upd_merge_definitions(session_), 0);
    std::string dir = root_ + "/install/";
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "load",
                               kMergeCall,
                               "v00=8 v04=11 v28=1 v50=8 zeros=ok",
                               "engine_dir=" + dir,
                               "settings=tbset.dat",
                               "definition_dir=" + dir,
                               kCloseCall,
                               "unload",
                           }));
    EXPECT_EQ(reports(), std::vector<std::string>{kStart});
}

TEST_F(MergeTest, DirectoriesComeFromTheModuleInstallPaths) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> paths;
        std::string engine;  // below root_, as the engine sees them
        std::string definitions;
    } cases[] = {
        {"both modules", {{"TBE2", "/eng"}, {"VDF", "/defs/"}}, "/eng/", "/defs/"},
        {"engine only", {{"TBE2", "/eng\\"}}, "/eng/", "/install/"},
        {"definitions only", {{"VDF", "/defs"}}, "/install/", "/defs/"},
        {"names match exactly", {{"tbe2", "/eng"}, {"VDF ", "/defs"}}, "/install/", "/install/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> paths;
        for (const auto &[name, value] : c.paths) paths.emplace_back(name, root_ + value);
        module_paths(paths);
        install_engine(root_ + c.engine);
        // Removed so that logged() sees only this case's run.
        std::filesystem::remove(log_);
        g_host.messages.clear();
        create();
        EXPECT_EQ(upd_merge_definitions(session_), 0);
        EXPECT_EQ(logged("engine_dir="), root_ + c.engine);
        EXPECT_EQ(logged("definition_dir="), root_ + c.definitions);
        EXPECT_EQ(calls(), (std::vector<std::string>{kMergeCall, kCloseCall}));
        EXPECT_EQ(reports(), std::vector<std::string>{kStart});
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(MergeTest, InstallDirectoryGetsOneTrailingSeparator) {
    // A trailing slash or backslash on the install directory still gives exactly one slash.
    for (const std::string suffix : {"/", "\\"}) {
        SCOPED_TRACE(suffix);
        install_engine(root_ + "/install");
        settings_.set(&UpdateSettings::install_dir, root_ + "/install" + suffix);
        std::filesystem::remove(log_);
        create();
        EXPECT_EQ(upd_merge_definitions(session_), 0);
        EXPECT_EQ(logged("engine_dir="), root_ + "/install/");
        EXPECT_EQ(logged("definition_dir="), root_ + "/install/");
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(MergeTest, SkippedByTheVariableWithAnyValueAndInMirrorMode) {
    install_engine(root_ + "/install");
    struct Case {
        const char *variable;  // NULL: unset
        uint8_t install_mode;
    } cases[] = {{"", 1}, {"1", 1}, {"no", 1}, {nullptr, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable != nullptr ? std::string("\"") + c.variable + "\"" : "mirror");
        if (c.variable != nullptr)
            setenv(MERGE_SKIP_VARIABLE, c.variable, 1);
        else
            unsetenv(MERGE_SKIP_VARIABLE);
        settings_.s.install_mode = c.install_mode;
        create();
        EXPECT_EQ(upd_merge_definitions(session_), 0);
        EXPECT_TRUE(log_lines().empty());
        EXPECT_TRUE(g_host.messages.empty());
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(MergeTest, EngineResultsAreReportedButNeverFail) {
    struct Case {
        std::string fail;
        std::vector<std::string> reports;
        std::vector<std::string> calls;
    } cases[] = {
        {"", {kStart}, {kMergeCall, kCloseCall}},
        {"merge=3", {kStart, "1 0 173 3"}, {kMergeCall, kCloseCall}},
        {"merge=3,nohandle", {kStart, "1 0 173 3"}, {kMergeCall}},
        {"close=3", {kStart, "1 0 173 3"}, {kMergeCall, kCloseCall}},
        {"merge=5", {kStart, "3 0 173 5"}, {kMergeCall, kCloseCall}},
        {"merge=-2", {kStart, "3 0 173 -2"}, {kMergeCall, kCloseCall}},
        {"close=7", {kStart, "3 0 173 7"}, {kMergeCall, kCloseCall}},
        {"merge=5,close=7", {kStart, "3 0 173 5"}, {kMergeCall, kCloseCall}},
    };
    install_engine(root_ + "/install");
    // A single session serves every case. The log ending in "unload" shows the engine is unloaded
    // after each call.
    create();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        setenv("DVX_FAKE_ENGINE_FAIL", c.fail.c_str(), 1);
        std::filesystem::remove(log_);
        g_host.messages.clear();
        EXPECT_EQ(upd_merge_definitions(session_), 0);
        EXPECT_EQ(reports(), c.reports);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(log_lines().back(), "unload");
    }
}

TEST_F(MergeTest, BridgeFailuresAreWarningsWithTheirResult) {
    struct Case {
        std::string name;
        std::string shown;
        int result;
    } cases[] = {
        // No engine: the published status, then words that name the
        // directory looked in.
        {"missing", "17", UPD_ERR_OPEN},
        {"directory of that name", "120170", UPD_ERR_READ},
        {"unsigned", "70024", UPD_ERR_ARGUMENT},
        {"content changed after signing", "70024", UPD_ERR_ARGUMENT},
        {"no entry point", std::to_string(APR_ESYMNOTFOUND), UPD_ERR_ARGUMENT},
        {"engine directory below a regular file", "17", UPD_ERR_OPEN},
    };
    std::string library = root_ + "/install/tbcore.dll";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all because one case puts a directory at this path.
        std::filesystem::remove_all(library);
        std::filesystem::remove(log_);
        g_host.messages.clear();
        if (c.name == "directory of that name") {
            std::filesystem::create_directory(library);
        } else if (c.name == "unsigned") {
            std::filesystem::copy_file(DVX_FAKE_ENGINE_PATH, library);
        } else if (c.name == "content changed after signing") {
            install_engine(root_ + "/install");
            // Changing one byte after signing must make the load fail the same way as an unsigned
            // file.
            std::fstream f(library, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(100);
            f.put('\x5a');
        } else if (c.name == "no entry point") {
            install_engine(root_ + "/install", DVX_FAKE_ENGINE_NOENTRY_PATH);
        } else if (c.name == "engine directory below a regular file") {
            std::ofstream(root_ + "/plain") << "x";
            // The engine directory lies below a regular file, so it cannot exist and gives the
            // same status, 17, as a missing engine.
            module_paths({{"TBE2", root_ + "/plain/engine"}});
        }
        create();
        EXPECT_EQ(upd_merge_definitions(session_), c.result);
        std::vector<std::string> expected{kStart, "3 0 173 " + c.shown};
        if (c.result == UPD_ERR_OPEN) {
            // Only UPD_ERR_OPEN adds MSG_MERGE_NO_ENGINE, naming the directory searched with a
            // trailing slash.
            const std::string dir = c.name == "missing" ? "/install/" : "/plain/engine/";
            expected.push_back("3 0 " + std::to_string(MSG_MERGE_NO_ENGINE.id) + " " + root_ + dir);
        }
        EXPECT_EQ(reports(), expected);
        // A bridge failure makes no engine call.
        EXPECT_TRUE(calls().empty());
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

// Without an install directory (merge-only runs need none) the merge must not
// turn the empty text into the file-system root and look for the engine there.
TEST_F(MergeTest, EmptyDirectoryIsRefusedNotTakenForTheRoot) {
    for (bool module_path : {false, true}) {
        SCOPED_TRACE(module_path ? "empty TBE2 path" : "no install directory");
        // The install directory freed in the first pass stays freed, so the second pass has no
        // install directory and an empty TBE2 path as well.
        if (module_path) {
            module_paths({{"TBE2", ""}});
        } else {
            upd_free_wide_string(&settings_.s.install_dir);
        }
        g_host.messages.clear();
        create();
        EXPECT_EQ(upd_merge_definitions(session_), UPD_ERR_ARGUMENT);
        // Status 22 is reported and the call returns UPD_ERR_ARGUMENT without loading anything.
        EXPECT_EQ(reports(), (std::vector<std::string>{kStart, "3 0 173 22"}));
        EXPECT_TRUE(log_lines().empty());
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(MergeTest, NullSessionIsRefused) {
    // A null session is refused without any report.
    EXPECT_EQ(upd_merge_definitions(nullptr), UPD_ERR_ARGUMENT);
    EXPECT_TRUE(g_host.messages.empty());
}

TEST(MergeUninitialised, RefusedBeforeInitWithoutTouchingTheSession) {
    // Leaves the library uninitialised. This test has no fixture, so no LibraryScope starts it
    // again.
    upd_terminate();
    UpdateSession blank{};  // no callbacks: a call that went on would give 556
    EXPECT_EQ(upd_merge_definitions(nullptr), UPD_ERR_NOT_INITIALIZED);
    // The check comes before any use of the session, so a zeroed session without callbacks is
    // refused the same way as null.
    EXPECT_EQ(upd_merge_definitions(&blank), UPD_ERR_NOT_INITIALIZED);
}

TEST(MergeStatus, BridgeStatusesMapToResults) {
    // Each bridge status maps to the result upd_merge_definitions returns. The bridge-failure test
    // relies on the same mapping for 17, 120170, 70024 and APR_ESYMNOTFOUND.
    const std::pair<int, int> cases[] = {
        {0, UPD_OK},
        {12, UPD_ERR_MEMORY},
        {17, UPD_ERR_OPEN},
        {120170, UPD_ERR_READ},
        {70024, UPD_ERR_ARGUMENT},
        {22, UPD_ERR_ARGUMENT},
        {APR_ESYMNOTFOUND, UPD_ERR_ARGUMENT},
        {APR_EDSOOPEN, UPD_ERR_ARGUMENT},
        {-1, UPD_ERR_ARGUMENT},
    };
    for (const auto &[status, result] : cases)
        EXPECT_EQ(session_merge_status(status), result) << status;
}

}  // namespace
