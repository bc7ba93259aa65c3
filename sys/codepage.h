// Code pages: the "ANSI" and "OEM" pages as the locale's codeset, and
// conversion between a page and UTF-16 (char16_t).
#ifndef DVX_PLATFORM_SYS_CODEPAGE_H
#define DVX_PLATFORM_SYS_CODEPAGE_H

#include <cstddef>

// Page numbers that stand for the system's pages, and UTF-8.
inline constexpr unsigned CP_ACP = 0;
inline constexpr unsigned CP_OEMCP = 1;
inline constexpr unsigned CP_UTF8 = 65001;

// Result of a conversion to or from a page this platform cannot convert.
inline constexpr size_t SYS_CODEPAGE_FAILED = ~static_cast<size_t>(0);

// The page of the locale's codeset (LC_ALL, LC_CTYPE, LANG), read once.
// Both are the same page here; UTF-8 (65001) normally, and also for the
// C/POSIX locale and for a codeset without a page number.
unsigned sys_get_acp(void);
unsigned sys_get_oemcp(void);

// The page number of a codeset name ("UTF-8", "ISO-8859-1", "KOI8-R" ...),
// compared without regard to case, '-' and '_'; 0 when the name has none.
// ASCII codesets give 65001: ASCII text is UTF-8 as it stands.
unsigned sys_codepage_from_codeset(const char *codeset);

// CP_ACP and CP_OEMCP become the system's page; other numbers stay.
unsigned sys_codepage_resolve(unsigned page);

// True when text in the page can be converted.
bool sys_codepage_is_valid(unsigned page);

// Conversions in the codec's manner (sys/codec.h): the result is
// the number of output units the whole conversion needs (without the NUL);
// with dst_cap > 0 at most dst_cap - 1 units are written, never a partial
// character, followed by NUL. src_len may be SYS_NUL_TERMINATED.
// Bytes that are not text in the page become U+FFFD; characters that the
// page lacks (and lone surrogates) become the page's default character '?'.
// SYS_CODEPAGE_FAILED for a page that cannot be converted or a conversion
// that cannot be set up.
size_t sys_codepage_to_utf16(unsigned page, const char *src, size_t src_len, char16_t *dst,
                             size_t dst_cap);
size_t sys_utf16_to_codepage(unsigned page, const char16_t *src, size_t src_len, char *dst,
                             size_t dst_cap);

#endif
