// Writer of stream-optimised VMDK images: 64 KiB grains, each deflated
// into one grain record, written strictly in ascending order; all-zero
// grains are left out.  A new image gets its descriptor, empty tables and
// an unfinished header ("kdmv") before its first grain; the grain directory
// and tables stay in memory and are written at close.  An image whose copy
// did not reach the end stays resumable: a clean stop records the write
// position in the header, and a later open of the same path with the same
// size takes the tables and then every whole grain record written after
// that position (after a kill or a power loss, all of them), and continues
// after the last one.
//
// Layout in 512-byte sectors: header at 0, descriptor at 1-20, grain
// directory at 21, grain tables (4 sectors each) after it, grain records
// from overHead, and the end-of-stream marker when complete.
#pragma once

#include <cstdint>

#include "libnet/net_abort.h"
#include "roreri/comm/verr.h"

struct vmdk_ctx;

#define VMDK_SECTOR 512u
#define VMDK_HEAD_SIZE 512u
// Resume fields in the header's padding.
#define VMDK_OFF_W_OFFSET 79
#define VMDK_OFF_NEXT_SECTOR 87
#define VMDK_OFF_LEVEL 91

// Opens path for writing.  Query keys: "fsize" (required, bytes),
// "sector_size" (only 512), "pack_level" (deflate level 0-9, default 0).
inline constexpr const char *k_vmdk_query_keys[] = {"fsize", "sector_size", "pack_level", nullptr};
// A file name holding a control character (below 0x20, or 0x7F) is refused
// before the file is touched.  NULL with errp filled on failure.
vmdk_ctx *vmdk_open(const char *path, uint32_t oflag, pl_err *errp);
// The comm adaptor's open.
void *vmdk_open_comm(const char *path, uint32_t oflag, net_abort *abort, pl_err *errp, const char *given);
// Bytes taken, 0 past the end, or -1 with the error in the open's errp.
int64_t vmdk_pwrite(void *ctx, const void *buf, uint32_t len, uint64_t pos);
// Writes the metadata (unless the image was opened complete) and frees the
// context; 0 or -1.
int vmdk_close(void *ctx);
// fsize when opened complete, else the offset up to which data was written.
int64_t vmdk_fsize(void *ctx);
int32_t vmdk_sector_size(void *ctx);
// 5 (fixed) when opened complete, else 2 (extensible).
int32_t vmdk_size_type(void *ctx);
// Reads nothing (0).
int64_t vmdk_pread(void *ctx, void *buf, uint32_t len, uint64_t pos);
int vmdk_sync(void *ctx);
