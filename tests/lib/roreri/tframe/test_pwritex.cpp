/*
 * Exercises the filling of a byte range with a fixed or random pattern, first against an in-memory
 * target and then against a real file. For the in-memory tests a writer binds its target to a
 * pwritex_ctx, so that writes pass through a callback that logs offset and length and stores the
 * bytes. The tests then compare return values, the log and the stored data. The callbacks are in
 * place before pwritex_init, which has to succeed before pwritex_exec writes.
 */
#include "roreri/tframe/pwritex.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"

namespace {

// A target that records every write; it may cut one write short or fail.
struct target {
    std::vector<uint8_t> data;
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    // Zero-based index of the write to cut; the default is never reached.
    uint32_t short_at_call = UINT32_MAX;
    bool fail = false;
};

int32_t tgt_write(void *user, const void *buf, uint32_t len, uint64_t off) {
    auto *t = static_cast<target *>(user);
    if (t->fail) return -1;
    if (t->writes.size() == t->short_at_call) len /= 2;
    t->writes.emplace_back(off, len);
    // Growing to the end of the write zero-fills a gap, so a first write at 4096 leaves 4096 zero
    // bytes that the pattern check has to skip.
    if (t->data.size() < off + len) t->data.resize(off + len);
    memcpy(t->data.data() + off, buf, len);
    return int32_t(len);
}

int tgt_error(void *, pl_err *errp) {
    ERRP_SET(errp, -5, "target failed");
    return 0;
}

struct writer {
    target t;
    pl_err err{};
    pwritex_ctx ctx{};
    writer() {
        ctx.pwrite = tgt_write;
        ctx.vperror = tgt_error;
        ctx.errp = &err;
    }
    ~writer() { pwritex_exit(&ctx); }
};

TEST(Pwritex, FillBlocksShortWritesAndRefusals) {
    const uint32_t mib = 1 << 20;
    // With 1 MiB blocks, 2.5 MiB takes writes of 1, 1 and 0.5 MiB.
    struct { int32_t pattern; uint32_t len; uint32_t short_at; int64_t ret; size_t nwrites; } cases[] = {
        {0x00, 5 * mib / 2, UINT32_MAX, 5 * mib / 2, 3},
        {0xff, 3 * mib, 1, mib + mib / 2, 2},  // the second write comes back short: the range ends there
        {0x41, 0, UINT32_MAX, 0, 0},
    };
    for (auto &c : cases) {
        writer w;
        ASSERT_EQ(pwritex_init(&w.ctx, &w.t, c.pattern, mib), 0);
        w.t.short_at_call = c.short_at;
        EXPECT_EQ(pwritex_exec(&w.ctx, c.len, 4096), c.ret);
        ASSERT_EQ(w.t.writes.size(), c.nwrites);
        uint64_t at = 4096;
        for (auto &[off, n] : w.t.writes) {
            EXPECT_EQ(off, at);
            at += n;
        }
        for (uint64_t i = 4096; i < w.t.data.size(); i++) ASSERT_EQ(w.t.data[i], uint8_t(c.pattern)) << i;
    }
    writer w;
    // 257 is one past the random pattern 256 and is refused; the same context can be initialised
    // again afterwards.
    EXPECT_EQ(pwritex_init(&w.ctx, &w.t, 257, 4096), -1);
    EXPECT_EQ(w.err.code, -2);
    EXPECT_EQ(pwritex_exec(&w.ctx, 100, 0), -1);  // never writes an unfilled buffer
    EXPECT_TRUE(w.t.writes.empty());
    ASSERT_EQ(pwritex_init(&w.ctx, &w.t, 1, 4096), 0);
    w.t.fail = true;
    EXPECT_EQ(pwritex_exec(&w.ctx, 100, 0), -1);
    EXPECT_STREQ(w.err.msg, "target failed");
}

TEST(Pwritex, RandomPatternDiffersPerBlockAndCall) {
    writer w;
    ASSERT_EQ(pwritex_init(&w.ctx, &w.t, 256, 4096), 0);
    ASSERT_EQ(pwritex_exec(&w.ctx, 3 * 4096, 0), 3 * 4096);
    std::vector<uint8_t> first = w.t.data;
    EXPECT_NE(memcmp(first.data(), first.data() + 4096, 4096), 0);
    EXPECT_NE(memcmp(first.data() + 4096, first.data() + 8192, 4096), 0);
    // The same range again, so the stored size is unchanged and only new random bytes can make the
    // vectors differ.
    ASSERT_EQ(pwritex_exec(&w.ctx, 3 * 4096, 0), 3 * 4096);
    EXPECT_NE(first, w.t.data);
}

TEST(Pwritex, DefaultWriteAndOnce) {
    std::string path = ::testing::TempDir() + "pwritex.bin";
    os_file_ctx *f = os_file_open(path.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
    ASSERT_NE(f, nullptr);
    pl_err err{};
    pwritex_ctx ctx{};
    ctx.errp = &err;
    // No pwrite callback is set here, so the context writes to the os_file handle itself. The 2500
    // bytes from offset 10 end at 2510, where the first pwritex_once begins.
    ASSERT_EQ(pwritex_init(&ctx, f, 0x5a, 1000), 0);
    EXPECT_EQ(pwritex_exec(&ctx, 2500, 10), 2500);
    pwritex_exit(&ctx);

    pwritex_once_state st{};
    st.errp = &err;
    EXPECT_EQ(pwritex_once(&st, f, 0x11, 16, 2510), 16);
    EXPECT_EQ(pwritex_once(&st, f, 0x22, 8, 2526), 8);  // refilled for the new pattern
    os_free(st.buf);
    EXPECT_EQ(os_file_size(f), 2534);
    std::vector<uint8_t> got(2534);
    ASSERT_EQ(os_file_pread(f, got.data(), 2534, 0), 2534);
    os_file_close(f);
    remove(path.c_str());
    for (size_t i = 0; i < got.size(); i++) {
        uint8_t want = i < 10 ? 0 : i < 2510 ? 0x5a : i < 2526 ? 0x11 : 0x22;
        ASSERT_EQ(got[i], want) << i;
    }
}

}  // namespace
