// Tests of the digest objects, the multi-digest and the hexadecimal file and
// string digests with their comparisons.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/checksum.h"
#include "tests/unit/checksum/checksum_fixture.h"

namespace checksum_test {
namespace {

// Wraps a digest buffer and its length as a byte string so it compares directly with the OpenSSL
// results.
std::string bytes_of(const uint8_t *bytes, uint32_t length) {
    return std::string(reinterpret_cast<const char *>(bytes), length);
}

// Deterministic content that includes NUL bytes and every byte value.
std::string pattern(size_t n) {
    // A 32-bit linear congruential sequence with defined unsigned wraparound; only the top byte is
    // kept, because the low bits of such a sequence repeat quickly.
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

struct AlgorithmCase {
    int32_t algorithm;
    int status;
    uint32_t length;
};

// Only MD5 (16 bytes) and SHA-256 (32 bytes) are accepted; 2, -1 and 99 each give 515 and leave
// `ops` null. A final straight after create yields the digest of empty input.
TEST(DigestObject, CreateByAlgorithm) {
    const AlgorithmCase cases[] = {
        {CHECKSUM_MD5, 0, 16}, {CHECKSUM_SHA256, 0, 32}, {2, 515, 0}, {-1, 515, 0}, {99, 515, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.algorithm);
        DigestOps *ops = nullptr;
        ASSERT_EQ(checksum_digest_create(&ops, c.algorithm), c.status);
        if (c.status != 0) {
            EXPECT_EQ(ops, nullptr);
            continue;
        }
        ASSERT_NE(ops, nullptr);
        EXPECT_NE(ops->state, nullptr);
        const uint8_t *bytes = nullptr;
        uint32_t length = 0;
        checksum_digest_final(ops, &bytes, &length);
        EXPECT_EQ(length, c.length);
        std::string expected = c.algorithm == CHECKSUM_MD5 ? md5_raw("") : sha256_raw("");
        EXPECT_EQ(bytes_of(bytes, length), expected);
        // Destroy also sets the caller's pointer to null.
        checksum_digest_destroy(&ops);
        EXPECT_EQ(ops, nullptr);
    }
    EXPECT_EQ(checksum_digest_create(nullptr, CHECKSUM_MD5), 556);
}

// Steps of 63, 64 and 65 bytes cross the 64-byte block size of both algorithms; the steps add up
// to 1193 bytes, and the other 3807 are fed in one call.
TEST(DigestObject, ChunkedUpdatesMatchOneShot) {
    const std::string data = pattern(5000);
    for (int32_t algorithm : {CHECKSUM_MD5, CHECKSUM_SHA256}) {
        DigestOps *ops = nullptr;
        ASSERT_EQ(checksum_digest_create(&ops, algorithm), 0);
        size_t done = 0;
        for (size_t step : {0u, 1u, 63u, 64u, 65u, 1000u}) {
            ASSERT_EQ(checksum_digest_update(ops, data.data() + done, step), 0);
            done += step;
        }
        ASSERT_EQ(checksum_digest_update(ops, data.data() + done, data.size() - done), 0);
        // An empty update with a null pointer succeeds and must not change the digest.
        EXPECT_EQ(checksum_digest_update(ops, nullptr, 0), 0);
        const uint8_t *bytes = nullptr;
        uint32_t length = 0;
        checksum_digest_final(ops, &bytes, &length);
        EXPECT_EQ(bytes_of(bytes, length),
                  algorithm == CHECKSUM_MD5 ? md5_raw(data) : sha256_raw(data));
        checksum_digest_destroy(&ops);
    }
}

// With a null object, update gives 556, final leaves both outputs alone (length stays 7), and
// destroy accepts a null handle or a handle to null.
TEST(DigestObject, NullAndFinishedObjects) {
    EXPECT_EQ(checksum_digest_update(nullptr, "x", 1), 556);
    const uint8_t *bytes = nullptr;
    uint32_t length = 7;
    checksum_digest_final(nullptr, &bytes, &length);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 7u);
    checksum_digest_destroy(nullptr);
    DigestOps *none = nullptr;
    checksum_digest_destroy(&none);

    // A finished digest is not fed again, and a second final hands out the
    // same digest.
    DigestOps *ops = nullptr;
    ASSERT_EQ(checksum_digest_create(&ops, CHECKSUM_MD5), 0);
    ASSERT_EQ(checksum_digest_update(ops, "abc", 3), 0);
    checksum_digest_final(ops, &bytes, &length);
    EXPECT_EQ(bytes_of(bytes, length), md5_raw("abc"));
    // After a final, further data is refused with 556 rather than being mixed into a digest that
    // was already handed out.
    EXPECT_EQ(checksum_digest_update(ops, "d", 1), 556);
    const uint8_t *again = nullptr;
    uint32_t again_length = 0;
    checksum_digest_final(ops, &again, &again_length);
    EXPECT_EQ(bytes_of(again, again_length), md5_raw("abc"));
    checksum_digest_destroy(&ops);
}

// Only the per-test pool of the fixture is needed here.
class MultiDigestTest : public ChecksumTest {};

// A null out-pointer or a null pool gives 556 and creates nothing; destroying twice or through a
// null handle is harmless.
TEST_F(MultiDigestTest, CreateArguments) {
    EXPECT_EQ(checksum_multi_create(nullptr, pool_), 556);
    MultiDigest *multi = nullptr;
    EXPECT_EQ(checksum_multi_create(&multi, nullptr), 556);
    EXPECT_EQ(multi, nullptr);
    ASSERT_EQ(checksum_multi_create(&multi, pool_), 0);
    MultiDigest *held = multi;
    // A handle that already holds a digest is refused and keeps it.
    EXPECT_EQ(checksum_multi_create(&multi, pool_), 556);
    EXPECT_EQ(multi, held);
    checksum_multi_destroy(&multi);
    EXPECT_EQ(multi, nullptr);
    checksum_multi_destroy(&multi);
    checksum_multi_destroy(nullptr);
}

// 40000 bytes in 777-byte pieces gives 51 full pieces and a last piece of 373. SHA-256 is
// finalized before MD5 to show that one final does not disturb the other.
TEST_F(MultiDigestTest, OnePassGivesBothDigests) {
    const std::string data = pattern(40000);
    MultiDigest *multi = nullptr;
    ASSERT_EQ(checksum_multi_create(&multi, pool_), 0);
    ASSERT_EQ(checksum_multi_add(multi, CHECKSUM_MD5), 0);
    ASSERT_EQ(checksum_multi_add(multi, CHECKSUM_SHA256), 0);
    for (size_t done = 0; done < data.size(); done += 777) {
        size_t n = std::min<size_t>(777, data.size() - done);
        ASSERT_EQ(checksum_multi_update(multi, data.data() + done, n), 0);
    }
    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    checksum_multi_final(multi, CHECKSUM_SHA256, &bytes, &length);
    EXPECT_EQ(bytes_of(bytes, length), sha256_raw(data));
    bytes = nullptr;
    length = 0;
    checksum_multi_final(multi, CHECKSUM_MD5, &bytes, &length);
    EXPECT_EQ(bytes_of(bytes, length), md5_raw(data));
    checksum_multi_destroy(&multi);
}

TEST_F(MultiDigestTest, AddRules) {
    // A null table gives 593 from add but 556 from update.
    EXPECT_EQ(checksum_multi_add(nullptr, CHECKSUM_MD5), 593);
    EXPECT_EQ(checksum_multi_update(nullptr, "x", 1), 556);

    MultiDigest *multi = nullptr;
    ASSERT_EQ(checksum_multi_create(&multi, pool_), 0);
    // Algorithm 2 gives 556 here, while -1 gives 515.
    EXPECT_EQ(checksum_multi_add(multi, 2), 556);
    EXPECT_EQ(checksum_multi_add(multi, -1), 515);
    // Adding an algorithm twice replaces the first digest without losing it.
    ASSERT_EQ(checksum_multi_add(multi, CHECKSUM_MD5), 0);
    // The second MD5 add is accepted; the final below still yields the MD5 of "abc".
    ASSERT_EQ(checksum_multi_add(multi, CHECKSUM_MD5), 0);
    ASSERT_EQ(checksum_multi_update(multi, "abc", 3), 0);
    // Once data has been fed, no algorithm can be added, and the call gives 556.
    EXPECT_EQ(checksum_multi_add(multi, CHECKSUM_SHA256), 556);

    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    // Asking for an algorithm that was never added leaves bytes null and length 0, as do the
    // out-of-range 5 and -3 below.
    checksum_multi_final(multi, CHECKSUM_SHA256, &bytes, &length);  // never added
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0u);
    checksum_multi_final(multi, 5, &bytes, &length);
    checksum_multi_final(multi, -3, &bytes, &length);
    EXPECT_EQ(bytes, nullptr);
    checksum_multi_final(multi, CHECKSUM_MD5, &bytes, &length);
    EXPECT_EQ(bytes_of(bytes, length), md5_raw("abc"));
    checksum_multi_destroy(&multi);

    // A final alone also counts as data seen.
    ASSERT_EQ(checksum_multi_create(&multi, pool_), 0);
    ASSERT_EQ(checksum_multi_add(multi, CHECKSUM_MD5), 0);
    checksum_multi_final(multi, CHECKSUM_MD5, &bytes, &length);
    EXPECT_EQ(checksum_multi_add(multi, CHECKSUM_SHA256), 556);
    checksum_multi_destroy(&multi);

    // So does an update of an empty table.
    ASSERT_EQ(checksum_multi_create(&multi, pool_), 0);
    EXPECT_EQ(checksum_multi_update(multi, "abc", 3), 0);
    EXPECT_EQ(checksum_multi_add(multi, CHECKSUM_MD5), 556);
    checksum_multi_destroy(&multi);
}

class HexTest : public ChecksumTest {};

TEST_F(HexTest, FileDigestsMatchOneShot) {
    // Sizes include empty and tiny files and values on either side of 16384 and 32768, so the
    // reads end before, at and after those sizes.
    const size_t sizes[] = {0, 1, 3, 16383, 16384, 16385, 32768, 100001};
    for (size_t size : sizes) {
        const std::string data = pattern(size);
        Str path(write("f" + std::to_string(size), data));
        for (int32_t algorithm : {CHECKSUM_MD5, CHECKSUM_SHA256}) {
            SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(algorithm));
            // Starting from "stale" checks that the result replaces the old text instead of being
            // appended to it.
            Str hex("stale");
            ASSERT_EQ(checksum_file_hex(path.s, &hex.s, algorithm, pool_), 0);
            EXPECT_EQ(hex.text(), algorithm == CHECKSUM_MD5 ? md5_hex(data) : sha256_hex(data));
        }
    }
}

TEST_F(HexTest, FileDigestHandsBackTheFirstBytes) {
    // The head comes from the same reading as the digest: shorter files give
    // fewer bytes, and the digest is the one of the whole file.
    const size_t sizes[] = {0, 1, 3, 4, 5, 16384, 16385};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size);
        Str path(write("h" + std::to_string(size), data));
        // Head and length start as values the call must overwrite: a 3-byte file sets length 3,
        // and a 16385-byte file sets it to 4, the size of the buffer.
        unsigned char head[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        size_t length = 99;
        Str hex;
        ASSERT_EQ(checksum_file_hex_head(path.s, &hex.s, CHECKSUM_SHA256, pool_, head, sizeof head,
                                         &length),
                  0);
        EXPECT_EQ(hex.text(), sha256_hex(data));
        ASSERT_EQ(length, std::min<size_t>(size, 4));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(head), length), data.substr(0, length));
        length = 99;
        // The comparing form reports the head length the same way and answers 0 on a match.
        EXPECT_EQ(checksum_compare_file_head(path.s, md5_hex(data).c_str(), CHECKSUM_MD5, pool_,
                                             head, sizeof head, &length),
                  0);
        EXPECT_EQ(length, std::min<size_t>(size, 4));
    }
    // A missing file gives ENOENT and still resets the reported length to 0.
    Str missing(dir_.file("missing"));
    unsigned char head[4] = {};
    size_t length = 99;
    Str hex;
    EXPECT_EQ(
        checksum_file_hex_head(missing.s, &hex.s, CHECKSUM_MD5, pool_, head, sizeof head, &length),
        ENOENT);
    EXPECT_EQ(length, 0u);
}

TEST_F(HexTest, FileDigestFailures) {
    // "kept" shows that no failing call touches the output; file-system failures come back as
    // errno values, and bad arguments as 515 or 556.
    Str hex("kept");
    Str missing(dir_.file("missing"));
    EXPECT_EQ(checksum_file_hex(missing.s, &hex.s, CHECKSUM_MD5, pool_), ENOENT);
    Str dir(dir_.path());
    EXPECT_EQ(checksum_file_hex(dir.s, &hex.s, CHECKSUM_MD5, pool_), EISDIR);
    Str path(write("a", "abc"));
    EXPECT_EQ(checksum_file_hex(path.s, &hex.s, 2, pool_), 515);
    EXPECT_EQ(checksum_file_hex(path.s, nullptr, CHECKSUM_MD5, pool_), 556);
    EXPECT_EQ(checksum_file_hex(path.s, &hex.s, CHECKSUM_MD5, nullptr), 556);
    EXPECT_EQ(hex.text(), "kept");
    // A parent that is a regular file cannot hold the file.
    Str below(dir_.file("a/b"));
    EXPECT_EQ(checksum_file_hex(below.s, &hex.s, CHECKSUM_MD5, pool_), ENOTDIR);
}

TEST_F(HexTest, StringDigests) {
    // Five bytes with a NUL in the middle: the digest must cover all of them, not stop at the NUL.
    std::string with_nul("ab\0cd", 5);
    const std::string texts[] = {"", "abc", with_nul, pattern(3000)};
    for (const auto &text : texts) {
        Str s(text);
        for (int32_t algorithm : {CHECKSUM_MD5, CHECKSUM_SHA256}) {
            Str hex;
            ASSERT_EQ(checksum_string_hex(s.s, &hex.s, algorithm, pool_), 0);
            EXPECT_EQ(hex.text(), algorithm == CHECKSUM_MD5 ? md5_hex(text) : sha256_hex(text));
        }
    }
    Str s("abc");
    Str hex;
    // Algorithm 3 is outside the two accepted values and gives 515.
    EXPECT_EQ(checksum_string_hex(s.s, &hex.s, 3, pool_), 515);
    EXPECT_EQ(checksum_string_hex(s.s, nullptr, CHECKSUM_MD5, pool_), 556);
    // A NULL handle hashes as empty text.
    ASSERT_EQ(checksum_string_hex(nullptr, &hex.s, CHECKSUM_MD5, pool_), 0);
    EXPECT_EQ(hex.text(), md5_hex(""));
}

struct CompareCase {
    const char *name;
    int32_t algorithm;
    std::string expected;
    int status;
};

TEST_F(HexTest, CompareFile) {
    const std::string data = "content of a downloaded file\r\n";
    Str path(write("file", data));
    const std::string md5 = md5_hex(data);
    const std::string sha = sha256_hex(data);
    // Only the exact lowercase digest matches; uppercase, truncated, lengthened or empty text, the
    // other algorithm's digest and a one-character change all give 514. The last character is
    // swapped for '1' if it was '0' and for '0' otherwise, so it always differs.
    const CompareCase cases[] = {
        {"md5 lower", CHECKSUM_MD5, md5, 0},
        {"sha256 lower", CHECKSUM_SHA256, sha, 0},
        {"md5 upper", CHECKSUM_MD5, upper(md5), 514},
        {"sha256 upper", CHECKSUM_SHA256, upper(sha), 514},
        {"short", CHECKSUM_MD5, md5.substr(0, 31), 514},
        {"long", CHECKSUM_MD5, md5 + "0", 514},
        {"empty", CHECKSUM_MD5, "", 514},
        {"other algorithm", CHECKSUM_MD5, sha, 514},
        {"one byte off", CHECKSUM_MD5, md5.substr(0, 31) + (md5[31] == '0' ? "1" : "0"), 514},
        {"bad algorithm", 4, md5, 515},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checksum_compare_file(path.s, c.expected.c_str(), c.algorithm, pool_), c.status);
    }
    // A null expected digest gives 556, and a missing file gives its errno, ENOENT.
    EXPECT_EQ(checksum_compare_file(path.s, nullptr, CHECKSUM_MD5, pool_), 556);
    Str missing(dir_.file("missing"));
    EXPECT_EQ(checksum_compare_file(missing.s, md5.c_str(), CHECKSUM_MD5, pool_), ENOENT);
}

// The result is 1 or 0 rather than a status, so a missing file or a bad algorithm reads as
// unequal, even when both paths name the same missing file.
TEST_F(HexTest, FilesEqual) {
    Str a(write("a", "same bytes"));
    Str b(write("b", "same bytes"));
    Str c(write("c", "other bytes"));
    Str missing(dir_.file("missing"));
    EXPECT_EQ(checksum_files_equal(a.s, b.s, CHECKSUM_MD5, pool_), 1);
    EXPECT_EQ(checksum_files_equal(a.s, b.s, CHECKSUM_SHA256, pool_), 1);
    EXPECT_EQ(checksum_files_equal(a.s, a.s, CHECKSUM_MD5, pool_), 1);
    EXPECT_EQ(checksum_files_equal(a.s, c.s, CHECKSUM_MD5, pool_), 0);
    EXPECT_EQ(checksum_files_equal(a.s, missing.s, CHECKSUM_MD5, pool_), 0);
    EXPECT_EQ(checksum_files_equal(missing.s, missing.s, CHECKSUM_MD5, pool_), 0);
    EXPECT_EQ(checksum_files_equal(a.s, b.s, 2, pool_), 0);
}

// The digest of an open file never reads more than its limit and one byte:
// a longer file (or one without end, as a device would be) is said to be
// beyond it, and what it holds is not digested.
TEST(FdDigest, ReadsAtMostTheLimitAndOneByte) {
    const std::string data = pattern(40000);
    const struct {
        const char *what;
        uint64_t limit, size;
        bool beyond;
    } cases[] = {
        {"no limit, size unknown", UINT64_MAX, UINT64_MAX, false},
        {"no limit, size known", UINT64_MAX, 40000, false},
        {"the file's own size", 40000, 40000, false},
        {"one byte short", 39999, 40000, true},
        {"far short", 100, 40000, true},
        {"a size said larger than the file", 40000, 50000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        // A pipe holds more than the limit plus one only when read beyond it.
        ASSERT_EQ(fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 16), 1 << 16);
        ASSERT_EQ(write(pipe_fds[1], data.data(), data.size()), ssize_t(data.size()));
        // Closing the write end gives the reader end-of-file; without this, the cases with no
        // limit would block.
        close(pipe_fds[1]);
        DynString hex = dstr_new_cstr("untouched");
        // Starting from the opposite of the expected answer makes the call set the flag itself.
        bool beyond = !c.beyond;
        EXPECT_EQ(checksum_fd_hex(pipe_fds[0], &hex, CHECKSUM_MD5, c.limit, c.size, &beyond), 0);
        EXPECT_EQ(beyond, c.beyond);
        // When the file goes beyond the limit, the output keeps its old text.
        EXPECT_EQ(std::string(dstr_cstr(hex)), c.beyond ? "untouched" : md5_hex(data));
        if (c.beyond) {
            // What was left unread: the limit and one byte were taken.
            char rest[65536];
            ssize_t left = read(pipe_fds[0], rest, sizeof rest);
            // With limit 100, 101 bytes are consumed and 39899 remain, which fit in a single
            // 65536-byte read.
            EXPECT_EQ(uint64_t(left), data.size() - (c.limit + 1));
        }
        dstr_release(&hex);
        close(pipe_fds[0]);
    }
}

}  // namespace
}  // namespace checksum_test
