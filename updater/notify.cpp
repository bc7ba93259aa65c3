// The notification mail at the end of a run: the notify-when rule, the
// composition of the message from catalogue texts and the run's outcome, and
// the hand-over to the mail component.
#include "updater/notify.h"

#include <cerrno>
#include <cstdio>

#include "foundation/helpers.h"
#include "foundation/encoding.h"
#include "foundation/holders.h"
#include "logging/logcontext.h"
#include "logging/msgcat.h"
#include "mail/mail.h"
#include "updater/notify_int.h"

namespace {

using dvx::Str;

// Appends the catalogue text of id (no arguments); a missing text adds nothing.
void append_text(DynString *target, MsgId<0> id) {
    LogContext *ctx = log_global_context();
    if (ctx == nullptr || ctx->catalogue == nullptr) return;
    Str text;
    msgcat_get(ctx->catalogue, &text.s, id.id, nullptr);
    dstr_append_str(target, text.s);
}

}  // namespace

int notify_is_due(int32_t notify_when, int status) {
    switch (notify_when) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return status == -1 ? 1 : 0;
        case 3:
            return status == 0 ? 1 : 0;
        default:
            return -1;
    }
}

MailSettings notify_mail_settings(AppContext *context, DynString *attachment) {
    AppData *app = &context->app;
    return MailSettings{&app->mailer,      &app->sendmail_arguments, &app->sendmail_path,
                        &app->smtp_server, &app->smtp_user,          &app->smtp_password,
                        attachment,        &app->auth_method,        &app->smtp_port,
                        &app->smtp_timeout};
}

int notify_compose(const AppData *app, int status, const StrArray *errors,
                   const FileListNode *updated_files, MailMessage *message) {
    if (app == nullptr || message == nullptr) return EINVAL;

    dstr_assign_share(&message->from, app->email_from);
    if (dstr_is_empty(message->from)) dstr_assign_cstr(&message->from, NOTIFY_DEFAULT_ADDRESS);
    dstr_assign_share(&message->to, app->email_to);
    if (dstr_is_empty(message->to)) dstr_assign_cstr(&message->to, NOTIFY_DEFAULT_ADDRESS);

    DynString *subject = &message->subject;
    DynString *body = &message->body;
    dstr_clear(subject);
    dstr_clear(body);
    if (status == -1) {
        append_text(subject, MSG_NOTIFY_FAILED_SUBJECT);
        size_t count = errors != nullptr ? arr_count(errors) : 0;
        for (size_t i = 0; i < count; ++i) {
            Str entry(arr_str_get_copy(errors, i));
            // The collected texts end in the log's line break; the mail adds its own.
            size_t keep = dstr_length(entry.s);
            while (keep > 0 && (dstr_char_at(entry.s, keep - 1) == '\r' ||
                                dstr_char_at(entry.s, keep - 1) == '\n'))
                --keep;
            dstr_truncate(&entry.s, keep);
            append_text(body, MSG_NOTIFY_ERROR_LINE);
            dstr_append_str(body, entry.s);
            dstr_append_cstr(body, "\r\n");
        }
        // What the rollback achieved, as the console and the log end.
        if (!dstr_is_empty(app->rollback_outcome)) {
            dstr_append_str(body, app->rollback_outcome);
            dstr_append_cstr(body, "\r\n");
        }
    } else if (status == 0) {
        append_text(subject, MSG_NOTIFY_UPDATED_SUBJECT);
        append_text(body, MSG_NOTIFY_UPDATED_BODY);
        dstr_append_cstr(body, "\r\n\r\n");
        for (const FileListNode *node = updated_files; node != nullptr; node = node->next) {
            if (node->text == nullptr) continue;
            Str name;
            dstr_assign_wide_escaped(&name.s, node->text);
            dstr_append_str(body, name.s);
            dstr_append_cstr(body, "\r\n");
        }
    } else if (status == 1) {
        append_text(subject, MSG_NOTIFY_UP_TO_DATE_SUBJECT);
        append_text(body, MSG_NOTIFY_UP_TO_DATE_BODY);
        dstr_append_cstr(body, "\r\n");
    }

    // The footer option cannot hold a real line break, so it spells one out.
    Str footer(dstr_share(app->email_footer));
    if (dstr_is_empty(footer.s)) append_text(&footer.s, MSG_NOTIFY_FOOTER);
    dstr_replace_cstr(&footer.s, "\\r\\n", "\r\n", 1);
    dstr_append_str(body, footer.s);
    return 0;
}

int notify_send(AppContext *context, int status, const StrArray *errors,
                const FileListNode *updated_files) {
    if (context == nullptr) return EINVAL;
    // A check reports nothing final and an interrupted run has no outcome to tell.
    if (context->settings.check_only != 0 || app_signals.interrupted != 0 || app_signals.late != 0)
        return 0;
    int due = notify_is_due(context->app.notify_when, status);
    if (due < 0) {
        char value[16];
        std::snprintf(value, sizeof value, "%d", static_cast<int>(context->app.notify_when));
        log_message1(nullptr, 0, LOG_LEVEL_WARNING, 0, MSG_NOTIFY_BAD_WHEN, value);
        return 0;
    }
    if (due == 0) return 0;

    DynString attachment = dstr_empty_block;
    MailSettings settings = notify_mail_settings(context, &attachment);
    NotificationMail *mail = nullptr;
    int rc = mail_create(&mail, &settings);
    if (rc != 0) return rc;
    rc = notify_compose(&context->app, status, errors, updated_files, mail->message);
    if (rc == 0) rc = mail_send(mail);
    mail_destroy(&mail);
    return rc;
}

int app_send_notification(AppContext *context, int status) {
    if (context == nullptr) return EINVAL;
    return notify_send(context, status, context->app.error_list, context->app.updated_files);
}
