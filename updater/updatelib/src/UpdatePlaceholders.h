// Expansion of the directory placeholders and the user's variables in
// destinations and module program commands.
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

#endif
