// A stand-in scan engine: answers the merge and close operations, records
// every call (and its loading and unloading) in the file named by
// DVX_FAKE_ENGINE_LOG, and fails on request through DVX_FAKE_ENGINE_FAIL:
// "merge=N", "close=N" (results) and "nohandle" (no engine handle), comma
// separated. It reads the parameter block by offset, independently of the
// bridge's own declaration. It keeps clear of anything that would make the
// loader refuse to unload it (no unique symbols), so tests can see unloading.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Opens the log afresh for each line in append mode, so lines from loading, calls and unloading
// pile up in order across loads; with no DVX_FAKE_ENGINE_LOG, or when the open fails, the line is
// dropped.
void record(const std::string &line) {
    const char *path = std::getenv("DVX_FAKE_ENGINE_LOG");
    if (path == nullptr || *path == 0) return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
}

// The requested result of an operation ("merge" or "close"), else 0.
int32_t requested(const char *what) {
    // Matches "what=" anywhere in the list: with "nohandle,merge=5", requested("merge") finds
    // "merge=" and returns 5. A missing key gives 0, and so does a value with no digits
    // ("merge=x").
    const char *wanted = std::getenv("DVX_FAKE_ENGINE_FAIL");
    if (wanted == nullptr) return 0;
    std::string key = std::string(what) + "=";
    const char *at = std::strstr(wanted, key.c_str());
    if (at == nullptr) return 0;
    return static_cast<int32_t>(std::strtol(at + key.size(), nullptr, 10));
}

// A plain substring test, so the flag counts wherever it appears in the list.
bool flag(const char *what) {
    const char *wanted = std::getenv("DVX_FAKE_ENGINE_FAIL");
    return wanted != nullptr && std::strstr(wanted, what) != nullptr;
}

// Reads little-endian whatever the host's byte order: bytes 01 02 00 00 give 0x0201, which is 513.
uint32_t u32_at(const unsigned char *block, size_t offset) {
    return static_cast<uint32_t>(block[offset]) | static_cast<uint32_t>(block[offset + 1]) << 8 |
           static_cast<uint32_t>(block[offset + 2]) << 16 |
           static_cast<uint32_t>(block[offset + 3]) << 24;
}

// Copies the pointer's bytes out, so an unaligned offset is never dereferenced as a pointer.
const char16_t *pointer_at(const unsigned char *block, size_t offset) {
    const char16_t *p = nullptr;
    std::memcpy(&p, block + offset, sizeof p);
    return p;
}

// Encodes one code point as UTF-8 in 1 to 4 bytes; for example 0xE9 gives C3 A9.
void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Joins a high surrogate with the low surrogate after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600. A surrogate without its partner is encoded on its own as three bytes.
std::string utf8(const char16_t *text) {
    if (text == nullptr) return "(null)";
    std::string out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        put_utf8(out, c);
    }
    return out;
}

// Byte ranges of the block that the log reports as named fields; the fields at 0x40, 0x48 and 0x58
// are 8-byte pointers.
bool named_offset(size_t i) {
    static const size_t fields[][2] = {{0x00, 4}, {0x04, 4}, {0x28, 4}, {0x40, 8},
                                       {0x48, 8}, {0x50, 4}, {0x58, 8}};
    for (const auto &f : fields)
        if (i >= f[0] && i < f[0] + f[1]) return true;
    return false;
}

// Reads the first 120 bytes, so the block must be at least that long. "zeros=ok" means every byte
// outside the named ranges was 0.
void record_block(const unsigned char *block) {
    bool zeros = true;
    for (size_t i = 0; i < 120; ++i)
        if (!named_offset(i) && block[i] != 0) zeros = false;
    char line[160];
    std::snprintf(line, sizeof line, "v00=%u v04=%u v28=%u v50=%u zeros=%s", u32_at(block, 0x00),
                  u32_at(block, 0x04), u32_at(block, 0x28), u32_at(block, 0x50),
                  zeros ? "ok" : "bad");
    record(line);
    record("engine_dir=" + utf8(pointer_at(block, 0x40)));
    record("settings=" + utf8(pointer_at(block, 0x48)));
    record("definition_dir=" + utf8(pointer_at(block, 0x58)));
}

// Only its address matters: it is the non-null handle that merge gives out.
int handle_token;

// Logs every call before acting on it. Operation 1 (merge) records the block and hands out a
// handle, unless "nohandle" is set; operation 6 (close) clears the handle. Any other operation
// returns -1.
int32_t proc(int32_t operation, void *block, intptr_t reserved, void **handle) {
    char line[160];
    std::snprintf(line, sizeof line, "call op=%d block=%s reserved=%lld handle=%s",
                  static_cast<int>(operation), block != nullptr ? "set" : "null",
                  static_cast<long long>(reserved),
                  handle == nullptr    ? "noaddress"
                  : *handle == nullptr ? "null"
                                       : "set");
    record(line);
    if (operation == 1) {
        if (block != nullptr) record_block(static_cast<const unsigned char *>(block));
        if (handle != nullptr && !flag("nohandle")) *handle = &handle_token;
        return requested("merge");
    }
    if (operation == 6) {
        if (handle != nullptr) *handle = nullptr;
        return requested("close");
    }
    return -1;
}

// Runs when the library is loaded, so the log shows each load, even one that is never followed by
// a call.
__attribute__((constructor)) void on_load() {
    record("load");
}

// Runs when the library is unloaded, letting tests see that the loader really released it.
__attribute__((destructor)) void on_unload() {
    record("unload");
}

}  // namespace

#ifdef FAKE_ENGINE_NO_ENTRY
// With FAKE_ENGINE_NO_ENTRY defined, no tbe_proc symbol exists, so looking up the entry point by
// that name fails.
extern "C" __attribute__((visibility("default"))) int32_t tbe_proc_missing(int32_t operation,
                                                                           void *block,
                                                                           intptr_t reserved,
                                                                           void **handle) {
    return proc(operation, block, reserved, handle);
}
#else
// extern "C" with default visibility exports the entry point under the plain, unmangled name
// tbe_proc.
extern "C" __attribute__((visibility("default"))) int32_t tbe_proc(int32_t operation, void *block,
                                                                   intptr_t reserved,
                                                                   void **handle) {
    return proc(operation, block, reserved, handle);
}
#endif
