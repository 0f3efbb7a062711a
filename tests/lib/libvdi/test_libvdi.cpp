// The VDI reader on images of qemu-img, patched where a case needs it, and
// the read-only driver on top of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "libvdi/libvdi.h"
#include "roreri/env/os_malloc.h"

namespace {

constexpr size_t k_mib = 1048576;

class Vdi : public testing::Test {
protected:
    // 4 MiB: random, zeros, random, random; its dynamic VDI image.
    void SetUp() override
    {
        raw_ = bd_test_bytes(4 * k_mib, 3);
        memset(raw_.data() + k_mib, 0, k_mib);
        raw_path_ = bd_test_path("disk.raw");
        test_files::write_file(raw_path_, raw_);
        vdi_path_ = bd_test_path("disk.vdi");
        ASSERT_EQ(bd_test_run("qemu-img convert -O vdi '" + raw_path_ + "' '" + vdi_path_ + "'"), 0);
        img_ = test_files::read_bytes(vdi_path_);
    }
    uint32_t u32(size_t at) const
    {
        uint32_t v;
        memcpy(&v, img_.data() + at, 4);
        return v;
    }
    // A copy of the image with a little-endian u32 at byte at.
    std::string patched(size_t at, uint32_t v)
    {
        std::vector<uint8_t> d = img_;
        memcpy(d.data() + at, &v, 4);
        std::string p = bd_test_path("patched.vdi");
        test_files::write_file(p, d);
        return p;
    }
    std::vector<uint8_t> read_at(vdi_ctx *c, uint64_t off, uint32_t len)
    {
        std::vector<uint8_t> buf(len, 0xAA);
        EXPECT_EQ(vdi_seek(c, static_cast<int64_t>(off), 0), static_cast<int64_t>(off));
        EXPECT_EQ(vdi_read(c, buf.data(), len), static_cast<int64_t>(len));
        return buf;
    }
    std::vector<uint8_t> raw_, img_;
    std::string raw_path_, vdi_path_;
};

}  // namespace

TEST_F(Vdi, ReadsAcrossBlocksAndZerosOfUnallocatedOnes)
{
    ASSERT_EQ(u32(376), k_mib);  // block size
    pl_err err = {};
    vdi_ctx *c = vdi_open(vdi_path_.c_str(), BD_O_RDONLY, &err);
    ASSERT_NE(c, nullptr) << errp_str(&err);
    EXPECT_EQ(vdi_get_size(c), static_cast<int64_t>(4 * k_mib));
    // across the boundary of blocks 2 and 3
    std::vector<uint8_t> got = read_at(c, 3 * k_mib - 100, 300);
    EXPECT_EQ(memcmp(got.data(), raw_.data() + 3 * k_mib - 100, 300), 0);
    // block 1 holds zeros and is not allocated
    ASSERT_EQ(vdi_seek(c, static_cast<int64_t>(k_mib + 5), 0), static_cast<int64_t>(k_mib + 5));
    EXPECT_EQ(vdi_block_offset(c), 0u);
    got = read_at(c, k_mib - 10, 20);
    EXPECT_EQ(memcmp(got.data(), raw_.data() + k_mib - 10, 20), 0);
    // seeks outside the disk leave the offset alone
    EXPECT_EQ(vdi_seek(c, 0, 2), -1);
    EXPECT_EQ(vdi_seek(c, -1, 0), -1);
    EXPECT_EQ(vdi_seek(c, 0, 1), static_cast<int64_t>(k_mib + 10));
    vdi_close(c);
    // only read: the image is unchanged
    EXPECT_EQ(test_files::read_bytes(vdi_path_), img_);
}

TEST_F(Vdi, ZeroBlockEntryReadsAsZeros)
{
    std::string p = patched(u32(340), 0xFFFFFFFEu);  // map entry of block 0
    pl_err err = {};
    vdi_ctx *c = vdi_open(p.c_str(), BD_O_RDONLY, &err);
    ASSERT_NE(c, nullptr) << errp_str(&err);
    std::vector<uint8_t> got = read_at(c, 0, 4096);
    EXPECT_EQ(got, std::vector<uint8_t>(4096, 0));
    got = read_at(c, 2 * k_mib, 4096);
    EXPECT_EQ(memcmp(got.data(), raw_.data() + 2 * k_mib, 4096), 0);
    vdi_close(c);
}

TEST_F(Vdi, RefusedImages)
{
    const std::string file_size = std::to_string(img_.size());
    struct {
        const char *name;
        size_t at;
        uint32_t value;
        std::string text;
    } cases[] = {
        {"signature", 64, 0x12345678u, "Unexpected header size or the magic number has lost its magic."},
        {"block size 0", 376, 0, "Unexpected header size or the magic number has lost its magic."},
        {"differencing", 76, 4, "differencing VDI images are not supported"},
        {"undo", 76, 3, "undo VDI images are not supported"},
        {"block extra", 380, 512, "VDI block extra data (512 bytes) is not supported"},
        {"disk size beyond 63 bits", 372, 0x80000000u, "VDI disk size (9223372036858970112 bytes) is too large"},
        // a map too small for the disk would read its tail as zeros
        {"disk beyond its blocks", 384, 3, "VDI disk size (4194304 bytes) exceeds its 3 blocks of 1048576 bytes"},
        // the map is allocated whole at open: a count the file cannot hold
        // is refused before any allocation
        {"map beyond the file", 384, 0xFFFFFFF0u,
         "VDI block map (4294967280 entries at offset " + std::to_string(u32(340)) +
             ") runs past the end of the file (" + file_size + " bytes)"},
    };
    for (const auto &c : cases) {
        pl_err err = {};
        EXPECT_EQ(vdi_open(patched(c.at, c.value).c_str(), BD_O_RDONLY, &err), nullptr) << c.name;
        EXPECT_EQ(err.code, VDI_E_FORMAT) << c.name;
        EXPECT_EQ(std::string(errp_str(&err)), c.text) << c.name;
    }
    std::string shortfile = bd_test_path("short.vdi");
    test_files::write_file(shortfile, std::vector<uint8_t>(img_.begin(), img_.begin() + 300));
    pl_err err = {};
    EXPECT_EQ(vdi_open(shortfile.c_str(), BD_O_RDONLY, &err), nullptr);
    EXPECT_EQ(err.code, VDI_E_FORMAT);
}

// A block count of 2^30 or more asks for a map of 4 GiB or more, never for
// one that wrapped to a few bytes; here that request fails.
TEST_F(Vdi, HugeBlockCountAsksForTheWholeMap)
{
    static size_t refused;
    refused = 0;
    const pl_alloc_fns saved = pl_alloc_table;
    pl_malloc_init([](size_t n) -> void * { return n > (64u << 20) ? (refused = n, nullptr) : malloc(n); },
                   [](void *p, size_t n) { return realloc(p, n); }, [](void *p) { free(p); });
    // a sparse file that holds the whole map, so only the allocation stops it
    const std::string path = patched(384, 0x40000000u);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(u32(340) + (uint64_t{0x40000000u} * 4))), 0);
    pl_err err = {};
    vdi_ctx *c = vdi_open(path.c_str(), BD_O_RDONLY, &err);
    pl_malloc_init(saved.malloc, saved.realloc, saved.free);
    EXPECT_EQ(truncate(path.c_str(), 0), 0);
    EXPECT_EQ(c, nullptr);
    if (c != nullptr) vdi_close(c);
    EXPECT_EQ(refused, size_t{0x40000000u} * 4);
    EXPECT_STREQ(errp_str(&err), "Error allocating pageMap.");
}

// Blocks are stored whole: one that the file does not hold whole is a cut or
// damaged file, and its reads fail instead of reading as zeros.
TEST_F(Vdi, BlocksBeyondTheFileFailTheirReads)
{
    // blocks 0, 2 and 3 are stored in this order; block 1 is not allocated
    const uint64_t data = u32(344);
    ASSERT_EQ(img_.size(), data + 3 * k_mib);
    std::string cut = bd_test_path("cut.vdi");
    test_files::write_file(cut, std::vector<uint8_t>(img_.begin(), img_.end() - 1));
    struct {
        const char *name;
        std::string path;
        uint64_t bad;       // disk offset of a block whose reads fail
        const char *text;
        uint64_t good[2];   // disk offsets that still read
    } cases[] = {
        {"cut by one byte", cut, 3 * k_mib + 4096, "VDI block 3 lies beyond the end of the file", {0, k_mib}},
        {"entry past the end", patched(u32(340) + 8, 3), 2 * k_mib, "VDI block 2 lies beyond the end of the file",
         {0, 3 * k_mib}},
        {"entry at the limit", patched(u32(340), 0xFFFFFFFDu), 100, "VDI block 0 lies beyond the end of the file",
         {2 * k_mib, 3 * k_mib}},
    };
    for (const auto &c : cases) {
        pl_err err = {};
        vdi_ctx *v = vdi_open(c.path.c_str(), BD_O_RDONLY, &err);
        ASSERT_NE(v, nullptr) << c.name << ": " << errp_str(&err);
        std::vector<uint8_t> buf(8192);
        ASSERT_EQ(vdi_seek(v, static_cast<int64_t>(c.bad), 0), static_cast<int64_t>(c.bad));
        EXPECT_EQ(vdi_block_offset(v), 0u) << c.name;
        EXPECT_EQ(vdi_read(v, buf.data(), 512), -1) << c.name;
        EXPECT_EQ(vdi_error(v)->code, VDI_E_DATA) << c.name;
        EXPECT_STREQ(errp_str(vdi_error(v)), c.text) << c.name;
        // a read that reaches into the block from the one before fails whole
        const uint64_t before = c.bad / k_mib * k_mib - 4096;
        if (c.bad >= k_mib) {
            ASSERT_EQ(vdi_seek(v, static_cast<int64_t>(before), 0), static_cast<int64_t>(before));
            EXPECT_EQ(vdi_read(v, buf.data(), 8192), -1) << c.name;
        }
        for (uint64_t at : c.good) {
            std::vector<uint8_t> got = read_at(v, at, 8192);
            EXPECT_EQ(memcmp(got.data(), raw_.data() + at, 8192), 0) << c.name << " at " << at;
        }
        vdi_close(v);
    }
}

TEST_F(Vdi, DriverReadsEndAtTheDiskSize)
{
    pl_err err = {};
    bd_dev *dev = bd_open2s(vdi_path_.c_str(), BD_O_IMAGE | BD_O_RDONLY, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_STREQ(bd_drv_name(dev), "vdi");
    bd_dev_info info = {};
    ASSERT_EQ(bd_info(dev, &info), 0);
    EXPECT_EQ(info.raw_type, BD_RAW_VIRTUAL);
    EXPECT_STREQ(info.type, "vdi");
    std::vector<uint8_t> buf(8192);
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 4 * k_mib), 0);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 4 * k_mib - 1000), 1000);
    EXPECT_EQ(memcmp(buf.data(), raw_.data() + 4 * k_mib - 1000, 1000), 0);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 0), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    bd_close(dev);
    EXPECT_EQ(bd_open2s(vdi_path_.c_str(), BD_O_IMAGE | BD_O_RDWR, nullptr, &err), nullptr);
    EXPECT_STREQ(errp_str(&err), "oflag=0x8004 Only read-only open files are supported");
}

TEST_F(Vdi, WritesAllocateBlocksAndKeepTheImageValid)
{
    // the reader's write path (the driver itself stays read-only)
    pl_err err = {};
    vdi_ctx *c = vdi_open(vdi_path_.c_str(), BD_O_RDWR, &err);
    ASSERT_NE(c, nullptr) << errp_str(&err);
    std::vector<uint8_t> data = bd_test_bytes(6000, 21);
    // into unallocated block 1, and across into block 2
    ASSERT_EQ(vdi_seek(c, static_cast<int64_t>(2 * k_mib - 3000), 0), static_cast<int64_t>(2 * k_mib - 3000));
    ASSERT_EQ(vdi_write(c, data.data(), 6000), 6000);
    vdi_close(c);
    memcpy(raw_.data() + 2 * k_mib - 3000, data.data(), 6000);
    std::string back = bd_test_path("back.raw");
    ASSERT_EQ(bd_test_run("qemu-img check -q '" + vdi_path_ + "' && qemu-img convert -O raw '" + vdi_path_ + "' '" +
                          back + "'"),
              0);
    EXPECT_EQ(test_files::read_bytes(back), raw_);
}
