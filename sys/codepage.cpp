// Code pages over the locale's codeset and iconv; UTF-8 goes through the codec.
#include "sys/codepage.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <iconv.h>
#include <new>
#include <string>

#include "sys/codec.h"
#include "sys/codepage_int.h"

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
// Naming the byte order explicitly makes iconv read and write units in host order, so char16_t
// buffers can be handed to it directly as bytes in both directions.
const char *const kUtf16Native = "UTF-16BE";
#else
const char *const kUtf16Native = "UTF-16LE";
#endif

// Written as one byte for each character the target page lacks and for each lone surrogate.
constexpr char kDefaultChar = '?';
constexpr char16_t kReplacement = 0xFFFD;

struct PageCharset {
    unsigned page;
    const char *charset;  // iconv name
};

// Searched linearly by sys_codepage_charset. A page missing here, other than CP_UTF8, makes
// sys_codepage_is_valid false and both conversions return SYS_CODEPAGE_FAILED.
const PageCharset kPages[] = {
    {437, "CP437"},
    {850, "CP850"},
    {852, "CP852"},
    {866, "CP866"},
    {874, "CP874"},
    {932, "CP932"},
    {936, "GBK"},
    {949, "CP949"},
    {950, "BIG5"},
    {1250, "CP1250"},
    {1251, "CP1251"},
    {1252, "CP1252"},
    {1253, "CP1253"},
    {1254, "CP1254"},
    {1255, "CP1255"},
    {1256, "CP1256"},
    {1257, "CP1257"},
    {1258, "CP1258"},
    {20127, "ANSI_X3.4-1968"},
    {20866, "KOI8-R"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {51932, "EUC-JP"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
};

// Codeset names as the C library reports them, reduced to upper-case letters
// and digits.
struct CodesetPage {
    const char *name;
    unsigned page;
};

// Keys must already be in reduce_name's form, since lookup compares against it: "ISO-8859-1"
// reduces to "ISO88591" and gives 28591. Several spellings share one page, and the ASCII names
// give CP_UTF8.
const CodesetPage kCodesets[] = {
    {"UTF8", CP_UTF8},     {"ANSIX341968", CP_UTF8},
    {"ASCII", CP_UTF8},    {"USASCII", CP_UTF8},
    {"ISO88591", 28591},   {"LATIN1", 28591},
    {"ISO88592", 28592},   {"ISO88593", 28593},
    {"ISO88594", 28594},   {"ISO88595", 28595},
    {"ISO88596", 28596},   {"ISO88597", 28597},
    {"ISO88598", 28598},   {"ISO88599", 28599},
    {"ISO885913", 28603},  {"ISO885915", 28605},
    {"CP1250", 1250},      {"CP1251", 1251},
    {"CP1252", 1252},      {"CP1253", 1253},
    {"CP1254", 1254},      {"CP1255", 1255},
    {"CP1256", 1256},      {"CP1257", 1257},
    {"CP1258", 1258},      {"WINDOWS1250", 1250},
    {"WINDOWS1251", 1251}, {"WINDOWS1252", 1252},
    {"WINDOWS1253", 1253}, {"WINDOWS1254", 1254},
    {"WINDOWS1255", 1255}, {"WINDOWS1256", 1256},
    {"WINDOWS1257", 1257}, {"WINDOWS1258", 1258},
    {"CP874", 874},        {"TIS620", 874},
    {"CP437", 437},        {"IBM437", 437},
    {"CP850", 850},        {"IBM850", 850},
    {"CP852", 852},        {"IBM852", 852},
    {"CP866", 866},        {"IBM866", 866},
    {"KOI8R", 20866},      {"KOI8U", 21866},
    {"SHIFTJIS", 932},     {"SJIS", 932},
    {"CP932", 932},        {"GBK", 936},
    {"GB2312", 936},       {"EUCCN", 936},
    {"CP936", 936},        {"CP949", 949},
    {"UHC", 949},          {"BIG5", 950},
    {"BIG5HKSCS", 950},    {"CP950", 950},
    {"EUCJP", 51932},      {"EUCKR", 51949},
    {"GB18030", 54936},
};

// 0 means "not read yet". sys_get_acp fills it on first use and sys_codepage_forget clears it. Two
// threads that find 0 at once each read the locale and store what they read.
std::atomic<unsigned> g_system_page{0};

std::string reduce_name(const char *name) {
    std::string out;
    for (const char *p = name; *p != '\0'; ++p) {
        // The cast to unsigned char keeps isalnum and toupper defined for bytes above 0x7F. Every
        // other character is dropped, so "utf-8", "UTF_8" and "Utf8" all become "UTF8".
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c)) out.push_back(static_cast<char>(std::toupper(c)));
    }
    return out;
}

// Closes the descriptor on every exit path, including early returns and bad_alloc. iconv_open's
// failure value (iconv_t)-1 is kept, and ok() reports it. Copying is deleted so the descriptor is
// closed only once.
struct IconvHolder {
    iconv_t cd;
    explicit IconvHolder(iconv_t c) : cd(c) {}
    ~IconvHolder() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    IconvHolder(const IconvHolder &) = delete;
    IconvHolder &operator=(const IconvHolder &) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

bool is_high(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

bool is_low(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Converts the whole input; invalid or truncated input becomes U+FFFD.
bool page_to_utf16(iconv_t cd, const char *src, size_t len, std::u16string &out) {
    // iconv's input parameter is non-const char **, hence the cast; iconv moves the pointer and
    // does not write through it.
    char *in = const_cast<char *>(src);
    size_t in_left = len;
    char16_t buf[512];
    while (in_left > 0) {
        char *o = reinterpret_cast<char *>(buf);
        size_t o_left = sizeof buf;
        // Output comes in chunks of at most 512 units. E2BIG only means buf filled up; its content
        // is appended and the loop carries on with the remaining input.
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        // errno is saved before out.append, because appending may allocate and change errno.
        int err = errno;
        out.append(buf, static_cast<size_t>(o - reinterpret_cast<char *>(buf)) / 2);
        // Success means iconv consumed all the input, so in_left is 0 and the loop ends.
        if (r != static_cast<size_t>(-1)) continue;
        if (err == E2BIG) continue;
        // An invalid byte costs one U+FFFD and exactly one skipped byte. The next byte is tried as
        // the start of a new character, so the text after a bad lead byte survives.
        if (err == EILSEQ) {
            out.push_back(kReplacement);
            ++in;
            --in_left;
        } else if (err == EINVAL) {
            out.push_back(kReplacement);  // a sequence cut off at the end
            in_left = 0;
        } else {
            return false;
        }
    }
    // Pages with combining marks hold the last character back until they
    // know nothing follows.
    char *o = reinterpret_cast<char *>(buf);
    size_t o_left = sizeof buf;
    // The call with null input flushes any held-back output and resets the converter's state.
    if (iconv(cd, nullptr, nullptr, &o, &o_left) == static_cast<size_t>(-1)) return false;
    out.append(buf, static_cast<size_t>(o - reinterpret_cast<char *>(buf)) / 2);
    return true;
}

// Always returns the full unit count, snprintf-style. When output is cut, a pair split at the cut
// loses its high half too: "A" plus a pair with dst_cap 3 gives n 2, text[1] is high, so n drops
// to 1 and only "A" and NUL are written.
size_t copy_units(const std::u16string &text, char16_t *dst, size_t dst_cap) {
    if (dst == nullptr || dst_cap == 0) return text.size();
    size_t n = text.size() < dst_cap - 1 ? text.size() : dst_cap - 1;
    if (n < text.size() && n > 0 && is_high(text[n - 1]) && is_low(text[n])) --n;
    if (n > 0) std::memcpy(dst, text.data(), n * sizeof(char16_t));
    dst[n] = 0;
    return text.size();
}

}  // namespace

// A bad_alloc while reducing the name gives 0, the same result as a name that is not listed.
unsigned sys_codepage_from_codeset(const char *codeset) {
    if (codeset == nullptr) return 0;
    std::string key;
    try {
        key = reduce_name(codeset);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    for (const CodesetPage &row : kCodesets) {
        if (key == row.name) return row.page;
    }
    return 0;
}

namespace {

// The locale name the C library takes for character types when given "":
// the first of LC_ALL, LC_CTYPE and LANG that is set and not empty.
const char *ctype_locale_name(const char *name) {
    // A non-empty name is returned as it stands. For "" the environment is read in LC_ALL,
    // LC_CTYPE, LANG order, and "C" is the result when none of them is set.
    if (name[0] != '\0') return name;
    for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "C";
}

// Whether a locale name ("language_TERRITORY.codeset@modifier") states
// UTF-8 as its codeset. Such a locale has that codeset, and one that is not
// installed counts as UTF-8 too, so the answer needs no locale loaded: that
// loading (the locale's tables and the converters' cache) was a visible
// part of every run's first line on the console.
bool names_utf8(const char *name) {
    // A name containing '/' is not parsed for a codeset here; such names go on to newlocale.
    if (std::strchr(name, '/') != nullptr) return false;
    const char *dot = std::strchr(name, '.');
    if (dot == nullptr) return false;
    // The codeset runs from after the '.' to the '@' or the end: "de_DE.UTF-8@euro" gives "UTF-8",
    // and so CP_UTF8.
    std::string codeset(dot + 1, std::strcspn(dot + 1, "@"));
    return sys_codepage_from_codeset(codeset.c_str()) == CP_UTF8;
}

}  // namespace

unsigned sys_codepage_of_locale(const char *name) {
    if (name == nullptr) return CP_UTF8;
    if (names_utf8(ctype_locale_name(name))) return CP_UTF8;
    // The original name is passed, not the resolved one, so "" still lets the library read the
    // environment itself. Any failure to load the locale counts as UTF-8.
    locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return CP_UTF8;
    // nl_langinfo_l's string belongs to loc, so the lookup must finish before freelocale. An
    // unlisted codeset gives 0, which becomes CP_UTF8.
    unsigned page = sys_codepage_from_codeset(nl_langinfo_l(CODESET, loc));
    freelocale(loc);
    return page != 0 ? page : CP_UTF8;
}

void sys_codepage_forget(void) {
    g_system_page.store(0);
}

unsigned sys_get_acp(void) {
    // sys_codepage_of_locale never returns 0, so 0 reliably marks a value not yet read.
    unsigned page = g_system_page.load();
    if (page == 0) {
        page = sys_codepage_of_locale("");
        g_system_page.store(page);
    }
    return page;
}

unsigned sys_get_oemcp(void) {
    return sys_get_acp();
}

unsigned sys_codepage_resolve(unsigned page) {
    // CP_ACP and CP_OEMCP both map to the same locale page.
    return (page == CP_ACP || page == CP_OEMCP) ? sys_get_acp() : page;
}

const char *sys_codepage_charset(unsigned page) {
    for (const PageCharset &row : kPages) {
        if (row.page == page) return row.charset;
    }
    return nullptr;
}

bool sys_codepage_is_valid(unsigned page) {
    page = sys_codepage_resolve(page);
    // A page counts as valid when it is listed; whether iconv can actually open it is found out
    // only when converting.
    return page == CP_UTF8 || sys_codepage_charset(page) != nullptr;
}

size_t sys_codepage_to_utf16(unsigned page, const char *src, size_t src_len, char16_t *dst,
                             size_t dst_cap) {
    page = sys_codepage_resolve(page);
    // Resolving first sends a UTF-8 system page to the codec, which handles a null src and
    // SYS_NUL_TERMINATED itself.
    if (page == CP_UTF8) return sys_utf8_to_utf16(src, src_len, dst, dst_cap);
    const char *charset = sys_codepage_charset(page);
    if (charset == nullptr) return SYS_CODEPAGE_FAILED;
    // A null src becomes empty before strlen can be reached with it.
    if (src == nullptr) src_len = 0;
    if (src_len == SYS_NUL_TERMINATED) src_len = std::strlen(src);
    // Each call opens its own converter from the page to host-order UTF-16, so no converter state
    // is shared between calls.
    IconvHolder conv(iconv_open(kUtf16Native, charset));
    if (!conv.ok()) return SYS_CODEPAGE_FAILED;
    try {
        std::u16string text;
        // A bad_alloc from growing text gives SYS_CODEPAGE_FAILED rather than escaping.
        if (!page_to_utf16(conv.cd, src, src_len, text)) return SYS_CODEPAGE_FAILED;
        return copy_units(text, dst, dst_cap);
    } catch (const std::bad_alloc &) {
        return SYS_CODEPAGE_FAILED;
    }
}

size_t sys_utf16_to_codepage(unsigned page, const char16_t *src, size_t src_len, char *dst,
                             size_t dst_cap) {
    page = sys_codepage_resolve(page);
    if (page == CP_UTF8) return sys_utf16_to_utf8(src, src_len, dst, dst_cap);
    const char *charset = sys_codepage_charset(page);
    if (charset == nullptr) return SYS_CODEPAGE_FAILED;
    if (src == nullptr) src_len = 0;
    if (src_len == SYS_NUL_TERMINATED) src_len = sys_u16len(src);
    IconvHolder conv(iconv_open(charset, kUtf16Native));
    if (!conv.ok()) return SYS_CODEPAGE_FAILED;
    // A null dst means count only, like dst_cap 0.
    if (dst == nullptr) dst_cap = 0;
    // One byte is kept back for the NUL.
    size_t room = dst_cap ? dst_cap - 1 : 0;
    size_t needed = 0, written = 0;
    bool full = false;
    // One character at a time, so that an unmappable one costs exactly one
    // default character and the output never ends inside a character.
    for (size_t i = 0; i < src_len;) {
        // Holds the bytes of a single converted character.
        char out[32];
        size_t out_len = 0;
        size_t units = 1;
        // A pair is taken only when a low unit directly follows the high one. A high unit at the
        // end of the input, or one followed by anything else, is lone.
        if (is_high(src[i]) && i + 1 < src_len && is_low(src[i + 1])) units = 2;
        if (units == 1 && (is_high(src[i]) || is_low(src[i]))) {
            out[0] = kDefaultChar;  // lone surrogate
            out_len = 1;
        } else {
            char *in = reinterpret_cast<char *>(const_cast<char16_t *>(src + i));
            size_t in_left = units * sizeof(char16_t);
            char *o = out;
            size_t o_left = sizeof out;
            size_t r = iconv(conv.cd, &in, &in_left, &o, &o_left);
            if (r == static_cast<size_t>(-1)) {
                // EILSEQ (the page lacks the character) and EINVAL become one '?'. The reset call
                // clears any shift state so the next character starts clean. Any other error fails
                // the whole conversion.
                if (errno != EILSEQ && errno != EINVAL) return SYS_CODEPAGE_FAILED;
                iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
                out[0] = kDefaultChar;
                out_len = 1;
            } else {
                out_len = static_cast<size_t>(o - out);
            }
        }
        i += units;
        needed += out_len;
        // Once a character does not fit, nothing more is written, even a shorter one, so no gap
        // appears; needed keeps counting. With room 3 and characters of 2, 2 and 1 bytes, only the
        // first 2 bytes are written, and 5 is returned.
        if (full || written + out_len > room) {
            full = true;
            continue;
        }
        std::memcpy(dst + written, out, out_len);
        written += out_len;
    }
    if (dst_cap) dst[written] = '\0';
    return needed;
}
