// The notification mail at the end of a run: when it is due, what it says,
// and what a real mail program (the fake sendmail) receives.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "foundation/encoding.h"
#include "logging/logcontext.h"
#include "logging/startup.h"
#include "mail/mail_types.h"
#include "tests/support/apr_base64.h"
#include "tests/support/dstr.h"
#include "tests/support/tempdir.h"
#include "tests/unit/msgcat/catalogue_builder.h"
#include "tests/unit/mailnotify/mail_log_fixture.h"
#include "updater/app_context.h"
#include "updater/notify.h"
#include "updater/notify_int.h"

extern char **environ;

namespace {

// Marker texts, so that each part of a mail shows where it came from.
constexpr const char *kCatalogue =
    "2\t2\tM2\tWRITE-FAILED [%1] [%2]\n"
    "151\t4\tM151\tSTART-FAILED [%1%2%3] [%4]\n"
    "1000\t0\tM1000\tUNKNOWN-MAILER\n"
    "1001\t1\tM1001\tMAIL-SENT [%1]\n"
    "1002\t1\tM1002\tSETTING-MISSING [%1]\n"
    "1003\t1\tM1003\tSETTING-REFUSED [%1]\n"
    "1005\t1\tM1005\tMAILER-EXIT [%1]\n"
    "1008\t1\tM1008\tSMTP-FAILED [%1]\n"
    "2014\t1\tM2014\tBAD-WHEN [%1]\n"
    "2037\t0\tM2037\tSUBJ-UPDATED\n"
    "2038\t0\tM2038\tBODY-UPDATED\n"
    "2039\t0\tM2039\tSUBJ-UP-TO-DATE\n"
    "2040\t0\tM2040\tBODY-UP-TO-DATE\n"
    "2041\t0\tM2041\tSUBJ-FAILED\n"
    "2042\t0\tM2042\tERR:\\s\n"
    "2043\t0\tM2043\t--DEFAULT-FOOTER--\n";

constexpr const char *kFooter = "--DEFAULT-FOOTER--";

// One FileListNode list made from UTF-8 names, freed with the test.
struct FileList {
    FileListNode *head = nullptr;
    // Builds the list in the order of the names given, so the update mail lists them in that
    // order. The tail pointer always points at the link that the next node goes into.
    explicit FileList(std::vector<std::string> names) {
        FileListNode **tail = &head;
        for (const std::string &name : names) {
            auto *node = new FileListNode{};
            // The first call, with no buffer and size 0, measures the UTF-16 length. The buffer
            // gets one unit more so that the second call has room for the terminator.
            size_t n = sys_utf8_to_utf16(name.c_str(), SYS_NUL_TERMINATED, nullptr, 0);
            node->text = new char16_t[n + 1];
            sys_utf8_to_utf16(name.c_str(), SYS_NUL_TERMINATED, node->text, n + 1);
            *tail = node;
            // Moves the tail to the new node's own link, so the next name is appended after this
            // one.
            tail = &node->next;
        }
    }
    // Walks the list from the head and frees each text with delete[], matching its new[], before
    // freeing the node.
    ~FileList() {
        while (head != nullptr) {
            FileListNode *next = head->next;
            delete[] head->text;
            delete head;
            head = next;
        }
    }
};

class NotifyTest : public mailtest::MailFixture {
   protected:
    // Set in the constructor, which runs before SetUp, so the base fixture's SetUp already sees
    // the marker catalogue.
    NotifyTest() { catalogue_text_ = kCatalogue; }
    void SetUp() override {
        MailFixture::SetUp();
        // If the base fixture failed fatally, the context is left as it is and the test body does
        // not run.
        if (HasFatalFailure()) return;

        AppData &app = ctx_.app;
        // Every string starts as an empty block, including those the test never assigns. This lets
        // TearDown release all ten alike.
        for (DynString *s : strings()) *s = dstr_empty_block;
        dstr_assign_cstr(&app.mailer, "sendmail");
        dstr_assign_cstr(&app.sendmail_arguments, "-t -i");
#ifdef DVX_FAKE_SENDMAIL_PATH
        dstr_assign_cstr(&app.sendmail_path, DVX_FAKE_SENDMAIL_PATH);
#endif
        app.smtp_port = 25;
        app.smtp_timeout = 30;
        // 1 is the "always" rule of NotifyRule.DueByNotifyWhenAndStatus, so by default every
        // outcome is due.
        app.notify_when = 1;
        // The interrupt flag is global state shared by all tests. It is cleared here and again in
        // TearDown, so a case that sets it cannot leak into the next test.
        app_signals.interrupted = 0;
    }
    void TearDown() override {
        app_signals.interrupted = 0;
        for (DynString *s : strings()) dstr_release(s);
        MailFixture::TearDown();
    }

    // The one list of the AppData strings the fixture owns. SetUp empties them and TearDown
    // releases them, so a new string setting must be added here to be handled by both.
    std::vector<DynString *> strings() {
        AppData &a = ctx_.app;
        return {&a.mailer,       &a.sendmail_arguments, &a.sendmail_path, &a.smtp_server,
                &a.smtp_user,    &a.smtp_password,      &a.email_to,      &a.email_from,
                &a.email_footer, &a.rollback_outcome};
    }

    // The mail program's standard input for a message.
    static std::string input(const std::string &from, const std::string &to,
                             const std::string &subject, const std::string &body) {
        // Headers end with CR LF, a blank line separates them from the body, and the body gets one
        // closing CR LF.
        return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\n" + body +
               "\r\n";
    }

    // The same for a body beyond ASCII, which goes named and in base64.
    static std::string encoded_input(const std::string &from, const std::string &to,
                                     const std::string &subject, const std::string &body) {
        // The body is encoded together with its closing CR LF, then cut into lines of 76
        // characters, each ending in CR LF. A 100-character encoding, for example, becomes a line
        // of 76 and a line of 24.
        const std::string encoded = dvx_test::apr_b64_encode(body + "\r\n");
        std::string lines;
        for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
        return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
               "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               lines;
    }

    // Composes without sending.
    void compose(int status, const StrArray *errors, const FileListNode *files,
                 std::string *subject, std::string *body, std::string *from = nullptr,
                 std::string *to = nullptr) {
        // All four parts start empty for notify_compose to fill, and all four are released at the
        // end of the helper.
        MailMessage m{dstr_empty_block, dstr_empty_block, dstr_empty_block, dstr_empty_block};
        // An ASSERT in a void helper returns from the helper only. On failure the outputs stay
        // untouched and the calling test goes on.
        ASSERT_EQ(notify_compose(&ctx_.app, status, errors, files, &m), 0);
        *subject = dvx_test::text(m.subject);
        *body = dvx_test::text(m.body);
        if (from != nullptr) *from = dvx_test::text(m.from);
        if (to != nullptr) *to = dvx_test::text(m.to);
        for (DynString *s : {&m.from, &m.to, &m.subject, &m.body}) dstr_release(s);
    }

    AppContext ctx_{};
};

// notify_is_due gives 1 for due, 0 for not due, and -1 for a notify_when outside 0 to 3. The
// status is -1 for a failure, 0 for an update and 1 for up to date.
TEST(NotifyRule, DueByNotifyWhenAndStatus) {
    struct Case {
        int32_t when;
        int status;
        int due;
    } cases[] = {
        {0, -1, 0}, {0, 0, 0},   {0, 1, 0},  // never
        {1, -1, 1}, {1, 0, 1},   {1, 1, 1},  // always
        {2, -1, 1}, {2, 0, 0},   {2, 1, 0},  // failures only
        {3, -1, 0}, {3, 0, 1},   {3, 1, 0},  // successes only: up to date is not one
        {4, 0, -1}, {-1, 0, -1}, {99, -1, -1},
    };
    // The streamed pair names the failing case, since all cases share one loop.
    for (const Case &c : cases)
        EXPECT_EQ(notify_is_due(c.when, c.status), c.due) << c.when << " / " << c.status;
}

#ifdef DVX_FAKE_SENDMAIL_PATH

// The whole step over the run's outcomes: only a due mail reaches the program,
// and never one for a check or an interrupted run.
TEST_F(NotifyTest, MailIsSentOnlyWhenDue) {
    struct Case {
        const char *outcome;
        int32_t when;
        int status;
        bool check_only;
        bool interrupted;
        const char *subject;  // NULL: no mail
    } cases[] = {
        {"updated, always", 1, 0, false, false, "SUBJ-UPDATED"},
        {"updated, successes", 3, 0, false, false, "SUBJ-UPDATED"},
        {"updated, failures", 2, 0, false, false, nullptr},
        {"updated, never", 0, 0, false, false, nullptr},
        {"up to date, always", 1, 1, false, false, "SUBJ-UP-TO-DATE"},
        {"up to date, successes", 3, 1, false, false, nullptr},
        {"up to date, failures", 2, 1, false, false, nullptr},
        {"failure, always", 1, -1, false, false, "SUBJ-FAILED"},
        {"failure, failures", 2, -1, false, false, "SUBJ-FAILED"},
        {"failure, successes", 3, -1, false, false, nullptr},
        {"failure, never", 0, -1, false, false, nullptr},
        {"check mode, always", 1, 0, true, false, nullptr},
        {"check mode failure, failures", 2, -1, true, false, nullptr},
        {"interrupted, always", 1, -1, false, true, nullptr},
        {"interrupted, failures", 2, -1, false, true, nullptr},
    };
    // The record is removed before each case, so its presence shows only what this case sent.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.outcome);
        std::remove(record_.c_str());
        ctx_.app.notify_when = c.when;
        ctx_.settings.check_only = c.check_only ? 1 : 0;
        app_signals.interrupted = c.interrupted ? 1 : 0;
        // The step returns 0 whether or not a mail was due.
        EXPECT_EQ(app_send_notification(&ctx_, c.status), 0);
        mailtest::Record r = record();
        // A NULL subject in the table means that no mail may reach the program.
        EXPECT_EQ(r.present, c.subject != nullptr);
        if (c.subject != nullptr && r.present) {
            EXPECT_NE(r.input.find(std::string("\r\nSubject: ") + c.subject + "\r\n"),
                      std::string::npos)
                << r.input;
        }
    }
}

TEST_F(NotifyTest, UnknownNotifyWhenLogsAWarningAndSendsNothing) {
    // 7 lies outside the rules 0 to 3 that NotifyRule knows.
    ctx_.app.notify_when = 7;
    EXPECT_EQ(app_send_notification(&ctx_, -1), 0);
    EXPECT_FALSE(record().present);
    std::string log = log_text();
    // The catalogue's text 2014 puts the refused value between brackets, so the log must hold
    // "BAD-WHEN [7]".
    EXPECT_NE(log.find("BAD-WHEN [7]"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(arr_count(errors_), 0u);  // a warning is not a collected error
}

// A failed run mails each collected error behind text 2042, without the
// line ends the log gave it, in order, then the footer; the program gets the
// given sender and recipients.
TEST_F(NotifyTest, FailureMailListsTheErrorsInOrder) {
    dstr_assign_cstr(&ctx_.app.email_from, "updater@host.example");
    dstr_assign_cstr(&ctx_.app.email_to, "admin@a.example, ops@b.example");
    // The trailing CR LF is dropped before the entry is mailed.
    dvx_test::Str e1("Cannot open file x: denied\r\n");
    // Every trailing line end is dropped, not just the last one: "second\n\r\n" is mailed as
    // "second".
    dvx_test::Str e2("second\n\r\n");
    // An empty entry still gives its own line, holding only the 2042 prefix.
    dvx_test::Str e3("");
    dvx_test::Str e4("100% done\r\nmore");  // a break inside an entry stays
    StrArray *errors = arr_str_new(0);
    for (auto *e : {&e1, &e2, &e3, &e4}) arr_push(errors, e->s);

    ASSERT_EQ(notify_send(&ctx_, -1, errors, nullptr), 0);
    arr_destroy(errors);

    mailtest::Record r = record();
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.input,
              input("updater@host.example", "admin@a.example, ops@b.example", "SUBJ-FAILED",
                    "ERR: Cannot open file x: denied\r\nERR: second\r\nERR: \r\n"
                    "ERR: 100% done\r\nmore\r\n" +
                        std::string(kFooter)));
    // Recipients follow the configured arguments on the command line.
    std::string args;
    // argv[0] is the program path and is skipped. Each further argument is bracketed, so the
    // boundaries between arguments show in the string.
    for (size_t i = 1; i < r.argv.size(); ++i) args += "[" + r.argv[i] + "]";
    // rfind with position 0 only matches at the start, so the configured "-t -i" must come first,
    // as two arguments.
    EXPECT_EQ(args.rfind("[-t][-i]", 0), 0u) << args;
    EXPECT_NE(args.find("admin@a.example"), std::string::npos) << args;
    EXPECT_NE(args.find("ops@b.example"), std::string::npos) << args;
    // The successful send is logged through text 1001.
    EXPECT_NE(log_text().find("MAIL-SENT"), std::string::npos);
}

// After a rollback the mail, like the console and the log, ends with what
// the rollback achieved.
TEST_F(NotifyTest, FailureMailEndsWithTheRollbacksClosingLine) {
    // This setting holds the rollback's closing line, which goes after the errors and before the
    // footer.
    dstr_assign_cstr(&ctx_.app.rollback_outcome, "The installation is back.");
    dvx_test::Str e1("The program ended with exit code 7.\r\n");
    StrArray *errors = arr_str_new(0);
    arr_push(errors, e1.s);
    std::string subject, body;
    compose(-1, errors, nullptr, &subject, &body);
    arr_destroy(errors);
    // The error's own CR LF is stripped and replaced by the one the mail puts after each entry.
    EXPECT_EQ(body, "ERR: The program ended with exit code 7.\r\nThe installation is back.\r\n" +
                        std::string(kFooter));
}

TEST_F(NotifyTest, FailureWithoutErrorsMailsTheFooterAlone) {
    // An empty list, not a null one, is the failure case without errors.
    StrArray *errors = arr_str_new(0);
    ASSERT_EQ(notify_send(&ctx_, -1, errors, nullptr), 0);
    arr_destroy(errors);
    mailtest::Record r = record();
    ASSERT_TRUE(r.present);
    // With neither sender nor recipients configured, both headers fall back to the default
    // address.
    EXPECT_EQ(r.input,
              input(NOTIFY_DEFAULT_ADDRESS, NOTIFY_DEFAULT_ADDRESS, "SUBJ-FAILED", kFooter));
}

TEST_F(NotifyTest, UpdateMailListsTheUpdatedFiles) {
    // The UTF-8 "ü" in the second name makes the body non-ASCII, which selects the base64 form of
    // encoded_input.
    FileList files({"engine.dll (1.0.0.1 -> 1.0.0.2)", "Sch\xC3\xBCtze\\defs.dat", "readme.txt"});
    ASSERT_EQ(notify_send(&ctx_, 0, nullptr, files.head), 0);
    mailtest::Record r = record();
    ASSERT_TRUE(r.present);
    // The file names follow the body text and a blank line, one per line, and the footer closes
    // the body.
    EXPECT_EQ(r.input, encoded_input(NOTIFY_DEFAULT_ADDRESS, NOTIFY_DEFAULT_ADDRESS, "SUBJ-UPDATED",
                                     "BODY-UPDATED\r\n\r\nengine.dll (1.0.0.1 -> 1.0.0.2)\r\n"
                                     "Sch\xC3\xBCtze\\defs.dat\r\nreadme.txt\r\n" +
                                         std::string(kFooter)));
}

// The error list and updated files come from the context itself.
TEST_F(NotifyTest, AppSendNotificationComposesFromTheContext) {
    // The fixture already set 1; it is set again so the case does not depend on SetUp.
    ctx_.app.notify_when = 1;
    // Status 1 with the context's empty error and file lists gives the up-to-date mail.
    EXPECT_EQ(app_send_notification(&ctx_, 1), 0);
    mailtest::Record r = record();
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.input, input(NOTIFY_DEFAULT_ADDRESS, NOTIFY_DEFAULT_ADDRESS, "SUBJ-UP-TO-DATE",
                             "BODY-UP-TO-DATE\r\n" + std::string(kFooter)));
}

// A mail program that fails is logged by the mail component and its result
// is handed back; nothing else happens.
TEST_F(NotifyTest, FailingMailProgramGivesItsResult) {
    // The fake program is told to exit with 3. The log must show that code through text 1005, and
    // the step's result must not be 0.
    setenv("FAKE_SENDMAIL_EXIT", "3", 1);
    int rc = app_send_notification(&ctx_, 1);
    EXPECT_NE(rc, 0);
    EXPECT_NE(log_text().find("MAILER-EXIT [3]"), std::string::npos) << log_text();
}

TEST_F(NotifyTest, RefusedSettingIsReturned) {
    // A path holding ".." is refused: the step returns 4 and the program is never started.
    dstr_assign_cstr(&ctx_.app.sendmail_path, "/usr/../bin/sendmail");
    EXPECT_EQ(app_send_notification(&ctx_, 1), 4);
    EXPECT_FALSE(record().present);
}

#endif

// Runs without the fake program, since compose only builds the message.
TEST_F(NotifyTest, UpdateWithoutFilesGivesTheTextTheBlankLineAndTheFooter) {
    std::string subject, body;
    // An update with a null file list still writes the blank line that would separate the text
    // from the names.
    compose(0, nullptr, nullptr, &subject, &body);
    EXPECT_EQ(subject, "SUBJ-UPDATED");
    EXPECT_EQ(body, std::string("BODY-UPDATED\r\n\r\n") + kFooter);
}

// Each of sender and recipients falls back on its own when its setting is empty. A non-empty value
// is passed as written, spaces included.
TEST_F(NotifyTest, SenderAndRecipientsFallBackToTheDefaultAddress) {
    struct Case {
        const char *from, *to, *want_from, *want_to;
    } cases[] = {
        {"", "", NOTIFY_DEFAULT_ADDRESS, NOTIFY_DEFAULT_ADDRESS},
        {"me@x", "", "me@x", NOTIFY_DEFAULT_ADDRESS},
        {"", "you@y", NOTIFY_DEFAULT_ADDRESS, "you@y"},
        {"me@x", "you@y z@w", "me@x", "you@y z@w"},
    };
    for (const Case &c : cases) {
        dstr_assign_cstr(&ctx_.app.email_from, c.from);
        dstr_assign_cstr(&ctx_.app.email_to, c.to);
        std::string subject, body, from, to;
        // Status 1 is used only because it needs no errors or files.
        compose(1, nullptr, nullptr, &subject, &body, &from, &to);
        EXPECT_EQ(from, c.want_from);
        EXPECT_EQ(to, c.want_to);
    }
    // The settings themselves stay as given.
    EXPECT_EQ(dvx_test::text(ctx_.app.email_from), "me@x");
}

// The footer option spells line breaks as backslash-r-backslash-n.
TEST_F(NotifyTest, FooterSpelledLineBreaksBecomeRealOnes) {
    // Only the four-character spelling backslash-r-backslash-n becomes CR LF. A lone "\\r" or
    // "\\n" stays literal, and in "\\\\r\\n" the first backslash stays while the pair after it
    // becomes CR LF. Percent signs pass through unformatted, and an empty footer falls back to
    // text 2043.
    struct Case {
        const char *footer, *want;
    } cases[] = {
        {"", kFooter},
        {"line one\\r\\nline two", "line one\r\nline two"},
        {"\\r\\n--\\r\\nsent by ops\\r\\n", "\r\n--\r\nsent by ops\r\n"},
        {"only \\r here \\n and \\\\r\\n", "only \\r here \\n and \\\r\n"},
        {"100% sure %s", "100% sure %s"},
    };
    for (const Case &c : cases) {
        dstr_assign_cstr(&ctx_.app.email_footer, c.footer);
        std::string subject, body;
        compose(1, nullptr, nullptr, &subject, &body);
        EXPECT_EQ(body, std::string("BODY-UP-TO-DATE\r\n") + c.want) << c.footer;
        EXPECT_EQ(dvx_test::text(ctx_.app.email_footer), c.footer);  // the option is untouched
    }
}

TEST_F(NotifyTest, NullArguments) {
    // Each entry point gives 22 for a null context or a null message, whichever argument is null.
    EXPECT_EQ(app_send_notification(nullptr, 0), 22);
    EXPECT_EQ(notify_send(nullptr, 0, nullptr, nullptr), 22);
    MailMessage m{dstr_empty_block, dstr_empty_block, dstr_empty_block, dstr_empty_block};
    EXPECT_EQ(notify_compose(nullptr, 0, nullptr, nullptr, &m), 22);
    EXPECT_EQ(notify_compose(&ctx_.app, 0, nullptr, nullptr, nullptr), 22);
}

}  // namespace
