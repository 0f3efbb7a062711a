// The zvz container read-only: header, records, trailer and side file.  The
// first input byte says whether a side file comes along: bit 0 set, the
// next two bytes (little-endian) are its length and the side file follows;
// the rest is the container.  Reads anywhere stay within their buffers and
// give the bytes asked for, none, or an error.
#include <cstdlib>
#include <vector>

#include "fuzz_file.h"
#include "libzvz/libzvz.h"
#include "roreri/comm/verr.h"

namespace {

// A read of len bytes at off: at most len bytes, nothing written beyond.
void read_at(zvz_ctx *c, uint64_t off, uint32_t len, std::vector<uint8_t> &buf)
{
    buf.assign(size_t(len) + 1, 0);
    buf[len] = 0xA5;
    const int32_t got = zvz_pread(c, off, buf.data(), len);
    if (got < -1 || got > int32_t(len) || buf[len] != 0xA5) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    const size_t side = fuzz::side_file("disk.zvz_off", (data[0] & 1) != 0, data + 1, size - 1);
    if (side == SIZE_MAX) return 0;
    const size_t at = 1 + side;
    const std::string path = fuzz::scratch_dir() + "/disk.zvz";
    // The block length (up to 1 GiB opens) sizes the unpacking buffers and
    // the content length the offset index: both are capped.
    const size_t cap = fuzz::input_cap(size);
    fuzz::cap_allocations(cap);
    fuzz::file_of("disk.zvz", data + at, size - at);
    pl_err err = {};
    zvz_ctx *c = zvz_open(path.c_str(), 1, &err);
    if (c == nullptr) return 0;
    zvz_off_cache_enable(c);
    const int64_t len = zvz_size(c);
    const uint32_t block = zvz_get_block_len(c);
    std::vector<uint8_t> buf;
    if (len > 0) {
        const uint64_t end = uint64_t(len);
        const uint64_t spots[] = {0, end / 3, end / 2, end - 1, end > 4096 ? end - 4096 : 0,
                                  block != 0 && end > block ? block - 7 : 1};
        for (uint64_t off : spots) read_at(c, off, 4096, buf);
        read_at(c, end, 512, buf);
        if (block != 0 && size_t(block) * 2 <= cap) {
            std::vector<uint8_t> dst(size_t(block) * 2 + 1);
            dst.back() = 0xA5;
            const int32_t got = zvz_pread_block(c, 0, dst.data(), block);
            if (got > int32_t(block) || dst.back() != 0xA5) abort();
            uint32_t zlen = 0;
            const int32_t plain = zvz_preadz(c, 0, dst.data(), block * 2, &zlen);
            if (plain > int32_t(block) || (plain >= 0 && zlen > block * 2) || dst.back() != 0xA5) abort();
        }
    }
    zvz_off_cache_verify(c);
    zvz_close(c);
    return 0;
}
