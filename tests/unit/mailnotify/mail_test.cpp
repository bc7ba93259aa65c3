// The mail object and the sendmail transport's parts: creation, the choice of
// transport, the checks of the sendmail settings and the message written to a
// real pipe.
#include <apr_file_io.h>
#include <apr_thread_proc.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "mail/mail.h"
#include "mail/smtp.h"
#include "tests/unit/mailnotify/mail_log_fixture.h"

namespace {

using mailtest::MailFixture;

// Turns an errno value or APR status into apr_strerror's text, to build the expected log line.
std::string status_text(int status) {
    char buffer[256];
    return apr_strerror(status, buffer, sizeof buffer);
}

// mail_create rejects a null out-pointer or null settings with 22. It gives a mail with no
// transport yet and a message whose four texts are empty. Destroy nulls the caller's pointer, and
// a second destroy then returns 22.
TEST_F(MailFixture, CreateGivesAnEmptyMessageAndDestroyClearsTheSlot) {
    NotificationMail *mail = nullptr;
    EXPECT_EQ(mail_create(nullptr, &settings_), 22);
    EXPECT_EQ(mail_create(&mail, nullptr), 22);
    ASSERT_EQ(mail_create(&mail, &settings_), 0);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->transport, nullptr);
    EXPECT_EQ(mail->settings, &settings_);
    ASSERT_NE(mail->message, nullptr);
    for (DynString s :
         {mail->message->from, mail->message->to, mail->message->subject, mail->message->body})
        EXPECT_TRUE(dstr_is_empty(s));
    EXPECT_NE(mail->pool, nullptr);
    // A non-empty mailer is left as given; the next test shows what happens to an empty one.
    EXPECT_EQ(mailer_.text(), "sendmail");  // a given mailer stays
    fill(mail, "a@x", "b@y", "s", "body");
    EXPECT_EQ(mail_destroy(&mail), 0);
    EXPECT_EQ(mail, nullptr);
    EXPECT_EQ(mail_destroy(&mail), 22);
    EXPECT_EQ(mail_destroy(nullptr), 22);
}

// An empty mailer is rewritten to "smtp" inside the settings string itself, so the caller's own
// setting changes.
TEST_F(MailFixture, EmptyMailerBecomesSmtpInTheCallersString) {
    dstr_assign_cstr(mailer_.addr(), "");
    NotificationMail *mail = nullptr;
    ASSERT_EQ(mail_create(&mail, &settings_), 0);
    EXPECT_EQ(mailer_.text(), "smtp");
    mail_destroy(&mail);
}

// Each operation refuses a null argument, or an empty transport slot, with 22.
TEST_F(MailFixture, NullArgumentsOfTheOperations) {
    EXPECT_EQ(mail_send(nullptr), 22);
    EXPECT_EQ(mail_sendmail_send(nullptr), 22);
    EXPECT_EQ(mail_sendmail_destroy(nullptr), 22);
    void *empty = nullptr;
    EXPECT_EQ(mail_sendmail_destroy(&empty), 22);
    NotificationMail mail{};
    MailMessage message{};
    EXPECT_EQ(mail_sendmail_setup(nullptr, &settings_, &message), 22);
    EXPECT_EQ(mail_sendmail_setup(&mail, nullptr, &message), 22);
    EXPECT_EQ(mail_sendmail_setup(&mail, &settings_, nullptr), 22);
    EXPECT_EQ(mail_sendmail_write_message(nullptr, nullptr), 22);
    EXPECT_EQ(mail_pipe_write(nullptr, "x", 1, nullptr), 22);
}

// The mailer word picks the transport, ignoring case; another word sets
// nothing up.
TEST_F(MailFixture, MailerSelectsTheTransport) {
    // "smtp " with a trailing blank is refused, so only the whole word is matched, ignoring case.
    // For an unknown word, mail_send returns -1, sets no transport or send slot and logs
    // UNKNOWN-MAILER.
    struct Case {
        const char *mailer;
        MailTransportSend send;  // NULL: refused with -1
    } cases[] = {
        {"sendmail", mail_sendmail_send},
        {"SendMail", mail_sendmail_send},
        {"SMTP", mail_smtp_send},
        {"smtp", mail_smtp_send},
        {"postfix", nullptr},
        {"smtp ", nullptr},
    };
    // The SMTP server is a closed port: the SMTP sends fail quickly.
    port_ = 1;
    // A fresh mail per case means the chosen transport comes only from this case's mailer.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mailer);
        dstr_assign_cstr(mailer_.addr(), c.mailer);
        NotificationMail *mail = nullptr;
        ASSERT_EQ(mail_create(&mail, &settings_), 0);
        fill(mail, "updater@example.test", "admin@example.test", "subject", "body");
        int rc = mail_send(mail);
        if (c.send == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(mail->transport, nullptr);
            EXPECT_EQ(mail->send, nullptr);
            EXPECT_EQ(errors().back(), "UNKNOWN-MAILER");
        } else {
            EXPECT_EQ(mail->send, c.send);
            EXPECT_NE(mail->transport, nullptr);
            // sendmail runs the program at path_ and is expected to succeed, while SMTP fails
            // against the closed port.
            if (c.send == mail_sendmail_send) {
                EXPECT_EQ(rc, 0);
            } else {
                EXPECT_NE(rc, 0);
            }
        }
        EXPECT_EQ(mail_destroy(&mail), 0);
    }
}

// A mailer that changes between two sends of one mail gets its own transport.
TEST_F(MailFixture, ChangedMailerReplacesTheTransport) {
    port_ = 1;
    dstr_assign_cstr(mailer_.addr(), "smtp");
    NotificationMail *mail = nullptr;
    ASSERT_EQ(mail_create(&mail, &settings_), 0);
    fill(mail, "updater@example.test", "admin@example.test", "subject", "body");
    EXPECT_NE(mail_send(mail), 0);
    EXPECT_EQ(mail->send, mail_smtp_send);
    // Changing the mailer between two sends makes the second mail_send put a sendmail transport in
    // place of the SMTP one. The new transport points at the same message.
    dstr_assign_cstr(mailer_.addr(), "sendmail");
    EXPECT_EQ(mail_send(mail), 0);
    EXPECT_EQ(mail->send, mail_sendmail_send);
    EXPECT_EQ(static_cast<SendmailTransport *>(mail->transport)->message, mail->message);
    EXPECT_EQ(mail_destroy(&mail), 0);
}

// The path is checked before the arguments. An empty setting gives 3 and SETTING-MISSING. ".."
// anywhere in the path, even inside a name like "send..mail", gives 4 and SETTING-REFUSED, while a
// single dot is accepted.
TEST_F(MailFixture, SendmailSettingsAreChecked) {
    struct Case {
        const char *path;
        const char *arguments;
        int result;
        const char *error;
    } cases[] = {
        {"", "-t -i", 3, "SETTING-MISSING [sendmail-path]"},
        {"", "", 3, "SETTING-MISSING [sendmail-path]"},  // the path is checked first
        {"/usr/lib/../sbin/sendmail", "-t", 4, "SETTING-REFUSED [sendmail-path]"},
        {"/usr/sbin/send..mail", "-t", 4, "SETTING-REFUSED [sendmail-path]"},
        {"../sendmail", "", 4, "SETTING-REFUSED [sendmail-path]"},
        {"/usr/sbin/sendmail", "", 3, "SETTING-MISSING [sendmail-arguments]"},
        {"/usr/sbin/sendmail", "-t", 0, nullptr},
        {"/usr/sbin/sendmail.d/x", "-t", 0, nullptr},  // one dot is no parent
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + "|" + c.arguments);
        dstr_assign_cstr(path_.addr(), c.path);
        dstr_assign_cstr(arguments_.addr(), c.arguments);
        // Counting the errors first lets each case check that a refusal adds exactly one message
        // and a success adds none.
        size_t before = errors().size();
        NotificationMail mail{};
        MailMessage message{};
        EXPECT_EQ(mail_sendmail_setup(&mail, &settings_, &message), c.result);
        if (c.result != 0) {
            EXPECT_EQ(mail.transport, nullptr);
            ASSERT_EQ(errors().size(), before + 1);
            EXPECT_EQ(errors().back(), c.error);
            continue;
        }
        ASSERT_NE(mail.transport, nullptr);
        auto *t = static_cast<SendmailTransport *>(mail.transport);
        // The transport's path and arguments carry the same text as the settings, and it points
        // back at the given settings and message.
        EXPECT_EQ(dvx_test::text(t->path), c.path);
        EXPECT_EQ(dvx_test::text(t->arguments), c.arguments);
        EXPECT_EQ(t->settings, &settings_);
        EXPECT_EQ(t->message, &message);
        EXPECT_EQ(mail_sendmail_destroy(&mail.transport), 0);
        EXPECT_EQ(mail.transport, nullptr);
        EXPECT_EQ(errors().size(), before);
    }
}

// A pipe standing in for the child's standard input.
class PipeTest : public MailFixture {
   protected:
    void SetUp() override {
        MailFixture::SetUp();
        // If the base SetUp hit a fatal assertion, its log or directory may be missing, so the
        // rest of the setup is skipped.
        if (HasFatalFailure()) return;
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        // The pipe's write end becomes child_.in, where the transport writes as if to a spawned
        // program. read_end_ stays here for written().
        ASSERT_EQ(apr_file_pipe_create_ex(&read_end_, &child_.in, APR_FULL_BLOCK, pool_),
                  APR_SUCCESS);
        ASSERT_EQ(mail_sendmail_setup(&mail_, &settings_, &message_), 0);
        transport_ = static_cast<SendmailTransport *>(mail_.transport);
    }
    void TearDown() override {
        // The transport is destroyed before the message it points at is released.
        if (mail_.transport != nullptr) mail_sendmail_destroy(&mail_.transport);
        for (DynString *s : {&message_.from, &message_.to, &message_.subject, &message_.body})
            dstr_release(s);
        if (pool_ != nullptr) apr_pool_destroy(pool_);
        MailFixture::TearDown();
    }
    // Closes the writing end and reads everything written.
    std::string written() {
        // Closing the write end first lets the reads reach end of file instead of blocking once
        // the data is drained.
        apr_file_close(child_.in);
        child_.in = nullptr;
        std::string out;
        char buffer[4096];
        for (;;) {
            apr_size_t n = sizeof buffer;
            // Reading stops at end of file, at an error, or when zero bytes come back.
            if (apr_file_read(read_end_, buffer, &n) != APR_SUCCESS || n == 0) break;
            out.append(buffer, n);
        }
        return out;
    }
    void set(const char *from, const char *to, const char *subject, const char *body) {
        dstr_assign_cstr(&message_.from, from);
        dstr_assign_cstr(&message_.to, to);
        dstr_assign_cstr(&message_.subject, subject);
        dstr_assign_cstr(&message_.body, body);
    }

    apr_pool_t *pool_ = nullptr;
    apr_file_t *read_end_ = nullptr;
    apr_proc_t child_{};
    NotificationMail mail_{};
    MailMessage message_{dstr_empty_block, dstr_empty_block, dstr_empty_block, dstr_empty_block};
    SendmailTransport *transport_ = nullptr;
};

// A 7-bit body with short lines goes out exactly as composed: no line-end
// change, no encoding.
TEST_F(PipeTest, MessageIsHeadersAndTheBodyAsComposed) {
    set("updater@example.test", "a@x.test, b@y.test",
        "Gr\xc3\xbc\xc3\x9f"
        "e 100% done",
        "line one\nline two\r\n.\nlast");
    ASSERT_EQ(mail_sendmail_write_message(transport_, &child_), 0);
    // The headers end in CR LF and a blank line. The body's mixed line ends and its lone-dot line
    // pass through unchanged, and only a final CR LF is added. The subject's non-ASCII bytes add
    // no MIME headers, because only the body decides that.
    EXPECT_EQ(written(),
              "From: updater@example.test\r\n"
              "To: a@x.test, b@y.test\r\n"
              "Subject: Gr\xc3\xbc\xc3\x9f"
              "e 100% done\r\n"
              "\r\n"
              "line one\nline two\r\n.\nlast\r\n");
}

// A body beyond ASCII is named as UTF-8 and goes in base64, its line ends
// made CR LF, as the SMTP road sends it.
TEST_F(PipeTest, BodyBeyondAsciiGoesNamedAndInBase64) {
    set("updater@example.test", "a@x.test", "done", "line one\nline two\r\n.\nlast \xe2\x82\xac");
    // The three MIME headers come after Subject and before the blank line, and the encoded body is
    // one line ending in CR LF.
    ASSERT_EQ(mail_sendmail_write_message(transport_, &child_), 0);
    EXPECT_EQ(written(),
              "From: updater@example.test\r\n"
              "To: a@x.test\r\n"
              "Subject: done\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "\r\n"
              "bGluZSBvbmUNCmxpbmUgdHdvDQouDQpsYXN0IOKCrA0K\r\n");
}

TEST_F(PipeTest, IncompleteOrBrokenMessageWritesNothing) {
    const char *kFull[] = {"from@x", "to@y", "subject", "body"};
    // Emptying each of the four fields in turn must give 22, so none of from, to, subject or body
    // may be empty.
    for (int missing = 0; missing < 4; ++missing) {
        const char *t[4] = {kFull[0], kFull[1], kFull[2], kFull[3]};
        t[missing] = "";
        set(t[0], t[1], t[2], t[3]);
        EXPECT_EQ(mail_sendmail_write_message(transport_, &child_), 22) << missing;
    }
    // A line break in a header value would start a header of its own.
    set("from@x", "to@y", "done\r\nBcc: other@z", "body");
    EXPECT_EQ(mail_sendmail_write_message(transport_, &child_), 22);
    set("from@x", "to@y\nBcc: other@z", "subject", "body");
    EXPECT_EQ(mail_sendmail_write_message(transport_, &child_), 22);
    // The body may hold any line breaks.
    set("from@x", "to@y", "subject", "\r\n\n");
    // The refused calls wrote nothing, so the pipe holds only this message. The body "\r\n\n"
    // passes unchanged, followed by the appended CR LF.
    EXPECT_EQ(mail_sendmail_write_message(transport_, &child_), 0);
    EXPECT_EQ(written(), "From: from@x\r\nTo: to@y\r\nSubject: subject\r\n\r\n\r\n\n\r\n");
}

TEST_F(PipeTest, WriteToAClosedPipeIsLogged) {
    // Closing the read end makes writes fail with EPIPE. The fixture ignores SIGPIPE, so the test
    // process survives the failed write.
    apr_file_close(read_end_);
    read_end_ = nullptr;
    // Even when the write fails, mail_pipe_write returns the requested length, 4. It logs
    // WRITE-FAILED naming the standard input of the program at path_ and the EPIPE text.
    EXPECT_EQ(mail_pipe_write(transport_, "data", 4, &child_), 4);
    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors().back(),
              "WRITE-FAILED [standard input of " + path_.text() + "] [" + status_text(EPIPE) + "]");
    EXPECT_EQ(mail_pipe_write(transport_, "", 0, &child_), 0);  // nothing to write
}

}  // namespace
