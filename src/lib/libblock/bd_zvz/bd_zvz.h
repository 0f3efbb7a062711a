// The "zvz" driver: a zvz container behind the block-device interface, with
// packed read and write slots for moving records between two containers.
#pragma once

struct bd_drv;

extern const bd_drv bdrv_zvz_drv;
