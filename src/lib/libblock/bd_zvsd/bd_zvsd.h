// The "zvsd" driver: a file on the remote file service (zvp:// and zvps://
// paths) as an end of a copy, one session and one remote file per device.
#pragma once

struct bd_drv;

extern const bd_drv bdrv_zvsd_drv;
int bdrv_zvsd_init();
int bdrv_zvsd_exit();
