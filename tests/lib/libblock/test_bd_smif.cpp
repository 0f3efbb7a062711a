// The image-library driver: which paths it takes, the open-flag refusals,
// reads at the image's end, the device information, and EWF output that takes
// data in order only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bd_test_env.h"
#include "libblock/block/bd_builtin.h"
#include "libblock/block/block.h"

namespace {

// The tests look at the image-library driver first through its probe and then through whole
// devices opened by the block layer. Images are cross-checked with outside tools: qemu-img makes
// the VHDX that is read back, and ewfverify and ewfinfo judge the E01 that is written. Those tools
// must be installed, or the tests fail. This helper clears the error record before each open, so a
// text found in it belongs to that open.
bd_dev *open_dev(const std::string &path, uint32_t oflag, pl_err *err)
{
    memset(err, 0, sizeof(*err));
    return bd_open2s(path.c_str(), oflag, nullptr, err);
}

}  // namespace

TEST(BdSmif, ProbeTakesTheImageNamesOnly)
{
    // the driver's own probe (a later driver may take some of these names
    // for writing)
    size_t n = 0;
    // The built-in table gives access to the driver's descriptor by name, so its probe can be
    // called without the registry's choice in between.
    const bd_builtin_entry *list = bd_builtin_list(&n);
    const bd_drv *smif = nullptr;
    for (size_t i = 0; i < n; i++)
        if (strcmp(list[i].name, "smif") == 0) smif = list[i].drv;
    ASSERT_NE(smif, nullptr);
    struct {
        const char *path;
        int want;
    } cases[] = {
        {"/tmp/case.E01", 0}, {"/tmp/case.e01", 0},  {"/tmp/disk.001", 0}, {"/tmp/d.VMDK", 0},
        {"/tmp/x.qcow2", 0},  {"/tmp/x.vhdx?a=1", 0}, {"/tmp/case.e02", -1}, {"/tmp/disk.raw", -1},
        {"zvp://host/x.E01", -1},
    };
    // The table shows the rules: letter case does not matter, a query after the name is ignored,
    // only the first EWF segment is taken, and a path with a remote scheme is declined even if it
    // ends in .E01.
    for (const auto &c : cases) EXPECT_EQ(smif->probe(c.path, BD_O_RDONLY, nullptr), c.want) << c.path;
    // the driver choice: a name no image driver takes goes to the file driver
    EXPECT_STREQ(bd_probe_name("/tmp/x.qcow2"), "smif");
    EXPECT_STREQ(bd_probe_name("/tmp/case.e02"), "file");
}

TEST(BdSmif, OpenFlagRefusals)
{
    // Each row must fail with its own text. VHDX and QCOW2 refuse writing even with create; E01
    // refuses writing without create, and refuses append. The last row has acceptable flags but a
    // pack level outside 0 to 2.
    const uint32_t img = BD_O_IMAGE;
    struct {
        const char *name;
        uint32_t oflag;
        const char *text;
    } cases[] = {
        {"w.vhdx", img | BD_O_RDWR | BD_O_CREATE, "Only read-only operations are supported"},
        {"w.qcow2", img | BD_O_WRONLY | BD_O_CREATE, "Only read-only operations are supported"},
        {"w.E01", img | BD_O_WRONLY, "Only supports creating and writing files"},
        {"w.E01", img | BD_O_RDWR | BD_O_CREATE | BD_O_APPEND, "This format does not support resume"},
        {"w.E01?pack_level=3", img | BD_O_RDWR | BD_O_CREATE,
         "url param pack_level=3 invalid: the levels are 0, 1 and 2"},
    };
    for (const auto &c : cases) {
        pl_err err;
        std::string p = bd_test_dir() + "/" + c.name;
        EXPECT_EQ(open_dev(p, c.oflag, &err), nullptr) << c.name;
        EXPECT_STREQ(errp_str(&err), c.text) << c.name;
    }
    // nothing was made on the way
    EXPECT_NE(bd_test_run("ls '" + bd_test_dir() + "'/w.* 2>/dev/null"), 0);
}

TEST(BdSmif, VhdxReadsEndAtTheImageSize)
{
    const size_t size = 3 * 1048576;
    std::string raw = bd_test_path("src.raw");
    std::vector<uint8_t> data = bd_test_bytes(size, 4);
    test_files::write_file(raw, data);
    std::string vhdx = bd_test_path("img.vhdx");
    // The source is kept in data, so the image can be compared with bytes that never passed
    // through the driver.
    ASSERT_EQ(bd_test_run("qemu-img convert -O vhdx '" + raw + "' '" + vhdx + "'"), 0);
    pl_err err;
    bd_dev *dev = open_dev(vhdx, BD_O_IMAGE | BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_EQ(bd_size(dev), static_cast<int64_t>(size));
    bd_dev_info info = {};
    ASSERT_EQ(bd_info(dev, &info), 0);
    EXPECT_EQ(info.raw_type, BD_RAW_VIRTUAL);
    EXPECT_STREQ(info.type, "vhdi");
    std::vector<uint8_t> buf(8192);
    // A read starting exactly at the end gives 0 and is not an error.
    EXPECT_EQ(bd_pread(dev, buf.data(), 4096, size), 0);
    // The size is 3145728, so this read starts at 3144728 and only 1000 of the 8192 bytes asked
    // for exist.
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, size - 1000), 1000);
    EXPECT_EQ(memcmp(buf.data(), data.data() + size - 1000, 1000), 0);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_SYNC, nullptr, 0), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0);
    EXPECT_EQ(bd_close(dev), 0);
}

TEST(BdSmif, EwfOutputTakesDataInOrderOnly)
{
    std::string e01 = bd_test_dir() + "/tail.E01";
    pl_err err;
    bd_dev *dev = open_dev(e01, BD_O_IMAGE | BD_O_RDWR | BD_O_CREATE | BD_O_TRUNC, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> data = bd_test_bytes(8192, 9);
    ASSERT_EQ(bd_pwrite(dev, data.data(), 4096, 0), 4096);
    // The data ends at 4096, so writing at 8192 would leave a gap of 4096 bytes.
    EXPECT_EQ(bd_pwrite(dev, data.data() + 4096, 4096, 8192), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_STREQ(bd_errstr(dev), "Only supports tail write data");
    // The refused write must not have moved the end: the same bytes are now accepted at 4096.
    ASSERT_EQ(bd_pwrite(dev, data.data() + 4096, 4096, 4096), 4096);
    // The device is closed before the tools below read the finished file.
    EXPECT_EQ(bd_close(dev), 0);
    std::string raw = bd_test_path("data");
    test_files::write_file(raw, data);
    std::string want, got;
    ASSERT_EQ(bd_test_run("md5sum < '" + raw + "' | cut -c1-32", &want), 0);
    // ewfinfo runs only if ewfverify succeeds. The status of the pipeline is that of sed, so a
    // failing ewfinfo shows up as an empty string that differs from the wanted sum.
    ASSERT_EQ(bd_test_run("ewfverify -q '" + e01 + "' >/dev/null && ewfinfo '" + e01 +
                              "' | sed -n 's/^\\s*MD5:\\s*//p'",
                          &got),
              0);
    EXPECT_EQ(got, want);
}
