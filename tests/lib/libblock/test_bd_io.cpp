// Device I/O: window-relative transfers, sector reads of any range,
// positions, the missing write slot and the broken invariants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "support/fake_bdrv.h"
#include "support/hard_stop.h"

namespace {

// Runs reads, writes, positions and refusals of the block layer over a fake driver that works on a
// real image file. The fixture writes 8192 known bytes before each test, and open() builds a URL
// whose query tunes the driver or the window. Results are then compared with the return value, the
// error held in the device, the driver's statistics and the bytes of the image. The statistics are
// shared by the devices of the fake driver, so tests reset them where a count must start from
// zero. Loops that write also restore the image before the next pass.
class BdIo : public testing::Test {
protected:
    void SetUp() override
    {
        fake_bdrv_register();
        fake_bdrv_stats_reset();
        data_ = bd_test_bytes(8192, 7);
        img_ = bd_test_path("io");
        test_files::write_file(img_, data_);
    }
    // Clears err_ first, so that errp_str shows only this open's failure. The caller owns the
    // device and has to close it.
    bd_dev *open(const std::string &query, uint32_t oflag = BD_O_RDWR, const char *scheme = "fake://")
    {
        memset(&err_, 0, sizeof(err_));
        return bd_open2s((scheme + img_ + query).c_str(), oflag, nullptr, &err_);
    }
    std::vector<uint8_t> data_;
    std::string img_;
    pl_err err_ = {};
};

}  // namespace

TEST_F(BdIo, PreadBufReadsAnyRangeThroughSectors)
{
    // A read count follows from the sectors touched: 600 bytes at 100 end at 699, so sectors 0 and
    // 1 are read. At 8190 the last sector gives 2 bytes and a second read finds the end. With
    // short_read=300 the 100 bytes before the offset are dropped, leaving 200.
    struct {
        const char *query;
        uint32_t len;
        uint64_t off;
        int32_t want;     // result
        int reads;        // sector reads the driver saw
    } cases[] = {
        {"", 600, 100, 600, 2},
        {"?sector_size=4096", 512, 3800, 512, 2},
        {"", 512, 1024, 512, 1},
        {"", 10, 8190, 2, 2},               // cut at the end of the data
        {"", 10, 8192, 0, 1},               // nothing there
        {"?short_read=300", 600, 100, 200, 1},  // a short sector read ends the call
        {"?short_read=50", 600, 100, 0, 1},     // the bytes before skip are all that came
    };
    for (const auto &c : cases) {
        bd_dev *dev = open(c.query, BD_O_RDONLY);
        ASSERT_NE(dev, nullptr) << errp_str(&err_);
        // Resetting after the open keeps any reads made while opening out of the count.
        fake_bdrv_stats_reset();
        // The fill value lets the last loop notice bytes written beyond the returned count.
        std::vector<uint8_t> got(c.len, 0xEE);
        ASSERT_EQ(bd_pread_buf(dev, got.data(), c.len, c.off), c.want) << c.query << " " << c.off;
        EXPECT_EQ(fake_bdrv_stats().reads, c.reads) << c.query << " " << c.off;
        std::vector<uint8_t> want(data_.begin() + static_cast<long>(c.off),
                                  data_.begin() + static_cast<long>(c.off) + c.want);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + c.want), want) << c.query << " " << c.off;
        // nothing past the count was touched
        for (size_t i = static_cast<size_t>(c.want); i < got.size(); i++) ASSERT_EQ(got[i], 0xEE);
        bd_close(dev);
    }
}

TEST_F(BdIo, PreadBufAgainstPython)
{
    bd_dev *dev = open("?sector_size=4096", BD_O_RDONLY);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> got(512);
    ASSERT_EQ(bd_pread_buf(dev, got.data(), 512, 3800), 512);
    bd_close(dev);
    std::string out;
    // Python reads the same range on its own, 3800 to 3800 + 512 = 4312, and writes hex without a
    // newline so the strings compare exactly. The path stands in single quotes for the shell, so
    // it must not contain one.
    ASSERT_EQ(bd_test_run("/usr/bin/python3 -c \"import sys; sys.stdout.write(open(sys.argv[1],'rb').read()[3800:4312].hex())\" '" +
                              img_ + "'",
                          &out),
              0);
    std::string hex;
    char b[3];
    for (uint8_t v : got) {
        snprintf(b, sizeof(b), "%02x", v);
        hex += b;
    }
    EXPECT_EQ(hex, out);
}

TEST_F(BdIo, Refusals)
{
    bd_dev *dev = open("");
    ASSERT_NE(dev, nullptr);
    char buf[512];
    // The current position is no valid offset for this call. It returns -1 and leaves -2 in the
    // device, while bd_set_offset below returns the -2 itself.
    EXPECT_EQ(bd_pread_buf(dev, buf, sizeof(buf), BD_OFF_CUR), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_EQ(bd_set_offset(dev, BD_OFF_CUR), -2);
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_STREQ(bd_errstr(dev), "Invalid parameter.");
    // No pattern was set up, yet the answer is -2 and not the -1 of a missing set-up, so the
    // offset is checked first.
    EXPECT_EQ(bd_pwritex(dev, 0, 512, BD_OFF_CUR), -2);
    bd_close(dev);
}

TEST_F(BdIo, NoWriteSlot)
{
    bd_dev *dev = open("", BD_O_RDWR, "fakero://");
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    char buf[512] = {};
    EXPECT_EQ(bd_pwrite(dev, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(bd_errno(dev), -12);
    EXPECT_STREQ(bd_errstr(dev), "The request function is not implemented.");
    // Cleared by hand so that the next -12 has to come from bd_pwritez and is not left over from
    // bd_pwrite.
    memset(&dev->err, 0, sizeof(dev->err));
    EXPECT_EQ(bd_pwritez(dev, buf, sizeof(buf), 100, 0), -1);
    EXPECT_EQ(bd_errno(dev), -12);
    EXPECT_EQ(bd_write(dev, buf, sizeof(buf)), -1);
    // Failed writes do not spoil the device for reading.
    EXPECT_EQ(bd_pread(dev, buf, sizeof(buf), 512), 512);
    bd_close(dev);
}

TEST_F(BdIo, SequentialTransfersFollowThePosition)
{
    for (int keep_pos = 0; keep_pos < 2; keep_pos++) {
        // sector_off=2 starts the window at byte 2 * 512 = 1024 of the image, so position 0 reads
        // from there.
        bd_dev *dev = open("?sector_off=2&keep_pos=" + std::to_string(keep_pos));
        ASSERT_NE(dev, nullptr) << errp_str(&err_);
        char buf[100];
        ASSERT_EQ(bd_read(dev, buf, sizeof(buf)), 100);
        EXPECT_EQ(0, memcmp(buf, data_.data() + 1024, 100));
        ASSERT_EQ(bd_read(dev, buf, sizeof(buf)), 100);
        EXPECT_EQ(0, memcmp(buf, data_.data() + 1124, 100));
        // the driver sees -1 only when it keeps its own position
        EXPECT_EQ(fake_bdrv_stats().last_read_off, keep_pos ? BD_OFF_CUR : 1124u);
        // The position is reported relative to the window: 200 after two reads of 100, not 1224.
        EXPECT_EQ(bd_get_offset(dev), 200);
        ASSERT_EQ(bd_set_offset(dev, 4000), 0);
        ASSERT_EQ(bd_read(dev, buf, sizeof(buf)), 100);
        EXPECT_EQ(0, memcmp(buf, data_.data() + 5024, 100));
        if (keep_pos) {
            // A driver with its own position is given the absolute offset, 1024 + 4000 = 5024.
            EXPECT_EQ(fake_bdrv_stats().last_set_offset, 5024u);
        }
        memset(buf, 'w', sizeof(buf));
        ASSERT_EQ(bd_write(dev, buf, sizeof(buf)), 100);
        // The read moved the position from 4000 to 4100, so the write lands at image byte 1024 +
        // 4100 = 5124 and ends at 4200.
        EXPECT_EQ(bd_get_offset(dev), 4200);
        bd_close(dev);
        auto now = test_files::read_bytes(img_);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(now.data()) + 5124, 100), std::string(100, 'w'));
        test_files::write_file(img_, data_);
        fake_bdrv_stats_reset();
    }
}

TEST_F(BdIo, ShortWriteIsReturnedAsIs)
{
    bd_dev *dev = open("?short_write=100");
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> buf(4096, 1);
    // The layer does not retry for the remaining 3996 bytes; the caller has to look at the count.
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 4096, 0), 100);
    bd_close(dev);
}

TEST_F(BdIo, AbsoluteOffsets)
{
    // A bare structure without a driver is enough, because these conversions need only its fields.
    bd_dev dev = {};
    dev.vol_start = 1048576;
    dev.pos = 10;
    EXPECT_EQ(bd_abs_offset(&dev, 0), 1048576u);
    // The current position resolves to vol_start + pos, 1048576 + 10. Once keep_pos is set the
    // marker is passed on unchanged, since the driver then holds the position.
    EXPECT_EQ(bd_abs_offset(&dev, BD_OFF_CUR), 1048586u);
    dev.keep_pos = 1;
    EXPECT_EQ(bd_abs_offset(&dev, BD_OFF_CUR), BD_OFF_CUR);
    EXPECT_EQ(bd_offset_2_rel(&dev, 1048576 + 77), 77u);
    EXPECT_EQ(bd_offset_2_rel(&dev, BD_OFF_CUR), 0u);
}

TEST_F(BdIo, CryptCheckTexts)
{
    bd_dev dev = {};
    // Both length and offset must be multiples of 512. The current-position marker fails as an
    // offset too and is printed as -1.
    struct {
        uint32_t len;
        uint64_t off;
        int result;
        const char *text;
    } cases[] = {
        {4096, 512, 0, ""},
        {1000, 0, -1, "len=1000 crypt must 512 alignment"},
        {512, 100, -1, "offset=100 crypt must 512 alignment"},
        {512, BD_OFF_CUR, -1, "offset=-1 crypt must 512 alignment"},
    };
    for (const auto &c : cases) {
        memset(&dev.err, 0, sizeof(dev.err));
        EXPECT_EQ(bd_crypt_check(&dev, c.len, c.off), c.result);
        EXPECT_STREQ(dev.err.msg, c.text);
        if (c.result) {
            EXPECT_EQ(dev.err.code, -2);
        }
    }
}

// The cipher's refusal of a part unit is told apart from the driver's own
// failures and lasts only until the next transfer.
TEST_F(BdIo, CryptRefusalIsToldApart)
{
    const std::string key = "?alg=aes&key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    bd_dev *dev = open(key);
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    // Without a cipher the part-unit rows below would not be refused.
    ASSERT_NE(dev->cipher, nullptr);
    std::vector<uint8_t> buf(1024, 1);
    // Accepted transfers stand between refusals to show the flag going back to 0. In the last row
    // the offset is aligned, 15 * 512 = 7680, but the length 424 is not.
    struct {
        bool write;
        uint32_t len;
        uint64_t off;
        int32_t want;
        int refused;
    } cases[] = {
        {false, 1000, 0, -1, 1}, {false, 512, 0, 512, 0},  {false, 512, 100, -1, 1},
        {true, 1000, 0, -1, 1},  {true, 1024, 512, 1024, 0}, {false, 424, 7680, -1, 1},
    };
    for (const auto &c : cases) {
        int32_t r = c.write ? bd_pwrite(dev, buf.data(), c.len, c.off) : bd_pread(dev, buf.data(), c.len, c.off);
        EXPECT_EQ(r, c.want) << c.write << " " << c.len << " " << c.off;
        EXPECT_EQ(bd_crypt_refused(dev), c.refused) << c.write << " " << c.len << " " << c.off;
    }
    bd_close(dev);
    // a driver failure with a cipher, and a refusal-free device
    dev = open(key + "&fail_read=1");
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    // A length of 1000 is refused by the cipher in the first row above, so the 0 below shows that
    // the driver's failure is the one reported.
    EXPECT_EQ(bd_pread(dev, buf.data(), 1000, 0), -1);
    EXPECT_EQ(bd_crypt_refused(dev), 0);
    bd_close(dev);
    EXPECT_EQ(bd_crypt_refused(nullptr), 0);
}

// A partition window is fixed-size: writes stop at its end.
TEST_F(BdIo, FixedWindowCutsWrites)
{
    for (int keep_pos = 0; keep_pos < 2; keep_pos++) {
        bd_dev *dev = open("?sector_off=2&keep_pos=" + std::to_string(keep_pos));
        ASSERT_NE(dev, nullptr);
        // The window is limited by hand after the open; sector_off sets only its start.
        dev->vol_fixed = 1;
        dev->vol_size = 2048;  // bytes 1024..3071 of the image
        std::vector<uint8_t> buf(1000, 'x');
        // Only 2048 - 1500 = 548 bytes fit. A write starting at or past the end returns 0 and is
        // not an error.
        EXPECT_EQ(bd_pwrite(dev, buf.data(), 1000, 1500), 548);
        EXPECT_EQ(bd_pwrite(dev, buf.data(), 1000, 2048), 0);
        EXPECT_EQ(bd_pwrite(dev, buf.data(), 1000, 5000), 0);
        ASSERT_EQ(bd_set_offset(dev, 2000), 0);
        // Writes at the current position are cut the same way: 2048 - 2000 = 48.
        EXPECT_EQ(bd_write(dev, buf.data(), 1000), 48);
        bd_close(dev);
        auto now = test_files::read_bytes(img_);
        ASSERT_EQ(now.size(), data_.size());
        EXPECT_EQ(std::vector<uint8_t>(now.begin() + 3072, now.end()),
                  std::vector<uint8_t>(data_.begin() + 3072, data_.end()));
        EXPECT_EQ(now[3071], 'x');
        test_files::write_file(img_, data_);
    }
}

TEST_F(BdIo, PackedWithoutPackedReadsIsPlain)
{
    bd_dev *dev = open("?sector_off=1");
    ASSERT_NE(dev, nullptr);
    char buf[512];
    uint32_t packed = 0;
    ASSERT_EQ(bd_preadz(dev, buf, sizeof(buf), &packed, 0), 512);
    EXPECT_EQ(0, memcmp(buf, data_.data() + 512, 512));
    // The full 512 bytes are written, not the packed length of 10, at image byte 512 + 1024 =
    // 1536.
    ASSERT_EQ(bd_pwritez(dev, buf, 512, 10, 1024), 512);
    EXPECT_EQ(fake_bdrv_stats().last_write_off, 1536u);
    bd_close(dev);
}

using BdIoDeathTest = BdIo;

TEST_F(BdIoDeathTest, BrokenInvariantsStopTheProcess)
{
    bd_dev dev = {};
    dev.vol_start = 4096;
    // An offset before the window start has no relative value; 100 is below 4096.
    EXPECT_HARD_STOP(bd_offset_2_rel(&dev, 100), "offset>=dev->vol_start");
    bd_dev *d = open("");
    ASSERT_NE(d, nullptr);
    // The flags claim packed transfers for a driver that has neither slot, so each call below runs
    // into the check on its null slot.
    d->readz_on = 1;
    d->writez_on = 1;
    char buf[512];
    uint32_t packed = 0;
    EXPECT_HARD_STOP(bd_preadz(d, buf, 512, &packed, 0), "dev->drv->bdrv_readz!=NULL");
    EXPECT_HARD_STOP(bd_pwritez(d, buf, 512, 100, 0), "dev->drv->bdrv_writez!=NULL");
    bd_close(d);
}
