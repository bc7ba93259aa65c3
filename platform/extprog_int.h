// Internals of the external-program runner that tests reach: the option
// quoting of module command lines, the output pipe and the children it left
// running.
#ifndef DVX_PLATFORM_EXTPROG_INT_H
#define DVX_PLATFORM_EXTPROG_INT_H

#include <cstddef>

#include "foundation/dstring.h"
#include "platform/extprog.h"

// Puts double quotes around the values of "--name=value" options whose
// value is not quoted: "--a=b c --flag --d=e" becomes
// "--a=\"b c\" --flag --d=\"e\"". A "--" directly after a quote is left alone.
void extprog_quote_option_values(DynString *arguments);

// One pipe for the child's standard output and error. Both descriptors are
// close-on-exec and above 2; the child gets the write end as its 1 and 2.
// 0, or 570 after reporting message 146 or 147 (both outputs are then -1).
int extprog_create_pipe(ExtProgSession *session, int *read_fd, int *write_fd);

// Children started without waiting, or left running after their time limit:
// reaps those that have ended and returns how many are still running. Every
// run calls it first.
size_t extprog_reap_detached(void);

#endif
