// Shared helpers of the checksum tests and the runtime start for the program.
#include "tests/unit/checksum/checksum_fixture.h"

#include <apr_general.h>

#include "tests/support/apr_env.h"
#include <openssl/evp.h>

#include <cctype>

#include "foundation/encoding.h"

namespace checksum_test {

namespace {

// Initialized during static initialization, so the APR registration call runs before any test
// starts; the pointer itself is never read.
const ::testing::Environment *const kAprEnvironment = dvx_test::register_apr_environment();

// Hashes the whole buffer in one call; `n` receives the digest length (16 for MD5, 32 for
// SHA-256). On failure it returns an empty string, which then fails any comparison with a real
// digest.
std::string one_shot(std::string_view data, const EVP_MD *md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char *>(out), n);
}

}  // namespace

std::string md5_raw(std::string_view data) {
    return one_shot(data, EVP_md5());
}
std::string sha256_raw(std::string_view data) {
    return one_shot(data, EVP_sha256());
}
std::string md5_hex(std::string_view data) {
    return to_hex(md5_raw(data));
}
std::string sha256_hex(std::string_view data) {
    return to_hex(sha256_raw(data));
}

std::string to_hex(std::string_view bytes) {
    // Lowercase, high nibble first, two characters per byte: the byte 0xA5 gives "a5", so a
    // 16-byte MD5 digest becomes 32 characters.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string upper(std::string text) {
    // The cast to unsigned char comes first, because passing a negative char to toupper is
    // undefined.
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// Copies each UTF-16 argument into narrow text through a Str, so the stored strings outlive the
// caller's array; always answers 0.
int32_t record_report(int32_t level, int32_t code, int32_t id, void *user_context,
                      const char16_t *const *args) {
    auto *log = static_cast<ReportLog *>(user_context);
    Report r{level, code, id, user_context, {}};
    // `args` is a null-terminated array and may itself be null, which records a report with no
    // arguments.
    for (const char16_t *const *a = args; a != nullptr && *a != nullptr; ++a) {
        Str text;
        dstr_assign_wide(&text.s, *a);
        r.args.push_back(text.text());
    }
    log->reports.push_back(r);
    return 0;
}

void ChecksumTest::SetUp() {
    ASSERT_TRUE(dir_.ok());
    // The pool has no parent, and TearDown destroys it, which frees whatever the test allocated
    // from it.
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
}

void ChecksumTest::TearDown() {
    apr_pool_destroy(pool_);
}

std::string ChecksumTest::write(const std::string &name, std::string_view content) {
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; the path comes back even when the write failed.
    EXPECT_TRUE(dir_.write(name, content));
    return dir_.file(name);
}

}  // namespace checksum_test
