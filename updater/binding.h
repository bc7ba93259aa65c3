// Option binding: the command line and the configuration file turned into the update
// settings and the application part of the context, the derived work directories and
// the check of the options a run cannot do without.
#ifndef DVX_UPDATER_BINDING_H
#define DVX_UPDATER_BINDING_H

#include <cstdint>

#include "foundation/namemap.h"
#include "updater/app_context.h"
#include "updater/updatelib/UpdateOptions.h"

// The work directories made under their parents.
inline constexpr const char *APP_TEMP_DIR_PREFIX = "dorvinax_tmp_";  // plus six characters
inline constexpr const char *APP_BACKUP_DIR_NAME = "dorvinax_backup";
inline constexpr const char *APP_PRETEST_DIR_NAME = "dorvinax_pretest";
inline constexpr const char *APP_CACHE_DIR_NAME = "idx";
inline constexpr const char *APP_DEFAULT_CONFIG_FILE = "dorvinax.conf";

// Result of app_check_required_options when an option is missing or unusable.
inline constexpr int APP_ERR_REQUIRED_OPTION = 3;

// Reads the command line and the configuration file into the context. 0 or a
// status (UPD_ERR_COMMAND_LINE, UPD_ERR_CONFIG_FILE, a rejected value's code).
// help and version end the process with 0 after the log context is shut down
// and app_binding_cleanup has run. When the context holds no program path,
// arguments or program directory yet, the option set's are taken. Whatever
// the result, the settings own their strings afterwards (flags bit 0).
int app_process_options(AppContext *context, int argc, const char *const *argv);

// Binds the options of the update settings; the list options go into the two
// maps. 0 or the status of the last rejected value.
int app_bind_update_options(AppContext *context, const UpdateOptionSet *set, int sources,
                            NameValueMap *variables, NameValueMap *install_paths);

// Binds the "name=value" lines of a list option into the map, a later line of
// a name replacing its value. 0, or the status of the first bad line (556 for
// a line without '=' or with an empty side) after message 1002.
int app_bind_pair_option(const UpdateOptionSet *set, const char *name, int sources,
                         NameValueMap *map);

// Binds the application's own options. 0, or 557 when a text cannot be copied.
int app_bind_app_options(AppContext *context, const UpdateOptionSet *set, int sources);

// Fills in the directories the options left open and copies the settings'
// paths into the application part. 0, or 557 when a text cannot be copied.
int app_derive_directories(AppContext *context);

// 0, or APP_ERR_REQUIRED_OPTION after logging the first problem. Makes the
// module install directories that do not exist yet. Every file that
// cert-path names must be a regular file that can be opened (while
// certificates are checked); 557 without memory.
int app_check_required_options(AppContext *context);

// The application's clean-up, run before option processing ends the process
// for help and version. The start-up code provides the full one; the stand-in
// in this library releases what option processing put into the context.
int app_binding_cleanup(AppContext *context);

#endif
