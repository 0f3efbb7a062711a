// Shell-style wildcard matching of a whole text: '*', '?', [set] with ranges
// and '!' inversion, backslash escapes.  No special rule for '/' or a
// leading '.'; an unclosed '[' is an ordinary character.
#pragma once

// 1 when text matches pattern.  nocase lowers the letters of both and of set
// bounds; debug logs why a match fails (the result does not depend on it).
int pl_glob_match(const char *pattern, const char *text, int nocase, int debug);
// 1 when text matches one of the '|'-separated patterns of list.
int pl_glob_match_list(const char *text, const char *list, int nocase, int debug);
int pl_glob_match_any(const char *text, const char *list);
int pl_glob_imatch_any(const char *text, const char *list);
int pl_glob_match_any_dbg(const char *text, const char *list);
int pl_glob_imatch_any_dbg(const char *text, const char *list);
