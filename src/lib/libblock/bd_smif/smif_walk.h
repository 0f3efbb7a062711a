// The table walks of QCOW and VMDK images in the driver: what each read
// needs is checked before the library reads it, zero clusters and grains
// are answered without the library, and what cannot be read is named.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block/block.h"
#include "libblock/bd_smif/smif_ops.h"

struct smif_walk;

// The read callback of the checks over an open file (an os_file_ctx).
int smif_file_read(void *ctx, uint64_t off, void *buf, size_t len);

// The walk of the QCOW image at local, before the library gets it; 0, or
// -1 with dev->err filled (a format error, a feature the library cannot
// read, or a file that cannot be read).  *w stays NULL when the file
// cannot be opened: the library's open then fails on its own.
int smif_walk_open_qcow(smif_walk **w, bd_dev *dev, const char *local);
// The walk of the VMDK image that the library opened (its extent data
// files too); 0, or -1 with dev->err filled.
int smif_walk_open_vmdk(smif_walk **w, bd_dev *dev, const smif_ops *ops, void *lib, const char *local);
void smif_walk_free(smif_walk *w);
// Reads len bytes at off (within the disk) through the walk: the bytes
// read, or -1 with dev->err filled.
int32_t smif_walk_read(smif_walk *w, bd_dev *dev, const smif_ops *ops, void *lib, uint64_t off, void *buf,
                       uint32_t len);
