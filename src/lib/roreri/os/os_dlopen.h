// Dynamic loading of shared modules.
#pragma once

// dlopen with lazy binding: the handle, or NULL.
void *os_dlopen(const char *path);
// os_dlopen with the verb lines "dll=%s" and, on failure, the loader's
// error text.
void *os_dlopen2(const char *path);
// Address of a symbol, NULL when the module has none.
void *os_dlsym(void *h, const char *name);
// Closes the module; a failing close ends the process.
void os_dlclose(void *h);
// The loader's last error text, or NULL.
const char *os_dlerror();
