// The memory drivers through the block layer: the sparse "mem" disk
// (dev://umem_disk) with its cut transfers, sizes and percentages of the
// available memory, and the "kmem" placeholder (dev://kmem_disk) that reads
// one zero-filled sector and refuses the rest.  Percentages are checked
// against a fixture /proc/meminfo under the system root prefix.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "bdrv_test_util.h"
#include "libblock/block/block.h"
#include "roreri/comm/verr.h"
#include "roreri/os/os_sys_root.h"
#include "support/log_capture.h"

using namespace bdrv_test;

namespace {

class BdMem : public ::testing::Test {
protected:
    static void SetUpTestSuite() { work_dir::path(); }
    void TearDown() override { os_sys_root_set(nullptr); }

    // Points the system root at a tree whose /proc/meminfo holds the line
    // given (nothing when empty).
    static void fake_meminfo(const std::string &line) {
        const std::string root = work_dir::file("sysroot");
        mkdir(root.c_str(), 0755);
        mkdir((root + "/proc").c_str(), 0755);
        FILE *f = fopen((root + "/proc/meminfo").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "MemTotal:       16777216 kB\nMemFree:         1000 kB\n%s", line.c_str());
        fclose(f);
        os_sys_root_set(root.c_str());
    }

    static bd_dev *open_dev(const std::string &path, uint32_t oflag, pl_err *err) {
        memset(err, 0, sizeof(*err));
        return bd_open2s(path.c_str(), oflag, nullptr, err);
    }
};

constexpr uint32_t k_rw = BD_O_RDWR | BD_O_CREATE;

TEST_F(BdMem, Probes) {
    EXPECT_EQ(bd_probe_type("dev://umem_disk?size=1M"), 3u);
    EXPECT_STREQ(bd_probe_name("dev://umem_disk?size=1M"), "mem");
    EXPECT_EQ(bd_probe_type("dev://kmem_disk?size=50"), 2u);
    EXPECT_STREQ(bd_probe_name("dev://kmem_disk?size=50"), "kmem");
    // Another host or scheme is not a memory disk.
    EXPECT_NE(bd_probe_type("dev://umem_disk2?size=1M"), 3u);
    EXPECT_NE(bd_probe_type("http://umem_disk/x?size=1M"), 3u);
    EXPECT_NE(bd_probe_type("dev://kmem_disks?size=1M"), 2u);
}

// dev://umem_disk?size=1M: transfers are cut at the end, bytes never written
// read as zeros, written bytes read back.
TEST_F(BdMem, UmemTransfersAreCutAtTheEnd) {
    pl_err err;
    bd_dev *dev = open_dev("dev://umem_disk?size=1M", k_rw, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_EQ(dev->fsize, 1048576u);
    EXPECT_EQ(bd_size(dev), 1048576);

    const std::string data = pattern(7, 4096);
    std::string w = data;
    EXPECT_EQ(bd_pwrite(dev, w.data(), 4096, 1048000), 576);
    EXPECT_EQ(bd_pwrite(dev, w.data(), 4096, 1048576), 0);
    EXPECT_EQ(bd_pwrite(dev, w.data(), 4096, UINT64_MAX - 10), 0);
    w = data;
    EXPECT_EQ(bd_pwrite(dev, w.data(), 3000, 70000), 3000);

    std::string r(8192, 'x');
    EXPECT_EQ(bd_pread(dev, r.data(), 4096, 1048576), 0);
    EXPECT_EQ(bd_pread(dev, r.data(), 4096, 1048000), 576);
    EXPECT_EQ(r.substr(0, 576), data.substr(0, 576));
    // Around the written piece in the middle: zeros, data, zeros.
    r.assign(8192, 'x');
    EXPECT_EQ(bd_pread(dev, r.data(), 8192, 66000), 8192);
    EXPECT_EQ(r.substr(0, 4000), std::string(4000, '\0'));
    EXPECT_EQ(r.substr(4000, 3000), data.substr(0, 3000));
    EXPECT_EQ(r.substr(7000), std::string(1192, '\0'));
    // A range never written (another page).
    r.assign(8192, 'x');
    EXPECT_EQ(bd_pread(dev, r.data(), 8192, 500000), 8192);
    EXPECT_EQ(r, std::string(8192, '\0'));
    // Sequential use follows the layer's position.
    ASSERT_EQ(bd_set_offset(dev, 70000), 0);
    r.assign(3000, 'x');
    EXPECT_EQ(bd_read(dev, r.data(), 3000), 3000);
    EXPECT_EQ(r, data.substr(0, 3000));
    EXPECT_EQ(bd_close(dev), 0);
}

// Sizes: bytes from 100 up, 1..99 a percentage of the available memory,
// missing or zero sizes refused.
TEST_F(BdMem, UmemSizes) {
    fake_meminfo("MemAvailable:    8388608 kB\n");
    struct row {
        const char *path;
        long long size;  // -1: the open fails
        const char *error;
    } rows[] = {
        {"dev://umem_disk?size=100", 100, nullptr},
        {"dev://umem_disk?size=1M", 1048576, nullptr},
        {"dev://umem_disk?size=4kB", 4000, nullptr},
        {"dev://umem_disk?size=50", 4ll << 30, nullptr},
        {"dev://umem_disk?size=1", (8ll << 30) / 100, nullptr},
        {"dev://umem_disk", -1, "failed to get mem disk size"},
        {"dev://umem_disk?size=", -1, "failed to get mem disk size"},
        {"dev://umem_disk?size=0", -1, "failed to get mem disk size"},
        {"dev://umem_disk?size=-5", -1, "failed to get mem disk size"},
        {"dev://umem_disk?size=abc", -1, "failed to get mem disk size"},
    };
    for (const auto &r : rows) {
        pl_err err;
        bd_dev *dev = open_dev(r.path, k_rw, &err);
        if (r.size < 0) {
            EXPECT_EQ(dev, nullptr) << r.path;
            EXPECT_STREQ(errp_str(&err), r.error) << r.path;
            EXPECT_EQ(err.code, -1) << r.path;
            if (dev) bd_close(dev);
            continue;
        }
        ASSERT_NE(dev, nullptr) << r.path << ": " << errp_str(&err);
        EXPECT_EQ(dev->fsize, (uint64_t)r.size) << r.path;
        EXPECT_EQ(bd_size(dev), r.size) << r.path;
        bd_close(dev);
    }
    // A percentage of nothing is no disk.
    fake_meminfo("MemAvailable:          0 kB\n");
    pl_err err;
    EXPECT_EQ(open_dev("dev://umem_disk?size=50", k_rw, &err), nullptr);
    EXPECT_STREQ(errp_str(&err), "failed to get kmem disk size");
}

// Control commands of the memory disk: fixed size, no flush, no truncation.
TEST_F(BdMem, UmemCommands) {
    pl_err err;
    bd_dev *dev = open_dev("dev://umem_disk?size=1M", k_rw, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    bd_dev_info info;
    memset(&info, 0x55, sizeof(info));
    ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.raw_type, 6u);
    EXPECT_EQ(info.size_type, 1u);
    EXPECT_STREQ(info.size_type_name, "fixed size type");
    EXPECT_STREQ(info.type, "mem");
    EXPECT_STREQ(info.info, "");
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(info.size, 1048576u);
    uint32_t pack = 99;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
    EXPECT_EQ(pack, 0u);
    uint64_t size = 4096;
    const int32_t refused[] = {BLOCK_SYNC, BLOCK_TRUNCATE, BLOCK_FINISH, BLOCK_GET_PACK_INFO, 99};
    for (int32_t cmd : refused) {
        memset(&dev->err, 0, sizeof(dev->err));
        EXPECT_EQ(bd_ioctl(dev, cmd, &size, sizeof(size)), -1) << cmd;
        EXPECT_EQ(bd_errno(dev), -37) << cmd;
        EXPECT_STREQ(bd_errstr(dev), "Not supported.") << cmd;
    }
    EXPECT_EQ(bd_sync(dev), -1);
    EXPECT_EQ(bd_close(dev), 0);
}

// kmem: the first sector reads as zeros (the caller's buffer is filled);
// every other read and every write fails, writes without touching err.
TEST_F(BdMem, KmemReadsOneZeroSectorAndRefusesWrites) {
    pl_err err;
    bd_dev *dev = open_dev("dev://kmem_disk?size=1M", BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_EQ(dev->fsize, 1048576u);
    ASSERT_EQ(dev->sector_size, 512);
    std::string buf(4096, '\xAA');
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 0), 512);
    EXPECT_EQ(buf.substr(0, 512), std::string(512, '\0'));
    EXPECT_EQ(buf.substr(512), std::string(4096 - 512, '\xAA'));
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 512), -1);
    EXPECT_EQ(bd_pread(dev, buf.data(), 1024, 0), -1);
    EXPECT_EQ(bd_pread(dev, buf.data(), 256, 0), -1);

    ERRP_SET(&dev->err, -77, "marker");
    std::string w(512, 'w');
    EXPECT_EQ(bd_pwrite(dev, w.data(), 512, 0), -1);
    EXPECT_EQ(bd_pwrite(dev, w.data(), 512, 4096), -1);
    EXPECT_EQ(dev->err.code, -77);
    EXPECT_STREQ(dev->err.msg, "marker");

    bd_dev_info info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.raw_type, 6u);
    EXPECT_EQ(info.size_type, 1u);
    EXPECT_STREQ(info.type, "kmem");
    EXPECT_STREQ(info.info, "");
    EXPECT_EQ(bd_sync(dev), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    EXPECT_EQ(bd_close(dev), 0);
}

// kmem sizes against a fixture figure of available memory.
TEST_F(BdMem, KmemSizes) {
    fake_meminfo("MemAvailable:    1048576 kB\n");
    struct row {
        const char *path;
        long long size;  // -1: fails
        verr code;
        const char *error;
        const char *log;  // a line the open logs
    } rows[] = {
        {"dev://kmem_disk?size=1G", 1ll << 30, 0, nullptr, nullptr},
        {"dev://kmem_disk?size=25", (1ll << 30) / 4, 0, nullptr, "memory Percentage mode\n"},
        {"dev://kmem_disk?size=2G", -1, -8, "Memory allocation failed.",
         "size=2147483648 avail=1073741824 size need <= avail\n"},
        {"dev://kmem_disk", -1, -1, "failed to get mem disk size", "failed to get mem disk size\n"},
    };
    for (const auto &r : rows) {
        log_capture cap;
        pl_err err;
        bd_dev *dev = open_dev(r.path, BD_O_RDONLY, &err);
        auto lines = cap.take();
        if (r.log) {
            bool found = false;
            for (const auto &l : lines) found = found || l.text == r.log;
            EXPECT_TRUE(found) << r.path << " logged: " << log_capture::join(lines);
        }
        if (r.size < 0) {
            EXPECT_EQ(dev, nullptr) << r.path;
            EXPECT_EQ(err.code, r.code) << r.path;
            EXPECT_STREQ(errp_str(&err), r.error) << r.path;
            if (dev) bd_close(dev);
            continue;
        }
        ASSERT_NE(dev, nullptr) << r.path << ": " << errp_str(&err);
        EXPECT_EQ(dev->fsize, (uint64_t)r.size) << r.path;
        bd_close(dev);
    }
    fake_meminfo("");
    pl_err err;
    EXPECT_EQ(open_dev("dev://kmem_disk?size=1M", BD_O_RDONLY, &err), nullptr);
    EXPECT_STREQ(errp_str(&err), "failed to get phy memory size");
}

// Above the machine's own MemAvailable (read here from /proc/meminfo): -8
// after the size line.
TEST_F(BdMem, KmemAboveMachineMemAvailable) {
    const std::string meminfo = read_file("/proc/meminfo");
    const size_t at = meminfo.find("MemAvailable:");
    ASSERT_NE(at, std::string::npos) << meminfo;
    unsigned long long avail = std::stoull(meminfo.substr(at + 13)) * 1024;
    // Far above what can become available meanwhile.
    unsigned long long want = avail * 2 + (1ull << 30);
    log_capture cap;
    pl_err err;
    bd_dev *dev = open_dev("dev://kmem_disk?size=" + std::to_string(want), BD_O_RDONLY, &err);
    EXPECT_EQ(dev, nullptr);
    if (dev) bd_close(dev);
    EXPECT_EQ(err.code, -8);
    EXPECT_STREQ(errp_str(&err), "Memory allocation failed.");
    auto lines = cap.take();
    bool found = false;
    // "size=<want> avail=<what the driver read> size need <= avail"
    const std::string head = "size=" + std::to_string(want) + " avail=";
    const std::string tail = " size need <= avail\n";
    for (const auto &l : lines) {
        const std::string &t = l.text;
        if (l.level != LOG2_ERR || t.compare(0, head.size(), head) != 0 || t.size() <= head.size() + tail.size() ||
            t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string num = t.substr(head.size(), t.size() - head.size() - tail.size());
        found = found || num.find_first_not_of("0123456789") == std::string::npos;
    }
    EXPECT_TRUE(found) << log_capture::join(lines);
}

}  // namespace
