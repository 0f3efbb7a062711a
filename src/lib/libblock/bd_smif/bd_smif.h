// The "smif" driver: disk images of the published EWF, VMDK, VHD/VHDX, QCOW
// and split raw formats through their image libraries; new EWF images are
// written with case metadata and the MD5 and SHA-1 of their data.
#pragma once

struct bd_drv;

extern const bd_drv bdrv_smif_drv;
