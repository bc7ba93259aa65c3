// Internals of the external-program runner that tests reach: the argument
// vector it builds and the children it left running.
#ifndef DVX_PLATFORM_EXTPROG_INT_H
#define DVX_PLATFORM_EXTPROG_INT_H

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/dstring.h"

// The vector the child gets: the program (backslashes turned into slashes,
// quotes removed), then leading_args as they are, then the arguments split
// from the text by the Windows rules after option quoting, in any number.
// 0, or EINVAL for a text that cannot be split (an unclosed quote), ENOMEM.
int extprog_build_argv(DynString program, const char *const *leading_args, DynString arguments,
                       std::vector<std::string> *argv);

// Children started without waiting, or left running after their time limit:
// reaps those that have ended and returns how many are still running. Every
// run calls it first.
size_t extprog_reap_detached(void);

#endif
