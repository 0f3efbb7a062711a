// The "vdi" driver: VDI disk images, read-only.
#pragma once

struct bd_drv;

bd_drv *bdrv_vdi_init();
int bdrv_vdi_exit();
