// The updater program: start-up, the update run with its report, shutdown and the exit status.
#ifndef DVX_UPDATER_APP_H
#define DVX_UPDATER_APP_H

#include <cstdint>

#include "updater/app_context.h"

// Flags of app_remove_work_dirs.
inline constexpr uint32_t APP_WORK_BACKUP = 1;
inline constexpr uint32_t APP_WORK_DOWNLOAD = 2;
inline constexpr uint32_t APP_WORK_PRETEST = 4;

// File names that resolve in the program directory.
inline constexpr const char *APP_MESSAGE_FILE = "dorvinax_msg.dxr";
inline constexpr const char *APP_LOG_FILE = "dorvinax.log";
inline constexpr const char *APP_STARTUP_LOG_FILE = "dorvinax_startup.log";

// The whole program: returns the exit status (0, 1, -1, or a relaunched
// updater's). help and version end the process with 0.
int app_main(int argc, const char *const *argv);

// The exit status of a run that came to result: 0 updated (or a check that
// found an update), 1 up to date, -1 failed or interrupted; nothing
// installed with self-update switched off is 0, or 1 with
// selfupdate-same-rc; after a self-update, the new updater's status (0, or
// 1 with selfupdate-same-rc when it found nothing left to do).
int app_exit_status(const AppContext *context, RunResult result);

// Every string empty, every other field zero, no descriptor held. Run before
// app_init so that the end path can read and release a context whose start
// failed.
void app_context_clear(AppContext *context);
// Starts the libraries, the settings and the application part and makes the
// program directory current. 0 or a status, its text printed on standard error.
int app_init(AppContext *context, int *argc, const char *const **argv);
// Releases everything and ends the libraries; 0.
int app_cleanup(AppContext *context);
// Deletes the local copy of the master file, so that the next run checks
// everything again. 0, or 22 for NULL.
int app_forget_master_file(AppContext *context);

// Prepares what the signal handler needs (the master copy's path and the
// catalogue's interrupt text) and installs it for SIGINT, SIGTERM and SIGHUP
// (unless SIGHUP came ignored). 0 or errno.
int app_install_signal_handlers(AppContext *context);
// The interrupt handler (see AppSignals): the first interrupt deletes the
// master copy, says that the update stops and sets app_signals.interrupted;
// a second one ends the module program that runs and then the process, by
// the signal's default action. Once the outcome is settled an interrupt
// changes nothing, and a second one ends the process.
void app_on_signal(int signal_number);
// Fixes the run's outcome: an interrupt that came before (then the run
// failed, whatever it achieved) turns result into kInterrupted, with what
// the run knew of the installation; one that comes later changes nothing.
RunResult app_settle_outcome(AppContext *context, RunResult result);
// Writes the interrupt's line into the log once one came; the main flow
// calls it wherever it passes (the callbacks), so that the log says when.
void app_note_interrupt(AppContext *context);

// Takes the installation's lock (the file dorvinax.lock in the install
// directory) for the rest of the process, waiting a bounded time for a run
// that holds it; *waited tells whether it had to wait. The installation's
// directories are checked before, the work directories after (a check by a
// user who cannot write the installation runs without the lock and uses no
// backup directory). A relaunched updater runs under its parent's lock,
// inherited as a descriptor. Nothing is made yet. 0, or a status after an
// ERROR message.
int app_lock_installation(AppContext *context, bool *waited);
// Makes the run's new download directory, once the settings are known to be
// complete, so that a run that stops at start-up leaves none; a relaunched
// updater goes on in its parent's, inherited as a descriptor. 0, or a
// status after an ERROR message.
int app_make_download_dir(AppContext *context);

// One update run over the session calls. An unfinished install phase of an
// earlier run is undone first. No outcome line is written yet: the outcome
// is settled (app_settle_outcome) first.
RunResult app_run_update(const UpdateCallbacks *callbacks, AppContext *context);
// 0, or the status of creating the pool.
int app_remove_work_dirs(AppContext *context, uint32_t flags);
// The end-of-run report on the console targets.
void app_report_result(AppContext *context, const char *program_name, uint8_t usage_hint,
                       RunResult result);

#endif
