// Internals of the self-update that tests reach: where the relaunch takes the
// running updater's own argument vector from.
#ifndef DORVINAX_UPDATELIB_UPDATESELFUPDATE_INT_H
#define DORVINAX_UPDATELIB_UPDATESELFUPDATE_INT_H

#include <string>
#include <vector>

// Fills *args with the running program's arguments after the program name;
// false when they cannot be known.
typedef bool (*SelfUpdArgvFn)(std::vector<std::string> *args);

// Installs a source (NULL: /proc/self/cmdline) and returns the previous one.
SelfUpdArgvFn selfupd_set_argv_fn(SelfUpdArgvFn fn);

// The argument text the host builds from a vector: each argument as a blank
// and the argument in double quotes.
std::string selfupd_argument_text(const std::vector<std::string> &args);

#endif
