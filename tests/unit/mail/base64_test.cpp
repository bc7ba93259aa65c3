// Tests of the mail's base64 converter against APR-util's codec.
#include "mail/base64.h"

#include <apr_base64.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/apr_base64.h"

namespace {

// Encodes through the argument vector as the SMTP client's callers would.
std::string encode_argv(const std::string &input, int *rc = nullptr) {
    std::string in = input;
    std::vector<char> out(mime64_encoded_length(input.size()) + 1, 'X');
    char option[] = "-e";
    char *argv[] = {in.data(), out.data(), option};
    int r = mime64_string_main(3, argv);
    if (rc) *rc = r;
    return std::string(out.data());
}

std::string encode_direct(const std::string &input) {
    std::vector<char> out(mime64_encoded_length(input.size()) + 1, 'X');
    size_t n = mime64_encode(input.data(), input.size(), out.data());
    EXPECT_EQ(n, mime64_encoded_length(input.size()));
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

TEST(Base64, KnownVectors) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe", "//4="},  // the last two alphabet characters
    };
    for (const auto &c : cases) {
        int rc = -1;
        EXPECT_EQ(encode_argv(c.in, &rc), c.out) << c.in;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(encode_direct(c.in), c.out) << c.in;
    }
}

// Every length around the group boundaries, random bytes (NUL aside, as the
// argument form takes a NUL-terminated text), both entry points, one line.
TEST(Base64, MatchesAprForLengthsUpTo300) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(1, 255);
    for (size_t len = 0; len <= 300; ++len) {
        std::string in;
        for (size_t i = 0; i < len; ++i) in.push_back(char(byte(rng)));
        std::string expected = dvx_test::apr_b64_encode(in);
        std::string got = encode_argv(in);
        ASSERT_EQ(got, expected) << "length " << len;
        ASSERT_EQ(encode_direct(in), expected) << "length " << len;
        ASSERT_EQ(got.size(), mime64_encoded_length(len));
        ASSERT_EQ(got.find_first_of("\r\n"), std::string::npos) << "length " << len;
        ASSERT_EQ(dvx_test::apr_b64_decode(got), in) << "length " << len;
    }
}

// Binary data with NUL bytes goes through the direct entry point whole.
TEST(Base64, DirectEncodingKeepsNulBytes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::string in(size_t(rng() % 5000), '\0');
        for (auto &ch : in) ch = char(rng() & 0xff);
        std::string got = encode_direct(in);
        ASSERT_EQ(got, dvx_test::apr_b64_encode(in));
        ASSERT_EQ(dvx_test::apr_b64_decode(got), in);
    }
}

TEST(Base64, SixtyBytesGiveEightyCharactersOnOneLine) {
    std::string in(60, 'q');
    std::string got = encode_argv(in);
    EXPECT_EQ(got.size(), 80u);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(got, dvx_test::apr_b64_encode(in));
}

TEST(Base64, Utf8TextIsEncodedByteForByte) {
    std::string in =
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac";
    EXPECT_EQ(encode_argv(in), dvx_test::apr_b64_encode(in));
}

TEST(Base64, OptionsAndNamesMayComeInAnyOrder) {
    std::string in = "abc";
    char out[16];
    char option[] = "-E";
    char other[] = "-x";
    char *argv[] = {option, other, in.data(), out};
    EXPECT_EQ(mime64_string_main(4, argv), 0);
    EXPECT_STREQ(out, "YWJj");
}

TEST(Base64, WithoutEncodeOptionNothingIsConverted) {
    std::string in = "abc";
    char out[16] = "stale";
    char option[] = "-d";
    char *argv[] = {in.data(), out, option};
    EXPECT_EQ(mime64_string_main(3, argv), 22);
    EXPECT_STREQ(out, "");  // never left holding an old text
}

TEST(Base64, MissingNamesAreRefused) {
    std::string in = "abc";
    char option[] = "-e";
    char *argv[] = {in.data(), option};
    EXPECT_EQ(mime64_string_main(2, argv), 22);
    EXPECT_EQ(mime64_string_main(0, argv), 22);
    EXPECT_EQ(mime64_string_main(3, nullptr), 22);
}

// The argument form reads a text that starts with '-' as an option, so such a
// text never reaches the output; the direct form encodes it.
TEST(Base64, TextStartingWithHyphenNeedsTheDirectForm) {
    std::string in = "-secret";
    char out[32] = "stale";
    char option[] = "-e";
    char *argv[] = {in.data(), out, option};
    EXPECT_EQ(mime64_string_main(3, argv), 22);
    EXPECT_EQ(encode_direct(in), dvx_test::apr_b64_encode(in));
}

// More than 64 options are ignored beyond the table, never written past it.
TEST(Base64, ManyOptionsStayWithinTheTables) {
    std::vector<std::string> opts(100, "-x");
    opts[0] = "-e";
    std::string in = "ab";
    char out[8];
    std::vector<char *> argv;
    for (auto &o : opts) argv.push_back(o.data());
    argv.push_back(in.data());
    argv.push_back(out);
    EXPECT_EQ(mime64_string_main(int(argv.size()), argv.data()), 0);
    EXPECT_STREQ(out, "YWI=");
}

}  // namespace
