// The console progress line and the host callbacks handed to the update library.
#include "updater/progress.h"

#include <unistd.h>

#include <cerrno>
#include <apr_strings.h>
#include <apr_time.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "dvx_msgids.h"
#include "foundation/holders.h"
#include "foundation/encoding.h"
#include "logging/logcontext.h"
#include "logging/logtarget.h"
#include "logging/msgcat.h"
#include "sys/codec.h"
#include "updater/app_context.h"
#include "updater/progress_int.h"

namespace {

constexpr int32_t kDefaultWidth = 120;
constexpr int32_t kDefaultHeight = 40;
constexpr int32_t kMsgEraseProgress = 168;

const char kFmtPercent[] = "%.0f%%";
const char kFmtItem[] = "[%d/%d %s %d (%d%%)]";
const char kFmtSpeed[] = "%.0f kB/s %s";
const char kFmtEtaS[] = "%lis";
const char kFmtEtaMs[] = "%lim %lis";
const char kFmtEtaHms[] = "%lih %lim %lis";
const char kFmtEtaDhms[] = "%lid %lih %lim %lis";

int64_t system_now(void) {
    return apr_time_now();
}

const ProgressSystem *g_system = &progress_system_default;

using dvx::Str;

// Characters on the console: UTF-8 continuation bytes take no column.
size_t columns_of(DynString s) {
    size_t n = 0;
    const char *p = dstr_cstr(s);
    for (size_t i = 0; i < dstr_length(s); ++i) {
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
}

void pad_to(DynString *line, int64_t columns) {
    int64_t have = static_cast<int64_t>(columns_of(*line));
    if (columns > have) dstr_append_repeat(line, ' ', static_cast<size_t>(columns - have));
}

LogTarget *stdout_target() {
    LogContext *ctx = log_global_context();
    return ctx != nullptr ? ctx->stdout_target : nullptr;
}

// The console's columns as the true count: the query reports one fewer.
void query_console(ProgressState *state) {
    int columns = 0;
    int rows = 0;
    if (g_system->console_size(&columns, &rows) != 0) return;
    state->width = columns + 1;
    state->height = rows;
}

void assign_defaults(ProgressState *state) {
    dstr_assign_cstr(&state->fmt_percent, kFmtPercent);
    dstr_assign_cstr(&state->fmt_item, kFmtItem);
    dstr_assign_cstr(&state->fmt_speed, kFmtSpeed);
    dstr_assign_cstr(&state->fmt_eta_s, kFmtEtaS);
    dstr_assign_cstr(&state->fmt_eta_ms, kFmtEtaMs);
    dstr_assign_cstr(&state->fmt_eta_hms, kFmtEtaHms);
    dstr_assign_cstr(&state->fmt_eta_dhms, kFmtEtaDhms);
}

// A catalogue text becomes a format only when its directives take what the
// line passes: a mismatch would make the formatter read the wrong arguments.
void load_format(DynString *format, int32_t id, const char16_t *const *args,
                 const char *signature) {
    LogContext *ctx = log_global_context();
    if (ctx == nullptr || ctx->catalogue == nullptr) return;
    Str text;
    msgcat_get(ctx->catalogue, &text.s, id, args);
    if (dstr_is_empty(text.s) || !progress_format_matches(dstr_cstr(text.s), signature)) return;
    dstr_assign_share(format, text.s);
}

DynString wide_to_utf8(const char16_t *text) {
    DynString out = dstr_empty_block;
    if (text != nullptr) dstr_assign_wide(&out, text);
    return out;
}

void remaining_text(const ProgressState *state, int64_t seconds, DynString *out) {
    const auto i = [](int64_t v) { return static_cast<int>(v); };
    if (seconds > 86400) {
        dstr_format(out, dstr_cstr(state->fmt_eta_dhms), i(seconds / 86400),
                    i(seconds % 86400 / 3600), i(seconds % 3600 / 60), i(seconds % 60));
    } else if (seconds > 3600) {
        dstr_format(out, dstr_cstr(state->fmt_eta_hms), i(seconds / 3600), i(seconds % 3600 / 60),
                    i(seconds % 60));
    } else if (seconds > 60) {
        dstr_format(out, dstr_cstr(state->fmt_eta_ms), i(seconds / 60), i(seconds % 60));
    } else {
        dstr_format(out, dstr_cstr(state->fmt_eta_s), i(seconds));
    }
}

bool system_stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

// Carriage-return redraws only make sense on a terminal: in a pipe or a file
// every one of them would stay, padded to the whole width.
bool redraws() {
    return g_system->stdout_is_terminal == nullptr || g_system->stdout_is_terminal();
}

bool is_drawn(const FileProgress *progress) {
    return progress->file_element != nullptr && progress->reused == 0;
}

// The application part of a callback's user context (the run's context).
AppData *app_of(void *user_context) {
    return user_context != nullptr ? &static_cast<AppContext *>(user_context)->app : nullptr;
}

}  // namespace

const ProgressSystem progress_system_default = {
    .now = system_now,
    .console_size = enc_console_window_size,
    .stdout_is_terminal = system_stdout_is_terminal,
};

const ProgressSystem *progress_set_system(const ProgressSystem *system) {
    const ProgressSystem *previous = g_system;
    g_system = system != nullptr ? system : &progress_system_default;
    return previous;
}

bool progress_format_matches(const char *format, const char *signature) {
    if (format == nullptr || signature == nullptr) return false;
    const char *want = signature;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        bool has_l = false;
        bool has_h = false;
        if (*p == 'l') {
            has_l = true;
            ++p;
        } else if (*p == 'h') {
            has_h = true;
            ++p;
        }
        char kind = 0;
        switch (*p) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                if (!has_h) kind = 'i';
                break;
            case 'c':
                if (!has_l && !has_h) kind = 'i';
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                if (!has_l && !has_h) kind = 'f';
                break;
            case 's':
                if (!has_l) kind = 's';
                break;
            default:
                break;
        }
        if (kind == 0 || *want != kind) return false;
        ++want;
    }
    return *want == '\0';
}

int progress_init(ProgressState *state) {
    if (state == nullptr) return EINVAL;
    state->width = kDefaultWidth;
    state->height = kDefaultHeight;
    // Stored as reported; the first redraw or format load adds the missing column.
    int columns = 0;
    int rows = 0;
    if (g_system->console_size(&columns, &rows) == 0) {
        state->width = columns;
        state->height = rows;
    }
    state->start_time = g_system->now();
    state->last_redraw = 0;
    DynString *formats[] = {&state->fmt_percent, &state->fmt_item,   &state->fmt_speed,
                            &state->fmt_eta_s,   &state->fmt_eta_ms, &state->fmt_eta_hms,
                            &state->fmt_eta_dhms};
    for (DynString *f : formats) *f = dstr_empty_block;
    assign_defaults(state);
    return 0;
}

int progress_load_formats(ProgressState *state) {
    if (state == nullptr) return EINVAL;
    const char16_t *percent[] = {u"%.0f%%", nullptr};
    const char16_t *item[] = {u"%d/%d %s %d (%d%%)", nullptr};
    const char16_t *speed[] = {u"%.0f", u"%s", nullptr};
    const char16_t *eta[] = {u"%li", u"%li", u"%li", u"%li", nullptr};
    load_format(&state->fmt_percent, MSG_APP_PROGRESS_PERCENT.id, percent, "f");
    load_format(&state->fmt_item, MSG_APP_PROGRESS_ITEM.id, item, "iisii");
    load_format(&state->fmt_speed, MSG_APP_PROGRESS_SPEED.id, speed, "fs");
    load_format(&state->fmt_eta_dhms, MSG_APP_PROGRESS_ETA.id, eta, "iiii");

    // Each shorter form is the tail of the full one from one "%li" group on.
    DynString full = state->fmt_eta_dhms;
    DynString *forms[] = {&state->fmt_eta_hms, &state->fmt_eta_ms, &state->fmt_eta_s};
    size_t at = 0;
    for (DynString *form : forms) {
        at = dstr_find_cstr(full, at + 1, "%li");
        if (at == DSTR_NPOS) return -1;
        DynString tail = dstr_mid(full, at, dstr_length(full) - at);
        dstr_release(form);
        *form = tail;
    }
    query_console(state);
    return 0;
}

void progress_free(ProgressState *state) {
    if (state == nullptr) return;
    dstr_release(&state->fmt_percent);
    dstr_release(&state->fmt_item);
    dstr_release(&state->fmt_speed);
    dstr_release(&state->fmt_eta_s);
    dstr_release(&state->fmt_eta_ms);
    dstr_release(&state->fmt_eta_hms);
    dstr_release(&state->fmt_eta_dhms);
}

void progress_render(const FileProgress *progress, AppData *app) {
    if (progress == nullptr || app == nullptr) return;
    ProgressState *state = &app->progress;
    query_console(state);
    const int64_t width = state->width;
    const double elapsed =
        static_cast<double>((state->last_redraw - state->start_time) / APR_USEC_PER_SEC);

    Str name;
    name.s = wide_to_utf8(progress->url);
    size_t slash = dstr_rfind_char(name.s, dstr_length(name.s), '/');
    if (slash != DSTR_NPOS) dstr_erase(&name.s, 0, slash + 1);

    const double percent = progress->total_size == 0
                               ? 0.0
                               : static_cast<double>(progress->total_bytes_done) * 100.0 /
                                     static_cast<double>(progress->total_size);
    Str line;
    dstr_format(&line.s, dstr_cstr(state->fmt_percent), percent);

    if (width <= static_cast<int64_t>(columns_of(line.s)) + 1) {
        dstr_format(&line.s, kFmtPercent, percent);
    } else {
        const uint64_t file_percent =
            progress->file_size == 0 ? 0 : progress->file_bytes_done * 100 / progress->file_size;
        Str item;
        dstr_format(&item.s, dstr_cstr(state->fmt_item), static_cast<int>(progress->file_index),
                    static_cast<int>(progress->file_count), dstr_cstr(name.s),
                    static_cast<int>(progress->file_size), static_cast<int>(file_percent));
        if (static_cast<int64_t>(columns_of(line.s) + 1 + columns_of(item.s)) < width - 1) {
            dstr_append_cstr(&line.s, " ");
            dstr_append_str(&line.s, item.s);

            // More received than announced means nothing is left to wait for;
            // a huge estimate is capped so that the days still fit the format.
            int64_t remaining = 0;
            if (progress->total_bytes_done > 0 &&
                progress->total_size > progress->total_bytes_done) {
                double estimate =
                    static_cast<double>(progress->total_size - progress->total_bytes_done) *
                    elapsed / static_cast<double>(progress->total_bytes_done);
                const double cap = static_cast<double>(INT_MAX) * 86400.0;
                remaining = static_cast<int64_t>(estimate < cap ? estimate : cap);
            }
            Str eta;
            remaining_text(state, remaining, &eta.s);
            const double speed =
                elapsed > 0 ? static_cast<double>(progress->total_bytes_done) / (elapsed * 1024.0)
                            : 0.0;
            Str tail;
            dstr_format(&tail.s, dstr_cstr(state->fmt_speed), speed, dstr_cstr(eta.s));
            const int64_t tail_columns = static_cast<int64_t>(columns_of(tail.s));
            if (!redraws()) {
                dstr_append_cstr(&line.s, " ");
                dstr_append_str(&line.s, tail.s);
            } else if (static_cast<int64_t>(columns_of(line.s)) + tail_columns < width - 1) {
                pad_to(&line.s, width - 1 - tail_columns);
                dstr_append_str(&line.s, tail.s);
            }
        }
    }
    LogTarget *target = stdout_target();
    if (target == nullptr) return;
    if (!redraws()) {
        // One plain line, for a finished file only (see the callbacks).
        log_printf(target, 0, LOG_LEVEL_INFO, "%s\r\n", dstr_cstr(line.s));
        return;
    }
    pad_to(&line.s, width - 1);
    log_printf(target, 0, LOG_LEVEL_INFO, "\r%s", dstr_cstr(line.s));
}

void progress_erase_line(AppData *app) {
    if (app == nullptr || app->show_progress == 0 || !redraws()) return;
    LogTarget *target = stdout_target();
    if (target == nullptr || app->progress.width - 1 <= 0) return;
    Str blanks;
    blanks.s = dstr_new_repeat(' ', static_cast<size_t>(app->progress.width - 1));
    log_printf(target, 0, LOG_LEVEL_INFO, "\r%s\r", dstr_cstr(blanks.s));
}

int32_t progress_on_file_begin(const FileProgress *progress, void *user_context) {
    if (app_signals.interrupted != 0) return -1;
    if (progress == nullptr) return 0;
    Str number;
    Str url;
    Str local;
    dstr_format(&number.s, "%I64u", static_cast<unsigned long long>(progress->file_index + 1));
    url.s = wide_to_utf8(progress->url);
    local.s = wide_to_utf8(progress->local_path);
    if (progress->reused != 0) {
        log_message2(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_ALREADY_DOWNLOADED, dstr_cstr(number.s),
                     dstr_cstr(local.s));
    } else if (progress->file_element != nullptr) {
        log_message3(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_DOWNLOADING, dstr_cstr(number.s),
                     dstr_cstr(url.s), dstr_cstr(local.s));
    } else {
        log_message2(nullptr, 0, LOG_LEVEL_INFO, 0, MSG_APP_DOWNLOADING_TO, dstr_cstr(url.s),
                     dstr_cstr(local.s));
    }
    AppData *app = app_of(user_context);
    // Without redraws the line of a file comes when it is finished.
    if (app != nullptr && app->show_progress != 0 && redraws()) {
        app->progress.last_redraw = g_system->now();
        if (is_drawn(progress)) progress_render(progress, app);
    }
    return 0;
}

int32_t progress_on_file_progress(const FileProgress *progress, void *user_context) {
    if (app_signals.interrupted != 0) return -1;
    AppData *app = app_of(user_context);
    if (progress == nullptr || app == nullptr || app->show_progress == 0 || !redraws()) return 0;
    const int64_t now = g_system->now();
    if (now - app->progress.last_redraw < PROGRESS_REDRAW_INTERVAL_US) return 0;
    app->progress.last_redraw = now;
    if (is_drawn(progress)) progress_render(progress, app);
    return 0;
}

int32_t progress_on_file_end(const FileProgress *progress, void *user_context) {
    if (app_signals.interrupted != 0) return -1;
    AppData *app = app_of(user_context);
    if (progress == nullptr || app == nullptr || app->show_progress == 0) return 0;
    app->progress.last_redraw = g_system->now();
    if (is_drawn(progress)) progress_render(progress, app);
    return 0;
}

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A line past the bound: its first kOutputLineMax bytes, less a character
// the bound goes through, then the mark.
std::string cut_line(const std::string &raw, const std::string &mark) {
    size_t cut = kOutputLineMax;
    for (int back = 0; back < 3 && cut > 0 && is_continuation(raw[cut]); ++back) --cut;
    if (is_continuation(raw[cut])) cut = kOutputLineMax;  // no character there to keep whole
    std::string line;
    enc_append_shown(&line, raw.data(), cut, ENC_SHOW_CONTROLS);
    line += ' ';
    line += mark;
    return line;
}

}  // namespace

std::vector<std::string> progress_output_lines(const char *text, OutputStream *stream,
                                               const std::string &mark) {
    std::vector<std::string> lines;
    if (text == nullptr || stream == nullptr) return lines;
    const char *p = text;
    // An LF right after a CR, even one that ended the previous piece, ends
    // no further line.
    if (stream->after_cr && *p == '\n') ++p;
    stream->after_cr = false;
    std::string &pending = stream->pending;
    while (*p != '\0') {
        size_t n = strcspn(p, "\r\n");
        // Only the part of a line within the bound is kept: past it the line
        // goes out once, cut, and the rest of it up to its end is dropped.
        if (!stream->cutting) {
            pending.append(p, n);
            if (pending.size() > kOutputLineMax) {
                lines.push_back(cut_line(pending, mark));
                pending.clear();
                pending.shrink_to_fit();
                stream->cutting = true;
            }
        }
        p += n;
        // The rest of this line comes with the next piece.
        if (*p == '\0') break;
        if (!stream->cutting) {
            std::string line;
            enc_append_shown(&line, pending.data(), pending.size(), ENC_SHOW_CONTROLS);
            lines.push_back(std::move(line));
        }
        pending.clear();
        stream->cutting = false;
        if (*p == '\r') {
            ++p;
            if (*p == '\n') {
                ++p;
            } else if (*p == '\0') {
                stream->after_cr = true;
            }
        } else {
            ++p;
        }
    }
    return lines;
}

namespace {

// Each output stream's line that its line end has not reached yet.
OutputStream g_output[3];

// The mark of a line past the bound, from the catalogue once.
const std::string &cut_mark() {
    static const std::string mark = [] {
        char bound[32];
        apr_snprintf(bound, sizeof bound, "%" APR_SIZE_T_FMT, kOutputLineMax);
        DynString text = dstr_empty_block;
        char16_t *wide = nullptr;
        LogContext *log = log_global_context();
        if (log != nullptr && log->catalogue != nullptr && enc_utf8_to_wide(&wide, bound) == 0) {
            const char16_t *args[] = {wide, nullptr};
            msgcat_get(log->catalogue, &text, MSG_APP_OUTPUT_LINE_CUT.id, args);
        }
        mem_free(wide);
        std::string out = dstr_is_empty(text) ? std::string("[...]") : dstr_cstr(text);
        dstr_release(&text);
        return out;
    }();
    return mark;
}

LogTarget *output_target(LogContext *log, int32_t type, int *level) {
    *level = LOG_LEVEL_INFO;
    switch (type) {
        case UPD_OUTPUT_NORMAL:
            return log->stdout_target;
        case UPD_OUTPUT_ERROR:
            *level = LOG_LEVEL_ERROR;
            return log->stderr_target;
        case UPD_OUTPUT_OTHER:
            return log->main_target;
        default:
            return nullptr;
    }
}

// Every line ends in CR LF, on the console as in the log, like every other
// line the updater writes.
void write_output_lines(LogTarget *target, int level, const std::vector<std::string> &lines) {
    for (const std::string &line : lines)
        log_printf(target, 0, level, "%s%s\r\n", kOutputPrefix, line.c_str());
}

}  // namespace

void app_flush_output(void) {
    LogContext *log = log_global_context();
    for (int32_t type = 0; type < 3; ++type) {
        OutputStream &stream = g_output[type];
        if (!stream.pending.empty()) {
            int level = LOG_LEVEL_INFO;
            LogTarget *target = log != nullptr ? output_target(log, type, &level) : nullptr;
            if (target != nullptr) {
                std::string line;
                enc_append_shown(&line, stream.pending.data(), stream.pending.size(),
                                 ENC_SHOW_CONTROLS);
                write_output_lines(target, level, {line});
            }
        }
        // What comes next is a line of its own, whatever it continues; a CR
        // that ended the last piece still makes an LF opening the next one
        // end nothing.
        stream.pending.clear();
        stream.cutting = false;
    }
}

int32_t app_on_message(int32_t level, int32_t code, int32_t id, void *user_context,
                       const char16_t *const *args) {
    // A program's last line without its line end is written before what the
    // updater reports next, the program's end among it.
    app_flush_output();
    if (id == kMsgEraseProgress) {
        progress_erase_line(app_of(user_context));
        return 0;
    }
    log_report_message(log_global_context(), 0, level, code, id, args);
    return 0;
}

int32_t app_on_output(const char *text, int32_t type, void *user_context) {
    auto *context = static_cast<AppContext *>(user_context);
    if (context != nullptr && context->settings.no_selfupdate == 0 &&
        context->app.progress_erased == 0) {
        progress_erase_line(&context->app);
        context->app.progress_erased = 1;
    }
    if (text == nullptr || type < 0 || type > 2) return 0;
    LogContext *log = log_global_context();
    if (log == nullptr) return 0;
    // A missing target drops the text: a NULL target would mean every log.
    int level = LOG_LEVEL_INFO;
    LogTarget *target = output_target(log, type, &level);
    if (target == nullptr) return 0;
    // A program may print whatever it was handed, a server's text included:
    // each of its lines is marked as the program's (a log entry of its own in
    // the log) and carries no control character, so none can pass for one of
    // the updater's lines or move the cursor over them. A line that comes in
    // several pieces is written once it ends.
    write_output_lines(target, level, progress_output_lines(text, &g_output[type], cut_mark()));
    return 0;
}
