// The codec layer: names and ids, bounds, scratch buffers, round trips, and
// the lz4 command as the decoding oracle of packed blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpack/pack_ex.h"
#include "roreri/memory/mem_tool.h"
#include "support/log_capture.h"

namespace {

// Takes a codec handle through its life: a name or an id is filled in, zcomp_open_ex picks the
// codec, the sdcomp calls pack and unpack through it, and zcomp_close clears what it holds. The
// open tests fix how name and id rank and what a failed open leaves behind. The later tests use
// the lz4 codec and check its blocks twice, with the library's own unpacker and with an outside
// decoder. random_bytes and write_tmp supply the input blocks and the files for that decoder.
struct open_case {
    const char *name;
    uint32_t id;
    int result;
    uint32_t id_after;
};

TEST(ZcompOpen, NamesAndIds) {
    // An empty name lets the id decide; any other name overrides it, so "none" with id 1 opens and
    // ends with id 0. A failed open keeps the id it was given: 2 stays 2.
    const open_case cases[] = {
        {"LZ4", 0, -1, 0},  // names match case-sensitively
        {"", 2, -1, 2},     // unknown id
        {"lz4", 7, 0, 1},   // the name wins and sets the id
        {"", 1, 0, 1},
        {"", 0, 0, 0},
        {"none", 1, 0, 0},
        {"zstd", 0, -1, 0},
    };
    for (const auto &c : cases) {
        zcomp z = {};
        snprintf(z.name, sizeof(z.name), "%s", c.name);
        z.id = c.id;
        EXPECT_EQ(zcomp_open_ex(&z), c.result) << c.name << " " << c.id;
        // The instance is the mark of an open handle, even for id 0, which only copies.
        EXPECT_EQ(z.instance != nullptr, c.result == 0);
        EXPECT_EQ(z.id, c.id_after);
        // Runs for the failed rows too, so closing has to accept a handle without an instance.
        zcomp_close(&z);
    }
}

TEST(ZcompOpen, NoneCopiesAndClosedHandleFails) {
    zcomp z = {};
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    uint8_t src[100], dst[100];
    // 7 is odd, so the byte values repeat only after 256 steps: all 100 differ, and a shifted copy
    // would show.
    for (int i = 0; i < 100; ++i) src[i] = (uint8_t)(i * 7 + 1);
    EXPECT_EQ(sdcomp_pack(&z, src, 100, dst, 100), 100);
    EXPECT_EQ(memcmp(src, dst, 100), 0);
    EXPECT_EQ(sdcomp_pack(&z, src, 100, dst, 99), -1);  // does not fit
    EXPECT_EQ(sdcomp_unpack(&z, dst, 100, src, 100), 100);
    zcomp_close(&z);
    EXPECT_EQ(z.instance, nullptr);
    EXPECT_EQ(sdcomp_pack(&z, src, 100, dst, 100), -1);
    EXPECT_EQ(sdcomp_unpack(&z, src, 100, dst, 100), -1);
    // a failed re-open leaves the handle closed
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    // The handle is still open here and its name is empty, so id 9 decides; the old instance must
    // not survive the failed lookup.
    z.id = 9;
    EXPECT_EQ(zcomp_open_ex(&z), -1);
    EXPECT_EQ(z.instance, nullptr);
}

// The bound is n + n/255 + 16 in whole numbers: 255 + 1 + 16 = 272. 0x7E000000 is LZ4's largest
// input; one byte more gives 0, which means no valid bound.
TEST(ZcompBound, Table) {
    const struct {
        uint64_t n;
        uint32_t bound;
    } cases[] = {{0, 16}, {255, 272}, {0x7E000000u, 2122219150u}, {0x7E000001u, 0}};
    for (const auto &c : cases) EXPECT_EQ(zcomp_bound(c.n), c.bound) << c.n;
}

TEST(ZcompScratch, ReuseReplaceAndPageSize) {
    zcomp z = {};
    auto *a = static_cast<uint8_t *>(zcomp_alloc_align_pagesize(&z, 8192));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((uintptr_t)a % (uintptr_t)pl_page_size, 0u);
    a[0] = 0x55;
    auto *b = static_cast<uint8_t *>(zcomp_alloc_align_pagesize(&z, 100));
    EXPECT_EQ(b, a);  // reused
    // The 0x55 written through a is gone: a reused buffer does not hand old content on.
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(z.scratch_size, 8192u);
    // 24576 bytes exceed the 8192 held, so the buffer is replaced; a and b are not used from here
    // on.
    auto *c = static_cast<uint8_t *>(zcomp_alloc_align_pagesize(&z, 3 * 8192));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(z.scratch, c);
    EXPECT_EQ(z.scratch_size, 3u * 8192u);
    EXPECT_EQ((uintptr_t)c % (uintptr_t)pl_page_size, 0u);
    memset(c, 1, 3 * 8192);  // the whole size is usable (ASan checks)

    const int saved = pl_page_size;
    // The 10 bytes would fit the scratch already held, so a null result shows that the alignment
    // is checked before reuse. The checks below are EXPECTs, which do not return, so the global
    // page size is restored.
    pl_page_size = 1;
    {
        log_capture cap;
        EXPECT_EQ(zcomp_alloc_align_pagesize(&z, 10), nullptr);
        EXPECT_NE(log_capture::join(cap.take()).find("align must >=2"), std::string::npos);
    }
    pl_page_size = saved;
    zcomp_close(&z);
    EXPECT_EQ(z.scratch, nullptr);
    EXPECT_EQ(z.scratch_size, 0u);
}

// The fixed seed gives the same bytes on each run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)g();
    return v;
}

// Random, all-zero and text-like blocks round-trip through lz4; garbage
// does not unpack; unpack_scratch demands the exact length.
TEST(ZcompLz4, RoundTripsAndGarbage) {
    zcomp z = {};
    snprintf(z.name, sizeof(z.name), "lz4");
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    std::vector<uint8_t> text(300000);
    // The phrase has 20 characters, so i % 20 never picks the terminating zero.
    for (size_t i = 0; i < text.size(); ++i) text[i] = "the quick brown fox "[i % 20];
    const std::vector<std::vector<uint8_t>> inputs = {random_bytes(1, 1), random_bytes(5, 2),
                                                      random_bytes(1 << 20, 3), std::vector<uint8_t>(2 << 20, 0),
                                                      text};
    for (const auto &in : inputs) {
        // Random data grows when packed, so the output needs the bound: 1048576 bytes get room for
        // 1052704.
        std::vector<uint8_t> packed(zcomp_bound(in.size())), out(in.size());
        int n = sdcomp_pack(&z, in.data(), (int)in.size(), packed.data(), (int)packed.size());
        ASSERT_GT(n, 0);
        EXPECT_EQ(sdcomp_unpack(&z, packed.data(), n, out.data(), (int)out.size()), (int)in.size());
        EXPECT_EQ(out, in);
        void *scratch = nullptr;
        EXPECT_EQ(zcomp_unpack_scratch(&z, packed.data(), n, &scratch, (uint32_t)in.size()), 0);
        EXPECT_EQ(memcmp(scratch, in.data(), in.size()), 0);
        EXPECT_EQ(zcomp_unpack_scratch(&z, packed.data(), n, &scratch, (uint32_t)in.size() + 1), -1);
    }
    // random input does not fit in its own length
    auto rnd = random_bytes(4096, 9);
    std::vector<uint8_t> small(4096);
    // Here a block that does not fit gives 0, where the copying codec gives -1; a caller has to
    // take both as failure.
    EXPECT_EQ(sdcomp_pack(&z, rnd.data(), 4096, small.data(), 4096), 0);
    // In an LZ4 length, each 0xFF byte asks for another one, so the first length runs off the end
    // of the 64 bytes.
    std::vector<uint8_t> garbage(64, 0xFF), out(4096);
    EXPECT_LT(sdcomp_unpack(&z, garbage.data(), 64, out.data(), 4096), 0);
    zcomp_close(&z);
}

// The process id in the path keeps parallel runs apart; the caller unlinks the file.
std::string write_tmp(const std::string &name, const void *data, size_t n) {
    std::string path = std::string("/tmp/zv_pack_") + std::to_string(getpid()) + "_" + name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data, 1, n, f);
    fclose(f);
    return path;
}

// The real decoder: the packed blocks, wrapped into one LZ4 frame, decode
// with "lz4 -d" to the input.
TEST(ZcompLz4, LzCommandDecodesPackedBlocks) {
    if (system("lz4 -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lz4 command";
    zcomp z = {};
    z.id = 1;
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    std::vector<uint8_t> all;
    std::string args;
    const std::vector<std::vector<uint8_t>> blocks = {random_bytes(2 << 20, 5), std::vector<uint8_t>(2 << 20, 0),
                                                      random_bytes(12345, 6)};
    std::vector<std::string> files;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto &b = blocks[i];
        std::vector<uint8_t> packed(zcomp_bound(b.size()));
        int n = sdcomp_pack(&z, b.data(), (int)b.size(), packed.data(), (int)packed.size());
        ASSERT_GT(n, 0);
        files.push_back(write_tmp("blk" + std::to_string(i), packed.data(), (size_t)n));
        // Files, arguments and the expected bytes grow in the same order, so the decoded stream
        // can be compared as a whole.
        args += " '" + files.back() + "'";
        all.insert(all.end(), b.begin(), b.end());
    }
    std::string want = write_tmp("want", all.data(), all.size());
    std::string got = want + ".got";
    const char *py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // The shell reports the status of lz4, then of cmp; a failure of the script shows only through
    // the output it feeds them.
    std::string cmd = std::string(py) + " " ZV_SUPPORT_DIR "/zvz_layout.py frame" + args + " | lz4 -d -c > '" + got +
                      "' && cmp -s '" + got + "' '" + want + "'";
    // Not an ASSERT, so the files are removed after a mismatch too.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    for (const auto &f : files) unlink(f.c_str());
    unlink(want.c_str());
    unlink(got.c_str());
    zcomp_close(&z);
}

}  // namespace
