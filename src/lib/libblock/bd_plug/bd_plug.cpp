// The plug-in loader.  A module path is used when absolute and otherwise
// taken against the executable's directory, so the dynamic loader always
// receives a path with a '/' and never searches LD_LIBRARY_PATH or its
// cache.  Every required export is looked up before any module code runs;
// a module that lacks one is closed again.  Loaded modules stay loaded.
#include "libblock/bd_plug/bd_plug.h"

#include <cstring>

#include "libblock/block/bd_builtin.h"
#include "libblock/block/bd_imp.h"
#include "libblock/block/bd_log.h"
#include "libblock/plug_comm/plug_comm.h"
#include "libconf/conf.h"
#include "liblog/log2.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_dlopen.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_vector.h"

namespace {

// A descriptor made by the loader; drv comes first so the descriptor's
// address is the record's.
struct plug_desc {
    bd_drv drv;
    plug_desc *next;
};

// Descriptors made and not yet freed (main thread only: loading and bd_exit).
plug_desc *g_loaded = nullptr;

// The path handed to the dynamic loader; false when there is none.
bool module_path(const char *path, char *out, size_t size)
{
    // The two parts are joined with no separator, so the directory has to bring its own trailing
    // '/': "/opt/app/" and "x.so" give "/opt/app/x.so".
    const char *dir = path[0] == '/' ? "" : bd_exe_dir();
    if (path[0] != '/' && dir[0] != '/') return false;
    // The sum leaves room for the terminator: 4095 characters fit a 4096-byte buffer, 4096 are
    // refused rather than cut to another file's name.
    if (strlen(dir) + strlen(path) >= size) return false;
    str_sprintf_s(out, size, "%s%s", dir, path);
    return true;
}

// F is deduced from the record's field, so the cast follows plugin_rec and a module whose export
// has another signature goes unnoticed. A missing symbol stores null in out.
template <typename F>
bool lookup(void *mod, const char *name, F *out)
{
    void *p = os_dlsym(mod, name);
    *out = reinterpret_cast<F>(p);
    return p != nullptr;
}

// Looks up every export in order; false at the first required one missing.
bool lookup_all(void *mod, const char *path, plugin_rec *r)
{
    if (!lookup(mod, "zv_disk_plug_name", &r->name_fn)) {
        char shown[URL_BUF_SIZE];
        BD_DBG("os_dlsym [%s] zv_disk_plug_name failed\n", os_path_log(path, shown));
        return false;
    }
// The macro returns from lookup_all itself, leaving the later fields null; the caller closes the
// module and frees the record.
#define ZV_PLUG_LOOKUP(sym, field)                            \
    if (!lookup(mod, #sym, &r->field)) {                      \
        BD_DBG("os_dlsym " #sym " failed\n");                 \
        return false;                                         \
    }
    ZV_PLUG_LOOKUP(zv_disk_plug_version, version_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_support_exts, support_exts_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_support_open, support_open_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_init, init_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_probe, probe_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_open, open_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_close, close_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_last_errno, last_errno_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_fsize, fsize_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_sector_size, sector_size_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_is_fixed_size, is_fixed_size_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_pread, pread_fn)
    ZV_PLUG_LOOKUP(zv_disk_plug_pwrite, pwrite_fn)
#undef ZV_PLUG_LOOKUP
    if (!lookup(mod, "zv_disk_plug_sync", &r->sync_fn)) BD_DBG("os_dlsym zv_disk_plug_sync failed\n");
    // sync_fn may still be null here, so a caller has to test it before use.
    return true;
}

// Stands between module or loader texts and "%s", which must not receive a null pointer.
const char *text_or_empty(const char *s)
{
    return s ? s : "";
}

}  // namespace

// The record is allocated before the module is opened, so running out of memory there leaves
// nothing to close. Once the lookups succeed the module is never closed again, even if a later
// allocation fails. The descriptor comes back unregistered; the caller registers it or hands it to
// libplugin_free.
bd_drv *libplugin_init(const char *path)
{
    if (!path || !path[0]) return nullptr;
    char shown[URL_BUF_SIZE];
    os_path_log(path, shown);
    BD_DBG("[%s] ==>\n", shown);
    char full[4096];
    if (!module_path(path, full, sizeof(full))) {
        BD_DBG("os_dlopen2 [%s] error: no module path\n", shown);
        return nullptr;
    }
    auto *rec = static_cast<plugin_rec *>(os_malloc0(sizeof(plugin_rec)));
    if (!rec) return nullptr;
    void *mod = os_dlopen2(full);
    if (!mod) {
        const char *e = os_dlerror();
        BD_DBG("os_dlopen2 [%s] error: %s\n", shown, text_or_empty(e));
        os_free(rec);
        return nullptr;
    }
    if (!lookup_all(mod, shown, rec)) {
        os_dlclose(mod);
        os_free(rec);
        return nullptr;
    }
    rec->kind = COMM_KIND_PLUGIN;
    // The name is borrowed from the module, not copied, which holds only because the module stays
    // open from here on.
    rec->name = text_or_empty(rec->name_fn());
    BD_DBG("plugin_name=[%s]\n", rec->name);
    BD_DBG("plugin_version=[%s]\n", text_or_empty(rec->version_fn()));
    BD_DBG("exts=[%s]\n", text_or_empty(rec->support_exts_fn()));
    BD_DBG("support_open=[%d]\n", rec->support_open_fn());
    // This lives on the stack, so the pointer given to init_fn is valid only during that call.
    const plug_host_info info = {PLUG_HOST_INFO_VERSION, log2_plug_printf};
    rec->init_fn(&info);

    rec->path = os_strdup(full);
    auto *d = static_cast<plug_desc *>(os_malloc0(sizeof(plug_desc)));
    // Either allocation may have failed, so both results are tested together and everything made
    // by the host is released.
    if (!rec->path || !d) {
        os_free(rec->path);
        os_free(rec);
        os_free(d);
        return nullptr;
    }
    rec->used = 0;
    // rec becomes the descriptor's opaque pointer, which bdrv_plugin_probe and libplugin_free cast
    // back to plugin_rec.
    comm_drv_fill(&d->drv, BD_TYPE_PLUGIN, rec->name, bdrv_plugin_probe, rec);
    d->drv.exts = rec->support_exts_fn();
    d->drv.support_open = rec->support_open_fn();
    d->drv.query_foreign = 1;  // the module reads the path's query as it likes
    d->next = g_loaded;
    g_loaded = d;
    return &d->drv;
}

// Compares addresses without reading through drv, so null or a descriptor of another driver simply
// gives 0.
int libplugin_owns(const bd_drv *drv)
{
    for (plug_desc *d = g_loaded; d; d = d->next)
        if (&d->drv == drv) return 1;
    return 0;
}

void libplugin_free(bd_drv *drv)
{
    // Walking the links rather than the nodes lets the head and a middle entry be unlinked the
    // same way. A descriptor not in the list is left alone.
    for (plug_desc **pp = &g_loaded; *pp; pp = &(*pp)->next) {
        if (&(*pp)->drv != drv) continue;
        plug_desc *d = *pp;
        *pp = d->next;
        auto *rec = static_cast<plugin_rec *>(d->drv.opaque);
        os_free(rec->path);
        os_free(rec);
        os_free(d);
        return;
    }
}

// Empty pieces and those of 4096 bytes or more are skipped, and a module that fails does not stop
// the rest: "a.so||b.so" tries a.so, then b.so.
int bd_load_plugins(const char *list)
{
    if (!list) return 0;
    const char *p = list;
    while (*p) {
        const char *end = strchr(p, '|');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        char one[4096];
        if (n > 0 && n < sizeof(one)) {
            memcpy(one, p, n);
            one[n] = '\0';
            bd_drv *drv = libplugin_init(one);
            // A refused descriptor is still owned here and is freed; a registered one must stay
            // alive.
            if (drv && bd_register_plugin(drv) != 0) libplugin_free(drv);
        }
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

int bd_load_conf_plugins(const char *ini_path)
{
    conf_ctx *conf = ini_path ? conf_load(ini_path) : nullptr;
    if (!conf) {
        char shown[URL_BUF_SIZE];
        BD_VERB("load [%s] failed\n", os_path_log(ini_path, shown));
        return -1;
    }
    // Items are joined with '|' and split again by bd_load_plugins, so an item containing '|'
    // counts as several modules. A missing section leaves the list empty and still returns 0.
    char list[4096] = "";
    str_vector *v = conf_get_list(conf, "bd_plugins_load");
    for (int i = 0; v && i < v->count; i++) {
        if (list[0]) str_safecat(list, sizeof(list), "|");
        str_safecat(list, sizeof(list), v->items[i]);
    }
    if (v) str_vector_free(v);
    conf_close(conf);
    BD_VERB("bd_plug_list=[%s]\n", list);
    if (list[0]) bd_load_plugins(list);
    return 0;
}

int bdrv_plugin_probe(const char *path, uint32_t oflag, void *opaque)
{
    auto *rec = static_cast<plugin_rec *>(opaque);
    int r = rec->probe_fn(path, oflag, rec);
    // The flag limits the log line to the first accepted path; the module's result is returned
    // unchanged either way.
    if (r == 0 && !rec->used) {
        rec->used = 1;
        char shown[URL_BUF_SIZE];
        BD_LOG(LOG2_DBG | LOG_F_NET, "use plugin [%s] [%s]\n", os_path_log(rec->path, shown), rec->name);
    }
    return r;
}
