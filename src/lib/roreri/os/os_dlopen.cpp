// Dynamic loading of shared modules.
#include "roreri/os/os_dlopen.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"

void *os_dlopen(const char *path)
{
    PL_CHK_ASSERT_IMP(PAL_LOG_TAG, path != nullptr, "name", nullptr);
    return dlopen(path, RTLD_LAZY);
}

void *os_dlopen2(const char *path)
{
    PAL_VERB("dll=%s\n", path);
    void *h = os_dlopen(path);
    if (h == nullptr) {
        const char *e = dlerror();
        PAL_VERB("os_dlopen %s error: %s", path, e != nullptr ? e : "");
    }
    return h;
}

void *os_dlsym(void *h, const char *name)
{
    PAL_CHK_ASSERT(h && name, nullptr);
    dlerror();  // a stale text would be taken for this lookup's
    void *p = dlsym(h, name);
    if (p == nullptr)
        dlerror();  // consumed: the next close must not see it
    return p;
}

void os_dlclose(void *h)
{
    PAL_CHK_ASSERT(h);
    dlerror();
    const int rc = dlclose(h);
    if (rc != 0) {
        const char *e = dlerror();
        PAL_ERR("dlclose error: %s", e != nullptr ? e : "");
    }
    PAL_ASSERT(rc == 0);
}

const char *os_dlerror()
{
    return dlerror();
}

namespace {

// The name handed to the loader.  A test build can make a library missing:
// its soname is then asked for below a directory that does not exist, so
// that the loader's own failure path runs (a library path cannot hide a
// library of the system directories).
const char *lib_name(const char *soname, char *buf, size_t size)
{
#ifdef ZV_TEST_HOOKS
    const char *list = getenv("ZV_TEST_MISSING_LIBS");
    const size_t n = strlen(soname);
    for (const char *p = list; p && *p;) {
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == n && strncmp(p, soname, n) == 0) {
            str_sprintf_s(buf, size, "/nonexistent/zv_test_missing/%s", soname);
            return buf;
        }
        p = end ? end + 1 : p + len;
    }
#else
    (void)buf;
    (void)size;
#endif
    return soname;
}

}  // namespace

void *os_dlopen_lib(const char *soname, const char *const *names, void **addrs, size_t count, char *why,
                    size_t size)
{
    PAL_CHK_ASSERT(soname && why && size > 0 && (count == 0 || (names && addrs)), nullptr);
    char buf[512];
    dlerror();
    void *h = dlopen(lib_name(soname, buf, sizeof(buf)), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char *e = dlerror();
        str_safecopy_trunc(why, size, e != nullptr ? e : soname);
        PAL_VERB("os_dlopen %s error: %s\n", soname, why);
        return nullptr;
    }
    for (size_t i = 0; i < count; i++) {
        addrs[i] = dlsym(h, names[i]);
        if (addrs[i] == nullptr) {
            const char *e = dlerror();
            str_safecopy_trunc(why, size, e != nullptr ? e : names[i]);
            PAL_VERB("os_dlsym %s %s error: %s\n", soname, names[i], why);
            dlclose(h);
            dlerror();
            return nullptr;
        }
    }
    return h;
}
