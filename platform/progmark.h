// The mark every build of the updater carries (an ELF note), and the check
// that finds it in a file.
#ifndef DVX_PLATFORM_PROGMARK_H
#define DVX_PLATFORM_PROGMARK_H

#include <cstdint>

// The note the build links into the program (updater/progmark_note.cpp):
// owner name and type. A note lies in the image that the signature covers,
// has a program header of its own and survives strip, so no signed build
// can be without it.
inline constexpr char PROGMARK_NOTE_NAME[] = "Dorvinax";
inline constexpr uint32_t PROGMARK_NOTE_TYPE = 0x44565855;  // "UXVD" read as text
// What the reader looks at, at most: program headers and notes together.
inline constexpr uint32_t PROGMARK_READ_LIMIT = 65536;

// Whether the file open at fd (read with pread, its offset unchanged) is an
// ELF file with the mark in one of its note segments. 0 and *marked set; an
// errno when the file cannot be read (then *marked is true: what cannot be
// looked at is not trusted to be no updater).
int progmark_read_fd(int fd, bool *marked);

// The same for the file at path, opened without following a last link and
// without blocking; anything but a regular file is not marked. True when the
// file carries the mark or cannot be read.
bool progmark_file_is_marked(const char *path);

#endif
