// Finds the updater's build mark in a file: the ELF header, its program
// headers and its note segments, read with bounds from a descriptor.
#include "platform/progmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPtNote = 4;

// Reads a file's fields in the byte order its header names.
struct ElfShape {
    bool wide = false;  // ELFCLASS64
    bool big = false;   // ELFDATA2MSB

    uint64_t field(const unsigned char *p, size_t size) const {
        uint64_t v = 0;
        for (size_t i = 0; i < size; ++i) {
            unsigned shift = static_cast<unsigned>(8 * (big ? size - 1 - i : i));
            v |= static_cast<uint64_t>(p[i]) << shift;
        }
        return v;
    }
    uint32_t u32(const unsigned char *p) const { return static_cast<uint32_t>(field(p, 4)); }
    uint64_t word(const unsigned char *p) const { return field(p, wide ? 8 : 4); }
};

// Reads exactly size bytes at offset; a file that ends first gives false
// with errno 0, a read that fails false with its errno.
bool read_at(int fd, uint64_t offset, unsigned char *buffer, size_t size, int *error) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : 0;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Whether the notes of one segment hold the mark. Notes are aligned to 4
// bytes, or to 8 in a segment aligned so.
bool notes_hold_mark(const ElfShape &shape, const unsigned char *notes, uint64_t size,
                     uint64_t alignment) {
    const uint64_t step = alignment == 8 ? 8 : 4;
    const uint64_t name_size = sizeof(PROGMARK_NOTE_NAME);
    uint64_t at = 0;
    while (size - at >= 12) {
        uint64_t namesz = shape.u32(notes + at);
        uint64_t descsz = shape.u32(notes + at + 4);
        uint32_t type = shape.u32(notes + at + 8);
        uint64_t name_at = at + 12;
        if (namesz > size - name_at) return false;
        uint64_t desc_at = align_up(name_at + namesz, step);
        if (desc_at > size || descsz > size - desc_at) return false;
        if (type == PROGMARK_NOTE_TYPE && namesz == name_size &&
            std::memcmp(notes + name_at, PROGMARK_NOTE_NAME, name_size) == 0)
            return true;
        at = align_up(desc_at + descsz, step);
        if (at > size) return false;
    }
    return false;
}

}  // namespace

int progmark_read_fd(int fd, bool *marked) {
    *marked = true;
    int error = 0;
    unsigned char header[64];
    if (!read_at(fd, 0, header, 16, &error)) {
        // Shorter than an ELF identification: no ELF file.
        if (error == 0) *marked = false;
        return error;
    }
    ElfShape shape;
    if (std::memcmp(header, "\177ELF", 4) != 0 || (header[4] != 1 && header[4] != 2) ||
        (header[5] != 1 && header[5] != 2)) {
        *marked = false;
        return 0;
    }
    shape.wide = header[4] == 2;
    shape.big = header[5] == 2;
    const size_t header_size = shape.wide ? 64 : 52;
    if (!read_at(fd, 16, header + 16, header_size - 16, &error)) {
        if (error == 0) *marked = false;
        return error;
    }
    const uint64_t phoff = shape.word(header + (shape.wide ? 32 : 28));
    const uint64_t phentsize = shape.field(header + (shape.wide ? 54 : 42), 2);
    const uint64_t phnum = shape.field(header + (shape.wide ? 56 : 44), 2);
    const uint64_t entry_size = shape.wide ? 56 : 32;
    // The system runs no image whose program headers are not of the size of
    // its class or exceed the limit; neither does this look further.
    if (phnum == 0 || phentsize != entry_size || phnum * entry_size > PROGMARK_READ_LIMIT) {
        *marked = false;
        return 0;
    }
    std::vector<unsigned char> headers(phnum * entry_size);
    if (!read_at(fd, phoff, headers.data(), headers.size(), &error)) {
        if (error == 0) *marked = false;
        return error;
    }
    uint64_t budget = PROGMARK_READ_LIMIT - headers.size();
    std::vector<unsigned char> notes;
    for (uint64_t i = 0; i < phnum; ++i) {
        const unsigned char *ph = headers.data() + i * entry_size;
        if (shape.u32(ph) != kPtNote) continue;
        const uint64_t offset = shape.word(ph + (shape.wide ? 8 : 4));
        const uint64_t size = shape.word(ph + (shape.wide ? 32 : 16));
        const uint64_t alignment = shape.word(ph + (shape.wide ? 48 : 28));
        if (size == 0 || size > budget) continue;
        budget -= size;
        notes.resize(size);
        if (!read_at(fd, offset, notes.data(), notes.size(), &error)) {
            if (error != 0) return error;
            continue;
        }
        if (notes_hold_mark(shape, notes.data(), size, alignment)) return 0;
    }
    *marked = false;
    return 0;
}

bool progmark_file_is_marked(const char *path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A file that is not there is the caller's to report; one that is there
    // and cannot be opened is not looked at, so not trusted.
    if (fd < 0) return errno != ENOENT && errno != ENOTDIR;
    struct stat st {};
    bool marked = true;
    if (fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode))
            progmark_read_fd(fd, &marked);
        else
            marked = false;
    }
    close(fd);
    return marked;
}
