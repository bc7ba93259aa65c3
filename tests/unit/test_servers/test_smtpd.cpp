// Tests of the SMTP test server: the plain HELO dialogue, AUTH LOGIN, stored mail, injected
// failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/servers.h"
#include "tests/unit/test_servers/curl_client.h"

using namespace dvx_test;

namespace {

// A line-at-a-time SMTP client over a plain socket, like the updater's own.
class SmtpClient {
   public:
    // Connects to the loopback address at port. If connect fails, the socket is closed and fd_
    // stays -1, which ok() reports and which the destructor leaves alone.
    explicit SmtpClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SmtpClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Loops because one send may write only part of the text. MSG_NOSIGNAL turns writing to a peer
    // that has closed into an error return instead of a SIGPIPE that would end the test process.
    bool send(const std::string &text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // The last line of the next reply (multi-line replies are read whole); "" at EOF.
    std::string reply() {
        // Complete CR LF lines are taken from buffer_ first. Only when no complete line remains
        // does it wait for more bytes, so bytes read past one reply stay for the next call. A line
        // whose fourth character is '-' continues a multi-line reply and is dropped: for example,
        // "250-SIZE" is skipped and the "250 OK" after it is returned.
        for (;;) {
            size_t eol = buffer_.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 2);
                if (line.size() >= 4 && line[3] == '-') continue;
                return line;
            }
            pollfd p = {fd_, POLLIN, 0};
            // A ten-second timeout or a poll error gives "" just like end of file, so a silent
            // server cannot hang a test.
            if (poll(&p, 1, 10000) <= 0) return "";
            char buf[1400];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "";
            buffer_.append(buf, size_t(n));
        }
    }
    // Only one CR LF is appended. Callers embed more CR LF pairs in line to send several lines at
    // once, such as message lines ending with the closing dot, and get back the single reply that
    // follows.
    std::string command(const std::string &line) {
        if (!send(line + "\r\n")) return "";
        return reply();
    }

   private:
    int fd_ = -1;
    std::string buffer_;
};

// An empty reply gives an empty code, which never equals an expected three-digit code.
std::string code_of(const std::string &reply) {
    return reply.substr(0, 3);
}

// One sender, one recipient and DATA accepted: the server waits for the
// message lines a test sends next.
void start_data(SmtpClient &c) {
    SCOPED_TRACE("envelope");
    EXPECT_EQ("250", code_of(c.command("MAIL FROM:<a@b>")));
    EXPECT_EQ("250", code_of(c.command("RCPT TO:<c@d>")));
    EXPECT_EQ("354", code_of(c.command("DATA")));
}

// Runs the whole dialogue; returns the reply that did not carry the expected
// code, or "" when every step succeeded.
std::string run_dialogue(int port, bool auth) {
    // Returns at the first wrong code, so the caller sees the reply that broke the dialogue. "no
    // connection" and "closed" stand for failures that produced no reply at all.
    SmtpClient c(port);
    if (!c.ok()) return "no connection";
    std::string r = c.reply();
    if (code_of(r) != "220") return r;
    if (code_of(r = c.command("helo testhost")) != "250") return r;
    if (auth) {
        if (code_of(r = c.command("AUTH LOGIN")) != "334") return r;
        if (code_of(r = c.command("bWFpbHVzZXI=")) != "334") return r;  // mailuser
        if (code_of(r = c.command("bWFpbHBhc3M=")) != "235") return r;  // mailpass
    }
    if (code_of(r = c.command("MAIL FROM: <updater@host.test>")) != "250") return r;
    if (code_of(r = c.command("RCPT TO:<admin@site.test>")) != "250") return r;
    if (code_of(r = c.command("RCPT TO:<second@site.test>")) != "250") return r;
    if (code_of(r = c.command("DATA")) != "354") return r;
    // The message is sent without its final CR LF. The next command "\r\n." supplies it plus the
    // end-of-data dot, which is why the stored data ends in CR LF.
    c.send("Subject: report\r\nMIME-Version: 1.0\r\n\r\nbGluZQ0K");
    if (code_of(r = c.command("\r\n.")) != "250") return r;
    // A server that closes instead of answering QUIT produces an empty reply, reported as
    // "closed".
    if (code_of(r = c.command("quit")) != "221") return r.empty() ? "closed" : r;
    return "";
}

}  // namespace

// The dialogue uses lowercase helo and quit and puts a space after "MAIL FROM:". The server must
// accept these and store the addresses without their angle brackets.
TEST(SmtpServer, StoresAMessageWithItsEnvelope) {
    TestSmtpServer smtp;
    std::string error;
    ASSERT_TRUE(smtp.start({}, &error)) << error;
    EXPECT_EQ("", run_dialogue(smtp.port(), false));
    auto mail = smtp.messages();
    ASSERT_EQ(1u, mail.size());
    EXPECT_EQ("testhost", mail[0].helo);
    EXPECT_FALSE(mail[0].authenticated);
    EXPECT_EQ("updater@host.test", mail[0].mail_from);
    EXPECT_EQ((std::vector<std::string>{"admin@site.test", "second@site.test"}), mail[0].rcpt_to);
    EXPECT_EQ("Subject: report\r\nMIME-Version: 1.0\r\n\r\nbGluZQ0K\r\n", mail[0].data);

    // Client lines are recorded as sent, casing and spacing included. The full transcript begins
    // with the server's 220 greeting, which is marked as not from the client.
    auto lines = smtp.client_lines(1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("helo testhost", lines[0]);
    EXPECT_EQ("MAIL FROM: <updater@host.test>", lines[1]);
    EXPECT_EQ("quit", lines.back());
    auto all = smtp.transcript();
    ASSERT_FALSE(all.empty());
    EXPECT_FALSE(all[0].from_client);
    EXPECT_EQ("220", all[0].line.substr(0, 3));
}

// A message line starting with a dot is sent with an extra dot, and the server drops the first dot
// of such a line. So "..leading dot" is stored as ".leading dot", while the lone dot still ends
// the data.
TEST(SmtpServer, DotStuffedLinesAreRestored) {
    TestSmtpServer smtp;
    std::string error;
    ASSERT_TRUE(smtp.start({}, &error)) << error;
    SmtpClient c(smtp.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ("220", code_of(c.reply()));
    EXPECT_EQ("250", code_of(c.command("HELO h")));
    start_data(c);
    EXPECT_EQ("250", code_of(c.command("..leading dot\r\nplain\r\n.")));
    auto mail = smtp.messages();
    ASSERT_EQ(1u, mail.size());
    EXPECT_EQ(".leading dot\r\nplain\r\n", mail[0].data);
}

// Lines of 998 octets (1000 with CR LF) pass; one octet more is refused, in
// a command and in the message, as a standards-conforming server does.
TEST(SmtpServer, LinesOverTheLimitAreRefused) {
    TestSmtpServer smtp;
    std::string error;
    ASSERT_TRUE(smtp.start({}, &error)) << error;
    SmtpClient c(smtp.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ("220", code_of(c.reply()));
    // "HELO " is five octets, so 5 + 993 = 998, the longest line allowed. Adding one more 'h'
    // makes 999 octets, which is refused.
    EXPECT_EQ("250", code_of(c.command("HELO " + std::string(998 - 5, 'h'))));
    EXPECT_EQ("500 Line too long", c.command("HELO " + std::string(999 - 5, 'h')));
    EXPECT_EQ("500 Line too long", c.command("HELO " + std::string(5000, 'h')));
    start_data(c);
    // A 998-octet message line is stored whole. The next message, with a 999-octet line, gets 500
    // at its end and is not stored. The session stays usable, since QUIT still gets 221 and
    // exactly one message is kept.
    EXPECT_EQ("250", code_of(c.command(std::string(998, 'a') + "\r\n.")));
    start_data(c);
    EXPECT_EQ("500 Line too long", c.command("short\r\n" + std::string(999, 'a') + "\r\n."));
    EXPECT_EQ("221", code_of(c.command("QUIT")));
    auto mail = smtp.messages();
    ASSERT_EQ(1u, mail.size());
    EXPECT_EQ(std::string(998, 'a') + "\r\n", mail[0].data);
}

TEST(SmtpServer, AuthLoginIsCheckedWhenAUserIsConfigured) {
    TestSmtpServer smtp;
    SmtpServerOptions options;
    options.user = "mailuser";
    options.password = "mailpass";
    std::string error;
    ASSERT_TRUE(smtp.start(options, &error)) << error;

    // Once a user is configured, skipping AUTH makes MAIL FROM fail with 530. The full AUTH LOGIN
    // exchange lets the whole dialogue succeed.
    EXPECT_EQ("530", code_of(run_dialogue(smtp.port(), false)));
    EXPECT_EQ("", run_dialogue(smtp.port(), true));
    {
        // The block closes this client at its end. Its rejected login stores nothing, so the
        // single message checked below is the authenticated one.
        SmtpClient c(smtp.port());
        c.reply();
        c.command("helo x");
        c.command("AUTH LOGIN");
        c.command("bWFpbHVzZXI=");
        EXPECT_EQ("535", code_of(c.command("d3Jvbmc=")));  // wrong
    }
    auto mail = smtp.messages();
    ASSERT_EQ(1u, mail.size());
    EXPECT_TRUE(mail[0].authenticated);
    EXPECT_EQ("mailuser", mail[0].auth_user);
    EXPECT_EQ("mailpass", mail[0].auth_password);
}

// Each case makes the server answer one step with the given code. run_dialogue must return exactly
// that code and text. Only at QUIT has the message already been accepted, so only that case stores
// it.
TEST(SmtpServer, InjectedReplyAtEachStep) {
    struct Case {
        SmtpStep step;
        int code;
        bool stored;  // the message is kept although the dialogue fails
    };
    const Case cases[] = {
        {SmtpStep::Connect, 554, false},  {SmtpStep::Helo, 501, false},
        {SmtpStep::Auth, 504, false},     {SmtpStep::AuthUser, 535, false},
        {SmtpStep::AuthPass, 535, false}, {SmtpStep::Mail, 550, false},
        {SmtpStep::Rcpt, 553, false},     {SmtpStep::Data, 451, false},
        {SmtpStep::EndData, 552, false},  {SmtpStep::Quit, 421, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh server per case makes the message count start at zero. After clear_failures, the
        // same server must complete the whole dialogue again.
        TestSmtpServer smtp;
        std::string error;
        ASSERT_TRUE(smtp.start({}, &error)) << error;
        ASSERT_TRUE(smtp.set_failure(c.step, c.code, "injected failure"));
        EXPECT_EQ(std::to_string(c.code) + " injected failure", run_dialogue(smtp.port(), true));
        EXPECT_EQ(c.stored ? 1u : 0u, smtp.messages().size());
        ASSERT_TRUE(smtp.clear_failures());
        EXPECT_EQ("", run_dialogue(smtp.port(), true));
    }
}

// set_drop closes the connection at a step without replying. At QUIT the accepted message is kept
// and the dialogue ends as "closed". At Connect no greeting arrives, so reply() returns "".
TEST(SmtpServer, DroppedConnectionAtQuitKeepsTheMessage) {
    TestSmtpServer smtp;
    std::string error;
    ASSERT_TRUE(smtp.start({}, &error)) << error;
    ASSERT_TRUE(smtp.set_drop(SmtpStep::Quit));
    EXPECT_EQ("closed", run_dialogue(smtp.port(), false));
    EXPECT_EQ(1u, smtp.messages().size());
    ASSERT_TRUE(smtp.set_drop(SmtpStep::Connect));
    SmtpClient c(smtp.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ("", c.reply());
}

namespace {

// libcurl read callback: copies up to size*count bytes from the front of the string and removes
// them. Once the text is used up it returns 0, which ends the upload.
size_t read_text(char *buffer, size_t size, size_t count, void *user) {
    auto *text = static_cast<std::string *>(user);
    size_t n = std::min(size * count, text->size());
    memcpy(buffer, text->data(), n);
    text->erase(0, n);
    return n;
}

}  // namespace

// LOGIN_OPTIONS makes libcurl use AUTH LOGIN against the configured user. The recipient list must
// live through the transfer, so it is freed only after fetch returns. The stored sender and
// recipient lose their angle brackets.
TEST(SmtpServer, AcceptsMailFromLibcurlWithAuthLogin) {
    TestSmtpServer smtp;
    SmtpServerOptions options;
    options.user = "curluser";
    options.password = "curlpass";
    std::string error;
    ASSERT_TRUE(smtp.start(options, &error)) << error;
    std::string message = "Subject: via curl\r\n\r\nbody line\r\n";
    curl_slist *rcpt = curl_slist_append(nullptr, "<to@site.test>");
    Fetched f = fetch("smtp://127.0.0.1:" + std::to_string(smtp.port()), [&](CURL *h) {
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, "<from@host.test>");
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
        curl_easy_setopt(h, CURLOPT_USERNAME, "curluser");
        curl_easy_setopt(h, CURLOPT_PASSWORD, "curlpass");
        curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_text);
        curl_easy_setopt(h, CURLOPT_READDATA, &message);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    });
    curl_slist_free_all(rcpt);
    ASSERT_EQ(CURLE_OK, f.rc) << f.error;
    auto mail = smtp.messages();
    ASSERT_EQ(1u, mail.size());
    EXPECT_EQ("curluser", mail[0].auth_user);
    EXPECT_EQ("from@host.test", mail[0].mail_from);
    EXPECT_EQ(std::vector<std::string>{"to@site.test"}, mail[0].rcpt_to);
    EXPECT_EQ("Subject: via curl\r\n\r\nbody line\r\n", mail[0].data);
}
