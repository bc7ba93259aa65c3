// Text conversions at the system boundary and the loop that writes converted text.
#include "foundation/encoding.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>

#include <apr_portable.h>
#include <apr_time.h>

#include "foundation/encoding_int.h"
#include "foundation/status.h"
#include "sys/codec.h"
#include "sys/console.h"

namespace {

// Default writer, installed at start and restored when enc_set_write_fn is given NULL.
apr_status_t default_write(apr_file_t *file, const void *buffer, apr_size_t *nbytes) {
    return apr_file_write(file, buffer, nbytes);
}

// Atomics let the setters run while other threads write. enc_write_all loads each value once, so a
// change applies from the next call.
std::atomic<EncWriteFn> g_write_fn{default_write};
std::atomic<int> g_max_stalls{ENC_WRITE_MAX_STALLS};
std::atomic<int> g_stall_wait_ms{ENC_WRITE_STALL_WAIT_MS};

// Deleter that pairs MemHolder with mem_free, so conversion buffers are freed on every return
// path.
struct MemFree {
    void operator()(void *p) const { mem_free(p); }
};
template <typename T>
using MemHolder = std::unique_ptr<T, MemFree>;

// Zero-filled room for count elements of size bytes; NULL on overflow or
// when the heap has no room.
void *alloc_zeroed(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void *p = mem_alloc(count * size);
    if (p != nullptr) std::memset(p, 0, count * size);
    return p;
}

// Waits until the file may take data again, at most wait_ms.
void wait_for_room(apr_file_t *file, int wait_ms, bool accepted_nothing) {
    // With a descriptor it polls for writability for up to wait_ms. If the file is ready although
    // the write reported success and took nothing, it sleeps 1 ms (apr_sleep counts microseconds).
    // Without a descriptor it just sleeps wait_ms; 50 ms becomes 50000 microseconds.
    apr_os_file_t fd = -1;
    if (apr_os_file_get(&fd, file) == APR_SUCCESS && fd >= 0) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, wait_ms) > 0 && accepted_nothing) {
            // Reported ready yet nothing was taken: do not turn this into a busy loop.
            apr_sleep(1000);
        }
        return;
    }
    apr_sleep(static_cast<apr_interval_time_t>(wait_ms) * 1000);
}

// UTF-8 bytes to a new zero-filled UTF-16 buffer with its terminator.
int utf8_to_wide(char16_t **out, const char *text, size_t len, size_t *units_out,
                 int alloc_failure) {
    // The first call only measures, in UTF-16 units without the terminator. The buffer gets one
    // more zeroed unit, and the check keeps (units + 1) * 2 within size_t.
    size_t units = sys_utf8_to_utf16(text, len, nullptr, 0);
    if (units >= SIZE_MAX / sizeof(char16_t) - 1) return FND_ERR_CONVERSION;
    auto *wide = static_cast<char16_t *>(alloc_zeroed(units + 1, sizeof(char16_t)));
    // alloc_failure lets each caller choose the status: ENOMEM for the public conversions,
    // FND_ERR_CONVERSION for enc_write_codepage.
    if (wide == nullptr) return alloc_failure;
    sys_utf8_to_utf16(text, len, wide, units + 1);
    *out = wide;
    if (units_out != nullptr) *units_out = units;
    return 0;
}

}  // namespace

void *mem_alloc(size_t size) {
    return std::malloc(size);
}

void mem_free(void *block) {
    std::free(block);
}

EncWriteFn enc_set_write_fn(EncWriteFn fn) {
    // NULL restores the default writer; the previous one is returned so a caller can put it back.
    return g_write_fn.exchange(fn != nullptr ? fn : default_write);
}

void enc_set_write_stall_limit(int max_stalls, int wait_ms) {
    // Zero or negative values select the compiled defaults.
    g_max_stalls.store(max_stalls > 0 ? max_stalls : ENC_WRITE_MAX_STALLS);
    g_stall_wait_ms.store(wait_ms > 0 ? wait_ms : ENC_WRITE_STALL_WAIT_MS);
}

int enc_write_all(apr_file_t *file, const void *bytes, size_t n) {
    // A NULL file fails even for zero bytes. Zero bytes succeed with a NULL buffer because the
    // length is tested first.
    if (file == nullptr) return EINVAL;
    if (n == 0) return 0;
    if (bytes == nullptr) return EINVAL;
    const EncWriteFn write_fn = g_write_fn.load();
    const int max_stalls = g_max_stalls.load();
    const int wait_ms = g_stall_wait_ms.load();
    const char *p = static_cast<const char *>(bytes);
    size_t done = 0;
    int stalls = 0;
    while (done < n) {
        apr_size_t chunk = n - done;
        apr_status_t rv = write_fn(file, p + done, &chunk);
        // A writer reporting more than it was asked is clamped, so done never passes n and n -
        // done cannot wrap.
        if (chunk > n - done) chunk = n - done;
        // Any progress resets stalls, so the limit counts consecutive attempts that wrote nothing.
        if (chunk > 0) {
            done += chunk;
            stalls = 0;
        }
        // Bytes already written are counted before an error returns; EAGAIN and EINTR are retried.
        if (rv != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(rv) && !APR_STATUS_IS_EINTR(rv)) return rv;
        if (chunk > 0) continue;
        // No progress: a full non-blocking pipe, an interrupted call, or a file
        // that takes nothing without saying why. None of them may hang the program.
        if (++stalls > max_stalls) return rv != APR_SUCCESS ? rv : APR_FROM_OS_ERROR(EIO);
        // An interrupted call is retried at once without waiting.
        if (!APR_STATUS_IS_EINTR(rv)) wait_for_room(file, wait_ms, rv == APR_SUCCESS);
    }
    return 0;
}

int enc_utf8_to_wide(char16_t **out, const char *text) {
    // *out is cleared first, so every failure leaves it NULL.
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (text == nullptr) return EINVAL;
    return utf8_to_wide(out, text, std::strlen(text), nullptr, ENOMEM);
}

int enc_str_to_wide(char16_t **out, DynString text) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (text == nullptr) return EINVAL;
    return utf8_to_wide(out, dstr_cstr(text), dstr_length(text), nullptr, ENOMEM);
}

int dstr_assign_wide(DynString *target, const char16_t *text) {
    if (target == nullptr || *target == nullptr || text == nullptr) return EINVAL;
    // Released before converting, so every failure below returns with *target released.
    dstr_release(target);
    size_t units = sys_u16len(text);
    size_t n = sys_utf16_to_utf8(text, units, nullptr, 0);
    // Nothing to convert returns success with *target as released.
    if (n == 0) return 0;
    MemHolder<char> buf(static_cast<char *>(alloc_zeroed(n + 1, 1)));
    if (!buf) return ENOMEM;
    sys_utf16_to_utf8(text, units, buf.get(), n + 1);
    // A failed append releases the partial string again before reporting ENOMEM.
    if (!dstr_append_bytes(target, buf.get(), n)) {
        dstr_release(target);
        return ENOMEM;
    }
    return 0;
}

int enc_codepage_to_utf8(char **out, const char *text, unsigned codepage) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (text == nullptr) return FND_ERR_CONVERSION;
    codepage = sys_codepage_resolve(codepage);
    if (!sys_codepage_is_valid(codepage)) return FND_ERR_CONVERSION;
    size_t len = std::strlen(text);
    // Code-page text reaches UTF-8 through UTF-16. Each step measures with a NULL buffer, then
    // fills a zeroed one that has room for a terminator.
    size_t units = sys_codepage_to_utf16(codepage, text, len, nullptr, 0);
    if (units == SYS_CODEPAGE_FAILED || units >= SIZE_MAX / sizeof(char16_t) - 1) {
        return FND_ERR_CONVERSION;
    }
    MemHolder<char16_t> wide(static_cast<char16_t *>(alloc_zeroed(units + 1, sizeof(char16_t))));
    // A failed allocation here reports FND_ERR_CONVERSION, while the final buffer's failure
    // reports ENOMEM.
    if (!wide) return FND_ERR_CONVERSION;
    if (sys_codepage_to_utf16(codepage, text, len, wide.get(), units + 1) == SYS_CODEPAGE_FAILED) {
        return FND_ERR_CONVERSION;
    }
    size_t n = sys_utf16_to_utf8(wide.get(), sys_u16len(wide.get()), nullptr, 0);
    if (n == SIZE_MAX) return FND_ERR_CONVERSION;
    char *utf8 = static_cast<char *>(alloc_zeroed(n + 1, 1));
    if (utf8 == nullptr) return ENOMEM;
    sys_utf16_to_utf8(wide.get(), sys_u16len(wide.get()), utf8, n + 1);
    *out = utf8;
    return 0;
}

int enc_write_codepage(apr_file_t *file, DynString text, unsigned codepage) {
    // A NULL text is tested before a NULL file, so passing both as NULL gives FND_ERR_CONVERSION.
    if (text == nullptr) return FND_ERR_CONVERSION;
    if (file == nullptr) return EINVAL;
    size_t len = dstr_length(text);
    if (len == 0) return 0;
    codepage = sys_codepage_resolve(codepage);
    // UTF-8 output needs no conversion; the stored bytes are written as they are.
    if (codepage == CP_UTF8) return enc_write_all(file, dstr_cstr(text), len);
    if (!sys_codepage_is_valid(codepage)) return FND_ERR_CONVERSION;
    char16_t *raw = nullptr;
    size_t units = 0;
    int rv = utf8_to_wide(&raw, dstr_cstr(text), len, &units, FND_ERR_CONVERSION);
    if (rv != 0) return rv;
    MemHolder<char16_t> wide(raw);
    size_t n = sys_utf16_to_codepage(codepage, wide.get(), units, nullptr, 0);
    // Either failure marker from the measuring call stops the write before anything is allocated
    // or written.
    if (n == SYS_CODEPAGE_FAILED || n == SIZE_MAX) return FND_ERR_CONVERSION;
    MemHolder<char> bytes(static_cast<char *>(alloc_zeroed(n + 1, 1)));
    if (!bytes) return ENOMEM;
    if (sys_utf16_to_codepage(codepage, wide.get(), units, bytes.get(), n + 1) ==
        SYS_CODEPAGE_FAILED) {
        return FND_ERR_CONVERSION;
    }
    // Only n bytes go out; the zeroed terminator slot is not written.
    return enc_write_all(file, bytes.get(), n);
}

int enc_write_oem(apr_file_t *file, DynString text) {
    return enc_write_codepage(file, text, sys_get_oemcp());
}

int enc_write_ansi(apr_file_t *file, DynString text) {
    return enc_write_codepage(file, text, sys_get_acp());
}

int enc_write_utf16_body(apr_file_t *file, DynString text) {
    if (text == nullptr) return FND_ERR_CONVERSION;
    if (file == nullptr) return EINVAL;
    size_t len = dstr_length(text);
    if (len == 0) return 0;
    char16_t *raw = nullptr;
    size_t units = 0;
    int rv = utf8_to_wide(&raw, dstr_cstr(text), len, &units, ENOMEM);
    if (rv != 0) return rv;
    MemHolder<char16_t> wide(raw);
    // Little-endian whatever the host, as the files are read elsewhere.
    MemHolder<unsigned char> bytes(static_cast<unsigned char *>(alloc_zeroed(units, 2)));
    if (!bytes) return ENOMEM;
    // Each unit becomes its low byte, then its high byte: U+00E9 gives e9 00, and U+20AC gives ac
    // 20.
    for (size_t i = 0; i < units; ++i) {
        bytes.get()[2 * i] = static_cast<unsigned char>(wide.get()[i] & 0xFF);
        bytes.get()[2 * i + 1] = static_cast<unsigned char>(wide.get()[i] >> 8);
    }
    return enc_write_all(file, bytes.get(), units * 2);
}

int enc_write_utf16(apr_file_t *file, DynString text) {
    return enc_write_utf16_body(file, text);
}

int enc_console_window_size(int *columns, int *rows) {
    int width = 0, height = 0;
    int rv = sys_console_window_size(sys_std_handle(SYS_STD_OUTPUT), &width, &height);
    if (rv != 0) return rv;
    // Callers count from the first to the last cell, as the window
    // rectangle's coordinates do.
    int right = width - 1, bottom = height - 1;
    // Only a requested dimension is range-checked, and both checks come before the stores, so
    // nothing is stored on failure. A width of 80 and a height of 25 give columns 79 and rows 24;
    // a width of 1 gives ERANGE when columns is asked for.
    if ((rows != nullptr && bottom <= 0) || (columns != nullptr && right <= 0)) return ERANGE;
    if (rows != nullptr) *rows = bottom;
    if (columns != nullptr) *columns = right;
    return 0;
}

namespace {

// Characters that reorder the text around them or break its line on a
// terminal without being a line end.
bool reorders_or_breaks(char32_t c) {
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
           c == 0x2029;
}

}  // namespace

void enc_append_shown(std::string *out, const char *text, size_t n, unsigned flags) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool controls = (flags & ENC_SHOW_CONTROLS) != 0;
    // Writes the low eight bits as two lowercase hex digits. It serves both raw bytes and C1 code
    // points, which fit in eight bits.
    auto escape = [out](uint32_t c) {
        out->append("\\x");
        out->push_back(kHex[(c >> 4) & 0xf]);
        out->push_back(kHex[c & 0xf]);
    };
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        // One-byte ASCII: only C0 controls other than tab, and DEL, are escaped, and only with
        // ENC_SHOW_CONTROLS.
        if (c < 0x80) {
            if (controls && ((c < 0x20 && c != '\t') || c == 0x7f))
                escape(c);
            else
                out->push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Every byte of a sequence that is not text is shown as itself.
        size_t start = i;
        bool valid = false;
        // The loop relies on sys_utf8_decode moving i past the bytes it consumed, whether valid or
        // not; invalid bytes are then escaped one by one.
        char32_t code = sys_utf8_decode(text, n, &i, &valid);
        if (!valid) {
            for (size_t k = start; k < i; ++k) escape(p[k]);
        } else if (controls && code >= 0x80 && code <= 0x9f) {
            // A C1 character is escaped by its code point, not its two UTF-8 bytes: U+0085 becomes
            // \x85.
            escape(code);
        } else if (controls && reorders_or_breaks(code)) {
            out->append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out->push_back(kHex[(code >> shift) & 0xf]);
        } else {
            // Every other valid character is copied as its original bytes.
            out->append(text + start, i - start);
        }
    }
}
