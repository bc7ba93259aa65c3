// Helpers of the signature tests: running the fixture signer and handling the
// bytes of signed files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/filesig/filesig.h"
#include "tests/support/tempdir.h"

namespace filesig_test {

using Bytes = std::vector<uint8_t>;

// Runs the fixture signer with the arguments; returns its exit status.
int run_signer(const std::vector<std::string> &args);

Bytes read_bytes(const std::string &path);
void write_bytes(const std::string &path, const Bytes &bytes);
// Deterministic filler of n bytes.
Bytes pattern(size_t n, uint32_t seed = 1);

// Block check (primary key) and full verification of a file.
struct Verdict {
    int result;
    SignatureCheckStatus status;
};
Verdict verify(const std::string &path, int mode = FILESIG_MODE_FULL);
FileSignatureStatus file_status(const std::string &path);

// Offset of the last end marker in the bytes, or -1.
long long find_marker(const Bytes &bytes);

// A temporary directory plus a plain input file, signed by the signer with
// extra arguments; returns the signed file's path ("" when signing failed).
class SignedFiles {
   public:
    SignedFiles();
    const std::string &dir() const { return tmp_.path(); }
    std::string path(const std::string &name) const { return tmp_.file(name); }
    std::string input(const Bytes &content, const std::string &name = "in.bin");
    std::string sign(const Bytes &content, const std::vector<std::string> &options,
                     const std::string &name = "signed.bin");
    std::string sign_file(const std::string &input, const std::vector<std::string> &options,
                          const std::string &name, const std::string &command = "sign");
    // A legacy trailer instead of the block.
    std::string legacy(const Bytes &content, const std::vector<std::string> &options,
                       const std::string &name = "legacy.bin");

   private:
    dvx_test::TempDir tmp_;
};

}  // namespace filesig_test
