// Expansion of the directory placeholders and the user's variables in
// destinations and module program commands, and the confinement of
// destinations to the directory they start from.
#ifndef DORVINAX_UPDATELIB_UPDATEPLACEHOLDERS_H
#define DORVINAX_UPDATELIB_UPDATEPLACEHOLDERS_H

#include <cstdint>

#include "foundation/dstring.h"

struct UpdateSession;

// Expands the text in place: the seven directory placeholders from the
// configuration, the system directories and the module's install path (for
// a module name given), then the user's variables. 0, or map_expand's
// failure (558 for a reference without value or an unclosed percent sign):
// *unknown is then set to 1 and the name without value stored in
// *unknown_name (both optional). Reports nothing. 556 for a NULL session or
// text.
int session_expand_placeholders(UpdateSession *session, DynString module_name, DynString *text,
                                uint8_t *unknown, DynString *unknown_name);

// Expands a DESTINATION text (the part before its first semicolon) in place
// and keeps it inside the directory it starts from. The text must begin
// with a directory placeholder or with a module install path, and what
// follows that directory must stay below it: a separator (or nothing) right
// after it and no ".." component. Anything else (an absolute or drive path,
// a relative or empty text) is refused before anything is written with 609
// after message 309 naming the text as written. An expansion failure is
// returned as session_expand_placeholders returns it, without a report (the
// callers report it as they do for every text). 556 for a NULL argument.
int session_resolve_destination(UpdateSession *session, DynString module_name, DynString *text,
                                uint8_t *unknown, DynString *unknown_name);

#endif
