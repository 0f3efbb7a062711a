// The write step of the dd engine.
#include <cstdio>

#include "libdd/dd_imp.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_log.h"
#include "libdd/libdd.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/tframe/kind_team.h"

namespace {

// A digest thread's round: the block goes into the running state, which is
// also kept as the state after this round.
void digest_kind(void *user, int k, const void *data, size_t len)
{
    auto *ctx = static_cast<dd_ctx *>(user);
    if (k == 0) {
        pl_md5_update(&ctx->md5_next, data, len);
        ctx->md5_after[ctx->md5_rounds++ % DD_DIGEST_SLOTS] = ctx->md5_next;
    } else {
        pl_sha1_update(&ctx->sha1_next, data, len);
        ctx->sha1_after[ctx->sha1_rounds++ % DD_DIGEST_SLOTS] = ctx->sha1_next;
    }
}

// The rounds every thread has ended become the run's digests (their blocks
// leave the pending ones).
void settle_done(dd_ctx *ctx)
{
    const uint64_t done = ctx->digest_posted - kind_team_running(ctx->digest_team);
    if (done <= ctx->digest_settled)
        return;
    const uint32_t flags = ctx->flags.load();
    pl_mutex_guard g(&ctx->digest_lock);
    const uint64_t last = (done - 1) % DD_DIGEST_SLOTS;
    if ((flags & DD_STATUS_MD5) != 0)
        ctx->md5 = ctx->md5_after[last];
    if ((flags & DD_STATUS_SHA1) != 0)
        ctx->sha1 = ctx->sha1_after[last];
    ctx->digest_settled = done;
}

// The block's digests, running on their threads while the block is written.
struct side_digests {
    dd_ctx *ctx;
    const uint8_t *data;
    uint32_t len;
    bool running = false;

    side_digests(dd_ctx *c, const uint8_t *d, uint32_t n) : ctx(c), data(d), len(n)
    {
        // Only where the write leaves the block as it is: a cipher encrypts
        // it in place, and the digests are those of the bytes written.
        const bd_dev *out = ctx->out_dev;
        if (ctx->digest_team == nullptr || len == 0 || out == nullptr || out->cipher != nullptr ||
            out->writez_on || out->drv == nullptr || out->drv->type != BD_TYPE_FILE) {
            // the writer digests the block itself: the blocks before first
            dd_digest_settle(ctx);
            return;
        }
        {
            pl_mutex_guard g(&ctx->digest_lock);
            const uint64_t slot = ctx->digest_posted % DD_DIGEST_SLOTS;
            ctx->digest_block[slot] = data;
            ctx->digest_block_len[slot] = len;
        }
        kind_team_start(ctx->digest_team, data, len);
        ctx->digest_posted++;
        running = true;
    }
    // The write succeeded: the block's digests become the run's.  When the
    // block is the read buffer and further buffers are there, they go on
    // while the next blocks are read into the next buffer, which the
    // digests must have left first.
    void keep()
    {
        if (!running)
            return;
        running = false;
        {
            pl_mutex_guard g(&ctx->digest_lock);
            ctx->digest_kept = ctx->digest_posted;
        }
        if (ctx->digest_bufs[1] == nullptr || data != ctx->rbuf || ctx->wbuf != ctx->rbuf) {
            dd_digest_settle(ctx);
            return;
        }
        int i = 0;
        while (ctx->digest_bufs[i] != ctx->rbuf)
            i++;
        ctx->rbuf = ctx->digest_bufs[(i + 1) % DD_DIGEST_BUFS];
        ctx->wbuf = ctx->rbuf;
        // the next buffer held the block DD_DIGEST_BUFS - 1 rounds back
        kind_team_wait_running(ctx->digest_team, DD_DIGEST_BUFS - 1);
        settle_done(ctx);
    }
    // The write failed: the rounds before become the run's digests, this
    // one is dropped and the next block starts again from them.
    ~side_digests()
    {
        if (!running)
            return;
        kind_team_wait(ctx->digest_team);
        ctx->digest_posted--;
        settle_done(ctx);
        ctx->digest_posted++;
        pl_mutex_guard g(&ctx->digest_lock);
        ctx->digest_settled = ctx->digest_posted;
        ctx->md5_next = ctx->md5;
        ctx->sha1_next = ctx->sha1;
    }
};

} // namespace

void dd_digest_team_init(dd_ctx *ctx)
{
    const uint32_t flags = ctx->flags.load();
    int kinds[2], n = 0;
    if ((flags & DD_STATUS_MD5) != 0)
        kinds[n++] = 0;
    if ((flags & DD_STATUS_SHA1) != 0)
        kinds[n++] = 1;
    if (n == 0)
        return;
    ctx->md5_next = ctx->md5;
    ctx->sha1_next = ctx->sha1;
    ctx->digest_team = kind_team_new("dd_digest", kinds, n, digest_kind, ctx, nullptr);
    if (ctx->digest_team == nullptr) {
        DD_DBG("no digest threads: the writer digests\n");
        return;
    }
    // Further read buffers let the digests of a block run on while the
    // next blocks are read; without them (a separate write buffer, a very
    // large block, no memory) they end with the block's write.
    constexpr uint32_t k_max_spare = 64u << 20;
    if ((ctx->flags.load() & DD_F_SEP_WBUF) != 0 || ctx->wbuf != ctx->rbuf || ctx->ibs > k_max_spare)
        return;
    const size_t page = pl_page_size > 0 ? static_cast<size_t>(pl_page_size) : 4096;
    ctx->digest_bufs[0] = ctx->rbuf;
    for (int i = 1; i < DD_DIGEST_BUFS; i++) {
        ctx->digest_bufs[i] = static_cast<uint8_t *>(os_malloc_align(ctx->ibs, page));
        if (ctx->digest_bufs[i] == nullptr) {
            for (int j = 1; j < i; j++)
                os_free_align(ctx->digest_bufs[j]);
            for (auto &b : ctx->digest_bufs)
                b = nullptr;
            return;
        }
    }
}

void dd_digest_settle(dd_ctx *ctx)
{
    if (ctx->digest_team == nullptr || ctx->digest_settled == ctx->digest_posted)
        return;
    kind_team_wait(ctx->digest_team);
    settle_done(ctx);
}

void dd_digest_team_free(dd_ctx *ctx)
{
    dd_digest_settle(ctx);
    kind_team_free(ctx->digest_team);
    ctx->digest_team = nullptr;
    // every buffer but the read buffer, whichever of them it is now
    for (uint8_t *b : ctx->digest_bufs)
        if (b != nullptr && b != ctx->rbuf)
            os_free_align(b);
    for (auto &b : ctx->digest_bufs)
        b = nullptr;
}

int dd_write_block(dd_ctx *ctx, uint8_t *data, uint32_t len, uint32_t packed_len)
{
    if (ctx->mode == DD_MODE_CLEAR)
        return dd_modes_clear(ctx, len);
    if (ctx->mode != DD_MODE_COPY) {
        // hash, count, diff and sync advance the counters as for a write;
        // nothing is written here
        const uint32_t w = ctx->mode != DD_MODE_COPY ? len : 0;
        ctx->out_off += w;
        if (w == ctx->obs)
            ctx->full_out.fetch_add(1);
        else if (w != 0)
            ctx->part_out.fetch_add(1);
        ctx->done_bytes.fetch_add(w);
        return 0;
    }

    // An output of fixed size takes what fits; the rest is reported below.
    uint32_t wlen = len;
    if (ctx->out_size_type == BLOCK_SIZE_FIXED && ctx->out_size > 0 && packed_len == 0) {
        const int64_t room = ctx->out_size - ctx->out_off;
        if (room < static_cast<int64_t>(len))
            wlen = room > 0 ? static_cast<uint32_t>(room) : 0;
    }
    int32_t w = 0;
    side_digests side(ctx, data, wlen);
    if (wlen != 0) {
        w = bd_pwritez(ctx->out_dev, data, wlen, packed_len, static_cast<uint64_t>(ctx->out_off));
        // A short write is followed by one for the rest, so that a full
        // device names its error (ENOSPC comes with the write after the
        // short one) whatever the block size; the bytes written count.
        while (packed_len == 0 && w > 0 && static_cast<uint32_t>(w) < wlen) {
            const int32_t more = bd_pwritez(ctx->out_dev, data + w, wlen - static_cast<uint32_t>(w), 0,
                                            static_cast<uint64_t>(ctx->out_off + w));
            if (more == 0)
                break;
            if (more < 0) {
                ctx->out_off += w;
                ctx->part_out.fetch_add(1);
                ctx->done_bytes.fetch_add(w);
                w = -1;
                break;
            }
            w += more;
        }
        // a write interrupted by a stop ends the run as stopped
        if ((w < 0 || static_cast<uint32_t>(w) != wlen) && dd_check_stop(ctx) != 0) {
            if (w > 0) {
                ctx->out_off += w;
                ctx->part_out.fetch_add(1);
                ctx->done_bytes.fetch_add(w);
            }
            return DD_E_STOP;
        }
        if (w < 0) {
            const int code = bd_errno(ctx->out_dev);
            dd_errorf("writing '%s' offset=%lli len=%d eno=%d error: %s\n", dd_show(ctx, ctx->out_name).c,
                      static_cast<long long>(ctx->out_off), static_cast<int>(wlen), code,
                      bd_errstr(ctx->out_dev));
            return dd_dev_write_errno(ctx->out_proto, ctx->out_dev);
        }
        if (static_cast<uint32_t>(w) != wlen) {
            dd_errorf("writing '%s' offset=%lli len=%d rlen=%d len!=rlen error\n", dd_show(ctx, ctx->out_name).c,
                      static_cast<long long>(ctx->out_off), static_cast<int>(wlen), w);
            // a local end that took less than it was given is full (or a
            // fixed window ended): reopening it cannot mend that
            if (ctx->out_proto == URL_PROTO_FILE)
                ctx->flags.fetch_or(DD_F_NO_ROOM);
            return DD_E_WRITE;
        }
    }
    const uint32_t flags = ctx->flags.load();
    if ((flags & DD_CONV_FSYNC) != 0 && ctx->out_dev != nullptr && bd_sync(ctx->out_dev) < 0) {
        dd_errorf("sync [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, bd_errstr(ctx->out_dev));
        return dd_dev_write_errno(ctx->out_proto, ctx->out_dev);
    }
    const bool side_done = side.running;
    side.keep();
    if ((flags & (DD_STATUS_MD5 | DD_STATUS_SHA1)) != 0 && w > 0 && !side_done) {
        pl_mutex_guard g(&ctx->digest_lock);
        if ((flags & DD_STATUS_MD5) != 0)
            pl_md5_update(&ctx->md5, data, static_cast<size_t>(w));
        if ((flags & DD_STATUS_SHA1) != 0)
            pl_sha1_update(&ctx->sha1, data, static_cast<size_t>(w));
        ctx->md5_next = ctx->md5;
        ctx->sha1_next = ctx->sha1;
    }
    ctx->out_off += w;
    if (static_cast<uint32_t>(w) == ctx->obs)
        ctx->full_out.fetch_add(1);
    else if (w != 0)
        ctx->part_out.fetch_add(1);
    ctx->done_bytes.fetch_add(w);

    if (wlen != len) {
        // The output ended before the data did: never a silent success.
        const int64_t need = ctx->need_bytes.load();
        int64_t lost = static_cast<int64_t>(len - wlen);
        if (need != -1 && need - ctx->done_bytes.load() > lost)
            lost = need - ctx->done_bytes.load();
        dd_errorf("out_file [%s] size=%lli is smaller than the input, %lli bytes not copied\n",
                  dd_show(ctx, ctx->out_name).c, static_cast<long long>(ctx->out_size),
                  static_cast<long long>(lost));
        ctx->flags.fetch_or(DD_F_NO_ROOM);
        return DD_E_WRITE;
    }
    return 0;
}
