// The message catalogue: file reader, table checks and the text builder.
#include "logging/msgcat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <zlib.h>

#include "foundation/encoding.h"
#include "foundation/helpers.h"
#include "foundation/status.h"
#include "logging/msgcat_int.h"
#include "sys/codec.h"
#include "sys/format.h"
#include "sys/fs.h"

namespace {

// The largest inflated table a catalogue may state; the program's own holds
// about 40 KiB.
constexpr uint32_t kMaxTableSize = 64u << 20;

// This is the read check msgcat_check_path uses. It is process-wide and can be replaced through
// msgcat_set_access_check.
MsgcatAccessFn g_access = fs_access;

// Lets the malloc'd buffers below be released on every early return.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// Reads little-endian whatever the host's byte order. For example, the bytes 01 02 00 00 give
// 0x0201, which is 513.
uint32_t read_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One table entry of four little-endian words. A text_offset of 0 marks an id that has no text.
struct Entry {
    uint32_t text_offset;
    uint32_t text_size;
    uint32_t list_offset;  // also the byte length of the text
    uint32_t arg_count;
};

// There is no bounds check here. Callers keep id at or below highest_id, and msgcat_table_check
// has proved that all of those entries fit in the table.
Entry read_entry(const uint8_t *data, uint32_t id) {
    const uint8_t *p = data + static_cast<size_t>(id) * MSGCAT_ENTRY_SIZE;
    return {read_u32(p), read_u32(p + 4), read_u32(p + 8), read_u32(p + 12)};
}

// Uses fseeko so that offsets past 2 GiB work wherever off_t is 64 bits.
bool seek_to(FILE *stream, int64_t offset) {
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Leaves the stream at its end; every caller seeks again before reading.
int64_t file_size(FILE *stream) {
    if (fseeko(stream, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(stream);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

// The marker search of a sectioned file: windows of 4096 bytes, each keeping
// the last 1024 bytes of the one before, so a marker with the room after it
// that the magic search needs is never cut by a window edge.
int64_t find_section(FILE *stream, const char *section) {
    constexpr size_t kWindow = 4096;
    constexpr size_t kKeep = 1024;
    constexpr size_t kMagicRoom = 64;
    static const uint8_t kMagic[4] = {0x00, 0x44, 0x58, 0x52};
    std::string marker = "DXR:";
    marker += section;
    marker.push_back('\0');
    // The marker plus the magic room must fit in the kept tail, or a match near a window edge
    // could be cut. A section name too long for that gives 0, the start of the file.
    if (marker.size() + kMagicRoom > kKeep) return 0;

    uint8_t window[kWindow];
    size_t valid = 0;
    int64_t window_start = 0;
    // A failed seek also gives 0, so callers read from the start of the file, just as they do
    // without a section.
    if (!seek_to(stream, 0)) return 0;
    for (;;) {
        // Fills the space after the kept tail; valid counts the bytes the window now holds.
        size_t got = std::fread(window + valid, 1, kWindow - valid, stream);
        valid += got;
        // A short read marks the last window, which is scanned to its end. Otherwise only
        // positions 0..3071 are scanned, and the last 1024 bytes are scanned again in the next
        // round together with the bytes that follow. For example, the second window starts at file
        // offset 3072.
        bool last = valid < kWindow;
        size_t scan_end = last ? valid : kWindow - kKeep;
        for (size_t pos = 0; pos < scan_end && pos + marker.size() <= valid; ++pos) {
            if (std::memcmp(window + pos, marker.data(), marker.size()) != 0) continue;
            size_t from = pos + marker.size();
            // The magic is looked for within 64 bytes after the marker's terminating NUL. The
            // result is the file offset of the magic, not of the marker. A marker with no magic
            // after it lets the scan go on.
            for (size_t m = from; m < from + kMagicRoom && m + sizeof kMagic <= valid; ++m) {
                if (std::memcmp(window + m, kMagic, sizeof kMagic) == 0) {
                    return window_start + static_cast<int64_t>(m);
                }
            }
        }
        // No marker followed by the magic anywhere in the file gives 0.
        if (last) return 0;
        std::memmove(window, window + kWindow - kKeep, kKeep);
        valid = kKeep;
        window_start += static_cast<int64_t>(kWindow - kKeep);
    }
}

// One formatted argument as UTF-16.
bool format_arg(std::u16string *out, int type, va_list *args) {
    // Consumes exactly one value of the type's C type through the pointer, so the caller's va_list
    // moves past it. An unknown type code gives false and leaves out untouched.
    char buf[64];
    const char *text = nullptr;
    std::string narrow;
    switch (type) {
        case MSGARG_INT:
            sys_snprintf(buf, sizeof buf, "%d", va_arg(*args, int));
            text = buf;
            break;
        case MSGARG_LONG:
            sys_snprintf(buf, sizeof buf, "%li", va_arg(*args, int));
            text = buf;
            break;
        case MSGARG_ULONG:
            sys_snprintf(buf, sizeof buf, "%lu", va_arg(*args, unsigned int));
            text = buf;
            break;
        case MSGARG_CHAR:
            sys_snprintf(buf, sizeof buf, "%c", va_arg(*args, int));
            text = buf;
            break;
        case MSGARG_WCHAR:
            sys_snprintf(buf, sizeof buf, "%lc", va_arg(*args, int));
            text = buf;
            break;
        case MSGARG_NARROW: {
            const char *s = va_arg(*args, const char *);
            // A null narrow argument is shown as "(null)"; the narrow text is taken as UTF-8.
            text = s != nullptr ? s : "(null)";
            break;
        }
        case MSGARG_WIDE: {
            // Copied as it stands: a round trip through UTF-8 would turn lone
            // surrogates into U+FFFD.
            const char16_t *s = va_arg(*args, const char16_t *);
            *out = s != nullptr ? std::u16string(s) : std::u16string(u"(null)");
            return true;
        }
        default:
            return false;
    }
    size_t len = std::strlen(text);
    // The first call only counts the UTF-16 units and the second fills them in.
    size_t units = sys_utf8_to_utf16(text, len, nullptr, 0);
    out->assign(units, u'\0');
    sys_utf8_to_utf16(text, len, out->data(), units + 1);
    return true;
}

}  // namespace

MsgcatAccessFn msgcat_set_access_check(MsgcatAccessFn fn) {
    // Returns the check that was in place, so a caller can put it back later; nullptr restores
    // fs_access.
    MsgcatAccessFn previous = g_access;
    g_access = fn != nullptr ? fn : fs_access;
    return previous;
}

int msgcat_check_path(const char *path) {
    // Each check gives its own code. An empty path is not found. A path ending in a slash or
    // backslash is not a file, and that is decided before anything on disk is looked at, so
    // "cat.dat/" gives FND_ERR_PATH_NOT_FILE.
    if (path == nullptr || *path == '\0') return FND_ERR_PATH_NOT_FOUND;
    char last = path[std::strlen(path) - 1];
    if (last == '\\' || last == '/') return FND_ERR_PATH_NOT_FILE;
    struct stat st;
    // stat follows links, so a link to a regular file passes. ENOENT and ENOTDIR mean not found;
    // any other failure, such as EACCES, means not readable.
    if (stat(path, &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? FND_ERR_PATH_NOT_FOUND
                                                   : FND_ERR_PATH_NOT_READABLE;
    }
    if (!S_ISREG(st.st_mode)) return FND_ERR_PATH_NOT_FILE;
    if (g_access(path, FS_ACCESS_READ) != 0) return FND_ERR_PATH_NOT_READABLE;
    return 0;
}

MessageFile *msgcat_file_open(const char *path, const char *section, const char *mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    auto *file = static_cast<MessageFile *>(std::calloc(1, sizeof(MessageFile)));
    if (file == nullptr) return nullptr;
    file->stream = std::fopen(path, mode);
    if (file->stream == nullptr) {
        std::free(file);
        return nullptr;
    }
    // base stays 0 from calloc without a section, and find_section also gives 0 when the section
    // is not found, so the header is then read from the start of the file.
    if (section != nullptr) file->base = find_section(file->stream, section);
    return file;
}

void msgcat_file_close(MessageFile *file) {
    if (file == nullptr) return;
    // Also takes a record whose stream is missing.
    if (file->stream != nullptr) std::fclose(file->stream);
    std::free(file);
}

int msgcat_header_read(MessageFile *file, MessageFileHeader *out) {
    if (file == nullptr || out == nullptr) return MSGCAT_E_READ;
    uint8_t raw[MSGCAT_HEADER_SIZE];
    // The header is read at base, not at the start of the file, so a sectioned file is read from
    // its magic onwards. The first of its nine words must be MSGCAT_MAGIC.
    if (!seek_to(file->stream, file->base)) return MSGCAT_E_READ;
    if (std::fread(raw, 1, sizeof raw, file->stream) != sizeof raw) return MSGCAT_E_READ;
    uint32_t words[9];
    for (size_t i = 0; i < 9; ++i) words[i] = read_u32(raw + 4 * i);
    if (words[0] != MSGCAT_MAGIC) return MSGCAT_E_READ;
    *out = {
        words[0], words[1], words[2], words[3], words[4], words[5], {words[6], words[7], words[8]}};
    return 0;
}

int msgcat_block_read(MessageFile *file, const MessageFileHeader *header, uint8_t *table) {
    if (file == nullptr || header == nullptr || table == nullptr) return MSGCAT_E_READ;
    const int64_t base = file->base;
    const int64_t offset = header->block_offset;
    // block_offset counts from base. Each part and their sum must stay within INT32_MAX.
    if (base > INT32_MAX || offset > INT32_MAX || base + offset > INT32_MAX) return MSGCAT_E_READ;
    // A block that runs past the end of the file cannot be read; checking
    // first spares allocating whatever size a damaged header states.
    int64_t end = file_size(file->stream);
    // For example, base 100, offset 40 and 500 compressed bytes in a 600-byte file end at 640,
    // which is past 600, so the result is MSGCAT_E_READ.
    if (end < 0 || base + offset + header->compressed_size > end) return MSGCAT_E_READ;
    // Sizes are u32 in the file: adding in 32 bits would wrap 0xFFFFFFFF to 0.
    HeapPtr<uint8_t> block(
        static_cast<uint8_t *>(std::malloc(static_cast<size_t>(header->compressed_size) + 1)));
    if (!block) return MSGCAT_E_NOMEM;
    if (!seek_to(file->stream, base + offset)) return MSGCAT_E_READ;
    if (std::fread(block.get(), 1, header->compressed_size, file->stream) !=
        header->compressed_size) {
        return MSGCAT_E_READ;
    }
    // table must have room for table_size bytes. Output that is shorter than that, or any zlib
    // failure, is refused.
    uLongf inflated = header->table_size;
    int rc = uncompress(table, &inflated, block.get(), header->compressed_size);
    if (rc != Z_OK || inflated != header->table_size) return MSGCAT_E_READ;
    return 0;
}

int msgcat_table_check(const uint8_t *data, uint32_t size, uint32_t highest_id) {
    if (data == nullptr) return MSGCAT_E_READ;
    // Computed in 64 bits so that a highest_id of 0xFFFFFFFF does not wrap; with highest_id 2,
    // three whole entries must fit.
    const uint64_t entries_end = (static_cast<uint64_t>(highest_id) + 1) * MSGCAT_ENTRY_SIZE;
    if (entries_end > size) return MSGCAT_E_READ;
    for (uint64_t id = 0; id <= highest_id; ++id) {
        Entry e = read_entry(data, static_cast<uint32_t>(id));
        if (e.text_offset == 0) continue;
        // The text size sizes the output buffer: it must cover the text, and
        // a sound file never states more than the table holds.
        if (e.text_size < e.list_offset || e.text_size > size) return MSGCAT_E_READ;
        uint64_t list = static_cast<uint64_t>(e.text_offset) + e.list_offset;
        for (uint32_t previous = 0;; list += MSGCAT_PLACEHOLDER_SIZE) {
            // The terminating word must lie inside the table; a full record is required only when
            // it is not the terminator.
            if (list + 4 > size) return MSGCAT_E_READ;
            if (read_u32(data + list) == 0) break;
            if (list + MSGCAT_PLACEHOLDER_SIZE > size) return MSGCAT_E_READ;
            uint32_t position = read_u32(data + list + 4);
            // Positions are non-decreasing and lie within the text, so msgcat_vformat's position
            // minus current never goes below zero and every slice stays inside the text.
            if (position < previous || position > e.list_offset) return MSGCAT_E_READ;
            previous = position;
        }
    }
    return 0;
}

int msgcat_table_read(MessageFile *file, MessageTable *out) {
    if (file == nullptr) return MSGCAT_E_READ;
    // file is owned from here on: it is closed on every return, success included.
    std::unique_ptr<MessageFile, void (*)(MessageFile *)> holder(file, msgcat_file_close);
    if (out == nullptr) return MSGCAT_E_NOMEM;
    MessageFileHeader header;
    int rc = msgcat_header_read(file, &header);
    if (rc != 0) return rc;
    // A header with no block offset counts as having no table.
    if (header.block_offset == 0) return MSGCAT_E_NOMEM;
    // zlib expands at most about 1032 to 1; a larger stated size is damage,
    // and so is a table far beyond any catalogue's, which would otherwise be
    // allocated before the block shows what it holds.
    if (static_cast<uint64_t>(header.table_size) >
            static_cast<uint64_t>(header.compressed_size) * 1032 + 64 ||
        header.table_size > kMaxTableSize) {
        return MSGCAT_E_READ;
    }
    HeapPtr<uint8_t> data(
        static_cast<uint8_t *>(std::malloc(static_cast<size_t>(header.table_size) + 1)));
    if (!data) return MSGCAT_E_NOMEM;
    rc = msgcat_block_read(file, &header, data.get());
    if (rc != 0) return rc;
    rc = msgcat_table_check(data.get(), header.table_size, header.highest_id);
    if (rc != 0) return rc;
    // The table passes to out only after every check, so a failed read leaves out untouched.
    out->data = data.release();
    out->highest_id = header.highest_id;
    out->size = header.table_size;
    out->valid = 1;
    return 0;
}

int msgcat_table_load(const char16_t *path, MessageTable *out) {
    if (path == nullptr || out == nullptr) return MSGCAT_E_ARGUMENT;
    size_t units = sys_u16len(path);
    // The path is counted in UTF-8, then converted. The path checks run before fopen, so a missing
    // path, a directory or an unreadable file each gets its own FND code; a later fopen failure is
    // reported as not readable.
    size_t bytes = sys_utf16_to_utf8(path, units, nullptr, 0);
    HeapPtr<char> narrow(static_cast<char *>(std::malloc(bytes + 1)));
    if (!narrow) return MSGCAT_E_MEMORY;
    sys_utf16_to_utf8(path, units, narrow.get(), bytes + 1);
    int rc = msgcat_check_path(narrow.get());
    if (rc != 0) return rc;
    MessageFile *file = msgcat_file_open(narrow.get(), nullptr, "rb");
    if (file == nullptr) return FND_ERR_PATH_NOT_READABLE;
    return msgcat_table_read(file, out);
}

int msgcat_table_free(MessageTable *table) {
    // Only a valid table is freed. The reset makes a second call return MSGCAT_E_INVALID.
    if (table == nullptr || table->valid != 1) return MSGCAT_E_INVALID;
    std::free(table->data);
    table->data = nullptr;
    table->valid = 0;
    table->highest_id = 0;
    table->size = 0;
    return 0;
}

int msgcat_open(MessageCatalogue **slot, const char16_t *path) {
    if (slot == nullptr || path == nullptr) return MSGCAT_E_ARGUMENT;
    apr_pool_t *pool = nullptr;
    // The record lives in its own top-level pool, but the table data is malloc'd and is freed by
    // msgcat_close before the pool goes. *slot is set only on success.
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return MSGCAT_E_MEMORY;
    auto *catalogue = static_cast<MessageCatalogue *>(apr_pcalloc(pool, sizeof(MessageCatalogue)));
    if (catalogue == nullptr) {
        apr_pool_destroy(pool);
        return MSGCAT_E_MEMORY;
    }
    int rc = msgcat_table_load(path, &catalogue->table);
    if (rc != 0) {
        apr_pool_destroy(pool);
        return rc;
    }
    catalogue->pool = pool;
    *slot = catalogue;
    return 0;
}

int msgcat_close(MessageCatalogue **slot) {
    if (slot == nullptr || *slot == nullptr) return MSGCAT_E_ARGUMENT;
    MessageCatalogue *catalogue = *slot;
    *slot = nullptr;
    msgcat_table_free(&catalogue->table);
    apr_pool_destroy(catalogue->pool);
    return 0;
}

int msgcat_unload(MessageCatalogue **slot) {
    return msgcat_close(slot);
}

int msgcat_load(MessageCatalogue **slot, DynString path) {
    if (slot == nullptr || path == nullptr) return EINVAL;
    char16_t *wide = nullptr;
    int rc = enc_str_to_wide(&wide, path);
    if (rc == 0) rc = msgcat_open(slot, wide);
    mem_free(wide);
    // Any failure after the arguments are checked prints a message and ends the process with
    // exit(-1), so only EINVAL for a null argument ever comes back.
    if (rc == 0) return 0;
    // The program opens its catalogue by its bare name in its own directory:
    // the name alone does not tell an administrator where it was looked for.
    std::string shown = dstr_cstr(path);
    // A relative name is shown with the working directory in front: "msg.dat" in "/opt/app"
    // becomes "/opt/app/msg.dat".
    if (!shown.empty() && shown[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            std::string dir = cwd;
            shown = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + shown;
        }
    }
    // A missing block and every read or check failure in the file share one message.
    if (rc == MSGCAT_E_NOMEM || rc == MSGCAT_E_READ) {
        std::fprintf(stderr, "Cannot open file %s. Reason: Error at reading the file header\n",
                     shown.c_str());
    } else {
        char reason[1024];
        errtext_short(rc, reason, sizeof reason);
        std::fprintf(stderr, "Cannot open file %s. Reason: %s\n", shown.c_str(), reason);
    }
    std::fflush(stderr);
    std::exit(-1);
}

int msgcat_utf8_append(char16_t *buffer, size_t capacity, size_t *used, const uint8_t *bytes,
                       size_t n) {
    if (buffer == nullptr || used == nullptr || *used >= capacity) return MSGCAT_E_NOMEM;
    const char *src = reinterpret_cast<const char *>(bytes);
    size_t units = sys_utf8_to_utf16(src, n, nullptr, 0);
    // There must be room for the converted units plus one more unit, so the final terminator
    // always fits. For example, with capacity 10 and 4 used, 6 units are refused and 5 fit. On
    // refusal *used does not change.
    if (units >= capacity - *used) return MSGCAT_E_NOMEM;
    sys_utf8_to_utf16(src, n, buffer + *used, capacity - *used);
    *used += units;
    return 0;
}

int msgcat_format(const MessageTable *table, int32_t id, int count, char16_t **buffer, size_t size,
                  ...) {
    va_list args;
    // The variable arguments come in pairs: an int type code, then the value.
    va_start(args, size);
    int rc = msgcat_vformat(table, id, count, buffer, size, args);
    va_end(args);
    return rc;
}

int msgcat_vformat(const MessageTable *table, int32_t id, int count, char16_t **buffer, size_t size,
                   va_list args) {
    if (table == nullptr || table->valid != 1 || table->data == nullptr) return MSGCAT_E_INVALID;
    if (id < 0 || static_cast<uint32_t>(id) > table->highest_id) return MSGCAT_E_NO_TEXT;
    if (buffer == nullptr || count < 0) return MSGCAT_E_ARG_TYPE;
    const uint8_t *data = table->data;
    const Entry e = read_entry(data, static_cast<uint32_t>(id));
    if (e.text_offset == 0) return MSGCAT_E_NO_TEXT;

    int result = 0;
    // When count differs from the text's arg_count, the text is still built, but with
    // MSGCAT_E_ARG_COUNT as the result. Placeholders numbered above min(count, arg_count) insert
    // nothing. For example, with count 3 and arg_count 2, three pairs are consumed and placeholder
    // 3 stays empty.
    int used_args = count;
    if (static_cast<uint32_t>(count) != e.arg_count) {
        result = MSGCAT_E_ARG_COUNT;
        if (e.arg_count < static_cast<uint32_t>(count)) used_args = static_cast<int>(e.arg_count);
    }
    // Every pair is consumed, also those beyond the text's count, so that a
    // bad type code anywhere is noticed.
    std::u16string formatted[MSGCAT_MAX_ARGS];
    va_list copy;
    va_copy(copy, args);
    for (int i = 0; i < count; ++i) {
        int type = va_arg(copy, int);
        std::u16string value;
        if (!format_arg(&value, type, &copy)) {
            va_end(copy);
            return MSGCAT_E_ARG_TYPE;
        }
        // Values beyond used_args, or beyond the array's size, are formatted only to check their
        // types and are then dropped.
        if (i < used_args && i < MSGCAT_MAX_ARGS) formatted[i] = std::move(value);
    }
    va_end(copy);
    // Keeps the placeholder indices below within formatted.
    if (used_args > MSGCAT_MAX_ARGS) used_args = MSGCAT_MAX_ARGS;

    const uint8_t *text = data + e.text_offset;
    const uint8_t *list = text + e.list_offset;
    // An argument listed twice is inserted twice: count each insertion.
    uint64_t inserted = 0;
    for (const uint8_t *rec = list; read_u32(rec) != 0; rec += MSGCAT_PLACEHOLDER_SIZE) {
        uint32_t arg = read_u32(rec);
        if (arg <= static_cast<uint32_t>(used_args)) inserted += formatted[arg - 1].size();
    }
    // Each UTF-8 byte of the text becomes at most one UTF-16 unit, so text_size units cover the
    // text. For example, text_size 20 with 5 inserted units needs (20 + 5) * 2 + 2 = 52 bytes, a
    // capacity of 26 units including the terminator.
    uint64_t needed = (static_cast<uint64_t>(e.text_size) + inserted) * 2 + 2;
    if (needed > INT32_MAX) return MSGCAT_E_NOMEM;

    char16_t *out = nullptr;
    bool allocated = false;
    if (size == 0) {
        out = static_cast<char16_t *>(std::malloc(needed));
        if (out == nullptr) return MSGCAT_E_NOMEM;
        allocated = true;
    } else {
        // A caller's buffer that is too small gets back the number of bytes needed, so the call
        // can be repeated with a large enough buffer.
        if (size < needed) return static_cast<int>(needed);
        out = *buffer;
        if (out == nullptr) return MSGCAT_E_ARG_TYPE;
    }
    const size_t capacity = needed / 2;
    size_t pos = 0;
    uint32_t current = 0;
    bool ok = true;
    // For each record, the text from current up to the record's position is copied, then the
    // argument's value; current then moves to that position.
    for (const uint8_t *rec = list; ok && read_u32(rec) != 0; rec += MSGCAT_PLACEHOLDER_SIZE) {
        uint32_t arg = read_u32(rec);
        uint32_t position = read_u32(rec + 4);
        ok = msgcat_utf8_append(out, capacity, &pos, text + current, position - current) == 0;
        if (ok && arg <= static_cast<uint32_t>(used_args)) {
            const std::u16string &value = formatted[arg - 1];
            // Using >= rather than > keeps one unit free for the terminator.
            if (value.size() >= capacity - pos) {
                ok = false;
            } else {
                std::memcpy(out + pos, value.data(), value.size() * sizeof(char16_t));
                pos += value.size();
            }
        }
        current = position;
    }
    if (ok) {
        // Copies the rest of the text after the last placeholder, up to list_offset, where the
        // text bytes end.
        ok = msgcat_utf8_append(out, capacity, &pos, text + current, e.list_offset - current) == 0;
    }
    if (!ok) {
        if (allocated) std::free(out);
        return MSGCAT_E_NOMEM;
    }
    out[pos] = u'\0';
    // Only an allocated result is stored in *buffer; a caller's buffer is filled in place. The
    // result may be MSGCAT_E_ARG_COUNT even though the text was built.
    if (allocated) *buffer = out;
    return result;
}

int msgcat_get_wide(const MessageCatalogue *catalogue, char16_t **out, int32_t id,
                    const char16_t *const *args) {
    if (catalogue == nullptr || out == nullptr || id < 0) return MSGCAT_E_ARGUMENT;
    // args is a null-terminated list of UTF-16 strings, of which at most MSGCAT_MAX_ARGS are
    // taken, each passed as MSGARG_WIDE.
    const char16_t *a[MSGCAT_MAX_ARGS] = {};
    int count = 0;
    if (args != nullptr) {
        while (count < MSGCAT_MAX_ARGS && args[count] != nullptr) {
            a[count] = args[count];
            ++count;
        }
    }
    char16_t *built = nullptr;
    const MessageTable *t = &catalogue->table;
    int rc = MSGCAT_E_ARG_TYPE;
    // The number of variable arguments is fixed at each call site, so each count has its own call;
    // any count above four is passed as five arguments.
    switch (count) {
        case 0:
            rc = msgcat_format(t, id, 0, &built, 0);
            break;
        case 1:
            rc = msgcat_format(t, id, 1, &built, 0, MSGARG_WIDE, a[0]);
            break;
        case 2:
            rc = msgcat_format(t, id, 2, &built, 0, MSGARG_WIDE, a[0], MSGARG_WIDE, a[1]);
            break;
        case 3:
            rc = msgcat_format(t, id, 3, &built, 0, MSGARG_WIDE, a[0], MSGARG_WIDE, a[1],
                               MSGARG_WIDE, a[2]);
            break;
        case 4:
            rc = msgcat_format(t, id, 4, &built, 0, MSGARG_WIDE, a[0], MSGARG_WIDE, a[1],
                               MSGARG_WIDE, a[2], MSGARG_WIDE, a[3]);
            break;
        default:
            rc = msgcat_format(t, id, 5, &built, 0, MSGARG_WIDE, a[0], MSGARG_WIDE, a[1],
                               MSGARG_WIDE, a[2], MSGARG_WIDE, a[3], MSGARG_WIDE, a[4]);
            break;
    }
    HeapPtr<char16_t> holder(built);
    // Every non-zero status, a count mismatch included, becomes MSGCAT_E_NO_MESSAGE. The built
    // text is freed by holder either way; on success out receives a copy.
    if (rc != 0) return MSGCAT_E_NO_MESSAGE;
    return enc_wide_dup(out, built);
}

void msgcat_get(const MessageCatalogue *catalogue, DynString *out, int32_t id,
                const char16_t *const *args) {
    // *out must already hold a string. The text is built in a fresh string and swapped in only on
    // success, so any failure leaves *out as it was.
    if (out == nullptr || *out == nullptr) return;
    char16_t *wide = nullptr;
    if (msgcat_get_wide(catalogue, &wide, id, args) != 0) return;
    DynString text = dstr_empty_block;
    if (dstr_assign_wide(&text, wide) == 0) {
        dstr_release(out);
        *out = text;
    } else {
        dstr_release(&text);
    }
    mem_free(wide);
}
