// Expansion of variable references: $name and ${name} through a getter (the
// environment by default), and %name% from the environment.  Every result is
// a new string (empty, never NULL unless memory runs out) for os_free.
#pragma once

#include <cstddef>

struct str_buf;

// A getter: a new value text for the name, or NULL when it has none.  The
// expander frees every value it receives.
typedef char *(*str_var_get_fn)(const char *name, void *user);

// A copy of the environment variable, NULL when unset.
char *str_var_get_env(const char *name, void *user);
// Always a copy of "?*" (turns references into glob wildcards).
char *str_var_get_glob(const char *name, void *user);

// One lookup: appends the value to out, or "${name}" after logging the
// failure with the whole text.  0, or -1 when the append fails.
int str_var_get(const char *text, str_buf *out, str_var_get_fn get, const char *name, void *user);

// $name ends at '\\', '-', '/', ':', '=' or '$' (blanks and '.' belong to the
// name); ${name} at '}'; "$$" acts as one '$'.
char *str_expand_vars_imp(const char *text, str_var_get_fn get, void *user);
char *str_expand_vars(const char *text);
// Copied strictly into (buf, size) (too long: empty); return buf.
char *str_expand_vars_buf(const char *text, char *buf, size_t size);
char *str_expand_vars_glob(const char *text);
char *str_expand_vars_glob_buf(const char *text, char *buf, size_t size);

// %name%: unresolved names stay as written, "%%" gives nothing.
char *str_expand_pct_vars_imp(const char *text, str_var_get_fn get, void *user);
char *str_expand_pct_vars(const char *text);
char *str_expand_pct_vars_buf(const char *text, char *buf, size_t size);
