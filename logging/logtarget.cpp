// Log targets: level names, the base filtering and formatting, and the console targets.
#include "logging/logtarget.h"

#include <cerrno>
#include <cstdlib>

#include <apr_file_io.h>

#include "foundation/encoding.h"
#include "logging/logtarget_int.h"

// Base targets have no write slot, so emit formats and lays out their lines and then drops them
// with status 0.
const LogTargetOps log_base_ops = {
    .destroy = log_target_base_destroy,
    .logf = log_target_log,
    .vlog = log_target_vlog,
    .vlog_always = log_target_vlog_always,
    .write = nullptr,
};

// Both console types share log_console_write and destroy through console_destroy; they differ only
// in the standard handle console_new opens for them.
const LogTargetOps log_stdout_ops = {
    .destroy = log_stdout_destroy,
    .logf = log_target_log,
    .vlog = log_target_vlog,
    .vlog_always = log_target_vlog_always,
    .write = log_console_write,
};

const LogTargetOps log_stderr_ops = {
    .destroy = log_stderr_destroy,
    .logf = log_target_log,
    .vlog = log_target_vlog,
    .vlog_always = log_target_vlog_always,
    .write = log_console_write,
};

namespace {

// Formats, lays out and hands the line to the type's write slot.
int emit(LogTarget *target, int32_t level, const char *format, va_list args) {
    DynString message = dstr_empty_block;
    // A failed format frees the partial message and reports ENOMEM, so nothing reaches the layout
    // or the write slot.
    if (!dstr_vformat_checked(&message, format, args)) {
        dstr_release(&message);
        return ENOMEM;
    }
    DynString text = dstr_empty_block;
    // Without a layout, or one with no format slot, the bare message is the text and no source,
    // level or time is added.
    if (target->layout != nullptr && target->layout->ops != nullptr &&
        target->layout->ops->format != nullptr) {
        // Lent, not shared: the layout only reads it, and sharing would
        // change the string's count from every thread that logs here.
        text = target->layout->ops->format(target->layout, level, message, target->source);
        dstr_release(&message);
    } else {
        text = message;
    }
    int status = 0;
    // The line end is added only under LOG_CRLF; otherwise the text ends as the format left it.
    // Control characters become '#' only when LOG_HIDE_CONTROLS is set as well.
    if ((target->flags & LOG_CRLF) != 0) {
        if ((target->flags & LOG_HIDE_CONTROLS) != 0 && dstr_replace_controls(&text, '#') < 0) {
            status = ENOMEM;
        }
        if (status == 0 && !dstr_append_cstr(&text, "\r\n")) status = ENOMEM;
    }
    // On this path emit does not release text; the enqueue call receives its address and its
    // status is returned as is.
    if (status == 0 && target->async != 0) return log_async_enqueue(target, level, &text);
    if (status == 0 && target->ops->write != nullptr) {
        status = target->ops->write(target, level, text);
    }
    dstr_release(&text);
    return status;
}

int console_new(LogTarget **out, apr_pool_t *pool, const LogTargetOps *ops,
                apr_status_t (*open)(apr_file_t **, apr_pool_t *)) {
    if (out == nullptr || pool == nullptr) return EINVAL;
    *out = nullptr;
    auto *console = static_cast<LogConsoleTarget *>(std::calloc(1, sizeof(LogConsoleTarget)));
    if (console == nullptr) return ENOMEM;
    log_target_init(&console->head);
    console->head.ops = ops;
    console->pool = pool;
    // A failed open frees the new target and gives back the APR status, with out left NULL.
    apr_status_t status = open(&console->file, pool);
    if (status != APR_SUCCESS) {
        log_target_release_head(&console->head);
        std::free(console);
        return status;
    }
    *out = &console->head;
    return 0;
}

// The asynchronous writer is stopped before the source string is released. The console handle is
// never closed here.
int console_destroy(LogTarget *target) {
    if (target == nullptr) return EINVAL;
    log_target_stop_async(target);
    log_target_release_head(target);
    // The standard handles belong to the process, not to the target.
    if (target->heap_owned != 0) std::free(reinterpret_cast<LogConsoleTarget *>(target));
    return 0;
}

}  // namespace

// categories is a bit mask: a target with categories 0x6 passes category 0x2 but not 0x8, and a
// disabled target passes nothing.
bool log_target_passes_category(const LogTarget *target, int32_t category) {
    return target->enabled != 0 && (category & target->categories) != 0;
}

// Levels at or above min_level pass: with min_level 3 an ERROR (5) is written and an INFO (2) is
// dropped.
bool log_target_passes(const LogTarget *target, int32_t category, int32_t level) {
    return log_target_passes_category(target, category) && level >= target->min_level;
}

// The layout is only forgotten, never destroyed, because targets can share one and the target does
// not own it.
void log_target_release_head(LogTarget *target) {
    dstr_release(&target->source);
    target->layout = nullptr;
}

// Levels 0 and 1 both read DEBUG; 7 to 9 and any other unlisted value read UNDEFINED.
const char *log_level_name(int32_t level) {
    switch (level) {
        case 0:
        case 1:
            return "DEBUG";
        case 2:
            return "INFO";
        case 3:
            return "WARNING";
        case 4:
            return "ALERT";
        case 5:
            return "ERROR";
        case 6:
            return "FATAL";
        case 10:
            return "MAX_LEVEL";
        default:
            return "UNDEFINED";
    }
}

void log_library_init(void) {}

// min_level 0 lets every level through. heap_owned 1 makes destroy free the struct, and first_open
// 1 lets the first file open truncate under LOG_OVERWRITE.
int log_target_init(LogTarget *target) {
    if (target == nullptr) return EINVAL;
    target->ops = &log_base_ops;
    target->min_level = 0;
    target->categories = LOG_CATEGORIES_DEFAULT;
    target->flags = 0;
    target->source = dstr_new_cstr("DX_Logger");
    target->layout = nullptr;
    target->heap_owned = 1;
    target->first_open = 1;
    target->async = 0;
    target->mutex = nullptr;
    target->cond = nullptr;
    target->enabled = 1;
    target->thread = nullptr;
    target->no_signal = 0;
    target->queue = nullptr;
    return 0;
}

int log_target_set_level(LogTarget *target, int32_t level) {
    if (target == nullptr) return EINVAL;
    target->min_level = level;
    return 0;
}

int log_target_set_categories(LogTarget *target, int32_t categories) {
    if (target == nullptr) return EINVAL;
    target->categories = categories;
    return 0;
}

int log_target_set_layout(LogTarget *target, LogLayout *layout) {
    if (target == nullptr) return EINVAL;
    target->layout = layout;
    return 0;
}

int log_target_set_source(LogTarget *target, DynString source) {
    if (target == nullptr) return EINVAL;
    dstr_assign_share(&target->source, source);
    return 0;
}

// Flags are only ever added here; none is cleared.
int log_target_add_flags(LogTarget *target, uint32_t flags) {
    if (target == nullptr) return EINVAL;
    target->flags |= flags;
    return 0;
}

int log_target_base_destroy(LogTarget *target) {
    if (target == nullptr) return EINVAL;
    log_target_stop_async(target);
    log_target_release_head(target);
    if (target->heap_owned != 0) std::free(target);
    return 0;
}

// The filter runs here and again in the vlog slot, so a target that fails it costs no formatting.
int log_target_log(LogTarget *target, int32_t category, int32_t level, const char *format, ...) {
    if (target == nullptr) return EINVAL;
    if (!log_target_passes(target, category, level)) return 0;
    va_list args;
    va_start(args, format);
    int status = target->ops->vlog(target, category, level, format, args);
    va_end(args);
    return status;
}

int log_target_vlog(LogTarget *target, int32_t category, int32_t level, const char *format,
                    va_list args) {
    if (target == nullptr) return EINVAL;
    if (!log_target_passes(target, category, level)) return 0;
    return emit(target, level, format, args);
}

// The level check is skipped, but the enabled flag and the category are still tested: a DEBUG line
// goes to a target with min_level 3 if its category matches.
int log_target_vlog_always(LogTarget *target, int32_t category, int32_t level, const char *format,
                           va_list args) {
    if (target == nullptr) return EINVAL;
    if (!log_target_passes_category(target, category)) return 0;
    return emit(target, level, format, args);
}

int log_stdout_new(LogTarget **out, apr_pool_t *pool) {
    return console_new(out, pool, &log_stdout_ops, apr_file_open_stdout);
}

int log_stderr_new(LogTarget **out, apr_pool_t *pool) {
    return console_new(out, pool, &log_stderr_ops, apr_file_open_stderr);
}

int log_stdout_destroy(LogTarget *target) {
    return console_destroy(target);
}

int log_stderr_destroy(LogTarget *target) {
    return console_destroy(target);
}

// level is ignored; the text goes through enc_write_oem to the handle opened at creation.
int log_console_write(LogTarget *target, int32_t /*level*/, DynString text) {
    if (target == nullptr) return EINVAL;
    auto *console = reinterpret_cast<LogConsoleTarget *>(target);
    return enc_write_oem(console->file, text);
}
