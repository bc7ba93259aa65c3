// Internals of the self-update that tests reach: the argument vector the new
// updater is started with.
#ifndef DORVINAX_UPDATELIB_UPDATESELFUPDATE_INT_H
#define DORVINAX_UPDATELIB_UPDATESELFUPDATE_INT_H

#include <string>
#include <vector>

#include "foundation/dstring.h"
#include "updater/updatelib/UpdateSession.h"

// The relaunch options: the new updater installs no updater of its own,
// needs no master file (this process fetched and compared it) and continues
// this run's log.
inline constexpr const char *SELFUPD_RELAUNCH_OPTIONS[] = {"--no-selfupdate", "--skip-master-file",
                                                           "--log-append"};

// The new updater's argument vector: program_path, then the application's
// own arguments exactly as it received them (UpdateSettings.relaunch_argv),
// then the relaunch options, each one element. A lone "--" among the own
// arguments ends option recognition, so the relaunch options go before it.
std::vector<std::string> selfupd_relaunch_argv(const UpdateSession *session,
                                               DynString program_path);

#endif
