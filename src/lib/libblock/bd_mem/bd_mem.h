// The "mem" driver: a sparse disk in this process's memory
// (dev://umem_disk?size=..).
#pragma once

struct bd_drv;

bd_drv *bdrv_mem_init();
int bdrv_mem_exit();
