// The VDI reader over an image file of the input: the header and the block
// map are refused or give a disk whose reads stay in bounds and succeed or
// fail cleanly.
#include <cstdlib>
#include <vector>

#include "fuzz_file.h"
#include "libblock/block/block.h"
#include "libvdi/libvdi.h"
#include "roreri/comm/verr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reader allocates the whole block map at open, and only for a map
    // that lies within the file: the input's size bounds it.  Images with
    // 1 MiB blocks, as qemu-img makes them, must pass with one allocated
    // block (1,049,600 bytes).
    if (size > (2u << 20)) return 0;
    const std::string path = fuzz::file_of("disk.vdi", data, size);
    pl_err err = {};
    vdi_ctx *c = vdi_open(path.c_str(), BD_O_RDONLY, &err);
    if (c == nullptr) return 0;
    const int64_t disk = vdi_get_size(c);
    if (disk < 0) abort();
    if (vdi_seek(c, -1, 0) != -1 || vdi_seek(c, disk, 0) != -1) abort();
    // Reads at both ends, across the middle and at a few spots in between.
    std::vector<uint8_t> buf(8192 + 16);
    const uint32_t len = 8192;
    for (int i = 0; i <= 8 && disk > 0; i++) {
        const int64_t at = i == 8 ? disk - 1 : disk / 8 * i;
        if (vdi_seek(c, at, 0) != at) abort();
        vdi_block_offset(c);
        const uint32_t n = uint32_t(disk - at < len ? disk - at : len);
        buf[n] = 0xA5;
        const int64_t got = vdi_read(c, buf.data(), n);
        if (got != -1 && got != int64_t(n)) abort();
        if (buf[n] != 0xA5) abort();
    }
    vdi_close(c);
    return 0;
}
