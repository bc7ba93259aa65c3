// Signature-test helpers: the signer as a child process, file bytes, and the
// portable runtime started once for the test program.
#include "tests/unit/filesig/filesig_fixture.h"

#include <apr_general.h>

#include "tests/support/apr_env.h"
#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "foundation/dstring.h"
#include "tests/tools/pebuild/pebuild.h"

extern char **environ;

namespace filesig_test {

namespace {

// Registering at static initialisation starts the portable runtime once for the whole test
// program.
const ::testing::Environment *const kAprEnvironment = dvx_test::register_apr_environment();

}  // namespace

int run_signer(const std::vector<std::string> &args) {
    return dvx_test::run_signer(args);
}

// A failed read records a non-fatal failure and returns whatever was read, possibly nothing.
Bytes read_bytes(const std::string &path) {
    Bytes b;
    EXPECT_TRUE(pebuild_read_file(path, &b)) << path;
    return b;
}

void write_bytes(const std::string &path, const Bytes &bytes) {
    // ASSERT leaves only this function on failure; the caller carries on.
    ASSERT_TRUE(pebuild_write_file(path, bytes)) << path;
}

// A xorshift32 generator; each byte is the low 8 bits of the state. The same seed gives the same
// bytes, and a longer run starts with the shorter one's bytes.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    // The + 1 makes seed 0 start at 1 rather than 0, where xorshift would stay.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x);
    }
    return b;
}

Verdict verify(const std::string &path, int mode) {
    // Both fields start at -1, so a status the verifier never set shows as -1.
    Verdict v{-1, -1};
    v.result = filesig_verify(path.c_str(), &v.status, mode);
    return v;
}

FileSignatureStatus file_status(const std::string &path) {
    // The path is copied into a DynString for the call and released afterwards.
    DynString p = dstr_new_cstr(path.c_str());
    FileSignatureStatus out = -1;
    EXPECT_EQ(filesig_file_status(p, &out), 0);
    dstr_release(&p);
    return out;
}

long long find_marker(const Bytes &bytes) {
    static const char marker[] = "62F3AB0132FDXCSE";
    if (bytes.size() < 16) return -1;
    // The search runs from the end backward, so the last occurrence wins; only the 16 marker
    // characters are compared, not the terminating NUL.
    for (size_t i = bytes.size() - 16 + 1; i-- > 0;)
        if (std::memcmp(&bytes[i], marker, 16) == 0) return static_cast<long long>(i);
    return -1;
}

SignedFiles::SignedFiles() : tmp_("dvx-filesig-") {}

std::string SignedFiles::input(const Bytes &content, const std::string &name) {
    std::string p = tmp_.file(name);
    write_bytes(p, content);
    return p;
}

std::string SignedFiles::sign(const Bytes &content, const std::vector<std::string> &options,
                              const std::string &name) {
    // The content is written to name.in, then signed into name.
    return sign_file(input(content, name + ".in"), options, name);
}

std::string SignedFiles::legacy(const Bytes &content, const std::vector<std::string> &options,
                                const std::string &name) {
    return sign_file(input(content, name + ".in"), options, name, "legacy");
}

std::string SignedFiles::sign_file(const std::string &input,
                                   const std::vector<std::string> &options, const std::string &name,
                                   const std::string &command) {
    // The signer gets the command, then the options, then the input path and the output path.
    std::vector<std::string> args = {command};
    args.insert(args.end(), options.begin(), options.end());
    std::string out = tmp_.file(name);
    args.push_back(input);
    args.push_back(out);
    int rc = run_signer(args);
    EXPECT_EQ(rc, 0) << "signer failed for " << name;
    // A failed signing gives an empty path, besides the recorded failure.
    return rc == 0 ? out : std::string();
}

}  // namespace filesig_test
