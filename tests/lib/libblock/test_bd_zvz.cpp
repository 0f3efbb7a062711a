// The "zvz" driver through the block layer: the probe, its control
// commands, writes of any length at the end (whole blocks stored, the rest
// kept until the block completes or the copy finishes), and packed reads
// and writes between two containers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "bdrv_test_util.h"
#include "libblock/block/block.h"
#include "roreri/comm/verr.h"

using namespace bdrv_test;

namespace {

constexpr uint32_t k_out = BD_O_RDWR | BD_O_CREATE | BD_O_TRUNC | BD_O_IMAGE;
constexpr uint32_t k_in = BD_O_RDONLY | BD_O_IMAGE;

bd_dev *open_dev(const std::string &path, uint32_t oflag, pl_err *err) {
    memset(err, 0, sizeof(*err));
    return bd_open2s(path.c_str(), oflag, nullptr, err);
}

int set_info(bd_dev *dev, uint32_t codec, uint32_t sector, uint32_t bl) {
    bd_pack_info info = {1, codec, sector, bl};
    return bd_ioctl(dev, BLOCK_SET_PACK_INFO, &info, sizeof(info));
}

bd_pack_info get_info(bd_dev *dev) {
    bd_pack_info info = {};
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_INFO, &info, sizeof(info)), 0);
    return info;
}

TEST(BdZvz, Probe) {
    const struct {
        const char *path;
        bool zvz;
    } rows[] = {
        {"a.zvz", true},      {"/tmp/x/DISK.ZVZ", true}, {"./d.Zvz", true},         {"a.zvz.bak", false},
        {"a.zvi", false},     {"zvz", false},            {"zvp://host/a.zvz", false}, {"dev://kmem_disk?size=1", false},
    };
    for (const auto &r : rows) EXPECT_EQ(bd_probe_type(r.path) == BD_TYPE_ZVZ, r.zvz) << r.path;
    EXPECT_STREQ(bd_probe_name("b.zvz"), "zvz");
}

TEST(BdZvz, PackInfoAndCommands) {
    const std::string p = work_dir::file("cmd.zvz");
    pl_err err;
    bd_dev *dev = open_dev(p, k_out, &err);
    ASSERT_NE(dev, nullptr) << err.code;
    EXPECT_EQ(bd_drv_type(dev), BD_TYPE_ZVZ);
    bd_pack_info i = get_info(dev);
    EXPECT_EQ(i.settable, 1);
    EXPECT_EQ(i.codec_id, 1u);
    EXPECT_EQ(i.sector_size, 512u);
    EXPECT_EQ(i.block_len, 0u);
    std::string data = pattern(1, 3 << 20);
    // refusals change nothing
    EXPECT_EQ(set_info(dev, 1, 4096, 0x8000000), -1);
    EXPECT_EQ(set_info(dev, 5, 4096, 65536), -1);
    i = get_info(dev);
    EXPECT_EQ(i.codec_id, 1u);
    EXPECT_EQ(i.block_len, 0u);
    ASSERT_EQ(set_info(dev, 1, 4096, 2 << 20), 0);
    i = get_info(dev);
    EXPECT_EQ(i.settable, 1);
    EXPECT_EQ(i.sector_size, 4096u);
    EXPECT_EQ(i.block_len, 2u << 20);
    EXPECT_EQ(bd_pwrite(dev, &data[0], 2 << 20, BD_OFF_CUR), 2 << 20);
    EXPECT_EQ(get_info(dev).settable, 0);
    EXPECT_EQ(set_info(dev, 1, 512, 65536), -1);
    EXPECT_EQ(get_info(dev).block_len, 2u << 20);
    EXPECT_EQ(bd_get_pack_type(dev), 1);
    os_file_info raw = {};
    ASSERT_EQ(bd_raw_info(dev, &raw), 0);
    EXPECT_EQ(raw.type, BD_RAW_FILE);
    EXPECT_STREQ(raw.model, "bd_type=zvz");
    EXPECT_EQ(raw.offset, 2 << 20);
    EXPECT_EQ(bd_sync(dev), 0);
    uint64_t five = 5;
    EXPECT_LT(bd_ioctl(dev, BLOCK_TRUNCATE, &five, sizeof(five)), 0);
    EXPECT_LT(dev->drv->ioctl(dev, dev->handle, 99, nullptr, 0), 0);
    EXPECT_EQ(bd_errno(dev), -37);
    // a short last block seals: fixed size, sync refused, no more writes
    EXPECT_EQ(bd_pwrite(dev, &data[2 << 20], 1000, BD_OFF_CUR), 1000);
    EXPECT_EQ(bd_size(dev), (2 << 20) + 1000);
    ASSERT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0);
    ASSERT_EQ(bd_raw_info(dev, &raw), 0);
    EXPECT_EQ(raw.type, BD_RAW_BLOCK);
    EXPECT_LT(bd_sync(dev), 0);
    EXPECT_LT(bd_pwrite(dev, &data[0], 10, BD_OFF_CUR), 0);
    // truncation to 0 starts over
    uint64_t zero = 0;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_TRUNCATE, &zero, sizeof(zero)), 0);
    EXPECT_EQ(get_info(dev).settable, 1);
    EXPECT_EQ(bd_size(dev), 0);
    bd_close(dev);
    // an empty container keeps its header: an empty file is no container
    EXPECT_EQ(file_size(p), 64);
    // without the handshake the first write fixes the default block length
    dev = open_dev(p, k_out, &err);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_pwrite(dev, &data[0], 4096, BD_OFF_CUR), 4096);
    i = get_info(dev);
    EXPECT_EQ(i.settable, 0);
    EXPECT_EQ(i.block_len, 2u << 20);
    bd_close(dev);
}

// Random write lengths through the driver, then random reads, against a
// plain copy.  The size and offset count the kept bytes while writing.
TEST(BdZvz, RandomWritesAndReads) {
    std::mt19937 g(42);
    for (int round = 0; round < 3; ++round) {
        const std::string p = work_dir::file("prop" + std::to_string(round) + ".zvz");
        const uint32_t bl = 4096u << round;
        const std::string data = pattern(round + 7, 300000 + 12345 * round) + std::string(70000, '\0');
        pl_err err;
        bd_dev *dev = open_dev(p, k_out, &err);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(set_info(dev, 1, 512, bl), 0);
        size_t done = 0;
        while (done < data.size()) {
            size_t n = std::min<size_t>(data.size() - done, 1 + g() % (3 * bl));
            std::string chunk = data.substr(done, n);
            ASSERT_EQ(bd_pwrite(dev, &chunk[0], (uint32_t)n, BD_OFF_CUR), (int32_t)n);
            done += n;
            ASSERT_EQ(bd_size(dev), (int64_t)done);
            ASSERT_EQ(bd_get_offset(dev), (int64_t)done);
        }
        if (round != 1) {
            ASSERT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0);
        }
        bd_close(dev);  // round 1: the close writes the kept bytes
        EXPECT_FALSE(file_size(p + "_off") > 0 && round != 1);
        dev = open_dev(p, k_in, &err);
        ASSERT_NE(dev, nullptr) << err.code;
        ASSERT_EQ(bd_size(dev), (int64_t)data.size());
        for (int i = 0; i < 200; ++i) {
            uint64_t off = g() % (data.size() + 100);
            uint32_t len = 1 + g() % (2 * bl + 10);
            std::string buf(len, '\x55');
            int32_t want = off >= data.size() ? 0 : (int32_t)std::min<uint64_t>(len, data.size() - off);
            ASSERT_EQ(bd_pread(dev, &buf[0], len, off), want) << off << "+" << len;
            ASSERT_EQ(buf.substr(0, (size_t)want), data.substr(std::min<size_t>(off, data.size()), (size_t)want));
        }
        bd_close(dev);
    }
}

// Pack transport: the layer gives the new output the input's codec and
// block length, and records move untouched.
TEST(BdZvz, PackedCopyBetweenContainers) {
    const std::string a = work_dir::file("pa.zvz"), b = work_dir::file("pb.zvz");
    const std::string data = pattern(3, 5 * 65536 + 777);
    pl_err err;
    bd_dev *w = open_dev(a, k_out, &err);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(set_info(w, 1, 512, 65536), 0);
    std::string copy = data;
    ASSERT_EQ(bd_pwrite(w, &copy[0], (uint32_t)copy.size(), BD_OFF_CUR), (int32_t)copy.size());
    ASSERT_EQ(bd_ioctl(w, BLOCK_FINISH, nullptr, 0), 0);
    bd_close(w);

    bd_dev *in = open_dev(a, k_in, &err);
    ASSERT_NE(in, nullptr);
    bd_dev *out = open_dev(b, k_out, &err);
    ASSERT_NE(out, nullptr);
    bd_pack_mode pm = {0, 512, 2 << 20};
    ASSERT_EQ(bd_set_best_pack_mode(in, out, &pm), 0);
    EXPECT_EQ(pm.on, 1u);
    EXPECT_EQ(pm.block_len, 65536u);
    EXPECT_EQ(get_info(out).block_len, 65536u);
    std::string buf(2 * 65536, 0);
    for (;;) {
        uint32_t zlen = 0;
        int32_t n = bd_readz(in, &buf[0], 65536, &zlen);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        ASSERT_EQ(bd_writez(out, &buf[0], (uint32_t)n, zlen), n);
    }
    ASSERT_EQ(bd_ioctl(out, BLOCK_FINISH, nullptr, 0), 0);
    bd_close(in);
    bd_close(out);
    const std::string ra = read_file(a), rb = read_file(b);
    ASSERT_EQ(ra.size(), rb.size());
    EXPECT_EQ(ra.substr(0, 48), rb.substr(0, 48));  // all but the GUID
    EXPECT_EQ(ra.substr(64), rb.substr(64));       // the records byte for byte
    in = open_dev(b, k_in, &err);
    ASSERT_NE(in, nullptr);
    std::string back(data.size(), 0);
    EXPECT_EQ(bd_pread(in, &back[0], (uint32_t)back.size(), 0), (int32_t)data.size());
    EXPECT_EQ(back, data);
    bd_close(in);
}

}  // namespace
