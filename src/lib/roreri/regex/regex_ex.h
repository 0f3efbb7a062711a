// Matching and replacement with the C library's POSIX extended regular
// expressions.
#pragma once

// 1 when pattern matches anywhere in text, else 0.  The pattern is compiled
// on every call (REG_EXTENDED | REG_NOSUB, plus REG_ICASE with icase); one
// that does not compile is logged ("regcomp") and gives 0.
int regmatch_imp(const char *pattern, const char *text, int icase);
int regmatch(const char *text, const char *pattern);
int regmatch_icase(const char *text, const char *pattern);

// A new text (os_free) in which every match of pattern is replaced by the
// literal replacement, as sed 's/pattern/replacement/g' does on one line: an
// empty match right where the previous match ended is not replaced, and '^'
// anchors only at the start of the whole text.  A pattern equal to the
// replacement gives a copy.  NULL when the pattern does not compile, the
// search fails or memory runs out.
char *cns_reg(const char *text, const char *pattern, const char *replacement);
