// DynString searching, extracting, editing, trimming, parsing and tokenizing.
#include <cerrno>
#include <exception>
#include <cstring>
#include <string>
#include <string_view>

#include <apr_strings.h>

#include "foundation/dstring.h"
#include "foundation/dstring_int.h"

namespace {

// A view over the text by its stored length, so bytes after an embedded NUL are seen and no
// terminator is read.
std::string_view view(DynString s) {
    return {dstr_text(s), s->length};
}

// An empty set contains nothing; memchr scans exactly set_len bytes, so a set given by length may
// itself hold a NUL byte.
bool in_set(const char *set, size_t set_len, char c) {
    return set_len != 0 && std::memchr(set, c, set_len) != nullptr;
}

// Returns the first index from start whose membership in the set equals member; with member false
// that is the first byte outside the set. A start at or past the length skips the loop and gives
// DSTR_NPOS.
size_t first_in_set(DynString s, const char *set, size_t set_len, size_t start, bool member) {
    const char *t = dstr_text(s);
    for (size_t i = start; i < s->length; ++i)
        if (in_set(set, set_len, t[i]) == member) return i;
    return DSTR_NPOS;
}

// Scans from start down to index 0 inclusive; counting i from start + 1 with i-- > 0 tests index 0
// without unsigned wrap (start 2 tests 2, 1, 0). Callers must pass start below the length.
size_t last_in_set(DynString s, const char *set, size_t set_len, size_t start, bool member) {
    const char *t = dstr_text(s);
    for (size_t i = start + 1; i-- > 0;)
        if (in_set(set, set_len, t[i]) == member) return i;
    return DSTR_NPOS;
}

// Puts a freshly built text of head + middle + tail into *s in place of its block.
bool rebuild(DynString *s, size_t head, const void *middle, size_t middle_len, size_t tail_from) {
    // Keeps bytes [0, head) and [tail_from, length) around middle. Example: length 10, head 3, two
    // middle bytes, tail_from 5 gives tail 5 and n 10. A zero total releases *s instead; a failed
    // allocation returns false with *s still holding the old text.
    DynString old = *s;
    size_t tail = old->length - tail_from;
    size_t n = head + middle_len + tail;
    if (n == 0) {
        dstr_release(s);
        return true;
    }
    DynString fresh = dstr_empty_block;
    if (!dstr_block_alloc(&fresh, n)) return false;
    char *t = dstr_text(fresh);
    std::memcpy(t, dstr_text(old), head);
    if (middle_len) std::memcpy(t + head, middle, middle_len);
    std::memcpy(t + head + middle_len, dstr_text(old) + tail_from, tail);
    // The old block is released only after both copies have read it, which is what lets middle
    // point into the string's own text.
    dstr_block_release(old);
    *s = fresh;
    return true;
}

}  // namespace

// Forward searches.

size_t dstr_find_bytes(DynString s, size_t start, const void *bytes, size_t count) {
    // A null or empty needle, a start at or past the end, or a needle longer than the text all
    // give DSTR_NPOS before any search.
    if (s == nullptr || bytes == nullptr || count == 0) return DSTR_NPOS;
    if (start >= s->length || count > s->length) return DSTR_NPOS;
    size_t pos = view(s).find(std::string_view(static_cast<const char *>(bytes), count), start);
    // std::string_view's npos is mapped to DSTR_NPOS so callers compare against one value only.
    return pos == std::string_view::npos ? DSTR_NPOS : pos;
}

size_t dstr_find(DynString s, size_t start, DynString needle) {
    if (needle == nullptr) return DSTR_NPOS;
    return dstr_find_bytes(s, start, dstr_text(needle), needle->length);
}

size_t dstr_find_cstr(DynString s, size_t start, const char *needle) {
    if (needle == nullptr) return DSTR_NPOS;
    return dstr_find_bytes(s, start, needle, std::strlen(needle));
}

size_t dstr_find_char(DynString s, size_t start, char c) {
    if (s == nullptr || start >= s->length) return DSTR_NPOS;
    const char *t = dstr_text(s);
    const void *hit = std::memchr(t + start, c, s->length - start);
    return hit == nullptr ? DSTR_NPOS : static_cast<size_t>(static_cast<const char *>(hit) - t);
}

// Backward searches.

size_t dstr_rfind_char(DynString s, size_t start, char c) {
    // A start equal to the length is moved back to the last byte, while a larger one fails; an
    // empty string has no byte to find.
    if (s == nullptr || s->length == 0 || start > s->length) return DSTR_NPOS;
    if (start == s->length) start = s->length - 1;
    return last_in_set(s, &c, 1, start, true);
}

size_t dstr_rfind_cstr(DynString s, size_t start, const char *needle) {
    if (s == nullptr || needle == nullptr) return DSTR_NPOS;
    size_t n = std::strlen(needle);
    if (n == 0 || n > s->length || start >= s->length) return DSTR_NPOS;
    // No match can begin after length - n, so start is clamped there. Example: length 10, needle
    // "ab", start 9 gives first 8 and tests 8 down to 0. Unlike dstr_rfind_char, a start equal to
    // the length fails here.
    size_t first = start < s->length - n ? start : s->length - n;
    const char *t = dstr_text(s);
    for (size_t i = first + 1; i-- > 0;)
        if (std::memcmp(t + i, needle, n) == 0) return i;
    return DSTR_NPOS;
}

// Searches by byte set.

size_t dstr_find_first_of(DynString s, DynString set, size_t start) {
    // An empty set gives DSTR_NPOS, as nothing can be a member.
    if (s == nullptr || set == nullptr || start >= s->length || set->length == 0) return DSTR_NPOS;
    return first_in_set(s, dstr_text(set), set->length, start, true);
}

size_t dstr_find_first_of_cstr(DynString s, const char *set, size_t start) {
    if (s == nullptr || set == nullptr || start >= s->length || set[0] == '\0') return DSTR_NPOS;
    return first_in_set(s, set, std::strlen(set), start, true);
}

// No empty-set check here: with an empty set every byte is outside it, so the result is start
// itself.
size_t dstr_find_first_not_of_cstr(DynString s, const char *set, size_t start) {
    if (s == nullptr || set == nullptr || start >= s->length) return DSTR_NPOS;
    return first_in_set(s, set, std::strlen(set), start, false);
}

size_t dstr_find_last_of(DynString s, DynString set, size_t start) {
    if (s == nullptr || set == nullptr || start >= s->length || set->length == 0) return DSTR_NPOS;
    return last_in_set(s, dstr_text(set), set->length, start, true);
}

// As with the forward form, an empty set makes start itself the answer.
size_t dstr_find_last_not_of_cstr(DynString s, const char *set, size_t start) {
    if (s == nullptr || set == nullptr || start >= s->length) return DSTR_NPOS;
    return last_in_set(s, set, std::strlen(set), start, false);
}

// Other readers.

size_t dstr_count_char(DynString s, char c) {
    // A null string gives DSTR_NPOS, not 0, so callers must tell that apart from a count.
    if (s == nullptr) return DSTR_NPOS;
    size_t n = 0;
    for (char b : view(s))
        if (b == c) ++n;
    return n;
}

// Copies the single byte at *cursor into a new string; the cursor moves on only when the result is
// not the empty block, so a failed copy leaves it on the same byte.
DynString dstr_take_char(DynString s, const char **cursor) {
    if (s == nullptr || s->length == 0 || cursor == nullptr || *cursor == nullptr ||
        **cursor == '\0')
        return dstr_empty_block;
    DynString one = dstr_new_bytes(*cursor, 1);
    if (one != dstr_empty_block) ++*cursor;
    return one;
}

DynString dstr_left(DynString s, size_t n) {
    if (s == nullptr || n == 0) return dstr_empty_block;
    // n is clamped to the length, so a large n copies the whole text; n zero or a null string
    // gives the empty block.
    return dstr_new_bytes(dstr_text(s), n < s->length ? n : s->length);
}

DynString dstr_right(DynString s, size_t n) {
    if (s == nullptr || n == 0 || s->length == 0) return dstr_empty_block;
    // k bytes from the end: length 5 with n 3 copies indices 2 to 4.
    size_t k = n < s->length ? n : s->length;
    return dstr_new_bytes(dstr_text(s) + s->length - k, k);
}

DynString dstr_mid(DynString s, size_t index, size_t count) {
    if (s == nullptr || index >= s->length) return dstr_empty_block;
    size_t rest = s->length - index;
    // count is clamped to the bytes after index, so DSTR_NPOS takes the rest; the tokenizer relies
    // on this.
    return dstr_new_bytes(dstr_text(s) + index, count < rest ? count : rest);
}

// Editing at a position.

bool dstr_erase(DynString *s, size_t index, size_t count) {
    // The index must lie inside the text; count is clamped to what follows it, so "abcdef" erased
    // at 2 for 10 leaves "ab". Zero count succeeds with no change.
    if (s == nullptr || *s == nullptr || index >= (*s)->length) return false;
    if (count == 0) return true;
    size_t rest = (*s)->length - index;
    size_t k = count < rest ? count : rest;
    return rebuild(s, index, nullptr, 0, index + k);
}

bool dstr_truncate(DynString *s, size_t index) {
    if (s == nullptr || *s == nullptr) return false;
    // An index at or past the end is a successful no-op; index 0 leaves no bytes, so rebuild
    // releases the string.
    if (index >= (*s)->length) return true;
    return rebuild(s, index, nullptr, 0, (*s)->length);
}

bool dstr_insert_range(DynString *s, size_t index, const void *bytes, size_t offset, size_t count,
                       size_t byte_count) {
    // Inserts before index, which must lie inside the text, so appending at the end fails. count
    // is clamped to byte_count - offset, and a zero result succeeds without change.
    if (s == nullptr || *s == nullptr || bytes == nullptr) return false;
    size_t len = (*s)->length;
    if (index >= len || offset >= byte_count) return false;
    if (count > byte_count - offset) count = byte_count - offset;
    if (count == 0) return true;
    if (len > SIZE_MAX - count) return false;
    const char *src = static_cast<const char *>(bytes) + offset;
    std::string own;  // the string's own text, read before the block moves
    // Bytes taken from the string's own text are copied first, because dstr_grow_for may move the
    // block they lie in.
    if (dstr_points_into(*s, src)) {
        try {
            own.assign(src, count);
        } catch (const std::exception &) {
            return false;
        }
        src = own.data();
    }
    if (!dstr_grow_for(s, len + count)) return false;
    char *t = dstr_text(*s);
    // The move includes the terminator: length 5, index 2, count 3 moves indices 2 to 5 up to 5 to
    // 8.
    std::memmove(t + index + count, t + index, len - index + 1);
    std::memcpy(t + index, src, count);
    (*s)->length = len + count;
    return true;
}

bool dstr_insert_char(DynString *s, size_t index, char c) {
    return dstr_insert_range(s, index, &c, 0, 1, 1);
}

bool dstr_insert_repeat(DynString *s, size_t index, char c, size_t n) {
    // Zero n fails here, whereas a zero count in dstr_insert_range succeeds.
    if (s == nullptr || *s == nullptr || n == 0 || index >= (*s)->length) return false;
    if ((*s)->length > SIZE_MAX - n) return false;
    std::string run;
    try {
        run.assign(n, c);
    } catch (const std::exception &) {
        return false;
    }
    return dstr_insert_range(s, index, run.data(), 0, n, n);
}

bool dstr_insert_cstr(DynString *s, size_t index, const char *text) {
    if (text == nullptr) return false;
    size_t n = std::strlen(text);
    return dstr_insert_range(s, index, text, 0, n, n);
}

bool dstr_replace_range(DynString *s, size_t index, size_t count, const void *bytes,
                        size_t byte_count) {
    // A null bytes pointer is accepted only with a zero byte_count, which makes the call a pure
    // removal.
    if (s == nullptr || *s == nullptr || (bytes == nullptr && byte_count != 0)) return false;
    size_t len = (*s)->length;
    if (len == 0 || index >= len) return false;
    if (count == 0) return true;
    size_t rest = len - index;
    size_t k = count < rest ? count : rest;
    // A replacement that would leave no text at all fails rather than releasing the string.
    if (len - k == 0 && byte_count == 0) return false;
    if (len - k > SIZE_MAX - byte_count) return false;
    // The old block stays alive until the new text is built, so bytes may lie in it.
    return rebuild(s, index, bytes, byte_count, index + k);
}

bool dstr_replace_range_cstr(DynString *s, size_t index, size_t count, const char *text) {
    if (text == nullptr) return false;
    return dstr_replace_range(s, index, count, text, std::strlen(text));
}

bool dstr_set_char(DynString *s, size_t index, char c) {
    if (s == nullptr || *s == nullptr || index >= (*s)->length) return false;
    // dstr_unshare comes before each in-place write in this file; when it fails the text is left
    // as it was and false is returned.
    if (!dstr_unshare(s)) return false;
    dstr_text(*s)[index] = c;
    return true;
}

// Changing every byte of a kind.

namespace {

template <typename F>
void map_bytes(DynString *s, F f) {
    // Empty, null and unshare failures all return silently; callers get no status.
    if (s == nullptr || *s == nullptr || (*s)->length == 0) return;
    if (!dstr_unshare(s)) return;
    char *t = dstr_text(*s);
    for (size_t i = 0; i < (*s)->length; ++i) t[i] = f(t[i]);
}

}  // namespace

void dstr_to_lower(DynString *s) {
    // ASCII letters only; 32 is the distance between the upper and lower case ranges, and bytes
    // from 0x80 up are left alone.
    map_bytes(s, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
}

void dstr_to_upper(DynString *s) {
    map_bytes(s, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
}

int64_t dstr_replace_controls(DynString *s, char c) {
    // A replacement below 32 is refused, since it would itself be a control byte. NUL is not
    // counted as a control, so embedded NULs stay.
    if (s == nullptr || *s == nullptr || static_cast<unsigned char>(c) < 32) return -1;
    auto is_control = [](char b) {
        auto u = static_cast<unsigned char>(b);
        return u >= 1 && u <= 31;
    };
    int64_t n = 0;
    for (char b : view(*s))
        if (is_control(b)) ++n;
    // Counting first means a string without controls is never unshared.
    if (n == 0) return 0;
    if (!dstr_unshare(s)) return -1;
    char *t = dstr_text(*s);
    for (size_t i = 0; i < (*s)->length; ++i)
        if (is_control(t[i])) t[i] = c;
    return n;
}

bool dstr_trim_right(DynString *s) {
    if (s == nullptr || *s == nullptr) return false;
    const char *t = dstr_text(*s);
    // strnlen stops at the first NUL, so trimming also cuts there: "ab\0cd " becomes "ab", length
    // 2.
    size_t n = strnlen(t, (*s)->length);
    while (n > 0 && dstr_is_space(t[n - 1])) --n;
    if (n == (*s)->length) return true;
    if (!dstr_unshare(s)) return false;
    dstr_text(*s)[n] = '\0';
    (*s)->length = n;
    return true;
}

bool dstr_trim_left(DynString *s) {
    if (s == nullptr || *s == nullptr) return false;
    const char *t = dstr_text(*s);
    size_t len = (*s)->length, k = 0;
    while (k < len && dstr_is_space(t[k])) ++k;
    if (k == 0) return true;
    if (!dstr_unshare(s)) return false;
    char *w = dstr_text(*s);
    // The move carries the terminator along with the remaining len - k bytes.
    std::memmove(w, w + k, len - k + 1);
    (*s)->length = len - k;
    return true;
}

// Occurrences.

int64_t dstr_replace_bytes(DynString *s, const void *old_bytes, size_t old_count,
                           const void *new_bytes, size_t new_count, int all) {
    if (s == nullptr || *s == nullptr) return -1;
    // An empty old or new pattern changes nothing and returns 0, so this cannot replace with empty
    // text; dstr_remove_bytes does that.
    if (old_count == 0 || new_count == 0) return 0;
    if (old_bytes == nullptr || new_bytes == nullptr) return -1;
    try {
        // Patterns may lie in the string's own block, which the rebuild frees.
        std::string from(static_cast<const char *>(old_bytes), old_count);
        std::string to(static_cast<const char *>(new_bytes), new_count);
        std::string_view text = view(*s);
        std::string out;
        int64_t n = 0;
        size_t pos = 0, done = 0;
        // Matches are taken left to right without overlap in the original text, so replaced text
        // is never searched again: "aaa" with "aa" to "b" gives "ba" and 1.
        while ((pos = text.find(from, pos)) != std::string_view::npos) {
            out.append(text.substr(done, pos - done)).append(to);
            pos += old_count;
            done = pos;
            ++n;
            if (!all) break;
        }
        if (n == 0) return 0;
        out.append(text.substr(done));
        DynString fresh = dstr_new_bytes(out.data(), out.size());
        // A failed allocation returns -1 with *s untouched; allocation exceptions from the
        // std::string work also give -1.
        if (fresh == dstr_empty_block) return -1;
        dstr_release(s);
        *s = fresh;
        return n;
    } catch (const std::exception &) {
        return -1;
    }
}

int64_t dstr_replace_str(DynString *s, DynString old_str, DynString new_str, int all) {
    if (old_str == nullptr || new_str == nullptr) return -1;
    return dstr_replace_bytes(s, dstr_text(old_str), old_str->length, dstr_text(new_str),
                              new_str->length, all);
}

int64_t dstr_replace_cstr(DynString *s, const char *old_text, const char *new_text, int all) {
    if (old_text == nullptr || new_text == nullptr) return -1;
    return dstr_replace_bytes(s, old_text, std::strlen(old_text), new_text, std::strlen(new_text),
                              all);
}

int64_t dstr_replace_char(DynString *s, char old_c, char new_c, int all) {
    if (s == nullptr || *s == nullptr) return -1;
    // Nothing is unshared when old_c does not occur; otherwise the scan starts at the first hit
    // and, without all, stops after it.
    size_t first = dstr_find_char(*s, 0, old_c);
    if (first == DSTR_NPOS) return 0;
    if (!dstr_unshare(s)) return -1;
    char *t = dstr_text(*s);
    int64_t n = 0;
    for (size_t i = first; i < (*s)->length; ++i) {
        if (t[i] != old_c) continue;
        t[i] = new_c;
        ++n;
        if (!all) break;
    }
    return n;
}

bool dstr_remove_bytes(DynString *s, const void *bytes, size_t count, int all) {
    if (s == nullptr || *s == nullptr || bytes == nullptr) return false;
    // An empty string or empty pattern fails, while a pattern that is not found succeeds.
    if ((*s)->length == 0 || count == 0) return false;
    std::string pattern;
    try {
        // The pattern is copied because dstr_erase frees the block that bytes may lie in.
        pattern.assign(static_cast<const char *>(bytes), count);
    } catch (const std::exception &) {
        return false;
    }
    size_t from = 0;
    for (;;) {
        size_t pos = dstr_find_bytes(*s, from, pattern.data(), count);
        if (pos == DSTR_NPOS) return true;
        if (!dstr_erase(s, pos, count)) return false;
        if (!all) return true;
        // A removal can join a new match only across the gap it closed.
        from = pos >= count - 1 ? pos - (count - 1) : 0;
    }
}

bool dstr_remove_str(DynString *s, DynString str, int all) {
    if (str == nullptr) return false;
    return dstr_remove_bytes(s, dstr_text(str), str->length, all);
}

bool dstr_remove_cstr(DynString *s, const char *text, int all) {
    if (text == nullptr) return false;
    return dstr_remove_bytes(s, text, std::strlen(text), all);
}

// Parsing.

int dstr_to_int64(DynString s, int64_t *value, size_t *end_index, int base) {
    if (s == nullptr || s->length == 0 || value == nullptr) return EINVAL;
    const char *t = dstr_text(s);
    char *end = nullptr;
    errno = 0;
    *value = apr_strtoi64(t, &end, base);
    int err = errno;
    // end is taken as the start of the text if the call left it null, so used is then 0.
    if (end == nullptr) end = const_cast<char *>(t);
    size_t used = static_cast<size_t>(end - t);
    // *end_index is written even when the status is an error; DSTR_NPOS means no byte was
    // consumed.
    if (end_index != nullptr) *end_index = used == 0 ? DSTR_NPOS : used;
    if (err != 0) return err;
    // Trailing whitespace is accepted; any other byte after the number gives EINVAL.
    for (size_t i = used; i < s->length; ++i)
        if (!dstr_is_space(t[i])) return EINVAL;
    return 0;
}

bool dstr_to_int(DynString s, int *value) {
    if (value == nullptr) return false;
    int64_t v = 0;
    int status = dstr_to_int64(s, &v, nullptr, 0);
    // *value is written even on failure, clamped to the int range: "3000000000" stores INT32_MAX
    // and returns false, and "12x" stores 12 and returns false.
    if (s == nullptr || s->length == 0) return false;
    // Out-of-range values fail rather than wrap: a port or length that
    // wrapped to a small number would be used as if it were valid.
    bool in_range = v >= INT32_MIN && v <= INT32_MAX;
    *value = static_cast<int>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
    return status == 0 && in_range;
}

// Tokenizer.

DynString dstr_next_token(DynString text, DynString delimiters, DynString *state) {
    // A non-empty text starts a new scan and drops the old state; an empty text continues from
    // *state. Example with ",": "a,,b" gives "a" and state ",,b", then an empty text gives "b",
    // then the empty block.
    if (text == nullptr || delimiters == nullptr || state == nullptr || *state == nullptr)
        return dstr_empty_block;
    DynString work;
    if (text->length != 0) {
        work = dstr_share(text);
        if (work == dstr_empty_block) work = dstr_copy(text);  // at the sharing limit
        dstr_release(state);
    } else {
        work = *state;  // take over the state's reference
        *state = dstr_empty_block;
    }
    // Nothing left to scan gives the empty block, and the state is left empty.
    if (work->length == 0) return dstr_empty_block;
    const char *set = dstr_text(delimiters);
    size_t set_len = delimiters->length;
    // Leading delimiters are skipped; a remainder made only of delimiters yields no token and no
    // new state.
    size_t begin = first_in_set(work, set, set_len, 0, false);
    DynString token = dstr_empty_block;
    if (begin != DSTR_NPOS) {
        size_t stop = first_in_set(work, set, set_len, begin, true);
        // The last token leaves no remainder, so *state is not set again here.
        if (stop == DSTR_NPOS) {
            token = dstr_mid(work, begin, DSTR_NPOS);
        } else {
            token = dstr_mid(work, begin, stop - begin);
            *state = dstr_mid(work, stop, DSTR_NPOS);
        }
    }
    // The token and any remainder are made by dstr_mid as new strings, so the working reference is
    // released here in every case.
    dstr_release(&work);
    return token;
}
