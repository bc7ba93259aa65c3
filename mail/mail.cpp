// The notification mail object and the choice of its transport.
#include "mail/mail.h"

#include <cerrno>
#include <memory>

#include "dvx_msgids.h"
#include "logging/logcontext.h"
#include "mail/smtp.h"
#include "foundation/holders.h"

namespace {

using dvx::PoolHolder;

// Groups one transport's three entry points, so a mail can tell which mailer its live transport
// belongs to by comparing the send function.
struct TransportOps {
    MailTransportSetup setup;
    MailTransportSend send;
    MailTransportDestroy destroy;
};

const TransportOps kSmtp = {mail_smtp_setup, mail_smtp_send, mail_smtp_destroy};
const TransportOps kSendmail = {mail_sendmail_setup, mail_sendmail_send, mail_sendmail_destroy};

// The transport the mailer setting names; NULL for an unknown word. A missing
// setting reads as the default, which mail_create would have written.
const TransportOps *transport_for(const MailSettings *settings) {
    // The comparison ignores case, so "SMTP" also picks kSmtp.
    if (settings->mailer == nullptr || dstr_equals_nocase_cstr(*settings->mailer, "smtp") == 0)
        return &kSmtp;
    if (dstr_equals_nocase_cstr(*settings->mailer, "sendmail") == 0) return &kSendmail;
    return nullptr;
}

}  // namespace

int mail_create(NotificationMail **out, const MailSettings *settings) {
    if (out == nullptr || settings == nullptr) return EINVAL;
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return ENOMEM;
    // The holder keeps the pool until release() below hands it to the mail, so the early ENOMEM
    // return leaves the pool with the holder.
    PoolHolder pool(raw);
    auto *mail = static_cast<NotificationMail *>(apr_pcalloc(raw, sizeof(NotificationMail)));
    auto *message = static_cast<MailMessage *>(apr_pcalloc(raw, sizeof(MailMessage)));
    if (mail == nullptr || message == nullptr) return ENOMEM;
    message->from = dstr_empty_block;
    message->to = dstr_empty_block;
    message->subject = dstr_empty_block;
    message->body = dstr_empty_block;
    // Only an empty setting is rewritten; an unknown word stays as it is and fails at send time.
    if (settings->mailer != nullptr && dstr_is_empty(*settings->mailer))
        dstr_assign_cstr(settings->mailer, "smtp");
    // No transport exists yet: the first mail_send sets one up.
    mail->transport = nullptr;
    mail->settings = settings;
    mail->message = message;
    mail->pool = pool.release();
    *out = mail;
    return 0;
}

int mail_send(NotificationMail *mail) {
    if (mail == nullptr || mail->settings == nullptr) return EINVAL;
    const TransportOps *ops = transport_for(mail->settings);
    if (ops == nullptr) {
        // An unknown mailer returns -1 and leaves any existing transport in place.
        log_message0(nullptr, 0, LOG_LEVEL_ERROR, -1, MSG_MAIL_UNKNOWN_MAILER);
        return -1;
    }
    // A transport set up for the other mailer (the setting changed between
    // sends) would be handed the wrong context: replace it.
    if (mail->transport != nullptr && mail->send != ops->send) {
        if (mail->destroy != nullptr) mail->destroy(&mail->transport);
        mail->transport = nullptr;
    }
    if (mail->transport == nullptr) {
        // send and destroy are recorded only after setup returns 0; on failure setup's code is
        // returned unchanged.
        int rc = ops->setup(mail, mail->settings, mail->message);
        if (rc != 0) return rc;
        mail->send = ops->send;
        mail->destroy = ops->destroy;
    }
    // The transport is reused across sends, and only a success is logged, with the recipient.
    int rc = mail->send(mail->transport);
    if (rc == 0)
        log_message1(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_MAIL_SENT, dstr_cstr(mail->message->to));
    return rc;
}

int mail_destroy(NotificationMail **slot) {
    if (slot == nullptr || *slot == nullptr) return EINVAL;
    NotificationMail *mail = *slot;
    // The transport is torn down before the message strings are released and the pool is
    // destroyed.
    if (mail->transport != nullptr && mail->destroy != nullptr) mail->destroy(&mail->transport);
    if (mail->message != nullptr) {
        dstr_release(&mail->message->from);
        dstr_release(&mail->message->to);
        dstr_release(&mail->message->subject);
        dstr_release(&mail->message->body);
    }
    apr_pool_destroy(mail->pool);
    *slot = nullptr;
    return 0;
}
