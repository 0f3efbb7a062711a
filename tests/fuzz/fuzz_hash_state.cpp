// The state texts a resumed digest run reads: any text is taken or refused
// by the open, never read out of bounds, and a taken one gives digests.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "roreri/tframe/file_hash.h"

namespace {

int32_t no_read(void *, void *, uint32_t, uint64_t) { return 0; }
void no_error(void *, pl_err *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const uint32_t kinds = (data[0] | static_cast<uint32_t>(data[1]) << 8) & FILE_HASH_ALL;
    const std::string text = fuzz::text_of(data + 2, size - 2, 1 << 15);
    file_hash_param p = {};
    p.flags = kinds != 0 ? kinds : FILE_HASH_MD5;
    p.pread = no_read;
    p.vperror = no_error;
    p.block_size = 65536;
    // Nothing is read: no 2 MiB read-ahead buffer for every input.
    p.read_ahead_size = 4096;
    p.resume = text.c_str();
    pl_err err = {};
    file_hash_ctx *h = file_hash_open(&p, &err);
    if (h == nullptr) return 0;
    uint8_t out[64];
    for (uint32_t flag = 1; flag <= FILE_HASH_ALL; flag <<= 1) {
        if ((p.flags & flag) != 0) file_hash_get(h, flag, out, sizeof(out));
    }
    file_hash_close(h);
    return 0;
}
