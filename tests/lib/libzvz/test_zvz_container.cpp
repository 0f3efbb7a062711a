// The container: header, records, writes at the end, reads at any offset,
// and the header values that only a new container takes.
#include <functional>

#include "zvz_test_util.h"

namespace {

using zt::path;

struct open_case {
    const char *name;
    std::string bytes;  // the file
    int code;
};

std::string header_with(void (*edit)(uint8_t *)) {
    zvz_header h = {};
    memcpy(h.magic, "ZVZ0", 4);
    h.major_ver = 1;
    h.pack_type = 1;
    h.block_len = 4096;
    h.sector_size = 512;
    h.off_blksize = 0x8000000;
    uint8_t raw[64];
    zvz_header_encode(&h, 0, raw);
    edit(raw);
    return std::string(reinterpret_cast<char *>(raw), 64);
}

TEST(ZvzOpen, BadHeadersFail) {
    const open_case cases[] = {
        {"1 byte", std::string(1, 'Z'), -147},
        {"63 bytes", std::string("ZVZ0") + std::string(59, '\0'), -147},
        {"magic", header_with([](uint8_t *p) { p[3] = '2'; }), -3},
        {"block_len 0", header_with([](uint8_t *p) { zvz_put32(p + 12, 0, 0); }), -147},
        {"block_len too big", header_with([](uint8_t *p) { zvz_put32(p + 12, 0x40000001u, 0); }), -147},
        {"negative file_len", header_with([](uint8_t *p) { zvz_put64(p + 24, ~0ull - 5, 0); }), -147},
        {"negative off_cache", header_with([](uint8_t *p) { zvz_put64(p + 40, 1ull << 63, 0); }), -147},
    };
    for (const auto &c : cases) {
        for (uint32_t oflag : {1u, 4u}) {
            std::string p = path("bad.zvz");
            zt::write_file(p, c.bytes);
            pl_err err = {};
            EXPECT_EQ(zvz_open(p.c_str(), oflag, &err), nullptr) << c.name;
            EXPECT_EQ(err.code, c.code) << c.name << " oflag " << oflag;
        }
    }
    // a valid header without records opens
    std::string p = path("ok.zvz");
    zt::write_file(p, header_with([](uint8_t *) {}));
    pl_err err = {};
    zvz_ctx *c = zvz_open(p.c_str(), 1, &err);
    ASSERT_NE(c, nullptr) << err.code;
    zvz_close(c);
}

TEST(ZvzOpen, EmptyFileIsNewAndStaysEmpty) {
    std::string p = path("new.zvz");
    zt::write_file(p, "");
    pl_err err = {};
    zvz_ctx *c = zvz_open(p.c_str(), 2 | 8 | 0x10, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zvz_is_new(c), 1);
    EXPECT_EQ(zvz_get_pack_type(c), 1u);
    EXPECT_EQ(zvz_get_block_len(c), 0u);
    EXPECT_EQ(zvz_get_sector_size(c), 512u);
    EXPECT_EQ(zvz_size(c), 0);
    // block length 0: nothing can be written
    EXPECT_LT(zvz_pwrite(c, ZVZ_OFF_CUR, "x", 1), 0);
    EXPECT_EQ(zvz_woff_cache_write_to_file(c), 0);
    zvz_close(c);
    EXPECT_EQ(zt::file_size(p), 0);
    EXPECT_FALSE(zt::exists(p + "_off"));
    // read, an empty file is a container that lost its header
    EXPECT_EQ(zvz_open(p.c_str(), 1, &err), nullptr);
    EXPECT_EQ(err.code, -147);
    // given a block length, a new container keeps its header at close and
    // reads back as empty content
    c = zvz_open(p.c_str(), 4 | 8, &err);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(zvz_set_pack_info(c, 1, 512, 4096), 0);
    EXPECT_EQ(zvz_close(c), 0);
    EXPECT_EQ(zt::file_size(p), 64);
    int st = -1;
    EXPECT_EQ(zt::read_back(p, &st), "");
    EXPECT_EQ(st, 0);
}

// 3 blocks and 100 bytes: the short block seals the container at once.
TEST(ZvzWrite, ShortBlockSeals) {
    std::string p = path("seal.zvz");
    pl_err err = {};
    zvz_ctx *c = zt::create(p, 4096, &err);
    ASSERT_NE(c, nullptr);
    std::string data = zt::content(3 * 4096 + 100, 1);
    ASSERT_TRUE(zt::append(c, data));
    EXPECT_EQ(zvz_size(c), 3 * 4096 + 100);
    EXPECT_EQ(zvz_raw_type(c), 5u);
    EXPECT_EQ(zt::get64(p, 24), 3u * 4096 + 100);  // on disk before the close
    EXPECT_EQ(zvz_pwrite(c, ZVZ_OFF_CUR, "abc", 3), -1);
    EXPECT_EQ(err.code, -113);
    EXPECT_EQ(zvz_sync(c), 0);
    zvz_close(c);
    EXPECT_EQ(zt::read_back(p), data);
    EXPECT_EQ(zt::layout("parse " + p), "ZVZ0 1 4096 12388 0 4 0");
}

TEST(ZvzWrite, RefusedWritesChangeNothing) {
    std::string p = path("tail.zvz");
    pl_err err = {};
    zvz_ctx *c = zt::create(p, 4096, &err);
    ASSERT_NE(c, nullptr);
    std::string blk = zt::content(4096, 2);
    ASSERT_EQ(zvz_pwrite(c, 0, blk.data(), 4096), 4096);
    const long long size = zt::file_size(p);
    const std::string big(8193, 'a');
    const struct {
        const char *name;
        std::function<int()> call;
        int code;
    } rows[] = {
        {"not at the end", [&] { return zvz_pwrite(c, 0, blk.data(), 4096); }, -2},
        {"past the end", [&] { return zvz_pwrite(c, 8192, blk.data(), 4096); }, -2},
        {"longer than a block", [&] { return zvz_pwrite(c, ZVZ_OFF_CUR, big.data(), 4097); }, -2},
        {"record longer than 2 blocks", [&] { return zvz_pwritez(c, ZVZ_OFF_CUR, big.data(), 4096, 8193); }, -2},
        {"truncate to non-zero", [&] { return zvz_truncate(c, 10) == 1 ? 0 : -1; }, -12},
        {"offset beyond file_len", [&] { return zvz_set_offset(c, 4097); }, -2},
    };
    for (const auto &r : rows) {
        err = {};
        EXPECT_LT(r.call(), 0) << r.name;
        EXPECT_EQ(err.code, r.code) << r.name;
    }
    err = {};
    EXPECT_EQ(zvz_pwrite(c, 0, blk.data(), 4096), -1);
    EXPECT_STREQ(err.msg, "Only supports tail write data");
    EXPECT_EQ(zt::file_size(p), size);
    EXPECT_EQ(zvz_size(c), 4096);
    EXPECT_EQ(zvz_sync(c), 1);
    zvz_close(c);
    EXPECT_EQ(zt::read_back(p), blk);
}

// Records are 4-byte aligned with the length word on both sides: zlen 5
// takes 16 bytes.  Stored ("none") records show the framing directly.
TEST(ZvzWrite, RecordFraming) {
    std::string p = path("frame.zvz");
    pl_err err = {};
    zvz_ctx *c = zt::create(p, 5, &err, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(zvz_pwrite(c, ZVZ_OFF_CUR, "hello", 5), 5);
    EXPECT_EQ(zt::file_size(p), 64 + 16);
    ASSERT_EQ(zvz_pwritez(c, ZVZ_OFF_CUR, "world", 5, 5), 5);
    zvz_close(c);
    std::string s = zt::read_file(p);
    ASSERT_EQ(s.size(), 96u);
    EXPECT_EQ(s.substr(64, 16), std::string("\x05\0\0\0hello\0\0\0\x05\0\0\0", 16));
    EXPECT_EQ(zt::read_back(p), "helloworld");
    EXPECT_EQ(zt::layout("parse " + p), "ZVZ0 0 5 10 0 2 0");
}

TEST(ZvzRead, OffsetsLengthsAndCache) {
    std::string p = path("read.zvz");
    pl_err err = {};
    zvz_ctx *w = zt::create(p, 4096, &err);
    ASSERT_NE(w, nullptr);
    std::string data = zt::content(5 * 4096 + 1000, 3);
    ASSERT_TRUE(zt::append(w, data));
    zvz_close(w);
    zvz_ctx *c = zvz_open(p.c_str(), 1, &err);
    ASSERT_NE(c, nullptr);
    const uint64_t n = data.size();
    struct {
        uint64_t off;
        uint32_t len;
        int32_t want;
    } rows[] = {
        {n, 10, 0},           {n - 4, 10, 4},     {n + 100, 1, 0},     {4000, 200, 200},  // across two blocks
        {4000, 200, 200},     {0, 4096, 4096},    {8192, 4096, 4096},  {20480, 1000, 1000},  // the short block
        {20480, 5000, 1000},  {1, 5 * 4096, 20480}, {0, (uint32_t)n + 50, (int32_t)n}, {12287, 2, 2},
    };
    for (const auto &r : rows) {
        std::string buf(r.len, '\x7f');
        ASSERT_EQ(zvz_pread(c, r.off, &buf[0], r.len), r.want) << r.off << "+" << r.len;
        EXPECT_EQ(buf.substr(0, (size_t)r.want), data.substr((size_t)std::min<uint64_t>(r.off, n), (size_t)r.want))
            << r.off;
        EXPECT_EQ(zvz_get_offset(c), r.want ? r.off + (uint64_t)r.want : zvz_get_offset(c));
    }
    // sequential reads at the current offset
    ASSERT_EQ(zvz_set_offset(c, 100), 0);
    std::string a(3000, 0), b(3000, 0);
    ASSERT_EQ(zvz_pread(c, ZVZ_OFF_CUR, &a[0], 3000), 3000);
    ASSERT_EQ(zvz_pread(c, ZVZ_OFF_CUR, &b[0], 3000), 3000);
    EXPECT_EQ(a + b, data.substr(100, 6000));
    // a packed record read: plain length and the record's bytes
    std::vector<uint8_t> rec(2 * 4096);
    uint32_t zlen = 0;
    EXPECT_EQ(zvz_preadz(c, 20480, rec.data(), 4096, &zlen), 1000);
    EXPECT_GT(zlen, 0u);
    EXPECT_EQ(zvz_preadz(c, 100, rec.data(), 4096, &zlen), -1);  // not a block start
    EXPECT_EQ(zvz_preadz(c, n, rec.data(), 4096, &zlen), 0);
    zvz_close(c);
}

// A record that file_len says is there but the file does not hold whole is
// a format error (-148) of every read that needs it, named by the record's
// offsets, never a bad block to fill and pass: a cut file, a length word of
// 0 or above 2 x block_len, the trailer in its place.  Reads before it still
// give their data.
TEST(ZvzRead, BadRecordsAreFormatErrors) {
    std::string p = path("bad.zvz");
    pl_err err = {};
    zvz_ctx *w = zt::create(p, 4096, &err);
    ASSERT_NE(w, nullptr);
    const std::string data = zt::content(3 * 4096, 4);
    ASSERT_TRUE(zt::append(w, data));
    zvz_close(w);
    const std::string good = zt::read_file(p);
    auto rec_len = [&](long long at) {
        return (long long)((zvz_get32(reinterpret_cast<const uint8_t *>(good.data()) + at, 0) + 3) & ~3u) + 8;
    };
    const long long r1 = 64 + rec_len(64);  // the second record
    const std::string named = "record of offset 4096 (file offset " + std::to_string(r1) + ")";
    const struct {
        const char *name;
        long long cut;  // file size, or -1
        uint32_t word;  // length word of the second record when cut is -1
    } variants[] = {
        {"cut in the data", r1 + 10, 0},
        {"cut in the length word", r1 + 2, 0},
        {"cut before the record", r1, 0},
        {"cut in its closing word", r1 + rec_len(r1) - 2, 0},
        {"length 0", -1, 0},
        {"length above 2 x block_len", -1, 2 * 4096 + 1},
        {"trailer word", -1, 0x80000010u},
    };
    for (const auto &v : variants) {
        zt::write_file(p, v.cut >= 0 ? good.substr(0, (size_t)v.cut) : good);
        if (v.cut < 0) zt::patch32(p, r1, v.word);
        zvz_ctx *c = zvz_open(p.c_str(), 1, &err);
        ASSERT_NE(c, nullptr) << v.name;
        EXPECT_EQ(zvz_size(c), (int64_t)data.size()) << v.name;
        std::string buf(3 * 4096, 0);
        ASSERT_EQ(zvz_pread_block(c, 0, &buf[0], 4096), 4096) << v.name;
        EXPECT_EQ(buf.substr(0, 4096), data.substr(0, 4096)) << v.name;
        std::vector<uint8_t> rec(2 * 4096);
        uint32_t zlen = 0;
        // the record itself, the whole content, a read past it (the walk
        // meets it) and a packed read all fail the same way
        const std::function<int32_t()> reads[] = {
            [&] { return zvz_pread_block(c, 4096, &buf[0], 4096); },
            [&] { return zvz_pread(c, 0, &buf[0], 3 * 4096); },
            [&] {
                zvz_close(c);
                c = zvz_open(p.c_str(), 1, &err);
                return c ? zvz_pread(c, 2 * 4096 + 5, &buf[0], 10) : -2;
            },
            [&] { return zvz_preadz(c, 4096, rec.data(), 4096, &zlen); },
        };
        for (size_t i = 0; i < sizeof(reads) / sizeof(reads[0]); ++i) {
            err = {};
            EXPECT_EQ(reads[i](), -1) << v.name << " read " << i;
            EXPECT_EQ(err.code, -148) << v.name << " read " << i;
            EXPECT_NE(std::string(errp_str(&err)).find(named), std::string::npos)
                << v.name << " read " << i << ": " << errp_str(&err);
        }
        zvz_close(c);
    }
}

// A big-endian "ZVZ1" container that the python builder makes.
TEST(ZvzRead, BigEndianFixture) {
    std::string raw = path("be.raw"), p = path("be.zvz");
    std::string data = zt::content(10 * 1000 + 333, 5);
    zt::write_file(raw, data);
    int st = 0;
    zt::layout("build " + p + " " + raw + " 1000 '>'", &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(zt::read_back(p), data);
    pl_err err = {};
    zvz_ctx *c = zvz_open(p.c_str(), 1, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->byte_order, 1);
    EXPECT_EQ(zvz_get_pack_type(c), 0u);
    std::string buf(1500, 0);
    ASSERT_EQ(zvz_pread(c, 9900, &buf[0], 1500), 433);
    EXPECT_EQ(buf.substr(0, 433), data.substr(9900));
    ASSERT_EQ(zvz_pread(c, 1500, &buf[0], 1500), 1500);
    EXPECT_EQ(buf, data.substr(1500, 1500));
    zvz_close(c);
}

// The codec, block length and sector size are set together, only on a new
// container, and a refusal changes nothing.
TEST(ZvzHeader, PackInfoChecksFirst) {
    std::string p = path("info.zvz");
    unlink(p.c_str());
    pl_err err = {};
    zvz_ctx *c = zvz_open(p.c_str(), 4 | 8, &err);
    ASSERT_NE(c, nullptr);
    const struct {
        uint32_t codec, sector, bl;
    } refused[] = {{1, 4096, 0}, {1, 4096, 0x8000000}, {2, 4096, 65536}, {0xFFFFFFFF, 4096, 65536}};
    for (const auto &r : refused) {
        EXPECT_EQ(zvz_set_pack_info(c, r.codec, r.sector, r.bl), -1) << r.codec << " " << r.bl;
        EXPECT_EQ(zvz_get_pack_type(c), 1u);
        EXPECT_EQ(zvz_get_block_len(c), 0u);
        EXPECT_EQ(zvz_get_sector_size(c), 512u);
    }
    EXPECT_EQ(zvz_set_block_len(c, 0x8000000), -1);
    ASSERT_EQ(zvz_set_pack_info(c, 0, 4096, 0x7FFFFFF), 0);
    EXPECT_EQ(zvz_get_block_len(c), 0x7FFFFFFu);
    ASSERT_EQ(zvz_set_pack_info(c, 1, 4096, 8192), 0);
    EXPECT_EQ(zvz_get_pack_type(c), 1u);
    EXPECT_EQ(zvz_get_sector_size(c), 4096u);
    EXPECT_EQ(zvz_is_new(c), 1);
    ASSERT_TRUE(zt::append(c, zt::content(8192, 6)));
    // after the first record the header values are fixed
    EXPECT_EQ(zvz_is_new(c), 0);
    EXPECT_EQ(zvz_set_pack_info(c, 0, 512, 4096), -1);
    EXPECT_EQ(zvz_set_pack_type(c, 0), -1);
    EXPECT_EQ(zvz_set_block_len(c, 4096), -1);
    EXPECT_EQ(zvz_set_sector_size(c, 512), -1);
    EXPECT_EQ(zvz_get_pack_type(c), 1u);
    EXPECT_EQ(zvz_get_block_len(c), 8192u);
    EXPECT_EQ(zvz_get_sector_size(c), 4096u);
    zvz_close(c);
    EXPECT_EQ(zt::layout("parse " + p), "ZVZ0 1 8192 8192 0 1 0");
}

// Truncating to 0 makes the container new again: the header is written
// again and the next record starts at 64.
TEST(ZvzHeader, TruncateToZeroStartsOver) {
    std::string p = path("trunc.zvz");
    pl_err err = {};
    zvz_ctx *c = zt::create(p, 4096, &err);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(zt::append(c, zt::content(2 * 4096 + 10, 7)));  // sealed
    ASSERT_EQ(zvz_truncate(c, 0), 1);
    EXPECT_EQ(zt::file_size(p), 0);
    EXPECT_EQ(zvz_size(c), 0);
    EXPECT_EQ(zvz_is_new(c), 1);
    EXPECT_EQ(zvz_raw_type(c), 2u);
    ASSERT_EQ(zvz_set_pack_info(c, 0, 512, 1000), 0);
    std::string data = zt::content(2500, 8);
    ASSERT_TRUE(zt::append(c, data));
    std::string back(2500, 0);
    ASSERT_EQ(zvz_pread(c, 0, &back[0], 2500), 2500);
    EXPECT_EQ(back, data);
    EXPECT_EQ(zvz_woff_cache_write_to_file(c), 0);
    zvz_close(c);
    EXPECT_EQ(zt::layout("parse " + p), "ZVZ0 0 1000 2500 0 3 0");
    EXPECT_EQ(zt::read_back(p), data);
}

}  // namespace
