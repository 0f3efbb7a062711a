// The "file" driver through the block layer: positional writes that keep the
// contents, finishing an output with and without truncation (python3 builds
// the expected files), time-outs and sector sizes from the path, the raw
// information, and error records.  A stand-in file table ("/zvt_fake/...")
// plays a block device and records what the driver asks of the file object.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "bdrv_test_util.h"
#include "libblock/block/block.h"
#include "roreri/comm/verr.h"
#include "roreri/os/os_file2.h"

using namespace bdrv_test;

namespace {

// ---- stand-in file table ---------------------------------------------------

struct fake_state {
    uint32_t type = OS_FILE_TYPE_BLOCK;
    int64_t size = 1ll << 30;
    uint32_t sector_size = 4096;
    const char *model = "ZVT DISK 0001";
    int read_ms = -1;
    int write_ms = -1;
    int fail_errno = 0;  // sync and truncate fail with this errno when set
};
fake_state g_fake;

uintptr_t fake_init(const char *, uint32_t) { return 1; }
int fake_exit(uintptr_t) { return 1; }
int64_t fake_read(uintptr_t, void *buf, uint32_t len) {
    memset(buf, 0, len);
    return len;
}
int64_t fake_pread(uintptr_t, void *buf, uint32_t len, int64_t) {
    memset(buf, 0, len);
    return len;
}
int fake_fail() {
    if (g_fake.fail_errno == 0) return 1;
    errno = g_fake.fail_errno;
    return 0;
}
int fake_sync(uintptr_t) { return fake_fail(); }
int fake_truncate(uintptr_t, int64_t) { return fake_fail(); }
int64_t fake_seek(uintptr_t, int64_t offset, int) { return offset; }
int64_t fake_offset(uintptr_t) { return 0; }
int64_t fake_size(uintptr_t) { return g_fake.size; }
int fake_ioctl(uintptr_t, int cmd, void *arg, uint32_t) {
    switch (cmd) {
    case OS_FILE_GET_INFO: {
        os_file_info *info = (os_file_info *)arg;
        info->type = g_fake.type;
        info->size = g_fake.size;
        info->offset = 0;
        info->sector_size = g_fake.sector_size;
        snprintf(info->model, sizeof(info->model), "%s", g_fake.model);
        return 1;
    }
    case OS_FILE_SET_READ_TIMEOUT:
        g_fake.read_ms = *(const int *)arg;
        return 1;
    case OS_FILE_SET_WRITE_TIMEOUT:
        g_fake.write_ms = *(const int *)arg;
        return 1;
    default:
        errno = EPERM;
        return 0;
    }
}

const os_file_ops k_fake_ops = {
    .name = "zvt_fake",
    .init = fake_init,
    .init_access = nullptr,
    .init_mode = nullptr,
    .init_zz = nullptr,
    .exit = fake_exit,
    .read = fake_read,
    .writ = nullptr,
    .pread = fake_pread,
    .pwrit = nullptr,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = fake_sync,
    .truncate = fake_truncate,
    .seek = fake_seek,
    .offset = fake_offset,
    .size = fake_size,
    .ioctl = fake_ioctl,
};

const os_file_ops *fake_match(const char *path) {
    return strncmp(path, "/zvt_fake/", 10) == 0 ? &k_fake_ops : nullptr;
}
const os_file_matcher k_fake_matcher = {"zvt_fake", fake_match};

class BdFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_dir::path();
        static bool registered = false;
        if (!registered) registered = os_file_ops_register(&k_fake_matcher) == 0;
        ASSERT_TRUE(registered);
    }
    void SetUp() override { g_fake = fake_state(); }

    static bd_dev *open_ok(const std::string &path, uint32_t oflag) {
        pl_err err;
        memset(&err, 0, sizeof(err));
        bd_dev *dev = bd_open2s(path.c_str(), oflag, nullptr, &err);
        EXPECT_NE(dev, nullptr) << path << ": " << errp_str(&err);
        return dev;
    }
};

// ---- python oracle of written files ----------------------------------------

// One write of a case: at an offset (-1: sequential), seed 0 = zeros.
struct write_op {
    long long offset;
    unsigned seed;
    size_t len;
};

std::string data_of(const write_op &w) { return w.seed ? pattern(w.seed, w.len) : std::string(w.len, '\0'); }

// Creates the original file (size bytes of seeded random data, or no file
// for -1) and a copy of it for the check.
void make_original(const std::string &path, long long size) {
    unlink(path.c_str());
    unlink((path + ".orig").c_str());
    if (size < 0) return;
    int st = -1;
    std::string out = py(
        "import random, shutil, sys\n"
        "p, n = sys.argv[1], int(sys.argv[2])\n"
        "open(p, 'wb').write(random.Random(n).randbytes(n))\n"
        "shutil.copyfile(p, p + '.orig')\n",
        {path, std::to_string(size)}, &st);
    ASSERT_EQ(st, 0) << out;
}

// Builds the expected file from the original (or nothing when truncated),
// applies the writes in order and cuts or pads to the expected size;
// "ok", or where the file differs.  Untouched ranges are reported by md5.
std::string check_file(const std::string &path, bool truncated, const std::vector<write_op> &writes,
                       long long expect_size) {
    std::string desc;
    for (const auto &w : writes)
        desc += std::to_string(w.offset) + ":" + std::to_string(w.seed) + ":" + std::to_string(w.len) + ",";
    int st = -1;
    std::string out = py(std::string(k_py_pattern) +
                             "import hashlib, os, sys\n"
                             "p, trunc, desc, size = sys.argv[1], sys.argv[2] == '1', sys.argv[3], int(sys.argv[4])\n"
                             "exp = bytearray() if trunc or not os.path.exists(p + '.orig') else "
                             "bytearray(open(p + '.orig', 'rb').read())\n"
                             "pos, touched = 0, []\n"
                             "for item in filter(None, desc.split(',')):\n"
                             "    off, seed, n = (int(x) for x in item.split(':'))\n"
                             "    off = pos if off < 0 else off\n"
                             "    data = pattern(seed, n) if seed else bytes(n)\n"
                             "    if len(exp) < off + n: exp.extend(bytes(off + n - len(exp)))\n"
                             "    exp[off:off + n] = data\n"
                             "    pos = off + n\n"
                             "    touched.append((off, off + n))\n"
                             "exp = exp[:size] + bytes(max(0, size - len(exp)))\n"
                             "got = open(p, 'rb').read()\n"
                             "if got == exp:\n"
                             "    print('ok'); sys.exit(0)\n"
                             "if len(got) != len(exp): print('size', len(got), 'expected', len(exp))\n"
                             "edges = sorted({0, size} | {e for t in touched for e in t if e <= size})\n"
                             "for a, b in zip(edges, edges[1:]):\n"
                             "    g, e = hashlib.md5(got[a:b]).hexdigest(), hashlib.md5(exp[a:b]).hexdigest()\n"
                             "    if g != e: print('range', a, b, 'md5', g, 'expected', e)\n"
                             "sys.exit(1)\n",
                         {path, truncated ? "1" : "0", desc, std::to_string(expect_size)}, &st);
    if (st != 0) return out.empty() ? "oracle failed" : out;
    return "ok";
}

// Runs the writes through the layer; BLOCK_FINISH when asked.
void apply_writes(bd_dev *dev, const std::vector<write_op> &writes) {
    for (const auto &w : writes) {
        std::string data = data_of(w);
        int32_t n = w.offset < 0 ? bd_write(dev, data.data(), (uint32_t)data.size())
                                 : bd_pwrite(dev, data.data(), (uint32_t)data.size(), (uint64_t)w.offset);
        EXPECT_EQ(n, (int32_t)w.len) << "write at " << w.offset << ": " << bd_errstr(dev);
    }
}

constexpr long long MiB = 1 << 20;

// ---- tests -----------------------------------------------------------------

// "Keep the contents" (0x10) never turns positional writes into appends:
// each lands at its own offset, the rest of the file stays as it was.
TEST_F(BdFile, PositionalWritesKeepContentsLandAtTheirOffsets) {
    const std::string path = work_dir::file("keep.bin");
    make_original(path, 256 * 1024);
    const std::vector<write_op> writes = {
        {100, 1, 5000}, {70000, 2, 65536}, {4096, 3, 100}, {262144 - 10, 4, 20}, {0, 5, 1},
    };
    bd_dev *dev = open_ok(path, BD_O_WRONLY | BD_O_CREATE | BD_O_APPEND);
    ASSERT_NE(dev, nullptr);
    apply_writes(dev, writes);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(check_file(path, false, writes, 262144 + 10), "ok");
}

struct finish_case {
    const char *name;
    long long original;  // bytes of the file before the open, -1 none
    uint32_t oflag;
    std::vector<write_op> writes;
    long long expect_size;  // after BLOCK_FINISH and close
};

void PrintTo(const finish_case &c, std::ostream *os) { *os << c.name; }

class BdFileFinish : public BdFile, public ::testing::WithParamInterface<finish_case> {};

// BLOCK_FINISH: a truncated output ends exactly at the furthest data written
// (zero runs at the end included); an output that was not truncated is never
// shortened, only grown to that end.  Sequential writes count as written.
TEST_P(BdFileFinish, SizeAndContents) {
    const finish_case &c = GetParam();
    const std::string path = work_dir::file(std::string("finish_") + c.name + ".bin");
    make_original(path, c.original);
    bd_dev *dev = open_ok(path, c.oflag);
    ASSERT_NE(dev, nullptr);
    apply_writes(dev, c.writes);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0) << bd_errstr(dev);
    EXPECT_EQ(file_size(path), c.expect_size) << "right after BLOCK_FINISH";
    // Finishing twice changes nothing.
    EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0) << bd_errstr(dev);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(file_size(path), c.expect_size) << "after close";
    EXPECT_EQ(check_file(path, (c.oflag & BD_O_TRUNC) != 0, c.writes, c.expect_size), "ok");
}

const uint32_t k_new = BD_O_WRONLY | BD_O_CREATE | BD_O_TRUNC;

INSTANTIATE_TEST_SUITE_P(
    Cases, BdFileFinish,
    ::testing::Values(
        // Furthest end 4 MiB, its last 64 KiB all zero; the 8 MiB original is cut.
        finish_case{"trunc_zero_tail", 5 * MiB, k_new,
                    {{4 * MiB - 65536, 0, 65536}, {0, 11, 1 * MiB}, {2 * MiB, 12, 4096}}, 4 * MiB},
        finish_case{"trunc_new_file", -1, k_new, {{1 * MiB, 13, 1000}, {10, 14, 10}}, 1 * MiB + 1000},
        // Sequential data are never cut off by finishing.
        finish_case{"trunc_sequential", 64 * 1024, k_new,
                    {{-1, 15, 10000}, {-1, 16, 10000}, {-1, 17, 10000}}, 30000},
        finish_case{"trunc_nothing_written", 4096, k_new, {}, 0},
        // Not truncated: 8 MiB stays 8 MiB after a 1 MiB write at 1 MiB.
        finish_case{"keep_inside", 8 * MiB, BD_O_WRONLY, {{1 * MiB, 18, 1 * MiB}}, 8 * MiB},
        finish_case{"keep_append_flag", 2 * MiB, BD_O_WRONLY | BD_O_APPEND, {{65536, 19, 65536}}, 2 * MiB},
        // Not truncated, written past the end with a zero tail: grows to the end written.
        finish_case{"keep_grows", 1 * MiB, BD_O_RDWR, {{3 * MiB, 0, 65536}, {2 * MiB, 20, 512}},
                    3 * MiB + 65536}),
    [](const ::testing::TestParamInfo<finish_case> &i) { return std::string(i.param.name); });

// Time-outs from the path (seconds) reach the file object in milliseconds;
// a value the path already carries is kept.
TEST_F(BdFile, TimeoutsFromThePath) {
    struct row {
        const char *path;
        int read_ms, write_ms;
    } rows[] = {
        {"/zvt_fake/t", 15000, 8000},
        {"/zvt_fake/t?read_timeout=1", 1000, 8000},
        {"/zvt_fake/t?read_timeout=30&write_timeout=2", 30000, 2000},
        {"/zvt_fake/t?write_timeout=4000000", 15000, 600000},
    };
    for (const auto &r : rows) {
        g_fake = fake_state();
        bd_dev *dev = open_ok(r.path, BD_O_RDONLY);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(g_fake.read_ms, r.read_ms) << r.path;
        EXPECT_EQ(g_fake.write_ms, r.write_ms) << r.path;
        bd_close(dev);
    }
}

// The device's own sector size is taken only when the path names none; the
// layer then settles on 512 for anything but 512, 1024, 2048 and 4096.
TEST_F(BdFile, SectorSize) {
    const std::string file = work_dir::file("sector.bin");
    make_original(file, 64 * 1024);
    struct row {
        std::string path;
        uint32_t device_sector;
        int32_t expect;
    } rows[] = {
        {file, 0, 512},
        {file + "?sector_size=4096", 0, 4096},
        {file + "?sector_size=1000", 0, 512},
        {file + "?sector_size=2048", 0, 2048},
        {"/zvt_fake/d", 4096, 4096},
        {"/zvt_fake/d?sector_size=512", 4096, 512},
        {"/zvt_fake/d", 1000, 512},
    };
    for (const auto &r : rows) {
        g_fake = fake_state();
        if (r.device_sector) g_fake.sector_size = r.device_sector;
        bd_dev *dev = open_ok(r.path, BD_O_RDONLY);
        ASSERT_NE(dev, nullptr);
        uint32_t ss = 0;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof(ss)), 0);
        EXPECT_EQ(ss, (uint32_t)r.expect) << r.path;
        EXPECT_EQ(dev->sector_size, r.expect) << r.path;
        bd_close(dev);
    }
}

// Raw information: regular file and block device (the stand-in), with the
// device model as the info text.
TEST_F(BdFile, DeviceInformation) {
    const std::string file = work_dir::file("info.bin");
    make_original(file, 12345);
    struct row {
        std::string path;
        uint32_t raw, size_type;
        const char *type, *info;
        uint64_t size;
    } rows[] = {
        {file, 2, 2, "file", "", 12345},
        {"/zvt_fake/disk", 5, 1, "disk", "ZVT DISK 0001", 1ull << 30},
    };
    for (const auto &r : rows) {
        g_fake = fake_state();
        bd_dev *dev = open_ok(r.path, BD_O_RDONLY);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->fsize, r.size) << r.path;
        EXPECT_EQ(dev->keep_pos, 1);
        bd_dev_info info;
        memset(&info, 0, sizeof(info));
        ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0) << bd_errstr(dev);
        EXPECT_EQ(info.raw_type, r.raw) << r.path;
        EXPECT_EQ(info.size_type, r.size_type) << r.path;
        EXPECT_STREQ(info.type, r.type) << r.path;
        EXPECT_STREQ(info.info, r.info) << r.path;
        EXPECT_EQ(info.size, r.size) << r.path;
        uint32_t pack = 99;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
        EXPECT_EQ(pack, 0u);
        bd_pack_info pi;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_INFO, &pi, sizeof(pi)), -1);
        EXPECT_EQ(bd_errno(dev), -37);
        EXPECT_STREQ(bd_errstr(dev), "Not supported.");
        bd_close(dev);
    }
}

// Reads at offsets and at the driver's own position, through the layer.
TEST_F(BdFile, ReadsAtOffsetsAndSequentially) {
    const std::string path = work_dir::file("read.bin");
    make_original(path, 100000);
    const std::string orig = read_file(path);
    bd_dev *dev = open_ok(path, BD_O_RDONLY);
    ASSERT_NE(dev, nullptr);
    std::string buf(5000, 'x');
    EXPECT_EQ(bd_pread(dev, buf.data(), 5000, 777), 5000);
    EXPECT_EQ(buf, orig.substr(777, 5000));
    EXPECT_EQ(bd_pread(dev, buf.data(), 5000, 99000), 1000);
    EXPECT_EQ(buf.substr(0, 1000), orig.substr(99000));
    EXPECT_EQ(bd_pread(dev, buf.data(), 5000, 100000), 0);
    ASSERT_EQ(bd_set_offset(dev, 40000), 0);
    EXPECT_EQ(bd_read(dev, buf.data(), 5000), 5000);
    EXPECT_EQ(buf, orig.substr(40000, 5000));
    EXPECT_EQ(bd_read(dev, buf.data(), 5000), 5000);
    EXPECT_EQ(buf, orig.substr(45000, 5000));
    uint64_t at = 0;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_OFFSET, &at, sizeof(at)), 0);
    EXPECT_EQ(at, 50000u);
    EXPECT_EQ(bd_size(dev), 100000);
    bd_close(dev);
}

// Failures carry the program code of errno and the system's text; those of
// control commands name the driver's file and its ioctl.
TEST_F(BdFile, ErrorRecords) {
    pl_err err;
    memset(&err, 0, sizeof(err));
    const std::string missing = work_dir::file("no_such_dir/x.bin");
    EXPECT_EQ(bd_open2s(missing.c_str(), BD_O_RDONLY, nullptr, &err), nullptr);
    EXPECT_EQ(err.code, os_verr_get(ENOENT));
    EXPECT_STREQ(errp_str(&err), strerror(ENOENT));

    struct row {
        int32_t cmd;
        int eno;
    } rows[] = {{BLOCK_SYNC, EIO}, {BLOCK_TRUNCATE, ENOSPC}};
    for (const auto &r : rows) {
        g_fake = fake_state();
        bd_dev *dev = open_ok("/zvt_fake/e", BD_O_RDONLY);
        ASSERT_NE(dev, nullptr);
        g_fake.fail_errno = r.eno;
        uint64_t size = 4096;
        void *arg = r.cmd == BLOCK_TRUNCATE ? &size : nullptr;
        EXPECT_EQ(bd_ioctl(dev, r.cmd, arg, arg ? sizeof(size) : 0), -1) << r.cmd;
        pl_err got;
        ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_LAST_ERROR, &got, sizeof(got)), 0);
        EXPECT_EQ(got.code, os_verr_get(r.eno)) << r.cmd;
        EXPECT_STREQ(errp_str(&got), strerror(r.eno)) << r.cmd;
        EXPECT_STREQ(got.file, "src/lib/libblock/bd_file") << r.cmd;
        EXPECT_STREQ(got.func, "bdrv_file_ioctl") << r.cmd;
        bd_close(dev);
    }
}

}  // namespace
