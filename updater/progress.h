// The console progress line of downloads and the application's side of the update
// library's callbacks: messages, file progress and external programs' output.
#ifndef DVX_UPDATER_PROGRESS_H
#define DVX_UPDATER_PROGRESS_H

#include <cstdint>

#include "foundation/dstring.h"

struct AppData;
struct FileProgress;

// Redraws while a file is fetched come at most this often.
inline constexpr int64_t PROGRESS_REDRAW_INTERVAL_US = 200000;

struct ProgressState {
    int32_t width;           // line width in characters
    int32_t height;          // kept, not used for drawing
    int64_t start_time;      // microseconds; start of the speed and remaining-time measure
    int64_t last_redraw;     // microseconds
    DynString fmt_percent;   // overall percentage (double)
    DynString fmt_item;      // files finished, file count, name, size, file percentage
    DynString fmt_speed;     // speed (double), remaining-time text
    DynString fmt_eta_s;     // seconds
    DynString fmt_eta_ms;    // minutes, seconds
    DynString fmt_eta_hms;   // hours, minutes, seconds
    DynString fmt_eta_dhms;  // days, hours, minutes, seconds
};

// Initial values and the built-in formats; 0, or 22 for NULL.
int progress_init(ProgressState *state);
// Replaces the formats by the catalogue's texts (2032 to 2035); a text that is
// missing or whose directives do not take the arguments the line passes keeps
// the format it replaces. 0; -1 when the remaining-time text lacks a "%li"
// group to cut the shorter forms at; 22 for NULL.
int progress_load_formats(ProgressState *state);
// Releases the formats.
void progress_free(ProgressState *state);

// Draws the line for a module file on the standard-output target.
void progress_render(const FileProgress *progress, AppData *app);
// Blanks the line (only with show_progress and a standard-output target).
void progress_erase_line(AppData *app);

// The file callbacks: 0, or -1 once an interrupt was received.
int32_t progress_on_file_begin(const FileProgress *progress, void *user_context);
int32_t progress_on_file_progress(const FileProgress *progress, void *user_context);
int32_t progress_on_file_end(const FileProgress *progress, void *user_context);

// Engine messages to the log context (id 168 only erases the line); 0.
// Writes what a program printed after its last line end, if anything.
void app_flush_output(void);

int32_t app_on_message(int32_t level, int32_t code, int32_t id, void *user_context,
                       const char16_t *const *args);
// Output of external programs: type 0 standard output, 1 standard error,
// 2 the main log, others dropped; 0. user_context is the run's context.
int32_t app_on_output(const char *text, int32_t type, void *user_context);

#endif
