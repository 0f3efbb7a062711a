// The "mem" driver: a sparse disk in this process's memory
// (dev://umem_disk?size=..).
#pragma once

#include <cstdint>

struct bd_drv;
struct bd_dev;

extern const bd_drv bdrv_mem_drv;

// The query key of the memory disks (mem, kmem): their size.
inline constexpr const char *k_mem_query_keys[] = {"size", nullptr};

// The ioctl slot of drivers whose devices answer only the pack type and the
// raw information (mem, kmem, vdi, aff4, curl): pack type 0, raw type 6 with
// the descriptor's raw_model as the model, -37 "Not supported." for the rest;
// the descriptor's err_src names the driver in error records.
int32_t bdrv_memory_disk_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t arg_len);
