// The writers' reopen of an existing output to continue it: a zvz
// container opened as a resumed copy opens it (bit 0 of byte 0 clear), or
// a write cache of a 64 KiB source opened for writing (bit 0 set).  The
// other bits of byte 0 choose what is written.
//
// zvz: bit 1 set, the next two bytes (little-endian) are the length of the
// side file, which follows; the rest is the container.  The writer appends
// a block at the end the open found (bit 2: and a short one that seals the
// container), finishes it (bit 3) and closes it.  When all of that
// succeeded the container opens read-only, is as long as the old content
// and the new, reads the new bytes back, and reads the old content as it
// did before when that could be read then.
//
// zvi: the rest is the cache file.  The writer writes one sector at a place
// chosen by bits 2-7 and closes the cache; when that succeeded the cache
// opens again and reads the sector back, and every other byte as before
// when the view could be read before.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_file.h"
#include "libblock/block/block.h"
#include "libzvi/fcache.h"
#include "libzvz/libzvz.h"
#include "roreri/comm/verr.h"
#include "roreri/os/os_file2.h"

namespace {

// Bytes that vary, so that blocks are not all alike.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 131 + seed);
    return b;
}

// The plain content of a container opened read-only (at most cap bytes),
// or false when it cannot be read whole.
bool zvz_content(const std::string &path, uint64_t cap, std::vector<uint8_t> *out)
{
    pl_err err = {};
    zvz_ctx *c = zvz_open(path.c_str(), OS_FILE_RDONLY, &err);
    if (!c) return false;
    const int64_t len = zvz_size(c);
    bool ok = len >= 0 && uint64_t(len) <= cap;
    if (ok) {
        out->assign(size_t(len), 0);
        ok = len == 0 || zvz_pread(c, 0, out->data(), uint32_t(len)) == int32_t(len);
    }
    zvz_close(c);
    return ok;
}

void zvz_case(uint8_t flags, const uint8_t *data, size_t size)
{
    const size_t at = fuzz::side_file("out.zvz_off", (flags & 2) != 0, data, size);
    if (at == SIZE_MAX) return;
    const std::string path = fuzz::scratch_dir() + "/out.zvz";
    // An empty file starts a new container, which is not what is tested.
    if (at == size) return;
    // The block length sizes the packing buffers and the content length
    // the offset index: both are capped.
    const size_t cap = fuzz::input_cap(size);
    fuzz::cap_allocations(cap);
    fuzz::file_of("out.zvz", data + at, size - at);
    std::vector<uint8_t> before;
    const bool readable = zvz_content(path, 1 << 20, &before);

    pl_err err = {};
    zvz_ctx *c = zvz_open(path.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND, &err);
    if (!c) return;
    const int64_t old_len = zvz_size(c);
    const uint32_t block = zvz_get_block_len(c);
    if (old_len < 0) abort();
    uint64_t written = 0;
    bool ok = true;
    std::vector<uint8_t> add;
    if (block == 0 || block > (64u << 10) || zvz_is_sealed(c)) {
        ok = false;
    } else {
        add = pattern(size_t(block) + block / 2 + 1, uint8_t(old_len));
        if (zvz_set_offset(c, uint64_t(old_len)) != 0) abort();
        ok = zvz_pwrite(c, ZVZ_OFF_CUR, add.data(), block) == int32_t(block);
        if (ok) written = block;
        if (ok && (flags & 4)) {
            ok = zvz_pwrite(c, ZVZ_OFF_CUR, add.data() + block, block / 2 + 1) == int32_t(block / 2 + 1);
            if (ok) written += block / 2 + 1;
        }
        if (ok && (flags & 8)) ok = zvz_woff_cache_write_to_file(c) == 0;
    }
    if (zvz_close(c) != 0 || !ok) return;

    // what was appended is there, after the content that was there
    pl_err err2 = {};
    zvz_ctx *r = zvz_open(path.c_str(), OS_FILE_RDONLY, &err2);
    if (!r) abort();
    if (zvz_size(r) != old_len + int64_t(written)) abort();
    std::vector<uint8_t> back(written);
    if (zvz_pread(r, uint64_t(old_len), back.data(), uint32_t(written)) != int32_t(written)) abort();
    if (memcmp(back.data(), add.data(), written) != 0) abort();
    if (readable && before.size() == uint64_t(old_len)) {
        std::vector<uint8_t> old(before.size());
        if (!old.empty() && zvz_pread(r, 0, old.data(), uint32_t(old.size())) != int32_t(old.size())) abort();
        if (old != before) abort();
    }
    zvz_close(r);
}

constexpr uint32_t raw_size = 65536;

// The source (bytes i * 7 + 1 mod 256), and the cache's open parameters.
struct zvi_setup {
    std::string raw, cache;
    std::vector<uint8_t> bytes;
    zvi_setup() : bytes(raw_size)
    {
        for (uint32_t i = 0; i < raw_size; i++) bytes[i] = uint8_t(i * 7 + 1);
        raw = fuzz::file_of("raw.img", bytes.data(), bytes.size());
        cache = fuzz::scratch_dir() + "/out.cache";
    }
    fcache_ctx *open(uint32_t oflag, pl_err *err) const
    {
        zvi_open_param p = {};
        p.raw_path = raw.c_str();
        p.given_path = raw.c_str();
        p.cache_name = cache.c_str();
        p.oflag = oflag;
        p.errp = err;
        return libfcache_open(&p);
    }
};

// The whole view of a cache opened read-only, or false.
bool zvi_content(const zvi_setup &s, std::vector<uint8_t> *out)
{
    pl_err err = {};
    fcache_ctx *h = s.open(BD_O_RDONLY, &err);
    if (!h) return false;
    out->assign(raw_size, 0);
    const bool ok = libfcache_pread(h, out->data(), raw_size, 0) == int64_t(raw_size);
    libfcache_close(h);
    return ok;
}

void zvi_case(uint8_t flags, const uint8_t *data, size_t size)
{
    static const zvi_setup s;
    // The header's block size sizes the block buffer and the block count
    // the table: both are capped.
    fuzz::cap_allocations(fuzz::input_cap(size) + (2u << 20));
    fuzz::file_of("out.cache", data, size);
    std::vector<uint8_t> before;
    const bool readable = zvi_content(s, &before);

    pl_err err = {};
    fcache_ctx *h = s.open(BD_O_RDWR, &err);
    if (!h) return;
    if (libfcache_get_size(h) != raw_size) abort();
    const uint32_t ss = libfcache_get_sector_size(h);
    bool ok = ss != 0 && ss <= 4096 && raw_size % ss == 0;
    uint64_t off = 0;
    std::vector<uint8_t> add;
    if (ok) {
        off = uint64_t(flags >> 2) * 1024 / ss * ss % raw_size;
        add = pattern(ss, flags);
        ok = libfcache_pwrite(h, add.data(), ss, off) == int64_t(ss);
    }
    if (libfcache_close(h) != 0 || !ok) return;

    // the sector written reads back; every other byte is as it was when
    // the view could be read before
    pl_err err2 = {};
    fcache_ctx *r = s.open(BD_O_RDONLY, &err2);
    if (!r) abort();
    std::vector<uint8_t> back(ss);
    if (libfcache_pread(r, back.data(), ss, off) != int64_t(ss) || back != add) abort();
    libfcache_close(r);
    if (readable) {
        std::vector<uint8_t> after;
        if (!zvi_content(s, &after)) abort();
        memcpy(before.data() + off, add.data(), ss);
        if (after != before) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > (3u << 20)) return 0;
    if (data[0] & 1)
        zvi_case(data[0], data + 1, size - 1);
    else
        zvz_case(data[0], data + 1, size - 1);
    return 0;
}
