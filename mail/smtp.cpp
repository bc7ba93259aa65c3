// The SMTP transport of the notification mail and its one-shot dialogue.
#include "mail/smtp.h"

#include <cerrno>
#include <apr_errno.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "dvx_msgids.h"
#include "foundation/encoding.h"
#include "foundation/holders.h"
#include "logging/logcontext.h"
#include "logging/msgcat.h"
#include "mail/base64.h"
#include "mail/smtp_int.h"

const SmtpSystem smtp_default_system = {
    .gethostname = apr_gethostname,
    .sockaddr_info_get = apr_sockaddr_info_get,
    .default_timeout = SMTP_DEFAULT_TIMEOUT,
};
const SmtpSystem *smtp_system = &smtp_default_system;

namespace {

using dvx::PoolHolder;

constexpr const char *kXMailer = "Orvek Sendmail LIB";

const char *cstr_or_null(DynString s) {
    return dstr_is_empty(s) ? nullptr : dstr_cstr(s);
}

bool given(const char *text) {
    return text != nullptr && text[0] != '\0';
}

bool has_line_break(const char *text) {
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// One connection's state: the socket, its pool and the shared line buffer.
class Dialogue {
   public:
    Dialogue(apr_pool_t *pool, char *buffer, DynString *error_text)
        : pool_(pool), buffer_(buffer), error_text_(error_text) {}
    ~Dialogue() {
        if (socket_ != nullptr) apr_socket_close(socket_);
    }
    Dialogue(const Dialogue &) = delete;
    Dialogue &operator=(const Dialogue &) = delete;

    int connect(const char *server, uint16_t port, int32_t timeout, apr_int32_t *family) {
        apr_sockaddr_t *address = nullptr;
        apr_status_t rv = smtp_system->sockaddr_info_get(&address, server, APR_UNSPEC, port,
                                                         APR_IPV6_ADDR_OK, pool_);
        if (rv != APR_SUCCESS) return fail(rv);
        if (address == nullptr) return fail(APR_EGENERAL);
        rv = apr_socket_create(&socket_, address->family, SOCK_STREAM, APR_PROTO_TCP, pool_);
        if (rv != APR_SUCCESS) {
            socket_ = nullptr;
            return fail(rv);
        }
        // The runtime reads a zero time-out as "never block" and a negative
        // one as "wait forever": a silent server would then fail every
        // connect or hang the run. Both take the default instead.
        int32_t seconds = timeout > 0 ? timeout : smtp_system->default_timeout;
        per_call_ = apr_interval_time_t(seconds) * APR_USEC_PER_SEC;
        // Each call's limit alone lets a server that answers a byte at a
        // time, or one continuation line after another, hold the run for as
        // long as it likes: the whole exchange has a deadline too.
        deadline_seconds_ = int64_t(seconds) * SMTP_DEADLINE_FACTOR;
        deadline_ = apr_time_now() + apr_interval_time_t(deadline_seconds_) * APR_USEC_PER_SEC;
        if ((rv = limit_next_call()) != APR_SUCCESS) return fail(rv);
        rv = apr_socket_connect(socket_, address);
        if (rv != APR_SUCCESS) return fail(rv);
        *family = address->family;
        return 0;
    }

    // Sends the whole text, repeating for the unsent rest.
    int send(const char *data, size_t length) {
        while (length > 0) {
            apr_size_t sent = length;
            apr_status_t rv = limit_next_call();
            if (rv == APR_TIMEUP) return fail_deadline();
            if (rv != APR_SUCCESS) return fail(rv);
            rv = apr_socket_send(socket_, data, &sent);
            if (APR_STATUS_IS_TIMEUP(rv) && cut_by_deadline_) return fail_deadline();
            if (rv != APR_SUCCESS) return fail(rv);
            if (sent == 0) return fail(APR_EGENERAL);
            data += sent;
            length -= sent;
        }
        return 0;
    }
    int send(const char *text) { return send(text, std::strlen(text)); }

    // Builds a line in the shared buffer and sends it.
    int send_line(const char *first, const char *second = "", const char *third = "") {
        apr_snprintf(buffer_, SMTP_BUFFER_SIZE, "%s%s%s\r\n", first, second, third);
        return send(buffer_);
    }

    // Reads one whole reply into the shared buffer and checks its code. A
    // reply may arrive in pieces and may span several lines ("250-..."); it
    // ends with the line whose code is not followed by '-'. Reading only one
    // piece would leave the rest to be taken for the answer to the next
    // command.
    int receive_reply() {
        const size_t capacity = SMTP_BUFFER_SIZE - 1;
        size_t length = 0;
        size_t line_start = 0;
        for (;;) {
            if (length == capacity) {
                if (line_start > 0) {
                    // Earlier lines of a long reply make room for the rest.
                    std::memmove(buffer_, buffer_ + line_start, length - line_start);
                    length -= line_start;
                    line_start = 0;
                } else {
                    // One overlong line: its code is all that matters.
                    length = 4;
                }
            }
            apr_size_t got = capacity - length;
            apr_status_t rv = limit_next_call();
            if (rv == APR_TIMEUP) return fail_deadline();
            if (rv != APR_SUCCESS) return fail(rv);
            rv = apr_socket_recv(socket_, buffer_ + length, &got);
            if (APR_STATUS_IS_TIMEUP(rv) && cut_by_deadline_) return fail_deadline();
            if (rv != APR_SUCCESS) return fail(rv);
            size_t scan = length;
            length += got;
            for (size_t i = scan; i < length; ++i) {
                if (buffer_[i] != '\n') continue;
                size_t line_length = i - line_start;
                if (line_length < 4 || buffer_[line_start + 3] != '-') {
                    buffer_[i + 1] = '\0';
                    return check_reply(buffer_ + line_start, i + 1);
                }
                line_start = i + 1;
            }
        }
    }

    int command(const char *first, const char *second = "", const char *third = "") {
        int rc = send_line(first, second, third);
        return rc != 0 ? rc : receive_reply();
    }

    DynString *error_text() const { return error_text_; }

    int fail(int status) {
        smtp_error_text(error_text_, status);
        return status;
    }

   private:
    // The next socket call waits at most its own limit and never past the
    // deadline; APR_TIMEUP once the deadline has passed.
    apr_status_t limit_next_call() {
        apr_interval_time_t left = deadline_ - apr_time_now();
        if (left <= 0) return APR_TIMEUP;
        cut_by_deadline_ = left < per_call_;
        return apr_socket_timeout_set(socket_, cut_by_deadline_ ? left : per_call_);
    }

    // The error text names the deadline, from the catalogue when there is
    // one; the runtime's own text for a time-out otherwise.
    int fail_deadline() {
        fail(APR_TIMEUP);
        LogContext *log = log_global_context();
        if (log != nullptr && log->catalogue != nullptr) {
            char16_t seconds[24] = {};
            std::string digits = std::to_string(deadline_seconds_);
            for (size_t i = 0; i < digits.size() && i + 1 < sizeof seconds / sizeof *seconds; ++i)
                seconds[i] = char16_t(digits[i]);
            const char16_t *args[] = {seconds, nullptr};
            msgcat_get(log->catalogue, error_text_, MSG_MAIL_DEADLINE.id, args);
        }
        return APR_TIMEUP;
    }

    int check_reply(const char *last_line, size_t length) {
        if (!smtp_reply_failed(last_line)) return 0;
        // The reply without its line end becomes the error text.
        while (length > 0 && (buffer_[length - 1] == '\n' || buffer_[length - 1] == '\r')) --length;
        DynString text = dstr_empty_block;
        if (dstr_append_bytes(&text, buffer_, length)) dstr_assign_share(error_text_, text);
        dstr_release(&text);
        return -1;
    }

    apr_pool_t *pool_;
    char *buffer_;
    DynString *error_text_;
    apr_socket_t *socket_ = nullptr;
    apr_interval_time_t per_call_ = 0;
    apr_time_t deadline_ = 0;
    int64_t deadline_seconds_ = 0;
    bool cut_by_deadline_ = false;  // the next call waits less than its own limit
};

// Checks the texts before anything is connected: what the dialogue needs and
// what fits its buffers. Line breaks in the sender, recipients or subject
// would let the text end the message early and smuggle in commands.
bool arguments_usable(const char *server, const char *from, const char *to, const char *subject,
                      const char *body, const char *user, const char *password) {
    if (!given(server) || !given(from) || !given(to) || !given(body)) return false;
    if (std::strlen(from) > SMTP_MAX_FROM || std::strlen(to) > SMTP_MAX_TO) return false;
    if (subject != nullptr && std::strlen(subject) > SMTP_MAX_SUBJECT) return false;
    if (has_line_break(from) || has_line_break(to) || has_line_break(subject)) return false;
    if (given(user) && given(password) &&
        (std::strlen(user) > SMTP_MAX_CREDENTIAL || std::strlen(password) > SMTP_MAX_CREDENTIAL))
        return false;
    return true;
}

int run_dialogue(Dialogue &d, apr_pool_t *pool, char *buffer, const char *server, const char *from,
                 const char *to, const char *x_mailer, const char *subject, const char *body,
                 uint16_t port, const char *user, const char *password, int32_t timeout) {
    apr_int32_t family = APR_UNSPEC;
    int rc = d.connect(server, port, timeout, &family);
    if (rc == 0) rc = d.receive_reply();
    if (rc != 0) return rc;

    char host[SMTP_HOST_BUFFER_SIZE];
    bool have_host = smtp_system->gethostname(host, int(sizeof host), pool) == APR_SUCCESS;
    if (have_host) host[sizeof host - 1] = '\0';
    if (!have_host || host[0] == '\0') {
        apr_cpystrn(host, "unknown", sizeof host);
        have_host = false;
    }
    if ((rc = d.command("helo ", host)) != 0) return rc;

    if (given(user) && given(password)) {
        // The encoded forms live only on this stack and in the line buffer.
        char encoded[SMTP_BUFFER_SIZE];
        if ((rc = d.command("AUTH LOGIN")) != 0) return rc;
        mime64_encode(user, std::strlen(user), encoded);
        if ((rc = d.command(encoded)) != 0) return rc;
        mime64_encode(password, std::strlen(password), encoded);
        rc = d.command(encoded);
        std::memset(encoded, 0, sizeof encoded);
        std::memset(buffer, 0, SMTP_BUFFER_SIZE);
        if (rc != 0) return rc;
    }

    if ((rc = d.command("MAIL FROM: <", from, ">")) != 0) return rc;

    auto *recipients = static_cast<char *>(apr_palloc(pool, SMTP_RCPT_BUFFER_SIZE));
    if (recipients == nullptr) return d.fail(ENOMEM);
    apr_cpystrn(recipients, to, SMTP_RCPT_BUFFER_SIZE);
    char *state = nullptr;
    for (char *r = apr_strtok(recipients, ", ", &state); r != nullptr;
         r = apr_strtok(nullptr, ", ", &state)) {
        if ((rc = d.command("RCPT TO:<", r, ">")) != 0) return rc;
    }

    if ((rc = d.command("DATA")) != 0) return rc;

    if (have_host) smtp_machine_name(host, sizeof host, family, pool);
    char date[64];
    smtp_format_date(date, sizeof date);
    if ((rc = d.send_line("X-Mailer: ", x_mailer != nullptr ? x_mailer : "")) != 0) return rc;
    if ((rc = d.send_line("Machine: ", host)) != 0) return rc;
    if ((rc = d.send_line("Date: ", date)) != 0) return rc;
    if ((rc = d.send_line("Sender: ", from)) != 0) return rc;
    if ((rc = d.send_line("From: ", from)) != 0) return rc;
    if ((rc = d.send_line("To: ", to)) != 0) return rc;
    if (given(subject) && (rc = d.send_line("Subject: ", subject)) != 0) return rc;
    if ((rc = d.send_line("MIME-Version: 1.0")) != 0) return rc;
    if ((rc = d.send_line("Content-Type: text/plain; ", "charset=\"utf-8\"")) != 0) return rc;
    if ((rc = d.send_line("Content-transfer-encoding: base64", "\r\n")) != 0) return rc;

    std::string encoded;
    if (!smtp_base64_body(body, &encoded)) return d.fail(ENOMEM);
    if ((rc = d.send(encoded.data(), encoded.size())) != 0) return rc;

    // The last body line has its line end already.
    if ((rc = d.send(".\r\n")) != 0) return rc;
    if ((rc = d.receive_reply()) != 0) return rc;

    // The server has taken the message: whatever becomes of quit, the mail
    // is on its way, and calling the send failed would be wrong.
    rc = d.command("quit");
    if (rc != 0)
        log_message1(nullptr, 0, LOG_LEVEL_WARNING, rc, MSG_MAIL_QUIT_UNANSWERED,
                     dstr_cstr(*d.error_text()));
    return 0;
}

}  // namespace

int smtp_send_mail(const char *server, const char *from, const char *to, const char *x_mailer,
                   const char *subject, const char *body, const char *attachment,
                   const char *content_type, uint16_t port, DynString *error_text, const char *user,
                   const char *password, int32_t timeout) {
    // Only the plain message is sent: attachment and content type stay unused.
    (void)attachment;
    (void)content_type;
    if (!arguments_usable(server, from, to, subject, body, user, password)) {
        smtp_error_text(error_text, EINVAL);
        return EINVAL;
    }
    apr_pool_t *raw = nullptr;
    apr_status_t rv = apr_pool_create(&raw, nullptr);
    if (rv != APR_SUCCESS) {
        smtp_error_text(error_text, rv);
        return rv;
    }
    PoolHolder pool(raw);
    auto *buffer = static_cast<char *>(apr_pcalloc(raw, SMTP_BUFFER_SIZE));
    if (buffer == nullptr) {
        smtp_error_text(error_text, ENOMEM);
        return ENOMEM;
    }
    // The dialogue closes its socket before the pool goes.
    Dialogue dialogue(raw, buffer, error_text);
    return run_dialogue(dialogue, raw, buffer, server, from, to, x_mailer, subject, body, port,
                        user, password, timeout);
}

size_t smtp_encode_body(const char *data, size_t length, char *out) {
    if (out == nullptr) return 0;
    if (data == nullptr) length = 0;
    // Every line but the last holds the encoding of this many whole bytes.
    constexpr size_t kBytesPerLine = SMTP_BODY_LINE / 4 * 3;
    size_t o = 0;
    for (size_t i = 0; i < length; i += kBytesPerLine) {
        size_t chunk = length - i < kBytesPerLine ? length - i : kBytesPerLine;
        o += mime64_encode(data + i, chunk, out + o);
        out[o++] = '\r';
        out[o++] = '\n';
    }
    out[o] = '\0';
    return o;
}

bool smtp_reply_failed(const char *reply) {
    static const char *const kAccepted[] = {"220", "250", "235", "354", "221", "334", "214"};
    if (reply == nullptr) return true;
    for (const char *code : kAccepted)
        if (std::strncmp(reply, code, 3) == 0) return false;
    return true;
}

void smtp_error_text(DynString *error_text, int status) {
    if (error_text == nullptr) return;
    char text[255];
    apr_strerror(status, text, sizeof text);
    char *utf8 = nullptr;
    if (enc_codepage_to_utf8(&utf8, text, CP_ACP) != 0 || utf8 == nullptr) return;
    dstr_assign_cstr(error_text, utf8);
    mem_free(utf8);
}

size_t smtp_normalize_crlf(const char *src, char *dst) {
    if (dst == nullptr) return 0;
    size_t o = 0;
    if (src != nullptr) {
        for (size_t i = 0; src[i] != '\0'; ++i) {
            char c = src[i];
            if (c == '\r' || c == '\n') {
                char partner = c == '\r' ? '\n' : '\r';
                if (src[i + 1] == partner) ++i;
                dst[o++] = '\r';
                dst[o++] = '\n';
            } else {
                dst[o++] = c;
            }
        }
    }
    dst[o++] = '\r';
    dst[o++] = '\n';
    dst[o] = '\0';
    return o;
}

bool smtp_base64_body(const char *body, std::string *out) {
    if (out == nullptr) return false;
    try {
        std::string normalized(2 * (body != nullptr ? std::strlen(body) : 0) + 3, '\0');
        size_t length = smtp_normalize_crlf(body, normalized.data());
        out->assign(smtp_encoded_body_length(length) + 1, '\0');
        out->resize(smtp_encode_body(normalized.data(), length, out->data()));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void smtp_format_date_at(time_t when, char *buffer, size_t size) {
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (buffer == nullptr || size == 0) return;
    // localtime_r need not read TZ again by itself.
    tzset();
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) {
        buffer[0] = '\0';
        return;
    }
    // Day and month names are the fixed English ones whatever the locale.
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    apr_snprintf(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                 kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                 local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60,
                 offset % 60);
}

void smtp_format_date(char *buffer, size_t size) {
    smtp_format_date_at(time(nullptr), buffer, size);
}

void smtp_machine_name(char *name, size_t size, apr_int32_t family, apr_pool_t *pool) {
    if (name == nullptr || size == 0 || pool == nullptr) return;
    if (std::strchr(name, '.') != nullptr) return;
    apr_sockaddr_t *address = nullptr;
    if (smtp_system->sockaddr_info_get(&address, name, family, 0, 0, pool) != APR_SUCCESS ||
        address == nullptr)
        return;
    char *ip = nullptr;
    if (apr_sockaddr_ip_get(&ip, address) != APR_SUCCESS || ip == nullptr) return;
    apr_cpystrn(name, ip, size);
}

// --- transport -------------------------------------------------------------

int mail_smtp_setup(NotificationMail *mail, const MailSettings *settings, MailMessage *message) {
    if (mail == nullptr || settings == nullptr || message == nullptr) return EINVAL;
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return ENOMEM;
    PoolHolder pool(raw);
    auto *t = static_cast<SmtpTransport *>(apr_pcalloc(raw, sizeof(SmtpTransport)));
    if (t == nullptr) return ENOMEM;
    auto share = [](DynString *from) {
        return from != nullptr ? dstr_share(*from) : dstr_empty_block;
    };
    t->settings = settings;
    t->message = message;
    t->server = share(settings->smtp_server);
    bool auth = settings->auth_method != nullptr && *settings->auth_method != 0;
    t->user = auth ? share(settings->smtp_user) : dstr_empty_block;
    t->password = auth ? share(settings->smtp_password) : dstr_empty_block;
    t->port = settings->smtp_port != nullptr ? uint16_t(*settings->smtp_port & 0xffff) : 0;
    t->timeout = settings->smtp_timeout != nullptr ? *settings->smtp_timeout : 0;
    t->attachment = share(settings->attachment);
    t->content_type = dstr_empty_block;
    t->error_text = dstr_empty_block;
    t->send = smtp_send_mail;
    t->pool = pool.release();
    mail->transport = t;
    return 0;
}

int mail_smtp_send(void *context) {
    auto *t = static_cast<SmtpTransport *>(context);
    if (t == nullptr || t->send == nullptr || t->message == nullptr) return EINVAL;
    const MailMessage *m = t->message;
    int rc = t->send(cstr_or_null(t->server), cstr_or_null(m->from), cstr_or_null(m->to), kXMailer,
                     cstr_or_null(m->subject), cstr_or_null(m->body), cstr_or_null(t->attachment),
                     cstr_or_null(t->content_type), t->port, &t->error_text, cstr_or_null(t->user),
                     cstr_or_null(t->password), t->timeout);
    if (rc != 0)
        log_message1(nullptr, 0, LOG_LEVEL_ERROR, rc, MSG_MAIL_SEND_FAILED,
                     dstr_cstr(t->error_text));
    return rc;
}

int mail_smtp_destroy(void **slot) {
    if (slot == nullptr || *slot == nullptr) return EINVAL;
    auto *t = static_cast<SmtpTransport *>(*slot);
    dstr_release(&t->server);
    dstr_release(&t->user);
    dstr_release(&t->password);
    dstr_release(&t->attachment);
    dstr_release(&t->content_type);
    dstr_release(&t->error_text);
    apr_pool_destroy(t->pool);
    *slot = nullptr;
    return 0;
}
