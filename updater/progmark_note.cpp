// The build's mark on the updater's program: an ELF note that the module
// program check looks for (progmark), so that no build of the updater,
// whatever its bytes, is ever started as a module's program. Linked only
// into the program targets, never into a library that other programs link.
#include <cstddef>
#include <cstdint>

#include "platform/progmark.h"

namespace {

struct ProgmarkNote {
    uint32_t name_size;
    uint32_t desc_size;
    uint32_t type;
    char name[(sizeof(PROGMARK_NOTE_NAME) + 3) / 4 * 4];
    char desc[4];
};

// The owner name is the reader's own constant, written once.
constexpr ProgmarkNote make_note() {
    ProgmarkNote note{sizeof(PROGMARK_NOTE_NAME), 4, PROGMARK_NOTE_TYPE, {}, {'1', 0, 0, 0}};
    for (size_t i = 0; i < sizeof(PROGMARK_NOTE_NAME); ++i) note.name[i] = PROGMARK_NOTE_NAME[i];
    return note;
}

// A section named .note.* is a note to the assembler and the linker, which
// give it a note segment of its own.
__attribute__((section(".note.dorvinax"), used, aligned(4))) constinit const ProgmarkNote kMark =
    make_note();

}  // namespace
