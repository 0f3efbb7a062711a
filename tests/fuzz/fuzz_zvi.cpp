// The write cache file (header and block table) behind a descriptor: the
// input is the cache file of a 64 KiB source, opened read-only through the
// descriptor.  The descriptor itself is written here: it is an INI text
// (fuzz_ini covers that parser) whose source path may be any URL, and a
// fuzzed one could reach out to the network.
#include <cstdlib>
#include <vector>

#include "fuzz_file.h"
#include "libblock/block/block.h"
#include "libzvi/fcache.h"
#include "libzvi/libzvi.h"
#include "roreri/comm/verr.h"

namespace {

constexpr uint32_t raw_size = 65536;

// The source (bytes i * 7 + 1 mod 256), its descriptor, and the cache path.
struct setup {
    std::string raw, desc, cache;
    std::vector<uint8_t> bytes;
    setup() : bytes(raw_size)
    {
        for (uint32_t i = 0; i < raw_size; i++) bytes[i] = uint8_t(i * 7 + 1);
        raw = fuzz::file_of("raw.img", bytes.data(), bytes.size());
        cache = fuzz::scratch_dir() + "/disk.cache";
        desc = fuzz::scratch_dir() + "/disk.zvi";
        if (libfcache_write_desc(desc.c_str(), raw.c_str(), cache.c_str()) != 0) abort();
        zvi_init();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    static const setup s;
    // The header's block size sizes the block buffer and the block count
    // the table: both are capped.
    fuzz::cap_allocations(fuzz::input_cap(size));
    fuzz::file_of("disk.cache", data, size);
    pl_err err = {};
    void *h = zvi_open(s.desc.c_str(), BD_O_RDONLY, nullptr, &err, nullptr);
    if (h == nullptr) return 0;
    if (zvi_size(h) != raw_size) abort();
    std::vector<uint8_t> buf(8192 + 1);
    static const uint32_t spots[][2] = {{0, 512}, {0, 8192}, {4000, 200}, {32768 - 100, 8192}, {65536 - 512, 512},
                                        {65536 - 1, 1}, {12345, 777}};
    for (const auto &sp : spots) {
        buf[sp[1]] = 0xA5;
        const int64_t got = zvi_pread(h, buf.data(), sp[1], sp[0]);
        if (got != -1 && got != int64_t(sp[1])) abort();
        if (buf[sp[1]] != 0xA5) abort();
    }
    // Far beyond the last block nothing is read.
    if (zvi_pread(h, buf.data(), 512, uint64_t(1) << 40) != -1) abort();
    zvi_close(h);
    return 0;
}
