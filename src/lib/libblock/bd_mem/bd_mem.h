// The "mem" driver: a sparse disk in this process's memory
// (dev://umem_disk?size=..).
#pragma once

#include <cstdint>

struct bd_drv;
struct bd_dev;

bd_drv *bdrv_mem_init();
int bdrv_mem_exit();

// Control commands of a memory disk, shared by "mem" and "kmem": pack type 0,
// raw type 6 with type_text as the model, -37 for the rest.  src names the
// driver in error records.
int bdrv_memory_disk_ioctl(bd_dev *dev, int32_t cmd, void *arg, const char *type_text, const char *src);
