// The program's log context: opening and closing its targets, logging by id and by format.
#include "logging/logcontext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <apr_file_info.h>
#include <apr_file_io.h>

#include "foundation/trustwalk.h"
#include "foundation/holders.h"
#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/ownfile.h"
#include "foundation/status.h"
#include "logging/logtarget.h"

namespace {

using dvx::PoolHolder;

// The one context behind log_global_context and every log_message*, log_printf and
// log_error_printf call. It starts zeroed, so its broadcast list stays null until log_init runs.
LogContext g_context = {};

using dvx::Str;

// Wide arguments converted from UTF-8, ended by NULL.
class WideArgs {
   public:
    // Walks all kMax + 1 slots, including those convert never reached or stopped before, which are
    // still null from the initialiser.
    ~WideArgs() {
        for (char16_t *a : args_) mem_free(a);
    }
    // 0, or the conversion code of the first argument that fails.
    int convert(int count, const char *const *args) {
        for (int i = 0; i < count; ++i) {
            char16_t *wide = nullptr;
            int rc = enc_utf8_to_wide(&wide, args[i]);
            if (rc != 0) return rc;
            args_[i] = wide;
        }
        return 0;
    }
    const char16_t *const *get() const { return args_; }

    static constexpr int kMax = 16;

   private:
    // The extra slot past kMax is never written, so get() always returns a list ended by NULL.
    char16_t *args_[kMax + 1] = {};
};

// Escaped copies of the arguments that hold control characters; the others
// are used as they are.
class EscapedArgs {
   public:
    ~EscapedArgs() {
        for (char16_t *a : copies_) mem_free(a);
    }
    // A NULL list means no arguments. A list of more than 64 is EINVAL. A slot left null means
    // that argument needed no escaping, and count_ records how many were scanned so get can
    // rebuild the list.
    int convert(const char16_t *const *args) {
        if (args == nullptr) return 0;
        for (int i = 0; args[i] != nullptr; ++i) {
            if (i >= kMax) return EINVAL;
            int rc = enc_wide_escape_controls(&copies_[i], args[i]);
            if (rc != 0) return rc;
            any_ = any_ || copies_[i] != nullptr;
            count_ = i + 1;
        }
        return 0;
    }
    // When nothing was escaped, the caller's own list comes back unchanged. Otherwise view_ mixes
    // copies and originals: {"a", "b\n"} gives {"a", escaped b, NULL}. The view points into both,
    // so it lasts only while this object and args do.
    const char16_t *const *get(const char16_t *const *args) {
        if (!any_) return args;
        for (int i = 0; i < count_; ++i) view_[i] = copies_[i] != nullptr ? copies_[i] : args[i];
        view_[count_] = nullptr;
        return view_;
    }

    static constexpr int kMax = 64;

   private:
    char16_t *copies_[kMax] = {};
    const char16_t *view_[kMax + 1] = {};
    int count_ = 0;
    bool any_ = false;
};

// Read at each call, so a change to *quiet applies from the next line. A NULL pointer counts as
// not quiet.
bool is_quiet(const LogSettings *settings) {
    return settings->quiet != nullptr && *settings->quiet != 0;
}

bool flag_set(const uint8_t *flag) {
    return flag != nullptr && *flag != 0;
}

// Only error-level lines are collected, and only when collection is not turned off and the
// settings supply a list.
StrArray *error_list(const LogContext *context, int level) {
    if (context->no_collect != 0 || level != LOG_LEVEL_ERROR) return nullptr;
    StrArray **list = context->settings->error_list;
    return list != nullptr ? *list : nullptr;
}

LogTarget *broadcast_at(const LogContext *context, size_t i) {
    return static_cast<LogTarget *>(arr_get(context->broadcast, i));
}

// The target leaves the broadcast list before it is destroyed, so no later broadcast reaches it.
// The slot is cleared, so a second call does nothing.
void destroy_target(LogContext *context, LogTarget **slot) {
    if (*slot == nullptr) return;
    arr_remove_value(context->broadcast, *slot);
    (*slot)->ops->destroy(*slot);
    *slot = nullptr;
}

// The settings every target of the context gets.
void configure(const LogContext *context, LogTarget *target, LogLayout *layout) {
    // Every target starts at info level and the program category, with the context's source name.
    log_target_set_level(target, LOG_LEVEL_INFO);
    log_target_set_layout(target, layout);
    log_target_set_source(target, context->source);
    log_target_set_categories(target, LOG_CATEGORY_PROGRAM);
}

// Any failure of log_layout_new is reported as ENOMEM. The temporary template string is released
// on return.
int make_layout(LogLayout **slot, const char *template_text) {
    Str text(dstr_new_cstr(template_text));
    return log_layout_new(slot, text.s) == 0 ? 0 : ENOMEM;
}

int message_utf8(LogTarget *target, LogContext *context, int flag, int level, int code, int32_t id,
                 int count, const char *const *args) {
    // The count is checked before anything converts. A conversion failure returns its code and
    // nothing is logged.
    if (count < 0 || count > WideArgs::kMax) return EINVAL;
    WideArgs wide;
    int rc = wide.convert(count, args);
    if (rc != 0) return rc;
    return log_message_wide(target, context, flag, level, code, id, wide.get());
}

// Logs one of the context's own messages, with a path and a status's text,
// to every broadcast target.
void log_status_message(LogContext *context, MsgId<2> id, DynString path, apr_status_t status) {
    // When no status text is produced, an empty string stands in its place. The target is null and
    // the flag is 0, so the line goes to the broadcast targets and skips the callback.
    char *text = nullptr;
    errtext_apr(&text, status);
    const char *args[2] = {dstr_cstr(path), text != nullptr ? text : ""};
    message_utf8(nullptr, context, 0, LOG_LEVEL_ERROR, 0, id.id, 2, args);
    errtext_free(&text);
}

// Creates the directory part of path (before its last separator; a trailing
// one does not count). 0 or the runtime's status.
apr_status_t make_log_dir(DynString path, DynString *dir, apr_pool_t *pool) {
    // "logs/app/run.log" has its last slash at 8 and makes "logs/app". "logs/" skips its trailing
    // slash and finds none before it, so nothing is made. Neither is anything made for "/run.log",
    // whose cut is 0. dir is filled only when a directory is attempted, so the caller can name it
    // on failure.
    size_t length = dstr_length(path);
    if (length == 0) return APR_SUCCESS;
    size_t start = length - 1;
    if (dstr_char_at(path, start) == '/') {
        if (start == 0) return APR_SUCCESS;
        --start;
    }
    size_t cut = dstr_rfind_char(path, start, '/');
    if (cut == DSTR_NPOS || cut == 0) return APR_SUCCESS;
    dstr_release(dir);
    *dir = dstr_left(path, cut);
    return apr_dir_make_recursive(dstr_cstr(*dir), 0x0755, pool);
}

// The catalogue's text of a message. Arguments are where text from outside
// enters a line: escaped here, no caller can forget it, and the catalogue's
// own line breaks stay.
int message_text(const LogContext *context, int32_t id, const char16_t *const *args,
                 DynString *text) {
    // An escaping failure, such as more than 64 arguments, returns before the catalogue is read,
    // so no line is built.
    EscapedArgs escaped;
    if (int rc = escaped.convert(args); rc != 0) return rc;
    msgcat_get(context->catalogue, text, id, escaped.get(args));
    return 0;
}

// A start-up log that was refused is dropped at once, and that is said on
// standard error (the one place left to say it, even when quiet): no later
// line tries it again, and the start goes on without it.
void drop_refused_startup(LogContext *context) {
    // Called after each broadcast loop, never inside it. Removing the target therefore never
    // shifts an index that a loop is using.
    LogTarget *target = context->startup_target;
    FsVerdict verdict;
    if (target == nullptr || !log_file_verdict(target, &verdict) || !fs_verdict_refuses(&verdict))
        return;
    // The target is dropped even if the notice below cannot be built.
    destroy_target(context, &context->startup_target);
    const char *path = context->settings->startup_log_file;
    char why[512];
    fs_verdict_text(&verdict, why, sizeof why);
    const char *args[3] = {path != nullptr ? path : "", verdict.at, why};
    WideArgs wide;
    Str text(dstr_empty_block);
    if (wide.convert(3, args) != 0 ||
        message_text(context, MSG_LOG_STARTUP_UNSAFE.id, wide.get(), &text.s) != 0)
        return;
    // The notice goes through the stderr target at warning level when one is open, otherwise
    // straight to the C stderr stream.
    LogTarget *err = context->stderr_target;
    if (err != nullptr)
        err->ops->logf(err, LOG_CATEGORY_PROGRAM, LOG_LEVEL_WARNING, "%s\r\n", dstr_cstr(text.s));
    else
        std::fprintf(stderr, "%s\r\n", dstr_cstr(text.s));
}

}  // namespace

LogContext *log_global_context(void) {
    return &g_context;
}

// A non-null broadcast list marks a context as initialised. The settings are stored only on
// success, so after a failed init every open call returns EINVAL.
int log_init(LogContext *context, LogSettings *settings) {
    if (context == nullptr || settings == nullptr) return EINVAL;
    // A context initialised twice would otherwise lose its targets.
    if (context->broadcast != nullptr) log_shutdown(context);
    *context = LogContext{};
    // Set before the list is allocated, so even the first early return leaves source a valid empty
    // string.
    context->source = dstr_empty_block;
    context->broadcast = arr_new(0, nullptr, nullptr, arr_identity_compare);
    if (context->broadcast == nullptr) return ENOMEM;
    context->source = dstr_new_cstr(settings->source != nullptr ? settings->source : "");

    Str path(dstr_new_cstr(settings->message_file != nullptr ? settings->message_file : ""));
    int rc = msgcat_load(&context->catalogue, path.s);
    // startup_pool is a child of pool. On failure, destroying pool alone releases both.
    if (rc == 0 && apr_pool_create(&context->pool, nullptr) != APR_SUCCESS) rc = ENOMEM;
    if (rc == 0 && apr_pool_create(&context->startup_pool, context->pool) != APR_SUCCESS)
        rc = ENOMEM;
    // Undoes in reverse order whatever was made, then leaves the context zeroed, as log_shutdown
    // does.
    if (rc != 0) {
        if (context->pool != nullptr) apr_pool_destroy(context->pool);
        if (context->catalogue != nullptr) msgcat_unload(&context->catalogue);
        arr_destroy(context->broadcast);
        dstr_release(&context->source);
        *context = LogContext{};
        context->source = dstr_empty_block;
        return rc;
    }
    context->settings = settings;
    return 0;
}

int log_open_startup(LogContext *context) {
    if (context == nullptr || context->settings == nullptr) return EINVAL;
    // Calling it again while open does nothing. After log_close_startup has cleared the pool, it
    // is refused.
    if (context->startup_target != nullptr) return 0;
    // Closed for good once log_close_startup has run.
    if (context->startup_pool == nullptr) return EINVAL;
    const LogSettings *s = context->settings;
    // The layout is made once and kept until the start-up log is closed.
    if (context->startup_layout == nullptr &&
        make_layout(&context->startup_layout, LOG_DEFAULT_TEMPLATE) != 0) {
        return ENOMEM;
    }
    Str path(dstr_new_cstr(s->startup_log_file != nullptr ? s->startup_log_file : ""));
    // A missing size setting passes 0.
    int64_t size = s->log_file_size != nullptr ? *s->log_file_size : 0;
    LogTarget *target = nullptr;
    int rc = log_file_new(&target, context->startup_pool, path.s, size, LOG_CONTEXT_BACKUPS);
    if (rc != 0) return rc;
    // The start-up file is always overwritten and written as UTF-16. It is put on the broadcast
    // list, so it receives every broadcast line until closed.
    log_target_add_flags(target, LOG_OVERWRITE | LOG_UTF16);
    configure(context, target, context->startup_layout);
    log_target_add_flags(target, LOG_KEEP_OPEN);
    context->startup_target = target;
    // A failed append is reported as -1.
    return arr_push(context->broadcast, target) ? 0 : -1;
}

namespace {

// Console targets are never put on the broadcast list. They get lines only when passed as the
// explicit target, or through drop_refused_startup for stderr. Both share one layout, and both
// live in the context's pool until shutdown.
int open_console(LogContext *context, LogTarget **slot, int (*create)(LogTarget **, apr_pool_t *)) {
    if (context == nullptr || context->settings == nullptr) return EINVAL;
    if (*slot != nullptr) return 0;
    if (context->console_layout == nullptr &&
        make_layout(&context->console_layout, LOG_CONSOLE_TEMPLATE) != 0) {
        return ENOMEM;
    }
    LogTarget *target = nullptr;
    int rc = create(&target, context->pool);
    if (rc != 0) return rc;
    configure(context, target, context->console_layout);
    *slot = target;
    return 0;
}

}  // namespace

int log_open_stdout(LogContext *context) {
    // A null context passes a null slot, which open_console never reads because it rejects the
    // context first.
    return open_console(context, context != nullptr ? &context->stdout_target : nullptr,
                        log_stdout_new);
}

int log_open_stderr(LogContext *context) {
    return open_console(context, context != nullptr ? &context->stderr_target : nullptr,
                        log_stderr_new);
}

// The order is: layout, path, parent directory, file target, check, optional rotation,
// configuration, broadcast. A failure before the target joins the broadcast list leaves
// main_target null, so a later call tries again.
int log_open_main(LogContext *context) {
    if (context == nullptr || context->settings == nullptr) return EINVAL;
    if (context->main_target != nullptr) return 0;
    LogSettings *s = context->settings;
    if (context->main_layout == nullptr) {
        bool own = s->log_template != nullptr && !dstr_is_empty(*s->log_template);
        // A non-empty template from the settings is shared, not copied. Otherwise the default
        // template is used.
        Str text(own ? dstr_share(*s->log_template) : dstr_new_cstr(LOG_DEFAULT_TEMPLATE));
        if (log_layout_new(&context->main_layout, text.s) != 0) return ENOMEM;
    }
    const char *fallback = s->default_log_file != nullptr ? s->default_log_file : "";
    // An empty log_file setting is filled in with the default name, so the settings afterwards
    // hold the path really used.
    if (s->log_file != nullptr && dstr_is_empty(*s->log_file)) {
        dstr_assign_cstr(s->log_file, fallback);
    }
    // Either separator may arrive here; the file system is given slashes.
    Str path(s->log_file != nullptr ? dstr_copy(*s->log_file) : dstr_new_cstr(fallback));
    // "logs\app.log" becomes "logs/app.log". A negative result means memory ran out.
    if (dstr_replace_char(&path.s, '\\', '/', 1) < 0) return ENOMEM;

    Str dir(dstr_empty_block);
    apr_status_t st = make_log_dir(path.s, &dir.s, context->pool);
    if (st != APR_SUCCESS) {
        // On failure dir holds the directory that could not be made, such as "logs/app" for
        // "logs/app/run.log".
        log_status_message(context, MSG_DIRECTORY, dir.s, st);
        return -1;
    }
    int64_t size = s->log_file_size != nullptr ? *s->log_file_size : 0;
    LogTarget *target = nullptr;
    int rc = log_file_new(&target, context->pool, path.s, size, LOG_CONTEXT_BACKUPS);
    if (rc != 0) return rc;
    // The file is appended to only when log_append is set, otherwise overwritten.
    log_target_add_flags(target, LOG_UTF16 | (flag_set(s->log_append) ? 0u : LOG_OVERWRITE));
    // A log that cannot be used stops the start before the run does
    // anything; one that can is opened by its first line.
    long replaced_owner = -1;
    // replaced_owner stays -1 unless the check reports an owner. That owner is named in a warning
    // sent only after the target joins the broadcast list, so the new file records it too.
    rc = log_file_check(target, &replaced_owner);
    if (rc != 0) {
        FsVerdict verdict;
        // The verdict is read before the target is destroyed. The target never joined the list, so
        // the error goes only to targets already there, such as the start-up log.
        log_file_verdict(target, &verdict);
        target->ops->destroy(target);
        if (fs_verdict_refuses(&verdict)) {
            char why[512];
            fs_verdict_text(&verdict, why, sizeof why);
            const char *args[3] = {path.c(), verdict.at, why};
            message_utf8(nullptr, context, 0, LOG_LEVEL_ERROR, 0, MSG_LOG_FILE_UNSAFE.id, 3, args);
        } else {
            log_status_message(context, MSG_OPEN_FAILED, path.s, rc);
        }
        return -1;
    }
    // Rotation happens only when asked for and self-update is not turned off.
    if (flag_set(s->log_rotate) && !flag_set(s->no_selfupdate)) log_file_rotate(target);
    configure(context, target, context->main_layout);
    log_target_add_flags(target, LOG_KEEP_OPEN);
    context->main_target = target;
    if (!arr_push(context->broadcast, target)) return -1;
    if (replaced_owner >= 0) {
        char user[320];
        trust_user_text(static_cast<unsigned long>(replaced_owner), user, sizeof user);
        const char *args[2] = {path.c(), user};
        message_utf8(nullptr, context, 0, LOG_LEVEL_WARNING, 0, MSG_LOG_FILE_REPLACED.id, 2, args);
    }
    return 0;
}

int log_close_startup(LogContext *context, int rc) {
    if (context == nullptr || context->settings == nullptr) return EINVAL;
    // A failed start keeps the file for whoever looks into the failure. A
    // start-up log that was refused is not this program's to remove.
    if (rc == 0 && context->startup_target != nullptr) log_file_remove(context->startup_target);
    destroy_target(context, &context->startup_target);
    log_layout_destroy(context->startup_layout);
    context->startup_layout = nullptr;
    // A null startup_pool is what marks the start-up log as closed for good. Each step checks for
    // null, so a second call is harmless.
    if (context->startup_pool != nullptr) apr_pool_destroy(context->startup_pool);
    context->startup_pool = nullptr;
    return 0;
}

// The named targets go first, through destroy_target, which also takes them off the list. What is
// left on the list, the start-up target, is destroyed from the front. The zeroed context may be
// initialised again, and a second shutdown returns EINVAL.
int log_shutdown(LogContext *context) {
    if (context == nullptr || context->broadcast == nullptr) return EINVAL;
    destroy_target(context, &context->stdout_target);
    destroy_target(context, &context->main_target);
    destroy_target(context, &context->stderr_target);
    while (arr_count(context->broadcast) > 0) {
        LogTarget *target = broadcast_at(context, 0);
        arr_remove_at(context->broadcast, 0);
        // Cleared when met here so the check below does not destroy it a second time.
        if (target == context->startup_target) context->startup_target = nullptr;
        if (target != nullptr) target->ops->destroy(target);
    }
    // Not on the list when appending it failed.
    if (context->startup_target != nullptr)
        context->startup_target->ops->destroy(context->startup_target);
    arr_destroy(context->broadcast);
    log_layout_destroy(context->main_layout);
    log_layout_destroy(context->startup_layout);
    log_layout_destroy(context->console_layout);
    dstr_release(&context->source);
    if (context->catalogue != nullptr) msgcat_unload(&context->catalogue);
    // The child startup_pool is destroyed before its parent pool.
    if (context->startup_pool != nullptr) apr_pool_destroy(context->startup_pool);
    if (context->pool != nullptr) apr_pool_destroy(context->pool);
    *context = LogContext{};
    context->source = dstr_empty_block;
    return 0;
}

// With an explicit target, only quiet applies: no error list, no callback and no broadcast.
// Without one, quiet is ignored and the line reaches the error list, the callback when flag is
// non-zero, and each broadcast target. The result is that of the last target, or 0 when there are
// none.
int log_message_wide(LogTarget *target, LogContext *context, int flag, int level, int /*code*/,
                     int32_t id, const char16_t *const *args) {
    if (context == nullptr || context->settings == nullptr) return EINVAL;
    const LogSettings *s = context->settings;
    Str text(dstr_empty_block);
    if (int rc = message_text(context, id, args, &text.s); rc != 0) return rc;
    if (target != nullptr) {
        if (is_quiet(s)) return 0;
        return target->ops->logf(target, LOG_CATEGORY_PROGRAM, level, "%s\r\n", dstr_cstr(text.s));
    }
    if (StrArray *list = error_list(context, level); list != nullptr) arr_push(list, text.s);
    if (s->callback != nullptr && flag != 0) s->callback(&text.s, flag, level);
    int result = 0;
    for (size_t i = 0; i < arr_count(context->broadcast); ++i) {
        LogTarget *t = broadcast_at(context, i);
        result = t->ops->logf(t, LOG_CATEGORY_PROGRAM, level, "%s\r\n", dstr_cstr(text.s));
    }
    // This runs after the loop, so the list is never changed while it is being walked.
    drop_refused_startup(context);
    return result;
}

int log_message(LogTarget *target, int flag, int level, int code, int32_t id, int count, ...) {
    // The count is checked before any argument is read, so the kMax array always suffices. Exactly
    // count arguments are read as const char *.
    if (count < 0 || count > WideArgs::kMax) return EINVAL;
    const char *args[WideArgs::kMax] = {};
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) args[i] = va_arg(ap, const char *);
    va_end(ap);
    return message_utf8(target, &g_context, flag, level, code, id, count, args);
}

// Each typed wrapper passes exactly as many arguments as its MsgId parameter names, into the
// global context.
int log_message0(LogTarget *target, int flag, int level, int code, MsgId<0> id) {
    return message_utf8(target, &g_context, flag, level, code, id.id, 0, nullptr);
}

int log_message1(LogTarget *target, int flag, int level, int code, MsgId<1> id, const char *a1) {
    const char *args[] = {a1};
    return message_utf8(target, &g_context, flag, level, code, id.id, 1, args);
}

int log_message2(LogTarget *target, int flag, int level, int code, MsgId<2> id, const char *a1,
                 const char *a2) {
    const char *args[] = {a1, a2};
    return message_utf8(target, &g_context, flag, level, code, id.id, 2, args);
}

int log_message3(LogTarget *target, int flag, int level, int code, MsgId<3> id, const char *a1,
                 const char *a2, const char *a3) {
    const char *args[] = {a1, a2, a3};
    return message_utf8(target, &g_context, flag, level, code, id.id, 3, args);
}

int log_message4(LogTarget *target, int flag, int level, int code, MsgId<4> id, const char *a1,
                 const char *a2, const char *a3, const char *a4) {
    const char *args[] = {a1, a2, a3, a4};
    return message_utf8(target, &g_context, flag, level, code, id.id, 4, args);
}

int log_vprintf(LogTarget *target, LogContext *context, int flag, int level, const char *format,
                va_list args) {
    if (context == nullptr || context->settings == nullptr || format == nullptr) return EINVAL;
    const LogSettings *s = context->settings;
    // A va_list can be walked only once. This branch uses args a single time, while every consumer
    // below formats from its own va_copy.
    if (target != nullptr) {
        if (is_quiet(s)) return 0;
        return target->ops->vlog(target, LOG_CATEGORY_PROGRAM, level, format, args);
    }
    if (StrArray *list = error_list(context, level); list != nullptr) {
        Str text(dstr_empty_block);
        va_list copy;
        va_copy(copy, args);
        // When formatting fails, this consumer is skipped and the others still get the line.
        if (dstr_vformat_checked(&text.s, format, copy)) arr_push(list, text.s);
        va_end(copy);
    }
    if (s->callback != nullptr && flag != 0) {
        Str text(dstr_empty_block);
        va_list copy;
        va_copy(copy, args);
        if (dstr_vformat_checked(&text.s, format, copy)) s->callback(&text.s, flag, level);
        va_end(copy);
    }
    int result = 0;
    for (size_t i = 0; i < arr_count(context->broadcast); ++i) {
        LogTarget *t = broadcast_at(context, i);
        va_list copy;
        va_copy(copy, args);
        result = t->ops->vlog(t, LOG_CATEGORY_PROGRAM, level, format, copy);
        va_end(copy);
    }
    drop_refused_startup(context);
    return result;
}

int log_printf(LogTarget *target, int flag, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = log_vprintf(target, &g_context, flag, level, format, args);
    va_end(args);
    return rc;
}

int log_error_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Goes to the error list and the broadcast targets. The flag is 0, so the callback is never
    // called.
    int rc = log_vprintf(nullptr, &g_context, 0, LOG_LEVEL_ERROR, format, args);
    va_end(args);
    return rc;
}

int log_report_message(LogContext *context, int flag, int report_type, int code, int32_t id,
                       const char16_t *const *args) {
    // Types 2 to 5 map to info, warning, error and fatal. Any other type, including 0 and 1, is
    // debug. The line is always broadcast.
    int level = LOG_LEVEL_DEBUG;
    switch (report_type) {
        case 2:
            level = LOG_LEVEL_INFO;
            break;
        case 3:
            level = LOG_LEVEL_WARNING;
            break;
        case 4:
            level = LOG_LEVEL_ERROR;
            break;
        case 5:
            level = LOG_LEVEL_FATAL;
            break;
        default:
            break;
    }
    return log_message_wide(nullptr, context, flag, level, code, id, args);
}
