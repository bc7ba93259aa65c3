// The notification mail object, its choice of transport by the mailer
// setting, and the sendmail transport that feeds a mail program on its
// standard input.
#ifndef DVX_MAIL_MAIL_H
#define DVX_MAIL_MAIL_H

#include <cstddef>

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include "foundation/dstring.h"
#include "mail/mail_types.h"

// The sendmail transport's context, allocated from its own pool (no parent).
struct SendmailTransport {
    const MailSettings *settings;
    MailMessage *message;
    DynString arguments;   // shared from sendmail-arguments
    DynString path;        // shared from sendmail-path
    DynString attachment;  // shared; always empty in this system
    apr_pool_t *pool;
};

// Results: 0 success; 22 a NULL argument; 12 no memory.

// Makes a mail with empty from, to, subject and body on a pool of its own.
// An empty mailer setting becomes "smtp", in the caller's own string.
int mail_create(NotificationMail **out, const MailSettings *settings);

// Sends the message over the transport the mailer setting names ("smtp" or
// "sendmail", any case), setting it up on first use. -1 after message 1000
// for any other mailer; otherwise the transport's result. Success logs
// message 1001 with the recipients.
int mail_send(NotificationMail *mail);

// Releases the transport, the message texts and the mail's pool and clears
// the slot; 22 when the slot or the mail is NULL.
int mail_destroy(NotificationMail **slot);

// The sendmail transport's operations (see mail_types.h). setup: 3 after
// message 1002 for an empty path or empty arguments, 4 after message 1003
// for a path holding "..". send: 0 when the program took the message and
// ended with exit code 0; 22 for an incomplete message or one whose from, to
// or subject holds a line break (no program is started then); 4 for any
// other failure, logged.
int mail_sendmail_setup(NotificationMail *mail, const MailSettings *settings, MailMessage *message);
int mail_sendmail_send(void *context);
int mail_sendmail_destroy(void **slot);

// Writes the header lines, the body as composed and a final CR LF to the
// child's standard input (child->in). 22 when from, to, subject or body is
// empty (nothing is written); 4 after message 2 when the write fails.
int mail_sendmail_write_message(SendmailTransport *context, apr_proc_t *child);

// Writes the whole buffer to child->in; 4 after message 2 on failure.
int mail_pipe_write(SendmailTransport *context, const char *bytes, size_t length,
                    apr_proc_t *child);

#endif
