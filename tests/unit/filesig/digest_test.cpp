// The verifier's own MD5 and SHA-256 against OpenSSL: block-boundary lengths,
// pieces of odd sizes, and both SHA-256 implementations.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "platform/filesig/filesig_digest.h"
#include "platform/filesig/filesig_int.h"
#include "tests/unit/filesig/filesig_fixture.h"

namespace {

using filesig_test::Bytes;
using filesig_test::pattern;

// One-shot EVP_Digest, with the output sized from the digest.
Bytes oracle(const EVP_MD *md, const Bytes &data) {
    Bytes out(EVP_MD_get_size(md));
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
    return out;
}

// Piece sizes are used in turn and the last piece is cut to what remains; empty data goes straight
// from init to final.
Bytes md5_pieces(const Bytes &data, const std::vector<size_t> &pieces) {
    FilesigMd5State s;
    filesig_md5_init(&s);
    size_t at = 0, k = 0;
    while (at < data.size()) {
        // A piece size of 0 would never advance, so every entry must be positive.
        size_t n = std::min(pieces[k++ % pieces.size()], data.size() - at);
        filesig_md5_update(&s, data.data() + at, static_cast<uint32_t>(n));
        at += n;
    }
    Bytes out(16);
    filesig_md5_final(out.data(), &s);
    return out;
}

Bytes sha_pieces(const Bytes &data, const std::vector<size_t> &pieces) {
    FilesigSha256State s;
    filesig_sha256_init(&s);
    size_t at = 0, k = 0;
    while (at < data.size()) {
        size_t n = std::min(pieces[k++ % pieces.size()], data.size() - at);
        filesig_sha256_update(&s, data.data() + at, n);
        at += n;
    }
    Bytes out(32);
    filesig_sha256_final(out.data(), &s);
    return out;
}

// 55 and 56 straddle the point where the 0x80 byte and 8-byte length no longer fit in the last
// 64-byte block; the rest sit on and around one and two block lengths.
const size_t kLengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097};

// Runs a test body once with the portable SHA-256 and once with the best one
// the CPU offers (the same one when it has no SHA extensions).
class Sha256Impl : public ::testing::TestWithParam<int> {
   protected:
    // Parameter 1 selects the portable code and 0 the best (see the instantiation names); TearDown
    // puts back 0, so later tests run with the best.
    void SetUp() override { filesig_sha256_select(GetParam()); }
    void TearDown() override { filesig_sha256_select(0); }
};

TEST(FilesigMd5, BoundaryLengthsMatchOpenssl) {
    for (size_t n : kLengths) {
        Bytes data = pattern(n, static_cast<uint32_t>(n));
        Bytes expect = oracle(EVP_md5(), data);
        // The one-shot MD5 call is tried only on non-empty input, because it refuses length 0.
        EXPECT_EQ(md5_pieces(data, {n == 0 ? 1 : n}), expect) << n;
        if (n != 0) {
            Bytes one(16);
            EXPECT_EQ(filesig_md5_buffer(data.data(), static_cast<uint32_t>(n), one.data()), 0);
            EXPECT_EQ(one, expect) << n;
        }
    }
}

TEST(FilesigMd5, BufferRefusesEmptyAndNullArguments) {
    uint8_t out[16] = {};
    const uint8_t byte = 'a';
    // Each refusal returns 1.
    EXPECT_EQ(filesig_md5_buffer(&byte, 0, out), 1);
    EXPECT_EQ(filesig_md5_buffer(nullptr, 1, out), 1);
    EXPECT_EQ(filesig_md5_buffer(&byte, 1, nullptr), 1);
}

TEST(FilesigMd5, FinalZeroesTheState) {
    FilesigMd5State s;
    filesig_md5_init(&s);
    Bytes data = pattern(100);
    filesig_md5_update(&s, data.data(), 100);
    uint8_t out[16];
    filesig_md5_final(out, &s);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&s);
    // Every byte of the state must read 0 after final, not just the buffered input.
    for (size_t i = 0; i < sizeof s; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST(FilesigMd5, OddPiecesOfALargeInputMatchOpenssl) {
    // 3 MiB + 77 is not a multiple of 64, and the piece sizes land on, before and after block
    // boundaries, up to one past 64 KiB.
    Bytes data = pattern(3 * 1024 * 1024 + 77, 7);
    Bytes expect = oracle(EVP_md5(), data);
    EXPECT_EQ(md5_pieces(data, {1, 3, 7, 61, 64, 65, 127, 4093, 65537}), expect);
    EXPECT_EQ(md5_pieces(data, {data.size()}), expect);
}

TEST_P(Sha256Impl, BoundaryLengthsMatchOpenssl) {
    for (size_t n : kLengths) {
        Bytes data = pattern(n, static_cast<uint32_t>(n) + 100);
        Bytes expect = oracle(EVP_sha256(), data);
        EXPECT_EQ(sha_pieces(data, {n == 0 ? 1 : n}), expect) << n;
        Bytes one(32);
        // Unlike the MD5 call, the SHA-256 one-shot accepts length 0 and returns 0.
        EXPECT_EQ(filesig_sha256_buffer(data.data(), static_cast<uint32_t>(n), one.data()), 0);
        EXPECT_EQ(one, expect) << n;
    }
}

TEST_P(Sha256Impl, OddPiecesOfALargeInputMatchOpenssl) {
    Bytes data = pattern(3 * 1024 * 1024 + 77, 9);
    Bytes expect = oracle(EVP_sha256(), data);
    EXPECT_EQ(sha_pieces(data, {1, 3, 7, 61, 64, 65, 127, 4093, 65537}), expect);
    EXPECT_EQ(sha_pieces(data, {data.size()}), expect);
}

TEST_P(Sha256Impl, RandomLengthsMatchOpenssl) {
    std::mt19937 rng(42);
    for (int i = 0; i < 200; ++i) {
        // A random length below 3000 with a random pattern seed.
        Bytes data = pattern(rng() % 3000, rng());
        Bytes out(32);
        filesig_sha256_buffer(data.data(), static_cast<uint32_t>(data.size()), out.data());
        ASSERT_EQ(out, oracle(EVP_sha256(), data)) << data.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, Sha256Impl, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param ? std::string("Portable") : std::string("Best");
                         });

TEST(FilesigDigestPair, MatchesSeparateDigests) {
    Bytes data = pattern(100000 + 13, 5);
    FilesigMd5State md5;
    FilesigSha256State sha;
    filesig_md5_init(&md5);
    filesig_sha256_init(&sha);
    // The split at 5 bytes makes the second call start mid-block for both digests.
    filesig_digest_pair_update(&md5, &sha, data.data(), 5);
    filesig_digest_pair_update(&md5, &sha, data.data() + 5, data.size() - 5);
    Bytes m(16), s(32);
    filesig_md5_final(m.data(), &md5);
    filesig_sha256_final(s.data(), &sha);
    EXPECT_EQ(m, oracle(EVP_md5(), data));
    EXPECT_EQ(s, oracle(EVP_sha256(), data));
}

}  // namespace
