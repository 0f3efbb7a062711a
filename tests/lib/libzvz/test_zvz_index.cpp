// The offset index: the side file while writing, the trailer of a finished
// container, resuming and appending, and a run that was killed.
#include <sys/wait.h>

#include "libpack/pack_ex.h"
#include "zvz_test_util.h"

namespace {

using zt::path;

constexpr uint32_t k_bl = 4096;
constexpr uint32_t k_step = 2 * k_bl;  // the small step of the patched containers

// Appends count all-zero blocks of block_len through one record packed once.
void append_zero_blocks(zvz_ctx *c, uint64_t count, uint32_t tail) {
    const uint32_t bl = zvz_get_block_len(c);
    zcomp z = {};
    z.id = 1;
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    std::vector<uint8_t> zeros(bl, 0), packed(zcomp_bound(bl));
    int zlen = sdcomp_pack(&z, zeros.data(), (int)bl, packed.data(), (int)packed.size());
    ASSERT_GT(zlen, 0);
    for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(zvz_pwritez(c, ZVZ_OFF_CUR, packed.data(), bl, (uint32_t)zlen), (int32_t)bl);
    }
    if (tail) {
        zlen = sdcomp_pack(&z, zeros.data(), (int)tail, packed.data(), (int)packed.size());
        ASSERT_EQ(zvz_pwritez(c, ZVZ_OFF_CUR, packed.data(), tail, (uint32_t)zlen), (int32_t)tail);
    }
    zcomp_close(&z);
}

// A container of block_len 4096 whose checkpoints come every 2 blocks: the
// first block is written with the default spacing (no checkpoint yet), then
// off_blksize is patched and the rest appended.  Left unfinished when
// finish is false.
std::string small_step(const std::string &name, const std::string &data, bool finish) {
    std::string p = path(name);
    pl_err err = {};
    zvz_ctx *c = zt::create(p, k_bl, &err);
    EXPECT_NE(c, nullptr);
    EXPECT_TRUE(zt::append(c, data.substr(0, k_bl)));
    zvz_close(c);
    zt::patch32(p, 32, k_step);
    c = zvz_open(p.c_str(), 4 | 0x10, &err);
    EXPECT_NE(c, nullptr) << err.code;
    EXPECT_TRUE(zt::append(c, data.substr(k_bl)));
    if (finish) {
        EXPECT_EQ(zvz_woff_cache_write_to_file(c), 0);
    }
    zvz_close(c);
    return p;
}

TEST(ZvzIndex, ThreeStepsGiveTwoCheckpoints) {
    std::string p = path("three.zvz");
    pl_err err = {};
    zvz_ctx *c = zt::create(p, 2 << 20, &err);
    ASSERT_NE(c, nullptr);
    append_zero_blocks(c, 3 * 64, 0);  // 3 x 128 MiB
    EXPECT_TRUE(zt::exists(p + "_off"));
    EXPECT_EQ(zvz_woff_cache_write_to_file(c), 0);
    zvz_close(c);
    EXPECT_FALSE(zt::exists(p + "_off"));
    EXPECT_EQ(zt::layout("check " + p + " 134217728"), "16");
}

TEST(ZvzIndex, UnderOneStepNoTrailer) {
    std::string p = path("short.zvz");
    pl_err err = {};
    zvz_ctx *c = zt::create(p, 2 << 20, &err);
    ASSERT_NE(c, nullptr);
    append_zero_blocks(c, 10, 1000);
    EXPECT_EQ(zvz_woff_cache_write_to_file(c), 0);
    zvz_close(c);
    EXPECT_FALSE(zt::exists(p + "_off"));
    EXPECT_EQ(zt::get64(p, 40), 0u);
    EXPECT_EQ(zt::layout("check " + p + " 134217728"), "0");
}

// block_len 3 MiB: step 126 MiB, and 10 GiB hold 81 checkpoints that all load.
TEST(ZvzIndex, TenGiBWithThreeMiBBlocks) {
    std::string p = path("big.zvz");
    pl_err err = {};
    zvz_ctx *c = zt::create(p, 3 << 20, &err);
    ASSERT_NE(c, nullptr);
    const uint64_t total = 10ull << 30;
    append_zero_blocks(c, total / (3 << 20), (uint32_t)(total % (3 << 20)));
    EXPECT_EQ(c->side.step, 132120576u);
    EXPECT_EQ(zvz_woff_cache_write_to_file(c), 0);
    zvz_close(c);
    EXPECT_EQ(zt::layout("check " + p + " 132120576"), std::to_string(81 * 8));
    c = zvz_open(p.c_str(), 1, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->index.max_idx, 82u);
    EXPECT_EQ(c->index.last_idx, 82u);
    EXPECT_EQ(zvz_off_cache_test(c), (int)(3u << 20));  // every checkpoint reads its block
    std::string buf(5000, 'x');
    for (uint64_t off : std::vector<uint64_t>{total - 4000, 9ull << 30, 132120576ull * 40 + 12345, 7}) {
        int32_t want = (int32_t)std::min<uint64_t>(5000, total - off);
        ASSERT_EQ(zvz_pread(c, off, &buf[0], 5000), want) << off;
        EXPECT_EQ(buf.substr(0, (size_t)want), std::string((size_t)want, '\0'));
    }
    zvz_close(c);
}

// The damaged-trailer variants: -2 from the trailer check, a read-only open
// and a writable one fail as the damage they are (-147), the read-only one
// naming the index.
TEST(ZvzIndex, DamagedTrailer) {
    std::string data = zt::content(10 * k_bl, 11);
    std::string p = small_step("trailer.zvz", data, true);
    ASSERT_EQ(zt::layout("check " + p + " " + std::to_string(k_step)), "32");
    const std::string good = zt::read_file(p);
    const long long oc = (long long)zt::get64(p, 40);
    const long long end = (long long)good.size();
    pl_err err = {};
    zvz_ctx *ro = zvz_open(p.c_str(), 1, &err);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(ro->index.last_idx, 5u);
    const struct {
        const char *name;
        long long off;
        uint32_t word;  // both words when off is -1
        bool grow;
    } variants[] = {
        {"words differ", oc, 0x80000000u | 40, false},
        {"bit 31 clear", -1, 32, false},
        {"tlen 4", -1, 0x80000000u | 4, false},
        {"tlen too big", -1, 0x80000000u | 0x6400008u, false},
        {"does not end the file", 0, 0, true},
    };
    for (const auto &v : variants) {
        zt::write_file(p, good);
        if (v.grow) {
            zt::write_file(p, good + std::string(8, '\0'));
        } else if (v.off < 0) {
            zt::patch32(p, oc, v.word);
            zt::patch32(p, end - 4, v.word);
        } else {
            zt::patch32(p, v.off, v.word);
        }
        EXPECT_EQ(zvz_off_cache_file(ro, 2), -2) << v.name;
        pl_err e2 = {};
        EXPECT_EQ(zvz_open(p.c_str(), 1, &e2), nullptr) << v.name;
        EXPECT_EQ(e2.code, -147) << v.name;
        EXPECT_EQ(std::string(errp_str(&e2)),
                  "Invalid file head data. the offset index at file offset " + std::to_string(oc) + " is damaged")
            << v.name;
        e2 = {};
        EXPECT_EQ(zvz_open(p.c_str(), 4 | 0x10, &e2), nullptr) << v.name;
        EXPECT_EQ(e2.code, -147) << v.name;
    }
    zt::write_file(p, good);
    EXPECT_EQ(zvz_off_cache_verify(ro), 0);
    zvz_close(ro);
    EXPECT_EQ(zt::read_back(p), data);
}

// An unfinished container: readers load the side file's checkpoints, or
// ignore a foreign one; writers keep it with append and refuse a foreign one.
TEST(ZvzIndex, SideFileOfUnfinishedContainer) {
    std::string data = zt::content(9 * k_bl, 12);
    std::string p = small_step("side.zvz", data, false);
    const std::string side = p + "_off";
    ASSERT_EQ(zt::file_size(side), 16 + 4 * 8);
    pl_err err = {};
    zvz_ctx *c = zvz_open(p.c_str(), 1, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->index.last_idx, 5u);
    zvz_close(c);
    const std::string good = zt::read_file(side);
    zt::patch(side, 0, "not this guid!!!", 16);
    c = zvz_open(p.c_str(), 1, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->index.last_idx, 1u);  // nothing loaded; reads walk
    std::string buf(k_bl, 0);
    ASSERT_EQ(zvz_pread(c, 7 * k_bl, &buf[0], k_bl), (int32_t)k_bl);
    EXPECT_EQ(buf, data.substr(7 * k_bl, k_bl));
    EXPECT_EQ(c->index.last_idx, 4u);  // filled while walking
    zvz_close(c);
    EXPECT_EQ(zt::read_back(p), data);
    err = {};
    EXPECT_EQ(zvz_open(p.c_str(), 4 | 0x10, &err), nullptr);
    EXPECT_EQ(err.code, -147);
    // a side file of the wrong size is refused the same way
    zt::write_file(side, good + "abc");
    err = {};
    EXPECT_EQ(zvz_open(p.c_str(), 4 | 0x10, &err), nullptr);
    EXPECT_EQ(err.code, -147);
    // without append the side file starts afresh, rebuilt from the records
    c = zvz_open(p.c_str(), 4, &err);
    ASSERT_NE(c, nullptr);
    std::string more = zt::content(3 * k_bl, 13);
    ASSERT_TRUE(zt::append(c, more));
    EXPECT_EQ(zvz_woff_cache_write_to_file(c), 0);
    zvz_close(c);
    EXPECT_EQ(zt::layout("check " + p + " " + std::to_string(k_step)), "40");
    EXPECT_EQ(zt::read_back(p), data + more);
}

// A writer that did not finish leaves whole records past file_len (which
// its close writes): a reader reads every whole record, from the side
// file's last checkpoint on when there is one, and is told the container
// is unfinished; a writer keeps file_len (and cuts the rest before it
// appends, see below).
TEST(ZvzIndex, UnfinishedContainerReadsItsWholeRecords) {
    const std::string data = zt::content(9 * k_bl, 20);
    const struct {
        const char *name;
        uint64_t file_len;  // the header's, patched
        bool side;
        std::string tail;  // bytes after the records
    } rows[] = {
        {"first run", 0, true, ""},
        {"first run without side file", 0, false, ""},
        {"resumed run killed in a record", 3 * k_bl, true, std::string("\x10\0\0\0abc", 7)},
        {"closed", 9 * k_bl, true, ""},
    };
    for (const auto &r : rows) {
        std::string p = small_step("unfinished.zvz", data, false);
        zt::patch64(p, 24, r.file_len);
        if (!r.side) unlink((p + "_off").c_str());
        zt::write_file(p, zt::read_file(p) + r.tail);
        pl_err err = {};
        zvz_ctx *c = zvz_open(p.c_str(), 1, &err);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ(zvz_size(c), (int64_t)data.size()) << r.name;
        EXPECT_EQ(zvz_is_unfinished(c), r.file_len < data.size() ? 1 : 0) << r.name;
        zvz_close(c);
        EXPECT_EQ(zt::read_back(p), data) << r.name;
        c = zvz_open(p.c_str(), 4 | 0x10, &err);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ(zvz_size(c), (int64_t)r.file_len) << r.name;
        zvz_close(c);
    }
}

// Appending to a finished container: the trailer's checkpoints move into a
// fresh side file, the trailer goes, and the next finish writes one trailer
// over all records.  Resuming with append keeps the side file.
TEST(ZvzIndex, AppendToFinishedAndResume) {
    std::string data = zt::content(6 * k_bl, 14);
    std::string p = small_step("append.zvz", data, true);
    ASSERT_EQ(zt::layout("check " + p + " " + std::to_string(k_step)), "16");
    pl_err err = {};
    zvz_ctx *c = zvz_open(p.c_str(), 4 | 0x10, &err);
    ASSERT_NE(c, nullptr);
    std::string more = zt::content(5 * k_bl, 15);
    ASSERT_TRUE(zt::append(c, more.substr(0, 2 * k_bl)));
    EXPECT_EQ(zt::get64(p, 40), 0u);
    EXPECT_EQ(zt::file_size(p + "_off"), 16 + 3 * 8);
    zvz_close(c);  // interrupted: the side file stays
    EXPECT_EQ(zt::read_back(p), data + more.substr(0, 2 * k_bl));
    c = zvz_open(p.c_str(), 4 | 0x10, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zvz_set_offset(c, 8 * k_bl), 0);
    ASSERT_TRUE(zt::append(c, more.substr(2 * k_bl)));
    EXPECT_EQ(zvz_woff_cache_write_to_file(c), 0);
    zvz_close(c);
    EXPECT_FALSE(zt::exists(p + "_off"));
    EXPECT_EQ(zt::layout("check " + p + " " + std::to_string(k_step)), "40");
    EXPECT_EQ(zt::read_back(p), data + more);
}

// A run killed after appending records past a checkpoint, before its close
// wrote file_len: the next writer cuts the stale records and drops the
// side file's checkpoints beyond file_len.
TEST(ZvzIndex, KilledRunDoesNotCorruptResume) {
    struct row {
        const char *name;
        size_t before;  // blocks the container holds (0: a new container)
    };
    for (const row r : {row{"resumed", 3}, row{"new", 0}}) {
        std::string data = zt::content(3 * k_bl, 16);
        std::string p;
        if (r.before) {
            p = small_step("killed.zvz", data, false);
        } else {
            p = path("killed_new.zvz");
            unlink(p.c_str());
            data.clear();
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            pl_err e = {};
            zvz_ctx *c = zvz_open(p.c_str(), 4 | 8 | 0x10, &e);
            if (!c) _exit(2);
            if (r.before == 0 && zvz_set_pack_info(c, 1, 512, k_bl) != 0) _exit(3);
            std::string stale = zt::content(6 * k_bl, 99);
            for (size_t i = 0; i < 6; ++i)
                if (zvz_pwrite(c, ZVZ_OFF_CUR, stale.data() + i * k_bl, k_bl) != (int32_t)k_bl) _exit(4);
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.name;
        EXPECT_EQ(zt::get64(p, 24), (uint64_t)data.size()) << r.name;
        int stale = 0;
        EXPECT_NE(zt::layout("parse " + p, &stale).find("bytes after the records"), std::string::npos) << r.name;
        pl_err err = {};
        zvz_ctx *c = zvz_open(p.c_str(), 4 | 0x10, &err);
        ASSERT_NE(c, nullptr) << r.name << " " << err.code;
        EXPECT_EQ(zvz_size(c), (int64_t)data.size());
        std::string more = zt::content(4 * k_bl, 17);
        ASSERT_TRUE(zt::append(c, more.substr(0, k_bl)));
        zvz_close(c);
        // cut: only the records file_len covers, then the new one
        int ps = 0;
        zt::layout("parse " + p, &ps);
        EXPECT_EQ(ps, 0) << r.name << ": " << zt::layout("parse " + p);
        const size_t cps = (data.size() + k_bl) / k_step - ((data.size() + k_bl) % k_step == 0);
        EXPECT_EQ(zt::file_size(p + "_off"), (long long)(16 + 8 * cps)) << r.name;
        c = zvz_open(p.c_str(), 4 | 0x10, &err);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(zvz_set_offset(c, zvz_size(c)), 0);
        ASSERT_TRUE(zt::append(c, more.substr(k_bl)));
        EXPECT_EQ(zvz_woff_cache_write_to_file(c), 0);
        zvz_close(c);
        EXPECT_EQ(zt::read_back(p), data + more) << r.name;
        if (r.before) {
            EXPECT_EQ(zt::layout("check " + p + " " + std::to_string(k_step)), "24");
        }
    }
}

}  // namespace
