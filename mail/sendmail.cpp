// The sendmail transport: runs the configured mail program with the
// recipients as arguments and writes the message to its standard input.
#include <cerrno>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <memory>
#include <string>

#include <apr_file_io.h>
#include <apr_portable.h>
#include <apr_strings.h>

#include "dvx_msgids.h"
#include "foundation/helpers.h"
#include "foundation/status.h"
#include "foundation/holders.h"
#include "logging/logcontext.h"
#include "mail/mail.h"
#include "mail/smtp.h"
#include "mail/smtp_int.h"

extern char **environ;

namespace {

using dvx::PoolHolder;

// The status text of a failed call as a UTF-8 string that frees itself.
class StatusText {
   public:
    explicit StatusText(int status) { errtext_apr(&text_, status); }
    ~StatusText() { errtext_free(&text_); }
    StatusText(const StatusText &) = delete;
    StatusText &operator=(const StatusText &) = delete;
    const char *get() const { return text_ != nullptr ? text_ : ""; }

   private:
    char *text_ = nullptr;
};

struct ArgvHolder {
    int count = 0;
    char **argv = nullptr;
    ~ArgvHolder() {
        if (argv != nullptr) dstr_free_argv(count, &argv);
    }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

// A body that goes as it is: 7-bit text whose lines fit into the 998
// characters a mail line may hold. Anything else would reach a reader with
// its characters guessed at, or its lines cut by a relay.
bool body_needs_encoding(DynString body) {
    const char *p = dstr_cstr(body);
    size_t line = 0;
    for (size_t i = 0, n = dstr_length(body); i < n; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) return true;
        if (c == '\r' || c == '\n') {
            line = 0;
        } else if (++line > SMTP_MAX_LINE) {
            return true;
        }
    }
    return false;
}

bool has_line_break(DynString s) {
    return dstr_find_first_of_cstr(s, "\r\n", 0) != DSTR_NPOS;
}

// The message sendmail can carry: all four texts given, and no line break in
// a header value, where it would start a header line of its own (a "Bcc:"
// that sendmail -t would obey, say).
bool message_usable(const MailMessage *m) {
    if (m == nullptr) return false;
    if (dstr_is_empty(m->from) || dstr_is_empty(m->to) || dstr_is_empty(m->subject) ||
        dstr_is_empty(m->body))
        return false;
    return !has_line_break(m->from) && !has_line_break(m->to) && !has_line_break(m->subject);
}

// Whether the configured arguments already say so (-i or -oi).
bool ignores_dots(DynString arguments) {
    int count = 0;
    char **argv = nullptr;
    if (dstr_split_command_line(arguments, &count, &argv) != 0) return false;
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
        found = std::strcmp(argv[i], "-i") == 0 || std::strcmp(argv[i], "-oi") == 0;
    dstr_free_argv(count, &argv);
    return found;
}

void release_context(SendmailTransport *t) {
    dstr_release(&t->arguments);
    dstr_release(&t->path);
    dstr_release(&t->attachment);
    apr_pool_destroy(t->pool);
}

// The child's file actions and attributes: standard input is the pipe's read
// end, standard output and error are inherited, and no other descriptor
// survives. The updater ignores SIGPIPE, which the mail program must not
// inherit. Each failure is logged with the line of its step.
int prepare_spawn(SpawnSetup *s, int stdin_fd) {
    if (posix_spawn_file_actions_init(&s->actions) != 0) {
        log_printf(nullptr, 0, LOG_LEVEL_ERROR, "Error creating process attribute\r\n");
        return 4;
    }
    s->actions_ok = true;
    if (posix_spawnattr_init(&s->attr) != 0) {
        log_printf(nullptr, 0, LOG_LEVEL_ERROR, "Error creating process attribute\r\n");
        return 4;
    }
    s->attr_ok = true;
    if (posix_spawn_file_actions_adddup2(&s->actions, stdin_fd, 0) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&s->actions, 3) != 0) {
        log_printf(nullptr, 0, LOG_LEVEL_ERROR, "Error setting io process attribute\r\n");
        return 4;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    if (posix_spawnattr_setsigdefault(&s->attr, &defaults) != 0 ||
        posix_spawnattr_setsigmask(&s->attr, &mask) != 0 ||
        posix_spawnattr_setflags(&s->attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0) {
        log_printf(nullptr, 0, LOG_LEVEL_ERROR, "Error setting error check process attribute\r\n");
        return 4;
    }
    return 0;
}

// Waits for the child to end. 0 when it ended with exit code 0, or when the
// wait cannot tell; 4 after message 1005 for any other end. A child killed by
// a signal counts as 128 + the signal, as a shell reports it.
int wait_child(apr_proc_t *child, bool log_exit) {
    int code = 0;
    apr_exit_why_e why = APR_PROC_EXIT;
    if (apr_proc_wait(child, &code, &why, APR_WAIT) != APR_CHILD_DONE) return 0;
    if (APR_PROC_CHECK_SIGNALED(why)) code += 128;
    if (code == 0) return 0;
    if (log_exit) {
        char text[16];
        apr_snprintf(text, sizeof text, "%d", code);
        log_message1(nullptr, 0, LOG_LEVEL_ERROR, 4, MSG_MAIL_MAILER_EXIT, text);
    }
    return 4;
}

}  // namespace

int mail_sendmail_setup(NotificationMail *mail, const MailSettings *settings,
                        MailMessage *message) {
    if (mail == nullptr || settings == nullptr || message == nullptr) return EINVAL;
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return ENOMEM;
    PoolHolder pool(raw);
    auto *t = static_cast<SendmailTransport *>(apr_pcalloc(raw, sizeof(SendmailTransport)));
    if (t == nullptr) return ENOMEM;
    t->settings = settings;
    t->message = message;
    t->arguments = dstr_empty_block;
    t->path = dstr_empty_block;
    t->attachment =
        settings->attachment != nullptr ? dstr_share(*settings->attachment) : dstr_empty_block;
    if (settings->sendmail_arguments != nullptr && !dstr_is_empty(*settings->sendmail_arguments))
        t->arguments = dstr_share(*settings->sendmail_arguments);
    if (settings->sendmail_path != nullptr && !dstr_is_empty(*settings->sendmail_path))
        t->path = dstr_share(*settings->sendmail_path);
    t->pool = pool.release();

    int rc = 0;
    if (dstr_is_empty(t->path)) {
        log_message1(nullptr, 0, LOG_LEVEL_ERROR, 3, MSG_MAIL_SETTING_MISSING, "sendmail-path");
        rc = 3;
    } else if (dstr_find_cstr(t->path, 0, "..") != DSTR_NPOS) {
        log_message1(nullptr, 0, LOG_LEVEL_ERROR, 4, MSG_MAIL_SETTING_REFUSED, "sendmail-path");
        rc = 4;
    } else if (dstr_is_empty(t->arguments)) {
        log_message1(nullptr, 0, LOG_LEVEL_ERROR, 3, MSG_MAIL_SETTING_MISSING,
                     "sendmail-arguments");
        rc = 3;
    }
    if (rc != 0) {
        release_context(t);
        return rc;
    }
    mail->transport = t;
    return 0;
}

int mail_sendmail_send(void *context) {
    auto *t = static_cast<SendmailTransport *>(context);
    if (t == nullptr || t->message == nullptr) return EINVAL;

    // The pipe, its read end for the child and the write end for us; both
    // block. Its pool is the transport's, so a transport that sends again
    // does not grow: every send gets its own subpool.
    apr_pool_t *raw = nullptr;
    if (apr_pool_create(&raw, t->pool) != APR_SUCCESS) {
        log_printf(nullptr, 0, LOG_LEVEL_ERROR, "Error creating process attribute\r\n");
        return 4;
    }
    PoolHolder pool(raw);
    apr_file_t *child_end = nullptr;
    apr_file_t *our_end = nullptr;
    if (apr_file_pipe_create_ex(&child_end, &our_end, APR_FULL_BLOCK, raw) != APR_SUCCESS) {
        log_printf(nullptr, 0, LOG_LEVEL_ERROR, "Error setting io process attribute\r\n");
        return 4;
    }
    apr_os_file_t child_fd = -1;
    apr_os_file_get(&child_fd, child_end);
    SpawnSetup spawn;
    if (int rc = prepare_spawn(&spawn, child_fd); rc != 0) return rc;

    DynString line = dstr_empty_block;
    dstr_append_str(&line, t->path);
    dstr_append_cstr(&line, " ");
    // A line holding a lone dot would otherwise end the message there and
    // drop the rest; every sendmail-compatible program knows -i.
    if (!ignores_dots(t->arguments)) dstr_append_cstr(&line, "-i ");
    dstr_append_str(&line, t->arguments);
    dstr_append_cstr(&line, " ");
    dstr_append_str(&line, t->message->to);
    ArgvHolder args;
    int split = dstr_split_command_line(line, &args.count, &args.argv);
    dstr_release(&line);
    if (split != 0) {
        log_printf(nullptr, 0, LOG_LEVEL_ERROR, "Can not convert command line string\r\n");
        return 4;
    }

    // Checked before the program starts, so that it never mails an empty or
    // cut message while the caller is told nothing was sent.
    if (!message_usable(t->message)) return EINVAL;

    pid_t pid = 0;
    int started =
        posix_spawn(&pid, dstr_cstr(t->path), &spawn.actions, &spawn.attr, args.argv, environ);
    apr_file_close(child_end);
    dstr_free_argv(args.count, &args.argv);
    if (started != 0) {
        const char *arguments = dstr_cstr(t->arguments);
        const char *separator = arguments[0] == '\0' || arguments[0] == ' ' ? "" : " ";
        StatusText text(started);
        log_message4(nullptr, 0, LOG_LEVEL_ERROR, 4, MSG_PROGRAM_CREATE, dstr_cstr(t->path),
                     separator, arguments, text.get());
        apr_file_close(our_end);
        return 4;
    }

    apr_proc_t child{};
    child.pid = pid;
    child.in = our_end;
    int rc = mail_sendmail_write_message(t, &child);
    apr_file_close(our_end);
    // A program that stopped reading has its exit reaped all the same, so
    // that no zombie stays behind; the write failure is what is reported.
    int waited = wait_child(&child, rc == 0);
    return rc != 0 ? rc : waited;
}

int mail_sendmail_destroy(void **slot) {
    if (slot == nullptr || *slot == nullptr) return EINVAL;
    release_context(static_cast<SendmailTransport *>(*slot));
    *slot = nullptr;
    return 0;
}

int mail_sendmail_write_message(SendmailTransport *context, apr_proc_t *child) {
    if (context == nullptr || child == nullptr || !message_usable(context->message)) return EINVAL;
    const MailMessage *m = context->message;
    DynString text = dstr_empty_block;
    bool ok = dstr_format(&text, "From: %s\r\nTo: %s\r\nSubject: %s\r\n", dstr_cstr(m->from),
                          dstr_cstr(m->to), dstr_cstr(m->subject));
    if (ok && !body_needs_encoding(m->body)) {
        ok = dstr_append_cstr(&text, "\r\n") && dstr_append_str(&text, m->body) &&
             dstr_append_cstr(&text, "\r\n");
    } else if (ok) {
        // As the SMTP road sends it: base64 lines of 76 characters carry any
        // text whole, however long its lines and whatever its characters.
        std::string encoded;
        ok = smtp_base64_body(dstr_cstr(m->body), &encoded) &&
             dstr_append_cstr(&text,
                              "MIME-Version: 1.0\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n") &&
             dstr_append_bytes(&text, encoded.data(), encoded.size());
    }
    int rc = ok ? mail_pipe_write(context, dstr_cstr(text), dstr_length(text), child) : ENOMEM;
    dstr_release(&text);
    return rc;
}

int mail_pipe_write(SendmailTransport *context, const char *bytes, size_t length,
                    apr_proc_t *child) {
    if (context == nullptr || child == nullptr || child->in == nullptr ||
        (bytes == nullptr && length > 0))
        return EINVAL;
    apr_size_t written = 0;
    apr_status_t rv = apr_file_write_full(child->in, bytes, length, &written);
    if (rv == APR_SUCCESS) return 0;
    // The runtime names no pipe; the program it feeds tells the reader more.
    const char *name = nullptr;
    if (apr_file_name_get(&name, child->in) != APR_SUCCESS || name == nullptr) {
        name = apr_pstrcat(context->pool, "standard input of ", dstr_cstr(context->path), nullptr);
    }
    StatusText text(rv);
    log_message2(nullptr, 0, LOG_LEVEL_ERROR, 4, MSG_WRITE_FAILED, name, text.get());
    return 4;
}
