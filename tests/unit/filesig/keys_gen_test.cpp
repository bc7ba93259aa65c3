// The build tool that writes the trusted key table: it takes a key directory
// only when both keys are RSA-2048 with exponent 65537 and the mask is eight
// hexadecimal digits, and names the file at fault otherwise.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/tempdir.h"

#ifndef DVX_KEYS_GEN_PATH
// Default location of the generator binary under the build directory; a compile-time definition of
// DVX_KEYS_GEN_PATH replaces it.
#define DVX_KEYS_GEN_PATH DVX_BINARY_DIR "/dvx_filesig_keys_gen"
#endif

namespace {

// Checked-in test keys. The cases read the primary and secondary public PEM files, and the primary
// private PEM file, from this directory.
const std::string kTestKeys = DVX_SOURCE_DIR "/tests/keys";

// One generator run. The status stays -1 when the spawn fails or the child does not exit normally,
// so a check against 0 or 1 fails in both cases.
struct GenRun {
    int status = -1;
    std::string errors;
};

// Spawns the generator with the output path table.cpp in the temp directory, plus the key
// directory when keys is non-empty. The child's stderr is captured in gen.err and read back after
// the wait. Passing an empty keys omits the second argument, which the no-directory test relies
// on.
GenRun generate(const dvx_test::TempDir &dir, const std::string &keys) {
    const std::string errors = dir.file("gen.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 is reopened only in the child, so the test's own stderr is untouched. O_TRUNC
    // clears the previous case's messages, so they cannot satisfy a later case's find.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> args = {DVX_KEYS_GEN_PATH, dir.file("table.cpp")};
    if (!keys.empty()) args.push_back(keys);
    std::vector<char *> argv;
    // std::string::data() gives a writable char pointer into args. args lives until the function
    // returns, so argv stays valid through the spawn.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GenRun run;
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a full path. The parent's environ is
    // passed through unchanged.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The file is read even when the spawn failed, so errors then holds whatever gen.err contains.
    dvx_test::read_file(errors, &run.errors);
    return run;
}

// A public key made by the openssl program with the given options.
std::string make_key(const dvx_test::TempDir &dir, const std::string &name,
                     const std::vector<std::string> &genpkey) {
    // genpkey writes the private key to name.key. pkey -pubout then derives the public PEM in
    // name.pub, whose text is returned. Either command failing returns "", which the caller treats
    // as failed setup.
    const std::string priv = dir.file(name + ".key");
    std::vector<std::string> args = {"genpkey", "-quiet", "-out", priv};
    args.insert(args.end(), genpkey.begin(), genpkey.end());
    if (dvx_test::run_program("/usr/bin/openssl", args) != 0) return "";
    const std::string pub = dir.file(name + ".pub");
    if (dvx_test::run_program("/usr/bin/openssl", {"pkey", "-in", priv, "-pubout", "-out", pub}) !=
        0)
        return "";
    std::string text;
    dvx_test::read_file(pub, &text);
    return text;
}

// Returns the text that read_file leaves in a string that starts empty; the result is not checked.
std::string read(const std::string &path) {
    std::string text;
    dvx_test::read_file(path, &text);
    return text;
}

TEST(FilesigKeysGen, RefusesKeyDirectoriesItCannotTrust) {
    dvx_test::TempDir dir("dvx-keysgen-");
    ASSERT_TRUE(dir.ok());
    const std::string primary = read(kTestKeys + "/primary.pub.pem");
    const std::string secondary = read(kTestKeys + "/secondary.pub.pem");
    const std::string small =
        make_key(dir, "small", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    const std::string exponent3 = make_key(dir, "e3",
                                           {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                            "-pkeyopt", "rsa_keygen_pubexp:3"});
    const std::string ec =
        make_key(dir, "ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    // Stops the test instead of passing "" into a case, because an empty primary stands for a
    // missing key file below.
    ASSERT_FALSE(small.empty() || exponent3.empty() || ec.empty());

    struct Case {
        const char *name;
        std::string primary, secondary, mask;
        const char *fault;  // the file named in the message, "" when accepted
        const char *why;
    };
    // Only the first two cases are accepted, so the mask may be upper case and may lack a line
    // end. For two identical keys the message names the directory "keys", because neither file
    // alone is at fault.
    const Case cases[] = {
        {"test keys", primary, secondary, "726cc1a4\n", "", ""},
        {"mask in capitals without line end", primary, secondary, "726CC1A4", "", ""},
        {"1024-bit key", small, secondary, "726cc1a4\n", "primary.pub.pem", "2048-bit"},
        {"exponent 3", primary, exponent3, "726cc1a4\n", "secondary.pub.pem", "65537"},
        {"not RSA", ec, secondary, "726cc1a4\n", "primary.pub.pem", "not an RSA key"},
        {"private key", read(kTestKeys + "/primary.pem"), secondary, "726cc1a4\n",
         "primary.pub.pem", "not a PEM public key"},
        {"missing key", "", secondary, "726cc1a4\n", "primary.pub.pem", "cannot be read"},
        {"same key twice", primary, primary, "726cc1a4\n", "keys", "same key"},
        {"mask of seven digits", primary, secondary, "726cc1a\n", "legacy_mask.hex", "eight"},
        {"mask of nine digits", primary, secondary, "726cc1a40\n", "legacy_mask.hex", "eight"},
        {"mask with a letter past F", primary, secondary, "726cc1ag\n", "legacy_mask.hex",
         "not a hexadecimal digit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string keys = dir.file("keys");
        // The directory is rebuilt for each case, so a file written by an earlier case (such as
        // primary.pub.pem) cannot remain for "missing key".
        dvx_test::remove_tree(keys);
        ASSERT_TRUE(dvx_test::make_dirs(keys));
        // An empty primary means the file is not created at all. The secondary and the mask are
        // always written, even when empty.
        if (!c.primary.empty()) {
            ASSERT_TRUE(dir.write("keys/primary.pub.pem", c.primary));
        }
        ASSERT_TRUE(dir.write("keys/secondary.pub.pem", c.secondary));
        ASSERT_TRUE(dir.write("keys/legacy_mask.hex", c.mask));
        GenRun run = generate(dir, keys);
        if (*c.fault == '\0') {
            EXPECT_EQ(run.status, 0) << run.errors;
            // A 2048-bit modulus gives 256 bytes. The mask's eight digits must appear as four byte
            // literals in their original order.
            EXPECT_NE(read(dir.file("table.cpp")).find("filesig_key_length = 256;"),
                      std::string::npos);
            EXPECT_NE(read(dir.file("table.cpp")).find("0x72, 0x6c, 0xc1, 0xa4"),
                      std::string::npos);
        } else {
            // A refused directory exits with 1, and stderr must contain both the file at fault and
            // the reason substring.
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.errors.find(c.fault), std::string::npos) << run.errors;
            EXPECT_NE(run.errors.find(c.why), std::string::npos) << run.errors;
        }
    }
}

// With no key directory argument the generator still succeeds, and the table it writes declares a
// key length of 0.
TEST(FilesigKeysGen, WithoutADirectoryTheTableHoldsNoKey) {
    dvx_test::TempDir dir("dvx-keysgen-");
    ASSERT_TRUE(dir.ok());
    GenRun run = generate(dir, "");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(read(dir.file("table.cpp")).find("filesig_key_length = 0;"), std::string::npos);
}

}  // namespace
