// Internals shared by the sources of the block layer.
#pragma once

#include "libblock/block/block.h"

// Size of path buffers (resolved paths carry queries).
#define BD_PATH_SIZE 8192

// The driver of plain local paths ("file"), NULL before it is registered.
bd_drv *bd_direct_driver();
// The executable's directory recorded at start.
const char *bd_exe_dir();

// Adds connect_timeout 6, read_timeout 15 and write_timeout 8 when absent.
void bd_set_default_timeouts(char *url);

// Sets the device's error record.
#define BD_ERRP_SET(dev, code, ...) ERRP_SET(&(dev)->err, (code), __VA_ARGS__)
