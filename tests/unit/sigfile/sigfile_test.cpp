// The key service's request and reply, and detached signatures checked with
// keys and signatures made at run time: good, wrapped, tampered, wrong key,
// malformed, missing and oversized signature files.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/apr_env.h"
#include "tests/support/pool_fixture.h"
#include "tests/unit/sigfile/sigfile_support.h"
#include "updateapi/UpdateReport.h"
#include "updateapi/UpdateResults.h"
#include "updater/updatelib/UpdateSigFile.h"

// Held in a namespace-scope static so the registration runs during static initialisation, before
// any test in this file starts.
static const auto *kApr = dvx_test::register_apr_environment();

namespace {

using dvx_test::Str;
using dvx_test::text;
using namespace sigfile_test;

// The request body is compared byte for byte, with no whitespace. The output must start empty: a
// second call on the filled string, or a null output, is refused with UPD_ERR_ARGUMENT.
TEST(KeyRequest, IsTheFixedUnformattedBody) {
    Str out;
    ASSERT_EQ(session_build_key_request(&out.s), 0);
    EXPECT_EQ(out.text(), "{\"params\":{\"productId\":6666}}");
    EXPECT_EQ(session_build_key_request(&out.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_build_key_request(nullptr), UPD_ERR_ARGUMENT);
}

TEST(KeyReply, ResultErrorAndMalformedReplies) {
    struct Case {
        const char *reply;
        int status;
        const char *url;
        const char *error;
    } cases[] = {
        {R"({"result":{"server":"https://k.test/keys/","filename":"a.pem"}})", 0,
         "https://k.test/keys/a.pem", ""},
        // Members beside the two strings change nothing.
        {R"({"id":1,"result":{"filename":"b.pem","server":"https://k/","x":[1]}})", 0,
         "https://k/b.pem", ""},
        {R"({"error":{"message":"product unknown","code":7}})", 0, "", "product unknown"},
        {R"({"result":null,"error":{"message":"busy"}})", 0, "", "busy"},
        // An object "result" without both strings is malformed, whatever "error" says.
        {R"({"result":{"server":"https://k/"},"error":{"message":"m"}})", UPD_ERR_MALFORMED, "",
         ""},
        {R"({"result":{"server":"https://k/","filename":5}})", UPD_ERR_MALFORMED, "", ""},
        {R"({"error":{"message":3}})", UPD_ERR_MALFORMED, "", ""},
        {R"({"error":"down"})", UPD_ERR_MALFORMED, "", ""},
        {R"({})", UPD_ERR_MALFORMED, "", ""},
        {R"([1,2])", UPD_ERR_MALFORMED, "", ""},
        {R"({"result":{"server":)", UPD_ERR_MEMORY, "", ""},
        {"", UPD_ERR_MEMORY, "", ""},
        {"<html>500</html>", UPD_ERR_MEMORY, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        Str reply(c.reply);
        Str url;
        Str error;
        // Both outputs are checked in every case, so a failed parse must leave them empty.
        EXPECT_EQ(session_parse_key_reply(reply.s, &url.s, &error.s), c.status);
        EXPECT_EQ(url.text(), c.url);
        EXPECT_EQ(error.text(), c.error);
    }
}

// With its arguments swapped, the second call hands over a filled error output. Either filled
// output, or a null URL output, is refused before the reply is read.
TEST(KeyReply, RefusesFilledOutputsAndOverlongReplies) {
    Str reply(R"({"result":{"server":"https://k/","filename":"a.pem"}})");
    Str url("x");
    Str error;
    EXPECT_EQ(session_parse_key_reply(reply.s, &url.s, &error.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_parse_key_reply(reply.s, &error.s, &url.s), UPD_ERR_ARGUMENT);
    EXPECT_EQ(session_parse_key_reply(reply.s, nullptr, &error.s), UPD_ERR_ARGUMENT);

    // Valid JSON padded past the limit is not parsed at all.
    std::string padded = R"({"result":{"server":"https://k/","filename":"a.pem"}})";
    // The size check comes before parsing, so trailing whitespace that a JSON parser would accept
    // still pushes the reply past kKeyReplyLimit.
    padded += std::string(kKeyReplyLimit, ' ');
    Str big(padded);
    Str out;
    EXPECT_EQ(session_parse_key_reply(big.s, &out.s, &error.s), UPD_ERR_MALFORMED);
    EXPECT_EQ(out.text(), "");
}

// Each test gets fresh keys in its own temporary directory. other_ is a second RSA key, so a
// signature can fail against a key of the right type.
class SigFiles : public dvx_test::TempDirTest {
   protected:
    void SetUp() override {
        TempDirTest::SetUp();
        rsa_ = make_rsa_key();
        ec_ = make_ec_key();
        other_ = make_rsa_key();
        ASSERT_TRUE(rsa_ && ec_ && other_);
        // Over several read blocks, so the digest sees more than one update.
        for (int i = 0; i < 300; ++i) content_ += "<FILE n=\"" + std::to_string(i) + "\"/>\n";
        write_file("a.info", content_);
    }
    // By default the signature is the "a.info.sig" file next to "a.info". Tests pass another name
    // to point at a missing or unreadable file.
    int verify(EVP_PKEY *key, const std::string &sig_name = "a.info.sig") {
        Str file(path("a.info").c_str());
        Str sig(path(sig_name).c_str());
        return session_verify_sig_file(file.s, sig.s, key, pool_);
    }

    Pkey rsa_;
    Pkey ec_;
    Pkey other_;
    std::string content_;
};

TEST_F(SigFiles, VerifyOutcomes) {
    // flipped changes the lowest bit of the middle byte of the raw signature. Re-encoded, it is
    // well-formed base64 of the right length that no longer verifies.
    std::string good = sign(rsa_.get(), content_);
    std::string raw = sign_raw(rsa_.get(), content_);
    std::string flipped = raw;
    flipped[flipped.size() / 2] ^= 0x01;
    // Every kind of failure, from a bad key to unreadable base64, gives the same EINVAL. Only a
    // missing file gives a different status, tested below.
    struct Case {
        const char *what;
        std::string sig;
        EVP_PKEY *key;
        int status;
    } cases[] = {
        {"good", good, rsa_.get(), 0},
        {"wrapped every 64 characters", sign(rsa_.get(), content_, 64), rsa_.get(), 0},
        {"trailing line break", good + "\n", rsa_.get(), 0},
        {"elliptic-curve key", sign(ec_.get(), content_), ec_.get(), 0},
        {"wrong key", good, other_.get(), EINVAL},
        {"key of another type", good, ec_.get(), EINVAL},
        {"one bit changed", base64(flipped), rsa_.get(), EINVAL},
        {"truncated", good.substr(0, good.size() / 2), rsa_.get(), EINVAL},
        {"not base64", "!!!! this is not a signature !!!!", rsa_.get(), EINVAL},
        {"empty", "", rsa_.get(), EINVAL},
        {"signature over other bytes", sign(rsa_.get(), content_ + " "), rsa_.get(), EINVAL},
        {"no key", good, nullptr, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one data file, and each one overwrites the signature file before
        // verifying.
        write_file("a.info.sig", c.sig);
        EXPECT_EQ(verify(c.key), c.status);
    }
}

// The same signature passes and then fails once byte 10 of the data changes. This shows the file
// is read and hashed again on every call.
TEST_F(SigFiles, TamperedFileFails) {
    write_file("a.info.sig", sign(rsa_.get(), content_));
    ASSERT_EQ(verify(rsa_.get()), 0);
    std::string tampered = content_;
    tampered[10] = 'X';
    write_file("a.info", tampered);
    EXPECT_EQ(verify(rsa_.get()), EINVAL);
}

// A missing signature file and a missing data file both give ENOENT. For a directory, only a
// non-zero status is required.
TEST_F(SigFiles, MissingFilesGiveTheRuntimeStatus) {
    write_file("a.info.sig", sign(rsa_.get(), content_));
    EXPECT_EQ(verify(rsa_.get(), "none.sig"), ENOENT);
    Str file(path("gone.info").c_str());
    Str sig(path("a.info.sig").c_str());
    EXPECT_EQ(session_verify_sig_file(file.s, sig.s, rsa_.get(), pool_), ENOENT);
    // A signature "file" that is a directory cannot be read.
    make_dir("d.sig");
    EXPECT_NE(verify(rsa_.get(), "d.sig"), 0);
}

// Appending kSigFileLimit line breaks pushes the file past the limit, so it is refused. A thousand
// line breaks stay under it and still verify, so trailing blank lines are tolerated.
TEST_F(SigFiles, OversizedSignatureFileIsRefusedUnread) {
    std::string good = sign(rsa_.get(), content_, 64);
    // Valid base64 lines after the signature would still decode; past the
    // limit the file is refused before any decoding.
    write_file("a.info.sig", good + std::string(kSigFileLimit, '\n'));
    EXPECT_EQ(verify(rsa_.get()), EINVAL);
    write_file("a.info.sig", good + std::string(1000, '\n'));
    EXPECT_EQ(verify(rsa_.get()), 0);
}

// One message as record received it. arg is the first argument, or empty when the argument list
// holds none.
struct Seen {
    int32_t level;
    int32_t code;
    int32_t id;
    std::string arg;
};
// A global, because record is passed with a null context and has nowhere else to store what it
// sees.
std::vector<Seen> g_seen;

int32_t record(int32_t level, int32_t code, int32_t id, void *, const char16_t *const *args) {
    g_seen.push_back({level, code, id, args[0] != nullptr ? dvx_test::utf8(args[0]) : ""});
    return 0;
}

// The check finds its signature by adding ".sig" to the file path. Success sends exactly one
// message: INFO, code 0, id 190, with the file path as argument.
TEST_F(SigFiles, CheckReportsAndMapsToSigFileError) {
    Str file(path("a.info").c_str());
    write_file("a.info.sig", sign(rsa_.get(), content_));
    g_seen.clear();
    EXPECT_EQ(session_check_sig_file(file.s, rsa_.get(), record, nullptr, pool_), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].level, REPORT_INFO);
    EXPECT_EQ(g_seen[0].code, 0);
    EXPECT_EQ(g_seen[0].id, 190);
    EXPECT_EQ(g_seen[0].arg, path("a.info"));

    struct Case {
        const char *what;
        EVP_PKEY *key;
        bool remove_sig;
    } cases[] = {{"wrong key", other_.get(), false},
                 {"no key held", nullptr, false},
                 {"no .sig beside the file", rsa_.get(), true}};
    // The removal case comes last, because the deleted signature file is not written again. Each
    // failure sends two messages and returns UPD_ERR_SIG_FILE. Only the second message, ERROR with
    // id 191 and the file path, is checked.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.remove_sig) std::filesystem::remove(path("a.info.sig"));
        g_seen.clear();
        EXPECT_EQ(session_check_sig_file(file.s, c.key, record, nullptr, pool_), UPD_ERR_SIG_FILE);
        ASSERT_EQ(g_seen.size(), 2u);
        EXPECT_EQ(g_seen[1].level, REPORT_ERROR);
        EXPECT_EQ(g_seen[1].code, UPD_ERR_SIG_FILE);
        EXPECT_EQ(g_seen[1].id, 191);
        EXPECT_EQ(g_seen[1].arg, path("a.info"));
    }
}

}  // namespace
