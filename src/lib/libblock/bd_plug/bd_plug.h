// The plug-in loader: loads disk modules that export the zv_disk_plug_*
// functions and registers one driver of type 12 for each, served by the
// comm adaptor.  Modules stay loaded for the life of the process.
#pragma once

#include <cstdint>

#include "libblock/bd_plug/zv_disk_plug.h"

struct bd_drv;

static_assert(sizeof(plug_host_info) == 16, "plug_host_info is {u32, pointer}");

// One loaded module (kind 0; a comm_ops table has kind 1 in the same word).
struct plugin_rec {
    uint32_t kind;  // 0
    char *path;     // owned copy of the module path
    const char *name;
    uint32_t used;  // 1 once a probe of it has accepted a path
    const char *(*name_fn)();
    const char *(*version_fn)();
    const char *(*support_exts_fn)();
    int (*support_open_fn)();
    int (*init_fn)(const plug_host_info *);
    int (*probe_fn)(const char *, uint32_t, void *);
    void *(*open_fn)(const char *, uint32_t, char *, void *);
    int (*close_fn)(void *);
    int (*last_errno_fn)(void *);
    int64_t (*fsize_fn)(void *);
    int (*sector_size_fn)(void *);
    int (*is_fixed_size_fn)(void *);
    int64_t (*pread_fn)(void *, void *, uint32_t, uint64_t);
    int64_t (*pwrite_fn)(void *, const void *, uint32_t, uint64_t);
    int (*sync_fn)(void *);  // optional
};

// Loads one module; its descriptor, or NULL (debug lines say why).  A
// relative path is taken against the executable's directory.
bd_drv *libplugin_init(const char *path);
// Frees a descriptor made by libplugin_init; the module stays loaded.
void libplugin_free(bd_drv *drv);
// 1 when drv is a descriptor made by libplugin_init and not yet freed.
int libplugin_owns(const bd_drv *drv);
// Loads every module of a '|'-separated list, registering each; 0.
int bd_load_plugins(const char *list);
// Loads the modules listed in section [bd_plugins_load] of an INI file
// (keys of digits only, in order); 0, or -1 when the file cannot be read.
int bd_load_conf_plugins(const char *ini_path);
// Probe slot of plug-in descriptors.
int bdrv_plugin_probe(const char *path, uint32_t oflag, void *opaque);
