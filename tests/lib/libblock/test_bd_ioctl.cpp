// Control commands: what the layer answers, what goes to the driver, the
// information records over several kinds of device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "support/fake_bdrv.h"

namespace {

// Checks how the block layer handles control commands: which it answers, which reach the driver
// and how offsets and sizes are converted for a window. The fixture writes an image of 1048576 +
// 4096 bytes, so a window opened at sector 2048 covers exactly the last 4096. Each test opens a
// device on the fake driver, sends commands through bd_ioctl or named calls, and compares the
// answers with the device's error, the driver's statistics or the image file. Statistics start
// from zero in each test, and the image is read back after closing where its final content
// matters.
class BdIoctl : public testing::Test {
protected:
    void SetUp() override
    {
        fake_bdrv_register();
        fake_bdrv_stats_reset();
        img_ = bd_test_path("ctl");
        test_files::write_file(img_, bd_test_bytes(1048576 + 4096, 3));
    }
    // The query picks the kind of device and the window. err_ is cleared first so that it
    // describes this open alone.
    bd_dev *open(const std::string &query, uint32_t oflag = BD_O_RDWR)
    {
        memset(&err_, 0, sizeof(err_));
        return bd_open2s(("fake://" + img_ + query).c_str(), oflag, nullptr, &err_);
    }
    std::string img_;
    pl_err err_ = {};
};

// One row of the device table: the query to open with and the record expected back. size_type
// follows raw_type: 5 and 6 give 1, 2 gives 2, 1 and 3 give 3.
struct dev_case {
    const char *name;
    const char *query;
    uint32_t raw_type;
    uint32_t size_type;
    const char *size_type_name;
    const char *type;
    const char *info;
    uint64_t vol_start;
    uint64_t size;
};

}  // namespace

TEST_F(BdIoctl, DevInfoOverDeviceKinds)
{
    const uint64_t full = 1048576 + 4096;
    // In the queries %20 is a space and %3D an equals sign. An info text of bd_type=mem becomes
    // the type name and leaves the info field empty, without changing the size type. The window
    // row starts at 2048 * 512 = 1048576, which leaves 4096 bytes.
    const dev_case cases[] = {
        {"regular", "", 2, 2, "extensible size type", "file", "fake model", 0, full},
        {"window", "?sector_off=2048", 2, 2, "extensible size type", "file", "fake model", 1048576, 4096},
        {"block", "?raw=5&info=Disk%20X", 5, 1, "fixed size type", "disk", "Disk X", 0, full},
        {"stream", "?raw=3", 3, 3, "unlimited size type", "dev", "fake model", 0, full},
        {"virtual", "?raw=6", 6, 1, "fixed size type", "bdev", "", 0, full},
        {"named", "?raw=6&info=bd_type%3Dmem", 6, 1, "fixed size type", "mem", "", 0, full},
        {"named2", "?raw=2&info=bd_type%3Dzvi", 2, 2, "extensible size type", "zvi", "", 0, full},
        {"dir", "?raw=1", 1, 3, "unlimited size type", "file", "fake model", 0, full},
    };
    for (const auto &c : cases) {
        bd_dev *dev = open(c.query);
        ASSERT_NE(dev, nullptr) << c.name << ": " << errp_str(&err_);
        bd_dev_info info;
        // A non-zero fill exposes fields that the command leaves unwritten.
        memset(&info, 0x5A, sizeof(info));
        ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0) << c.name;
        EXPECT_EQ(info.raw_type, c.raw_type) << c.name;
        EXPECT_EQ(info.size_type, c.size_type) << c.name;
        EXPECT_STREQ(info.size_type_name, c.size_type_name) << c.name;
        EXPECT_STREQ(info.type, c.type) << c.name;
        EXPECT_STREQ(info.info, c.info) << c.name;
        EXPECT_EQ(info.vol_start, c.vol_start) << c.name;
        EXPECT_EQ(info.size, c.size) << c.name;
        EXPECT_EQ(info.offset, 0u) << c.name;
        EXPECT_EQ(info.sector_size, 512u) << c.name;

        // The start values differ from the expected answers, so a command that returns 0 without
        // storing anything is noticed.
        uint64_t u64 = 99;
        uint32_t u32 = 99;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_OFFSET, &u64, sizeof(u64)), 0);
        EXPECT_EQ(u64, 0u) << c.name;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &u32, sizeof(u32)), 0);
        EXPECT_EQ(u32, 512u) << c.name;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_SIZE_TYPE, &u32, sizeof(u32)), 0);
        EXPECT_EQ(u32, c.size_type) << c.name;
        bd_vol_info vol = {1, 1};
        EXPECT_EQ(bd_get_volume(dev, &vol), 0);
        EXPECT_EQ(vol.start, c.vol_start) << c.name;
        EXPECT_EQ(vol.size, c.size) << c.name;
        uint32_t algo[2] = {1, 1};
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_HASH_ALGO, algo, sizeof(algo)), 0);
        EXPECT_EQ(algo[0], 0xFFFu);
        EXPECT_EQ(algo[1], 0u);
        // chained I/O only on the file driver
        EXPECT_EQ(bd_has_chain_io(dev), 0) << c.name;
        os_file_info raw = {};
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_RAW_INFO, &raw, sizeof(raw)), 0);
        // The raw record also follows the window: its size is 4096 in the window row, not that of
        // the whole image.
        EXPECT_EQ(raw.size, static_cast<int64_t>(c.size)) << c.name;
        // commands the driver does not know
        for (int32_t cmd : {int32_t(BLOCK_GET_PACK_INFO), 99, -4, int32_t(BLOCK_HASH_INIT)}) {
            // Each command starts with a clean error, so -37 cannot be left over from the one
            // before.
            memset(&dev->err, 0, sizeof(dev->err));
            bd_pack_info pi = {};
            EXPECT_EQ(bd_ioctl(dev, cmd, &pi, sizeof(pi)), -1) << c.name << " cmd " << cmd;
            EXPECT_EQ(bd_errno(dev), -37) << c.name << " cmd " << cmd;
            EXPECT_STREQ(bd_errstr(dev), "Not supported.");
        }
        bd_close(dev);
    }
}

TEST_F(BdIoctl, OffsetsAreWindowRelative)
{
    for (int keep_pos = 0; keep_pos < 2; keep_pos++) {
        bd_dev *dev = open("?sector_off=2048&keep_pos=" + std::to_string(keep_pos));
        ASSERT_NE(dev, nullptr);
        uint64_t off = 300;
        ASSERT_EQ(bd_ioctl(dev, BLOCK_SET_OFFSET, &off, sizeof(off)), 0);
        // The answer stays 300 in both modes, although the absolute place in the image is 1048576
        // + 300 = 1048876.
        EXPECT_EQ(bd_get_offset(dev), 300);
        bd_dev_info info;
        ASSERT_EQ(bd_info(dev, &info), 0);
        EXPECT_EQ(info.offset, 300u);
        EXPECT_EQ(info.vol_start, 1048576u);
        bd_close(dev);
    }
}

TEST_F(BdIoctl, DriverCommandsPassThrough)
{
    bd_dev *dev = open("");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_sync(dev), 0);
    EXPECT_EQ(fake_bdrv_stats().syncs, 1);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0);
    EXPECT_EQ(fake_bdrv_stats().finishes, 1);
    EXPECT_EQ(bd_get_pack_type(dev), 0);
    EXPECT_EQ(bd_truncate(dev, 5000), 0);
    // Without a window the size reaches the driver unchanged.
    EXPECT_EQ(fake_bdrv_stats().last_truncate, 5000u);
    // chained I/O answers "Not supported." here
    char req[16] = {}, ans[16] = {};
    EXPECT_EQ(bd_chain_pread(dev, req, sizeof(req), ans, sizeof(ans)), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    EXPECT_EQ(bd_chain_pwrite(dev, req, sizeof(req), ans, sizeof(ans)), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    bd_close(dev);
    // The truncation changed the file itself and not only the driver's counters.
    EXPECT_EQ(test_files::read_bytes(img_).size(), 5000u);
}

TEST_F(BdIoctl, LastErrorAndCacheName)
{
    bd_dev *dev = open("");
    ASSERT_NE(dev, nullptr);
    // An error planted by hand shows that bd_vperror hands out the stored code together with the
    // formatted text.
    ERRP_SET(&dev->err, -5, "some failure %d", 7);
    pl_err copy = {};
    EXPECT_EQ(bd_vperror(dev, &copy), 0);
    EXPECT_EQ(copy.code, -5);
    EXPECT_STREQ(copy.msg, "some failure 7");
    char name[64] = "x";
    bd_cache_name_arg a = {"/dev/sda", name, sizeof(name)};
    // This command works without a device, and the call with one below gives the same name for the
    // same path.
    EXPECT_EQ(bd_ioctl(nullptr, BLOCK_CACHE_NAME, &a, sizeof(a)), 0);
    EXPECT_STREQ(name, "81e4daef.cache");
    // Emptied so that the second comparison cannot pass on the first call's result.
    name[0] = '\0';
    EXPECT_EQ(bd_ioctl(dev, BLOCK_CACHE_NAME, &a, sizeof(a)), 0);
    EXPECT_STREQ(name, "81e4daef.cache");
    // The name has 14 characters and needs 15 bytes with its terminator, so a buffer of 8 is
    // refused.
    bd_cache_name_arg small = {"/dev/sda", name, 8};
    EXPECT_EQ(bd_ioctl(dev, BLOCK_CACHE_NAME, &small, sizeof(small)), -1);
    bd_close(dev);
}

// A truncation of a window moves by the window start; a window that ends
// before the device does is not cut.
TEST_F(BdIoctl, TruncateWindow)
{
    bd_dev *dev = open("?sector_off=2048");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_truncate(dev, 100), 0);
    // The driver gets the window start plus the size, 1048576 + 100.
    EXPECT_EQ(fake_bdrv_stats().last_truncate, 1048676u);
    uint64_t size = 200;
    // The plain command applies the same shift as bd_truncate. The file grows again here, from
    // 1048676 to 1048776 bytes.
    EXPECT_EQ(bd_ioctl(dev, BLOCK_TRUNCATE, &size, sizeof(size)), 0);
    EXPECT_EQ(fake_bdrv_stats().last_truncate, 1048776u);
    EXPECT_EQ(test_files::read_bytes(img_).size(), 1048776u);
    dev->vol_fixed = 1;
    // The device now holds 200 bytes past the window start, so a window of 100 ends before it and
    // cutting there would lose data outside the window.
    dev->vol_size = 100;  // ends before the device
    fake_bdrv_stats_reset();
    EXPECT_EQ(bd_truncate(dev, 50), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    // Still zero after the reset, so the refusal came before the driver was asked.
    EXPECT_EQ(fake_bdrv_stats().last_truncate, 0u);
    bd_close(dev);
}

TEST_F(BdIoctl, PatternWritesThroughTheWindow)
{
    auto before = test_files::read_bytes(img_);
    bd_dev *dev = open("?sector_off=2");
    ASSERT_NE(dev, nullptr);
    // a range before any set-up is refused
    EXPECT_EQ(bd_pwritex(dev, 0xAB, 512, 0), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    ASSERT_EQ(bd_pwritex_init(dev, 0xAB, 4096), 0);
    // The range is written in blocks of the set-up size: 4096 + 4096 + 1808 = 10000. That makes
    // three driver writes, the last one 8192 bytes into the range.
    EXPECT_EQ(bd_pwritex(dev, 0xAB, 10000, 100), 10000);
    EXPECT_EQ(fake_bdrv_stats().writes, 3);
    EXPECT_EQ(fake_bdrv_stats().last_write_off, 1024u + 100 + 8192);
    EXPECT_EQ(bd_pwritex(dev, 0xAB, 512, BD_OFF_CUR), -2);
    // random blocks differ from each other
    ASSERT_EQ(bd_pwritex_init(dev, 256, 4096), 0);
    // The pattern value 256 stands for random data. Two blocks of 4096 are written, so they can be
    // compared with each other below.
    EXPECT_EQ(bd_pwritex(dev, 256, 8192, 20000), 8192);
    // a pattern above 256 is refused at set-up
    EXPECT_EQ(bd_pwritex_init(dev, 300, 4096), -1);
    bd_close(dev);
    auto now = test_files::read_bytes(img_);
    ASSERT_EQ(now.size(), before.size());
    for (size_t i = 0; i < now.size(); i++) {
        // Image offsets are 1024 higher than window offsets: the fixed pattern covers 1124 to
        // 11123 and the random data 21024 to 29215. Everything outside both ranges must be
        // unchanged.
        if (i >= 1124 && i < 11124) {
            ASSERT_EQ(now[i], 0xAB) << i;
        } else if (i < 21024 || i >= 21024 + 8192) {
            ASSERT_EQ(now[i], before[i]) << i;
        }
    }
    EXPECT_NE(std::vector<uint8_t>(now.begin() + 21024, now.begin() + 21024 + 4096),
              std::vector<uint8_t>(now.begin() + 21024 + 4096, now.begin() + 21024 + 8192));
    // a short write ends the range with the bytes written
    dev = open("?short_write=1000");
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(bd_pwritex_init(dev, 0, 4096), 0);
    // The first block of 4096 is cut to 1000 by the driver, and no further block is tried.
    EXPECT_EQ(bd_pwritex(dev, 0, 10000, 0), 1000);
    bd_close(dev);
}
