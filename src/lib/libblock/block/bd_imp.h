// Internals shared by the sources of the block layer.
#pragma once

#include "libblock/block/block.h"

// Size of path buffers (resolved paths carry queries).
#define BD_PATH_SIZE 8192

// The driver of plain local paths ("file"), NULL before it is registered.
const bd_drv *bd_direct_driver();
// The executable's directory recorded at start.
const char *bd_exe_dir();

// The format hooks of bd_set_format_hooks: without a hook the window fails
// with "no partition reader" and the cache name with -1.
int bd_get_vol_hooked(const char *path, int32_t vol_idx, bd_vol_info *out, char *err);
int bd_cache_name_hooked(const char *path, char *buf, size_t size);

// Adds connect_timeout 6, read_timeout 15 and write_timeout 8 when absent.
void bd_set_default_timeouts(char *url);

// Sets the device's error record.
#define BD_ERRP_SET(dev, code, ...) ERRP_SET(&(dev)->err, (code), __VA_ARGS__)
