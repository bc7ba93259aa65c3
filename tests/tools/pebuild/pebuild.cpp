// Test-only PE image builder: headers, sections, version resource and
// certificate table.
#include "tests/tools/pebuild/pebuild.h"

#include <cstdio>
#include <cstring>

namespace {

// File alignment 0x200, section alignment 0x1000, and the PE signature at 0x80, which leaves
// offsets 64 to 127 for the stub text (39 characters, ending at 103).
constexpr uint32_t kFileAlign = 0x200, kSectionAlign = 0x1000, kPeOffset = 0x80;

// Rounds v up to a multiple of a: align_up(600, 0x200) is 0x400, align_up(0x200, 0x200) stays
// 0x200, and align_up(0, a) is 0.
uint32_t align_up(uint32_t v, uint32_t a) {
    return (v + a - 1) / a * a;
}

// Little-endian writers into an already sized vector; they index without growing it, so the caller
// must have made room. put16 keeps only the low 16 bits of v.
void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Little-endian read of four bytes; the caller checks that they lie inside the buffer.
uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Resource section: the directory path RT_VERSION (16) / 1 / 0x409 to one
// data entry, then VS_VERSION_INFO with its fixed file information.
std::vector<uint8_t> version_resource(const PeBuildSpec &spec, uint32_t rva) {
    // 180 bytes: three 24-byte directory tables at 0, 24 and 48, the 16-byte data entry at 72,
    // then the 92-byte VS_VERSION_INFO at 88 (40 bytes of header and key, 52 of fixed file
    // information).
    std::vector<uint8_t> r(88 + 92, 0);
    // Writes one directory table: a 16-byte header whose only nonzero field is the id-entry count
    // at +14, then its single 8-byte entry (id, then an offset from the section start). The high
    // bit marks an offset that leads to another table rather than to a data entry.
    auto directory = [&](size_t at, uint32_t id, uint32_t target, bool subdirectory) {
        put16(r, at + 14, 1);  // one entry with an id
        put32(r, at + 16, id);
        put32(r, at + 20, target | (subdirectory ? 0x80000000u : 0));
    };
    // Type 16 leads to the table at 24, name 1 to the table at 48, and language 0x409 to the data
    // entry at 72, the only offset with the high bit clear.
    directory(0, 16, 24, true);
    directory(24, 1, 48, true);
    directory(48, 0x409, 72, false);
    // Unlike the directory offsets, the data entry holds an RVA, which is why the section's RVA is
    // passed in: at 0x2000 it stores 0x2058. The code page at 80 and the reserved word at 84 stay
    // zero.
    put32(r, 72, rva + 88);  // data entry: RVA, size, code page
    put32(r, 76, 92);
    const size_t v = 88;
    // wLength covers the whole structure, which has no StringFileInfo or VarFileInfo children.
    put16(r, v, 92);      // wLength
    put16(r, v + 2, 52);  // wValueLength: VS_FIXEDFILEINFO
    put16(r, v + 4, 0);   // binary
    const char key[] = "VS_VERSION_INFO";
    // The key goes out as UTF-16LE, one byte widened per character; sizeof key counts the
    // terminating NUL, so 16 characters fill 32 bytes from v + 6, and two zero bytes pad to f =
    // 128.
    for (size_t i = 0; i < sizeof key; ++i) put16(r, v + 6 + 2 * i, static_cast<uint8_t>(key[i]));
    const size_t f = v + 40;  // 6 + 32 bytes of key, aligned to 4
    // Signature and structure version of VS_FIXEDFILEINFO, then the versions as given: 0x00080002
    // and 0x00030004 read 8.2.3.4.
    put32(r, f, 0xFEEF04BDu);
    put32(r, f + 4, 0x00010000u);
    put32(r, f + 8, spec.file_version_ms);
    put32(r, f + 12, spec.file_version_ls);
    put32(r, f + 16, spec.product_version_ms);
    put32(r, f + 20, spec.product_version_ls);
    // FileFlags at f + 28, the subtype at f + 40 and the date at f + 44 and f + 48 stay zero.
    put32(r, f + 24, 0x3F);        // flags mask
    put32(r, f + 32, 0x00040004);  // VOS_NT_WINDOWS32
    put32(r, f + 36, 1);           // VFT_APP
    return r;
}

}  // namespace

// Lays out all headers over a copy of the section list, then appends each section's raw data in
// the same order, so the file offsets written in the section table match where the bytes land.
std::vector<uint8_t> pebuild_image(const PeBuildSpec &spec) {
    std::vector<PeSectionSpec> sections = spec.sections;
    // The resource section, when asked for, goes last, so its index is the caller's section count;
    // it starts empty (initialized, readable data) and gets its bytes once its RVA is known.
    const size_t rsrc_index = sections.size();
    if (spec.with_version) sections.push_back({".rsrc", {}, 0x40000040u});

    const uint32_t dirs = spec.directory_count;
    // Fixed part of the optional header plus 8 bytes per data directory: PE32+ with 16 directories
    // gives 112 + 128 = 240.
    const uint32_t optional_size = (spec.pe32_plus ? 112 : 96) + 8 * dirs;
    const uint32_t optional_at = kPeOffset + 24;
    // End of the section table rounded to the file alignment: for the default PE32+ with one
    // section, 0x98 + 240 + 40 = 432 gives 0x200, which is also where the first section's raw data
    // starts.
    const uint32_t headers = align_up(
        optional_at + optional_size + 40 * static_cast<uint32_t>(sections.size()), kFileAlign);
    // Virtual addresses first: the resource data refers to its own RVA.
    std::vector<uint32_t> rvas(sections.size());
    // Sections follow one another from 0x1000, each rounded up to the section alignment; an empty
    // section still takes one page. With the default 600-byte .text and a resource, .text sits at
    // 0x1000, .rsrc at 0x2000, and the image ends at 0x3000.
    uint32_t rva = kSectionAlign;
    for (size_t i = 0; i < sections.size(); ++i) {
        rvas[i] = rva;
        if (i == rsrc_index) sections[i].data = version_resource(spec, rva);
        uint32_t size = static_cast<uint32_t>(sections[i].data.size());
        rva += align_up(size == 0 ? 1 : size, kSectionAlign);
    }
    const uint32_t image_size = rva;

    std::vector<uint8_t> b(headers, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 60, kPeOffset);
    const char stub[] = "This program cannot be run in DOS mode.";
    std::memcpy(&b[64], stub, sizeof stub - 1);
    std::memcpy(&b[kPeOffset], "PE\0\0", 4);
    const uint32_t coff = kPeOffset + 4;
    put16(b, coff, spec.pe32_plus ? 0x8664 : 0x14C);
    put16(b, coff + 2, static_cast<uint32_t>(sections.size()));
    // TimeDateStamp is a constant, so the bytes depend only on the spec.
    put32(b, coff + 4, 0x5F000000u);
    put16(b, coff + 16, optional_size);
    // Characteristics: executable image plus large-address-aware for PE32+, executable plus 32-bit
    // machine for PE32.
    put16(b, coff + 18, spec.pe32_plus ? 0x0022 : 0x0102);

    const uint32_t o = optional_at;
    put16(b, o, spec.pe32_plus ? 0x20B : 0x10B);
    b[o + 2] = 14;
    // Both point at the first section, or are zero when there is none; base of code sits at 20 in
    // both formats.
    put32(b, o + 16, rvas.empty() ? 0 : rvas[0]);  // entry point
    put32(b, o + 20, rvas.empty() ? 0 : rvas[0]);  // base of code
    // PE32+ has an 8-byte ImageBase at 24; PE32 keeps BaseOfData at 24 (left zero) and a 4-byte
    // ImageBase at 28.
    if (spec.pe32_plus)
        put64(b, o + 24, 0x140000000ull);
    else
        put32(b, o + 28, 0x400000u);
    put32(b, o + 32, kSectionAlign);
    put32(b, o + 36, kFileAlign);
    put16(b, o + 40, 6);  // operating system 6.0
    put16(b, o + 48, 6);  // subsystem 6.0
    put32(b, o + 56, image_size);
    put32(b, o + 60, headers);
    // Stored as given, never computed from the image.
    put32(b, o + 64, spec.checksum);
    put16(b, o + 68, 3);            // console
    // 1 MiB reserved and 4 KiB committed for stack and for heap; these four fields are 8 bytes
    // wide in PE32+ and 4 in PE32, which moves NumberOfRvaAndSizes from 92 to 108.
    const uint32_t sizes = o + 72;  // stack and heap reserve / commit
    if (spec.pe32_plus) {
        put64(b, sizes, 0x100000);
        put64(b, sizes + 8, 0x1000);
        put64(b, sizes + 16, 0x100000);
        put64(b, sizes + 24, 0x1000);
    } else {
        put32(b, sizes, 0x100000);
        put32(b, sizes + 4, 0x1000);
        put32(b, sizes + 8, 0x100000);
        put32(b, sizes + 12, 0x1000);
    }
    const uint32_t dir_count_at = o + (spec.pe32_plus ? 108 : 92);
    put32(b, dir_count_at, dirs);
    const uint32_t dir_at = dir_count_at + 4;
    // Directory i lies at dir_at + 8 * i; the resource directory is index 2, so with two
    // directories or fewer the .rsrc section exists but nothing points at it.
    if (spec.with_version && dirs > 2) {
        put32(b, dir_at + 16, rvas[rsrc_index]);
        put32(b, dir_at + 20, static_cast<uint32_t>(sections[rsrc_index].data.size()));
    }

    // raw tracks the file offset of the next section's data. Default example: .text (600 bytes)
    // gets 0x400 raw bytes at 0x200, and a 180-byte .rsrc gets 0x200 at 0x600.
    uint32_t raw = headers;
    for (size_t i = 0; i < sections.size(); ++i) {
        const uint32_t h = optional_at + optional_size + 40 * static_cast<uint32_t>(i);
        const std::string &name = sections[i].name;
        std::memcpy(&b[h], name.data(), name.size() < 8 ? name.size() : 8);
        const uint32_t size = static_cast<uint32_t>(sections[i].data.size());
        const uint32_t raw_size = align_up(size, kFileAlign);
        put32(b, h + 8, size);
        put32(b, h + 12, rvas[i]);
        put32(b, h + 16, raw_size);
        // An empty section gets no raw offset and does not advance raw, matching the nothing that
        // is appended for it below.
        put32(b, h + 20, raw_size == 0 ? 0 : raw);
        put32(b, h + 36, sections[i].characteristics);
        raw += raw_size;
    }
    for (const PeSectionSpec &s : sections) {
        std::vector<uint8_t> data = s.data;
        // Zero padding to the same raw size the section table announced.
        data.resize(align_up(static_cast<uint32_t>(data.size()), kFileAlign), 0);
        b.insert(b.end(), data.begin(), data.end());
    }
    return b;
}

bool pebuild_offsets(const uint8_t *image, size_t length, PeHeaderOffsets *out) {
    if (image == nullptr || out == nullptr || length < 64 || image[0] != 'M' || image[1] != 'Z')
        return false;
    // e_lfanew is held in 64 bits so that adding header sizes cannot wrap; the check needs the
    // signature, the COFF header and 24 bytes of optional header inside the buffer.
    const uint64_t pe = get32(image + 60);
    if (pe + 24 + 24 > length || std::memcmp(image + pe, "PE\0\0", 4) != 0) return false;
    const uint64_t opt = pe + 24;
    const uint32_t magic = image[opt] | (image[opt + 1] << 8);
    if (magic != 0x10B && magic != 0x20B) return false;
    PeHeaderOffsets r;
    r.pe32_plus = magic == 0x20B;
    r.pe_header = static_cast<uint32_t>(pe);
    r.optional_header = static_cast<uint32_t>(opt);
    // CheckSum is at 64 in both formats; it lies before the count field, so the count check below
    // also keeps it inside the buffer.
    r.checksum = static_cast<uint32_t>(opt + 64);
    const uint64_t count_at = opt + (r.pe32_plus ? 108 : 92);
    if (count_at + 4 > length) return false;
    r.directory_count = get32(image + count_at);
    // Data directory 4, 32 bytes after the first directory. Unlike the count, it is not checked
    // against length, and it only exists when directory_count is above 4.
    r.security_entry = static_cast<uint32_t>(opt + (r.pe32_plus ? 144 : 128));
    *out = r;
    return true;
}

bool pebuild_write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // An empty vector gives an empty file; fclose's result counts too, as buffered bytes are
    // written out on close.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

bool pebuild_read_file(const std::string &path, std::vector<uint8_t> *bytes) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // Cleared first, so after a read error the vector may hold part of the file.
    bytes->clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    // fread returns 0 both at end of file and on an error; ferror tells them apart.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool pebuild_set_security(std::vector<uint8_t> *image, uint32_t offset, uint32_t size) {
    PeHeaderOffsets h;
    // The security entry must exist (more than 4 directories) and lie inside the image; the offset
    // stored is a file offset.
    if (!pebuild_offsets(image->data(), image->size(), &h) || h.directory_count <= 4 ||
        h.security_entry + 8 > image->size())
        return false;
    put32(*image, h.security_entry, offset);
    put32(*image, h.security_entry + 4, size);
    return true;
}

bool pebuild_append_certificate(const std::string &path, uint32_t size, uint32_t checksum) {
    std::vector<uint8_t> b;
    if (!pebuild_read_file(path, &b)) return false;
    // The table starts at the current end of the file.
    const uint32_t at = static_cast<uint32_t>(b.size());
    if (!pebuild_set_security(&b, at, size)) return false;
    PeHeaderOffsets h;
    // set_security already parsed these same bytes, so this parse succeeds and gives the checksum
    // offset.
    pebuild_offsets(b.data(), b.size(), &h);
    put32(b, h.checksum, checksum);
    // WIN_CERTIFICATE: length, revision 2.0, type PKCS#7, then filler.
    std::vector<uint8_t> table(size, 0x5A);
    // A table shorter than 8 bytes gets only filler and no header; a size of 0 appends nothing but
    // still sets the entry and the checksum.
    if (size >= 8) {
        put32(table, 0, size);
        put16(table, 4, 0x0200);
        put16(table, 6, 0x0002);
    }
    b.insert(b.end(), table.begin(), table.end());
    return pebuild_write_file(path, b);
}
