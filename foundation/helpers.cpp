// Text helpers over DynString and the glue to UTF-16 strings and string arrays.
#include "foundation/helpers.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundation/encoding.h"
#include "foundation/helpers_int.h"
#include "foundation/paths_int.h"

// An empty suffix gives false rather than matching every text, as does an empty or NULL s.
bool dstr_ends_with_cstr(DynString s, const char *suffix) {
    if (s == nullptr || suffix == nullptr || *suffix == '\0' || dstr_is_empty(s)) return false;
    return dstr_view(s).ends_with(std::string_view(suffix));
}

// An empty text stays empty even when present is set. For example, "path" with c '/' and present
// set becomes "/path", and "/path" with present cleared becomes "path".
void dstr_set_leading_char(DynString *s, char c, bool present) {
    if (s == nullptr || dstr_is_empty(*s)) return;
    bool first = dstr_char_at(*s, 0) == c;
    if (present && !first) {
        dstr_insert_char(s, 0, c);
    } else if (!present && first) {
        dstr_assign_view(s, dstr_view(*s).substr(1));
    }
}

// Only one trailing c is added or removed. For example, "dir//" with '/' and present cleared
// becomes "dir/".
void dstr_set_trailing_char(DynString *s, char c, bool present) {
    if (s == nullptr || dstr_is_empty(*s)) return;
    std::string_view v = dstr_view(*s);
    bool last = v.back() == c;
    if (present && !last) {
        dstr_append_bytes(s, &c, 1);
    } else if (!present && last) {
        dstr_assign_view(s, v.substr(0, v.size() - 1));
    }
}

// Any mode other than 0, 1 or 2 keeps both ends, so the text is left as it is. For example, " ab "
// with set " " and mode 0 becomes "ab ".
void dstr_trim_chars(DynString *s, const char *set, int mode) {
    if (s == nullptr || set == nullptr || *set == '\0' || dstr_is_empty(*s)) return;
    std::string_view v = dstr_view(*s);
    size_t first = v.find_first_not_of(set);
    if (first == std::string_view::npos) return;  // only set bytes: left as it is
    size_t last = v.find_last_not_of(set);
    size_t from = (mode == 0 || mode == 2) ? first : 0;
    size_t to = (mode == 1 || mode == 2) ? last + 1 : v.size();
    // Nothing to cut, so the text is not reassigned.
    if (from == 0 && to == v.size()) return;
    dstr_assign_view(s, v.substr(from, to - from));
}

// The state keeps the remaining text with its leading delimiter, which the next call skips. For
// example, "a,,b" with "," gives "a" and leaves ",,b" in state. The next call gives "b" and
// releases state, because no delimiter follows.
DynString dstr_next_token_cstr(DynString input, const char *delimiters, DynString *state) {
    if (delimiters == nullptr || state == nullptr || *state == nullptr) return dstr_empty_block;
    if (!dstr_is_empty(input)) dstr_assign_share(state, input);
    std::string_view v = dstr_view(*state);
    size_t start = v.find_first_not_of(delimiters);
    if (start == std::string_view::npos) return dstr_empty_block;
    size_t end = v.find_first_of(delimiters, start);
    DynString token = dstr_empty_block;
    if (end == std::string_view::npos) {
        dstr_assign_view(&token, v.substr(start));
        dstr_release(state);
    } else {
        dstr_assign_view(&token, v.substr(start, end - start));
        dstr_assign_view(state, v.substr(end));
    }
    return token;
}

namespace {

// An empty token releases the caller's slot instead of sharing an empty string into it.
void store_token(DynString *out, DynString token) {
    if (out == nullptr || *out == nullptr) return;
    dstr_assign_share(out, token);
    if (dstr_is_empty(token)) dstr_release(out);
}

}  // namespace

void dstr_split_two(DynString text, DynString *first, DynString *second, const char *delimiters) {
    DynString state = dstr_empty_block;
    DynString a = dstr_next_token_cstr(text, delimiters, &state);
    // The second token is only looked for when a first one exists.
    DynString b = dstr_is_empty(a) ? dstr_empty_block
                                   : dstr_next_token_cstr(dstr_empty_block, delimiters, &state);
    store_token(first, a);
    store_token(second, b);
    dstr_release(&a);
    dstr_release(&b);
    dstr_release(&state);
}

// The value is the part of the second token after its first '='. For example,
// "text/plain;charset=utf-8" gives "text/plain" and "utf-8". Without '=', the whole second token
// is stored. The result is 0 in every case.
int dstr_split_semicolon_kv(DynString text, DynString *first, DynString *value) {
    DynString a = dstr_empty_block, b = dstr_empty_block;
    dstr_split_two(text, &a, &b, ";");
    std::string_view bv = dstr_view(b);
    size_t eq = bv.find('=');
    if (eq != std::string_view::npos) dstr_assign_view(&b, bv.substr(eq + 1));
    store_token(first, a);
    store_token(value, b);
    dstr_release(&a);
    dstr_release(&b);
    return 0;
}

int dstr_before(DynString *out, DynString text, const char *marker) {
    if (out == nullptr || *out == nullptr || marker == nullptr || *marker == '\0')
        return HELPERS_E_INVALID;
    std::string_view v = dstr_view(text);
    size_t pos = v.find(marker);
    // A marker at position 0 would leave an empty result, so it is refused like an absent marker.
    if (pos == std::string_view::npos || pos == 0) return HELPERS_E_INVALID;
    return dstr_assign_view(out, v.substr(0, pos)) ? 0 : HELPERS_E_NOMEM;
}

int dstr_after(DynString *out, DynString text, const char *marker) {
    if (out == nullptr || *out == nullptr || marker == nullptr || *marker == '\0')
        return HELPERS_E_INVALID;
    std::string_view v = dstr_view(text);
    size_t pos = v.find(marker);
    if (pos == std::string_view::npos) return HELPERS_E_INVALID;
    // The whole marker is skipped, not just its first byte. For example, "key: val" with marker ":
    // " gives "val". "key: " is refused because nothing follows.
    std::string_view rest = v.substr(pos + std::strlen(marker));
    if (rest.empty()) return HELPERS_E_INVALID;
    return dstr_assign_view(out, rest) ? 0 : HELPERS_E_NOMEM;
}

void dstr_cut_at_last_char(DynString *s, char c) {
    if (s == nullptr) return;
    std::string_view v = dstr_view(*s);
    size_t pos = v.rfind(c);
    if (pos != std::string_view::npos) dstr_assign_view(s, v.substr(0, pos));
}

// A character found only at position 0 is kept, so "/dir" with '/' stays as it is while "/a/b"
// becomes "/a".
void dstr_cut_at_last_char_unless_first(DynString *s, char c) {
    if (s == nullptr) return;
    std::string_view v = dstr_view(*s);
    size_t pos = v.rfind(c);
    if (pos != std::string_view::npos && pos != 0) dstr_assign_view(s, v.substr(0, pos));
}

// The slot is always released first. When the text is empty or conversion fails, it stays NULL,
// and the result is 0 either way.
int enc_wide_assign(char16_t **slot, DynString text) {
    if (slot == nullptr) return 0;
    enc_wide_release(slot);
    if (!dstr_is_empty(text)) {
        char16_t *wide = nullptr;
        if (enc_str_to_wide(&wide, text) == 0) *slot = wide;
    }
    return 0;
}

void enc_wide_release(char16_t **slot) {
    if (slot == nullptr) return;
    mem_free(*slot);
    *slot = nullptr;
}

// The old string is freed only after the copy is made, so a failed allocation leaves the slot as
// it was. The copy includes the terminating 0.
int enc_wide_dup(char16_t **slot, const char16_t *text) {
    if (slot == nullptr || text == nullptr) return HELPERS_E_INVALID;
    size_t n = 0;
    while (text[n] != 0) ++n;
    auto *copy = static_cast<char16_t *>(mem_alloc((n + 1) * sizeof(char16_t)));
    if (copy == nullptr) return HELPERS_E_NOMEM;
    std::memcpy(copy, text, (n + 1) * sizeof(char16_t));
    mem_free(*slot);
    *slot = copy;
    return 0;
}

namespace {

// C0 controls, DEL, and the C1 range U+0080 to U+009F.
bool is_control(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Characters that reorder the text around them or break its line on a
// terminal: shown as \uHHHH.
bool reorders_or_breaks(char16_t c) {
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
           c == 0x2029;
}

}  // namespace

int enc_wide_escape_controls(char16_t **out, const char16_t *text) {
    if (out == nullptr || text == nullptr) return EINVAL;
    *out = nullptr;
    size_t n = 0;
    size_t controls = 0;
    // The first pass only counts. With no character to escape, no copy is made and *out stays
    // NULL.
    for (; text[n] != 0; ++n)
        controls += is_control(text[n]) || reorders_or_breaks(text[n]) ? 1 : 0;
    if (controls == 0) return 0;
    // \uHHHH is the longest escape: five characters more than the original.
    auto *copy = static_cast<char16_t *>(mem_alloc((n + 5 * controls + 1) * sizeof(char16_t)));
    if (copy == nullptr) return ENOMEM;
    static constexpr char kHex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        if (reorders_or_breaks(c)) {
            copy[o++] = u'\\';
            copy[o++] = u'u';
            for (int shift = 12; shift >= 0; shift -= 4)
                copy[o++] = static_cast<char16_t>(kHex[(c >> shift) & 0xf]);
            continue;
        }
        if (!is_control(c)) {
            copy[o++] = c;
            continue;
        }
        copy[o++] = u'\\';
        // These three get a short letter escape; other controls get \x with two hex digits, which
        // is enough because every control is below U+0100.
        if (c == u'\r' || c == u'\n' || c == u'\t') {
            copy[o++] = c == u'\r' ? u'r' : c == u'\n' ? u'n' : u't';
            continue;
        }
        copy[o++] = u'x';
        copy[o++] = static_cast<char16_t>(kHex[(c >> 4) & 0xf]);
        copy[o++] = static_cast<char16_t>(kHex[c & 0xf]);
    }
    copy[o] = 0;
    *out = copy;
    return 0;
}

int dstr_assign_wide_escaped(DynString *out, const char16_t *text) {
    if (out == nullptr || text == nullptr) return EINVAL;
    char16_t *escaped = nullptr;
    int rc = enc_wide_escape_controls(&escaped, text);
    if (rc != 0) return rc;
    // A NULL escaped result means nothing needed escaping, so the original text is converted.
    rc = dstr_assign_wide(out, escaped != nullptr ? escaped : text);
    mem_free(escaped);
    return rc;
}

// Wraps enc_str_to_wide with the arguments in the other order and refuses a NULL out with EINVAL.
int enc_str_to_wide_out(DynString text, char16_t **out) {
    if (out == nullptr) return EINVAL;
    return enc_str_to_wide(out, text);
}

void mem_free_unchecked(void *block) {
    mem_free(block);
}

// On failure *out is left as it was.
int arr_str_create(StrArray **out) {
    if (out == nullptr) return HELPERS_E_INVALID;
    StrArray *a = arr_str_new(0);
    if (a == nullptr) return HELPERS_E_NOMEM;
    *out = a;
    return 0;
}

// The slot is cleared, so a second call on the same slot returns HELPERS_E_INVALID.
int arr_str_free(StrArray **holder) {
    if (holder == nullptr || *holder == nullptr) return HELPERS_E_INVALID;
    arr_destroy(*holder);
    *holder = nullptr;
    return 0;
}
