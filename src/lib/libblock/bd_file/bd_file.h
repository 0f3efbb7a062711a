// The "file" driver: local files, block devices and the standard streams.
#pragma once

struct bd_drv;

bd_drv *bdrv_file_init();
int bdrv_file_exit();
