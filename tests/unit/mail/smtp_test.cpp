// Tests of the SMTP client's pieces: reply codes, line ends, the date, the
// machine name, error texts and the transport's setup, send and destroy.
#include "mail/smtp.h"

#include <apr_base64.h>
#include <apr_network_io.h>
#include <apr_strings.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mail/smtp_int.h"
#include "tests/support/apr_env.h"
#include "tests/support/pool_fixture.h"

namespace {

// Keeping the returned pointer in a namespace constant makes the call run during static
// initialisation, before any test body runs.
const auto *kApr = dvx_test::register_apr_environment();

// The cases show that a reply passes only with one of the listed codes. 251 counts as failed
// although it starts with 2. Text shorter than three digits, empty text and text without digits
// fail. A hyphen continuation such as "250-more" passes like a final line.
TEST(SmtpReply, AcceptedCodes) {
    struct Case {
        const char *reply;
        bool failed;
    } cases[] = {
        {"220 ready", false}, {"250 ok", false},   {"235 yes", false},
        {"354 go", false},    {"221 bye", false},  {"334 VXNl", false},
        {"214 help", false},  {"250-more", false}, {"251 forwarded", true},
        {"530 auth", true},   {"554 no", true},    {"421 busy", true},
        {"25", true},         {"", true},          {"hello", true},
    };
    // Streaming the reply into the failure message lets a failing case name itself.
    for (const auto &c : cases) EXPECT_EQ(smtp_reply_failed(c.reply), c.failed) << c.reply;
    // A null reply counts as failed rather than being read.
    EXPECT_TRUE(smtp_reply_failed(nullptr));
}

// A lone LF, a lone CR, or a CR LF or LF CR pair each becomes one CR LF, and one CR LF is always
// appended. So "" gives "\r\n", and "one\r\ntwo\r\n" gains a second break at the end (12 bytes).
// Pairs are taken left to right: "\n\r\n" is LF CR, then a lone LF, giving two breaks.
TEST(SmtpNormalize, LineEndsBecomeCrLf) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", "\r\n"},
        {"one\ntwo", "one\r\ntwo\r\n"},
        {"one\r\ntwo", "one\r\ntwo\r\n"},
        {"one\r\ntwo\r\n", "one\r\ntwo\r\n\r\n"},
        {"one\rtwo", "one\r\ntwo\r\n"},
        {"one\n\rtwo", "one\r\ntwo\r\n"},
        {"a\n\nb", "a\r\n\r\nb\r\n"},
        {"a\r\rb", "a\r\n\r\nb\r\n"},
        {"a\n\r\nb", "a\r\n\r\nb\r\n"},
        {"\n", "\r\n\r\n"},
    };
    for (const auto &c : cases) {
        // The buffer is sized 2n+3 and prefilled with 'X', so a missing terminator would show up
        // as trailing X's in the compared string.
        std::vector<char> out(2 * std::strlen(c.in) + 3, 'X');
        // The result is the output length without the terminating NUL, compared with strlen of the
        // expected text.
        size_t n = smtp_normalize_crlf(c.in, out.data());
        EXPECT_EQ(std::string(out.data()), c.out) << c.in;
        EXPECT_EQ(n, std::strlen(c.out));
    }
}

// The worst case (every byte a lone line end) fills the documented room exactly.
TEST(SmtpNormalize, WorstCaseFitsTwiceThePlusThree) {
    // 100 lone LFs become 200 bytes, plus the appended CR LF makes 202, plus the NUL makes 203.
    // That is exactly 2*100+3, so the buffer's last byte must be the terminator.
    std::string in(100, '\n');
    std::vector<char> out(2 * in.size() + 3);
    EXPECT_EQ(smtp_normalize_crlf(in.c_str(), out.data()), 2 * in.size() + 2);
    EXPECT_EQ(out.back(), '\0');
}

// Sets TZ for one test and restores it.
class ZoneGuard {
   public:
    // Whether TZ existed at all is recorded, because restoring an unset variable needs unsetenv
    // rather than an empty value.
    explicit ZoneGuard(const char *zone) {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        // tzset makes the C library reread TZ; without it, local-time conversion could keep using
        // the previous zone.
        tzset();
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        // Rereading on restore lets later tests see the original zone again.
        tzset();
    }

   private:
    bool had_ = false;
    std::string old_;
};

// The POSIX TZ strings cover a whole-hour offset and half-hour offsets on both sides of UTC. They
// also cover a DST rule that gives -0500 in January and -0400 in July, e.g. 12:00 UTC on
// 2021-07-04 becomes 08:00 -0400.
TEST(SmtpDate, ZoneOffsets) {
    const time_t y2k = 946684800;    // Sat 2000-01-01 00:00:00 UTC
    const time_t july = 1625400000;  // Sun 2021-07-04 12:00:00 UTC
    struct Case {
        const char *zone;
        time_t when;
        const char *date;
    } cases[] = {
        {"UTC0", y2k, "Sat, 01 Jan 2000 00:00:00 +0000"},
        {"IST-5:30", y2k, "Sat, 01 Jan 2000 05:30:00 +0530"},
        {"NST3:30", y2k, "Fri, 31 Dec 1999 20:30:00 -0330"},
        {"CET-1", y2k, "Sat, 01 Jan 2000 01:00:00 +0100"},
        {"EST5EDT,M3.2.0,M11.1.0", y2k, "Fri, 31 Dec 1999 19:00:00 -0500"},
        {"EST5EDT,M3.2.0,M11.1.0", july, "Sun, 04 Jul 2021 08:00:00 -0400"},
    };
    for (const auto &c : cases) {
        // The guard lives for one loop iteration, so each case formats under its own zone and TZ
        // is restored before the next case.
        ZoneGuard zone(c.zone);
        char buffer[64];
        smtp_format_date_at(c.when, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.date) << c.zone;
    }
}

// With the real clock only the shape can be checked. The result has the 31 characters of "Sat, 01
// Jan 2000 00:00:00 +0000", a comma and blank at index 3, and the offset's sign at index 26.
TEST(SmtpDate, NowHasTheHeaderShape) {
    char buffer[64];
    smtp_format_date(buffer, sizeof buffer);
    std::string date = buffer;
    ASSERT_EQ(date.size(), 31u) << date;
    EXPECT_EQ(date.substr(3, 2), ", ");
    EXPECT_TRUE(date[26] == '+' || date[26] == '-') << date;
}

// A resolver that knows two names and refuses every other, so no test asks
// the network's name service.
apr_status_t fake_resolve(apr_sockaddr_t **sa, const char *host, apr_int32_t family,
                          apr_port_t port, apr_int32_t flags, apr_pool_t *pool) {
    // Only an exact match counts, so "alpha.example" never takes this branch.
    if (std::strcmp(host, "alpha") == 0)
        return apr_sockaddr_info_get(sa, "127.0.0.9", APR_INET, port, flags, pool);
    // beta answers only to an IPv6 request; asked for as IPv4 it falls through to the failure.
    if (std::strcmp(host, "beta") == 0 && family == APR_INET6)
        return apr_sockaddr_info_get(sa, "::1", APR_INET6, port, flags, pool);
    // Every other name fails, which lets the tests see an unresolved short name left in place.
    return APR_EGENERAL;
}

class SystemGuard {
   public:
    // Replaces the global system table for one scope. The destructor puts the default table back
    // even when an assertion leaves the test early.
    explicit SystemGuard(const SmtpSystem *table) { smtp_system = table; }
    ~SystemGuard() { smtp_system = &smtp_default_system; }
};

class SmtpMachineName : public dvx_test::TempDirTest {};

TEST_F(SmtpMachineName, ShortNamesResolveToTheirAddress) {
    // The table keeps the real host-name call but routes address lookups to fake_resolve, so the
    // results do not depend on the machine's resolver.
    static const SmtpSystem table = {.gethostname = apr_gethostname,
                                     .sockaddr_info_get = fake_resolve,
                                     .default_timeout = SMTP_DEFAULT_TIMEOUT};
    SystemGuard guard(&table);
    struct Case {
        const char *name;
        apr_int32_t family;
        const char *out;
    } cases[] = {
        {"alpha", APR_INET, "127.0.0.9"},
        {"beta", APR_INET6, "::1"},
        {"gamma", APR_INET, "gamma"},                  // does not resolve: the short name stays
        {"alpha.example", APR_INET, "alpha.example"},  // a dot: never resolved
    };
    // Each case copies its name into a fresh buffer, because smtp_machine_name rewrites the buffer
    // in place with the address or leaves it as it was.
    for (const auto &c : cases) {
        char name[SMTP_HOST_BUFFER_SIZE];
        apr_cpystrn(name, c.name, sizeof name);
        smtp_machine_name(name, sizeof name, c.family, pool_);
        EXPECT_STREQ(name, c.out) << c.name;
    }
}

TEST_F(SmtpMachineName, AddressIsCutToTheBuffer) {
    static const SmtpSystem table = {.gethostname = apr_gethostname,
                                     .sockaddr_info_get = fake_resolve,
                                     .default_timeout = SMTP_DEFAULT_TIMEOUT};
    SystemGuard guard(&table);
    char name[6] = "alpha";
    smtp_machine_name(name, sizeof name, APR_INET, pool_);
    EXPECT_STREQ(name, "127.0");
}

// No SystemGuard is in force here, so the default table asks the real resolver, and localhost is
// expected to give the IPv4 loopback address.
TEST_F(SmtpMachineName, LocalhostThroughTheRealResolver) {
    char name[SMTP_HOST_BUFFER_SIZE] = "localhost";
    smtp_machine_name(name, sizeof name, APR_INET, pool_);
    EXPECT_STREQ(name, "127.0.0.1");
}

// The old text is replaced, not appended to. 22 gives "Invalid argument", an APR status gives the
// same text apr_strerror returns, and a null destination is accepted.
TEST(SmtpErrorText, StatusTextsReplaceTheText) {
    dvx_test::Str text("old");
    smtp_error_text(text.addr(), 22);
    EXPECT_EQ(text.text(), "Invalid argument");
    smtp_error_text(text.addr(), APR_EOF);
    char expected[256];
    EXPECT_EQ(text.text(), apr_strerror(APR_EOF, expected, sizeof expected));
    smtp_error_text(nullptr, 22);  // harmless
}

// --- transport ---------------------------------------------------------------

struct Settings {
    // Each setting is a DynString owned here and released in the destructor.
    DynString mailer = dstr_new_cstr("smtp");
    DynString sendmail_arguments = dstr_empty_block;
    DynString sendmail_path = dstr_empty_block;
    DynString server = dstr_new_cstr("127.0.0.1");
    DynString user = dstr_new_cstr("bob");
    DynString password = dstr_new_cstr("pw");
    DynString attachment = dstr_empty_block;
    // auth 1 makes setup keep user and password; the test below shows that 0 drops them.
    uint8_t auth = 1;
    int32_t port = 2525;
    int32_t timeout = 7;
    // table holds the addresses of the members above, so a Settings must not be copied or moved.
    // Tests change a setting by assigning to the member itself.
    MailSettings table{&mailer,   &sendmail_arguments, &sendmail_path, &server, &user,
                       &password, &attachment,         &auth,          &port,   &timeout};
    ~Settings() {
        for (DynString *s :
             {&mailer, &sendmail_arguments, &sendmail_path, &server, &user, &password, &attachment})
            dstr_release(s);
    }
};

struct Message {
    // The fields are given in from, to, subject, body order, matching the destructor. subject
    // starts empty, so a send sees it as absent.
    MailMessage m{dstr_new_cstr("from@x"), dstr_new_cstr("to@y, other@z"), dstr_empty_block,
                  dstr_new_cstr("body")};
    ~Message() {
        for (DynString *s : {&m.from, &m.to, &m.subject, &m.body}) dstr_release(s);
    }
};

TEST(SmtpTransport, SetupSharesTheSettings) {
    Settings s;
    Message msg;
    NotificationMail mail{};
    ASSERT_EQ(mail_smtp_setup(&mail, &s.table, &msg.m), 0);
    auto *t = static_cast<SmtpTransport *>(mail.transport);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->settings, &s.table);
    EXPECT_EQ(t->message, &msg.m);
    // Pointer equality shows that the transport uses the caller's own server string.
    EXPECT_EQ(t->server, s.server);  // shared, not copied
    EXPECT_STREQ(dstr_cstr(t->user), "bob");
    EXPECT_STREQ(dstr_cstr(t->password), "pw");
    EXPECT_EQ(t->port, 2525);
    EXPECT_EQ(t->timeout, 7);
    EXPECT_EQ(t->send, &smtp_send_mail);
    EXPECT_TRUE(dstr_is_empty(t->content_type));
    EXPECT_TRUE(dstr_is_empty(t->error_text));
    // Destroy clears the caller's slot. After that, destroying the null slot and passing a null
    // slot pointer both return 22.
    EXPECT_EQ(mail_smtp_destroy(&mail.transport), 0);
    EXPECT_EQ(mail.transport, nullptr);
    EXPECT_EQ(mail_smtp_destroy(&mail.transport), 22);
    EXPECT_EQ(mail_smtp_destroy(nullptr), 22);
}

TEST(SmtpTransport, WithoutAuthMethodNoCredentialsAreKept) {
    Settings s;
    s.auth = 0;
    // 65536+25 is 65561; keeping the low 16 bits leaves 25.
    s.port = 65536 + 25;  // only the low 16 bits count
    Message msg;
    NotificationMail mail{};
    ASSERT_EQ(mail_smtp_setup(&mail, &s.table, &msg.m), 0);
    auto *t = static_cast<SmtpTransport *>(mail.transport);
    EXPECT_TRUE(dstr_is_empty(t->user));
    EXPECT_TRUE(dstr_is_empty(t->password));
    EXPECT_EQ(t->port, 25);
    mail_smtp_destroy(&mail.transport);
}

// Each null argument gives 22, and in each case mail.transport stays null.
TEST(SmtpTransport, NullArguments) {
    Settings s;
    Message msg;
    NotificationMail mail{};
    EXPECT_EQ(mail_smtp_setup(nullptr, &s.table, &msg.m), 22);
    EXPECT_EQ(mail_smtp_setup(&mail, nullptr, &msg.m), 22);
    EXPECT_EQ(mail_smtp_setup(&mail, &s.table, nullptr), 22);
    EXPECT_EQ(mail.transport, nullptr);
    EXPECT_EQ(mail_smtp_send(nullptr), 22);
}

// What the transport hands to the dialogue, seen through its send slot.
struct SendCall {
    // A global is used because the send slot is a plain function pointer that cannot carry state.
    // Each test resets it with g_call = SendCall{} before sending.
    int calls = 0;
    std::string server, from, to, x_mailer, subject, body, user, password;
    // Separate null flags are needed because or_empty turns null and "" into the same empty
    // string.
    bool subject_null = false, user_null = false, password_null = false, attachment_null = false,
         content_type_null = false;
    uint16_t port = 0;
    int32_t timeout = 0;
} g_call;

std::string or_empty(const char *s) {
    return s != nullptr ? s : "";
}

// Has the send slot's signature and records every argument it gets. Returning 0 makes
// mail_smtp_send's result show that it passes on the slot's own result.
int recording_send(const char *server, const char *from, const char *to, const char *x_mailer,
                   const char *subject, const char *body, const char *attachment,
                   const char *content_type, uint16_t port, DynString *error_text, const char *user,
                   const char *password, int32_t timeout) {
    g_call.calls++;
    g_call.server = or_empty(server);
    g_call.from = or_empty(from);
    g_call.to = or_empty(to);
    g_call.x_mailer = or_empty(x_mailer);
    g_call.subject = or_empty(subject);
    g_call.subject_null = subject == nullptr;
    g_call.body = or_empty(body);
    g_call.attachment_null = attachment == nullptr;
    g_call.content_type_null = content_type == nullptr;
    g_call.port = port;
    g_call.user = or_empty(user);
    g_call.user_null = user == nullptr;
    g_call.password = or_empty(password);
    g_call.password_null = password == nullptr;
    g_call.timeout = timeout;
    dstr_assign_cstr(error_text, "551 recorded");
    return 0;
}

// With auth 0, an empty subject, no attachment and no content type, mail_smtp_send passes null for
// each empty text rather than "".
TEST(SmtpTransport, SendPassesTheMessageAndEmptyTextsAsAbsent) {
    Settings s;
    s.auth = 0;
    Message msg;
    NotificationMail mail{};
    ASSERT_EQ(mail_smtp_setup(&mail, &s.table, &msg.m), 0);
    auto *t = static_cast<SmtpTransport *>(mail.transport);
    // The slot is replaced after setup, so mail_smtp_send reaches the dialogue through t->send
    // rather than a fixed function.
    t->send = recording_send;
    g_call = SendCall{};
    EXPECT_EQ(mail_smtp_send(t), 0);
    EXPECT_EQ(g_call.calls, 1);
    EXPECT_EQ(g_call.server, "127.0.0.1");
    EXPECT_EQ(g_call.from, "from@x");
    EXPECT_EQ(g_call.to, "to@y, other@z");
    EXPECT_EQ(g_call.x_mailer, "Orvek Sendmail LIB");
    EXPECT_TRUE(g_call.subject_null);
    EXPECT_EQ(g_call.body, "body");
    EXPECT_TRUE(g_call.attachment_null);
    EXPECT_TRUE(g_call.content_type_null);
    EXPECT_TRUE(g_call.user_null);
    EXPECT_TRUE(g_call.password_null);
    EXPECT_EQ(g_call.port, 2525);
    EXPECT_EQ(g_call.timeout, 7);

    // The message is read at send time, not copied at setup.
    dstr_assign_cstr(&msg.m.subject, "late subject");
    EXPECT_EQ(mail_smtp_send(t), 0);
    EXPECT_EQ(g_call.subject, "late subject");

    // A null send slot makes mail_smtp_send return 22 without calling anything.
    t->send = nullptr;
    EXPECT_EQ(mail_smtp_send(t), 22);
    mail_smtp_destroy(&mail.transport);
}

// Checks that refuse a text before anything is connected: no server runs,
// so a connect attempt would show as a different status.
TEST(SmtpSendMail, RefusesUnusableTextsBeforeConnecting) {
    // One character past each maximum is the shortest length that must be refused.
    const std::string from_max(SMTP_MAX_FROM + 1, 'f');
    const std::string to_max(SMTP_MAX_TO + 1, 't');
    const std::string subject_max(SMTP_MAX_SUBJECT + 1, 's');
    const std::string secret_max(SMTP_MAX_CREDENTIAL + 1, 'p');
    struct Case {
        const char *what, *server, *from, *to, *subject, *body, *user, *password;
    } cases[] = {
        {"no server", nullptr, "a@x", "b@y", "s", "body", nullptr, nullptr},
        {"empty server", "", "a@x", "b@y", "s", "body", nullptr, nullptr},
        {"no sender", "127.0.0.1", nullptr, "b@y", "s", "body", nullptr, nullptr},
        {"no recipient", "127.0.0.1", "a@x", nullptr, "s", "body", nullptr, nullptr},
        {"no body", "127.0.0.1", "a@x", "b@y", "s", nullptr, nullptr, nullptr},
        {"long sender", "127.0.0.1", from_max.c_str(), "b@y", "s", "body", nullptr, nullptr},
        {"long recipients", "127.0.0.1", "a@x", to_max.c_str(), "s", "body", nullptr, nullptr},
        {"long subject", "127.0.0.1", "a@x", "b@y", subject_max.c_str(), "body", nullptr, nullptr},
        {"long password", "127.0.0.1", "a@x", "b@y", "s", "body", "u", secret_max.c_str()},
        {"long user", "127.0.0.1", "a@x", "b@y", "s", "body", secret_max.c_str(), "p"},
        {"break in subject", "127.0.0.1", "a@x", "b@y", "s\r\n.\r\nQUIT", "body", nullptr, nullptr},
        {"break in sender", "127.0.0.1", "a@x>\r\nRCPT TO:<c@z", "b@y", "s", "body", nullptr,
         nullptr},
        {"break in recipients", "127.0.0.1", "a@x", "b@y\nDATA", "s", "body", nullptr, nullptr},
    };
    // The error string starts as "before", so the check shows it was overwritten with the text for
    // 22. Port 1 and a one-second timeout would make any connect attempt end quickly with a
    // different status.
    for (const auto &c : cases) {
        dvx_test::Str error("before");
        EXPECT_EQ(smtp_send_mail(c.server, c.from, c.to, "X", c.subject, c.body, nullptr, nullptr,
                                 1, error.addr(), c.user, c.password, 1),
                  22)
            << c.what;
        EXPECT_EQ(error.text(), "Invalid argument") << c.what;
    }
}

}  // namespace
