// The stream-VMDK writer's resume: the input is an existing output file
// (header, tables, grains), opened again to continue it.  The size the
// writer is told is the header's capacity in bytes, less the value of the
// last header byte (padding the writer never fills), so most inputs pass
// the size check and reach the tables.  An image that opens is
// written on at its resume offset and closed; when that succeeds the
// writer's own output must open again.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "libblock/block/block.h"
#include "libvmdk/libvmdk.h"
#include "roreri/comm/verr.h"

namespace {

uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

// The writer keeps the open's error record and fills it up to its close:
// it outlives every open.
vmdk_ctx *open_at(const std::string &path, uint64_t fsize)
{
    static pl_err err;
    err = {};
    const std::string url = path + "?fsize=" + std::to_string(fsize);
    return vmdk_open(url.c_str(), BD_O_RDWR | BD_O_CREATE, &err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An empty file starts a new image, which is not what is tested here.
    if (size < VMDK_HEAD_SIZE || size > (1u << 20)) return 0;
    const uint64_t capacity = le64(data + 12);
    if (capacity == 0 || capacity > (uint64_t(1) << 40)) return 0;
    const uint64_t fsize = capacity * VMDK_SECTOR - data[VMDK_HEAD_SIZE - 1];
    // A deflate level of 1 to 9 starts a pool of deflate threads with 64
    // grain buffers at every open, which costs far more than the reading
    // tested here: such images resume at level 0 (invalid levels stay).
    static std::vector<uint8_t> image;
    image.assign(data, data + size);
    if (image[VMDK_OFF_LEVEL] >= 1 && image[VMDK_OFF_LEVEL] <= 9) image[VMDK_OFF_LEVEL] = 0;
    const std::string path = fuzz::file_of("out.vmdk", image.data(), size);
    vmdk_ctx *v = open_at(path, fsize);
    if (v == nullptr) return 0;
    const int64_t at = vmdk_fsize(v);
    if (at < 0 || uint64_t(at) > fsize) abort();
    // Up to two grains and a bit from the resume offset, in two writes
    // that meet inside a grain; bytes that vary so grains are not all zero.
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(65536 + 4096);
        for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 131 + 7);
        return b;
    }();
    const uint64_t pos = uint64_t(at);
    const int64_t a = vmdk_pwrite(v, buf.data(), 4096 + 512, pos);
    const int64_t b = vmdk_pwrite(v, buf.data(), uint32_t(buf.size()), pos + 4096 + 512);
    const int32_t type = vmdk_size_type(v);
    for (int64_t got : {a, b}) {
        if (got < -1 || got > int64_t(buf.size())) abort();
        if (type == 5 && got != -1) abort();  // a complete image takes no write
    }
    if (vmdk_close(v) != 0 || type == 5) return 0;
    vmdk_ctx *again = open_at(path, fsize);
    if (again == nullptr) abort();
    vmdk_close(again);
    return 0;
}
