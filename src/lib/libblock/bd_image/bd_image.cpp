/*
 * Bounds reads by the size kept in the device record and reports that same size, without
 * consulting the driver's handle.
 */
#include "libblock/bd_image/bd_image.h"

#include "libblock/block/block.h"

uint32_t bdrv_image_read_len(const bd_dev *dev, uint64_t offset, uint32_t len)
{
    if (offset >= dev->fsize) return 0;
    if (len > BD_IMAGE_MAX_IO) len = BD_IMAGE_MAX_IO;
    return dev->fsize - offset < len ? (uint32_t)(dev->fsize - offset) : len;
}

int64_t bdrv_image_size(bd_dev *dev, void *handle)
{
    (void)handle;
    return (int64_t)dev->fsize;
}
