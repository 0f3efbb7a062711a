// The "file" driver: local files, block devices and the standard streams.
#pragma once

struct bd_drv;

extern const bd_drv bdrv_file_drv;
