// Diff of the engine against a remote-like end: the item digest kind both
// ends offer is chosen, and without a per-item kind every pass compares
// bytes; per-item lists hold only the items of the last pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/block/block.h"
#include "libdd/libdd.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_url.h"
#include "roreri/string/str_vector.h"
#include "roreri/tframe/file_hash.h"
#include "support/test_files.h"

namespace {

// "zvp://difftest/x?file=<path>": scheme class 4 and the remote driver's
// type, so that it answers the hash kinds itself (g_kinds).
uint32_t g_kinds = 0xFFF;

// Allocated by rm_open and released by rm_close; the other callbacks receive it as their void
// pointer.
struct remote_handle {
    int fd;
};

// Returns 0 to claim a path. The compared prefix is 15 characters long, including the slash after
// the host.
int rm_probe(const char *path, uint32_t, void *)
{
    return strncmp(path, "zvp://difftest/", 15) == 0 ? 0 : -1;
}
// Serves the local file named by the "file" query value as if it were remote. On failure the error
// goes into the device and null is returned; on success the handle owns the descriptor.
void *rm_open(const char *path, bd_open_args *args)
{
    char file[4096];
    url_get_query(path, "file", "", file, sizeof(file));
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ERRP_SET(&args->dev->err, -102, "File not found.");
        return nullptr;
    }
    auto *h = static_cast<remote_handle *>(os_malloc0(sizeof(remote_handle)));
    h->fd = fd;
    // Seeking to the end moves the file position, which does no harm because rm_read uses pread
    // with its own offsets.
    args->dev->fsize = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
    return h;
}
int rm_close(void *p)
{
    auto *h = static_cast<remote_handle *>(p);
    ::close(h->fd);
    os_free(h);
    return 0;
}
// One read touching g_fail_at fails with a retryable device error.
bool g_fail_once = false;
uint64_t g_fail_at = 0;

// The failure hits the read whose half-open range [off, off + len) holds g_fail_at. The flag is
// cleared before returning, so a retry of the same range succeeds. For example, with g_fail_at
// 2301952 a 65536-byte read at 2293760 fails, while one at 2228224 ends too early to touch it.
int32_t rm_read(bd_dev *dev, void *p, uint64_t off, void *buf, uint32_t len)
{
    if (g_fail_once && off <= g_fail_at && g_fail_at < off + len) {
        g_fail_once = false;
        ERRP_SET(&dev->err, -252, "Device i/o: Not ready.");
        return -1;
    }
    return static_cast<int32_t>(pread(static_cast<remote_handle *>(p)->fd, buf, len, static_cast<off_t>(off)));
}
int64_t rm_size(bd_dev *, void *p)
{
    return lseek(static_cast<remote_handle *>(p)->fd, 0, SEEK_END);
}
// Answers three queries and refuses the rest with an error, so a caller can tell an unsupported
// command from an answer.
int32_t rm_ioctl(bd_dev *dev, void *p, int32_t cmd, void *arg, int32_t)
{
    switch (cmd) {
    case BLOCK_GET_RAW_INFO: {
        auto *info = static_cast<os_file_info *>(arg);
        memset(info, 0, sizeof(*info));
        info->type = 2;
        info->size = rm_size(dev, p);
        info->sector_size = 512;
        return 0;
    }
    case BLOCK_GET_HASH_ALGO: {
        // g_kinds is read at the time of the query, so a test can change the offer between runs
        // without registering the driver again.
        const uint32_t k[2] = {g_kinds, 0};
        memcpy(arg, k, sizeof(k));
        return 0;
    }
    case BLOCK_HAS_CHAIN_IO: {
        const uint32_t no = 0;
        memcpy(arg, &no, sizeof(no));
        return 0;
    }
    default:
        ERRP_SET(&dev->err, -37, "Not supported.");
        return -1;
    }
}
// The descriptor is static so that it stays valid after registration. Callbacks not set here
// remain null; there is no write, so this end can only be read.
bd_drv *rm_desc()
{
    static bd_drv d = {};
    d.type = BD_TYPE_ZVSD;
    d.name = "difftest";
    d.probe = rm_probe;
    d.open = rm_open;
    d.close = rm_close;
    d.read = rm_read;
    d.size = rm_size;
    d.ioctl = rm_ioctl;
    return &d;
}

std::vector<uint8_t> bytes(size_t n, uint32_t seed)
{
    return test_files::pattern_bytes(n, seed, test_files::form::xorshift);
}

// A failed ASSERT here returns from this helper only; the calling test is marked failed but
// carries on.
void put_file(const std::string &path, const std::vector<uint8_t> &data)
{
    ASSERT_TRUE(test_files::write_file(path, data)) << path;
}

// The driver is registered once for the suite, while each test gets its own directory. Driver
// state lives in globals, so a test that changes g_kinds has to put it back.
class DdDiff : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dd_lib_init();
        bd_register_builtin(rm_desc());
    }
    void SetUp() override
    {
        dir = test_files::temp_dir::make("dd_diff.");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        ASSERT_TRUE(test_files::temp_dir::remove_tree(dir));
    }
    // One diff_mode=byte run in 1 MiB passes; its exit status.
    int diff(const std::string &in, const std::string &out, std::string *err_text, std::string *out_text,
             int ibs = 0)
    {
        dd_opt opt;
        dd_opt_init(&opt);
        if (ibs != 0) opt.ibs = ibs;
        // Retries are enabled with a delay of one second; the retry test replaces the sleep to
        // avoid waiting.
        opt.retry_mode = 2;
        opt.retry_open = 1;
        opt.retry_delay_seconds = 1;
        // The options take writable pointers, so the paths are copied into locals that live until
        // the run has ended.
        std::string i = in, o = out;
        opt.in_path = i.data();
        opt.out_path = o.data();
        opt.mode = DD_MODE_DIFF;
        opt.diff_flags = 2;
        opt.diff_max_count = 8;
        // 65536 bytes times 16 gives the 1048576 bytes of one pass, so a 3 MiB file takes three
        // passes.
        opt.mbs = 65536;
        opt.bs_count = 16;
        opt.flags |= DD_CONV_CAL_FORCE_LOCAL;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        dd_ctx *ctx = dd_new();
        int st = dd_work(ctx, &opt);
        // Only a run that started is waited for; otherwise the status of dd_work is returned as it
        // is.
        if (st == 0) st = dd_wait_stop(ctx);
        // The context is closed before the captured text is fetched, so messages written while
        // closing are included.
        dd_close(ctx);
        *out_text = testing::internal::GetCapturedStdout();
        *err_text = testing::internal::GetCapturedStderr();
        return st;
    }
    std::string dir;
};

// Each row runs twice with the same offer: once against a file with one changed byte, which must
// give status 5, and once against the file the remote end itself serves, which must give 0.
TEST_F(DdDiff, ItemKindBothEndsOffer)
{
    const std::string a = dir + "/a", b = dir + "/b";
    std::vector<uint8_t> data = bytes(3 << 20, 5);
    put_file(a, data);
    data[(2 << 20) + 777] ^= 0x10;  // in the third pass
    put_file(b, data);
    struct row {
        const char *name;
        uint32_t kinds;
        const char *line;  // nullptr: no per-item kind, every pass compares bytes
    } rows[] = {
        {"both offer pxxh3", 0xFFF, "real_hash_mode=xxh3_128\n"},
        {"the remote end offers pmd5 only", FILE_HASH_MD5 | FILE_HASH_PMD5, "real_hash_mode=md5\n"},
        {"no per-item kind", FILE_HASH_MD5 | FILE_HASH_SHA1, nullptr},
    };
    const std::string remote = "zvp://difftest/x?file=" + a;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Must be set before the run, because the driver reports it when the engine asks.
        g_kinds = r.kinds;
        std::string err, out;
        EXPECT_EQ(diff(remote, b, &err, &out), 5) << err;
        if (r.line != nullptr) {
            EXPECT_NE(err.find(r.line), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("real_hash_mode="), std::string::npos) << err;
        }
        // The changed byte is at 2097152 + 777 = 2097929, which is 0x200309.
        EXPECT_NE(out.find("0x200309:\t "), std::string::npos) << out;
        EXPECT_NE(out.find("1 Show, 1 (1) difference(s) found"), std::string::npos) << out;
        EXPECT_EQ(diff(remote, a, &err, &out), 0) << err;
        EXPECT_NE(out.find("diff_same=[YES]"), std::string::npos) << out;
    }
    // The global outlives this test, so the full offer is restored for the next one.
    g_kinds = 0xFFF;
}

// Stands in for the engine's sleep so that the retry follows at once.
void no_sleep() {}

// Without per-item digests the passes compare bytes; a pass retried after a
// read error counts the differences it had already recorded only once.
TEST_F(DdDiff, RetriedByteComparePassCountsOnce)
{
    const std::string a = dir + "/a", b = dir + "/b";
    std::vector<uint8_t> data = bytes(3 << 20, 7);
    put_file(a, data);
    data[(2 << 20) + 777] ^= 0x10;
    put_file(b, data);
    g_kinds = FILE_HASH_MD5;
    g_fail_once = true;
    // The failing byte, 2301952, is in the same third pass as the changed byte, 2097929, but after
    // it. With 65536-byte blocks the difference lies in the first block of the pass and the
    // failure in the fourth, so the difference is met before the pass is interrupted and again
    // when it is repeated.
    g_fail_at = (2 << 20) + (200 << 10);
    dd_set_sleep(no_sleep);
    std::string err, out;
    EXPECT_EQ(diff("zvp://difftest/x?file=" + a, b, &err, &out, 65536), 5) << err;
    dd_set_sleep(nullptr);
    // Only rm_read clears the flag. Without this check the test could pass although no read had
    // failed and nothing had been retried.
    EXPECT_FALSE(g_fail_once) << "the read error was not met";
    EXPECT_NE(err.find("Device i/o: Not ready."), std::string::npos) << err;
    // A pass that kept its first count when repeated would report 2 here.
    EXPECT_NE(out.find("1 Show, 1 (1) difference(s) found"), std::string::npos) << out;
    g_kinds = 0xFFF;
}

// Works on the block layer directly, without a diff run. The first pass covers four 4096-byte
// items and the second two, so a list that was not reset between them would hold 6 instead of 2.
TEST_F(DdDiff, ItemListHoldsOnlyTheLastPass)
{
    const std::string a = dir + "/a";
    put_file(a, bytes(1 << 20, 6));
    pl_err e = {};
    bd_dev *dev = bd_open2s(a.c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr);
    bd_hash_init_arg arg = {};
    arg.kinds = FILE_HASH_PXXH3;
    // The item size: the lengths below are multiples of it, so no pass ends in a partial item.
    arg.block_size = 4096;
    ASSERT_EQ(bd_hash_init(dev, &arg), 0);
    char text[8192];
    ASSERT_GE(bd_hash_cal(dev, 0, 4 * 4096, text, sizeof(text)), 0);  // a pass whose list is never fetched
    ASSERT_GE(bd_hash_cal(dev, 4 * 4096, 2 * 4096, text, sizeof(text)), 0);
    char items[4096];
    // Fetches the list once, after both passes, which is what shows whether the second pass
    // replaced the first one's items.
    ASSERT_EQ(bd_hash_bs_get(dev, items, sizeof(items)), 0);
    str_vector v;
    str_vector_init(&v, 0);
    ASSERT_EQ(file_hash_parse_blocks(items, &v), 0);
    EXPECT_EQ(v.count, 2);
    str_vector_exit(&v);
    bd_close(dev);
}

}  // namespace
