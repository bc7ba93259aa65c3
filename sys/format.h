// The one printf-style formatter: standard directives plus the Windows dialect.
#ifndef DVX_PLATFORM_SYS_FORMAT_H
#define DVX_PLATFORM_SYS_FORMAT_H

#include <cstdarg>
#include <cstddef>

// Bounded formatting with vsnprintf semantics: writes at most size - 1 bytes
// and a NUL (nothing when size is 0; buf may then be NULL) and returns the
// length the whole output needs, or -1 when it would exceed INT_MAX.
//
// Directives: flags "-+ #0", width and precision (also "*"), the conversions
// d i u x X o c s p f F e E g G a A and %%, the size prefixes hh h l ll j z t L
// and the Windows ones:
//   %I64d %I64u %I64x %I64X %I64o   64-bit integers (also I32, and I = pointer size)
//   %ld %li %lu %lx %lo             32-bit: read as int / unsigned int
//   %ls %S                          UTF-16 text (const char16_t *), written as UTF-8
//   %lc %C                          one UTF-16 code unit (passed as int)
//   %hs %hc                         narrow text / byte
// A NULL string prints "(null)". Precision of %ls counts UTF-16 units; widths
// count output bytes. %n is never honoured; an unknown directive is copied as it
// stands and consumes no argument.
//
// Formats may come from the message catalogue at run time, so the formatter
// never writes through its arguments; but the arguments must still match the
// directives. Callers never pass text typed by a user or sent by a server as a
// format: such text goes through "%s".
int sys_vsnprintf(char *buf, size_t size, const char *format, va_list args);
int sys_snprintf(char *buf, size_t size, const char *format, ...);

#endif
