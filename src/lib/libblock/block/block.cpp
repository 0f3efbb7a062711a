// Driver registry: the built-in and plug-in descriptors, the choice of a
// driver for a path, and the small size-type and sector-size answers.
#include <atomic>
#include <cstring>
#include <mutex>

#include "libblock/bd_plug/bd_plug.h"
#include "libblock/block/bd_builtin.h"
#include "libblock/block/bd_imp.h"
#include "libblock/block/bd_log.h"
#include "libnet/libnet.h"
#include "libzvcli/conf_client.h"
#include "roreri/basic/ptr_vector_mt.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"
#include "roreri/roreri/pl_init.h"

namespace {

// Process-wide; trivially destructible, never torn down by static
// destructors.
struct bd_registry {
    ptr_vector_mt builtin;  // registration order
    ptr_vector_mt plugins;  // load order
    const bd_drv *preferred;  // asked first ("zvi")
    const bd_drv *direct;     // plain local paths ("file")
    char exe_dir[4096];
    // This is the caller's array, not a copy: bd_exit walks it again for the exit hooks, so it
    // must live until then.
    const bd_builtin_entry *list;  // the built-in drivers of bd_init_with
    size_t count;
};

bd_registry g_reg;
std::once_flag g_init_once;
// Null means no hook is set. The callers below load it once into a local, so the pointer they test
// is the one they call.
std::atomic<bd_vol_fn> g_vol_fn{nullptr};
std::atomic<bd_cache_name_fn> g_cache_name_fn{nullptr};

int list_count(ptr_vector_mt *v)
{
    return static_cast<int>(v->vec.count);
}

// Turns a probe's 0 into true. A null driver or an empty probe slot counts as a refusal, so an
// unset preferred driver needs no extra check.
bool probe_ok(const bd_drv *drv, const char *path, uint32_t oflag)
{
    return drv && drv->probe && drv->probe(path, oflag, drv->opaque) == 0;
}

void registry_init(const bd_builtin_entry *list, size_t n)
{
    g_reg.list = list;
    g_reg.count = n;
    pl_init();
    g_reg.builtin.use_lock = 1;
    g_reg.plugins.use_lock = 1;
    ptr_vector_mt_init(&g_reg.builtin);
    ptr_vector_mt_init(&g_reg.plugins);
    if (os_exe_get_dir(g_reg.exe_dir, sizeof(g_reg.exe_dir)) < 0) g_reg.exe_dir[0] = '\0';
    conf_client_find_path();
    for (size_t i = 0; i < n; i++) {
        const bd_drv *drv = list[i].drv;
        // A driver whose init fails stays out of the list and the two shortcuts, but the loop goes
        // on and bd_init_with still returns 0.
        if (list[i].init && list[i].init() != 0) {
            BD_ERR("driver [%s] init failed\n", list[i].name);
            continue;
        }
        bd_register_builtin(drv);
        if (drv->type == BD_TYPE_FILE) g_reg.direct = drv;
        if (drv->type == BD_TYPE_ZVI) g_reg.preferred = drv;
    }
}

}  // namespace

void bd_set_format_hooks(bd_vol_fn vol, bd_cache_name_fn cache_name)
{
    g_vol_fn.store(vol);
    g_cache_name_fn.store(cache_name);
}

int bd_get_vol_hooked(const char *path, int32_t vol_idx, bd_vol_info *out, char *err)
{
    bd_vol_fn f = g_vol_fn.load();
    if (!f) {
        str_safecopy(err, BD_ERR_TEXT_SIZE, "no partition reader");
        return -1;
    }
    return f(path, vol_idx, out, err);
}

int bd_cache_name_hooked(const char *path, char *buf, size_t size)
{
    bd_cache_name_fn f = g_cache_name_fn.load();
    return f ? f(path, buf, size) : -1;
}

int bd_init_with(const bd_builtin_entry *list, size_t count)
{
    // The first call's list is the one used: later calls return 0 without looking at theirs, and
    // since the flag is never reset, a call after bd_exit registers nothing.
    std::call_once(g_init_once, registry_init, list, count);
    return 0;
}

int bd_exit()
{
    const bd_builtin_entry *list = g_reg.list;
    for (size_t i = 0; list && i < g_reg.count; i++) {
        // The walk covers the whole list, so an exit hook also runs for a driver whose init failed
        // and must cope with that.
        if (list[i].exit) list[i].exit();
    }
    // the loader frees the descriptors it made; others belong to whoever
    // registered them
    for (int i = 0; i < list_count(&g_reg.plugins); i++) {
        auto *drv = static_cast<bd_drv *>(ptr_vector_mt_get(&g_reg.plugins, i));
        if (libplugin_owns(drv)) libplugin_free(drv);
    }
    ptr_vector_mt_exit(&g_reg.plugins);
    ptr_vector_mt_exit(&g_reg.builtin);
    g_reg.preferred = nullptr;
    g_reg.direct = nullptr;
    net_env_exit();
    return 0;
}

int bd_register_builtin(const bd_drv *drv)
{
    // the list holds plain pointers; built-in descriptors are only read back
    // as const
    return ptr_vector_mt_push_back(&g_reg.builtin, const_cast<bd_drv *>(drv)) == 0 ? 0 : -1;
}

int bd_register_plugin(bd_drv *drv)
{
    return ptr_vector_mt_push_back(&g_reg.plugins, drv) == 0 ? 0 : -1;
}

// Null until a BD_TYPE_FILE driver is registered, and again after bd_exit. bd_open2s takes it for
// plain paths without a probe, unless BD_O_IMAGE is set.
const bd_drv *bd_direct_driver()
{
    return g_reg.direct;
}

const char *bd_exe_dir()
{
    return g_reg.exe_dir;
}

// The first driver to accept wins. Plug-ins are asked in load order, built-ins newest first:
// registered A, B, C, they are asked C, B, A. A built-in that accepts nearly everything therefore
// belongs early in the list.
const bd_drv *bd_find_driver(const char *path, uint32_t oflag)
{
    if (!path) return nullptr;
    if (probe_ok(g_reg.preferred, path, oflag)) return g_reg.preferred;
    for (int i = 0; i < list_count(&g_reg.plugins); i++) {
        auto *drv = static_cast<bd_drv *>(ptr_vector_mt_get(&g_reg.plugins, i));
        if (probe_ok(drv, path, oflag)) return drv;
    }
    for (int i = list_count(&g_reg.builtin) - 1; i >= 0; i--) {
        auto *drv = static_cast<const bd_drv *>(ptr_vector_mt_get(&g_reg.builtin, i));
        if (probe_ok(drv, path, oflag)) return drv;
    }
    return nullptr;
}

int bd_probe_local(const char *path, size_t size, bool (*match)(const char *local))
{
    if (url_get_proto_type(path) != URL_PROTO_FILE) return -1;
    os_heap_rec<url_text> local;
    // A size above the heap buffer is refused before url_get_path could write past its end; like a
    // failed read, it counts as no match.
    if (!local.p || size > sizeof(local->t) || url_get_path(path, local->t, size) != 0) return -1;
    return match(local->t) ? 0 : -1;
}

// Chooses by probing alone, with read-only flags. bd_open2s skips the probes for a plain path and
// passes its own flags, so the driver found here can differ from the one an open picks.
const bd_drv *bd_probe_driver(const char *path)
{
    if (!path) return nullptr;
    os_heap_rec<url_text> resolved;
    if (!resolved.p || conf_client_resolve_path(path, resolved->t, nullptr) != 0) return nullptr;
    return bd_find_driver(resolved->t, BD_O_RDONLY);
}

uint32_t bd_probe_type(const char *path)
{
    const bd_drv *drv = bd_probe_driver(path);
    return drv ? drv->type : 0;
}

const char *bd_probe_name(const char *path)
{
    const bd_drv *drv = bd_probe_driver(path);
    return drv && drv->name ? drv->name : "unkown";
}

uint32_t bd_drv_type(const bd_dev *dev)
{
    return dev && dev->drv ? dev->drv->type : 0;
}

const char *bd_drv_name(const bd_dev *dev)
{
    return dev && dev->drv && dev->drv->name ? dev->drv->name : "";
}

verr bd_errno(const bd_dev *dev)
{
    return dev ? dev->err.code : 0;
}

const char *bd_errstr(const bd_dev *dev)
{
    return dev ? errp_str(&dev->err) : "";
}

// Raw types 5 and 6 give fixed and 2 gives extensible; the rest, such as a stream (3), count as
// unlimited.
uint32_t bd_size_type_of(uint32_t raw_type)
{
    if (raw_type == BD_RAW_BLOCK || raw_type == BD_RAW_VIRTUAL) return BLOCK_SIZE_FIXED;
    if (raw_type == BD_RAW_FILE) return BLOCK_SIZE_EXTENSIBLE;
    return BLOCK_SIZE_UNLIMITED;
}

const char *bd_size_type_name(uint32_t size_type)
{
    switch (size_type) {
    case BLOCK_SIZE_FIXED:
        return "fixed size type";
    case BLOCK_SIZE_EXTENSIBLE:
        return "extensible size type";
    case BLOCK_SIZE_UNLIMITED:
        return "unlimited size type";
    default:
        return "error size type";
    }
}

// The 64-bit parameter keeps a wide value from being cut down to a valid one: 4294967808 is
// refused, though its low 32 bits are 512.
int bd_sector_size_valid(int64_t n)
{
    return n == 512 || n == 1024 || n == 2048 || n == 4096;
}

// The index counts from 1: 1 gives 512 and 4 gives 4096, while 0 or 5 gives 0, which
// bd_sector_size_valid refuses.
int32_t bd_sector_size_by_index(int32_t i)
{
    static constexpr int32_t sizes[] = {512, 1024, 2048, 4096};
    return i >= 1 && i <= 4 ? sizes[i - 1] : 0;
}

const char *bd_sector_size_list()
{
    return "512 1024 2048 4096";
}
