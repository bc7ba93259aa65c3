// Internals of the string, path, URL and command-line helpers shared with their tests.
#ifndef DVX_FOUNDATION_HELPERS_INT_H
#define DVX_FOUNDATION_HELPERS_INT_H

#include <cstddef>
#include <string_view>

#include "foundation/dstring.h"

// The update library's results that the helpers made for it return.
inline constexpr int HELPERS_E_INVALID = 556;  // invalid or absent argument
inline constexpr int HELPERS_E_NOMEM = 557;    // out of memory

// Length of the URL prefix ("https://" 8, "http://" 7, "ftp://" 6, exact
// case) that the text starts with; 0 for any other text.
size_t url_prefix_length(std::string_view text);

// Attempts of the temporary-name search before it gives up.
inline constexpr int FS_TEMP_NAME_ATTEMPTS = 10000;

#endif
