// Log layouts: the record and the operation table through which targets format lines.
#ifndef DVX_LOGGING_LAYOUT_H
#define DVX_LOGGING_LAYOUT_H

#include <cstdint>

#include "foundation/dstring.h"
#include "foundation/dynarray.h"

struct LogLayout;

// Both slots are always set.
struct LogLayoutOps {
    // The finished line as a new string; message and source stay the caller's.
    DynString (*format)(LogLayout *layout, int32_t level, DynString message, DynString source);
    void (*destroy)(LogLayout *layout);
};

struct LogLayout {
    const LogLayoutOps *ops;  // first, as in every instance behind a table
    DynString template_text;  // shared copy of the template
    DynArray *kinds;          // int32 per piece: 0 literal, else the variable kind
    StrArray *literals;       // per piece: the literal text, empty for a variable
    int32_t heap_owned;       // 1: destroy frees the record
};

#endif
