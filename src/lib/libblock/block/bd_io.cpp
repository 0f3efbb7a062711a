// Device I/O: window-relative positional and sequential transfers, the
// sector cipher on the way in and out, packed transfers, positions.
#include <cstring>

#include "libblock/block/bd_imp.h"
#include "libblock/block/bd_log.h"
#include "libcrypt/crypt_bs2.h"
#include "roreri/os/pl_assert.h"

namespace {

// Shared answer for a driver without a read or write function. The return is a plain -1; the
// reason, BD_E_NOT_IMPLEMENTED, is found in the device's error record.
int32_t no_slot(bd_dev *dev)
{
    BD_ERRP_SET(dev, BD_E_NOT_IMPLEMENTED, "The request function is not implemented.");
    return -1;
}

// Absolute position of a transfer at abs (BD_OFF_CUR: the driver's own
// position, asked from the driver); 0, or -1.
int current_abs(bd_dev *dev, uint64_t abs, uint64_t *out)
{
    if (abs != BD_OFF_CUR) {
        *out = abs;
        return 0;
    }
    os_file_info info = {};
    // The driver is asked directly, not through bd_ioctl: bd_raw_info would turn the offset into a
    // window-relative one, while window_room compares absolute positions.
    if (!dev->drv->ioctl || dev->drv->ioctl(dev, dev->handle, BLOCK_GET_RAW_INFO, &info, sizeof(info)) < 0) return -1;
    *out = static_cast<uint64_t>(info.offset);
    return 0;
}

// A partition window is fixed-size: a write is cut at its end, so that it
// cannot run over what follows it on the device.  The bytes that may be
// written, or -1.
int64_t window_room(bd_dev *dev, uint64_t abs, uint32_t len)
{
    if (!dev->vol_fixed) return len;
    uint64_t at = 0;
    if (current_abs(dev, abs, &at) != 0) return -1;
    uint64_t end = dev->vol_start + dev->vol_size;
    if (at >= end) return 0;
    // Example: a window of 500 bytes starting at 1000 ends at 1500. A write of 200 bytes at 1400
    // gets 100, and one at 1500 gets 0 by the test above.
    return end - at < len ? static_cast<int64_t>(end - at) : len;
}

}  // namespace

// Turns a window-relative offset into the device's own. BD_OFF_CUR becomes pos plus the window
// start when the layer tracks the position (pos 512 in a window at 4096 gives 4608). With keep_pos
// it is passed on unchanged, and the driver uses the position it keeps itself.
uint64_t bd_abs_offset(const bd_dev *dev, uint64_t offset)
{
    if (offset == BD_OFF_CUR) {
        if (dev->keep_pos) return BD_OFF_CUR;
        offset = dev->pos;
    }
    return offset + dev->vol_start;
}

uint64_t bd_offset_2_rel(const bd_dev *dev, uint64_t offset)
{
    if (offset == BD_OFF_CUR) return 0;
    // An offset below the window start would wrap to a huge value in the subtraction.
    PL_ASSERT_TAG(BD_LOG_TAG, offset>=dev->vol_start);
    return offset - dev->vol_start;
}

// The cipher is keyed by absolute position in units of 512 bytes, so the absolute offset counts,
// not the window-relative one: in a window at 100, offset 412 passes (512) and offset 0 does not.
// BD_OFF_CUR is refused because no position is known to decipher with.
int bd_crypt_check(bd_dev *dev, uint32_t len, uint64_t absolute)
{
    if (len % 512 != 0) {
        BD_ERRP_SET(dev, BD_E_INVALID, "len=%u crypt must 512 alignment", len);
        dev->crypt_refused = 1;
        return -1;
    }
    if (absolute == BD_OFF_CUR || absolute % 512 != 0) {
        BD_ERRP_SET(dev, BD_E_INVALID, "offset=%lld crypt must 512 alignment", static_cast<long long>(absolute));
        dev->crypt_refused = 1;
        return -1;
    }
    return 0;
}

// Tells a transfer refused for its alignment from one that failed in the driver. bd_pread and
// bd_pwrite clear the flag when they start, so ask before the next transfer.
int bd_crypt_refused(const bd_dev *dev)
{
    return dev != nullptr && dev->cipher != nullptr && dev->crypt_refused != 0;
}

int32_t bd_pread(bd_dev *dev, void *buf, uint32_t len, uint64_t offset)
{
    uint64_t abs = bd_abs_offset(dev, offset);
    dev->crypt_refused = 0;
    if (!dev->drv->read) return no_slot(dev);
    int32_t n = dev->drv->read(dev, dev->handle, abs, buf, len);
    // The check comes after the read and looks at the requested len, so a read that returns
    // nothing or fails is passed on as it is, and a short one is judged by what was asked. When it
    // refuses, buf already holds the bytes still enciphered.
    if (n > 0 && dev->cipher) {
        if (bd_crypt_check(dev, len, abs) != 0) return -1;
        cipher_bs_decrypt(dev->cipher, abs, buf, static_cast<uint32_t>(n));
    }
    return n;
}

int32_t bd_pwrite(bd_dev *dev, void *buf, uint32_t len, uint64_t offset)
{
    dev->crypt_refused = 0;
    if (!dev->drv->write) return no_slot(dev);
    uint64_t abs = bd_abs_offset(dev, offset);
    int64_t room = window_room(dev, abs, len);
    if (room < 0) return -1;
    // A write at or past the window's end answers 0 bytes, not an error.
    if (room == 0 && len != 0) return 0;
    // The cut comes before the cipher step, so the alignment check and the encryption cover just
    // the bytes that will be written.
    len = static_cast<uint32_t>(room);
    if (dev->cipher) {
        if (bd_crypt_check(dev, len, abs) != 0) return -1;
        // Encrypts in the caller's buffer: afterwards buf no longer holds the plain data, even if
        // the driver's write fails. A caller that needs the data again must pass a copy, as
        // pattern_write does.
        cipher_bs_encrypt(dev->cipher, abs, buf, len);
    }
    return dev->drv->write(dev, dev->handle, abs, buf, len);
}

int32_t bd_preadz(bd_dev *dev, void *buf, uint32_t len, uint32_t *packed_len, uint64_t offset)
{
    // Without packed mode this is a plain read, and packed_len is left untouched.
    if (!dev->readz_on) return bd_pread(dev, buf, len, offset);
    PL_ASSERT_TAG(BD_LOG_TAG, dev->drv->bdrv_readz!=NULL);
    return dev->drv->bdrv_readz(dev, dev->handle, bd_abs_offset(dev, offset), buf, len, packed_len);
}

int32_t bd_pwritez(bd_dev *dev, void *buf, uint32_t plain_len, uint32_t packed_len, uint64_t offset)
{
    if (!dev->drv->write) return no_slot(dev);
    // In the plain case packed_len is ignored and buf must hold plain_len bytes of unpacked data.
    if (!dev->writez_on) return bd_pwrite(dev, buf, plain_len, offset);
    PL_ASSERT_TAG(BD_LOG_TAG, dev->drv->bdrv_writez!=NULL);
    return dev->drv->bdrv_writez(dev, dev->handle, bd_abs_offset(dev, offset), buf, plain_len, packed_len);
}

int32_t bd_read(bd_dev *dev, void *buf, uint32_t len)
{
    int32_t n = bd_pread(dev, buf, len, BD_OFF_CUR);
    // The position moves by what arrived, not by len; an empty or failed read leaves it where it
    // was.
    if (n > 0) dev->pos += static_cast<uint64_t>(n);
    return n;
}

int32_t bd_readz(bd_dev *dev, void *buf, uint32_t len, uint32_t *packed_len)
{
    int32_t n = bd_preadz(dev, buf, len, packed_len, BD_OFF_CUR);
    if (n > 0) dev->pos += static_cast<uint64_t>(n);
    return n;
}

int32_t bd_write(bd_dev *dev, void *buf, uint32_t len)
{
    int32_t n = bd_pwrite(dev, buf, len, BD_OFF_CUR);
    if (n > 0) dev->pos += static_cast<uint64_t>(n);
    return n;
}

int32_t bd_writez(bd_dev *dev, void *buf, uint32_t plain_len, uint32_t packed_len)
{
    int32_t n = bd_pwritez(dev, buf, plain_len, packed_len, BD_OFF_CUR);
    if (n > 0) dev->pos += static_cast<uint64_t>(n);
    return n;
}

int bd_set_offset(bd_dev *dev, uint64_t offset)
{
    if (offset == BD_OFF_CUR) {
        BD_ERRP_SET(dev, BD_E_INVALID, "Invalid parameter.");
        return BD_E_INVALID;
    }
    // With keep_pos the driver owns the position, so it is moved first, to the absolute offset.
    // pos changes only once the driver has accepted, which keeps the two in step.
    if (dev->keep_pos) {
        uint64_t abs = offset + dev->vol_start;
        if (!dev->drv->ioctl) {
            BD_ERRP_SET(dev, BD_E_NOT_SUPPORTED, "Not supported.");
            return -1;
        }
        int r = dev->drv->ioctl(dev, dev->handle, BLOCK_SET_OFFSET, &abs, sizeof(abs));
        if (r < 0) return r;
    }
    dev->pos = offset;
    return 0;
}

int bd_seek(bd_dev *dev, uint64_t offset)
{
    return bd_set_offset(dev, offset);
}

int64_t bd_size(bd_dev *dev)
{
    // A vol_size of 0 means the window has no size of its own, and the driver is asked.
    if (dev->vol_size != 0) return static_cast<int64_t>(dev->vol_size);
    return dev->drv->size ? dev->drv->size(dev, dev->handle) : -1;
}

// Reads any byte range by fetching whole sectors into scratch and copying out the wanted part, so
// callers need not align offset or len. With 512-byte sectors, 100 bytes at offset 1000 start in
// sector 1 with skip 488: 24 bytes come from it and 76 from sector 2.
int32_t bd_pread_buf(bd_dev *dev, void *buf, uint32_t len, uint64_t offset)
{
    const int32_t ss = dev->sector_size;
    if (offset == BD_OFF_CUR || len > INT32_MAX || !bd_sector_size_valid(ss)) {
        BD_ERRP_SET(dev, BD_E_INVALID, "Invalid parameter.");
        return -1;
    }
    // One sector is read in here at a time, so a sector size that bd_sector_size_valid accepts
    // must not exceed 4096.
    unsigned char scratch[4096];
    auto *out = static_cast<unsigned char *>(buf);
    uint64_t sector = offset / static_cast<uint64_t>(ss);
    uint32_t skip = static_cast<uint32_t>(offset % static_cast<uint64_t>(ss));
    uint32_t done = 0;
    while (done < len) {
        memset(scratch, 0, sizeof(scratch));
        int32_t n = bd_pread(dev, scratch, static_cast<uint32_t>(ss), sector * static_cast<uint64_t>(ss));
        // A failure discards the sectors already copied: the answer is -1, not a partial count.
        if (n < 0) return -1;
        // only bytes that arrived are data
        if (static_cast<uint32_t>(n) <= skip) break;
        uint32_t take = static_cast<uint32_t>(n) - skip;
        if (take > len - done) take = len - done;
        memcpy(out + done, scratch + skip, take);
        done += take;
        // A short sector marks the end of the data; the bytes gathered so far are returned, which
        // may be fewer than len.
        if (n < ss) break;
        skip = 0;
        sector++;
    }
    return static_cast<int32_t>(done);
}

int bd_is_optical_image(const char *path)
{
    char err[BD_ERR_TEXT_SIZE];
    bd_dev *dev = bd_open(path, BD_O_RDONLY | BD_O_ENGINE, err);
    // An image that cannot be opened, or is too short for the read below, gets the same 0 as one
    // that is not optical.
    if (!dev) return 0;
    unsigned char buf[2048];
    // Offset 32768 is sector 16 of 2048 bytes, where the volume descriptors of ISO 9660 and the
    // recognition sequence of UDF begin.
    int32_t n = bd_pread(dev, buf, sizeof(buf), 32768);
    bd_close(dev);
    if (n != static_cast<int32_t>(sizeof(buf))) return 0;
    static const unsigned char iso[7] = {1, 'C', 'D', '0', '0', '1', 1};
    static const unsigned char udf[7] = {0, 'B', 'E', 'A', '0', '1', 1};
    return memcmp(buf, iso, 7) == 0 || memcmp(buf, udf, 7) == 0;
}
