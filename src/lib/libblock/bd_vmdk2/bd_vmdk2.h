// The "vmdk2" driver: the stream-optimised VMDK writer (libvmdk) through
// the comm adaptor, for local ".vmdk" paths opened for writing.
#pragma once

#include <cstdint>

struct bd_drv;

extern const bd_drv bdrv_vmdk2_drv;
int bdrv_vmdk2_probe(const char *path, uint32_t oflag, void *opaque);
