// The built-in drivers behind the layer's driver choice and control
// commands: which driver a path gets, and a table of commands over a regular
// file, a memory disk and a sector_off window of a file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bdrv_test_util.h"
#include "libblock/block/block.h"

using namespace bdrv_test;

namespace {

// 1 MiB plus 8 KiB. A window at sector 2048 begins at 2048 * 512 = 1048576 and so has exactly 8192
// bytes left in it.
constexpr uint64_t k_file_size = 1048576 + 8192;

// Writes the image afresh before each test, so the test that truncates it cannot affect the
// others.
class BdDevices : public ::testing::Test {
protected:
    void SetUp() override {
        img_ = work_dir::file("devices.img");
        FILE *f = fopen(img_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string data = pattern(9, k_file_size);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        fclose(f);
    }
    // Clears err_ first and keeps it in the fixture, so a test can look at the code and text of a
    // failed open after getting nullptr.
    bd_dev *open(const std::string &path, uint32_t oflag) {
        memset(&err_, 0, sizeof(err_));
        return bd_open2s(path.c_str(), oflag, nullptr, &err_);
    }
    std::string img_;
    pl_err err_;
};

TEST_F(BdDevices, DriverOfAPath) {
    EXPECT_EQ(bd_probe_type(img_.c_str()), 1u);
    EXPECT_STREQ(bd_probe_name(img_.c_str()), "file");
    EXPECT_EQ(bd_probe_type("dev://umem_disk?size=1M"), 3u);
    EXPECT_EQ(bd_probe_type("dev://kmem_disk?size=50"), 2u);

    // An image extension does not matter without image parsing.
    const std::string vmdk = work_dir::file("x.vmdk");
    // The file does not exist yet and is created by this open, so the choice of driver cannot rest
    // on its contents.
    bd_dev *dev = open(vmdk, BD_O_WRONLY | BD_O_CREATE);
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    EXPECT_STREQ(bd_drv_name(dev), "file");
    EXPECT_EQ(bd_drv_type(dev), 1u);
    bd_close(dev);
    dev = open("dev://umem_disk?size=1M", BD_O_RDWR);
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    EXPECT_STREQ(bd_drv_name(dev), "mem");
    bd_close(dev);
}

// Ciphers: an unknown algorithm is refused, and a kmem disk takes none.
TEST_F(BdDevices, CipherRefusals) {
    EXPECT_EQ(open(img_ + "?alg=des", BD_O_RDONLY), nullptr);
    EXPECT_EQ(err_.code, -2);
    EXPECT_STREQ(errp_str(&err_), "Unsupported encryption algorithm: des");
    // aes is turned down here because of the kind of disk and not because of its name, which is
    // why the text differs from the one for des while the code is again -2.
    EXPECT_EQ(open("dev://kmem_disk?size=1M&alg=aes", BD_O_RDONLY), nullptr);
    EXPECT_EQ(err_.code, -2);
    EXPECT_STREQ(errp_str(&err_), "KMEM_DISK Unsupported encryption");
}

struct cmd_case {
    const char *name;
    const char *path;  // "IMG" stands for the test file
    uint32_t raw_type, size_type;
    const char *type;
    // Both in bytes. For the window the start is 1048576 and the size is what remains from there,
    // 8192, not the size of the whole file.
    uint64_t vol_start, size;
    uint32_t chain_io;
};

// Commands 7, 9, 10, 13, 15, 16, 27, 28, 29 and an unknown one.
TEST_F(BdDevices, CommandTable) {
    const cmd_case cases[] = {
        {"file", "IMG", 2, 2, "file", 0, k_file_size, 1},
        {"umem", "dev://umem_disk?size=1M", 6, 1, "mem", 0, 1048576, 0},
        {"window", "IMG?sector_off=2048", 2, 2, "file", 1048576, 8192, 1},
    };
    for (const auto &c : cases) {
        std::string path = c.path;
        // Only the first three letters are replaced, so a query stays in place:
        // "IMG?sector_off=2048" becomes the image path followed by "?sector_off=2048".
        if (path.compare(0, 3, "IMG") == 0) path = img_ + path.substr(3);
        bd_dev *dev = open(path, BD_O_RDWR);
        ASSERT_NE(dev, nullptr) << c.name << ": " << errp_str(&err_);
        // 99 is none of the expected answers, so a command that succeeds without storing a result
        // is noticed.
        uint64_t u64 = 99;
        uint32_t u32 = 99;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_OFFSET, &u64, sizeof(u64)), 0) << c.name;
        // Zero for the window as well: the position counts from the window's start and not from
        // the file's.
        EXPECT_EQ(u64, 0u) << c.name;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &u32, sizeof(u32)), 0) << c.name;
        EXPECT_EQ(u32, 512u) << c.name;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_SIZE_TYPE, &u32, sizeof(u32)), 0) << c.name;
        EXPECT_EQ(u32, c.size_type) << c.name;
        bd_pack_info pack;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_INFO, &pack, sizeof(pack)), -1) << c.name;
        EXPECT_EQ(bd_errno(dev), -37) << c.name;
        EXPECT_STREQ(bd_errstr(dev), "Not supported.") << c.name;
        bd_vol_info vol = {99, 99};
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_VOLUME, &vol, sizeof(vol)), 0) << c.name;
        EXPECT_EQ(vol.start, c.vol_start) << c.name;
        EXPECT_EQ(vol.size, c.size) << c.name;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_HAS_CHAIN_IO, &u32, sizeof(u32)), 0) << c.name;
        EXPECT_EQ(u32, c.chain_io) << c.name;
        uint32_t algo[2] = {99, 99};
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_HASH_ALGO, algo, sizeof(algo)), 0) << c.name;
        EXPECT_EQ(algo[0], 0xFFFu) << c.name;
        EXPECT_EQ(algo[1], 0u) << c.name;
        os_file_info raw;
        // Filled with a pattern rather than zeros, since a field that is never set would otherwise
        // pass where 0 is expected, as for the offset below.
        memset(&raw, 0x5A, sizeof(raw));
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_RAW_INFO, &raw, sizeof(raw)), 0) << c.name;
        EXPECT_EQ(raw.type, c.raw_type) << c.name;
        EXPECT_EQ((uint64_t)raw.size, c.size) << c.name;
        EXPECT_EQ(raw.offset, 0) << c.name;
        EXPECT_EQ(raw.sector_size, 512u) << c.name;
        bd_dev_info info;
        memset(&info, 0x5A, sizeof(info));
        EXPECT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0) << c.name;
        EXPECT_EQ(info.raw_type, c.raw_type) << c.name;
        EXPECT_EQ(info.size_type, c.size_type) << c.name;
        EXPECT_STREQ(info.type, c.type) << c.name;
        // An empty text over the filled buffer shows that the terminator really was written.
        EXPECT_STREQ(info.info, "") << c.name;
        EXPECT_EQ(info.vol_start, c.vol_start) << c.name;
        EXPECT_EQ(info.size, c.size) << c.name;
        // The refused pack command above left the same code and text in the record. Without this
        // wipe the two checks after command 77 would pass on that old error.
        memset(&dev->err, 0, sizeof(dev->err));
        EXPECT_EQ(bd_ioctl(dev, 77, &u32, sizeof(u32)), -1) << c.name;
        EXPECT_EQ(bd_errno(dev), -37) << c.name;
        EXPECT_STREQ(bd_errstr(dev), "Not supported.") << c.name;
        EXPECT_EQ(bd_close(dev), 0) << c.name;
    }
}

// Truncating a sector_off window of a file counts from the window's start.
TEST_F(BdDevices, TruncatingAWindowMovesByItsStart) {
    bd_dev *dev = open(img_ + "?sector_off=2048", BD_O_RDWR);
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    // The new size is relative to the window, so the file must end at 1048576 + 4096 = 1052672.
    // Were it taken from the file's start, 4096 bytes would be left and the data before the window
    // lost.
    EXPECT_EQ(bd_truncate(dev, 4096), 0) << bd_errstr(dev);
    EXPECT_EQ(file_size(img_), 1048576 + 4096);
    EXPECT_EQ(bd_close(dev), 0);
    // The close keeps the cut: what lies before the window is untouched.
    EXPECT_EQ(file_size(img_), 1048576 + 4096);
    // The pattern depends only on its seed and length, so building it again gives the original
    // bytes to compare, both before the window and in the part of it that was kept.
    EXPECT_EQ(read_file(img_), pattern(9, k_file_size).substr(0, 1048576 + 4096));
}

}  // namespace
