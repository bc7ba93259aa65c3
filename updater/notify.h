// The notification mail at the end of a run: whether one is due, and its
// sender, recipients, subject and body.
#ifndef DVX_UPDATER_NOTIFY_H
#define DVX_UPDATER_NOTIFY_H

#include "updater/app_context.h"

// Sends the notification for a run that ended with status (-1 failed, 0
// updated, 1 up to date) when notify_when asks for one; never in check mode or
// after an interrupt. 0 when no mail is due;
// otherwise the result of mail_create or mail_send; 22 for a NULL context.
// The caller's exit status never depends on it.
int app_send_notification(AppContext *context, int status);

#endif
