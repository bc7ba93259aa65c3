// Steps of the notification mail that the tests reach.
#ifndef DVX_UPDATER_NOTIFY_INT_H
#define DVX_UPDATER_NOTIFY_INT_H

#include <cstdint>

#include "dvx_msgids.h"
#include "foundation/dstring.h"
#include "foundation/dynarray.h"
#include "mail/mail_types.h"
#include "updater/app_context.h"
#include "updateapi/UpdateLib.h"

// Sender and recipient when the settings give none.
inline constexpr const char *NOTIFY_DEFAULT_ADDRESS = "root@localhost";

// 1 when a mail is due for notify_when and status, 0 when not, -1 for a
// notify_when value outside 0 to 3.
int notify_is_due(int32_t notify_when, int status);

// The ten mail settings pointing into the context; the attachment points at
// the caller's empty string.
MailSettings notify_mail_settings(AppContext *context, DynString *attachment);

// Fills from, to, subject and body of message for the run's status from the
// catalogue texts, the collected errors and the updated files. 22 for a NULL
// context or message.
int notify_compose(const AppData *app, int status, const StrArray *errors,
                   const FileListNode *updated_files, MailMessage *message);

// The whole step with the error list and updated files given explicitly:
// nothing in check mode or after an interrupt, then the notify-when rule
// (an unknown value logs message 2014 and sends nothing).
int notify_send(AppContext *context, int status, const StrArray *errors,
                const FileListNode *updated_files);

#endif
