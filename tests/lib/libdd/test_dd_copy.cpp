// Copy runs of the engine between files behind the fake block driver:
// offsets, counts, conversions, remainders, finishing and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libdd/libdd.h"
#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "support/fake_bdrv.h"
#include "support/test_files.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    return test_files::pattern_bytes(n, seed, test_files::form::xorshift);
}

void put_file(const std::string &path, const std::vector<uint8_t> &data)
{
    ASSERT_TRUE(test_files::write_file(path, data)) << path;
}

struct run_result {
    int status = -1;  // dd_work's 1, or the worker's result negated
    int64_t full_in = 0, part_in = 0, full_out = 0, part_out = 0;
    int64_t done = 0, need = 0, count = 0;
    uint8_t md5[PL_MD5_LEN] = {};
    uint8_t sha1[PL_SHA1_LEN] = {};
    std::string err;
};

struct opts {
    int ibs = 0, obs = 0;
    int64_t count = -1, seek = 0, skip = 0;
    uint32_t flags = 0;
};

class DdCopy : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dd_lib_init();
        fake_bdrv_register();
    }
    void SetUp() override
    {
        dir_ = test_files::temp_dir::make("dd_copy.");
        ASSERT_FALSE(dir_.empty());
        fake_bdrv_stats_reset();
    }
    void TearDown() override
    {
        ASSERT_TRUE(test_files::temp_dir::remove_tree(dir_));
    }
    std::string file(const char *name) const { return dir_ + "/" + name; }
    std::string fake(const char *name, const char *query = nullptr) const
    {
        std::string p = "fake://" + file(name);
        if (query != nullptr)
            p += std::string("?") + query;
        return p;
    }

    // Runs one copy with status none (the report is not the subject here).
    run_result run(const std::string &in, const std::string &out, const opts &o, bool stop_first = false)
    {
        dd_opt opt;
        dd_opt_init(&opt);
        std::string i = in, u = out;
        opt.in_path = i.data();
        opt.out_path = u.data();
        if (o.ibs != 0)
            opt.ibs = o.ibs;
        if (o.obs != 0)
            opt.obs = o.obs;
        if (o.count >= 0) {
            opt.count = o.count;
            opt.flags |= DD_F_COUNT;
        }
        opt.seek = o.seek;
        opt.skip = o.skip;
        opt.flags |= o.flags | DD_STATUS_NONE;
        run_result res;
        testing::internal::CaptureStderr();
        dd_ctx *ctx = dd_new();
        if (stop_first)
            dd_stop(ctx);
        res.status = dd_work(ctx, &opt);
        if (res.status == 0) {
            res.status = dd_wait_stop(ctx);
            res.full_in = ctx->full_in;
            res.part_in = ctx->part_in;
            res.full_out = ctx->full_out;
            res.part_out = ctx->part_out;
            res.done = ctx->done_bytes;
            res.need = ctx->need_bytes;
            res.count = ctx->count;
            pl_md5_ctx m = ctx->md5;
            pl_sha1_ctx s = ctx->sha1;
            pl_md5_final(&m, res.md5);
            pl_sha1_final(&s, res.sha1);
        }
        dd_close(ctx);
        res.err = testing::internal::GetCapturedStderr();
        return res;
    }

    std::string dir_;
};

}  // namespace

// Records in and out and the bytes of plain copies (the counts GNU dd
// prints for the same operands).
TEST_F(DdCopy, RecordsAndBytes)
{
    struct row {
        size_t size;
        int ibs, obs;
        int64_t fi, pi, fo, po;
    };
    const row rows[] = {
        {0, 0, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 1, 0, 1},
        {511, 512, 512, 0, 1, 0, 1},
        {512, 512, 512, 1, 0, 1, 0},
        {2097152 - 1, 0, 0, 0, 1, 0, 1},
        {2097152 + 1, 0, 0, 1, 1, 1, 1},
        {2097152 + 1, 1048576, 1048576, 2, 1, 2, 1},
        {1048576 + 10000, 1048576, 4096, 1, 1, 258, 1},
        {10000, 4096, 1000, 2, 1, 10, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.size << " " << r.ibs << "/" << r.obs);
        const auto data = pattern(r.size, static_cast<uint32_t>(r.size));
        put_file(file("in"), data);
        unlink(file("out").c_str());
        fake_bdrv_stats_reset();
        opts o;
        o.ibs = r.ibs;
        o.obs = r.obs;
        const run_result res = run(fake("in"), fake("out"), o);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.full_in, r.fi);
        EXPECT_EQ(res.part_in, r.pi);
        EXPECT_EQ(res.full_out, r.fo);
        EXPECT_EQ(res.part_out, r.po);
        EXPECT_EQ(res.done, static_cast<int64_t>(r.size));
        EXPECT_TRUE(test_files::read_bytes(file("out")) == data);
        // the whole input was written: the output is finished, also with
        // a tail left in the separate write buffer
        // an empty input has no known size: nothing to finish
        EXPECT_EQ(fake_bdrv_stats().finishes, r.size != 0 ? 1 : 0);
    }
}

// skip, seek, count and their byte forms.
TEST_F(DdCopy, Offsets)
{
    const auto data = pattern(100000, 7);
    const auto old = pattern(1048576, 8);
    struct row {
        const char *name;
        opts o;
        bool existing;         // the output holds `old` before the run
        size_t src, dst, len;  // the copied range
        size_t out_size;
        bool old_tail;         // bytes of `old` after the copied range are kept
        bool zero_head;        // the bytes before dst are zeros
    };
    const row rows[] = {
        {"skip_count", {4096, 4096, 10, 0, 3, 0}, false, 12288, 0, 40960, 40960, false, false},
        {"seek_new", {4096, 4096, -1, 3, 0, 0}, false, 0, 12288, 100000, 112288, false, true},
        {"skip_bytes", {4096, 4096, -1, 0, 1000, DD_IFLAG_SKIP_BYTES}, false, 1000, 0, 99000, 99000, false, false},
        {"seek_bytes", {4096, 4096, -1, 1000, 0, DD_OFLAG_SEEK_BYTES}, false, 0, 1000, 100000, 101000, false,
         true},
        {"notrunc_seek", {512, 512, -1, 5, 0, DD_CONV_NOTRUNC}, true, 0, 2560, 100000, 1048576, true, false},
        {"count0_notrunc", {512, 512, 0, 0, 0, DD_CONV_NOTRUNC}, true, 0, 0, 0, 1048576, true, false},
        // without notrunc the output is truncated at open and set to the
        // seek, so the bytes before the seek are zeros
        {"seek_truncates", {512, 512, -1, 5, 0, 0}, true, 0, 2560, 100000, 102560, false, true},
        // off_blocks: offset= counts in blocks again
        {"off_blocks", {4096, 4096, -1, 2, 2, DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES | DD_CONV_OFF_BLOCKS},
         false, 8192, 8192, 91808, 100000, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        put_file(file("in"), data);
        unlink(file("out").c_str());
        if (r.existing)
            put_file(file("out"), old);
        const run_result res = run(fake("in"), fake("out"), r.o);
        ASSERT_EQ(res.status, 0) << res.err;
        const auto out = test_files::read_bytes(file("out"));
        ASSERT_EQ(out.size(), r.out_size);
        EXPECT_TRUE(std::equal(data.begin() + r.src, data.begin() + r.src + r.len, out.begin() + r.dst));
        if (r.old_tail) {
            EXPECT_TRUE(std::equal(old.begin() + r.dst + r.len, old.end(), out.begin() + r.dst + r.len));
        }
        if (r.zero_head) {
            EXPECT_EQ(std::count(out.begin(), out.begin() + r.dst, 0), static_cast<long>(r.dst));
        } else if (r.existing) {
            EXPECT_TRUE(std::equal(old.begin(), old.begin() + r.dst, out.begin()));
        }
    }
}

// An output whose contents are kept is opened without truncation (and
// with the keep flag); the finish is still sent.
TEST_F(DdCopy, OpenFlags)
{
    put_file(file("in"), pattern(1000, 1));
    struct row {
        uint32_t flags;
        uint32_t want, not_want;
    };
    const row rows[] = {
        {0, BD_O_RDWR | BD_O_CREATE | BD_O_TRUNC | BD_O_IMAGE, BD_O_APPEND},
        {DD_CONV_NOTRUNC, BD_O_RDWR | BD_O_CREATE | BD_O_APPEND, BD_O_TRUNC},
        {DD_CONV_NOTRUNC | DD_OFLAG_DIRECT, BD_O_APPEND | BD_O_DIRECT, BD_O_TRUNC},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        fake_bdrv_stats_reset();
        opts o;
        o.flags = r.flags;
        const run_result res = run(fake("in"), fake("out"), o);
        ASSERT_EQ(res.status, 0) << res.err;
        const uint32_t got = fake_bdrv_stats().last_oflag;  // the output opens last
        EXPECT_EQ(got & r.want, r.want) << std::hex << got;
        EXPECT_EQ(got & r.not_want, 0u) << std::hex << got;
        EXPECT_EQ(fake_bdrv_stats().finishes, 1);
    }
}

// The output path of a copy carries the input's size and sector size and
// the writing program.
TEST_F(DdCopy, OutputKeys)
{
    put_file(file("in"), pattern(3000, 2));
    const run_result res = run(fake("in", "sector=4096"), fake("out"), opts{});
    ASSERT_EQ(res.status, 0) << res.err;
    const char *p = fake_bdrv_stats().last_path;
    EXPECT_EQ(url_get_query_int64(p, "fsize", -1), 3000) << p;
    EXPECT_EQ(url_get_query_int(p, "sector_size", -1), 4096) << p;
    EXPECT_TRUE(url_has_query(p, "acquiry_soft_ver")) << p;
}

// "fsize" is the length the run leaves in the output: the seek offset plus
// the window of the input it copies (a short last block padded by
// conv=sync); a resume plans the length of the run it continues.
TEST_F(DdCopy, OutputKeyFsizeIsTheFinalLength)
{
    put_file(file("in"), pattern(3000, 2));
    struct row {
        const char *name;
        opts o;
        int64_t old_out;  // -1: no output before
        int64_t want;
    };
    const row rows[] = {
        {"count", {1000, 1000, 2, 0, 0, 0}, -1, 2000},
        {"count past the end", {1000, 1000, 9, 0, 0, 0}, -1, 3000},
        {"no blocks", {1000, 1000, 0, 0, 0, 0}, -1, 0},
        {"skip", {1000, 1000, -1, 0, 1, 0}, -1, 2000},
        {"skip bytes", {1000, 1000, -1, 0, 100, DD_IFLAG_SKIP_BYTES}, -1, 2900},
        {"seek in obs blocks", {1000, 500, 1, 3, 1, 0}, -1, 2500},
        {"seek bytes", {1000, 1000, -1, 7, 0, DD_OFLAG_SEEK_BYTES}, -1, 3007},
        {"sync pads the last block", {1024, 1024, -1, 0, 0, DD_CONV_SYNC}, -1, 3072},
        {"resume", {1000, 1000, -1, 0, 0, DD_CONV_RESUME}, 1000, 3000},
        {"resume of a window", {1000, 1000, 2, 0, 1, DD_CONV_RESUME}, 1000, 2000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        unlink(file("out").c_str());
        if (r.old_out >= 0)
            put_file(file("out"), pattern(static_cast<size_t>(r.old_out), 2));
        fake_bdrv_stats_reset();
        const run_result res = run(fake("in"), fake("out"), r.o);
        ASSERT_EQ(res.status, 0) << res.err;
        const char *p = fake_bdrv_stats().last_path;
        EXPECT_EQ(url_get_query_int64(p, "fsize", -1), r.want) << p;
    }
}

// conv=sync pads the last block; the extra bytes are no failure and the
// output is not finished (it would be cut back to the expected length).
TEST_F(DdCopy, SyncPadding)
{
    const auto data = pattern(10000, 3);
    put_file(file("in"), data);
    opts o;
    o.ibs = o.obs = 4096;
    o.flags = DD_CONV_SYNC;
    const run_result res = run(fake("in"), fake("out"), o);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.full_in, 2);
    EXPECT_EQ(res.part_in, 1);
    EXPECT_EQ(res.full_out, 3);
    EXPECT_EQ(res.part_out, 0);
    EXPECT_EQ(res.done, 12288);
    EXPECT_EQ(res.need, 10000);
    EXPECT_EQ(fake_bdrv_stats().finishes, 0);
    auto out = test_files::read_bytes(file("out"));
    ASSERT_EQ(out.size(), 12288u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_EQ(std::count(out.begin() + 10000, out.end(), 0), 2288);
}

// Resume continues where the output ends; a complete output has nothing
// left to copy.
TEST_F(DdCopy, Resume)
{
    const auto data = pattern(3 * 1048576 + 123, 4);
    put_file(file("in"), data);
    put_file(file("out"), std::vector<uint8_t>(data.begin(), data.begin() + 1048576));
    opts o;
    o.flags = DD_CONV_RESUME;
    run_result res = run(fake("in"), fake("out"), o);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(test_files::read_bytes(file("out")) == data);
    EXPECT_EQ(res.done, static_cast<int64_t>(data.size()) - 1048576);
    EXPECT_EQ(fake_bdrv_stats().last_oflag & BD_O_TRUNC, 0u);

    res = run(fake("in"), fake("out"), o);
    EXPECT_EQ(res.status, 7);
    EXPECT_NE(res.err.find("error: no data to copy"), std::string::npos) << res.err;
    EXPECT_TRUE(test_files::read_bytes(file("out")) == data);
}

// Failures and their results (the exit status is the result negated).
TEST_F(DdCopy, Failures)
{
    const auto data = pattern(300000, 5);
    put_file(file("in"), data);
    struct row {
        const char *name;
        std::string in, out;
        opts o;
        int status;
        const char *text;
    };
    const std::vector<row> rows = {
        {"write_error", fake("in"), fake("out", "fail_write=1"), {4096, 4096}, 4, "eno=-5 error: fake write failed"},
        {"read_error", fake("in", "fail_read=1"), fake("out"), {4096, 4096}, 3,
         "offset=0 bs=4096 errno=-5 error: fake read failed"},
        {"missing_input", fake("nothing"), fake("out"), {}, 1, "open ["},
        {"open_failure", fake("in", "open_fail=1"), fake("out"), {}, 2, "error: fake open failed"},
        // an end that does not open ends the same on either side
        {"out_open_failure", fake("in"), fake("out", "open_fail=1"), {}, 2, "error: fake open failed"},
        {"skip_beyond", fake("in"), fake("out"), {4096, 4096, -1, 0, 100}, 7,
         "error: offset is larger than file size"},
        {"info_failure", fake("in", "fail_raw=1"), fake("out"), {}, 2, "error: fake raw info failed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        unlink(file("out").c_str());
        const run_result res = run(r.in, r.out, r.o);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_NE(res.err.find(r.text), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("\033[01;31m"), std::string::npos) << res.err;
    }
    // A device that takes a short piece at a time is given the rest in
    // further writes, as a short write() is: the copy is complete.
    unlink(file("out").c_str());
    const run_result res = run(fake("in"), fake("out", "short_write=1000"), {4096, 4096});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(test_files::read_bytes(file("out")) == data);
}

// A skip exactly at the end of the input copies nothing and succeeds.
TEST_F(DdCopy, SkipToEnd)
{
    put_file(file("in"), pattern(8192, 6));
    const run_result res = run(fake("in"), fake("out"), {4096, 4096, -1, 0, 2});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.done, 0);
    EXPECT_EQ(test_files::read_bytes(file("out")).size(), 0u);
}

// A count larger than the input stops at its end; that is success.
TEST_F(DdCopy, CountBeyondInput)
{
    put_file(file("in"), pattern(5000, 9));
    run_result res = run(fake("in"), fake("out"), {1000, 1000, 50});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.count, 5);
    EXPECT_EQ(res.need, 5000);
}

// A fixed-size output smaller than the input is filled to its end; the run
// fails with a write error and says how much was not copied.
TEST_F(DdCopy, FixedOutputSmallerThanInput)
{
    const auto data = pattern(2 * 1048576, 10);
    put_file(file("in"), data);
    put_file(file("out"), std::vector<uint8_t>(1048576 + 1000, 0xee));
    opts o;
    o.ibs = o.obs = 65536;
    o.flags = DD_CONV_NOTRUNC;  // the stand-in device is a file
    const run_result res = run(fake("in"), fake("out", "raw=5"), o);
    EXPECT_EQ(res.status, 4) << res.err;
    EXPECT_EQ(res.done, 1048576 + 1000);
    const auto out = test_files::read_bytes(file("out"));
    ASSERT_EQ(out.size(), 1048576u + 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    EXPECT_NE(res.err.find("is smaller than the input, 1047576 bytes not copied"), std::string::npos) << res.err;

    // a larger fixed output takes the input's length and succeeds
    put_file(file("out"), std::vector<uint8_t>(3 * 1048576, 0xee));
    const run_result ok = run(fake("in"), fake("out", "raw=5"), o);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.done, 2 * 1048576);
}

// status md5 and sha1 digest the written bytes, sync padding included.
TEST_F(DdCopy, Digests)
{
    const auto data = pattern(10000, 11);
    put_file(file("in"), data);
    opts o;
    o.ibs = o.obs = 4096;
    o.flags = DD_STATUS_MD5 | DD_STATUS_SHA1 | DD_CONV_SYNC;
    const run_result res = run(fake("in"), fake("out"), o);
    ASSERT_EQ(res.status, 0) << res.err;
    const auto out = test_files::read_bytes(file("out"));
    uint8_t md5[PL_MD5_LEN], sha1[PL_SHA1_LEN];
    pl_md5(out.data(), out.size(), md5);
    pl_sha1(out.data(), out.size(), sha1);
    EXPECT_EQ(memcmp(md5, res.md5, sizeof(md5)), 0);
    EXPECT_EQ(memcmp(sha1, res.sha1, sizeof(sha1)), 0);
}

// conv=fsync flushes after every write.
TEST_F(DdCopy, Fsync)
{
    put_file(file("in"), pattern(10000, 12));
    const run_result res = run(fake("in"), fake("out"), {4096, 4096, -1, 0, 0, DD_CONV_FSYNC});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(fake_bdrv_stats().syncs, 3);
}

// A stop before the first block ends the run with -8 (exit 8).
TEST_F(DdCopy, StoppedBeforeFirstBlock)
{
    put_file(file("in"), pattern(10000, 13));
    const run_result res = run(fake("in"), fake("out"), opts{}, true);
    EXPECT_EQ(res.status, 8) << res.err;
    EXPECT_EQ(res.done, 0);
}

// Paths in messages never show a password or a secret query value.
TEST_F(DdCopy, SecretsMasked)
{
    put_file(file("in"), pattern(100, 14));
    const std::string in = fake("in", "password=sec2&open_fail=1");
    const std::string out = fake("out", "key=00112233");
    dd_opt opt;
    dd_opt_init(&opt);
    std::string i = in, u = out;
    opt.in_path = i.data();
    opt.out_path = u.data();
    testing::internal::CaptureStderr();
    dd_ctx *ctx = dd_new();
    ASSERT_EQ(dd_work(ctx, &opt), 0);
    EXPECT_EQ(dd_wait_stop(ctx), 2);
    dd_close(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("in_file=["), std::string::npos) << err;
    EXPECT_NE(err.find("open ["), std::string::npos) << err;
    EXPECT_EQ(err.find("sec2"), std::string::npos) << err;
    EXPECT_EQ(err.find("00112233"), std::string::npos) << err;
}

// An approval hook sees the output before anything is written; a refusal
// ends the run with -9.
TEST_F(DdCopy, ApprovalHooks)
{
    put_file(file("in"), pattern(5000, 15));
    put_file(file("out"), pattern(4096, 16));
    struct seen {
        std::string text;
        int64_t in_size = -1, out_size = -1;
        int answer = 0;
    };
    for (int answer : {0, 1}) {
        SCOPED_TRACE(answer);
        for (bool rec : {false, true}) {
            seen s;
            s.answer = answer;
            dd_opt opt;
            dd_opt_init(&opt);
            std::string i = fake("in"), u = fake("out");
            opt.in_path = i.data();
            opt.out_path = u.data();
            opt.flags |= DD_STATUS_NONE | DD_CONV_NOTRUNC;
            testing::internal::CaptureStderr();
            dd_ctx *ctx = dd_new();
            ctx->approve_arg = &s;
            if (rec) {
                ctx->approve_rec = [](void *arg, const dd_approve_info *r) {
                    auto *p = static_cast<seen *>(arg);
                    p->in_size = r->in_size;
                    p->out_size = r->out_size;
                    return p->answer;
                };
            } else {
                ctx->approve_text = [](void *arg, const char *text) {
                    auto *p = static_cast<seen *>(arg);
                    p->text = text;
                    return p->answer;
                };
            }
            ASSERT_EQ(dd_work(ctx, &opt), 0);
            EXPECT_EQ(dd_wait_stop(ctx), answer != 0 ? 9 : 0);
            dd_close(ctx);
            testing::internal::GetCapturedStderr();
            if (rec) {
                EXPECT_EQ(s.in_size, 5000);
                EXPECT_EQ(s.out_size, 4096);
            } else {
                EXPECT_EQ(s.text, u + " [fake model] [4.0K]");
            }
            EXPECT_EQ(test_files::read_bytes(file("out")).size(), answer != 0 ? 4096u : 5000u);
            put_file(file("out"), pattern(4096, 16));
        }
    }
}

// dd_close during a run stops the worker and releases everything.  In a
// copy through a cipher whose writer is in a slow write, the worker waits
// for that write and is cancelled after dd_close's second: the write in
// flight ends before the ends it uses are closed, and its block is in the
// output (the sanitizer sees any use of a closed end).
TEST_F(DdCopy, CloseWhileRunning)
{
    const std::string key(64, '7');
    struct Case {
        const char *name;
        const char *in_query;
        std::string out_query;
        int bs;
        bool in_slow_write;  // closed once the first write is under way
        size_t out_min, out_max;
    };
    const Case cases[] = {
        {"short reads", "short_read=512", "", 512, false, 0, 4 * 1048576 - 1},
        {"slow cipher write", nullptr, "slow_write=1500&alg=aes&key=" + key, 1048576, true, 1048576, 1048576},
    };
    put_file(file("in"), pattern(4 * 1048576, 17));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dd_opt opt;
        dd_opt_init(&opt);
        std::string i = fake("in", c.in_query), u = fake("out", c.out_query.empty() ? nullptr : c.out_query.c_str());
        opt.in_path = i.data();
        opt.out_path = u.data();
        opt.ibs = opt.obs = c.bs;
        opt.flags |= DD_STATUS_NONE;
        testing::internal::CaptureStderr();
        const int slow = fake_bdrv_slow_writes().load();
        dd_ctx *ctx = dd_new();
        ASSERT_EQ(dd_work(ctx, &opt), 0);
        EXPECT_EQ(dd_is_running(ctx), 1);
        for (int i = 0; c.in_slow_write && fake_bdrv_slow_writes().load() == slow && i < 6000; i++)
            usleep(10000);
        dd_close(ctx);
        const std::string err = testing::internal::GetCapturedStderr();
        const size_t size = test_files::read_bytes(file("out")).size();
        EXPECT_GE(size, c.out_min) << err;
        EXPECT_LE(size, c.out_max) << err;
    }
}
