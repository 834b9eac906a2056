// Stand-in: the locale-taking C functions libc++ calls on Apple platforms.
#pragma once
#include <ctype.h>
#include <locale.h>
#include <stddef.h>

// glibc's macro forms would take the place of the functions below.
#undef isdigit_l
#undef isxdigit_l

#define LC_C_LOCALE ((locale_t)0)

#ifdef __cplusplus
extern "C" {
#endif
int sscanf_l(const char*, locale_t, const char*, ...);
int snprintf_l(char*, size_t, locale_t, const char*, ...);
int asprintf_l(char**, locale_t, const char*, ...);
#ifdef __cplusplus
}
#endif
