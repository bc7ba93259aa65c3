// The SMTP client against real servers on 127.0.0.1: the in-tree SMTP server
// (dialogue, AUTH LOGIN, refusals and dropped connections at every step) and a
// scripted peer that answers in pieces, over several lines or not at all.
#include <apr_base64.h>
#include <apr_general.h>
#include <apr_network_io.h>
#include <apr_strings.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/apr_base64.h"
#include "tests/support/dstr.h"
#include "foundation/dstring.h"
#include "logging/logcontext.h"
#include "logging/startup.h"
#include "mail/mail_types.h"
#include "mail/smtp.h"
#include "mail/smtp_int.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/unit/msgcat/catalogue_builder.h"

namespace {

using dvx_test::ReceivedMail;
using dvx_test::SmtpServerOptions;
using dvx_test::SmtpStep;
using dvx_test::TestSmtpServer;

using dvx_test::Str;

// Gives APR's own text for a status, so a test can compare it with the error text the client
// stored for the same status.
std::string status_text(apr_status_t status) {
    char buffer[256];
    return apr_strerror(status, buffer, sizeof buffer);
}

// Asks APR for the host name in a buffer of the client's own size and falls back to "unknown" on
// failure. The helo line and the Machine header are expected to carry this same name.
std::string local_host_name() {
    char name[SMTP_HOST_BUFFER_SIZE] = "";
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    if (apr_gethostname(name, int(sizeof name), pool) != APR_SUCCESS)
        apr_cpystrn(name, "unknown", sizeof name);
    apr_pool_destroy(pool);
    return name;
}

// A socket bound to a free port on 127.0.0.1; *port is that port.
int bound_loopback_socket(int *port) {
    // The address is zeroed, so its port is 0 and bind takes any free port. getsockname then reads
    // back the port the kernel chose.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int closed_port() {
    // The port was free a moment ago and is released again at once, so a connection to it is
    // expected to be refused rather than answered.
    int port = 0;
    close(bound_loopback_socket(&port));
    return port;
}

// The header lines and the body of a stored message.
struct ParsedMail {
    // Header lines are kept in the order they arrived, so a test can check that order as well as
    // their values.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body_line;  // the encoded body, its lines joined
    size_t body_lines = 0;
    // Set only when every header line has ": " and every body line is a full SMTP_BODY_LINE long,
    // except the last, which may be shorter but not empty.
    bool well_formed = false;  // headers, then body lines of 76 (the last up to 76)
    std::string header(const std::string &name) const {
        for (const auto &[n, v] : headers)
            if (n == name) return v;
        return "<absent>";
    }
};

// Returns with well_formed false at the first rule the data breaks, so a test needs only that one
// flag to know the layout held.
ParsedMail parse(const std::string &data) {
    ParsedMail out;
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    size_t pos = 0;
    // end is where the CR LF of the last header starts, so the bound end + 2 takes that line in
    // too. With "A: b\r\n\r\nxx\r\n", end is 4 and "A: b" is the only header.
    while (pos < end + 2) {
        size_t eol = data.find("\r\n", pos);
        std::string line = data.substr(pos, eol - pos);
        size_t colon = line.find(": ");
        if (colon == std::string::npos) return out;
        out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = eol + 2;
    }
    std::string rest = data.substr(end + 4);
    // A body that does not end in CR LF is refused here, so the line walk below always finds an
    // end for its last line.
    if (rest.size() < 2 || rest.compare(rest.size() - 2, 2, "\r\n") != 0) return out;
    for (size_t at = 0; at < rest.size();) {
        size_t eol = rest.find("\r\n", at);
        std::string line = rest.substr(at, eol - at);
        at = eol + 2;
        bool last = at == rest.size();
        // A body line longer than the limit, a short line that is not the last, or a stray CR or
        // LF inside a line each leave the mail not well formed.
        if (line.empty() || line.size() > SMTP_BODY_LINE ||
            (!last && line.size() != SMTP_BODY_LINE) ||
            line.find_first_of("\r\n") != std::string::npos)
            return out;
        out.body_line += line;
        ++out.body_lines;
    }
    out.well_formed = true;
    return out;
}

// What one call of the dialogue gets; empty texts are passed as absent.
struct MailCall {
    std::string server = "127.0.0.1";
    std::string from = "updater@example.test";
    std::string to = "admin@example.test";
    std::string subject = "Update finished";
    std::string body = "All modules are up to date.\r\n";
    std::string user;
    std::string password;
    int port = 25;
    int32_t timeout = 10;
};

// The client treats a null pointer as an absent value, and this turns an empty field into one. An
// empty subject therefore sends a mail with no Subject header.
const char *opt(const std::string &s) {
    return s.empty() ? nullptr : s.c_str();
}

int send_mail(const MailCall &c, Str *error) {
    // The fourth argument is the mailer name that the X-Mailer header must carry. The port is cut
    // to 16 bits, and the client's error text is written into error.
    return smtp_send_mail(opt(c.server), opt(c.from), opt(c.to), "Orvek Sendmail LIB",
                          opt(c.subject), opt(c.body), nullptr, nullptr, uint16_t(c.port),
                          &error->s, opt(c.user), opt(c.password), c.timeout);
}

class SmtpTest : public ::testing::Test {
   protected:
    // Each test gets a new in-tree server on its own port, and call_ is pointed at that port.
    void SetUp() override {
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        start();
    }
    void TearDown() override {
        server_.stop();
        // Some tests swap smtp_system for a table of their own; restoring it here keeps that swap
        // from leaking into the next test.
        smtp_system = &smtp_default_system;
        apr_terminate();
    }
    void start(const SmtpServerOptions &options = {}) {
        std::string error;
        ASSERT_TRUE(server_.start(options, &error)) << error;
        call_.port = server_.port();
    }
    // Gives the lines of the first connection to the server that is running now, which is why a
    // test that restarts the server still reads session 1.
    std::vector<std::string> lines() const { return server_.client_lines(1); }

    TestSmtpServer server_;
    MailCall call_;
};

TEST_F(SmtpTest, FullDialogueAndMessage) {
    call_.to = "first@example.test, second@example.test";
    call_.body = "Updated files:\nengine.dll\nvdf.dat";
    Str error;
    ASSERT_EQ(send_mail(call_, &error), 0) << error.text();

    const std::string host = local_host_name();
    auto got = lines();
    // The seven lines are helo, MAIL, two RCPT, DATA, the message content and quit. The content
    // line is left to the message check further down.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], "helo " + host);
    EXPECT_EQ(got[1], "MAIL FROM: <updater@example.test>");
    EXPECT_EQ(got[2], "RCPT TO:<first@example.test>");
    EXPECT_EQ(got[3], "RCPT TO:<second@example.test>");
    EXPECT_EQ(got[4], "DATA");
    EXPECT_EQ(got[6], "quit");

    auto mails = server_.messages();
    ASSERT_EQ(mails.size(), 1u);
    const ReceivedMail &m = mails[0];
    EXPECT_EQ(m.helo, host);
    EXPECT_FALSE(m.authenticated);
    EXPECT_EQ(m.mail_from, "updater@example.test");
    EXPECT_EQ(m.rcpt_to, (std::vector<std::string>{"first@example.test", "second@example.test"}));

    ParsedMail p = parse(m.data);
    ASSERT_TRUE(p.well_formed) << m.data;
    std::vector<std::string> names;
    for (const auto &h : p.headers) names.push_back(h.first);
    // Both the names and their order are fixed. The transfer-encoding header is spelt with a
    // lower-case "t" in "transfer".
    EXPECT_EQ(names, (std::vector<std::string>{"X-Mailer", "Machine", "Date", "Sender", "From",
                                               "To", "Subject", "MIME-Version", "Content-Type",
                                               "Content-transfer-encoding"}));
    EXPECT_EQ(p.header("X-Mailer"), "Orvek Sendmail LIB");
    EXPECT_EQ(p.header("Sender"), "updater@example.test");
    EXPECT_EQ(p.header("From"), "updater@example.test");
    EXPECT_EQ(p.header("To"), "first@example.test, second@example.test");
    EXPECT_EQ(p.header("Subject"), "Update finished");
    EXPECT_EQ(p.header("MIME-Version"), "1.0");
    EXPECT_EQ(p.header("Content-Type"), "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(p.header("Content-transfer-encoding"), "base64");
    // Each LF in the body becomes CR LF and a final CR LF is added, so the body that is
    // base64-encoded ends in a line break.
    EXPECT_EQ(p.body_line, dvx_test::apr_b64_encode("Updated files:\r\nengine.dll\r\nvdf.dat\r\n"));

    // The host name without a dot is named by its IPv4 address when it has one.
    std::string machine = host;
    // A name without a dot is expected to appear as its IPv4 address when it resolves; otherwise
    // the header keeps the name itself.
    if (host.find('.') == std::string::npos) {
        apr_pool_t *pool = nullptr;
        apr_pool_create(&pool, nullptr);
        apr_sockaddr_t *sa = nullptr;
        char *ip = nullptr;
        if (apr_sockaddr_info_get(&sa, host.c_str(), APR_INET, 0, 0, pool) == APR_SUCCESS &&
            apr_sockaddr_ip_get(&ip, sa) == APR_SUCCESS)
            machine = ip;
        apr_pool_destroy(pool);
    }
    EXPECT_EQ(p.header("Machine"), machine);

    // Date: day, date, time and the local zone's offset.
    std::string date = p.header("Date");
    // A Date of 31 characters holds the day name and comma, the date, the time and a blank in its
    // first 26, then a five-character zone offset.
    ASSERT_EQ(date.size(), 31u) << date;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // tm_gmtoff counts seconds. For example, -19800 s is -330 minutes, and labs gives 05 hours and
    // 30 minutes, which makes "-0530".
    long minutes = local.tm_gmtoff / 60;
    char zone[8];
    apr_snprintf(zone, sizeof zone, "%c%02ld%02ld", minutes < 0 ? '-' : '+', labs(minutes) / 60,
                 labs(minutes) % 60);
    EXPECT_EQ(date.substr(26), zone);
}

TEST_F(SmtpTest, BodyLineEndsAndDotLinesArriveIntact) {
    struct Case {
        std::string body, sent;
    } cases[] = {
        {"one\ntwo", "one\r\ntwo\r\n"},
        {"one\r\ntwo\r\n", "one\r\ntwo\r\n\r\n"},
        {".\n..\n.x\n.\r\n", ".\r\n..\r\n.x\r\n.\r\n\r\n"},  // a lone dot would end the data
        {"-- \nsignature", "-- \r\nsignature\r\n"},          // leading hyphens are text too
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         "Gr\xc3\xbc\xc3\x9f"
         "e\r\n"},
    };
    // Each call opens its own session, and the server stores the messages in order, so mails[i]
    // belongs to cases[i].
    for (const auto &c : cases) {
        call_.body = c.body;
        Str error;
        ASSERT_EQ(send_mail(call_, &error), 0) << error.text();
    }
    auto mails = server_.messages();
    ASSERT_EQ(mails.size(), std::size(cases));
    for (size_t i = 0; i < mails.size(); ++i) {
        ParsedMail p = parse(mails[i].data);
        ASSERT_TRUE(p.well_formed) << mails[i].data;
        EXPECT_EQ(dvx_test::apr_b64_decode(p.body_line), cases[i].sent) << i;
    }
}

// The server refuses any line over 998 octets, as a standards-conforming one
// does: bodies of every size around the line lengths arrive whole, in lines
// of 76 characters.
TEST_F(SmtpTest, BodiesOfEverySizeArriveInShortLines) {
    std::string large;
    for (int i = 0; large.size() < 300000; ++i) large += "file-" + std::to_string(i) + ".dat\n";
    // 57 bytes of input make exactly one 76-character base64 line, so bodies are chosen just at
    // and just past that size once CR LF is added.
    const std::vector<std::string> bodies = {
        "x",                     // one short line
        std::string(55, 'a'),    // 57 bytes with CR LF: exactly one full line
        std::string(56, 'b'),    // one byte into the second line
        std::string(760, 'c'),   // the size that a strict server used to refuse
        std::string(5000, 'd'),  //
        large,                   // many lines
    };
    for (const auto &body : bodies) {
        call_.body = body;
        Str error;
        ASSERT_EQ(send_mail(call_, &error), 0) << body.size() << ": " << error.text();
    }
    auto mails = server_.messages();
    ASSERT_EQ(mails.size(), bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
        ParsedMail p = parse(mails[i].data);
        ASSERT_TRUE(p.well_formed) << bodies[i].size();
        std::string expected;
        for (char ch : bodies[i]) {
            if (ch == '\n') expected += '\r';
            expected += ch;
        }
        expected += "\r\n";
        // This is 57 bytes per line, rounded up. For example, 56 'b' plus CR LF is 58 bytes, and
        // (58 + 56) / 57 gives 2 lines.
        EXPECT_EQ(p.body_lines, (expected.size() + 56) / 57) << bodies[i].size();
        EXPECT_EQ(dvx_test::apr_b64_decode(p.body_line), expected) << bodies[i].size();
    }
}

TEST(SmtpEncodeBody, LinesOf76CharactersEachEndedByCrLf) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"abc", "YWJj\r\n"},
        {"a", "YQ==\r\n"},
        {std::string(57, 'x'), std::string(76, 'e') + "\r\n"},
        {std::string(58, 'x'), std::string(76, 'e') + "\r\neA==\r\n"},
    };
    for (auto &c : cases) {
        // The full lines of x encode to "eHh4" repeated.
        std::string want = c.out;
        // The 76 'e' marker stands for one full line of x. Every marker is replaced by 19 copies
        // of the four-character group, which makes 76 characters.
        for (size_t at = 0; (at = want.find(std::string(76, 'e'))) != std::string::npos;) {
            std::string line;
            for (int k = 0; k < 19; ++k) line += "eHh4";
            want.replace(at, 76, line);
        }
        // The buffer is one byte longer than the encoded length and filled with '#', so the string
        // read back matches only if the encoder ends its output with a NUL at position n.
        std::vector<char> out(smtp_encoded_body_length(c.in.size()) + 1, '#');
        size_t n = smtp_encode_body(c.in.data(), c.in.size(), out.data());
        EXPECT_EQ(n, smtp_encoded_body_length(c.in.size())) << c.in.size();
        EXPECT_EQ(std::string(out.data()), want) << c.in.size();
    }
}

TEST_F(SmtpTest, NoSubjectMeansNoSubjectHeader) {
    call_.subject.clear();
    Str error;
    ASSERT_EQ(send_mail(call_, &error), 0) << error.text();
    auto mails = server_.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(parse(mails[0].data).header("Subject"), "<absent>");
}

TEST_F(SmtpTest, LongestSenderSubjectAndRecipientsFit) {
    // Fills the sender to exactly SMTP_MAX_FROM characters.
    call_.from = std::string(SMTP_MAX_FROM - 2, 'f') + "@x";
    call_.subject = std::string(SMTP_MAX_SUBJECT, 's');
    call_.to.clear();
    size_t count = 0;
    // Adds 13-character recipients, each followed by ", ", while another one still fits. The last
    // address then fills To to exactly SMTP_MAX_TO characters.
    for (; call_.to.size() + 13 <= SMTP_MAX_TO; ++count)
        call_.to += "r" + std::to_string(1000 + count) + "@ex.test, ";
    const std::string last = std::string(SMTP_MAX_TO - call_.to.size() - 2, 'z') + "@y";
    call_.to += last;
    ASSERT_EQ(call_.to.size(), SMTP_MAX_TO);
    Str error;
    ASSERT_EQ(send_mail(call_, &error), 0) << error.text();
    auto mails = server_.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mail_from, call_.from);
    // Each comma-separated recipient gets its own RCPT: the looped ones plus the last one.
    ASSERT_EQ(mails[0].rcpt_to.size(), count + 1);
    EXPECT_EQ(mails[0].rcpt_to.back(), last);
    ParsedMail p = parse(mails[0].data);
    EXPECT_EQ(p.header("Subject"), call_.subject);
    EXPECT_EQ(p.header("To"), call_.to);
}

TEST_F(SmtpTest, AuthLogin) {
    server_.stop();
    // The server is restarted so that it takes these credentials.
    start({.user = "mailer", .password = "-s3cret pass"});
    call_.user = "mailer";
    call_.password = "-s3cret pass";  // a leading hyphen is no option here
    Str error;
    ASSERT_EQ(send_mail(call_, &error), 0) << error.text();
    auto got = lines();
    // got[0] is helo. Then come AUTH LOGIN, the base64 user name and the base64 password, each on
    // a line of its own, before MAIL FROM.
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[1], "AUTH LOGIN");
    EXPECT_EQ(got[2], dvx_test::apr_b64_encode("mailer"));
    EXPECT_EQ(got[3], dvx_test::apr_b64_encode("-s3cret pass"));
    EXPECT_EQ(got[4], "MAIL FROM: <updater@example.test>");
    auto mails = server_.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].authenticated);
    EXPECT_EQ(mails[0].auth_user, "mailer");
    EXPECT_EQ(mails[0].auth_password, "-s3cret pass");
}

// The longest user name and password still fit a line in base64.
TEST_F(SmtpTest, LongestCredentialsFit) {
    // Credentials at the longest length the client accepts must still log in.
    const std::string user(SMTP_MAX_CREDENTIAL, 'u');
    const std::string password(SMTP_MAX_CREDENTIAL, 'p');
    server_.stop();
    start({.user = user, .password = password});
    call_.user = user;
    call_.password = password;
    Str error;
    ASSERT_EQ(send_mail(call_, &error), 0) << error.text();
    auto mails = server_.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].authenticated);
}

TEST_F(SmtpTest, AuthLoginRefused) {
    server_.stop();
    start({.user = "mailer", .password = "right"});
    call_.user = "mailer";
    call_.password = "wrong";
    Str error;
    EXPECT_EQ(send_mail(call_, &error), -1);
    // The error is the server's reply to the password line, and it never holds the password.
    EXPECT_EQ(error.text(), "535 authentication failed");
    EXPECT_EQ(error.text().find("wrong"), std::string::npos);
    auto got = lines();
    // The four lines are helo, AUTH LOGIN, the user name and the password. No MAIL follows once
    // the password is refused.
    ASSERT_EQ(got.size(), 4u);  // nothing after the refused password
    EXPECT_EQ(got[3], dvx_test::apr_b64_encode("wrong"));
    EXPECT_TRUE(server_.messages().empty());
}

TEST_F(SmtpTest, NoAuthWithoutBothUserAndPassword) {
    // A user without a password, and a password without a user, each send mail without logging in.
    for (auto [user, password] : {std::pair{"mailer", ""}, std::pair{"", "pw"}}) {
        call_.user = user;
        call_.password = password;
        Str error;
        ASSERT_EQ(send_mail(call_, &error), 0) << error.text();
    }
    // Each send in the loop above was its own connection, so sessions 1 and 2 hold one send each.
    for (int session = 1; session <= 2; ++session)
        for (const auto &line : server_.client_lines(session)) EXPECT_NE(line, "AUTH LOGIN");
    EXPECT_EQ(server_.messages().size(), 2u);
}

// Where each step's failure is injected, the client's last line before it
// gives up (empty: it sent nothing), and whether the message was delivered:
// once the server has accepted it, a failure at quit no longer matters.
struct StepCase {
    SmtpStep step;
    const char *last_line;
    bool delivered;
};

// Each entry is the prefix of the client's last line. Helo is matched on "helo" alone because the
// host name varies. Connect fails at the greeting, before the client has sent anything.
const StepCase kSteps[] = {
    {SmtpStep::Connect, "", false},
    {SmtpStep::Helo, "helo", false},
    {SmtpStep::Auth, "AUTH LOGIN", false},
    {SmtpStep::AuthUser, "bWFpbGVy", false},
    {SmtpStep::AuthPass, "cGFzcw==", false},
    {SmtpStep::Mail, "MAIL FROM: <updater@example.test>", false},
    {SmtpStep::Rcpt, "RCPT TO:<a@example.test>", false},
    {SmtpStep::Data, "DATA", false},
    {SmtpStep::EndData, "<", false},
    {SmtpStep::Quit, "quit", true},
};

// An empty prefix requires that no line was sent. Otherwise the last line must start with the
// prefix, which is what rfind(prefix, 0) == 0 tests.
void expect_last_line(const std::vector<std::string> &got, const char *last_line) {
    if (*last_line == '\0') {
        EXPECT_TRUE(got.empty());
        return;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind(last_line, 0), 0u) << got.back();
}

TEST_F(SmtpTest, RefusalAtEachStep) {
    for (const auto &c : kSteps) {
        SCOPED_TRACE(int(c.step));
        server_.stop();
        // A new server for each step, so that session 1 and the stored messages belong to this
        // step alone.
        start({.user = "mailer", .password = "pass"});
        call_.user = "mailer";
        call_.password = "pass";
        call_.to = "a@example.test b@example.test";
        ASSERT_TRUE(server_.set_failure(c.step, 554, "refused here"));
        Str error;
        EXPECT_EQ(send_mail(call_, &error), c.delivered ? 0 : -1);
        // The error text holds the refusal even at Quit, where the return value reports success.
        EXPECT_EQ(error.text(), "554 refused here");
        expect_last_line(lines(), c.last_line);
        EXPECT_EQ(server_.messages().size(), c.delivered ? 1u : 0u);
    }
}

TEST_F(SmtpTest, DroppedConnectionAtEachStep) {
    for (const auto &c : kSteps) {
        SCOPED_TRACE(int(c.step));
        server_.stop();
        start({.user = "mailer", .password = "pass"});
        call_.user = "mailer";
        call_.password = "pass";
        call_.to = "a@example.test b@example.test";
        ASSERT_TRUE(server_.set_drop(c.step));
        Str error;
        // A dropped connection shows up as APR_EOF, except after an accepted message, where the
        // return is 0.
        EXPECT_EQ(send_mail(call_, &error), c.delivered ? 0 : APR_EOF);
        EXPECT_EQ(error.text(), status_text(APR_EOF));
        expect_last_line(lines(), c.last_line);
        EXPECT_EQ(server_.messages().size(), c.delivered ? 1u : 0u);
    }
}

TEST_F(SmtpTest, ClosedPortIsRefused) {
    // Nothing listens on this port, so the connection is expected to be refused.
    call_.port = closed_port();
    Str error;
    int rc = send_mail(call_, &error);
    EXPECT_TRUE(APR_STATUS_IS_ECONNREFUSED(rc)) << rc;
    // The text stored is APR's wording for the status that was returned.
    EXPECT_EQ(error.text(), status_text(rc));
}

TEST_F(SmtpTest, UnresolvableServer) {
    // The resolver fails every lookup. The host-name query and the default time-out are the usual
    // ones.
    static const SmtpSystem table = {
        .gethostname = apr_gethostname,
        .sockaddr_info_get = [](apr_sockaddr_t **, const char *, apr_int32_t, apr_port_t,
                                apr_int32_t, apr_pool_t *) -> apr_status_t { return APR_EGENERAL; },
        .default_timeout = SMTP_DEFAULT_TIMEOUT,
    };
    smtp_system = &table;
    call_.server = "mail";
    Str error;
    EXPECT_EQ(send_mail(call_, &error), APR_EGENERAL);
    EXPECT_EQ(error.text(), status_text(APR_EGENERAL));
    // The failure comes before any connection, so the server sees no line.
    EXPECT_TRUE(lines().empty());
}

TEST_F(SmtpTest, FailedHostNameQueryNamesTheMachineUnknown) {
    // Only the host-name query fails, and the mail still goes. Both helo and the Machine header
    // fall back to "unknown".
    static const SmtpSystem table = {
        .gethostname = [](char *, int, apr_pool_t *) -> apr_status_t { return APR_EGENERAL; },
        .sockaddr_info_get = apr_sockaddr_info_get,
        .default_timeout = SMTP_DEFAULT_TIMEOUT,
    };
    smtp_system = &table;
    Str error;
    ASSERT_EQ(send_mail(call_, &error), 0) << error.text();
    auto mails = server_.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].helo, "unknown");
    EXPECT_EQ(parse(mails[0].data).header("Machine"), "unknown");
}

TEST_F(SmtpTest, LineBreakInSubjectNeverReachesTheServer) {
    // The subject carries a line break, an end of data and a new command. A server that got it as
    // it stands would read a second mail.
    call_.subject = "done\r\n.\r\nMAIL FROM: <evil@x>";
    Str error;
    // The call is refused with 22, which is EINVAL on Linux, before connecting. The server gets no
    // line and no message.
    EXPECT_EQ(send_mail(call_, &error), 22);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(server_.messages().empty());
}

// --- scripted peer ------------------------------------------------------------

// One reply of the scripted peer: its pieces, sent with a pause between them.
// A step without pieces stalls: the peer answers nothing more.
struct Reply {
    std::vector<std::string> pieces;
};

// A one-connection SMTP peer on 127.0.0.1 that answers from a script, to
// show how the client copes with replies in pieces and over several lines.
class ScriptedPeer {
   public:
    // The socket is listening before the thread starts, so a client that connects as soon as
    // port() is known is queued rather than refused.
    explicit ScriptedPeer(std::vector<Reply> script, int pause_ms = 50)
        : script_(std::move(script)), pause_ms_(pause_ms) {
        listener_ = bound_loopback_socket(&port_);
        listen(listener_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ ends the thread's polling loops within 50 ms; the thread is joined before the
    // listener it may still poll is closed.
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    // The client's lines, DATA content as one "<data>" entry; valid after the
    // client's call returned and the peer saw it close.
    std::vector<std::string> lines() {
        // Waits up to 200 times 10 ms, that is 2 s, for the peer thread to see the client close.
        // After that lines_ is returned as it stands.
        for (int i = 0; i < 200 && !done_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return lines_;
    }

   private:
    // Polls in 50 ms slices so that stop_ is checked between them. Any poll result above zero
    // counts, so a closed peer also returns true.
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    // Reads up to and including terminator; false at the end of the stream.
    bool read_until(int fd, const std::string &terminator, std::string *out) {
        out->clear();
        char ch;
        // Reads one byte at a time so that it never takes bytes past the terminator. It returns
        // false when the stream ends or stop_ is set.
        while (wait_readable(fd) && read(fd, &ch, 1) == 1) {
            out->push_back(ch);
            if (out->size() >= terminator.size() &&
                out->compare(out->size() - terminator.size(), terminator.size(), terminator) == 0)
                return true;
        }
        return false;
    }
    void serve() {
        // Gives up without a connection only when the fixture stops it.
        if (!wait_readable(listener_)) return;
        int fd = accept(listener_, nullptr, nullptr);
        bool in_data = false;
        // script_[0] is the greeting, sent at once. Every later reply is sent only after one
        // client line, or after the whole DATA content once the previous reply began with 354.
        for (size_t i = 0; i < script_.size(); ++i) {
            if (i > 0) {
                std::string got;
                if (!read_until(fd, in_data ? "\r\n.\r\n" : "\r\n", &got)) break;
                lines_.push_back(in_data ? "<data>" : got.substr(0, got.size() - 2));
            }
            const Reply &r = script_[i];
            // The line that came in is recorded, but no reply follows, so the client is left
            // waiting on it.
            if (r.pieces.empty()) break;  // stall
            for (size_t k = 0; k < r.pieces.size(); ++k) {
                // The pause between pieces lets each piece reach the client on its own, so the
                // client has to join the pieces of one reply.
                if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
                (void)!write(fd, r.pieces[k].data(), r.pieces[k].size());
            }
            // The first piece always exists here, because a reply without pieces has already left
            // the loop.
            in_data = r.pieces[0].rfind("354", 0) == 0;
        }
        // Hold the connection until the client closes it.
        std::string rest;
        // This terminator never comes, so the read lasts until the client closes or stop_ is set.
        read_until(fd, "\x01never", &rest);
        close(fd);
        // Set after the socket is closed, so lines() sees every line that was recorded.
        done_ = true;
    }

    std::vector<Reply> script_;
    int pause_ms_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    // Written only by the peer thread; the test reads it through lines() once done_ is set.
    std::vector<std::string> lines_;
};

// A one-connection peer that never lets a reply end: after the first
// replies of its script it sends one piece after another, each well within
// the client's time-out for one read, until the client goes or a minute has
// passed.
class DrippingPeer {
   public:
    // Like ScriptedPeer, the socket listens before the thread starts. The replies are plain
    // strings, and piece is what is sent every interval_ms after them.
    DrippingPeer(std::vector<std::string> replies, std::string piece, int interval_ms)
        : replies_(std::move(replies)), piece_(std::move(piece)), interval_ms_(interval_ms) {
        listener_ = bound_loopback_socket(&port_);
        listen(listener_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~DrippingPeer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

   private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        // Waits up to 10 s for the client to connect.
        if (poll(&p, 1, 10000) <= 0) return;
        int fd = accept(listener_, nullptr, nullptr);
        // Reads up to a LF, polling in 50 ms slices. It returns false at the end of the stream or
        // when stop_ is set.
        auto read_line = [&] {
            char ch = 0;
            while (!stop_) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) continue;
                if (read(fd, &ch, 1) != 1) return false;
                if (ch == '\n') return true;
            }
            return false;
        };
        bool open = true;
        // The first reply goes out at once, and each later one after one client line. MSG_NOSIGNAL
        // turns a closed client into a failed send rather than SIGPIPE.
        for (size_t i = 0; i < replies_.size() && open; ++i) {
            if (i > 0) open = read_line();
            if (open) open = send(fd, replies_[i].data(), replies_[i].size(), MSG_NOSIGNAL) > 0;
        }
        // After a whole reply the client speaks first; a reply cut short
        // goes on with the first piece.
        if (open && !replies_.empty() && replies_.back().back() == '\n') open = read_line();
        // The one-minute limit ends the dripping even if the client never gives up, so the test
        // cannot hang on the peer.
        const auto start = std::chrono::steady_clock::now();
        while (open && !stop_ &&
               std::chrono::steady_clock::now() - start < std::chrono::minutes(1)) {
            // Sending stops at the first failure, which is how a client that has gone ends the
            // loop.
            open = send(fd, piece_.data(), piece_.size(), MSG_NOSIGNAL) > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms_));
        }
        close(fd);
    }

    std::vector<std::string> replies_;
    std::string piece_;
    int interval_ms_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// These tests have no in-tree server. Each one builds the peer it needs.
class SmtpScriptTest : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(apr_initialize(), APR_SUCCESS); }
    void TearDown() override { apr_terminate(); }
    MailCall call_;
};

TEST_F(SmtpScriptTest, RepliesInPiecesAndOverSeveralLines) {
    std::string long_reply;
    // Sixty continuation lines of about 30 bytes each, then a final line, make one reply to MAIL
    // FROM.
    for (int i = 0; i < 60; ++i)
        long_reply += "250-extension line number " + std::to_string(i) + "\r\n";
    long_reply += "250 sender ok\r\n";  // over 1400 bytes in all
    // The greeting is cut inside its code, the helo reply has three lines in two pieces, the MAIL
    // reply is long, and the RCPT reply has its CR and LF in separate pieces.
    ScriptedPeer peer({
        {{"22", "0-welcome\r\n220-still", " welcoming\r\n", "220 ready\r\n"}},
        {{"250-one\r\n250-two\r\n", "250 three\r\n"}},
        {{long_reply}},
        {{"250 recipient ok\r", "\n"}},
        {{"354 go ahead\r\n"}},
        {{"250 accepted\r\n"}},
        {{"221 bye\r\n"}},
    });
    call_.port = peer.port();
    Str error;
    ASSERT_EQ(send_mail(call_, &error), 0) << error.text();
    auto got = peer.lines();
    // The six lines are helo, MAIL, RCPT, DATA, the data and quit.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].rfind("helo ", 0), 0u);
    EXPECT_EQ(got[1], "MAIL FROM: <updater@example.test>");
    EXPECT_EQ(got[2], "RCPT TO:<admin@example.test>");
    EXPECT_EQ(got[3], "DATA");
    EXPECT_EQ(got[4], "<data>");
    EXPECT_EQ(got[5], "quit");
}

TEST_F(SmtpScriptTest, RefusalOverSeveralLinesIsRefused) {
    ScriptedPeer peer({
        {{"220 ready\r\n"}},
        {{"250 hello\r\n"}},
        {{"250 sender ok\r\n"}},
        {{"550-no such user\r\n", "550 mailbox unavailable\r\n"}},
    });
    call_.port = peer.port();
    Str error;
    EXPECT_EQ(send_mail(call_, &error), -1);
    // Both lines of the refusal are kept, joined by their inner CR LF, without the final one.
    EXPECT_EQ(error.text(), "550-no such user\r\n550 mailbox unavailable");
    // The three lines are helo, MAIL FROM and RCPT TO.
    EXPECT_EQ(peer.lines().size(), 3u);  // nothing after the refused recipient
}

TEST_F(SmtpScriptTest, SilentServerTimesOut) {
    ScriptedPeer peer({{{"220 ready\r\n"}}, {}});  // never answers helo
    call_.port = peer.port();
    // With a time-out of 1, the helo that gets no answer ends the call with a time-out status.
    call_.timeout = 1;
    Str error;
    int rc = send_mail(call_, &error);
    EXPECT_TRUE(APR_STATUS_IS_TIMEUP(rc)) << rc;
    EXPECT_EQ(error.text(), status_text(rc));
}

// A server that keeps each read busy never lets the time-out of one read
// pass; the exchange as a whole still ends, a few of those time-outs after it
// began, where such a server would otherwise hold the run for a minute here
// (and as long as it likes outside).
TEST_F(SmtpScriptTest, ADrippingServerMeetsTheDeadline) {
    struct Case {
        const char *name;
        // An empty list means the piece starts at once as part of the greeting. A reply without a
        // final LF is continued by the pieces, while a complete one waits for a client line first.
        std::vector<std::string> replies;
        std::string piece;
        int interval_ms;
    } cases[] = {
        {"endless continuation lines", {}, "220-still getting ready\r\n", 200},
        {"a greeting one byte at a time", {"220"}, "-", 400},
        {"a reply to helo one byte at a time", {"220 ready\r\n", "250"}, "-", 400},
        {"endless continuation lines after the data",
         {"220 ready\r\n", "250 hello\r\n", "250 sender ok\r\n", "250 recipient ok\r\n",
          "354 go ahead\r\n"},
         "250-still storing\r\n",
         200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DrippingPeer peer(c.replies, c.piece, c.interval_ms);
        call_.port = peer.port();
        call_.timeout = 1;
        Str error;
        const auto start = std::chrono::steady_clock::now();
        int rc = send_mail(call_, &error);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(APR_STATUS_IS_TIMEUP(rc)) << rc << " " << error.text();
        EXPECT_EQ(error.text(), status_text(APR_TIMEUP));
        // The deadline is 4 s here; the peer would go on for 60.
        EXPECT_GE(seconds, 3.5);
        EXPECT_LT(seconds, 30.0);
    }
}

// A time-out of 0 or below takes the default: a silent server is given up
// on rather than waited for without end.
TEST_F(SmtpScriptTest, TimeOutOfZeroOrBelowTakesTheDefault) {
    // The default time-out is made 1 here, so a stalled helo ends the call quickly, both at 0 and
    // below 0.
    static const SmtpSystem table = {
        .gethostname = apr_gethostname,
        .sockaddr_info_get = apr_sockaddr_info_get,
        .default_timeout = 1,
    };
    smtp_system = &table;
    for (int32_t timeout : {0, -5}) {
        SCOPED_TRACE(timeout);
        ScriptedPeer peer({{{"220 ready\r\n"}}, {}});  // never answers helo
        call_.port = peer.port();
        call_.timeout = timeout;
        Str error;
        int rc = send_mail(call_, &error);
        EXPECT_TRUE(APR_STATUS_IS_TIMEUP(rc)) << rc;
        EXPECT_EQ(error.text(), status_text(rc));
    }
}

// A time-out of 0 waits for a slow server rather than failing at once.
TEST_F(SmtpScriptTest, ZeroTimeOutWaitsForASlowServer) {
    // Each reply reaches the client 300 ms after the one before, and the greeting comes in two
    // pieces. The call must still complete.
    ScriptedPeer peer(
        {
            {{"2", "20 ready\r\n"}},
            {{"250 hello\r\n"}},
            {{"250 sender ok\r\n"}},
            {{"250 recipient ok\r\n"}},
            {{"354 go ahead\r\n"}},
            {{"250 accepted\r\n"}},
            {{"221 bye\r\n"}},
        },
        300);
    call_.port = peer.port();
    call_.timeout = 0;
    Str error;
    EXPECT_EQ(send_mail(call_, &error), 0) << error.text();
}

// --- the transport and the program's log --------------------------------------

// The transport over the in-tree server, logging into a main log of its own
// with a catalogue made for the test.
class SmtpTransportLogTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The foundation is started only when no one else started it, and started_ records this so
        // that TearDown ends only what this fixture began.
        if (!foundation_is_initialized()) {
            ASSERT_EQ(foundation_initialize(FOUNDATION_WITH_LOGGER, nullptr, nullptr, nullptr), 0);
            started_ = true;
        }
        ASSERT_TRUE(dir_.ok());
#ifdef DVX_MSGC_PATH
        // The catalogue gives the failure, the missing-quit warning and the deadline message the
        // texts that the tests search for in the log.
        catalogue_ = cattest::build_catalogue(
            dir_, "msg",
            "1008\t1\tM1008\tMail failed: %1\n1009\t1\tM1009\tMail sent; no quit: %1\n"
            "2160\t1\tM2160\tno end within %1 s\n");
        ASSERT_FALSE(catalogue_.empty());
#else
        GTEST_SKIP() << "the message compiler is not part of this build";
#endif

        log_file_ = dstr_new_cstr(dir_.file("main.log").c_str());
        // error_list points at the errors_ variable itself, so the array created on the next lines
        // is the one the logger fills.
        settings_.error_list = &errors_;
        settings_.log_file = &log_file_;
        settings_.message_file = catalogue_.c_str();
        settings_.default_log_file = "dorvinax.log";
        settings_.startup_log_file = "unused_startup.log";
        settings_.source = "UPD";
        errors_ = arr_str_new(0);
        ASSERT_EQ(log_init(log_global_context(), &settings_), 0);
        // The main log must be open before any send, because the tests read what the transport
        // wrote to it.
        ASSERT_EQ(log_open_main(log_global_context()), 0);

        std::string error;
        ASSERT_TRUE(server_.start({.user = "mailer", .password = "Right-Pa55"}, &error)) << error;
        server_name_ = dstr_new_cstr("127.0.0.1");
        port_ = server_.port();
        message_.from = dstr_new_cstr("updater@example.test");
        message_.to = dstr_new_cstr("admin@example.test");
        message_.subject = dstr_new_cstr("Update failed");
        message_.body = dstr_new_cstr("Something went wrong.");
    }
    void TearDown() override {
        // The transport is freed before the log shuts down. The log is shut only while the global
        // context still uses these settings.
        if (mail_.transport != nullptr) mail_smtp_destroy(&mail_.transport);
        if (log_global_context()->settings == &settings_) log_shutdown(log_global_context());
        arr_destroy(errors_);
        for (DynString *s : {&log_file_, &server_name_, &user_, &password_, &message_.from,
                             &message_.to, &message_.subject, &message_.body})
            dstr_release(s);
        server_.stop();
        // Only the foundation this fixture started is ended here.
        if (started_) foundation_terminate();
    }
    int send(const char *user, const char *password) {
        // user_ and password_ are the strings settings_table_ points at, so the transport set up
        // below reads them from there.
        dstr_assign_cstr(&user_, user);
        dstr_assign_cstr(&password_, password);
        // The transport is set up once and kept. Later sends reuse it until a test destroys it.
        if (mail_.transport == nullptr) {
            int rc = mail_smtp_setup(&mail_, &settings_table_, &message_);
            if (rc != 0) return rc;
        }
        return mail_smtp_send(mail_.transport);
    }
    // The main log as text (UTF-16LE after its mark; the test writes ASCII).
    std::string log_text() const {
        std::string raw;
        if (!dvx_test::read_file(dstr_cstr(log_file_), &raw)) return "";
        std::string text;
        // Skips the two-byte mark and keeps the first byte of each pair. This is the whole
        // character only for ASCII: "A\0" gives 'A'.
        for (size_t i = 2; i + 1 < raw.size(); i += 2) text.push_back(raw[i]);
        return text;
    }
    std::vector<std::string> collected() const {
        std::vector<std::string> out;
        // Copies the error list in order, so a test can compare the whole list at once.
        for (size_t i = 0; i < arr_count(errors_); ++i) out.push_back(arr_str_get_cstr(errors_, i));
        return out;
    }

    bool started_ = false;
    dvx_test::TempDir dir_{"dvx-smtp-log-"};
    std::string catalogue_;
    DynString log_file_ = dstr_empty_block;
    StrArray *errors_ = nullptr;
    LogSettings settings_{};
    TestSmtpServer server_;
    DynString empty_ = dstr_empty_block;
    DynString server_name_ = dstr_empty_block;
    DynString user_ = dstr_empty_block;
    DynString password_ = dstr_empty_block;
    uint8_t auth_ = 1;
    int32_t port_ = 25;
    int32_t timeout_ = 10;
    // The aggregate is positional, so its order must follow MailSettings. The server, the
    // credentials, auth_, port_ and timeout_ are filled, and the entries the SMTP road does not
    // use point at empty_.
    MailSettings settings_table_{&empty_,    &empty_, &empty_, &server_name_, &user_,
                                 &password_, &empty_, &auth_,  &port_,        &timeout_};
    MailMessage message_{dstr_empty_block, dstr_empty_block, dstr_empty_block, dstr_empty_block};
    NotificationMail mail_{};
};

TEST_F(SmtpTransportLogTest, RefusedLoginIsLoggedWithoutThePassword) {
    // A refused login returns -1.
    EXPECT_EQ(send("mailer", "Wrong-Pa55"), -1);
    std::string log = log_text();
    // The log line uses the catalogue text with the server's reply. Neither the password nor its
    // base64 form appears.
    EXPECT_NE(log.find("Mail failed: 535 authentication failed\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Wrong-Pa55"), std::string::npos) << log;
    EXPECT_EQ(log.find(dvx_test::apr_b64_encode("Wrong-Pa55")), std::string::npos) << log;
    EXPECT_EQ(collected(), std::vector<std::string>{"Mail failed: 535 authentication failed"});
}

TEST_F(SmtpTransportLogTest, SuccessLogsNothing) {
    // The right credentials log nothing and leave the error list empty, and one authenticated
    // message arrives.
    EXPECT_EQ(send("mailer", "Right-Pa55"), 0);
    EXPECT_EQ(log_text().find("Mail failed"), std::string::npos);
    EXPECT_EQ(log_text().find("Right-Pa55"), std::string::npos);
    EXPECT_TRUE(collected().empty());
    ASSERT_EQ(server_.messages().size(), 1u);
    EXPECT_TRUE(server_.messages()[0].authenticated);
}

// A message the server accepted counts as sent whatever becomes of quit: a
// warning in the log, nothing in the error list.
TEST_F(SmtpTransportLogTest, FailureAtQuitIsOnlyAWarning) {
    // The same transport sends twice: first quit is refused with 554, then the connection is
    // dropped at quit. Both sends report 0.
    ASSERT_TRUE(server_.set_failure(SmtpStep::Quit, 554, "not now"));
    EXPECT_EQ(send("mailer", "Right-Pa55"), 0);
    ASSERT_TRUE(server_.set_drop(SmtpStep::Quit));
    EXPECT_EQ(send("mailer", "Right-Pa55"), 0);
    EXPECT_EQ(server_.messages().size(), 2u);
    std::string log = log_text();
    // The catalogue's warning carries the server's reply in the first case and APR's end-of-file
    // text in the second.
    EXPECT_NE(log.find(": WARNING: Mail sent; no quit: 554 not now\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": WARNING: Mail sent; no quit: " + status_text(APR_EOF) + "\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Mail failed"), std::string::npos) << log;
    EXPECT_TRUE(collected().empty());
}

// The same transport sends again; each failure is logged with its own text.
TEST_F(SmtpTransportLogTest, EachFailureLogsItsText) {
    ASSERT_TRUE(server_.set_failure(SmtpStep::Rcpt, 550, "no such user"));
    EXPECT_EQ(send("mailer", "Right-Pa55"), -1);
    // Without clearing the recipient refusal, the second send would fail at RCPT rather than at
    // the dropped DATA.
    ASSERT_TRUE(server_.clear_failures());
    ASSERT_TRUE(server_.set_drop(SmtpStep::Data));
    EXPECT_EQ(send("mailer", "Right-Pa55"), APR_EOF);
    port_ = closed_port();
    mail_smtp_destroy(&mail_.transport);  // the port is read at setup
    int refused = send("mailer", "Right-Pa55");
    EXPECT_TRUE(APR_STATUS_IS_ECONNREFUSED(refused));
    // Each failure adds its own entry, in order, in the catalogue's failure wording.
    EXPECT_EQ(collected(), (std::vector<std::string>{"Mail failed: 550 no such user",
                                                     "Mail failed: " + status_text(APR_EOF),
                                                     "Mail failed: " + status_text(refused)}));
    EXPECT_EQ(log_text().find("Right-Pa55"), std::string::npos);
}

// The log says why the mail was not sent: the deadline, and how long it was.
TEST_F(SmtpTransportLogTest, TheDeadlineIsNamedInTheLog) {
    // With no replies, the greeting itself never ends. Empty credentials mean no login is tried.
    DrippingPeer peer({}, "220-still getting ready\r\n", 200);
    port_ = peer.port();
    timeout_ = 1;
    EXPECT_TRUE(APR_STATUS_IS_TIMEUP(send("", "")));
    // The deadline message names 4 s for a time-out of 1.
    EXPECT_EQ(collected(), std::vector<std::string>{"Mail failed: no end within 4 s"});
}

}  // namespace
