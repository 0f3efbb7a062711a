// Device identification over fixture trees (through the root prefix) and
// raw replies, and the information of a loop device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../os_test_util.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/os/posix/os_dev_info.h"

using ostest::temp_dir;

namespace {

void put(const std::string &path, const std::string &text) {
    ASSERT_EQ(os_mkdirs_parent(path.c_str()), 0);
    ASSERT_TRUE(ostest::write_file(path, text));
}

// Left-justified, blank-padded fixed field.
void field(uint8_t *at, size_t n, const char *text) {
    memset(at, ' ', n);
    memcpy(at, text, strlen(text));
}

TEST(OsDevInfo, AtaIdentity) {
    const struct {
        const char *model, *serial, *text;
    } cases[] = {
        {"WDC WD10EZEX-08WN4A0", "WD-WCC6Y1ABCDEF", "WDC WD10EZEX-08WN4A0"},  // dash: serial dropped
        {"ST1000DM003", "Z1D5ABCD", "ST1000DM003|Z1D5ABCD"},
        {"Samsung SSD 860", "S3Z9NB0K123456K", "Samsung SSD 860|S3Z9NB0K123456K"},
        {"M", "ABCDEFGHIJ0123456789", "M|ABCDEFGHIJ012345678"},  // 20 characters come back as 19
        {"M", "AB CD", "M"},                                     // a blank inside
        {"M", "", "M"},
        {"0123456789012345678901234567890123456789", "X1", "0123456789012345678901234567890123456789|X1"},
    };
    for (const auto &c : cases) {
        uint8_t id[512];
        memset(id, 0, sizeof(id));
        field(id + 54, 40, c.model);
        field(id + 20, 20, c.serial);
        char text[128] = {};
        EXPECT_STREQ(os_dev_parse_ata_identity(id, text, sizeof(text)), c.text) << c.model;
    }
}

TEST(OsDevInfo, Inquiry) {
    uint8_t reply[96];
    memset(reply, 0, sizeof(reply));
    field(reply + 8, 8, "ATA");
    field(reply + 16, 16, "Samsung SSD 870");
    field(reply + 32, 4, "1B6Q");
    char text[128] = {};
    EXPECT_STREQ(os_dev_parse_inquiry(reply, text, sizeof(text)), "ATA-Samsung SSD 870");
}

class OsDevInfoRoot : public testing::Test {
protected:
    void SetUp() override {
        put(root_ / "sys/block/sdz/device/vendor", "ATA     \n");
        put(root_ / "sys/block/sdz/device/model", "  Fixture Disk 1TB   \nsecond line\n");
        put(root_ / "sys/block/sdz/device/rev", "1.0\n");
        put(root_ / "sys/block/sdy/device/model", std::string(300, 'm') + "\n");
        put(root_ / "proc/mtd",
            "dev:    size   erasesize  name\n"
            "mtd0: 00040000 00020000 \"u-boot\"\n"
            "mtd3: 00400000 00020000 \"rootfs\"\n"
            "mtd31: 00400000 00020000 \"other\"\n");
        put(root_ / "proc/cmdline",
            "console=ttyS0 mtdparts=sdhci:1M(boot),2M(kernel),-(root) rw\n");
        put(root_ / "etc/mtab", "/dev/sdz1 /mnt/data ext4 rw 0 0\n");
        os_sys_root_set(root_.path().c_str());
    }
    void TearDown() override { os_sys_root_set(nullptr); }
    temp_dir root_;
};

TEST_F(OsDevInfoRoot, Sources) {
    const struct {
        const char *path;
        const char *text;
    } cases[] = {
        {"/dev/sdz", "Fixture Disk 1TB"},
        {"/dev/sdy", ""},       // does not fit the caller's text: left empty
        {"/dev/sdz1", ""},      // partitions have no attributes
        {"/dev/mtdblock3", "rootfs"},
        {"/dev/mtdblock0", "u-boot"},
        {"/dev/mtdblock9", ""},
        {"/dev/mmcblk1p2", "kernel"},
        {"/dev/mmcblk1p1", "boot"},
        {"/dev/mmcblk1p3", "root"},
        {"/dev/mmcblk1p0", ""},
        {"/dev/mmcblk1p4", ""},
        {"/dev/bml2", "kernel"},
        {"/dev/mem", "PhysicalMemory"},
        {"/dev/pmem", "PhysicalMemory"},
        {"/dev/ram", "PhysicalMemory"},
        {"/dev/ram0", ""},
    };
    for (const auto &c : cases) {
        char text[128] = {};
        // No descriptor: the ATA and SCSI sources fail and the files decide.
        EXPECT_EQ(os_dev_get_model(-1, text, sizeof(text), c.path), 0);
        EXPECT_STREQ(text, c.text) << c.path;
    }
    char *m = read_device_sysfs_file("/dev/sdy", "model");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m), std::string(254, 'm'));
    free(m);
    EXPECT_EQ(read_device_sysfs_file("/dev/sdz", "missing"), nullptr);

    char buf[256];
    EXPECT_EQ(os_dev_get_mount("/dev/sdz1", "mnt_dir", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/mnt/data");
    EXPECT_EQ(os_dev_get_mount("/dev/sdz1", "mnt_type", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "ext4");
    EXPECT_EQ(os_dev_get_mount("/dev/sdz1", "other", buf, sizeof(buf)), -1);
    EXPECT_EQ(os_dev_get_mount("/dev/sdx", "mnt_dir", buf, sizeof(buf)), -1);
}

TEST_F(OsDevInfoRoot, RegularFileNamedLikeADiskHasNoModel) {
    temp_dir d;
    const std::string file = d / "sdz";
    ASSERT_TRUE(ostest::write_file(file, "data"));
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char text[128] = {};
    EXPECT_EQ(os_dev_get_model(fd, text, sizeof(text), file.c_str()), 0);
    close(fd);
    EXPECT_STREQ(text, "") << "the model of /dev/sdz";
}

TEST_F(OsDevInfoRoot, MissingFiles) {
    unlink((root_ / "proc/cmdline").c_str());
    unlink((root_ / "proc/mtd").c_str());
    for (const char *p : {"/dev/mtdblock3", "/dev/mmcblk1p2"}) {
        char text[128] = {};
        EXPECT_EQ(os_dev_get_model(-1, text, sizeof(text), p), 0);
        EXPECT_STREQ(text, "") << p;
    }
}

TEST(OsLocalFile, LoopDeviceInfo) {
    temp_dir d;
    const std::string img = d / "img";
    ASSERT_TRUE(ostest::write_file(img, std::string(1 << 20, 'L')));
    int st = -1;
    std::string dev = ostest::run("losetup -f --show --sector-size 4096 '" + img + "' 2>/dev/null", &st);
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    if (st != 0 || dev.empty()) GTEST_SKIP() << "losetup is not available here";
    std::string size = ostest::run("blockdev --getsize64 " + dev);
    os_file_ctx *f = os_file_open(dev.c_str(), OS_FILE_RDONLY);
    os_file_info info;
    memset(&info, 0, sizeof(info));
    int r = f ? os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)) : -1;
    int64_t fsize = f ? os_file_size(f) : -1;
    if (f) os_file_close(f);
    ostest::run("losetup -d " + dev);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(info.sector_size, 4096u);
    EXPECT_EQ(info.size, atoll(size.c_str()));
    EXPECT_EQ(fsize, atoll(size.c_str()));
    EXPECT_STREQ(info.model, "");
}

}  // namespace
