// Detached signatures of information files against real HTTPS servers on
// 127.0.0.1: a key service answering with the key's location, keys and
// signatures made at run time, refused files, failing or hostile key
// services, and local information files that fetch no key.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "tests/support/tls_material.h"
#include "tests/unit/infofiles/infofiles_support.h"
#include "tests/unit/sigfile/sigfile_support.h"
#include "updater/updatelib/UpdateCertificateUtils.h"
#include "updater/updatelib/UpdateSigFile.h"

namespace {

using namespace infofiles_test;
using namespace sigfile_test;
using dvx_test::HttpRule;
using dvx_test::HttpServerOptions;
using dvx_test::TestHttpServer;

// Runs the information-file load with detached signatures over HTTPS. Two test servers share one
// server certificate: info_ serves the information files, and keys_ acts as the key service and
// holds the key file. SetUp pins the CA, switches signature checks on and points the key-service
// variable at keys_. The service's reply names keys_'s /k/ folder and service.pem, which holds
// key_'s public key, so a file signed with key_ verifies and one signed with other_ does not.
// Tests publish a gzipped XML file and its .sig, optionally rewrite the service reply or endpoint,
// then call create() and load(). They compare the requests each server saw with the messages in
// g_host.
class SessionSigFile : public InfoFilesTest {
   protected:
    void SetUp() override {
        InfoFilesTest::SetUp();
        std::string error;
        // Certificates and keys are made at run time into their own temporary directory.
        ASSERT_TRUE(dvx_test::make_tls_material(tls_dir_.path(), &tls_, &error)) << error;
        HttpServerOptions options;
        options.cert_file = tls_.server_ca1.cert;
        options.key_file = tls_.server_ca1.key;
        ASSERT_TRUE(info_.start(options, &error)) << error;
        ASSERT_TRUE(keys_.start(options, &error)) << error;
        servers(info_.url("/base"));
        list("a.info.gz");
        // Pinning to ca1's certificate, which signed the servers' certificate, lets both HTTPS
        // servers pass.
        settings_.s.cert_verify_policy = CERT_POLICY_CA_PINNING;
        settings_.set(&UpdateSettings::cert_path, tls_.ca1.cert);
        settings_.s.sig_file_check = 1;
        // The endpoint is read from the environment; TearDown unsets it so it does not leak into
        // later tests.
        endpoint(keys_.url("/keyservice"));
        key_ = make_rsa_key();
        other_ = make_rsa_key();
        ASSERT_TRUE(key_ && other_);
        ASSERT_TRUE(keys_.put_file("k/service.pem", public_pem(key_.get())));
        // By default the service answers with keys_'s /k/ folder and the name service.pem.
        reply_with(keys_.url("/k/"), "service.pem");
    }
    void TearDown() override {
        unsetenv(kKeyServiceVariable);
        InfoFilesTest::TearDown();
    }
    // The last argument 1 overwrites any earlier value, so tests can switch endpoints between
    // cases.
    void endpoint(const std::string &url) { setenv(kKeyServiceVariable, url.c_str(), 1); }
    void reply(const std::string &json) { ASSERT_TRUE(keys_.put_file("keyservice", json)); }
    void reply_with(const std::string &server, const std::string &filename) {
        // Builds {"result":{"server":...,"filename":...}}, the shape a successful reply takes in
        // these tests.
        reply(R"({"result":{"server":")" + server + R"(","filename":")" + filename + "\"}}");
    }
    // Puts a.info.gz on the information server, with a .sig over its XML
    // unless sig is empty.
    void publish(const std::string &xml, const std::string &sig) {
        // The .sig sits beside the .gz under the same stem.
        ASSERT_TRUE(info_.put_file("base/a.info.gz", gzip(xml)));
        if (!sig.empty()) {
            ASSERT_TRUE(info_.put_file("base/a.info.sig", sig));
        }
    }
    std::vector<std::string> targets(const TestHttpServer &server) const {
        std::vector<std::string> out;
        // Each entry reads as method, a space, then the target, e.g. "GET /base/a.info.gz".
        for (const auto &r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    dvx_test::TempDir tls_dir_;
    dvx_test::TlsMaterial tls_;
    TestHttpServer info_;
    TestHttpServer keys_;
    Pkey key_;
    Pkey other_;
    // The XML that key_ signs in most tests.
    const std::string xml_ = info_xml(module("MA", file("a.dll")));
};

TEST_F(SessionSigFile, GoodSignatureLoadsWithTheServiceKeyFetchedOnce) {
    publish(xml_, sign(key_.get(), xml_, 64));
    create();
    ASSERT_EQ(load(), 0) << ::testing::PrintToString(ids());
    EXPECT_NE(find_module(session_->info_tree, "MA"), nullptr);
    std::vector<dvx_test::RecordedRequest> asked = keys_.requests();
    // Two key-service requests in order: the POST asking for the key's location, then the GET of
    // the named key file.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].target, "/keyservice");
    EXPECT_TRUE(asked[0].tls);
    EXPECT_EQ(asked[0].body, "{\"params\":{\"productId\":6666}}");
    EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
    EXPECT_EQ(asked[1].method, "GET");
    EXPECT_EQ(asked[1].target, "/k/service.pem");
    // The key file is saved in tmp/ under the name the reply gave.
    EXPECT_TRUE(std::filesystem::exists(work_.file("tmp/service.pem")));
    // The information file is fetched first, then its signature.
    EXPECT_EQ(targets(info_),
              (std::vector<std::string>{"GET /base/a.info.gz", "GET /base/a.info.sig"}));
    std::vector<Message> checked = g_host.with_id(report_map_message_id(MSG_SIG_CHECK.number));
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0].level, REPORT_INFO);
    // The check names the unpacked tmp/a.info, not the gzipped download.
    EXPECT_EQ(checked[0].args, std::vector<std::string>{work_.file("tmp/a.info")});
    EXPECT_TRUE(g_host.with_id(report_map_message_id(MSG_SIG_FAILED.number)).empty());

    // A held key is not asked for again.
    EVP_PKEY *held = session_->service_key;
    ASSERT_NE(held, nullptr);
    keys_.clear_requests();
    EXPECT_EQ(session_fetch_service_key(session_), 0);
    EXPECT_EQ(session_->service_key, held);
    EXPECT_TRUE(keys_.requests().empty());
}

TEST_F(SessionSigFile, FilesThatDoNotVerifyAreRefused) {
    std::string tampered = info_xml(module("MA", file("evil.dll")));
    struct Case {
        const char *what;
        std::string xml;
        std::string sig;
        bool refused_by_check;  // false: the .sig download itself fails
    } cases[] = {
        {"tampered file", tampered, sign(key_.get(), xml_), true},
        {"signed with another key", xml_, sign(other_.get(), xml_), true},
        {"malformed signature", xml_, "%%% not base64 %%%\n", true},
        {"missing signature", xml_, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first so the missing-signature case really has no .sig; publish writes none for
        // an empty sig.
        std::filesystem::remove(info_.file_path("base/a.info.sig"));
        publish(c.xml, c.sig);
        info_.clear_requests();
        create();
        // With the only server's file refused, the load ends with no server and no tree.
        EXPECT_EQ(load(), UPD_ERR_NO_SERVER);
        EXPECT_EQ(session_->info_tree, nullptr);
        std::vector<Message> refused = g_host.with_id(report_map_message_id(MSG_SIG_FAILED.number));
        if (c.refused_by_check) {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].level, REPORT_ERROR);
            EXPECT_EQ(refused[0].code, UPD_ERR_SIG_FILE);
            EXPECT_EQ(refused[0].args, std::vector<std::string>{work_.file("tmp/a.info")});
        } else {
            EXPECT_TRUE(refused.empty());
            EXPECT_EQ(targets(info_),
                      (std::vector<std::string>{"GET /base/a.info.gz", "GET /base/a.info.sig"}));
        }
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(SessionSigFile, KeyServiceFailuresStopBeforeAnyInformationFile) {
    publish(xml_, sign(key_.get(), xml_));
    // The key service's own /k/ folder, used in the replies below.
    const std::string keys = keys_.url("/k/");
    // A plain server that would hand out the right key, were it ever asked.
    TestHttpServer plain;
    std::string error;
    ASSERT_TRUE(plain.start({}, &error)) << error;
    ASSERT_TRUE(plain.put_file("k/service.pem", public_pem(key_.get())));
    ASSERT_TRUE(plain.put_file(
        "keyservice", R"({"result":{"server":")" + keys + R"(","filename":"service.pem"}})"));
    struct Case {
        const char *what;
        std::string reply;  // empty: the service answers 500
        std::string endpoint;
        std::string error_text;
        bool key_fetched;  // whether a key file download was tried
        std::string key_path;
    } cases[] = {
        {"service answers 500", "", keys_.url("/keyservice"), "", false, "tmp"},
        {"reply is not JSON", "<html>oops</html>", keys_.url("/keyservice"), "", false, "tmp"},
        {"reply lacks the filename", R"({"result":{"server":")" + keys + "\"}}",
         keys_.url("/keyservice"), "", false, "tmp"},
        {"service error", R"({"error":{"message":"no such product"}})", keys_.url("/keyservice"),
         "no such product", false, "tmp"},
        {"key file not found", R"({"result":{"server":")" + keys + R"(","filename":"gone.pem"}})",
         keys_.url("/keyservice"), "", true, "tmp/gone.pem"},
        {"key location over plain HTTP",
         R"({"result":{"server":")" + plain.url("/k/") + R"(","filename":"service.pem"}})",
         keys_.url("/keyservice"), "", false, "tmp"},
        {"key location on the local disk",
         R"({"result":{"server":")" + work_.path() + R"(/","filename":"service.pem"}})",
         keys_.url("/keyservice"), "", false, "tmp"},
        {"key file name climbs out", R"({"result":{"server":")" + keys + R"(","filename":".."}})",
         keys_.url("/keyservice"), "", false, "tmp"},
        {"key file name with backslashes",
         R"({"result":{"server":")" + keys + R"(","filename":"..\\..\\x.pem"}})",
         keys_.url("/keyservice"), "", false, "tmp"},
        {"key location without file name",
         R"({"result":{"server":")" + keys + R"(","filename":""}})", keys_.url("/keyservice"), "",
         false, "tmp"},
        {"endpoint over plain HTTP", "", plain.url("/keyservice"), "", false, "tmp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(keys_.clear_rules());
        // An empty reply stands for a 500 answer from the endpoint; any other reply is served as
        // the endpoint's body.
        if (c.reply.empty()) {
            ASSERT_TRUE(keys_.set_rule("/keyservice", HttpRule::status_code(500)));
        } else {
            reply(c.reply);
        }
        endpoint(c.endpoint);
        keys_.clear_requests();
        info_.clear_requests();
        create();
        // Every case fails with a read error before any information file is requested, and no key
        // is kept.
        EXPECT_EQ(load(), UPD_ERR_READ);
        EXPECT_EQ(session_->service_key, nullptr);
        std::vector<Message> failed = g_host.with_id(MSG_READ_FAILED.id);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].level, REPORT_ERROR);
        EXPECT_EQ(failed[0].code, UPD_ERR_READ);
        // The arguments are a path and the service's error text. The path is tmp/ itself unless a
        // key file download was tried, in which case it names that file.
        EXPECT_EQ(failed[0].args, (std::vector<std::string>{work_.file(c.key_path), c.error_text}));
        std::vector<std::string> expected;
        // The POST is made only to an HTTPS endpoint; a plain one is refused without a request.
        if (c.endpoint.rfind("https://", 0) == 0) expected.push_back("POST /keyservice");
        // Only the gone.pem case gets as far as a GET, which finds nothing.
        if (c.key_fetched) expected.push_back("GET /k/gone.pem");
        EXPECT_EQ(targets(keys_), expected);
        EXPECT_TRUE(info_.requests().empty());
        // Neither plain-HTTP case ever reaches the plain server.
        EXPECT_TRUE(plain.requests().empty());
        // The names with backslashes must not create x.pem outside tmp/.
        EXPECT_FALSE(std::filesystem::exists(work_.file("x.pem")));
        ASSERT_EQ(upd_session_destroy(&session_), 0);
    }
}

TEST_F(SessionSigFile, KeyFileWithoutKeyRefusesEveryFile) {
    // The key file downloads but holds no key, so no read failure is reported; the signature check
    // then refuses the file.
    ASSERT_TRUE(keys_.put_file("k/service.pem", "not a key\n"));
    publish(xml_, sign(key_.get(), xml_));
    create();
    EXPECT_EQ(load(), UPD_ERR_NO_SERVER);
    EXPECT_EQ(session_->service_key, nullptr);
    EXPECT_TRUE(g_host.with_id(MSG_READ_FAILED.id).empty());
    EXPECT_EQ(g_host.with_id(report_map_message_id(MSG_SIG_FAILED.number)).size(), 1u);
}

TEST_F(SessionSigFile, LocalInformationFilesFetchNoKey) {
    ASSERT_TRUE(dvx_test::make_dirs(work_.file("local")));
    ASSERT_TRUE(dvx_test::write_file(work_.file("local/a.info.gz"), gzip(xml_)));
    ASSERT_TRUE(dvx_test::write_file(work_.file("local/a.info.sig"), sign(key_.get(), xml_)));
    // A local information file with its .sig beside it; the key service is never asked.
    settings_.set(&UpdateSettings::local_product_info_file, work_.file("local/a.info.gz"));
    create();
    // No key is held, so even a good signature cannot be accepted.
    EXPECT_NE(load(), 0);
    EXPECT_TRUE(keys_.requests().empty());
    EXPECT_EQ(session_->service_key, nullptr);
    std::vector<Message> refused = g_host.with_id(report_map_message_id(MSG_SIG_FAILED.number));
    ASSERT_FALSE(refused.empty());
    // The refusal names the unpacked copy next to the local file.
    EXPECT_EQ(refused[0].args, std::vector<std::string>{work_.file("local/a.info")});
}

}  // namespace
