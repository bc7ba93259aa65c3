// File versions: the reading methods by file type, packing and the text form.
#include "platform/fileversion.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_pools.h>

#include "foundation/holders.h"
#include "platform/fileversion_int.h"

namespace {

// Bytes taken from a file's start or end when searching for a FIB block. The UTF-16 size is twice
// as large because every text byte is followed by a zero byte.
constexpr size_t kRegion = 10240;
constexpr size_t kRegionUtf16 = 20480;
// Only the last 512 bytes of a file are searched for a marker, and a file shorter than that yields
// no version at all.
constexpr size_t kMarkerRegion = 512;
// A definitions header is read from the first 100 bytes; the last of them is overwritten with NUL,
// so 99 bytes of text remain.
constexpr size_t kDefinitionsHead = 100;

// Tag names accepted around a FIB block. At each "<FIB_" hit they are tried in this order, and the
// first whose opening tag stands exactly there and whose closing tag follows later is taken.
const char *const kFibNames[] = {"FIB_EXECUTABLE", "FIB_SHARED_LIBRARY", "FIB_MODULE_LIBRARY",
                                 "FIB_UTILITY"};

using dvx::PoolHolder;

// Lets FileHolder close the APR file when it goes out of scope, so every early return in the
// readers below closes what it opened.
struct FileDeleter {
    void operator()(apr_file_t *f) const { apr_file_close(f); }
};
using FileHolder = std::unique_ptr<apr_file_t, FileDeleter>;

// Returns an empty holder for a null or empty path, a null pool or a failed open. Files are opened
// binary, and buffered only for the settings reader, which reads line by line with apr_file_gets.
FileHolder open_read(DynString path, apr_pool_t *pool, bool buffered = false) {
    const char *name = dstr_cstr(path);
    if (name == nullptr || *name == 0 || pool == nullptr) return nullptr;
    apr_file_t *f = nullptr;
    apr_int32_t flags = APR_FOPEN_READ | APR_FOPEN_BINARY;
    if (buffered) flags |= APR_FOPEN_BUFFERED;
    if (apr_file_open(&f, name, flags, APR_FPROT_OS_DEFAULT, pool) != APR_SUCCESS) return nullptr;
    return FileHolder(f);
}

bool file_size(apr_file_t *f, uint64_t *size) {
    apr_finfo_t info;
    if (apr_file_info_get(&info, APR_FINFO_SIZE, f) != APR_SUCCESS) return false;
    // A negative size reported by APR counts as failure rather than being cast to a huge unsigned
    // value.
    if (info.size < 0) return false;
    *size = static_cast<uint64_t>(info.size);
    return true;
}

// Seeks to an absolute offset; the seek must land exactly there.
bool seek_to(apr_file_t *f, uint64_t offset) {
    apr_off_t pos = static_cast<apr_off_t>(offset);
    if (apr_file_seek(f, APR_SET, &pos) != APR_SUCCESS) return false;
    // apr_file_seek writes the resulting position back into pos; any position other than the
    // requested one counts as failure.
    return static_cast<uint64_t>(pos) == offset;
}

bool read_exact(apr_file_t *f, void *buf, size_t n) {
    apr_size_t got = 0;
    // A zero-byte read succeeds without touching the file.
    if (n == 0) return true;
    // apr_file_read_full keeps reading until n bytes arrive or an error occurs, so a file that
    // ends early fails here instead of leaving part of buf unfilled.
    return apr_file_read_full(f, buf, n, &got) == APR_SUCCESS && got == n;
}

bool read_at(apr_file_t *f, uint64_t offset, void *buf, size_t n) {
    return seek_to(f, offset) && read_exact(f, buf, n);
}

void set_parts(FileVersionParts *out, const uint32_t parts[4]) {
    out->major = parts[0];
    out->minor = parts[1];
    out->build = parts[2];
    out->revision = parts[3];
}

// Reads the version numbers of a text; unread parts stay 0.
void scan_into(const char *text, FileVersionParts *out) {
    // Parts start at zero because filever_scan_numbers leaves unread parts untouched, so "7.1"
    // yields 7.1.0.0.
    uint32_t parts[4] = {0, 0, 0, 0};
    filever_scan_numbers(text, parts);
    set_parts(out, parts);
}

bool is_scan_space(char c) {
    // Matches space plus the control characters tab through carriage return (9 to 13), the set
    // isspace accepts in the C locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The byte form of a tag: as it stands, or UTF-16LE (a zero after each byte).
std::string tag_bytes(std::string_view tag, bool utf16) {
    if (!utf16) return std::string(tag);
    std::string out;
    out.reserve(tag.size() * 2);
    for (char c : tag) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

uint16_t le16(const unsigned char *p) {
    // Little-endian: the bytes 0x34 0x12 give 0x1234. Both helpers expect the caller to have read
    // enough bytes.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Name of the last path component, lower-cased; both separators count.
std::string lower_file_name(DynString path) {
    std::string_view full(dstr_cstr(path), dstr_length(path));
    size_t cut = full.find_last_of("\\/");
    // A path without separators is taken whole, and only ASCII capitals are lowered, so
    // "C:\Apps\Tool.DLL" gives "tool.dll".
    std::string name(cut == std::string_view::npos ? full : full.substr(cut + 1));
    for (char &c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// Resource lookups below stay inside the file: every offset is checked
// against its size before it is read.
struct PeReader {
    apr_file_t *file;
    uint64_t size;

    bool read(uint64_t offset, void *buf, size_t n) const {
        // The offset is tested first so that size - offset cannot wrap. With size 100, offset 96
        // and n 8, the 8 bytes exceed the 4 left and the read is refused.
        if (offset > size || n > size - offset) return false;
        return read_at(file, offset, buf, n);
    }
};

// One section header's range in memory and the span of its raw data in the file, filled from
// header offsets 12, 8, 16 and 20.
struct PeSection {
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t raw_size;
    uint32_t raw_offset;
};

// Maps an address of the loaded image to its place in the file.
bool rva_to_offset(const std::vector<PeSection> &sections, uint32_t rva, uint64_t *offset) {
    for (const PeSection &s : sections) {
        // The larger of both sizes bounds the section, so an address is claimed even by a section
        // whose virtual size is zero or smaller than its raw size.
        uint64_t extent = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
        if (rva < s.virtual_address || rva - s.virtual_address >= extent) continue;
        uint32_t delta = rva - s.virtual_address;
        // An address inside the section but past its raw data has no bytes in the file, and the
        // lookup fails instead of trying later sections. With address 0x1000, virtual size 0x3000
        // and raw size 0x2000 at offset 0x400, RVA 0x1800 maps to 0xC00 while RVA 0x3500 fails.
        if (delta >= s.raw_size) return false;
        *offset = static_cast<uint64_t>(s.raw_offset) + delta;
        return true;
    }
    return false;
}

// One entry of a resource directory: by id when want_id >= 0, else the first.
bool find_resource_entry(const PeReader &pe, uint64_t dir_offset, int32_t want_id,
                         uint32_t *entry_data) {
    unsigned char head[16];
    if (!pe.read(dir_offset, head, sizeof(head))) return false;
    // The directory header holds the number of named entries at byte 12 and of id entries at byte
    // 14. All entries, 8 bytes each, follow the 16-byte header.
    uint32_t named = le16(head + 12);
    uint32_t ids = le16(head + 14);
    uint32_t total = named + ids;
    for (uint32_t i = 0; i < total; ++i) {
        unsigned char entry[8];
        if (!pe.read(dir_offset + 16 + 8ull * i, entry, sizeof(entry))) return false;
        uint32_t name = le32(entry);
        // When an id is wanted, entries whose name has the top bit set (a name, not an id) are
        // skipped, and ids must match exactly. With want_id -1 the first entry of any kind is
        // taken. The entry's second dword goes to entry_data for the caller to interpret.
        if (want_id >= 0 && ((name & 0x80000000u) != 0 || name != static_cast<uint32_t>(want_id)))
            continue;
        *entry_data = le32(entry + 4);
        return true;
    }
    return false;
}

}  // namespace

// Numbers are stored as they are read, so "1.2x" stores 1 and 2 and returns 2. White space is
// allowed after a dot but not before it, so "1 .2" returns 1.
int filever_scan_numbers(const char *text, uint32_t parts[4]) {
    if (text == nullptr || parts == nullptr) return 0;
    const char *p = text;
    int stored = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') break;
            ++p;
        }
        while (is_scan_space(*p)) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = (*p == '-');
            ++p;
        }
        // A missing digit, even right after a sign, ends the scan without storing this part.
        if (*p < '0' || *p > '9') break;
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9') {
            // Unsigned arithmetic wraps modulo 2^32, so "4294967297" reads as 1.
            value = value * 10u + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        // A minus sign negates in 32-bit two's complement: "-1" becomes 4294967295, which packs as
        // 65535.
        parts[i] = negative ? 0u - value : value;
        ++stored;
    }
    return stored;
}

PackedVersion filever_pack(const FileVersionParts *parts) {
    if (parts == nullptr) return 0;
    // Each part is cut to 16 bits before shifting. {1, 2, 3, 4} packs to 0x0001000200030004, while
    // a build of 70000 (0x11170) keeps only 0x1170, that is 4464.
    return (static_cast<uint64_t>(parts->major & 0xFFFFu) << 48) |
           (static_cast<uint64_t>(parts->minor & 0xFFFFu) << 32) |
           (static_cast<uint64_t>(parts->build & 0xFFFFu) << 16) |
           static_cast<uint64_t>(parts->revision & 0xFFFFu);
}

DynString filever_format(PackedVersion version) {
    DynString out = dstr_empty_block;
    dstr_format(&out, "%u.%u.%u.%u", static_cast<unsigned>((version >> 48) & 0xFFFFu),
                static_cast<unsigned>((version >> 32) & 0xFFFFu),
                static_cast<unsigned>((version >> 16) & 0xFFFFu),
                static_cast<unsigned>(version & 0xFFFFu));
    return out;
}

bool filever_parse(DynString text, PackedVersion *out, int lenient) {
    // The output is cleared before any check, so every failure leaves 0 behind.
    if (out != nullptr) *out = 0;
    const char *s = dstr_cstr(text);
    if (s == nullptr || out == nullptr) return false;
    uint32_t parts[4] = {0, 0, 0, 0};
    int read = filever_scan_numbers(s, parts);
    // A text that does not start with a number fails in either mode.
    if (read == 0) return false;
    if (lenient != 0) {
        // Lenient mode counts every dot in the whole text, not only the scanned ones. "1.2" (2
        // numbers, 1 dot) passes, while "1.2 rc.1" (2 numbers, 2 dots) and "1.2.3.4.5" (4 numbers,
        // 4 dots) fail. read is at least 1 here, so read - 1 cannot go negative.
        size_t dots = dstr_count_char(text, '.');
        if (dots != static_cast<size_t>(read - 1)) return false;
    } else if (read != 4) {
        return false;
    }
    FileVersionParts p{parts[0], parts[1], parts[2], parts[3]};
    *out = filever_pack(&p);
    return true;
}

bool filever_read_head_or_tail(DynString path, apr_pool_t *pool, bool from_tail, bool utf16,
                               DynString *out) {
    if (out == nullptr) return false;
    FileHolder f = open_read(path, pool);
    if (!f) return false;
    uint64_t size = 0;
    if (!file_size(f.get(), &size)) return false;
    size_t region = utf16 ? kRegionUtf16 : kRegion;
    uint64_t offset = 0;
    size_t count = region;
    // A file shorter than the region is read whole from offset 0, whichever end was asked for.
    // With a 30000-byte file and the 10240-byte region, a tail read starts at 19760.
    if (size < region) {
        count = static_cast<size_t>(size);
    } else if (from_tail) {
        offset = size - region;
    }
    std::string buf(count, '\0');
    if (!read_at(f.get(), offset, buf.data(), count)) return false;
    // out is released only after the read succeeded, so earlier failures leave it as it was.
    dstr_release(out);
    // An empty file yields true, with out left empty after the release.
    if (count == 0) return true;
    return dstr_append_bytes(out, buf.data(), count);
}

bool filever_parse_fib_block(DynString text, FileVersionParts *out, bool utf16) {
    if (out == nullptr) return false;
    if (text == nullptr) return false;
    std::string_view all(dstr_cstr(text), dstr_length(text));
    // The search works on raw bytes, so in UTF-16 mode the tags are widened the same way as the
    // text they are matched against.
    const std::string lead = tag_bytes("<FIB_", utf16);
    const size_t step = utf16 ? 2 : 1;
    size_t pos = 0;
    while (true) {
        pos = all.find(lead, pos);
        if (pos == std::string_view::npos) return false;
        bool found = false;
        std::string block;
        for (const char *name : kFibNames) {
            std::string open = tag_bytes(std::string("<") + name + ">", utf16);
            std::string close = tag_bytes(std::string("</") + name + ">", utf16);
            if (all.compare(pos, open.size(), open) != 0) continue;
            size_t body = pos + open.size();
            size_t end = all.find(close, body);
            if (end == std::string_view::npos) continue;
            block.assign(all.substr(body, end - body));
            found = true;
            break;
        }
        if (!found) {
            // A "<FIB_" with no known complete block after it is passed over by one character
            // width, and the search continues from there.
            pos += step;
            continue;
        }
        // Dropping every zero byte narrows UTF-16LE text that holds only ASCII; any other
        // character leaves its non-zero bytes behind.
        if (utf16) {
            std::string narrow;
            narrow.reserve(block.size());
            for (char c : block) {
                if (c != '\0') narrow.push_back(c);
            }
            block.swap(narrow);
        }
        size_t at = 0;
        while (at < block.size()) {
            size_t start = block.find_first_not_of("\t\n\r ", at);
            if (start == std::string::npos) break;
            size_t stop = block.find_first_of("\t\n\r ", start);
            if (stop == std::string::npos) stop = block.size();
            std::string token = block.substr(start, stop - start);
            if (starts_with(token, "VERSION=")) {
                scan_into(token.c_str() + 8, out);
                return true;
            }
            at = stop;
        }
        // Only the first complete block is examined. Without a VERSION= token the result is false,
        // even if later blocks hold one.
        return false;
    }
}

bool filever_read_fib_version(DynString path, FileVersionParts *out, apr_pool_t *pool,
                              bool from_tail, bool utf16) {
    DynString text = dstr_empty_block;
    // The parse runs only after the read succeeded, and text is released on every path.
    bool ok = filever_read_head_or_tail(path, pool, from_tail, utf16, &text) &&
              filever_parse_fib_block(text, out, utf16);
    dstr_release(&text);
    return ok;
}

bool filever_read_marker(DynString path, FileVersionParts *out, apr_pool_t *pool,
                         const char *marker) {
    if (out == nullptr || marker == nullptr || *marker == 0) return false;
    FileHolder f = open_read(path, pool);
    if (!f) return false;
    uint64_t size = 0;
    // A file shorter than the marker region fails outright.
    if (!file_size(f.get(), &size) || size < kMarkerRegion) return false;
    char buf[kMarkerRegion];
    if (!read_at(f.get(), size - kMarkerRegion, buf, sizeof(buf))) return false;
    // The text ends before the region's last byte.
    buf[kMarkerRegion - 1] = 0;
    std::string_view region(buf, kMarkerRegion - 1);
    size_t at = region.find(marker);
    if (at == std::string_view::npos) return false;
    size_t start = at + strlen(marker) + 1;
    uint32_t parts[4] = {0, 0, 0, 0};
    // A marker that ends at the region's end leaves all parts 0 but still reports success.
    if (start < kMarkerRegion - 1) filever_scan_numbers(buf + start, parts);
    set_parts(out, parts);
    return true;
}

bool filever_read_definitions_header(DynString path, FileVersionParts *out, apr_pool_t *pool) {
    if (out == nullptr) return false;
    FileHolder f = open_read(path, pool);
    if (!f) return false;
    char buf[kDefinitionsHead];
    // A file shorter than 100 bytes fails, since the whole header region must be read.
    if (!read_exact(f.get(), buf, sizeof(buf))) return false;
    buf[kDefinitionsHead - 1] = 0;
    std::string_view text(buf);  // up to the first NUL, as the header is text
    size_t at = text.find("Version:");
    if (at == std::string_view::npos) return false;
    // "Version:" is followed by one separator; a header cut short right
    // after the colon holds no version.
    size_t start = at + 9;
    // When the separator after the colon is the last byte of text, start equals the size, and the
    // '\r' search below fails.
    if (start > text.size()) return false;
    // The version runs up to a carriage return within the 99 text bytes. "Version: 3.12.7\r\n"
    // yields "3.12.7", and a header without a carriage return fails.
    size_t end = text.find('\r', start);
    if (end == std::string_view::npos) return false;
    std::string version(text.substr(start, end - start));
    scan_into(version.c_str(), out);
    return true;
}

bool filever_read_settings_line(DynString path, FileVersionParts *out, apr_pool_t *pool) {
    if (out == nullptr) return false;
    FileHolder f = open_read(path, pool, true);
    if (!f) return false;
    char line[1024];
    // A line longer than the buffer arrives in pieces, and each piece is parsed as a line of its
    // own. The loop ends at end of file or on a read error.
    while (apr_file_gets(line, sizeof(line), f.get()) == APR_SUCCESS) {
        std::string_view l(line);
        // The key is the first run of characters other than tab, space and '=', so "
        // ProductVersion = 4.2.1" gives "ProductVersion".
        size_t key_start = l.find_first_not_of("\t =");
        if (key_start == std::string_view::npos) continue;
        size_t key_end = l.find_first_of("\t =", key_start);
        if (key_end == std::string_view::npos) key_end = l.size();
        std::string_view key = l.substr(key_start, key_end - key_start);
        // Lines whose key does not compare equal to "productversion" under dstr_compare_bytes,
        // called with its last argument 1, are skipped.
        if (dstr_compare_bytes(key.data(), key.size(), "productversion", 14, 1) != 0) continue;
        // The key's own delimiter ends it; the value starts after it.
        size_t rest = key_end < l.size() ? key_end + 1 : l.size();
        // The value is the next run free of line ends, tabs, spaces and '=', so "ProductVersion =
        // 4.2.1\r\n" yields "4.2.1".
        size_t value_start = l.find_first_not_of("\r\n\t =", rest);
        // A matching key with no value ends the search with false; later lines are not tried.
        if (value_start == std::string_view::npos) return false;
        size_t value_end = l.find_first_of("\r\n\t =", value_start);
        if (value_end == std::string_view::npos) value_end = l.size();
        std::string value(l.substr(value_start, value_end - value_start));
        scan_into(value.c_str(), out);
        return true;
    }
    return false;
}

bool filever_read_sis(DynString path, FileVersionParts *out, apr_pool_t *pool) {
    if (out == nullptr) return false;
    FileHolder f = open_read(path, pool);
    if (!f) return false;
    unsigned char b[8];
    // Eight bytes at offset 40 must exist. Major, minor and revision each come from a single byte
    // at 40, 42 and 44, and build is always 0.
    if (!read_at(f.get(), 40, b, sizeof(b))) return false;
    out->major = b[0];
    out->minor = b[2];
    out->build = 0;
    out->revision = b[4];
    return true;
}

bool filever_is_pe(DynString path, apr_pool_t *pool) {
    FileHolder f = open_read(path, pool);
    if (!f) return false;
    unsigned char head[64];
    if (!read_exact(f.get(), head, sizeof(head))) return false;
    // The DOS header starts with "MZ" and holds the PE header's file offset as a little-endian
    // dword at byte 60. An offset of 0 is rejected.
    if (head[0] != 'M' || head[1] != 'Z') return false;
    uint32_t pe_offset = le32(head + 60);
    if (pe_offset == 0) return false;
    unsigned char sig[4];
    if (!read_at(f.get(), pe_offset, sig, sizeof(sig))) return false;
    // The PE header must start with "PE" followed by two zero bytes.
    return sig[0] == 'P' && sig[1] == 'E' && sig[2] == 0 && sig[3] == 0;
}

bool filever_read_pe_resource(DynString path, FileVersionParts *out, apr_pool_t *pool) {
    if (out == nullptr) return false;
    FileHolder f = open_read(path, pool);
    if (!f) return false;
    // size is filled right after construction, so every pe.read is bounded by the real file size.
    PeReader pe{f.get(), 0};
    if (!file_size(f.get(), &pe.size)) return false;

    unsigned char dos[64];
    if (!pe.read(0, dos, sizeof(dos))) return false;
    uint64_t nt = le32(dos + 60);
    unsigned char coff[24];
    // These 24 bytes are the signature plus the COFF file header. Counted from the signature, the
    // section count sits at byte 6 and the optional header's size at byte 20.
    if (!pe.read(nt, coff, sizeof(coff))) return false;
    if (memcmp(coff, "PE\0\0", 4) != 0) return false;
    uint32_t section_count = le16(coff + 6);
    uint32_t optional_size = le16(coff + 20);
    uint64_t optional = nt + 24;

    unsigned char magic[2];
    if (!pe.read(optional, magic, sizeof(magic))) return false;
    uint32_t dirs_at = 0;
    uint32_t count_at = 0;
    // 0x10b marks a PE32 optional header and 0x20b a PE32+ one. They place the data directory
    // count at 92 or 108 and the directories at 96 or 112.
    if (le16(magic) == 0x10b) {
        count_at = 92;
        dirs_at = 96;
    } else if (le16(magic) == 0x20b) {
        count_at = 108;
        dirs_at = 112;
    } else {
        return false;
    }
    // The resource table is data directory 2.
    if (optional_size < dirs_at + 3 * 8) return false;
    // Both the optional header's declared size and its directory count must reach the third
    // directory. Each directory is an 8-byte pair of address and size.
    unsigned char word[8];
    if (!pe.read(optional + count_at, word, 4) || le32(word) < 3) return false;
    if (!pe.read(optional + dirs_at + 2 * 8, word, 8)) return false;
    uint32_t resource_rva = le32(word);
    // A zero address or a zero size means the file has no resource table.
    if (resource_rva == 0 || le32(word + 4) == 0) return false;

    if (section_count == 0) return false;
    std::vector<PeSection> sections;
    // The section table follows the optional header at its declared size, 40 bytes per section.
    uint64_t table = optional + optional_size;
    for (uint32_t i = 0; i < section_count; ++i) {
        unsigned char s[40];
        if (!pe.read(table + 40ull * i, s, sizeof(s))) return false;
        sections.push_back(PeSection{le32(s + 12), le32(s + 8), le32(s + 16), le32(s + 20)});
    }
    uint64_t root = 0;
    if (!rva_to_offset(sections, resource_rva, &root)) return false;

    // Type RT_VERSION (16), name VS_VERSION_INFO (1), then any language.
    uint32_t entry = 0;
    // In an entry's data, the top bit marks a subdirectory whose offset (the low 31 bits) counts
    // from the resource root. The type and name levels must be subdirectories, and the language
    // level must be a leaf.
    if (!find_resource_entry(pe, root, 16, &entry) || (entry & 0x80000000u) == 0) return false;
    if (!find_resource_entry(pe, root + (entry & 0x7FFFFFFFu), 1, &entry) ||
        (entry & 0x80000000u) == 0)
        return false;
    if (!find_resource_entry(pe, root + (entry & 0x7FFFFFFFu), -1, &entry) ||
        (entry & 0x80000000u) != 0)
        return false;
    unsigned char data_entry[16];
    // A leaf points, relative to the root, to a data entry holding the data's RVA and size. That
    // RVA is mapped through the sections again rather than added to the root.
    if (!pe.read(root + entry, data_entry, sizeof(data_entry))) return false;
    uint32_t data_rva = le32(data_entry);
    uint32_t data_size = le32(data_entry + 4);
    uint64_t data = 0;
    if (!rva_to_offset(sections, data_rva, &data)) return false;

    // VS_VERSIONINFO: length, value length, type, the key, padding to 32
    // bits, then VS_FIXEDFILEINFO.
    static const char16_t kKey[] = u"VS_VERSION_INFO";
    // kKey is 15 characters plus NUL, 32 bytes. The 6 header bytes plus 32 give 38, rounded up to
    // 40 for the fixed information, which is 52 bytes long, so 92 bytes are read.
    constexpr size_t kKeyBytes = sizeof(kKey);  // with its NUL
    constexpr size_t kValueAt = (6 + kKeyBytes + 3) & ~static_cast<size_t>(3);
    constexpr size_t kFixedSize = 52;
    unsigned char info[kValueAt + kFixedSize];
    // The resource must hold those 92 bytes, and the structure's own length and value length must
    // cover them as well.
    if (data_size < sizeof(info) || !pe.read(data, info, sizeof(info))) return false;
    uint16_t total = le16(info);
    uint16_t value_length = le16(info + 2);
    if (total < sizeof(info) || value_length < kFixedSize) return false;
    // The key is compared one code unit at a time, including its NUL.
    for (size_t i = 0; i < kKeyBytes / 2; ++i) {
        if (le16(info + 6 + 2 * i) != static_cast<uint16_t>(kKey[i])) return false;
    }
    const unsigned char *fixed = info + kValueAt;
    // 0xFEEF04BD is the signature that starts VS_FIXEDFILEINFO; any other value is rejected.
    if (le32(fixed) != 0xFEEF04BDu) return false;
    // The file version is stored as two dwords at bytes 8 and 12, high halves first. ms 0x00050002
    // and ls 0x000A0003 give 5.2.10.3.
    uint32_t ms = le32(fixed + 8);
    uint32_t ls = le32(fixed + 12);
    out->major = ms >> 16;
    out->minor = ms & 0xFFFFu;
    out->build = ls >> 16;
    out->revision = ls & 0xFFFFu;
    return true;
}

bool filever_read_by_type(DynString path, FileVersionParts *out, apr_pool_t *pool) {
    return filever_read_by_type_as(path, path, out, pool);
}

bool filever_read_by_type_as(DynString path, DynString named, FileVersionParts *out,
                             apr_pool_t *pool) {
    // path is the file that gets opened; named only decides which reading method is used.
    if (out == nullptr || pool == nullptr || dstr_is_empty(path)) return false;
    std::string name = lower_file_name(named);
    std::string_view n(name);

    // Name rules are tested in this order and the first match decides; a name matching none falls
    // through to the first-byte checks. "build.dat" goes to the settings reader, and "libfoo.so.1"
    // to the tail FIB search.
    if (ends_with(n, ".dat") && (starts_with(n, "build") || starts_with(n, "tb")))
        return filever_read_settings_line(path, out, pool);
    if (ends_with(n, ".lz") || ends_with(n, ".so") || ends_with(n, ".db") || ends_with(n, ".dxr") ||
        n.find(".so.") != std::string_view::npos)
        return filever_read_fib_version(path, out, pool, true, false);
    if (ends_with(n, ".dylib") || ends_with(n, ".bin"))
        return filever_read_fib_version(path, out, pool, true, false);
    // A .gz file has its FIB block searched at the start rather than at the tail.
    if (ends_with(n, ".gz")) return filever_read_fib_version(path, out, pool, false, false);
    if (ends_with(n, ".vxd")) return filever_read_marker(path, out, pool, "FileVersion");
    if (ends_with(n, ".xml") || ends_with(n, ".yml"))
        return filever_read_marker(path, out, pool, "VeRsIoNnUmBeR");
    if (ends_with(n, ".vdf") || ends_with(n, ".rdf") || ends_with(n, ".wdf"))
        return filever_read_definitions_header(path, out, pool);
    if (ends_with(n, ".sis")) return filever_read_sis(path, out, pool);

    unsigned char head[4];
    {
        FileHolder f = open_read(path, pool);
        // The block scope closes the file before the chosen reader opens it again. A file shorter
        // than 4 bytes fails here.
        if (!f || !read_exact(f.get(), head, sizeof(head))) return false;
    }
    if (head[0] == 'M' && head[1] == 'Z') {
        // A file starting with "MZ" is read only as PE; if that fails, no other method is tried.
        return filever_is_pe(path, pool) && filever_read_pe_resource(path, out, pool);
    }
    // ELF is recognised from bytes 1 to 3 alone.
    bool elf = head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    static const unsigned char kMachO[4][4] = {{0xCE, 0xFA, 0xED, 0xFE},
                                               {0xCA, 0xFE, 0xBA, 0xBE},
                                               {0xFE, 0xED, 0xFA, 0xCE},
                                               {0xCF, 0xFA, 0xED, 0xFE}};
    bool macho = false;
    for (const auto &m : kMachO) macho = macho || memcmp(head, m, 4) == 0;
    // Only a file starting with the bytes FF FE, the UTF-16LE byte order mark, is searched in
    // UTF-16 mode. Every other file, ELF and Mach-O included, gets the plain tail search.
    bool utf16 = head[0] == 0xFF && head[1] == 0xFE && !elf && !macho;
    return filever_read_fib_version(path, out, pool, true, utf16);
}

bool filever_get(DynString path, PackedVersion *out, apr_pool_t *parent) {
    return filever_get_as(path, path, out, parent);
}

bool filever_get_as(DynString path, DynString named, PackedVersion *out, apr_pool_t *parent) {
    if (out == nullptr) return false;
    *out = 0;
    apr_pool_t *raw = nullptr;
    // Reading happens on a child pool that PoolHolder destroys on return. A null parent or a
    // failed create gives false, with out left at 0.
    if (parent == nullptr || apr_pool_create(&raw, parent) != APR_SUCCESS) return false;
    PoolHolder pool(raw);
    FileVersionParts parts{0, 0, 0, 0};
    if (!filever_read_by_type_as(path, named, &parts, pool.get())) return false;
    *out = filever_pack(&parts);
    return true;
}
