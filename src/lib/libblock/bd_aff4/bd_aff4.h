// The "aff4" driver: AFF4 forensic images, read-only, through an external
// AFF4 library loaded at run time from the executable's directory.
#pragma once

struct bd_drv;

extern const bd_drv bdrv_aff4_drv;
