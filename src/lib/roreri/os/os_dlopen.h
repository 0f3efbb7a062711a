// Dynamic loading of shared modules.
#pragma once

#include <cstddef>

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
// A system library loaded by its soname when first needed (the loader's own
// search, every symbol bound at once and kept out of the global scope), and
// the addresses of the count names looked up into addrs before any of them
// is called.  The handle, or NULL with the reason into why (size bytes): the
// library is closed again when one name is missing.  A test build takes the
// sonames listed in ZV_TEST_MISSING_LIBS (comma-separated) for missing.
void *os_dlopen_lib(const char *soname, const char *const *names, void **addrs, size_t count, char *why,
                    size_t size);
