// The write cache file (header and block table): the input is the cache
// file of a 64 KiB source, opened read-only.  The cache is opened by its
// own path, without a descriptor: reading a descriptor (an INI text that
// fuzz_ini covers) at every input cost more than the cache's parse, and a
// fuzzed one could name any URL as the source and reach out to the network.
#include <cstdlib>
#include <vector>

#include "fuzz_file.h"
#include "libblock/block/block.h"
#include "libzvi/fcache.h"
#include "roreri/comm/verr.h"

namespace {

constexpr uint32_t raw_size = 65536;

// The source (bytes i * 7 + 1 mod 256) and the cache path.
struct setup {
    std::string raw, cache;
    std::vector<uint8_t> bytes;
    setup() : bytes(raw_size)
    {
        for (uint32_t i = 0; i < raw_size; i++) bytes[i] = uint8_t(i * 7 + 1);
        raw = fuzz::file_of("raw.img", bytes.data(), bytes.size());
        cache = fuzz::scratch_dir() + "/disk.cache";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A cache as zvdd writes it holds whole 1 MiB block copies: one with a
    // written block (1,048,608 bytes for this source) must pass.
    if (size > (2u << 20)) return 0;
    static const setup s;
    // The header's block size sizes the block buffer and the block count
    // the table: both are capped.
    fuzz::cap_allocations(fuzz::input_cap(size));
    fuzz::file_of("disk.cache", data, size);
    pl_err err = {};
    zvi_open_param p = {};
    p.raw_path = s.raw.c_str();
    p.given_path = s.raw.c_str();
    p.cache_name = s.cache.c_str();
    p.oflag = BD_O_RDONLY;
    p.errp = &err;
    fcache_ctx *h = libfcache_open(&p);
    if (h == nullptr) return 0;
    if (libfcache_get_size(h) != raw_size) abort();
    std::vector<uint8_t> buf(8192 + 1);
    static const uint32_t spots[][2] = {{0, 512}, {0, 8192}, {4000, 200}, {32768 - 100, 8192}, {65536 - 512, 512},
                                        {65536 - 1, 1}, {12345, 777}};
    for (const auto &sp : spots) {
        buf[sp[1]] = 0xA5;
        const int64_t got = libfcache_pread(h, buf.data(), sp[1], sp[0]);
        if (got != -1 && got != int64_t(sp[1])) abort();
        if (buf[sp[1]] != 0xA5) abort();
    }
    // Far beyond the last block nothing is read.
    if (libfcache_pread(h, buf.data(), 512, uint64_t(1) << 40) != -1) abort();
    libfcache_close(h);
    return 0;
}
