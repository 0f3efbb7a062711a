// Reader of dynamic and fixed VDI disk images: the 512-byte header, a block
// map loaded lazily one 4 KiB page at a time, and the data blocks.
#pragma once

#include <cstdint>

#include "roreri/comm/verr.h"

struct vdi_ctx;

// Error code of an image this reader cannot serve (bad header, or a kind of
// image whose blocks it cannot place).
#define VDI_E_FORMAT (-147)
// Error code of a read whose block map page or block data does not lie
// wholly within the file (a cut image).
#define VDI_E_DATA (-148)

// Opens the image with the file object's open flags; NULL with errp filled.
vdi_ctx *vdi_open(const char *path, uint32_t oflag, pl_err *errp);
// Disk size in bytes.
int64_t vdi_get_size(const vdi_ctx *ctx);
// whence 0 absolute, 1 from the current offset, 2 from the disk size; the new
// offset, or -1 (offset unchanged) when it is negative or not below the size.
int64_t vdi_seek(vdi_ctx *ctx, int64_t off, int whence);
// Reads len bytes from the current offset and advances it: len, or -1 with
// the error in the context's record.  Bytes of unallocated blocks are zeros;
// a block that the file does not hold whole fails the read (VDI_E_DATA).
int64_t vdi_read(vdi_ctx *ctx, void *buf, uint32_t len);
// File offset of the byte at the current offset, 0 when it reads as zeros
// (or when its map page cannot be read, which vdi_read reports).
uint64_t vdi_block_offset(vdi_ctx *ctx);
// Writes len bytes at the current offset, allocating blocks at the end of
// the file; len or -1.  The changed map is written back at close.
int64_t vdi_write(vdi_ctx *ctx, const void *buf, uint32_t len);
// The context's last error.
const pl_err *vdi_error(const vdi_ctx *ctx);
// Writes back changed map pages (and then the header), closes, frees.
void vdi_close(vdi_ctx *ctx);
