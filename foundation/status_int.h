// Internals of the status texts that tests reach.
#ifndef DVX_FOUNDATION_STATUS_INT_H
#define DVX_FOUNDATION_STATUS_INT_H

#include <cstdint>

// The catalogue text of a foundation code, "Error code is unknown." for one
// of the range without a text of its own, NULL outside the range.
const char *errtext_catalogue_text(int code);

// Ends the text before its first carriage return or line feed.
void errtext_cut_first_line(char *text);

// True when the platform's error table has a text of its own for the code.
bool errtext_table_knows(uint32_t code);

#endif
