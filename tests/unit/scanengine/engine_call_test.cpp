// The scan-engine bridge against the fake engine, signed at test time: the
// checks before loading, the parameter block, the merge and close calls and
// their results, and unloading.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <apr_errno.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

#include "platform/scanengine.h"
#include "tests/support/apr_env.h"
#include "tests/support/pool_fixture.h"

extern char **environ;

namespace {

// Registered at static initialisation so the APR environment exists before any test runs.
const ::testing::Environment *const kAprEnvironment = dvx_test::register_apr_environment();

// A value that none of the fake engine's results in these tests produce. Finding it after a call
// shows that engine_call left *result unwritten.
constexpr int32_t kUntouched = -4242;

using dvx_test::run_signer;

class EngineCallTest : public dvx_test::TempDirTest {
   protected:
    // The directories carry a trailing slash because the fake engine logs the paths it receives,
    // and the tests compare them against these strings. DVX_FAKE_ENGINE_LOG tells the fake where
    // to log, and clearing DVX_FAKE_ENGINE_FAIL starts each test with no injected failure.
    void SetUp() override {
        TempDirTest::SetUp();
        make_dir("engine");
        make_dir("defs");
        engine_dir_ = path("engine") + "/";
        defs_dir_ = path("defs") + "/";
        library_ = engine_dir_ + "tbcore.dll";
        log_ = path("engine.log");
        setenv("DVX_FAKE_ENGINE_LOG", log_.c_str(), 1);
        unsetenv("DVX_FAKE_ENGINE_FAIL");
    }
    // Both variables are removed so that a later test in the same process does not inherit them.
    void TearDown() override {
        unsetenv("DVX_FAKE_ENGINE_LOG");
        unsetenv("DVX_FAKE_ENGINE_FAIL");
        TempDirTest::TearDown();
    }

    // Signs source into the engine directory as tbcore.dll.
    void install_signed(const std::string &source, std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"sign"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(source);
        args.push_back(library_);
        ASSERT_EQ(run_signer(args), 0);
    }

    // Wraps both paths in dvx_test::Str and uses the fixture's pool; the return value is
    // engine_call's own status, separate from *result.
    int call(const std::string &engine, const std::string &defs, int32_t *result) {
        dvx_test::Str e(engine);
        dvx_test::Str d(defs);
        return engine_call(e.get(), d.get(), result, pool_);
    }

    // A missing log file yields no lines. The refused-load tests rely on this to show that the
    // fake engine never ran.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Only the call lines, to compare the protocol.
    std::vector<std::string> calls() const {
        std::vector<std::string> list;
        for (const std::string &l : log_lines())
            if (l.rfind("call ", 0) == 0) list.push_back(l);
        return list;
    }
    bool logged(const std::string &line) const {
        for (const std::string &l : log_lines())
            if (l == line) return true;
        return false;
    }

    std::string engine_dir_;
    std::string defs_dir_;
    std::string library_;
    std::string log_;
};

// A merge call carries the parameter block and no handle, and the close call carries the handle
// and no block.
const char kMergeCall[] = "call op=1 block=set reserved=0 handle=null";
const char kCloseCall[] = "call op=6 block=null reserved=0 handle=set";

// The fake engine logs its load, each call, a dump of the parameter block and the three paths it
// was given, then its unload. The whole sequence is compared verbatim.
TEST_F(EngineCallTest, MergeWithASignedEngine) {
    install_signed(DVX_FAKE_ENGINE_PATH);
    int32_t result = kUntouched;
    ASSERT_EQ(call(engine_dir_, defs_dir_, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "load",
                               kMergeCall,
                               "v00=8 v04=11 v28=1 v50=8 zeros=ok",
                               "engine_dir=" + engine_dir_,
                               "settings=tbset.dat",
                               "definition_dir=" + defs_dir_,
                               kCloseCall,
                               "unload",
                           }));
}

// engine_call returns 0 in every case and reports the engine's code through result. A merge
// failure takes precedence over a close failure (merge=5,close=7 gives 5). Without a handle, no
// close call is made. The library is unloaded every time.
TEST_F(EngineCallTest, EngineResults) {
    struct Case {
        std::string fail;
        int32_t result;
        std::vector<std::string> calls;
    } cases[] = {
        {"merge=5", 5, {kMergeCall, kCloseCall}},
        {"merge=3", 3, {kMergeCall, kCloseCall}},
        {"close=7", 7, {kMergeCall, kCloseCall}},
        {"merge=5,close=7", 5, {kMergeCall, kCloseCall}},
        {"nohandle", 0, {kMergeCall}},
        {"nohandle,merge=9", 9, {kMergeCall}},
        {"merge=-1", -1, {kMergeCall, kCloseCall}},
    };
    install_signed(DVX_FAKE_ENGINE_PATH);
    for (const Case &c : cases) {
        // The log is removed so that each case's calls start from an empty file.
        std::filesystem::remove(log_);
        setenv("DVX_FAKE_ENGINE_FAIL", c.fail.c_str(), 1);
        int32_t result = kUntouched;
        EXPECT_EQ(call(engine_dir_, defs_dir_, &result), 0) << c.fail;
        EXPECT_EQ(result, c.result) << c.fail;
        EXPECT_EQ(calls(), c.calls) << c.fail;
        EXPECT_TRUE(logged("unload")) << c.fail;
    }
}

TEST_F(EngineCallTest, SecondarySignerIsAccepted) {
    // The signer's extra entry option yields a library that is still accepted, and the same merge
    // and close calls follow.
    install_signed(DVX_FAKE_ENGINE_PATH, {"--entry", "3:D"});
    int32_t result = kUntouched;
    ASSERT_EQ(call(engine_dir_, defs_dir_, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{kMergeCall, kCloseCall}));
}

// A refused library is never loaded. The status names the reason, result stays untouched and the
// fake engine logs nothing. remove_all is needed because one case leaves a directory at the
// library path.
TEST_F(EngineCallTest, LibraryThatMayNotBeLoadedIsNeverLoaded) {
    struct Case {
        std::string name;
        int expected;
    } cases[] = {
        {"unsigned", ENGINE_ERR_SIGNATURE},
        {"corrupt signature", ENGINE_ERR_SIGNATURE},
        {"content changed after signing", ENGINE_ERR_SIGNATURE},
        {"missing", ENGINE_ERR_MISSING},
        {"directory of that name", ENGINE_ERR_NOT_WRITABLE},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(library_);
        std::filesystem::remove(log_);
        if (c.name == "unsigned") {
            std::filesystem::copy_file(DVX_FAKE_ENGINE_PATH, library_);
        } else if (c.name == "corrupt signature") {
            install_signed(DVX_FAKE_ENGINE_PATH, {"--corrupt-signature"});
        } else if (c.name == "content changed after signing") {
            install_signed(DVX_FAKE_ENGINE_PATH);
            // Overwrites one byte at offset 100 after signing, so the signature no longer matches
            // the content.
            std::fstream f(library_, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(100);
            f.put('\x5a');
        } else if (c.name == "directory of that name") {
            std::filesystem::create_directory(library_);
        }
        int32_t result = kUntouched;
        EXPECT_EQ(call(engine_dir_, defs_dir_, &result), c.expected) << c.name;
        EXPECT_EQ(result, kUntouched) << c.name;
        EXPECT_TRUE(log_lines().empty()) << c.name;
    }
}

// A path whose parent is a regular file reports the engine as missing, like an absent library.
TEST_F(EngineCallTest, EngineDirectoryBelowARegularFileIsMissing) {
    write_file("plain", "x");
    int32_t result = kUntouched;
    EXPECT_EQ(call(path("plain") + "/engine/", defs_dir_, &result), ENGINE_ERR_MISSING);
    EXPECT_EQ(result, kUntouched);
}

// Signature and load succeed, but the entry point lookup fails. APR_ESYMNOTFOUND is returned as
// is, no call is made, and the library is still unloaded.
TEST_F(EngineCallTest, MissingEntryPointIsTheLookupFailure) {
    install_signed(DVX_FAKE_ENGINE_NOENTRY_PATH);
    int32_t result = kUntouched;
    EXPECT_EQ(call(engine_dir_, defs_dir_, &result), APR_ESYMNOTFOUND);
    EXPECT_EQ(result, kUntouched);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"load", "unload"}));
}

TEST_F(EngineCallTest, SignedFileThatIsNoLibraryFailsToLoad) {
    // Fills the file with a fixed byte pattern (i * 31 + 7, truncated to char). It is signed
    // correctly but is no loadable library, so the APR load error comes back.
    std::string junk(20000, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 31 + 7);
    write_file("junk.bin", junk);
    install_signed(path("junk.bin"));
    int32_t result = kUntouched;
    EXPECT_EQ(call(engine_dir_, defs_dir_, &result), APR_EDSOOPEN);
    EXPECT_EQ(result, kUntouched);
}

// Each invalid argument (a null result, an empty engine or definition path, a null pool or a null
// engine string) is refused before the library is touched, so the log stays empty.
TEST_F(EngineCallTest, BadArguments) {
    install_signed(DVX_FAKE_ENGINE_PATH);
    int32_t result = kUntouched;
    EXPECT_EQ(call(engine_dir_, defs_dir_, nullptr), ENGINE_ERR_ARGUMENT);
    EXPECT_EQ(call("", defs_dir_, &result), ENGINE_ERR_ARGUMENT);
    EXPECT_EQ(call(engine_dir_, "", &result), ENGINE_ERR_ARGUMENT);
    dvx_test::Str e(engine_dir_);
    dvx_test::Str d(defs_dir_);
    EXPECT_EQ(engine_call(e.get(), d.get(), &result, nullptr), ENGINE_ERR_ARGUMENT);
    EXPECT_EQ(engine_call(nullptr, d.get(), &result, pool_), ENGINE_ERR_ARGUMENT);
    EXPECT_EQ(result, kUntouched);
    EXPECT_TRUE(log_lines().empty());
}

// Backslash separators are turned into the same engine path as engine_dir_. A definition directory
// given without a trailing separator gets one. Names with two-, three- and four-byte UTF-8
// characters reach the engine unchanged.
TEST_F(EngineCallTest, BackslashSeparatorsMissingTrailingSeparatorAndWideNames) {
    std::string defs = path(
        "d\xc3\xa9"
        "fs \xe6\x97\xa5\xf0\x9f\x98\x80");
    std::filesystem::create_directory(defs);
    install_signed(DVX_FAKE_ENGINE_PATH);
    std::string engine = dir_ + "\\engine\\";
    int32_t result = kUntouched;
    ASSERT_EQ(call(engine, defs, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logged("engine_dir=" + engine_dir_));
    EXPECT_TRUE(logged("definition_dir=" + defs + "/"));
}

// Nothing is kept loaded between calls: three calls give three load and unload pairs in strict
// alternation.
TEST_F(EngineCallTest, EachCallLoadsAndUnloadsAgain) {
    install_signed(DVX_FAKE_ENGINE_PATH);
    for (int i = 0; i < 3; ++i) {
        int32_t result = kUntouched;
        ASSERT_EQ(call(engine_dir_, defs_dir_, &result), 0);
    }
    std::vector<std::string> lifecycle;
    for (const std::string &l : log_lines())
        if (l == "load" || l == "unload") lifecycle.push_back(l);
    EXPECT_EQ(lifecycle,
              (std::vector<std::string>{"load", "unload", "load", "unload", "load", "unload"}));
}

}  // namespace
