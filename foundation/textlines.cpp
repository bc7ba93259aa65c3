// The line reader of text files: byte-order marks, UTF-16 decoded as it is
// read (a character a read cuts in two waits for its other half), and lines
// split from the UTF-8 text with a bound on each.
#include "foundation/textlines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sys/codec.h"

namespace {

constexpr size_t kChunk = 4096;
constexpr char kReplacement[] = "\xEF\xBF\xBD";

class LineReader {
   public:
    LineReader(const TextLinesSpec &spec, TextLineFn fn, void *context)
        : spec_(spec), fn_(fn), context_(context), encoding_(spec.unmarked) {}

    int run(int fd, int *line_number) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunk]);
        if (!buffer) return ENOMEM;
        bool first = true;
        int status = 0;
        for (;;) {
            ssize_t n = read(fd, buffer.get(), kChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                status = errno;
                break;
            }
            const char *bytes = buffer.get();
            size_t length = static_cast<size_t>(n);
            if (first) {
                size_t mark = take_mark(bytes, length);
                bytes += mark;
                length -= mark;
                first = false;
            }
            const bool at_end = n == 0;
            if (!take_bytes(bytes, length, at_end) || (at_end && !finish())) {
                status = status_;
                break;
            }
            if (at_end) break;
        }
        if (line_number != nullptr) *line_number = status == EMSGSIZE ? number_ : last_;
        return status;
    }

   private:
    // The byte-order mark at the start of the file, if any: its length.
    size_t take_mark(const char *bytes, size_t n) {
        std::string_view head(bytes, n);
        if (head.starts_with("\xEF\xBB\xBF")) {
            encoding_ = TEXT_UTF8;
            return 3;
        }
        if (head.starts_with("\xFF\xFE")) {
            encoding_ = TEXT_UTF16LE;
            return 2;
        }
        if (head.starts_with("\xFE\xFF")) {
            encoding_ = TEXT_UTF16BE;
            return 2;
        }
        return 0;
    }

    bool take_bytes(const char *bytes, size_t n, bool at_end) {
        if (encoding_ == TEXT_UTF8) return take_text(bytes, n);
        std::string text;
        decode_utf16(bytes, n, at_end, &text);
        return take_text(text.data(), text.size());
    }

    // UTF-16 to UTF-8. An odd last byte, or a high surrogate whose low half
    // is still to come, waits for the next read; at the end each is U+FFFD.
    void decode_utf16(const char *bytes, size_t n, bool at_end, std::string *out) {
        std::string raw = held_;
        raw.append(bytes, n);
        held_.clear();
        size_t usable = raw.size() & ~static_cast<size_t>(1);
        std::u16string units(usable / 2, u'\0');
        const bool big = encoding_ == TEXT_UTF16BE;
        for (size_t i = 0; i < units.size(); ++i) {
            auto b0 = static_cast<unsigned char>(raw[2 * i]);
            auto b1 = static_cast<unsigned char>(raw[2 * i + 1]);
            units[i] =
                big ? static_cast<char16_t>(b0 << 8 | b1) : static_cast<char16_t>(b1 << 8 | b0);
        }
        if (!at_end && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
            units.pop_back();
            usable -= 2;
        }
        held_.assign(raw, usable, std::string::npos);
        size_t need = sys_utf16_to_utf8(units.data(), units.size(), nullptr, 0);
        out->assign(need + 1, '\0');
        sys_utf16_to_utf8(units.data(), units.size(), out->data(), need + 1);
        out->resize(need);
        if (at_end && !held_.empty()) {
            out->append(kReplacement);
            held_.clear();
        }
    }

    // Splits UTF-8 text into lines. Only the text since the last line feed
    // is kept, and a line over the bound is never kept whole.
    bool take_text(const char *text, size_t n) {
        size_t pos = 0;
        while (pos < n) {
            const void *found = std::memchr(text + pos, '\n', n - pos);
            const size_t end =
                found != nullptr ? static_cast<size_t>(static_cast<const char *>(found) - text) + 1
                                 : n;
            const size_t piece = end - pos;
            if (!skipping_) {
                // A line ended that is longer than the bound, or an unended
                // one that its line feed would take past it.
                const size_t length = pending_.size() + piece;
                if (length > spec_.max_line || (found == nullptr && length >= spec_.max_line)) {
                    if (spec_.overlong == TEXT_OVERLONG_FAILS) {
                        status_ = EMSGSIZE;
                        return false;
                    }
                    skipping_ = true;
                    pending_.clear();
                    pending_.shrink_to_fit();
                } else {
                    pending_.append(text + pos, piece);
                }
            }
            if (found != nullptr && !end_line()) return false;
            pos = end;
        }
        return true;
    }

    bool end_line() {
        const bool handed = !skipping_;
        skipping_ = false;
        if (handed && !fn_(context_, pending_, number_)) {
            status_ = ECANCELED;
            return false;
        }
        if (handed) last_ = number_;
        pending_.clear();
        ++number_;
        return true;
    }

    bool finish() {
        if (skipping_ || pending_.empty() || !spec_.unended_last_line) return true;
        return end_line();
    }

    const TextLinesSpec spec_;
    TextLineFn fn_;
    void *context_;
    TextEncoding encoding_;
    std::string held_;     // UTF-16 bytes that wait for the rest of their character
    std::string pending_;  // the current line's text so far
    bool skipping_ = false;
    int number_ = 1;  // the current line's
    int last_ = 0;    // the last one handed on
    int status_ = 0;
};

}  // namespace

int text_read_lines(int fd, const TextLinesSpec *spec, TextLineFn fn, void *context,
                    int *line_number) {
    if (line_number != nullptr) *line_number = 0;
    if (fd < 0 || spec == nullptr || fn == nullptr) return EINVAL;
    // The lines are bounded, the whole file is not read at once: a failed
    // allocation is a rare failure of the read, never the end of the run.
    try {
        LineReader reader(*spec, fn, context);
        return reader.run(fd, line_number);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}
