// What the real program says when a setting or a source is wrong: every path
// and name from outside shown escaped and once, start errors that name the
// setting before anything is fetched, the place a redirect led to, and the
// unit of a size in the help.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_material.h"

namespace {

using dvx_test::HttpRule;
using dvx_test::HttpServerOptions;
using dvx_test::ProgramRun;
using dvx_test::TempDir;
using dvx_test::TestHttpServer;

// A path with a line break, an escape sequence that colours a terminal and a
// character that turns the rest of a line around.
const std::string kHostile =
    "a\nb\x1b[31m\xe2\x80\xae"
    "c";
const std::string kHostileShown = "a\\nb\\x1b[31m\\u202ec";

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A unix socket bound at path; the file stays after the descriptor closes.
bool make_socket(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    path.copy(address.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

struct MessageCase {
    std::string name;
    std::vector<std::string> args;  // after the program
    int status;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
    std::vector<std::string> said_once;
    const TestHttpServer *untouched = nullptr;  // a server that must get no request
};

class MessageTextTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(dvx_test::make_dirs(dir_.file("install")));
        std::string error;
        ASSERT_TRUE(http_.start({}, &error)) << error;
        ASSERT_TRUE(dvx_test::make_dirs(dir_.file("tls")));
        ASSERT_TRUE(dvx_test::make_tls_material(dir_.file("tls"), &tls_, &error)) << error;
        HttpServerOptions secure;
        secure.cert_file = tls_.server_ca1.cert;
        secure.key_file = tls_.server_ca1.key;
        ASSERT_TRUE(https_.start(secure, &error)) << error;
    }

    // The options of a run against server with its work below the test's
    // directory; extra follows.
    std::vector<std::string> run_args(const std::string &server,
                                      const std::vector<std::string> &extra) const {
        return dvx_test::updater_args("--no-config", dir_.file("install"), server, dir_, extra);
    }

    // The run's console output; *log gets its log where it got that far
    // (the ASCII of the UTF-16 text).
    ProgramRun run(const std::vector<std::string> &args, std::string *log = nullptr) const {
        std::vector<std::string> all = {DVX_PROGRAM_PATH};
        all.insert(all.end(), args.begin(), args.end());
        ProgramRun r = dvx_test::run_program_output(all, dir_.file("program.out"));
        if (log != nullptr) *log = dvx_test::log_ascii(dir_.file("dorvinax.log"));
        return r;
    }

    TempDir dir_{"dvx-messages-"};
    TestHttpServer http_, https_;
    dvx_test::TlsMaterial tls_;
};

TEST_F(MessageTextTest, EachMessageSaysWhatIsWrong) {
    // A configuration file that everybody may write, under a hostile name.
    const std::string writable = dir_.file(kHostile + ".conf");
    ASSERT_TRUE(dvx_test::write_file(writable, "install-dir=/tmp\n"));
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
    // A local source whose master file is a socket.
    ASSERT_TRUE(dvx_test::make_dirs(dir_.file("socket-source")));
    ASSERT_TRUE(make_socket(dir_.file("socket-source/master.dat")));
    // A redirect to a place that has no such file, and one to a closed port.
    ASSERT_TRUE(http_.set_rule("/master.dat", HttpRule::redirect_to("/moved/master.dat")));
    ASSERT_TRUE(http_.set_rule("/far/master.dat",
                               HttpRule::redirect_to("http://127.0.0.1:1/gone/master.dat")));
    const std::string missing_bundle = dir_.file("no-such-ca.pem");

    const std::vector<MessageCase> cases = {
        {"refused configuration",
         {"--config=" + writable},
         255,
         {"cannot be used: it may be written by other users."},
         {},
         {dir_.file(kHostileShown + ".conf")}},
        {"configuration that cannot be opened",
         {"--config=" + dir_.file(kHostile + ".missing")},
         255,
         {},
         {},
         {"Can't open configuration file " + dir_.file(kHostileShown + ".missing")}},
        {"unknown option", {"--x" + kHostile}, 255, {}, {}, {"'x" + kHostileShown + "'"}},
        {"product-name file",
         run_args(http_.url("/"), {"--product-name-file=" + dir_.file(kHostile)}),
         255,
         {},
         {},
         {dir_.file(kHostileShown)},
         &http_},
        {"missing certificate bundle",
         run_args(https_.url("/", "localhost"),
                  {"--cert-path=" + missing_bundle, "--cert-verify-policy=ca-pinning"}),
         255,
         {"The certificate file " + missing_bundle +
          " that cert-path names cannot be used: No such file or directory."},
         {"error setting certificate file"},
         {missing_bundle},
         &https_},
        {"certificate bundle that is a directory",
         run_args(https_.url("/", "localhost"),
                  {"--cert-path=" + tls_.ca1.cert + ";" + dir_.file("tls")}),
         255,
         {"The certificate file " + dir_.file("tls") +
          " that cert-path names cannot be used: it is not a regular file."},
         {},
         {},
         &https_},
        {"notify-when above 3",
         run_args(http_.url("/"), {"--notify-when=5"}),
         255,
         {"The value of the setting notify-when is not valid; use 0, 1, 2 or 3."},
         {},
         {},
         &http_},
        {"notify-when below 0",
         run_args(http_.url("/"), {"--notify-when=-1"}),
         255,
         {"The value of the setting notify-when is not valid; use 0, 1, 2 or 3."},
         {},
         {},
         &http_},
        {"socket as a local source",
         run_args(dir_.file("socket-source"), {}),
         255,
         {"The source " + dir_.file("socket-source/master.dat") + " is not a regular file"},
         {"No such device or address"},
         {}},
        {"redirect to a missing file",
         run_args(http_.url("/"), {}),
         255,
         {"(HTTP 404): " + http_.url("/moved/master.dat")},
         {"(HTTP 404): " + http_.url("/master.dat")},
         {}},
        {"redirect to a closed port",
         run_args(http_.url("/far/"), {}),
         255,
         {"Cannot connect to the server: http://127.0.0.1:1/gone/master.dat"},
         {"Cannot connect to the server: " + http_.url("/far/master.dat")},
         {}},
    };
    const ::testing::TestResult *result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int failures_before = result->total_part_count();
        http_.clear_requests();
        https_.clear_requests();
        dvx_test::remove_tree(dir_.file("dorvinax.log"));
        std::string log;
        const ProgramRun r = run(c.args, &log);
        const std::string all = r.out + log;
        EXPECT_EQ(r.status, c.status);
        for (const std::string &s : c.said) EXPECT_NE(all.find(s), std::string::npos) << s;
        for (const std::string &s : c.not_said) EXPECT_EQ(all.find(s), std::string::npos) << s;
        // Said once on the console: not repeated, not retried.
        for (const std::string &s : c.said_once) EXPECT_EQ(count(r.out, s), 1u) << s;
        // Nothing from outside reaches the console raw.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos);
        if (c.untouched != nullptr) {
            EXPECT_TRUE(c.untouched->requests().empty());
        }
        if (result->total_part_count() != failures_before)
            ADD_FAILURE() << "console:\n" << r.out << "\nlog:\n" << log;
    }
}

// The help says in what unit the size of a log file is given.
TEST_F(MessageTextTest, HelpGivesTheUnitOfTheLogFileSize) {
    const ProgramRun r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    size_t at = r.out.find("--log-file-size");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find("in bytes"), std::string::npos) << line;
}

}  // namespace
