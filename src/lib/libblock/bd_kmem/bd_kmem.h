// The "kmem" driver: a placeholder device that only has a size
// (dev://kmem_disk?size=..).
#pragma once

struct bd_drv;

bd_drv *bdrv_kmem_init();
int bdrv_kmem_exit();
