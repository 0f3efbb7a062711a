/*
 * Finds where two buffers differ and stores entries in an lbuf until a limit, while the count
 * keeps rising. Both compare calls run through mem_diff_buf_imp, which hands differences to
 * record, by way of mem_diff_add_bs in block mode. The count is raised before record is called,
 * because record tests it against the limit. An equal pair leaves the status as it was, so an
 * earlier difference stays visible.
 */
#include "roreri/memory/mem_diff.h"

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"

namespace {

// Takes an entry for a difference already counted (full is clear); the
// result of the call that found it, or 1 to go on.
int record(mem_diff_ctx *ctx, uint64_t off, const uint8_t *a, const uint8_t *b)
{
    void *item = lbuf_slab_malloc0(ctx->entries);
    if (!item) {
        ctx->status = MDIFF_ST_NOMEM;
        return -1;
    }
    if (ctx->flag & MDIFF_BS_MODE) {
        mem_diff_bs_entry e{off};
        memcpy(item, &e, sizeof e);
    } else {
        mem_diff_entry e{off, *a, *b, {}};
        memcpy(item, &e, sizeof e);
    }
    // Tested after the entry is stored, so the one that reaches the limit is kept: with limit 3
    // the third difference is recorded and sets full.
    if (static_cast<int64_t>(ctx->count) >= ctx->limit) {
        ctx->full = 1;
        if (ctx->flag & MDIFF_STOP_AT_LIMIT) {
            ctx->status = MDIFF_ST_LIMIT;
            return -4;
        }
    }
    // Without MDIFF_STOP_AT_LIMIT the status is this one at the limit too; a count above the
    // number of entries then shows that some were not recorded.
    ctx->status = MDIFF_ST_DIFF;
    return 1;
}

}  // namespace

mem_diff_ctx *mem_diff_new(uint32_t flag, int32_t limit)
{
    auto *ctx = static_cast<mem_diff_ctx *>(os_malloc0(sizeof(mem_diff_ctx)));
    if (!ctx) return nullptr;
    lbuf_opt opt{};
    opt.name = "mem_diff";
    // record copies in the entry type picked by the same bit, so the mode must not change during
    // the recorder's life.
    opt.item_size = (flag & MDIFF_BS_MODE) ? sizeof(mem_diff_bs_entry) : sizeof(mem_diff_entry);
    ctx->entries = lbuf_new(&opt);
    if (!ctx->entries) {
        os_free(ctx);
        return nullptr;
    }
    ctx->flag = flag;
    ctx->limit = limit;
    return ctx;
}

int mem_diff_free(mem_diff_ctx *ctx)
{
    if (!ctx) return 0;
    lbuf_free(ctx->entries);
    os_free(ctx);
    return 0;
}

int mem_diff_add_bs(mem_diff_ctx *ctx, uint64_t off, size_t len)
{
    PAL_ASSERT(ctx->flag & MDIFF_BS_MODE);
    ctx->count++;
    ctx->pos = off + len;
    if (ctx->full) return 0;
    int r = record(ctx, off, nullptr, nullptr);
    return r < 0 ? r : 0;
}

int mem_diff_buf_imp(mem_diff_ctx *ctx, uint64_t off, const void *a, size_t alen, const void *b, size_t blen,
                     int known_diff)
{
    if (alen != blen) {
        ctx->status = MDIFF_ST_LEN;
        return -2;
    }
    if (ctx->flag & MDIFF_BS_MODE) {
        // Block mode ignores known_diff, so an equal pair makes no entry even through
        // mem_diff_add_buf.
        if (alen == 0 || memcmp(a, b, alen) == 0) {
            ctx->pos = off + alen;
            return 0;
        }
        return mem_diff_add_bs(ctx, off, alen);
    }
    if (!known_diff && (alen == 0 || memcmp(a, b, alen) == 0)) {
        ctx->pos = off + alen;
        return 0;
    }
    const auto *pa = static_cast<const uint8_t *>(a);
    const auto *pb = static_cast<const uint8_t *>(b);
    for (size_t i = 0; i < alen; i++) {
        if (pa[i] == pb[i]) continue;
        ctx->count++;
        // full lasts across calls: later buffers are counted to their end and return 0, as -4
        // comes only from the call that reached the limit.
        if (ctx->full) continue;
        // A difference at index 5 of buffers taken at 4096 is recorded as 4101.
        int r = record(ctx, off + i, pa + i, pb + i);
        if (r < 0) return r;
    }
    ctx->pos = off + alen;
    return 0;
}

int mem_diff_buf(mem_diff_ctx *ctx, uint64_t off, const void *a, size_t alen, const void *b, size_t blen)
{
    return mem_diff_buf_imp(ctx, off, a, alen, b, blen, 0);
}

int mem_diff_add_buf(mem_diff_ctx *ctx, uint64_t off, const void *a, size_t alen, const void *b, size_t blen)
{
    return mem_diff_buf_imp(ctx, off, a, alen, b, blen, 1);
}

int mem_diff_set_status(mem_diff_ctx *ctx, int status)
{
    ctx->status = status;
    return 0;
}

int mem_diff_get_status(const mem_diff_ctx *ctx) { return ctx->status; }
lbuf *mem_diff_get_lbuf(mem_diff_ctx *ctx) { return ctx->entries; }
uint64_t mem_diff_get_entry_count(const mem_diff_ctx *ctx) { return lbuf_get_count(ctx->entries); }
uint64_t mem_diff_get_count(const mem_diff_ctx *ctx) { return ctx->count; }
uint64_t mem_diff_get_pos(const mem_diff_ctx *ctx) { return ctx->pos; }
