// The write cache through the block layer: cache files and descriptors,
// the default name, memory mode, read caching, refusals and the formats
// the cache file is read in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "libzvi/fcache.h"
#include "libzvi/libzvi.h"

namespace {

constexpr uint32_t MIB = 1u << 20;

std::string listing(const std::string &dir)
{
    std::string out;
    bd_test_run("ls -A '" + dir + "' 2>/dev/null", &out);
    return out;
}

long long size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct zvi_case : testing::Test {
    std::string dir;
    std::string src;
    std::vector<uint8_t> data;

    void SetUp() override
    {
        dir = bd_test_path("zvi");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        src = dir + "/src.raw";
        data = bd_test_bytes(3 * MIB, 5);
        test_files::write_file(src, data);
    }

    bd_dev *open(const std::string &path, uint32_t oflag = BD_O_RDWR | BD_O_IMAGE, pl_err *err = nullptr)
    {
        pl_err local = {};
        bd_dev *dev = bd_open2s(path.c_str(), oflag, nullptr, err ? err : &local);
        if (!err) {
            EXPECT_NE(dev, nullptr) << path << ": " << errp_str(&local);
        }
        return dev;
    }
};

// Whether another process sees a lock on path that a writer's lock would
// meet (asked from a child: a process never conflicts with its own locks).
bool locked_for_others(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) _exit(2);
        _exit(fl.l_type == F_UNLCK ? 1 : 0);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) < 2);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A field of n bytes in either byte order.
std::vector<uint8_t> field(uint64_t v, int n, bool big)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * (big ? n - 1 - i : i))));
    return b;
}

// The header of a cache of 1 MiB blocks and 512-byte sectors over a source
// of raw bytes.
std::vector<uint8_t> cache_head(const char *magic, uint64_t raw, bool big)
{
    std::vector<uint8_t> h(magic, magic + 4);
    for (const auto &part : {field(1, 2, big), field(0, 2, big), field(512, 4, big), field(MIB, 4, big),
                             field(raw, 8, big)})
        h.insert(h.end(), part.begin(), part.end());
    return h;
}

// The header and the table.
std::vector<uint8_t> cache_file(const char *magic, uint64_t raw, std::initializer_list<uint64_t> table, bool big)
{
    std::vector<uint8_t> f = cache_head(magic, raw, big);
    for (uint64_t e : table) {
        auto b = field(e, 8, big);
        f.insert(f.end(), b.begin(), b.end());
    }
    return f;
}

}  // namespace

// A cache is locked while it is open.  The locks are record locks, which
// belong to the process and go with the close of any of its descriptors
// of the file: one process opens a cache file once, its readers share that
// descriptor, and a second user beside a writer is refused as one of
// another process is.
TEST_F(zvi_case, LockedOncePerProcess)
{
    const std::string cache = dir + "/l.cache";
    const std::string path = src + "?wcache=" + cache;
    const uint32_t ro = BD_O_RDONLY | BD_O_IMAGE;
    bd_dev *w = open(path);
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> buf(512, 0x5a);
    ASSERT_EQ(bd_pwrite(w, buf.data(), 512, 0), 512);
    EXPECT_TRUE(locked_for_others(cache));
    for (uint32_t oflag : {ro, static_cast<uint32_t>(BD_O_RDWR | BD_O_IMAGE)}) {
        pl_err err = {};
        EXPECT_EQ(open(path, oflag, &err), nullptr) << oflag;
        EXPECT_EQ(err.code, -138) << oflag;
        EXPECT_NE(std::string(errp_str(&err)).find("cache [" + cache + "] is in use"), std::string::npos)
            << errp_str(&err);
    }
    EXPECT_EQ(bd_close(w), 0);
    EXPECT_FALSE(locked_for_others(cache));

    bd_dev *a = open(path, ro);
    bd_dev *b = open(path, ro);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    bd_close(a);
    EXPECT_TRUE(locked_for_others(cache));
    std::vector<uint8_t> back(512);
    EXPECT_EQ(bd_pread(b, back.data(), 512, 0), 512);
    EXPECT_EQ(back, buf);
    bd_close(b);
    EXPECT_FALSE(locked_for_others(cache));
}

// An empty "wcache" names the cache by the CRC-32 of the given path, in the
// cache directory, with its descriptor beside it; the descriptor reaches
// the same cache later.
TEST_F(zvi_case, DefaultNameUnderCacheDir)
{
    std::string cache_dir = dir + "/cache";
    setenv("ZV_CACHE", cache_dir.c_str(), 1);
    std::string path = src + "?wcache=";
    std::string crc;
    ASSERT_EQ(bd_test_run("python3 -c 'import sys, zlib; print(\"%x\" % zlib.crc32(sys.argv[1].encode()))' '" + path + "'",
                          &crc),
              0);
    crc.erase(crc.find_last_not_of('\n') + 1);
    bd_dev *dev = open(path);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> buf(512, 0xab);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, MIB), 512);
    EXPECT_EQ(bd_close(dev), 0);
    unsetenv("ZV_CACHE");
    EXPECT_EQ(listing(cache_dir), crc + ".cache\n" + crc + ".zvi\n");

    dev = open(cache_dir + "/" + crc + ".zvi", BD_O_RDONLY | BD_O_IMAGE);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> back(1024);
    EXPECT_EQ(bd_pread(dev, back.data(), 1024, MIB - 512), 1024);
    EXPECT_EQ(memcmp(back.data(), data.data() + MIB - 512, 512), 0);
    EXPECT_EQ(memcmp(back.data() + 512, buf.data(), 512), 0);
    bd_close(dev);
    EXPECT_EQ(data, test_files::read_bytes(src));
}

TEST_F(zvi_case, MemoryModeLeavesNothingOnDisk)
{
    std::string before = listing(dir);
    bd_dev *dev = open(src + "?wcache=memory");
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> w(4096, 0x11);
    EXPECT_EQ(bd_pwrite(dev, w.data(), 4096, MIB + 512), 4096);
    std::vector<uint8_t> r(MIB);
    EXPECT_EQ(bd_pread(dev, r.data(), MIB, MIB), static_cast<int32_t>(MIB));
    std::vector<uint8_t> want(data.begin() + MIB, data.begin() + 2 * MIB);
    memset(want.data() + 512, 0x11, 4096);
    EXPECT_EQ(r, want);
    bd_close(dev);
    EXPECT_EQ(listing(dir), before);
    EXPECT_EQ(data, test_files::read_bytes(src));
}

// Read caching adds whole blocks until the limit of this open is reached,
// on a new cache and again on the reopened one; a read-only open of a
// missing cache creates nothing.
TEST_F(zvi_case, ReadCachingStopsAtTheLimit)
{
    std::string big = dir + "/big.raw";
    ASSERT_EQ(truncate(big.c_str(), 0), -1);
    test_files::write_file(big, std::string());
    ASSERT_EQ(truncate(big.c_str(), 16LL * MIB), 0);
    std::string cache = dir + "/r.cache";
    std::string path = big + "?wcache=" + cache + "&wcache_read=1&wcache_max_size=4m";
    const long long head = 24 + 16 * 8;
    std::vector<uint8_t> buf(MIB);
    for (int round = 1; round <= 2; round++) {
        bd_dev *dev = open(path);
        ASSERT_NE(dev, nullptr);
        for (uint32_t i = 0; i < 8; i++) ASSERT_EQ(bd_pread(dev, buf.data(), MIB, i * MIB), static_cast<int32_t>(MIB));
        bd_close(dev);
        EXPECT_EQ(size_of(cache), head + round * 4LL * MIB) << "round " << round;
    }

    std::string missing = dir + "/none/m.cache";
    bd_dev *dev = open(big + "?wcache=" + missing + "&wcache_read=1", BD_O_RDONLY | BD_O_IMAGE);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_pread(dev, buf.data(), MIB, 0), static_cast<int32_t>(MIB));
    bd_close(dev);
    EXPECT_EQ(size_of(dir + "/none"), -1);
}

TEST_F(zvi_case, Refusals)
{
    bd_dev *dev = open(src + "?wcache=" + dir + "/w.cache");
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> buf(1024, 1);
    struct {
        const char *what;
        uint32_t len;
        uint64_t off;
    } cases[] = {{"100 bytes", 100, 0}, {"unaligned offset", 512, 100}};
    for (const auto &c : cases) {
        EXPECT_EQ(bd_pwrite(dev, buf.data(), c.len, c.off), -1) << c.what;
        EXPECT_EQ(bd_errno(dev), -2) << c.what;
        EXPECT_EQ(bd_pread(dev, buf.data(), c.len, c.off), -1) << c.what;
    }
    bd_close(dev);

    pl_err err = {};
    void *h = zvi_open((src + "?wcache=" + dir + "/w.cache").c_str(), BD_O_RDWR, nullptr, &err, nullptr);
    ASSERT_NE(h, nullptr) << errp_str(&err);
    EXPECT_EQ(zvi_pwrite(h, buf.data(), 512, 3 * MIB), -1);  // past the last block
    EXPECT_EQ(err.code, -2);
    EXPECT_EQ(zvi_pwrite(h, buf.data(), 512, 3 * MIB - 512), 512);
    zvi_close(h);
}

// The cache file is checked at open; both byte orders are read.
TEST_F(zvi_case, CacheFileFormats)
{
    const uint64_t raw = 3 * MIB;
    // a big-endian cache with block 2 copied at offset 48
    std::vector<uint8_t> big = cache_file("ZVI1", raw, {0, 0, 48}, true);
    big.resize(48 + MIB, 0x77);
    std::vector<uint8_t> short_table = cache_head("ZVI0", raw, false);
    short_table.resize(24 + 8);
    auto head = cache_head;

    struct {
        const char *what;
        std::vector<uint8_t> file;
        int code;
        const char *text;
    } cases[] = {
        {"big-endian", big, 0, ""},
        {"bad magic", head("ZVIX", raw, false), -3, "invalid magic"},
        {"short head", std::vector<uint8_t>(10, 'Z'), -147, "invalid head"},
        {"short table", short_table, -147, "invalid head_2"},
        {"other size", head("ZVI0", raw + 512, false), -11, "mismatch file_size"},
    };
    for (const auto &c : cases) {
        std::string cache = dir + "/f.cache";
        test_files::write_file(cache, c.file);
        pl_err err = {};
        bd_dev *dev = open(src + "?wcache=" + cache, BD_O_RDONLY | BD_O_IMAGE, &err);
        if (c.code != 0) {
            EXPECT_EQ(dev, nullptr) << c.what;
            EXPECT_EQ(err.code, c.code) << c.what;
            EXPECT_NE(std::string(errp_str(&err)).find(c.text), std::string::npos) << c.what << ": " << errp_str(&err);
            continue;
        }
        ASSERT_NE(dev, nullptr) << c.what << ": " << errp_str(&err);
        std::vector<uint8_t> r(1024);
        EXPECT_EQ(bd_pread(dev, r.data(), 1024, 2 * MIB - 512), 1024);
        EXPECT_EQ(memcmp(r.data(), data.data() + 2 * MIB - 512, 512), 0);
        EXPECT_EQ(r[512], 0x77);
        bd_close(dev);
    }
}

// Descriptors: the type is checked, values with blanks are quoted and read
// back, the keys of the device's cipher are not stored, and a source with
// a credential is kept private.
TEST_F(zvi_case, Descriptors)
{
    std::string bad = dir + "/bad.zvi";
    std::string text = "[base]\ntype=other\n";
    test_files::write_file(bad, std::vector<uint8_t>(text.begin(), text.end()));
    pl_err err = {};
    EXPECT_EQ(open(bad, BD_O_RDONLY | BD_O_IMAGE, &err), nullptr);
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(errp_str(&err), "Unsupported type=[other]");

    std::string spaced = dir + "/my dir";
    ASSERT_EQ(mkdir(spaced.c_str(), 0755), 0);
    std::string cache = spaced + "/c.cache";
    bd_dev *dev = open(src + "?wcache=" + cache + "&key=00112233&passwd=pw1234");
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> w(512, 0x42);
    EXPECT_EQ(bd_pwrite(dev, w.data(), 512, 0), 512);
    bd_close(dev);
    std::vector<uint8_t> d = test_files::read_bytes(spaced + "/c.zvi");
    std::string desc(d.begin(), d.end());
    EXPECT_EQ(desc, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + src +
                        "?passwd=pw1234\ncache_file=c.cache\n");
    struct stat st;
    ASSERT_EQ(stat((spaced + "/c.zvi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string quoted = dir + "/q.zvi";
    text = "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=src.raw\ncache_file=\"my dir/c.cache\"\n";
    test_files::write_file(quoted, std::vector<uint8_t>(text.begin(), text.end()));
    dev = open(quoted, BD_O_RDONLY | BD_O_IMAGE);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> r(512);
    EXPECT_EQ(bd_pread(dev, r.data(), 512, 0), 512);
    EXPECT_EQ(r, w);
    bd_close(dev);
}

// A writer takes up a cache that an earlier writer left: the copy places a
// stopped writer made room for but never named in the table are taken by
// the next copies, so the cache opens again after them; a copy that the
// file ends inside is damage a writer does not go on over, while a reader
// still reads the other blocks.
TEST_F(zvi_case, WriterTakesUpALeftCache)
{
    const uint64_t raw = 3 * MIB;
    const std::string cache = dir + "/left.cache";
    // block 0 copied at the first place; the next two places are there,
    // named by no entry
    std::vector<uint8_t> left = cache_file("ZVI0", raw, {48, 0, 0}, false);
    left.resize(48 + MIB, 0x77);
    left.resize(48 + 3 * MIB, 0x99);
    test_files::write_file(cache, left);
    bd_dev *dev = open(src + "?wcache=" + cache);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> patch(512, 0x42);
    for (uint64_t off : {MIB + 512, 2 * MIB})
        ASSERT_EQ(bd_pwrite(dev, patch.data(), 512, off), 512) << off;
    bd_close(dev);
    EXPECT_EQ(size_of(cache), 48 + 3 * static_cast<long long>(MIB));
    std::vector<uint8_t> want = data;
    std::fill(want.begin(), want.begin() + MIB, 0x77);
    std::copy(patch.begin(), patch.end(), want.begin() + MIB + 512);
    std::copy(patch.begin(), patch.end(), want.begin() + 2 * MIB);
    dev = open(src + "?wcache=" + cache, BD_O_RDONLY | BD_O_IMAGE);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> view(raw);
    EXPECT_EQ(bd_pread(dev, view.data(), static_cast<uint32_t>(raw), 0), static_cast<int32_t>(raw));
    EXPECT_TRUE(view == want);
    bd_close(dev);

    // block 2's copy is cut 100 bytes into it
    std::vector<uint8_t> cut = cache_file("ZVI0", raw, {0, 0, 48}, false);
    cut.resize(48 + 100, 0x77);
    test_files::write_file(cache, cut);
    pl_err err = {};
    EXPECT_EQ(open(src + "?wcache=" + cache, BD_O_RDWR | BD_O_IMAGE, &err), nullptr);
    EXPECT_EQ(err.code, -148);
    EXPECT_NE(std::string(errp_str(&err)).find("block 2: its copy at offset 48 lies beyond the end of the file"),
              std::string::npos)
        << errp_str(&err);
    EXPECT_EQ(size_of(cache), 48 + 100);
    dev = open(src + "?wcache=" + cache, BD_O_RDONLY | BD_O_IMAGE);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_pread(dev, view.data(), 512, 0), 512);
    EXPECT_EQ(memcmp(view.data(), data.data(), 512), 0);
    EXPECT_EQ(bd_pread(dev, view.data(), 512, 2 * MIB), -1);
    bd_close(dev);
}
