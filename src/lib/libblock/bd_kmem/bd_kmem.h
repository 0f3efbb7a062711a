// The "kmem" driver: a placeholder device that only has a size
// (dev://kmem_disk?size=..).
#pragma once

struct bd_drv;

extern const bd_drv bdrv_kmem_drv;
