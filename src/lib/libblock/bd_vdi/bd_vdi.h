// The "vdi" driver: VDI disk images, read-only.
#pragma once

struct bd_drv;

extern const bd_drv bdrv_vdi_drv;
