// Path names as texts: absolute tests, the unix form, folding of "." and
// "..", absolute forms, name/directory/extension parts, joining, "~"
// expansion, drive-letter mapping, quoting and probe-file names.  '/' and
// the backslash are both separators; the unix form holds '/' only.
#pragma once

#include <cstddef>
#include <cstdint>

// The platform's path limit; work buffers have this size.
#define PL_PATH_MAX 4096

// Tests: 1 or 0.
int path_is_absolute(const char *path);
int path_is_win_abs(const char *path);
int path_is_root_win(const char *path);
int path_has_sep_tail(const char *path);
int path_has_sep_head(const char *path);
int path_has_no_sep(const char *text);
int path_same_dir(const char *a, const char *b);

// Normalisation (in place unless a buffer is named).
// Trim, backslashes to '/', an all-slash path to "/", a leading "file://"
// dropped, runs of '/' collapsed.
char *path_to_unix(char *path);
char *path_to_unix_buf(const char *path, char *buf, size_t size);
// Unix form with a drive path "c:/x" mapped below the root ("/c_/x").
char *path_drive_to_unix(char *path, size_t size);
char *path_drive_to_unix_buf(const char *path, char *buf, size_t size);
char *path_drive_to_root(char *path, size_t size);
char *path_unify_sep(char *path, int sep);
char *path_unify_slash(char *path);
uint32_t *path_unify_sep_wide(uint32_t *path);
// Folds "." and ".." segments of path into out; NULL (with what was folded so
// far in out) when the result does not fit in size.
char *path_normalize_dots(char *out, size_t size, const char *path);
char *path_realpath(const char *path, char *buf);

// Parts (in place).
char *path_get_name(const char *path);
char *path_cut_name(char *path);
char *path_get_dir(char *path);
// path_get_dir of a copy in a per-thread buffer.
char *path_get_dir_static(const char *path);
char *path_cut_ext(char *path);
char *path_del_sep_tail(char *path);
int path_count_sep(const char *path);

// Joining.
// Appends sep unless the path ends with a separator; a size below the length
// plus 2 ends the process.
char *path_add_sep_not_exist_tail2(char *path, size_t olen, int sep);
char *path_add_sep_not_exist_tail(char *path, size_t olen);
// Appends name to the path in buf with exactly one separator between them.
char *path_cat(char *buf, size_t size, const char *name);
char *path_join_imp(char *buf, size_t size, const char *dir, const char *name);
char *path_join(char *buf, size_t size, const char *dir, const char *name);
// Joins path and a name given with backslash escapes.
char *path_build_unescape_name(char *buf, size_t len, const char *path, const char *ename);
// Home directory followed by the path without its '~'.
char *path_expand_home(const char *path, char *buf, size_t size);
// Absolute folded form against base (NULL: the working directory); flag 0
// keeps a drive prefix in front, flag 1 maps it below the root.
char *path_get_abs_imp(int flag, const char *path, const char *base, char *out, size_t size);
char *path_get_abs(const char *path, const char *base, char *out, size_t size);
char *path_get_abs_name(const char *path, const char *base, char *out, size_t size);

// Comparison of the unix forms.
int path_cmp_imp(const char *a, const char *b, int nocase);
int path_cmp(const char *a, const char *b);
int path_casecmp(const char *a, const char *b);
// Encloses the path in double quotes when it holds a blank, tab or ';'.
char *path_dquote(char *path, size_t size);
char *path_dquote_buf(const char *path, char *buf, size_t size);
// out (PL_PATH_MAX bytes): the path without its extension and a fresh GUID.
char *path_make_guid_name(const char *path, char *out);
