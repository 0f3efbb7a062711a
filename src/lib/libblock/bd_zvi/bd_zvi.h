// The "zvi" driver: write caches (libzvi) through the comm adaptor.  It is
// the preferred driver, asked before every other one, and takes paths with
// the query key "wcache" and local paths ending in ".zvi".
#pragma once

#include <cstdint>

struct bd_drv;

extern const bd_drv bdrv_zvi_drv;
int bdrv_zvi_init();
int bdrv_zvi_probe(const char *path, uint32_t oflag, void *opaque);
// 1 when path is a local path whose path part ends in ".zvi" (any case).
int bdrv_zvi_is_desc(const char *path);
