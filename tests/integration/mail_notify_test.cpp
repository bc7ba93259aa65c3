// The whole notification mail as the composer drives it (create, fill, send,
// destroy) through the fake mail program and through the in-tree SMTP server,
// with what reaches the program's log.
#include <apr_base64.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "mail/mail.h"
#include "tests/support/apr_base64.h"
#include "tests/support/servers.h"
#include "tests/unit/mailnotify/mail_log_fixture.h"

namespace {

using dvx_test::SmtpStep;
using dvx_test::TestSmtpServer;
using mailtest::MailFixture;
using mailtest::Record;

std::string status_text(int status) {
    char buffer[256];
    return apr_strerror(status, buffer, sizeof buffer);
}

// The value of a header line in a stored message; "<absent>" without one.
std::string header(const std::string &data, const std::string &name) {
    size_t end = data.find("\r\n\r\n");
    size_t pos = 0;
    while (pos < end) {
        size_t eol = data.find("\r\n", pos);
        std::string line = data.substr(pos, eol - pos);
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
        pos = eol + 2;
    }
    return "<absent>";
}

std::string body_line(const std::string &data) {
    size_t start = data.find("\r\n\r\n") + 4;
    return data.substr(start, data.find("\r\n", start) - start);
}

class MailNotifyTest : public MailFixture {
   protected:
    void TearDown() override {
        if (mail_ != nullptr) mail_destroy(&mail_);
        smtp_.stop();
        MailFixture::TearDown();
    }
    // Makes, fills and sends one mail the way the composer does.
    int send(const std::string &to, const std::string &subject, const std::string &body,
             const std::string &from = "updater@example.test") {
        if (mail_ == nullptr && mail_create(&mail_, &settings_) != 0) return -100;
        fill(mail_, from.c_str(), to.c_str(), subject.c_str(), body.c_str());
        return mail_send(mail_);
    }
    void use_smtp(const dvx_test::SmtpServerOptions &options = {}) {
        std::string error;
        ASSERT_TRUE(smtp_.start(options, &error)) << error;
        dstr_assign_cstr(mailer_.addr(), "");
        port_ = smtp_.port();
    }

    NotificationMail *mail_ = nullptr;
    TestSmtpServer smtp_;
};

// --- sendmail --------------------------------------------------------------

TEST_F(MailNotifyTest, SendmailGetsRecipientsAsArgumentsAndTheMessageOnItsInput) {
    const std::string body =
        "Updated files:\nengine.dll\r\nGr\xc3\xbc\xc3\x9f"
        "e.txt\n.\nend";
    // A descriptor without close-on-exec must still not reach the program.
    int open_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(open_fd, 0);
    int rc = send("r1@example.test, r2@example.test", "Update done", body);
    close(open_fd);
    ASSERT_EQ(rc, 0);
    Record r = record();
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.argv, (std::vector<std::string>{path_.text(), "-t", "-i", "r1@example.test,",
                                                "r2@example.test"}));
    // Text beyond ASCII goes as the SMTP road sends it, named and in base64.
    const std::string head =
        "From: updater@example.test\r\nTo: r1@example.test, r2@example.test\r\n"
        "Subject: Update done\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    ASSERT_EQ(r.input.substr(0, head.size()), head);
    std::string encoded;
    for (char c : r.input.substr(head.size()))
        if (c != '\r' && c != '\n') encoded.push_back(c);
    EXPECT_EQ(dvx_test::apr_b64_decode(encoded),
              "Updated files:\r\nengine.dll\r\nGr\xc3\xbc\xc3\x9f"
              "e.txt\r\n.\r\nend\r\n");
    // Nothing but the standard descriptors reaches the program.
    EXPECT_EQ(r.fds, "");
    EXPECT_TRUE(logged("MAIL-SENT [r1@example.test, r2@example.test]")) << log_text();
    EXPECT_TRUE(errors().empty());
}

// What the mail program passes on must be a mail any relay carries whole and
// any reader shows right: lines of at most 998 characters, and text beyond
// ASCII declared as UTF-8. A short ASCII body goes as it is.
TEST_F(MailNotifyTest, SendmailBodiesKeepToMailLinesAndNameTheirCharacters) {
    const std::string long_name = std::string(3000, 'n') + ".dll";
    struct Case {
        const char *name;
        std::string body;
        bool encoded;
    } cases[] = {
        {"a 3,000-character file name", "Updated files:\r\n" + long_name, true},
        {"a name beyond ASCII", "Updated files:\r\nd\xc3\xa9j\xc3\xa0-vu.dll", true},
        {"both, with LF line ends", "Updated files:\n" + long_name + "\n\xe6\x96\x87.txt", true},
        {"a line of exactly 998 characters", "Updated files:\r\n" + std::string(998, 'x'), false},
        {"short ASCII lines", "Updated files:\r\nengine.dll", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (mail_ != nullptr) mail_destroy(&mail_);
        ASSERT_EQ(send("admin@example.test", "Update done", c.body), 0);
        Record r = record();
        ASSERT_TRUE(r.present);
        size_t start = 0;
        while (start < r.input.size()) {
            size_t end = r.input.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
            EXPECT_LE(end - start, 998u);
            start = end + 2;
        }
        const size_t split = r.input.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        const std::string data = r.input.substr(split + 4);
        if (!c.encoded) {
            EXPECT_EQ(header(r.input, "MIME-Version"), "<absent>");
            EXPECT_EQ(data, c.body + "\r\n");
            continue;
        }
        EXPECT_EQ(header(r.input, "MIME-Version"), "1.0");
        EXPECT_EQ(header(r.input, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(r.input, "Content-Transfer-Encoding"), "base64");
        std::string encoded;
        for (char ch : data)
            if (ch != '\r' && ch != '\n') encoded.push_back(ch);
        std::string expected;
        for (size_t i = 0; i < c.body.size(); ++i) {
            if (c.body[i] == '\n' && (i == 0 || c.body[i - 1] != '\r')) expected.push_back('\r');
            expected.push_back(c.body[i]);
        }
        EXPECT_EQ(dvx_test::apr_b64_decode(encoded), expected + "\r\n");
    }
}

TEST_F(MailNotifyTest, QuotedArgumentsAndMixedCaseMailer) {
    dstr_assign_cstr(mailer_.addr(), "SENDMAIL");
    dstr_assign_cstr(arguments_.addr(), "-f \"updater service\" -oi");
    ASSERT_EQ(send("admin@example.test", "s", "b"), 0);
    EXPECT_EQ(record().argv, (std::vector<std::string>{path_.text(), "-f", "updater service", "-oi",
                                                       "admin@example.test"}));
}

// A line holding a lone dot ends a sendmail message unless the program is told
// to ignore dots: the transport tells it, once, whatever the settings say.
TEST_F(MailNotifyTest, LoneDotLineDoesNotCutTheMessage) {
    const std::string body = "Updated files:\r\n.\r\nafter the dot\r\n.\nend";
    struct Case {
        const char *arguments;
        std::vector<std::string> args;
    } cases[] = {
        {"-t", {"-i", "-t"}},
        {"-t -oi", {"-t", "-oi"}},
        {"-i -t", {"-i", "-t"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        dstr_assign_cstr(arguments_.addr(), c.arguments);
        if (mail_ != nullptr) mail_destroy(&mail_);
        ASSERT_EQ(send("admin@example.test", "dots", body), 0);
        Record r = record();
        std::vector<std::string> expected = {path_.text()};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        expected.push_back("admin@example.test");
        EXPECT_EQ(r.argv, expected);
        EXPECT_NE(r.input.find(body + "\r\n"), std::string::npos) << r.input;
    }
}

// The same mail sends twice through the transport it set up once.
TEST_F(MailNotifyTest, TransportStaysForTheNextSend) {
    ASSERT_EQ(send("a@example.test", "first", "one"), 0);
    void *transport = mail_->transport;
    ASSERT_EQ(send("b@example.test", "second", "two"), 0);
    EXPECT_EQ(mail_->transport, transport);
    Record r = record();
    EXPECT_EQ(r.argv.back(), "b@example.test");
    EXPECT_NE(r.input.find("Subject: second\r\n"), std::string::npos);
}

TEST_F(MailNotifyTest, SendmailExitCodeIsReported) {
    for (const char *code : {"75", "1"}) {
        setenv("FAKE_SENDMAIL_EXIT", code, 1);
        EXPECT_EQ(send("admin@example.test", "s", "b"), 4);
        ASSERT_FALSE(errors().empty());
        EXPECT_EQ(errors().back(), std::string("MAILER-EXIT [") + code + "]");
        EXPECT_TRUE(record().present);  // it read the message first
    }
    EXPECT_FALSE(logged("MAIL-SENT"));
}

TEST_F(MailNotifyTest, MissingProgramIsReported) {
    dstr_assign_cstr(path_.addr(), "/nonexistent/sbin/sendmail");
    EXPECT_EQ(send("admin@example.test", "s", "b"), 4);
    EXPECT_EQ(errors(),
              std::vector<std::string>{"START-FAILED [/nonexistent/sbin/sendmail -t -i] [" +
                                       status_text(ENOENT) + "]"});
    // A directory is no program either (the path is read when a mail sets
    // its transport up).
    mail_destroy(&mail_);
    dstr_assign_cstr(path_.addr(), dir_.path().c_str());
    EXPECT_EQ(send("admin@example.test", "s", "b"), 4);
    EXPECT_EQ(errors().back(),
              "START-FAILED [" + dir_.path() + " -t -i] [" + status_text(EACCES) + "]");
    EXPECT_FALSE(record().present);
}

// A program that ends without reading a large message: the write fails with a
// broken pipe (SIGPIPE is ignored), is logged, and the child is reaped.
TEST_F(MailNotifyTest, ProgramThatExitsEarly) {
    setenv("FAKE_SENDMAIL_EARLY", "1", 1);
    std::string body(4 << 20, 'x');
    EXPECT_EQ(send("admin@example.test", "s", body), 4);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0],
              "WRITE-FAILED [standard input of " + path_.text() + "] [" + status_text(EPIPE) + "]");
    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);  // no zombie left behind
}

TEST_F(MailNotifyTest, RecipientsEndingInABlankCannotBeSplit) {
    EXPECT_EQ(send("admin@example.test ", "s", "b"), 4);
    EXPECT_TRUE(logged("Can not convert command line string\r\n")) << log_text();
    EXPECT_FALSE(record().present);
    // So does an empty recipient text, which leaves the line ending in a blank.
    EXPECT_EQ(send("", "s", "b"), 4);
    EXPECT_EQ(errors().size(), 2u);
}

// A message sendmail cannot carry whole is refused before the program runs,
// so that it never mails an empty or forged message.
TEST_F(MailNotifyTest, IncompleteMessageStartsNoProgram) {
    EXPECT_EQ(send("admin@example.test", "", "body"), 22);
    EXPECT_EQ(send("admin@example.test", "s", ""), 22);
    EXPECT_EQ(send("admin@example.test", "s", "b", ""), 22);
    EXPECT_EQ(send("admin@example.test", "done\r\nBcc: spy@example.test", "b"), 22);
    EXPECT_FALSE(record().present);
    EXPECT_TRUE(errors().empty());
    EXPECT_FALSE(logged("MAIL-SENT"));
}

TEST_F(MailNotifyTest, SendmailSettingErrorsReachTheLog) {
    dstr_assign_cstr(path_.addr(), "/usr/sbin/../../tmp/sendmail");
    EXPECT_EQ(send("admin@example.test", "s", "b"), 4);
    EXPECT_EQ(mail_->transport, nullptr);
    dstr_assign_cstr(path_.addr(), DVX_FAKE_SENDMAIL_PATH);
    dstr_assign_cstr(arguments_.addr(), "");
    EXPECT_EQ(send("admin@example.test", "s", "b"), 3);
    EXPECT_EQ(errors(), (std::vector<std::string>{"SETTING-REFUSED [sendmail-path]",
                                                  "SETTING-MISSING [sendmail-arguments]"}));
    EXPECT_FALSE(record().present);
}

// --- SMTP ------------------------------------------------------------------

TEST_F(MailNotifyTest, SmtpMailThroughTheServer) {
    use_smtp({.user = "mailer", .password = "S3cret-Pa55"});
    dstr_assign_cstr(user_.addr(), "mailer");
    dstr_assign_cstr(password_.addr(), "S3cret-Pa55");
    auth_ = 1;
    ASSERT_EQ(send("r1@example.test, r2@example.test", "Update done", "one\ntwo"), 0) << log_text();
    EXPECT_EQ(mailer_.text(), "smtp");
    auto mails = smtp_.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].authenticated);
    EXPECT_EQ(mails[0].mail_from, "updater@example.test");
    EXPECT_EQ(mails[0].rcpt_to, (std::vector<std::string>{"r1@example.test", "r2@example.test"}));
    const std::string &data = mails[0].data;
    EXPECT_EQ(header(data, "From"), "updater@example.test");
    EXPECT_EQ(header(data, "To"), "r1@example.test, r2@example.test");
    EXPECT_EQ(header(data, "Subject"), "Update done");
    EXPECT_EQ(header(data, "Content-transfer-encoding"), "base64");
    EXPECT_EQ(dvx_test::apr_b64_decode(body_line(data)), "one\r\ntwo\r\n");
    EXPECT_TRUE(logged("MAIL-SENT [r1@example.test, r2@example.test]"));
    EXPECT_TRUE(errors().empty());
    // The password went to the server and nowhere else.
    EXPECT_FALSE(logged("S3cret-Pa55"));
    EXPECT_FALSE(logged(dvx_test::apr_b64_encode("S3cret-Pa55")));
}

TEST_F(MailNotifyTest, SmtpRefusalIsLoggedAndReturned) {
    use_smtp();
    ASSERT_TRUE(smtp_.set_failure(SmtpStep::Rcpt, 550, "no such user"));
    EXPECT_EQ(send("nobody@example.test", "s", "b"), -1);
    EXPECT_EQ(errors(), std::vector<std::string>{"SMTP-FAILED [550 no such user]"});
    EXPECT_FALSE(logged("MAIL-SENT"));
    EXPECT_TRUE(smtp_.messages().empty());
}

// Neither a refused login nor the sendmail road ever writes the password.
TEST_F(MailNotifyTest, PasswordNeverInALogLine) {
    use_smtp({.user = "mailer", .password = "Right-Pa55"});
    dstr_assign_cstr(user_.addr(), "mailer");
    dstr_assign_cstr(password_.addr(), "Wr0ng-Pa55");
    auth_ = 1;
    EXPECT_EQ(send("admin@example.test", "s", "b"), -1);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].rfind("SMTP-FAILED [535", 0), 0u) << errors()[0];

    mail_destroy(&mail_);
    dstr_assign_cstr(mailer_.addr(), "sendmail");
    setenv("FAKE_SENDMAIL_EXIT", "2", 1);
    EXPECT_EQ(send("admin@example.test", "s", "b"), 4);
    Record r = record();
    ASSERT_TRUE(r.present);
    std::string seen = r.input;
    for (const auto &a : r.argv) seen += a;
    EXPECT_EQ(seen.find("Wr0ng-Pa55"), std::string::npos);

    std::string log = log_text();
    for (const std::string &secret :
         {std::string("Wr0ng-Pa55"), dvx_test::apr_b64_encode("Wr0ng-Pa55")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        for (const auto &e : errors()) EXPECT_EQ(e.find(secret), std::string::npos);
    }
}

}  // namespace
