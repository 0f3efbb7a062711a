// Bounded strings: copy, append and printf into a caller buffer of known
// size (terminator included).  Strict forms treat an overflow as an error:
// the destination is emptied, the event logged, errno set to ERANGE and 34
// returned.  Non-strict (_trunc, 2) forms cut the text to fit.  A NULL
// destination, a zero size or a NULL source ends the process.
#pragma once

#include <cstdarg>
#include <cstddef>

// Length mode of the shared implementations: the whole text.
#define STR_SAFE_WHOLE ((size_t)-1)

// n == STR_SAFE_WHOLE copies the whole text, otherwise exactly n bytes.
int str_safecopy_imp(char *dst, size_t size, const char *src, size_t n, int strict);
int str_safecat_imp(char *dst, size_t size, const char *src, size_t n, int strict);

int str_safecopy(char *dst, size_t size, const char *src);
int str_safecopy_trunc(char *dst, size_t size, const char *src);
int str_safencopy(char *dst, size_t size, const char *src, size_t n);
// Non-strict copy; returns the length of the result.
int str_safecopy_trunc_len(char *dst, size_t size, const char *src);
int str_safecat(char *dst, size_t size, const char *src);
int str_safecat_trunc(char *dst, size_t size, const char *src);
int str_safencat(char *dst, size_t size, const char *src, size_t n);
int str_safecat_chr(char *dst, size_t size, char c);

// printf forms: the count (strict: the length the whole text needs, with an
// empty buffer when it does not fit; non-strict: at most size - 1).
int str_vsprintf_s_imp(char *buf, size_t size, const char *fmt, va_list ap, int strict);
[[gnu::format(printf, 3, 4)]] int str_sprintf_s(char *buf, size_t size, const char *fmt, ...);
[[gnu::format(printf, 3, 4)]] int str_sprintf_s2(char *buf, size_t size, const char *fmt, ...);
int str_vsprintf_s(char *buf, size_t size, const char *fmt, va_list ap);
int str_vsprintf_s2(char *buf, size_t size, const char *fmt, va_list ap);
// Appends formatted text to the text in buf.  Result: the new length; -1
// when the text already there does not leave room or the format fails; a
// value not below size when the strict append does not fit (the text
// already there stays, the process goes on).
[[gnu::format(printf, 3, 4)]] int strcat_printf(char *buf, size_t size, const char *fmt, ...);
[[gnu::format(printf, 3, 4)]] int strcat_printf2(char *buf, size_t size, const char *fmt, ...);
