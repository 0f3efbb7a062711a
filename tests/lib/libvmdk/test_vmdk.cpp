// The VMDK writer called directly: tail-only writes, zero-filled gaps inside
// a grain, a complete image refusing writes, resume of an odd-sized input,
// and the open checks.  qemu-img is the oracle of the images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "libvmdk/libvmdk.h"
#include "support/alloc_hook.h"

namespace {

bool have_qemu()
{
    return bd_test_run("command -v qemu-img >/dev/null") == 0;
}

void compare(const std::string &raw, const std::string &image)
{
    if (!have_qemu()) GTEST_SKIP() << "qemu-img is not installed";
    std::string out;
    EXPECT_EQ(bd_test_run("qemu-img compare '" + raw + "' '" + image + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Images are identical."), std::string::npos) << out;
}

std::string with_fsize(const std::string &path, uint64_t fsize, const char *extra = "")
{
    return path + "?fsize=" + std::to_string(fsize) + extra;
}

constexpr uint32_t k_create = BD_O_RDWR | BD_O_CREATE;

}  // namespace

TEST(Vmdk, TailWritesAndGapsInsideAGrain)
{
    const std::string image = bd_test_path("gap.vmdk");
    const uint64_t fsize = 3 * 65536;
    pl_err err = {};
    vmdk_ctx *v = vmdk_open(with_fsize(image, fsize).c_str(), k_create, &err);
    ASSERT_NE(v, nullptr) << errp_str(&err);
    std::vector<uint8_t> a = bd_test_bytes(512, 1), b = bd_test_bytes(1024, 2);
    EXPECT_EQ(vmdk_pwrite(v, a.data(), 512, 0), 512);
    EXPECT_EQ(vmdk_pwrite(v, b.data(), 1024, 4096), 1024);  // a gap inside grain 0
    EXPECT_EQ(vmdk_pwrite(v, a.data(), 512, 1024), -1);     // below the written tail
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(err.msg, "Only supports tail write data");
    EXPECT_EQ(vmdk_pwrite(v, b.data(), 1024, 2 * 65536 + 100), 1024);  // grain 1 skipped
    EXPECT_EQ(vmdk_pwrite(v, b.data(), 1024, fsize + 1), 0);
    // the rest up to the end, so the image is complete
    std::vector<uint8_t> tail(fsize - (2 * 65536 + 1124), 0x33);
    EXPECT_EQ(vmdk_pwrite(v, tail.data(), static_cast<uint32_t>(tail.size()), 2 * 65536 + 1124),
              static_cast<int64_t>(tail.size()));
    EXPECT_EQ(vmdk_close(v), 0);

    std::vector<uint8_t> want(fsize, 0);
    memcpy(want.data(), a.data(), 512);
    memcpy(want.data() + 4096, b.data(), 1024);
    memcpy(want.data() + 2 * 65536 + 100, b.data(), 1024);
    memcpy(want.data() + 2 * 65536 + 1124, tail.data(), tail.size());
    const std::string raw = bd_test_path("gap.raw");
    test_files::write_file(raw, want);
    compare(raw, image);
}

// A complete image refuses every write and is left as it is at close.
TEST(Vmdk, CompleteImageIsWriteProtected)
{
    const std::string image = bd_test_path("done.vmdk");
    pl_err err = {};
    vmdk_ctx *v = vmdk_open(with_fsize(image, 65536).c_str(), k_create, &err);
    ASSERT_NE(v, nullptr) << errp_str(&err);
    std::vector<uint8_t> d = bd_test_bytes(65536, 3);
    EXPECT_EQ(vmdk_pwrite(v, d.data(), 65536, 0), 65536);
    EXPECT_EQ(vmdk_close(v), 0);
    const std::vector<uint8_t> before = test_files::read_bytes(image);

    v = vmdk_open(with_fsize(image, 65536).c_str(), BD_O_RDWR, &err);
    ASSERT_NE(v, nullptr) << errp_str(&err);
    EXPECT_EQ(vmdk_fsize(v), 65536);
    EXPECT_EQ(vmdk_size_type(v), 5);
    EXPECT_EQ(vmdk_pwrite(v, d.data(), 512, 0), -1);
    EXPECT_EQ(err.code, -113);
    EXPECT_EQ(vmdk_pwrite(v, d.data(), 512, 65536), -1);
    EXPECT_EQ(vmdk_close(v), 0);
    EXPECT_EQ(test_files::read_bytes(image), before);
}

// An input whose length is not a multiple of 512 resumes like any other.
TEST(Vmdk, OddSizedInputResumes)
{
    const std::string image = bd_test_path("odd.vmdk");
    const uint64_t fsize = 70001;
    const std::vector<uint8_t> data = bd_test_bytes(fsize, 4);
    pl_err err = {};
    vmdk_ctx *v = vmdk_open(with_fsize(image, fsize, "&pack_level=1").c_str(), k_create, &err);
    ASSERT_NE(v, nullptr) << errp_str(&err);
    EXPECT_EQ(vmdk_pwrite(v, data.data(), 65536 + 100, 0), 65536 + 100);
    EXPECT_EQ(vmdk_size_type(v), 2);
    EXPECT_EQ(vmdk_close(v), 0);

    v = vmdk_open(with_fsize(image, fsize).c_str(), BD_O_RDWR, &err);
    ASSERT_NE(v, nullptr) << errp_str(&err);
    EXPECT_EQ(vmdk_fsize(v), 65536);
    EXPECT_EQ(vmdk_pwrite(v, data.data() + 65536, fsize - 65536, 65536), static_cast<int64_t>(fsize - 65536));
    EXPECT_EQ(vmdk_close(v), 0);
    const std::string raw = bd_test_path("odd.raw");
    test_files::write_file(raw, data);
    compare(raw, image);
}

TEST(Vmdk, OpenChecks)
{
    const std::string small = bd_test_path("small.vmdk");
    test_files::write_file(small, std::vector<uint8_t>(300, 'x'));
    const std::string resumable = bd_test_path("res.vmdk");
    {
        pl_err err = {};
        vmdk_ctx *v = vmdk_open(with_fsize(resumable, 4 * 65536).c_str(), k_create, &err);
        ASSERT_NE(v, nullptr);
        std::vector<uint8_t> d = bd_test_bytes(65536, 5);
        EXPECT_EQ(vmdk_pwrite(v, d.data(), 65536, 0), 65536);
        EXPECT_EQ(vmdk_close(v), 0);
    }
    struct {
        const char *what;
        std::string path;
        int code;
        const char *text;
    } cases[] = {
        {"no fsize", bd_test_path("n.vmdk"), -2, "Only supports read-only"},
        {"300 bytes", with_fsize(small, 65536), -147, ""},
        {"other size", with_fsize(resumable, 5 * 65536), -11, "n_fize=327680 != o_fize=262144"},
        {"bad level", with_fsize(bd_test_path("l.vmdk"), 65536, "&pack_level=12"), -2, "pack_level"},
    };
    for (const auto &c : cases) {
        pl_err err = {};
        EXPECT_EQ(vmdk_open(c.path.c_str(), k_create, &err), nullptr) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_NE(std::string(errp_str(&err)).find(c.text), std::string::npos) << c.what << ": " << errp_str(&err);
    }
}

// A resumable image whose header asks for grain tables far larger than the
// file is refused as the short read it is, before the tables are allocated.
TEST(Vmdk, TablesBeyondTheFileAreNotAllocated)
{
    const std::string image = bd_test_path("big_gt.vmdk");
    const uint64_t fsize = 2 * 65536;
    {
        pl_err err = {};
        vmdk_ctx *v = vmdk_open(with_fsize(image, fsize).c_str(), k_create, &err);
        ASSERT_NE(v, nullptr) << errp_str(&err);
        std::vector<uint8_t> d = bd_test_bytes(65536, 7);
        EXPECT_EQ(vmdk_pwrite(v, d.data(), 65536, 0), 65536);
        EXPECT_EQ(vmdk_close(v), 0);
    }
    std::vector<uint8_t> file = test_files::read_bytes(image);
    ASSERT_GT(file.size(), 48u);
    const uint32_t gtes = 1u << 24;  // 64 MiB of grain table for one grain
    for (int i = 0; i < 4; i++) file[44 + i] = static_cast<uint8_t>(gtes >> (8 * i));
    test_files::write_file(image, file);
    pl_err err = {};
    size_t largest = 0;
    {
        alloc_hook hook;
        EXPECT_EQ(vmdk_open(with_fsize(image, fsize).c_str(), BD_O_RDWR, &err), nullptr);
        for (size_t n : hook.sizes()) largest = n > largest ? n : largest;
    }
    EXPECT_EQ(err.code, -147);
    EXPECT_NE(std::string(errp_str(&err)).find("Short read"), std::string::npos) << errp_str(&err);
    EXPECT_LT(largest, size_t(1) << 20);
}

// A resumed image whose grains run past 2 TiB cannot keep its resume point
// in the header's 32 bits: the close fails and leaves the header as it was
// (a header with the point cut short would let a resume overwrite grains).
TEST(Vmdk, ResumePointPast2TiBIsNotWritten)
{
    const std::string image = bd_test_path("far.vmdk");
    const uint64_t fsize = 4 * 65536;
    std::vector<uint8_t> d = bd_test_bytes(65536, 8);
    {
        pl_err err = {};
        vmdk_ctx *v = vmdk_open(with_fsize(image, fsize).c_str(), k_create, &err);
        ASSERT_NE(v, nullptr) << errp_str(&err);
        EXPECT_EQ(vmdk_pwrite(v, d.data(), 65536, 0), 65536);
        EXPECT_EQ(vmdk_close(v), 0);
    }
    std::vector<uint8_t> file = test_files::read_bytes(image);
    const uint32_t far = 0xFFFFFFF0u;  // the next grain record goes 16 sectors below 2 TiB
    for (int i = 0; i < 4; i++) file[VMDK_OFF_NEXT_SECTOR + i] = static_cast<uint8_t>(far >> (8 * i));
    test_files::write_file(image, file);
    pl_err err = {};
    vmdk_ctx *v = vmdk_open(with_fsize(image, fsize).c_str(), BD_O_RDWR, &err);
    ASSERT_NE(v, nullptr) << errp_str(&err);
    EXPECT_EQ(vmdk_pwrite(v, d.data(), 65536, 65536), 65536);
    EXPECT_EQ(vmdk_close(v), -1);
    EXPECT_EQ(err.code, -2);
    EXPECT_NE(std::string(errp_str(&err)).find("2 TiB"), std::string::npos) << errp_str(&err);
    // only the header: the file now ends near 2 TiB (sparse)
    std::vector<uint8_t> head(VMDK_HEAD_SIZE);
    FILE *f = fopen(image.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(head.data(), 1, head.size(), f), head.size());
    fclose(f);
    file.resize(VMDK_HEAD_SIZE);
    EXPECT_EQ(head, file);
    EXPECT_EQ(truncate(image.c_str(), 0), 0);
}

// The file name is written into the embedded descriptor on one quoted line:
// control bytes are refused before the file is made, a quote is kept.
TEST(Vmdk, FileNamesWithControlBytesAreRefused)
{
    struct {
        const char *name;
        const char *byte;  // as the refusal names it
    } cases[] = {
        {"a\nb.vmdk", "0x0a"},
        {"tab\t.vmdk", "0x09"},
        {"\x7f.vmdk", "0x7f"},
        {"q\"uote.vmdk", nullptr},
    };
    for (const auto &c : cases) {
        const std::string file = bd_test_path(c.name);
        const std::string name = file.substr(file.rfind('/') + 1);
        pl_err err = {};
        vmdk_ctx *v = vmdk_open(with_fsize(file, 65536).c_str(), k_create, &err);
        if (c.byte == nullptr) {
            ASSERT_NE(v, nullptr) << c.name << ": " << errp_str(&err);
            std::vector<uint8_t> d = bd_test_bytes(65536, 7);
            EXPECT_EQ(vmdk_pwrite(v, d.data(), 65536, 0), 65536);
            EXPECT_EQ(vmdk_close(v), 0);
            const std::string raw = bd_test_path("quote.raw");
            test_files::write_file(raw, d);
            compare(raw, file);
            continue;
        }
        EXPECT_EQ(v, nullptr) << c.name;
        EXPECT_EQ(err.code, -2) << c.name;
        const size_t at = name.find_first_of("\n\t\x7f") + 1;
        EXPECT_EQ(std::string(errp_str(&err)), std::string("a VMDK file name must not hold control characters (") +
                                                   c.byte + " at byte " + std::to_string(at) + " of the name)");
        EXPECT_NE(access(file.c_str(), F_OK), 0) << c.name;
    }
}

// The "vmdk2" driver takes local ".vmdk" paths opened for writing only.
TEST(Vmdk, DriverThroughTheLayer)
{
    const std::string path = with_fsize(bd_test_path("d.VMDK"), 65536);
    EXPECT_NE(bd_probe_type(path.c_str()), BD_TYPE_VMDK2);  // probing is read-only: the writer never takes it
    pl_err err = {};
    bd_dev *dev = bd_open2s(path.c_str(), k_create | BD_O_IMAGE, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_EQ(bd_drv_type(dev), BD_TYPE_VMDK2);
    os_file_info info = {};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_RAW_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, BD_RAW_FILE);
    EXPECT_STREQ(info.model, "bd_type=vmdk2");
    EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    std::vector<uint8_t> d = bd_test_bytes(4096, 6);
    EXPECT_EQ(bd_pwrite(dev, d.data(), 4096, 0), 4096);
    EXPECT_EQ(bd_close(dev), 0);
}
