// The keys the real program trusts: a dorvinax built without DVX_TRUSTED_KEYS
// refuses files signed with the test keys (a signed download and the scan
// engine), while the test copy of the program, built with the test keys,
// accepts the very same files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/tempdir.h"
#include "tests/unit/download/download_support.h"

#ifndef DVX_FAKE_ENGINE_PATH
// Used only when the build does not define the fake engine's path: the shared object built under
// the binary directory's test tools.
#define DVX_FAKE_ENGINE_PATH DVX_BINARY_DIR "/tests/tools/fake_engine/dvx_fake_engine.so"
#endif

namespace {

namespace fs = std::filesystem;
using namespace download_test;

// trusts_test_keys decides which outcome a test expects and which subdirectory ("with" or
// "without") a run uses, so the two runs never share an installation, log or state.
struct Program {
    const char *name;
    const char *path;
    bool trusts_test_keys;
};

// Each test loops over both entries in this order: first the program that should refuse, then the
// one that should accept.
const Program kPrograms[] = {
    {"program built without keys", DVX_PROGRAM_PATH, false},
    {"test copy built with the test keys", DVX_TEST_PROGRAM_PATH, true},
};

// Runs a program with the environment variable set; its exit status.
int run_with(const std::string &program, const std::vector<std::string> &args,
             const std::string &variable, const std::string &value) {
    EnvScope env(variable.c_str(), value.c_str());
    return dvx_test::run_program(program, args);
}

// The UTF-16LE log as UTF-8 (its texts are ASCII).
std::string log_text(const std::string &path) {
    // Starts at index 2 to skip the two-byte byte order mark, then keeps the low byte of each pair
    // whose high byte is zero: "A\0B\0" gives "AB". The condition i + 1 < size drops an odd
    // trailing byte.
    std::string raw = read_all(path), out;
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
        if (raw[i + 1] == 0) out.push_back(raw[i]);
    return out;
}

class TrustedKeysTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The refusing half of each test only holds when the plain program names no trusted keys,
        // so a build that names some skips the whole fixture.
        if (std::string(DVX_PROGRAM_KEYS) != "")
            GTEST_SKIP() << "this build's program trusts the keys of " << DVX_PROGRAM_KEYS;
        ASSERT_TRUE(dir_.ok());
    }

    // A configuration naming the installation, work directories and log of
    // a run in sub, with extra lines.
    std::string configure(const std::string &sub, const std::string &extra) {
        const std::string root = dir_.file(sub);
        // The directories are created before the configuration names them.
        for (const char *d : {"install", "tmp", "backup"}) fs::create_directories(root + "/" + d);
        const std::string conf = root + "/dorvinax.conf";
        EXPECT_TRUE(dvx_test::write_file(
            conf, "install-dir=" + root + "/install\ntemp-dir=" + root + "/tmp\nbackup-dir=" +
                      root + "/backup\nlog-file=" + root + "/run.log\n" + extra));
        return conf;
    }

    dvx_test::TempDir dir_{"dvx-trust-"};
};

// The fake engine, signed with the test keys, is installed as tbcore.dll. It appends its calls to
// the file named by DVX_FAKE_ENGINE_LOG, so that file exists only when a program actually loaded
// the engine.
TEST_F(TrustedKeysTest, OnlyTheProgramWithTheTestKeysLoadsASignedScanEngine) {
    for (const Program &p : kPrograms) {
        SCOPED_TRACE(p.name);
        const std::string sub = p.trusts_test_keys ? "with" : "without";
        const std::string conf = configure(sub, "");
        const std::string root = dir_.file(sub);
        ASSERT_EQ(
            dvx_test::run_signer({"sign", DVX_FAKE_ENGINE_PATH, root + "/install/tbcore.dll"}), 0);
        const std::string calls = root + "/engine.log";
        // The merge result is only reported: the run itself succeeds.
        EXPECT_EQ(
            run_with(p.path, {"--config=" + conf, "--xvdf-merge"}, "DVX_FAKE_ENGINE_LOG", calls),
            0);
        // The run log is decoded from UTF-16LE before searching it for the merge report.
        const std::string log = log_text(root + "/run.log");
        if (p.trusts_test_keys) {
            EXPECT_NE(read_all(calls).find("call op=1"), std::string::npos);
            EXPECT_EQ(log.find("merge returned"), std::string::npos) << log;
        } else {
            // An absent calls file shows the signature was refused before loading. The run log
            // then reports the merge result the refusing program gives.
            EXPECT_FALSE(fs::exists(calls)) << "the engine was loaded";
            EXPECT_NE(log.find("The definition merge returned 70024."), std::string::npos) << log;
        }
    }
}

TEST_F(TrustedKeysTest, OnlyTheProgramWithTheTestKeysInstallsASignedFile) {
    // A catalogue file needs a signature by its name.
    const std::string source = dir_.file("source");
    fs::create_directories(source + "/mod");
    ASSERT_TRUE(dvx_test::write_file(dir_.file("plain.dxr"), "catalogue content\n"));
    // The catalogue content is signed into signed.dxr, then packed as texts.dxr inside the mod
    // module. product.idx and master.dat complete the local source.
    ASSERT_TRUE(sign(dir_.file("plain.dxr"), dir_.file("signed.dxr")));
    const Payload file = payload("texts.dxr", read_all(dir_.file("signed.dxr")));
    ASSERT_TRUE(dvx_test::write_file(source + "/mod/texts.dxr.gz", file.packed));
    ASSERT_TRUE(dvx_test::write_file(source + "/mod.info.gz",
                                     info_gz(dl_mod("MOD", "mod", dl_file(file)))));
    ASSERT_TRUE(dvx_test::write_file(
        source + "/product.idx",
        master_test::with_md5_line("PRODUCTINFO=mod.info.gz\nUPDATEROOT=/\n")));
    ASSERT_TRUE(
        dvx_test::write_file(source + "/master.dat", master_test::with_md5_line("release 1\n")));

    for (const Program &p : kPrograms) {
        SCOPED_TRACE(p.name);
        const std::string sub = p.trusts_test_keys ? "with" : "without";
        const std::string root = dir_.file(sub);
        // internet-srvs points at the local source directory. The local master file lies inside
        // each run's own root, so the second run does not start from the first run's state.
        const std::string conf =
            configure(sub, "internet-srvs=" + source +
                               "\nmaster-file=master.dat\nproduct-file=product.idx\n"
                               "local-master-file=" +
                               root + "/install/master.dat\n");
        const int status = dvx_test::run_program(p.path, {"--config=" + conf});
        const std::string installed = root + "/install/texts.dxr";
        if (p.trusts_test_keys) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(read_all(installed), file.content);
        } else {
            // A refused signature ends the run with status 255, leaves texts.dxr uninstalled and
            // is named in the run log.
            EXPECT_EQ(status, 255);
            EXPECT_FALSE(fs::exists(installed));
            const std::string log = log_text(root + "/run.log");
            EXPECT_NE(log.find("The signature of"), std::string::npos) << log;
        }
    }
}

}  // namespace
