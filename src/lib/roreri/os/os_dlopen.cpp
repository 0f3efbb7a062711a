// Dynamic loading of shared modules.
#include "roreri/os/os_dlopen.h"

#include <dlfcn.h>

#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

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
