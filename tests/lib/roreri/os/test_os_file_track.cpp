// Size tracking: tracked positional writes with zero runs, the size at
// close, patching in place, and positional writes on append objects.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os_test_util.h"
#include "roreri/os/os_file2.h"

using ostest::temp_dir;

namespace {

constexpr size_t P = 65536;  // the piece of the sparse walk

// Data pieces ('D') and all-zero pieces ('Z').
std::string layout(const char *kinds, unsigned seed) {
    std::string s;
    for (const char *k = kinds; *k; ++k) s += *k == 'D' ? ostest::pattern(P, seed++) : std::string(P, '\0');
    return s;
}

// Data segments of a file as "start end" pairs (python3 SEEK_DATA/SEEK_HOLE).
std::vector<std::pair<long long, long long>> data_segments(const std::string &path) {
    std::string out = ostest::py(
        "import os\n"
        "fd = os.open(\"" + path + "\", os.O_RDONLY)\n"
        "size = os.fstat(fd).st_size\n"
        "off = 0\n"
        "while off < size:\n"
        "    try:\n"
        "        d = os.lseek(fd, off, os.SEEK_DATA)\n"
        "    except OSError:\n"
        "        break\n"
        "    h = os.lseek(fd, d, os.SEEK_HOLE)\n"
        "    print(d, h)\n"
        "    off = h\n");
    std::vector<std::pair<long long, long long>> segs;
    long long a, b;
    const char *p = out.c_str();
    int used;
    while (sscanf(p, "%lld %lld%n", &a, &b, &used) == 2) {
        segs.push_back({a, b});
        p += used;
    }
    return segs;
}

bool is_data(const std::vector<std::pair<long long, long long>> &segs, long long a, long long b) {
    for (const auto &s : segs)
        if (s.first <= a && b <= s.second) return true;
    return false;
}

bool overlaps_data(const std::vector<std::pair<long long, long long>> &segs, long long a, long long b) {
    for (const auto &s : segs)
        if (s.first < b && a < s.second) return true;
    return false;
}

// Whether the file system of the directory keeps holes (and punches them).
bool holes_supported(const temp_dir &d) {
    std::string p = d / "probe";
    std::string out = ostest::py("import os\n"
                                 "fd = os.open(\"" + p + "\", os.O_RDWR | os.O_CREAT, 0o600)\n"
                                 "os.pwrite(fd, b\"x\" * 4096, 1 << 20)\n"
                                 "os.fsync(fd)\n"
                                 "print(os.fstat(fd).st_blocks * 512 < os.fstat(fd).st_size)\n");
    unlink(p.c_str());
    return out.find("True") == 0;
}

enum target { NEW_TRUNC, EXISTING, REWRITE };

// The tracked write of one buffer layout at one kind of target.
TEST(OsFileTrack, LayoutsOnFiles) {
    temp_dir d;
    const bool holes = holes_supported(d);
    if (!holes) fprintf(stderr, "note: %s keeps no holes; hole checks skipped\n", d.path().c_str());
    const char *layouts[] = {"DDD", "ZDD", "DZD", "DDZ", "ZZZ"};
    const struct {
        target t;
        const char *name;
    } targets[] = {{NEW_TRUNC, "new file with TRUNC"}, {EXISTING, "existing file"}, {REWRITE, "zero rewrite"}};
    const int64_t off = (int64_t)P;  // one piece in
    unsigned seed = 10;
    for (const auto &tg : targets) {
        for (const char *lay : layouts) {
            SCOPED_TRACE(std::string(tg.name) + " " + lay);
            const std::string path = d / (std::string("t") + std::to_string(tg.t) + lay);
            const std::string buf = layout(lay, seed++);
            std::string expect;
            uint32_t oflag = OS_FILE_WRONLY | OS_FILE_TRACK_SIZE;
            if (tg.t == EXISTING) {
                // The old contents end in the middle of the written range.
                expect = std::string(off + buf.size() / 2, '\xAA');
                ASSERT_TRUE(ostest::write_file(path, expect));
            } else {
                oflag |= OS_FILE_CREATE | OS_FILE_TRUNC;
            }
            os_file_ctx *f = os_file_open(path.c_str(), oflag);
            ASSERT_NE(f, nullptr);
            if (tg.t == REWRITE) {
                std::string old = ostest::pattern(buf.size(), 99);
                ASSERT_EQ(os_file_pwrit(f, old.data(), (uint32_t)old.size(), off), (int64_t)old.size());
            }
            ASSERT_EQ(os_file_pwrit(f, buf.data(), (uint32_t)buf.size(), off), (int64_t)buf.size());
            EXPECT_EQ(f->tracked_end, off + (int64_t)buf.size());
            EXPECT_EQ(os_file_close(f), 1);

            if (expect.size() < off + buf.size()) expect.resize(off + buf.size(), '\0');
            expect.replace(off, buf.size(), buf);
            ASSERT_TRUE(ostest::write_file(path + ".expect", expect));
            int st = -1;
            ostest::run("cmp '" + path + "' '" + path + ".expect'", &st);
            EXPECT_EQ(st, 0) << "contents differ";
            EXPECT_EQ(ostest::file_size(path), (long long)expect.size());
            if (!holes) continue;
            auto segs = data_segments(path);
            for (size_t i = 0; lay[i]; ++i) {
                long long a = off + (long long)(i * P), b = a + (long long)P;
                if (lay[i] == 'D') {
                    EXPECT_TRUE(is_data(segs, a, b)) << "data piece " << i << " is a hole";
                }
                else
                    EXPECT_FALSE(overlaps_data(segs, a, b)) << "zero piece " << i << " was written";
            }
        }
    }
}

TEST(OsFileTrack, LayoutsOnLoopDevice) {
    temp_dir d;
    const std::string img = d / "img";
    const size_t img_size = 1 << 20;
    std::string before = std::string(img_size, '\xCC');
    ASSERT_TRUE(ostest::write_file(img, before));
    int st = -1;
    std::string dev = ostest::run("losetup -f --show '" + img + "' 2>/dev/null", &st);
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    if (st != 0 || dev.empty()) GTEST_SKIP() << "losetup is not available here";
    const char *layouts[] = {"DDD", "ZDD", "DZD", "DDZ", "ZZZ"};
    unsigned seed = 40;
    int64_t off = 0;
    std::string expect = before;
    for (const char *lay : layouts) {
        SCOPED_TRACE(lay);
        const std::string buf = layout(lay, seed++);
        // A block device is never truncated: TRUNC must not turn zero runs into skips.
        os_file_ctx *f = os_file_open(dev.c_str(), OS_FILE_RDWR | OS_FILE_TRUNC | OS_FILE_TRACK_SIZE);
        if (!f) break;
        EXPECT_EQ(f->tracked_end, (int64_t)img_size);
        EXPECT_EQ(os_file_pwrit(f, buf.data(), (uint32_t)buf.size(), off), (int64_t)buf.size());
        EXPECT_EQ(os_file_close(f), 1);
        expect.replace(off, buf.size(), buf);
        off += (int64_t)buf.size() / 2;  // overlapping: zero runs land on written data
    }
    std::string size = ostest::run("blockdev --getsize64 " + dev);
    ostest::run("losetup -d " + dev);
    EXPECT_EQ(atoll(size.c_str()), (long long)img_size);
    ASSERT_TRUE(ostest::write_file(img + ".expect", expect));
    ostest::run("cmp '" + img + "' '" + img + ".expect'", &st);
    EXPECT_EQ(st, 0) << "device contents differ";
    EXPECT_EQ(ostest::file_size(img), (long long)img_size);
}

TEST(OsFileTrack, CloseKeepsWhatWasWritten) {
    temp_dir d;
    const std::string p = d / "f";
    const std::string old = ostest::pattern(10000, 3);
    const struct {
        const char *name;
        int action;  // 0 sequential write past the end, 1 smaller truncation, 2 larger truncation, 3 nothing
        long long size;
    } cases[] = {
        {"sequential write beyond the tracked end", 0, 11000},
        {"deliberate cut", 1, 4000},
        {"deliberate growth", 2, 20000},
        {"no write never shrinks", 3, 10000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ostest::write_file(p, old));
        os_file_ctx *f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_TRACK_SIZE);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->tracked_end, 10000);
        std::string more = ostest::pattern(1000, 4);
        switch (c.action) {
        case 0:
            ASSERT_EQ(os_file_seek(f, 0, SEEK_END), 10000);
            ASSERT_EQ(os_file_write(f, more.data(), (uint32_t)more.size()), 1000);
            break;
        case 1: ASSERT_EQ(os_file_ftruncate(f, 4000), 1); break;
        case 2: ASSERT_EQ(os_file_ftruncate(f, 20000), 1); break;
        default: break;
        }
        EXPECT_EQ(os_file_close(f), 1);
        EXPECT_EQ(ostest::file_size(p), c.size);
        std::string got = ostest::read_file(p);
        const size_t keep = std::min(got.size(), old.size());
        EXPECT_EQ(got.substr(0, keep), old.substr(0, keep));
        if (c.action == 0) {
            EXPECT_EQ(got.substr(10000), more);
        }
    }
}

// Patch in place, checked against GNU dd conv=notrunc.
TEST(OsFileTrack, PatchInPlaceMatchesDd) {
    temp_dir d;
    const std::string orig = ostest::pattern(5 * 4096 + 100, 5), patch = ostest::pattern(4096, 6);
    ASSERT_TRUE(ostest::write_file(d / "copy", orig));
    ASSERT_TRUE(ostest::write_file(d / "mine", orig));
    ASSERT_TRUE(ostest::write_file(d / "patch", patch));
    int st = -1;
    ostest::run("dd if='" + d / "patch" + "' of='" + d / "copy" + "' bs=4096 seek=1 conv=notrunc status=none", &st);
    ASSERT_EQ(st, 0);
    os_file_ctx *f = os_file_open((d / "mine").c_str(), OS_FILE_RDWR | OS_FILE_APPEND | OS_FILE_TRACK_SIZE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, patch.data(), 4096, 4096), 4096);
    EXPECT_EQ(os_file_close(f), 1);
    ostest::run("cmp '" + d / "copy" + "' '" + d / "mine" + "'", &st);
    EXPECT_EQ(st, 0);
}

TEST(OsFileTrack, AppendObjectRefusesPositionalWrites) {
    temp_dir d;
    const std::string p = d / "log";
    ASSERT_TRUE(ostest::write_file(p, "head"));
    os_file_ctx *f = os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_APPEND);
    ASSERT_NE(f, nullptr);
    char iobuf[4] = {'x', 'x', 'x', 'x'};
    struct iovec iov = {iobuf, sizeof(iobuf)};
    const int64_t offsets[] = {0, 2, 4, 1 << 20};
    for (int64_t o : offsets) {
        errno = 0;
        EXPECT_EQ(os_file_pwrit(f, "XX", 2, o), -1) << o;
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(os_file_pwritv(f, &iov, 1, o), -1) << o;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(ostest::read_file(p), "head");
    EXPECT_EQ(os_file_write(f, "tail", 4), 4);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(ostest::read_file(p), "headtail");
}

// The walk over a slot that writes less than asked.
struct fake_slot {
    static std::vector<int64_t> answers;  // per call: bytes to report, -1 failure, -2 all
    static std::vector<std::pair<int64_t, uint32_t>> calls;
    static int64_t pwrit(uintptr_t, const void *, uint32_t len, int64_t offset) {
        calls.push_back({offset, len});
        int64_t a = answers.empty() ? -2 : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return a == -2 ? (int64_t)len : a;
    }
    static int ioctl(uintptr_t, int, void *, uint32_t) { return 0; }  // no punching
};
std::vector<int64_t> fake_slot::answers;
std::vector<std::pair<int64_t, uint32_t>> fake_slot::calls;

// A tracked file object whose writes go to fake_slot.
struct fake_file {
    os_file_ops ops;
    os_file_ctx ctx;
    fake_file() {
        memset(&ops, 0, sizeof(ops));
        ops.name = "fake";
        ops.pwrit = fake_slot::pwrit;
        ops.ioctl = fake_slot::ioctl;
        memset(&ctx, 0, sizeof(ctx));
        ctx.handle = 1;
        ctx.ops = &ops;
        ctx.track_size = 1;
    }
};

TEST(OsFileTrack, ShortSlotGivesContiguousCount) {
    fake_file f;
    os_file_ctx &ctx = f.ctx;
    const std::string buf = layout("DDZDD", 70);
    const int64_t base = 1000000;
    const struct {
        const char *name;
        int64_t end;  // tracked end before the write
        std::vector<int64_t> answers;
        int64_t result;
        size_t calls;
    } cases[] = {
        {"all written", 0, {}, 5 * (int64_t)P, 3},                          // data, zero (punch fails), data
        {"short first run", 0, {1000}, 1000, 1},
        {"short zero fill", 0, {-2, 7}, 2 * (int64_t)P + 7, 2},
        {"short last run", 0, {-2, -2, 100}, 3 * (int64_t)P + 100, 3},
        {"first run fails", 0, {-1}, -1, 1},
        {"later run fails", 0, {-2, -1}, 2 * (int64_t)P, 2},
        {"regular file, zero run past the end", -1, {}, 5 * (int64_t)P, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_slot::answers = c.answers;
        fake_slot::calls.clear();
        ctx.track_regular = c.end < 0 ? 1 : 0;
        ctx.tracked_end = c.end < 0 ? 0 : c.end;
        EXPECT_EQ(os_file_pwrit_sparse(&ctx, 1, fake_slot::pwrit, 1, buf.data(), (uint32_t)buf.size(), base),
                  c.result);
        EXPECT_EQ(fake_slot::calls.size(), c.calls);
        if (!fake_slot::calls.empty()) {
            EXPECT_EQ(fake_slot::calls[0], std::make_pair(base, (uint32_t)(2 * P)));
        }
    }
}

// A wipe (no punching) writes every byte; only zero runs past the old end
// of a regular file may stay holes, and where none can, the buffer goes to
// the slot whole, unexamined.
TEST(OsFileTrack, WipeWritesWithoutLookingWhereNoHoleCanStay) {
    fake_file f;
    os_file_ctx &ctx = f.ctx;
    const std::string buf = layout("DDZDD", 70);
    const int64_t base = 1000000;
    const struct {
        const char *name;
        int regular;
        int64_t end;  // tracked end before the write
        std::vector<std::pair<int64_t, uint32_t>> calls;
    } cases[] = {
        {"device", 0, 0, {{base, 5 * P}}},
        {"regular file, old end after the write", 1, base + 5 * (int64_t)P, {{base, 5 * P}}},
        {"regular file, old end inside the zero run", 1, base + 3 * (int64_t)P,
         {{base, 2 * P}, {base + 2 * (int64_t)P, P}, {base + 3 * (int64_t)P, 2 * P}}},
        {"regular file, all past the old end", 1, base, {{base, 2 * P}, {base + 3 * (int64_t)P, 2 * P}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_slot::answers.clear();
        fake_slot::calls.clear();
        ctx.track_regular = c.regular;
        ctx.tracked_end = c.end;
        EXPECT_EQ(os_file_pwrit_sparse(&ctx, 0, fake_slot::pwrit, 1, buf.data(), (uint32_t)buf.size(), base),
                  5 * (int64_t)P);
        EXPECT_EQ(fake_slot::calls, c.calls);
    }
}

}  // namespace
