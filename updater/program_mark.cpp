// The build's mark on the updater's program: an ELF note that the module
// program check looks for, so that no build of the updater, whatever its
// bytes, is ever started as a module's program. Linked only into the
// program targets, never into a library that other programs link.
#include <cstdint>

#include "platform/progmark.h"

namespace {

struct ProgramMarkNote {
    uint32_t name_size;
    uint32_t desc_size;
    uint32_t type;
    char name[(sizeof(PROGMARK_NOTE_NAME) + 3) / 4 * 4];
    char desc[4];
};

// A section named .note.* is a note to the assembler and the linker, which
// give it a note segment of its own.
__attribute__((section(".note.dorvinax"), used, aligned(4))) const ProgramMarkNote kMark = {
    sizeof(PROGMARK_NOTE_NAME), 4, PROGMARK_NOTE_TYPE, "Dorvinax", {'1', 0, 0, 0},
};

}  // namespace
