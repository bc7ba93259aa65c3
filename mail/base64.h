// The mail's base64 converter, driven by an argument vector like the mime64 tool.
#ifndef DVX_MAIL_BASE64_H
#define DVX_MAIL_BASE64_H

#include <cstddef>

// Characters (without the NUL) that encoding n bytes produces: four per
// started group of three.
inline constexpr size_t mime64_encoded_length(size_t n) {
    return (n + 2) / 3 * 4;
}

// Encodes length bytes of data into out as one unbroken line of the
// standard alphabet with '=' padding, followed by a NUL; out needs
// mime64_encoded_length(length) + 1 bytes. Returns the characters written
// (without the NUL). Callers with text that may start with '-' use this
// directly, as the argument vector would take such a text for an option.
size_t mime64_encode(const void *data, size_t length, char *out);

// Runs the converter over an argument vector. Arguments starting with '-'
// are options, the others names in order. With an option starting with 'e'
// or 'E', name 1 (a NUL-terminated text) is encoded as one unbroken line
// into name 2, a char buffer the caller sized for mime64_encoded_length of
// the input plus the NUL. 0 when the text was encoded. Decoding is not
// supported: without the encode option, or with a NULL vector or fewer than
// two names, nothing is converted (a given output buffer is emptied) and the
// result is 22. At most 64 options and 64 names are looked at.
int mime64_string_main(int argc, char **argv);

#endif
