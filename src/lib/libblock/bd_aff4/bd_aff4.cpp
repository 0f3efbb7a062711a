// The "aff4" driver.  The AFF4 library is not part of the program: on the
// first AFF4 open of the process it is loaded as "libaff4.dll" from the
// executable's own directory (never through the loader's search path), all
// six of its exports are looked up before any is called, and the outcome is
// kept for the rest of the process.
#include "libblock/bd_aff4/bd_aff4.h"

#include <pthread.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "libblock/bd_image/bd_image.h"
#include "libblock/bd_mem/bd_mem.h"
#include "libblock/block/bd_log.h"
#include "libblock/block/block.h"
#include "roreri/comm/posix/verr_posix.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_dlopen.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"

namespace {

constexpr const char *k_src = "src/lib/libblock/bd_aff4";
constexpr const char *k_module = "libaff4.dll";

using aff4_version_fn = const char *(*)();
using aff4_init_fn = void (*)();
using aff4_open_fn = int (*)(const char *path);
using aff4_close_fn = void (*)(int handle);
using aff4_size_fn = uint64_t (*)(int handle);
using aff4_read_fn = int (*)(int handle, uint64_t offset, void *buf, int len);

// The function pointers may be called only while state is 1; after a failure they are still null.
struct aff4_lib {
    int state;  // 0 not tried, 1 started, 2 failed
    aff4_open_fn open;
    aff4_close_fn close;
    aff4_size_fn object_size;
    aff4_read_fn read;
};

// Starts zeroed, which is state 0. It is written only under g_lib_lock. Open, read and close use
// it without the lock, because they run only after libaff4_init returned 1 and nothing here
// changes it from then on.
aff4_lib g_lib;
pthread_mutex_t g_lib_lock = PTHREAD_MUTEX_INITIALIZER;

// Wraps the library's number because the driver hands out pointers: the library's 0 is a valid
// handle here, while a null pointer from the open means failure.
struct aff4_handle {
    int h;
};

template <typename F>
F sym(void *module, const char *name)
{
    return reinterpret_cast<F>(os_dlsym(module, name));
}

// Loads the library once per process; the state it leaves.
int libaff4_init()
{
    pthread_mutex_lock(&g_lib_lock);
    // Later callers get the kept outcome, so a failed load is not tried again. Threads that open
    // at the same time wait on the lock until the first one has finished.
    if (g_lib.state != 0) {
        int s = g_lib.state;
        pthread_mutex_unlock(&g_lib_lock);
        return s;
    }
    // Provisional: the lock is held until the outcome is known, and each failing path below
    // changes it to 2.
    g_lib.state = 1;
    // The directory may take 4096 bytes; the 16 more leave room for the 11 characters of the
    // module name and its terminator.
    char path[4096 + 16];
    void *module = nullptr;
    if (os_exe_get_dir(path, 4096) == 0) {
        str_safecat(path, sizeof(path), k_module);
        module = os_dlopen2(path);
    } else {
        // Gives the log line below an error to show, since LOG_F_ERRNO is set there and no load
        // was tried.
        errno = ENOENT;
    }
    if (!module) {
        BD_LOG(LOG2_ERR | LOG_F_ERRNO, "os_dlopen2 libaff4.dll error: ");
        g_lib.state = 2;
        pthread_mutex_unlock(&g_lib_lock);
        return 2;
    }
    // every export is found before any of them runs
    auto version = sym<aff4_version_fn>(module, "AFF4_version");
    auto init = sym<aff4_init_fn>(module, "AFF4_init");
    // Filled on the side and copied to g_lib only when complete, so a library that lacks an export
    // leaves no pointers behind after its unload.
    aff4_lib lib = {};
    lib.open = sym<aff4_open_fn>(module, "AFF4_open");
    lib.close = sym<aff4_close_fn>(module, "AFF4_close");
    lib.object_size = sym<aff4_size_fn>(module, "AFF4_object_size");
    lib.read = sym<aff4_read_fn>(module, "AFF4_read");
    const char *missing = nullptr;
    if (!version)
        missing = "os_dlsym AFF4_version failed\n";
    else if (!init)
        missing = "os_dlsym AFF4_init failed\n";
    else if (!lib.open || !lib.close || !lib.object_size || !lib.read)
        missing = "os_dlsym AFF4_open ... failed\n";
    if (missing) {
        BD_DBG("%s", missing);
        os_dlclose(module);
        g_lib.state = 2;
        pthread_mutex_unlock(&g_lib_lock);
        return 2;
    }
    const char *v = version();
    BD_DBG("aff4_version=[%s]\n", v ? v : "");
    init();
    // The copy below overwrites the whole of g_lib, state included. Without this line state would
    // fall back to 0 and the next open would load the library again.
    lib.state = 1;
    g_lib = lib;
    BD_DBG("<==\n");
    pthread_mutex_unlock(&g_lib_lock);
    return 1;
}

// Turns an errno value into the device's error, with BD_E_FAIL for one that has no code of its
// own. The line and function are the caller's, so the error points to the place that failed.
void err_from_errno(bd_dev *dev, int eno, int line, const char *func)
{
    verr code = os_verr_get(eno);
    errp_set(&dev->err, k_src, line, func, code ? code : BD_E_FAIL, "%s", os_errno2str(eno));
}

int bdrv_aff4_probe(const char *path, uint32_t oflag, void *opaque)
{
    (void)oflag;
    (void)opaque;
    // The test looks at the last five characters in any case: "disk.AFF4" has nine, so the
    // comparison starts at the fourth offset. The length check keeps a shorter name from being
    // read before its start.
    return bd_probe_local(path, 4096, [](const char *local) {
        size_t n = strlen(local);
        return n >= 5 && strcasecmp(local + n - 5, ".aff4") == 0;
    });
}

void *bdrv_aff4_open(const char *path, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    BD_DBG("==>\n");
    // The low three bits are the access mode; other flags do not matter here.
    if ((args->oflag & 7) != BD_O_RDONLY) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "Only read-only operations are supported");
        return nullptr;
    }
    if (libaff4_init() != 1) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_FAIL, "libaff4 init failed\n");
        return nullptr;
    }
    char local[4096];
    if (url_get_proto_type(path) != URL_PROTO_FILE || url_get_path(path, local, sizeof(local)) != 0) {
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_INVALID, "Invalid parameter.");
        return nullptr;
    }
    path_to_unix(local);
    // Cleared first so that an older error is not blamed on this call, and saved right after it,
    // before the debug line can change it. If the library fails without setting errno, EIO is
    // reported.
    errno = 0;
    int h = g_lib.open(local);
    int eno = errno;
    BD_DBG("open [%s] h=%d errno=%d\n", local, h, eno);
    if (h < 0) {
        err_from_errno(dev, eno ? eno : EIO, __LINE__, __func__);
        return nullptr;
    }
    auto *handle = static_cast<aff4_handle *>(os_malloc0(sizeof(aff4_handle)));
    if (!handle) {
        // Nothing else knows the number yet, so it has to be given back here.
        g_lib.close(h);
        errp_set(&dev->err, k_src, __LINE__, __func__, BD_E_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    handle->h = h;
    // Asked once and kept on the device; no later call here asks the library for the size.
    dev->fsize = g_lib.object_size(h);
    return handle;
}

// Frees one image only. The library stays loaded for later opens, and a null handle is accepted.
int bdrv_aff4_close(void *handle)
{
    auto *h = static_cast<aff4_handle *>(handle);
    if (!h) return 0;
    g_lib.close(h->h);
    os_free(h);
    return 0;
}

// Returns the bytes read, which may be fewer than asked, 0 when the clipped length is 0, or -1
// with the device's error set.
int32_t bdrv_aff4_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len)
{
    auto *h = static_cast<aff4_handle *>(handle);
    len = bdrv_image_read_len(dev, offset, len);
    if (len == 0) return 0;
    errno = 0;
    int n = g_lib.read(h->h, offset, buf, (int)len);
    if (n < 0) {
        err_from_errno(dev, errno ? errno : EIO, __LINE__, __func__);
        return -1;
    }
    return n;
}

}  // namespace

// No write function is named, so that member stays null.
const bd_drv bdrv_aff4_drv = {
    .type = BD_TYPE_AFF4,
    .name = "aff4",
    .probe = bdrv_aff4_probe,
    .open = bdrv_aff4_open,
    .close = bdrv_aff4_close,
    .read = bdrv_aff4_read,
    .size = bdrv_image_size,
    .ioctl = bdrv_memory_disk_ioctl,
    .raw_model = "bd_type=aff4",
    .err_src = k_src,
};
