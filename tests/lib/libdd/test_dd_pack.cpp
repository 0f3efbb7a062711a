// The pack-transport decision of a copy (dd_pack_mode) between the fake
// container drivers, and copies that move packed blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libcrypt/crypt_bs2.h"
#include "libdd/libdd.h"
#include "roreri/env/os_malloc.h"
#include "support/fake_pack_bdrv.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace {

const char *kKey = "&alg=aes&key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// both ends agree on codec 1: the input's blocks are 64 KiB, the output is a
// new container that takes its set-up from the copy
const char *kIn = "fakezvz://%s?codec=1&blen=65536%s";
const char *kOut = "fakezvz://%s?settable=1&codec=1%s";

class DdPack : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dd_lib_init();
        fake_pack_register();
    }
    void SetUp() override
    {
        dir_ = test_files::temp_dir::make("dd_pack.");
        ASSERT_FALSE(dir_.empty());
        fake_pack_log_reset();
        data_.resize(300000);
        for (size_t i = 0; i < data_.size(); i++)
            data_[i] = static_cast<uint8_t>(i * 7 + i / 251);
        ASSERT_TRUE(test_files::write_file(file("in"), data_));
    }
    void TearDown() override
    {
        ASSERT_TRUE(test_files::temp_dir::remove_tree(dir_));
    }
    std::string file(const char *name) const { return dir_ + "/" + name; }
    std::string path(const char *fmt, const char *name, const char *extra) const
    {
        char buf[1024];
        snprintf(buf, sizeof(buf), fmt, file(name).c_str(), extra);
        return buf;
    }
    std::vector<uint8_t> read_out() const { return test_files::read_bytes(file("out")); }

    // A context as dd_init leaves it before the decision: both ends open,
    // separate read and write buffers.
    dd_ctx *prepared(const std::string &in, const std::string &out)
    {
        dd_ctx *ctx = dd_new();
        pl_err err = {};
        ctx->in_dev = bd_open2s(in.c_str(), BD_O_RDONLY, nullptr, &err);
        EXPECT_NE(ctx->in_dev, nullptr) << err.msg;
        ctx->out_dev = bd_open2s(out.c_str(), BD_O_RDWR | BD_O_CREATE, nullptr, &err);
        EXPECT_NE(ctx->out_dev, nullptr) << err.msg;
        ctx->mode = DD_MODE_COPY;
        ctx->in_sector = 512;
        ctx->ibs = ctx->ibs_orig = 4096;
        ctx->obs = 8192;
        ctx->rbuf = static_cast<uint8_t *>(os_malloc_align(ctx->ibs, 4096));
        ctx->wbuf = static_cast<uint8_t *>(os_malloc_align(ctx->obs, 4096));
        ctx->flags.fetch_or(DD_F_SEP_WBUF);
        return ctx;
    }

    std::string dir_;
    std::vector<uint8_t> data_;
};

}  // namespace

// The decision for each reason to keep packed transfer off; in every case
// the new container output still receives its codec, sector size and block
// length.  Whole records of 64 KiB move in pack transport, so the window of
// skip, seek and count (in blocks of 4096) must lie on them or end with
// the input, and nothing may change the bytes of a record on its way.
TEST_F(DdPack, DecisionTable)
{
    struct row {
        const char *name;
        const char *in_extra;
        const char *out_extra;
        bool disable;
        bool engine_cipher;
        uint32_t flags;
        int64_t in_off;
        int64_t out_off;
        int64_t count;  // -1: not given
        uint32_t on;
    };
    const row rows[] = {
        {"plain", "", "", false, false, 0, 0, 0, -1, 1},
        {"disable_pack_transport", "", "", true, false, 0, 0, 0, -1, 0},
        {"engine cipher", "", "", false, true, 0, 0, 0, -1, 0},
        {"alg on the input", kKey, "", false, false, 0, 0, 0, -1, 0},
        {"alg on the output", "", kKey, false, false, 0, 0, 0, -1, 0},
        {"status md5", "", "", false, false, DD_STATUS_MD5, 0, 0, -1, 0},
        {"status sha1", "", "", false, false, DD_STATUS_SHA1, 0, 0, -1, 0},
        {"conv=sync", "", "", false, false, DD_CONV_SYNC, 0, 0, -1, 0},
        {"conv=swab", "", "", false, false, DD_CONV_SWAB, 0, 0, -1, 0},
        {"window on records", "", "", false, false, 0, 65536, 131072, 32, 1},
        {"count to the input's end", "", "", false, false, 0, 262144, 0, 10, 1},
        {"count of no blocks", "", "", false, false, 0, 0, 0, 0, 1},
        {"skip inside a record", "", "", false, false, 0, 4096, 0, -1, 0},
        {"seek inside a record", "", "", false, false, 0, 0, 4096, -1, 0},
        {"count ends inside a record", "", "", false, false, 0, 0, 0, 17, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_pack_log_reset();
        dd_ctx *ctx = prepared(path(kIn, "in", r.in_extra), path(kOut, "out", r.out_extra));
        ASSERT_TRUE(ctx->in_dev && ctx->out_dev);
        ctx->disable_pack_transport = r.disable ? 1 : 0;
        if (r.engine_cipher)
            ctx->cipher = cipher_bs_open("aes");
        ctx->flags.fetch_or(r.flags);
        ctx->in_size = static_cast<int64_t>(data_.size());
        ctx->in_off = r.in_off;
        ctx->out_off = r.out_off;
        if (r.count >= 0) {
            ctx->flags.fetch_or(DD_F_COUNT);
            ctx->count_arg = r.count;
        }
        uint8_t *const rbuf = ctx->rbuf;
        log_capture cap;
        ASSERT_EQ(dd_pack_mode(ctx, 1), 0);
        const std::string logged = log_capture::join(cap.take());
        EXPECT_EQ(ctx->pack.on, r.on);
        EXPECT_EQ(ctx->in_dev->readz_on, r.on);
        EXPECT_EQ(ctx->out_dev->writez_on, r.on);
        ASSERT_EQ(fake_pack_log().cmds, std::vector<int32_t>{BLOCK_SET_PACK_INFO});
        EXPECT_EQ(fake_pack_log().set_info.codec_id, 1u);
        EXPECT_EQ(fake_pack_log().set_info.sector_size, 512u);
        EXPECT_EQ(fake_pack_log().set_info.block_len, 65536u);
        const uint32_t flags = ctx->flags.load();
        if (r.on) {
            EXPECT_EQ(ctx->ibs, 65536u);
            EXPECT_EQ(ctx->obs, 65536u);
            EXPECT_EQ(ctx->rbuf, ctx->wbuf);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->rbuf) % 4096, 0u);
            memset(ctx->rbuf, 0xa5, 2 * 65536);  // the whole doubled buffer is there
            EXPECT_EQ(flags & DD_F_SEP_WBUF, 0u);
            EXPECT_NE(logged.find("pack mode start..."), std::string::npos) << logged;
            // a reopen asks again and keeps the buffers
            uint8_t *const buf = ctx->rbuf;
            bd_close(ctx->out_dev);
            pl_err err = {};
            ctx->out_dev = bd_open2s(path(kOut, "out", "").c_str(), BD_O_RDWR, nullptr, &err);
            ASSERT_NE(ctx->out_dev, nullptr) << err.msg;
            EXPECT_EQ(ctx->out_dev->writez_on, 0);
            ctx->in_dev->readz_on = 0;
            EXPECT_EQ(dd_pack_mode(ctx, 0), 0);
            EXPECT_EQ(ctx->in_dev->readz_on, 1);
            EXPECT_EQ(ctx->out_dev->writez_on, 1);
            EXPECT_EQ(ctx->rbuf, buf);
            EXPECT_EQ(ctx->ibs, 65536u);
            EXPECT_EQ(fake_pack_log().cmds.size(), 2u);
        } else {
            EXPECT_EQ(ctx->rbuf, rbuf);
            EXPECT_EQ(ctx->ibs, 4096u);
            EXPECT_EQ(ctx->obs, 8192u);
            EXPECT_EQ(flags & (r.flags | DD_F_SEP_WBUF), r.flags | DD_F_SEP_WBUF);
            EXPECT_EQ(logged.find("pack mode start..."), std::string::npos) << logged;
            // a reopen keeps the decision, whatever the ends would allow
            EXPECT_EQ(dd_pack_mode(ctx, 0), 0);
            EXPECT_EQ(ctx->pack.on, 0u);
            EXPECT_EQ(ctx->in_dev->readz_on, 0);
            EXPECT_EQ(ctx->out_dev->writez_on, 0);
        }
        dd_close(ctx);
    }
}

// A container output that refuses its set-up: the decision fails, and a
// copy ends with exit status 1 without a retry.
TEST_F(DdPack, RefusedSetupFailsTheCopy)
{
    dd_ctx *ctx = prepared(path(kIn, "in", ""), path(kOut, "out", "&refuse_set=1"));
    ASSERT_TRUE(ctx->in_dev && ctx->out_dev);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dd_pack_mode(ctx, 1), DD_E_FAIL);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bd_set_best_pack_mode failed"), std::string::npos) << err;
    dd_close(ctx);

    dd_opt o;
    dd_opt_init(&o);
    std::string in = path(kIn, "in", ""), out = path(kOut, "out", "&refuse_set=1");
    o.in_path = in.data();
    o.out_path = out.data();
    o.flags |= DD_STATUS_NONE;
    testing::internal::CaptureStderr();
    ctx = dd_new();
    ASSERT_EQ(dd_work(ctx, &o), 0);
    EXPECT_EQ(dd_wait_stop(ctx), 1);
    dd_close(ctx);
    const std::string err2 = testing::internal::GetCapturedStderr();
    EXPECT_NE(err2.find("bd_set_best_pack_mode failed"), std::string::npos) << err2;
    EXPECT_EQ(fake_pack_log().cmds.size(), 2u);  // asked once per run, never retried
}

// Whole copies: with pack transport the blocks go through the packed slots
// in the input's block length; without it through the plain ones.  The
// output holds the input's bytes either way.
TEST_F(DdPack, CopiesMovePackedBlocks)
{
    for (bool disable : {false, true}) {
        SCOPED_TRACE(disable);
        fake_pack_log_reset();
        unlink(file("out").c_str());
        dd_opt o;
        dd_opt_init(&o);
        std::string in = path(kIn, "in", ""), out = path(kOut, "out", "");
        o.in_path = in.data();
        o.out_path = out.data();
        o.flags |= DD_STATUS_NONE;
        o.disable_pack_transport = disable ? 1 : 0;
        testing::internal::CaptureStderr();
        dd_ctx *ctx = dd_new();
        ASSERT_EQ(dd_work(ctx, &o), 0);
        EXPECT_EQ(dd_wait_stop(ctx), 0);
        dd_close(ctx);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_out(), data_) << err;
        const auto &calls = fake_pack_log().packed;
        if (disable) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        // 300000 bytes: four blocks of 64 KiB and one of 37856, each read
        // packed and written packed at the same offset
        ASSERT_EQ(calls.size(), 10u);
        for (size_t i = 0; i < calls.size(); i += 2) {
            const uint32_t want = i / 2 < 4 ? 65536u : 37856u;
            EXPECT_EQ(calls[i].op, 'r');
            EXPECT_EQ(calls[i + 1].op, 'w');
            EXPECT_EQ(calls[i].plain_len, want);
            EXPECT_EQ(calls[i + 1].plain_len, want);
            EXPECT_EQ(calls[i + 1].packed_len, calls[i].packed_len);
            EXPECT_EQ(calls[i + 1].offset, calls[i].offset);
        }
    }
}

// A packed read that fails with a device i/o error fills the block with zeros
// and sends it on unpacked (packed length 0): the output never receives the
// failed read's leftovers as packed data, and the run completes.
TEST_F(DdPack, FilledBlockGoesOnUnpacked)
{
    dd_opt o;
    dd_opt_init(&o);
    std::string in = path(kIn, "in", "&readz_fail=250"), out = path(kOut, "out", "");
    o.in_path = in.data();
    o.out_path = out.data();
    o.flags |= DD_STATUS_NONE;
    testing::internal::CaptureStderr();
    dd_ctx *ctx = dd_new();
    ASSERT_EQ(dd_work(ctx, &o), 0);
    EXPECT_EQ(dd_wait_stop(ctx), 0);
    dd_close(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_out(), std::vector<uint8_t>(data_.size(), 0)) << err;
    size_t writes = 0;
    for (const auto &c : fake_pack_log().packed) {
        EXPECT_EQ(c.op, 'w');
        EXPECT_EQ(c.packed_len, 0u);
        writes++;
    }
    EXPECT_EQ(writes, 5u) << err;
}
