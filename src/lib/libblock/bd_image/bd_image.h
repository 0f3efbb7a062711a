// Shared pieces of the drivers of fixed-size images (smif, vdi, aff4): the
// size recorded at open is the device's size, and reads end there.
#pragma once

#include <cstdint>

struct bd_dev;

// Largest single transfer: results must fit the slots' 32-bit counts.
#define BD_IMAGE_MAX_IO 0x7FFFF000u

// Bytes of a read of len at offset that lie before the device's recorded
// size (0 at or past it).
uint32_t bdrv_image_read_len(const bd_dev *dev, uint64_t offset, uint32_t len);
// The size slot: the size recorded by the open.
int64_t bdrv_image_size(bd_dev *dev, void *handle);
