// The SMTP transport of the notification mail: setup, send and destroy over
// the mail's transport interface, and the one-shot SMTP dialogue beneath.
#ifndef DVX_MAIL_SMTP_H
#define DVX_MAIL_SMTP_H

#include <cstddef>
#include <cstdint>

#include <apr_network_io.h>
#include <apr_pools.h>

#include "foundation/dstring.h"
#include "mail/mail_types.h"

// The dialogue: connects to server:port, greets with HELO, logs in with AUTH
// LOGIN when user and password are both given, sends one plain-text message
// whose body is base64 UTF-8 in lines of 76 characters, and quits. No line
// is longer than 998 octets before its line end. Absent texts are NULL.
// attachment and content_type are accepted and not used: only the plain
// message is sent. timeout is in seconds per socket call; 0 or less means
// the default of 30 seconds. Once the server has accepted the message the
// mail counts as sent: a refused or missing answer to quit is only logged as
// a warning (message 1009). Results: 0 sent; -1 the server refused a step
// (its reply in *error_text); 22 a required text missing (server, from, to, body) or a
// text the dialogue cannot carry (see smtp_int.h); 12 no memory; otherwise the
// portable runtime's status of the failed call, its text in *error_text.
typedef int (*SmtpSendMail)(const char *server, const char *from, const char *to,
                            const char *x_mailer, const char *subject, const char *body,
                            const char *attachment, const char *content_type, uint16_t port,
                            DynString *error_text, const char *user, const char *password,
                            int32_t timeout);

// The transport context, allocated from its own pool (no parent).
struct SmtpTransport {
    const MailSettings *settings;
    MailMessage *message;
    DynString server;
    DynString user;      // empty unless auth-method is set
    DynString password;  // empty unless auth-method is set
    uint16_t port;
    int32_t timeout;
    DynString attachment;
    DynString content_type;  // always empty
    DynString error_text;    // the refusing reply or the text of a failed call
    SmtpSendMail send;
    apr_pool_t *pool;
};

// Transport operations (see mail_types.h). setup: 22 for a NULL argument, 12
// when the pool or the context cannot be allocated, else 0 with the context
// in mail->transport. send: 22 for a NULL context or send operation; a
// failure is logged as message 1008 with the error text and returned.
// destroy: 22 when the slot or the context is NULL.
int mail_smtp_setup(NotificationMail *mail, const MailSettings *settings, MailMessage *message);
int mail_smtp_send(void *context);
int mail_smtp_destroy(void **slot);

int smtp_send_mail(const char *server, const char *from, const char *to, const char *x_mailer,
                   const char *subject, const char *body, const char *attachment,
                   const char *content_type, uint16_t port, DynString *error_text, const char *user,
                   const char *password, int32_t timeout);

// False when the reply starts with 220, 250, 235, 354, 221, 334 or 214.
bool smtp_reply_failed(const char *reply);

// Replaces *error_text with the portable runtime's text of status, converted
// from the ANSI page to UTF-8; left as it was when that fails.
void smtp_error_text(DynString *error_text, int status);

// Copies src to dst turning CR LF, LF CR, lone LF and lone CR into CR LF, then
// appends CR LF and a NUL. dst needs 2 * strlen(src) + 3 bytes. Returns the
// length written, without the NUL.
size_t smtp_normalize_crlf(const char *src, char *dst);

// Writes the local time of now as "Ddd, DD Mon YYYY HH:MM:SS +HHMM" (English
// names, the zone offset of the C library's local time) into buffer.
void smtp_format_date(char *buffer, size_t size);

// A host name without a dot becomes the numeric text of its first address in
// family, when it resolves; otherwise the name stays. name holds size bytes.
void smtp_machine_name(char *name, size_t size, apr_int32_t family, apr_pool_t *pool);

#endif
