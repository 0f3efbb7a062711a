// The file driver's chained commands through bd_ioctl: entries at the
// window's absolute positions, a partition window that cuts an entry at its
// end, and no chained I/O for a device with a cipher.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/block/block.h"

namespace {

void put32(std::vector<uint8_t> &v, int32_t x)
{
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i)));
}

void put64(std::vector<uint8_t> &v, uint64_t x)
{
    for (int i = 0; i < 8; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

int32_t get32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

class ChainCmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        bd_init();
        path = bd_test_path("chain.bin");
        data = bd_test_bytes(65536, 17);
        test_files::write_file(path, data);
        pl_err e = {};
        dev = bd_open2s(path.c_str(), BD_O_RDWR, nullptr, &e);
        ASSERT_NE(dev, nullptr) << errp_str(&e);
    }
    void TearDown() override
    {
        if (dev) bd_close(dev);
    }
    // A window of 8 KiB at 4 KiB, as a partition table gives it.
    void window(bool fixed)
    {
        dev->vol_start = 4096;
        dev->vol_size = 8192;
        dev->vol_fixed = fixed ? 1 : 0;
    }
    std::string path;
    std::vector<uint8_t> data;
    bd_dev *dev = nullptr;
};

TEST_F(ChainCmd, ReadsAtWindowStartPlusDelta)
{
    window(true);
    std::vector<uint8_t> req;
    put64(req, 100);
    put32(req, 0), put32(req, 50);
    put32(req, 8000), put32(req, 500);  // runs past the window's end at 8192
    put32(req, 10), put32(req, 10);     // after a short entry: not answered
    std::vector<uint8_t> ans(4096);
    const int n = bd_chain_pread(dev, req.data(), static_cast<uint32_t>(req.size()), ans.data(),
                                 static_cast<uint32_t>(ans.size()));
    ASSERT_EQ(n, 4 + 50 + 4 + 92);
    EXPECT_EQ(get32(ans.data()), 50);
    EXPECT_EQ(memcmp(ans.data() + 4, data.data() + 4096 + 100, 50), 0);
    EXPECT_EQ(get32(ans.data() + 54), 92);
    EXPECT_EQ(memcmp(ans.data() + 58, data.data() + 4096 + 8100, 92), 0);
}

TEST_F(ChainCmd, WritesStopAtAFixedWindowsEnd)
{
    for (bool fixed : {true, false}) {
        SCOPED_TRACE(fixed);
        window(fixed);
        std::vector<uint8_t> req;
        put64(req, 8000);
        put32(req, 0), put32(req, 100);
        req.insert(req.end(), 100, 0xAB);
        put32(req, 150), put32(req, 100);  // 8150..8250 crosses 8192
        req.insert(req.end(), 100, 0xCD);
        std::vector<uint8_t> ans(64);
        const int n = bd_chain_pwrite(dev, req.data(), static_cast<uint32_t>(req.size()), ans.data(),
                                      static_cast<uint32_t>(ans.size()));
        ASSERT_EQ(n, 8);
        EXPECT_EQ(get32(ans.data()), 100);
        EXPECT_EQ(get32(ans.data() + 4), fixed ? 42 : 100);
        bd_sync(dev);
        const std::vector<uint8_t> now = test_files::read_bytes(path);
        EXPECT_EQ(now[4096 + 8000], 0xAB);
        EXPECT_EQ(now[4096 + 8191], 0xCD);
        // what follows the partition stays as it was
        if (fixed) {
            EXPECT_EQ(now[4096 + 8192], data[4096 + 8192]);
        }
        test_files::write_file(path, data);
    }
}

TEST_F(ChainCmd, MalformedRequestIsRefused)
{
    uint8_t req[12] = {};
    uint8_t ans[64];
    EXPECT_EQ(bd_chain_pread(dev, req, 12, ans, sizeof(ans)), -1);
    EXPECT_STREQ(bd_errstr(dev), "invalid param lbs=4 <8");
}

TEST_F(ChainCmd, CipherTurnsChainedIoOff)
{
    EXPECT_EQ(bd_has_chain_io(dev), 1);
    // only the presence of a cipher is asked
    static int token;
    dev->cipher = reinterpret_cast<cipher_bs_ctx *>(&token);
    EXPECT_EQ(bd_has_chain_io(dev), 0);
    dev->cipher = nullptr;
}

}  // namespace
