// The mail notification's shared records: settings, message, the mail object
// and the operations every mail transport provides.
#ifndef DVX_MAIL_MAIL_TYPES_H
#define DVX_MAIL_MAIL_TYPES_H

#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"

// Ten pointers into the application's settings, in this order. The mail
// object and its transports read through them and never copy the record.
// A NULL pointer reads as an empty text or 0.
struct MailSettings {
    DynString *mailer;              // "smtp" or "sendmail", ignoring case
    DynString *sendmail_arguments;  // placed between the program and the recipients
    DynString *sendmail_path;       // the sendmail program
    DynString *smtp_server;         // host name or address of the mail server
    DynString *smtp_user;           // AUTH LOGIN user name
    DynString *smtp_password;       // AUTH LOGIN password
    DynString *attachment;          // always the empty text: only plain messages are sent
    uint8_t *auth_method;           // non-zero: log in with user name and password
    int32_t *smtp_port;             // server port (low 16 bits used)
    int32_t *smtp_timeout;          // socket time-out in seconds
};

// The four texts of the message, all empty when the mail is made. "to" holds
// one or more addresses separated by commas or blanks.
struct MailMessage {
    DynString from;
    DynString to;
    DynString subject;
    DynString body;
};

struct NotificationMail;

// The transport operations. setup creates the transport context and stores it
// in the mail's transport slot; send delivers the message (0 on success);
// destroy releases the context in *slot and clears the slot (22 when the slot
// or the context is NULL).
typedef int (*MailTransportSetup)(NotificationMail *mail, const MailSettings *settings,
                                  MailMessage *message);
typedef int (*MailTransportSend)(void *context);
typedef int (*MailTransportDestroy)(void **slot);

// One notification mail. The transport slot stays NULL until the first send
// sets a transport up; the mail's pool has no parent.
struct NotificationMail {
    void *transport;
    const MailSettings *settings;
    MailMessage *message;
    MailTransportDestroy destroy;
    MailTransportSend send;
    apr_pool_t *pool;
};

#endif
