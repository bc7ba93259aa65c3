// Internals of the code-page layer that tests reach.
#ifndef DVX_PLATFORM_SYS_CODEPAGE_INT_H
#define DVX_PLATFORM_SYS_CODEPAGE_INT_H

// The page of a locale name as newlocale() takes it ("" reads the
// environment); 65001 when the locale cannot be loaded.
unsigned sys_codepage_of_locale(const char *name);

// Forgets the page read from the environment, so that the next
// sys_get_acp() reads it again.
void sys_codepage_forget(void);

// The iconv name of a page, or NULL when the page has none.
const char *sys_codepage_charset(unsigned page);

#endif
