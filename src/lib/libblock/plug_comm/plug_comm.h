// The comm adaptor: one set of block-driver operations serving any device
// described by a small table of functions.  The table is a built-in
// driver's comm_ops (kind 1) or a loaded module's plugin_rec (kind 0); the
// two are told apart by their first word.
#pragma once

#include <cstdint>

#include "libblock/block/block.h"

// Table of a built-in comm driver (a static record with designated
// initialisers; its descriptor's opaque word points at it).
struct comm_ops {
    uint32_t kind;  // 1
    const bd_drv *drv;
    // A handle, or NULL with errp filled.  given is the caller's path
    // before resolution.
    void *(*open)(const char *path, uint32_t oflag, net_abort *abort, pl_err *errp, const char *given);
    int (*close)(void *h);
    int64_t (*fsize)(void *h);
    int32_t (*sector_size)(void *h);
    int32_t (*size_type)(void *h);  // optional raw device type; 6 without it
    int64_t (*pread)(void *h, void *buf, uint32_t len, uint64_t offset);
    int64_t (*pwrite)(void *h, const void *buf, uint32_t len, uint64_t offset);
    int (*sync)(void *h);  // optional; negative on failure
};

#define COMM_KIND_PLUGIN 0u
#define COMM_KIND_OPS 1u

// Driver handle of a comm-adaptor device.
struct comm_handle {
    void *h;            // the table's own handle
    uint32_t raw_type;  // reported by BLOCK_GET_RAW_INFO
    void *table;        // comm_ops or plugin_rec
};

void *comm_plugin_open(const char *path, bd_open_args *args);
int comm_plugin_close(void *handle);
int32_t comm_plugin_read(bd_dev *dev, void *handle, uint64_t offset, void *buf, uint32_t len);
int32_t comm_plugin_write(bd_dev *dev, void *handle, uint64_t offset, const void *buf, uint32_t len);
int64_t comm_plugin_size(bd_dev *dev, void *handle);
int32_t comm_plugin_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len);

// A descriptor with the adaptor's slots, the type, name, probe and opaque
// (the table); no packed slots.  Constant: built-in comm drivers define their
// descriptor with it.
constexpr bd_drv comm_drv(uint32_t type, const char *name, int (*probe)(const char *, uint32_t, void *),
                          void *opaque, const char *const *keys = nullptr)
{
    return bd_drv{
        .type = type,
        .opaque = opaque,
        .name = name,
        .probe = probe,
        .open = comm_plugin_open,
        .close = comm_plugin_close,
        .read = comm_plugin_read,
        .write = comm_plugin_write,
        .size = comm_plugin_size,
        .ioctl = comm_plugin_ioctl,
        .keys = keys,
    };
}

// Fills a descriptor as comm_drv does (plug-ins, whose descriptors the loader
// allocates).
void comm_drv_fill(bd_drv *drv, uint32_t type, const char *name, int (*probe)(const char *, uint32_t, void *),
                   void *opaque);
