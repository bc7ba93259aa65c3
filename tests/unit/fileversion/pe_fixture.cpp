// Builds minimal PE images: headers, one resource section and, when asked,
// a version resource with its fixed file information.
#include "pe_fixture.h"

#include <cstring>

namespace fv_test {

namespace {

// Writes v little-endian at `at`. When the buffer ends before at + 2 it is first extended with
// zeros, so a write may land past the current end.
void put16(std::string &b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2, '\0');
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}

// Two 16-bit writes, low half first, give a little-endian 32-bit value.
void put32(std::string &b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
    put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// A resource directory with the given id entries (id, target offset).
void put_dir(std::string &rsrc, size_t at,
             std::initializer_list<std::pair<uint32_t, uint32_t>> ids) {
    // Writes the 16-byte directory header, with characteristics, timestamp and version set to
    // zero, no named entries, and the id-entry count at +14. The 8-byte id entries follow from
    // +16.
    put32(rsrc, at, 0);
    put32(rsrc, at + 4, 0);
    put16(rsrc, at + 8, 0);
    put16(rsrc, at + 10, 0);
    put16(rsrc, at + 12, 0);
    put16(rsrc, at + 14, static_cast<uint16_t>(ids.size()));
    size_t e = at + 16;
    for (const auto &[id, target] : ids) {
        put32(rsrc, e, id);
        put32(rsrc, e + 4, target);
        e += 8;
    }
}

}  // namespace

std::string build_pe(const PeOptions &o) {
    // The NT headers are at 0x80, and the resource section's raw bytes are at file offset 0x400
    // with RVA 0x1000, so RVA 0x1000 + x is file offset 0x400 + x.
    constexpr uint32_t kNt = 0x80;
    constexpr uint32_t kRawAt = 0x400;
    constexpr uint32_t kRva = 0x1000;
    // The optional header is 240 bytes for PE32+ and 224 for PE32.
    const uint16_t optional_size = o.pe32_plus ? 240 : 224;

    // The resource section: type -> name -> language -> data entry -> data.
    std::string rsrc;
    // The high bit marks an entry's offset as a subdirectory; an entry without it points at a data
    // entry.
    const uint32_t kSub = 0x80000000u;
    if (o.with_version) {
        if (o.icon_type_first) {
            put_dir(rsrc, 0x00, {{3, kSub | 0x100}, {16, kSub | 0x20}});
            put_dir(rsrc, 0x100, {{1, kSub | 0x118}});
            put_dir(rsrc, 0x118, {{0x409, 0x130}});
            put32(rsrc, 0x130, kRva + 0x300);  // the icon's data: unused bytes
            put32(rsrc, 0x134, 16);
        } else {
            put_dir(rsrc, 0x00, {{16, kSub | 0x20}});
        }
        put_dir(rsrc, 0x20, {{1, kSub | 0x40}});
        put_dir(rsrc, 0x40, {{0x409, 0x60}});
        const uint32_t info_at = 0x200;
        // The data entry at 0x60 holds the RVA of the version block at section offset 0x200,
        // followed by its size.
        put32(rsrc, 0x60, kRva + info_at);
        // VS_VERSIONINFO with the fixed information and no children.
        const char16_t key[] = u"VS_VERSION_INFO";
        // The fixed information is preceded by 40 bytes: 6 of lengths and type plus 32 of key with
        // its NUL make 38, padded to 40.
        const uint16_t total = 40 + 52;
        put32(rsrc, 0x64, total);
        put16(rsrc, info_at, total);
        put16(rsrc, info_at + 2, o.value_length);
        put16(rsrc, info_at + 4, 0);
        for (size_t i = 0; i < sizeof(key) / 2; ++i) put16(rsrc, info_at + 6 + 2 * i, key[i]);
        size_t fixed = info_at + 40;
        // Writes the signature, the structure version and the file version, then a product version
        // equal to it; the remaining 28 bytes are zero.
        put32(rsrc, fixed, o.signature);
        put32(rsrc, fixed + 4, 0x00010000);
        put32(rsrc, fixed + 8, o.version_ms);
        put32(rsrc, fixed + 12, o.version_ls);
        put32(rsrc, fixed + 16, o.version_ms);
        put32(rsrc, fixed + 20, o.version_ls);
        for (size_t i = 24; i < 52; i += 4) put32(rsrc, fixed + i, 0);
        // Pads the section to 0x400 bytes, the size written into the data directory and section
        // header below.
        rsrc.resize(0x400, '\0');
    } else {
        put_dir(rsrc, 0, {});
        // Without a version, the root directory has no entries.
        rsrc.resize(0x200, '\0');
    }

    std::string b(kRawAt, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 60, kNt);
    memcpy(&b[kNt], "PE\0\0", 4);
    const size_t coff = kNt + 4;
    put16(b, coff, o.pe32_plus ? 0x8664 : 0x14c);
    put16(b, coff + 2, 1);
    put16(b, coff + 16, optional_size);
    put16(b, coff + 18, 0x0022);
    const size_t opt = kNt + 24;
    put16(b, opt, o.pe32_plus ? 0x20b : 0x10b);
    // NumberOfRvaAndSizes sits 4 bytes before the data directories. Entry 2, at 8 bytes per entry,
    // is the resource directory.
    const size_t count_at = opt + (o.pe32_plus ? 108 : 92);
    const size_t dirs_at = opt + (o.pe32_plus ? 112 : 96);
    put32(b, count_at, 16);
    put32(b, dirs_at + 2 * 8, kRva);
    put32(b, dirs_at + 2 * 8 + 4, static_cast<uint32_t>(rsrc.size()));
    // The single section header follows the optional header.
    const size_t section = opt + optional_size;
    memcpy(&b[section], ".rsrc\0\0\0", 8);
    put32(b, section + 8, static_cast<uint32_t>(rsrc.size()));
    put32(b, section + 12, kRva);
    put32(b, section + 16, static_cast<uint32_t>(rsrc.size()));
    put32(b, section + 20, kRawAt);
    b += rsrc;
    // Keeps 20 bytes of the version block at section offset 0x200, so the file ends inside its
    // key, before the fixed information at +40.
    if (o.truncate_resource) b.resize(kRawAt + 0x200 + 20);
    return b;
}

}  // namespace fv_test
