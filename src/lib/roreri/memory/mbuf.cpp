/*
 * Passes fixed-size blocks from a writer to a reader through one preallocated store. The writer
 * fills the block at write_idx in place and publishes it by raising that index; the reader looks
 * at blocks from read_idx on and releases them in order. Both indexes only rise until mbuf_reset:
 * a plain buffer is then used up after max_queue_size writes, while a ring maps them onto its
 * slots modulo that number and reuses released ones. The mbuf2 functions are a separate,
 * lock-free-standing allocator that deals out blocks in sequence until it is cleared.
 */
#include "roreri/memory/mbuf.h"

#include <cstring>
#include <new>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"

namespace {

// Also called by mbuf_init on a context that is only partly built. The destructor is run by hand
// because the context was placed into os_malloc0 memory.
void free_store(mbuf_ctx *ctx)
{
    pcond_exit(ctx->space_ev);
    pcond_exit(ctx->data_ev);
    mutex_free(ctx->lock);
    os_free(ctx->data);
    ctx->~mbuf_ctx();
    os_free(ctx);
}

}  // namespace

mbuf_ctx *mbuf_init(size_t all_size, size_t block_size)
{
    PAL_CHK_ASSERT(all_size>2, nullptr);
    PAL_CHK_ASSERT(block_size>0, nullptr);
    char *data = static_cast<char *>(os_malloc(all_size));
    if (!data) return nullptr;
    void *mem = os_malloc0(sizeof(mbuf_ctx));
    if (!mem) {
        os_free(data);
        return nullptr;
    }
    auto *ctx = new (mem) mbuf_ctx{};
    ctx->data = data;
    ctx->all_size = all_size;
    ctx->block_size = block_size;
    // Rounds down, so 10 bytes in blocks of 4 give 2 blocks and an unused tail. The count must fit
    // the int32_t indexes, and it is 0 when one block is larger than the store.
    const size_t mq = all_size / block_size;
    if (mq == 0 || mq > INT32_MAX) {
        PAL_ERR("max_queue_size=%d <=0 error\n", static_cast<int>(mq));
        free_store(ctx);
        return nullptr;
    }
    ctx->max_queue_size = static_cast<uint32_t>(mq);
    ctx->lock = mutex_malloc();
    ctx->data_ev = pcond_init();
    ctx->space_ev = pcond_init();
    if (!ctx->lock || !ctx->data_ev || !ctx->space_ev) {
        free_store(ctx);
        return nullptr;
    }
    return ctx;
}

mbuf_ctx *mbuf_init_ring(uint32_t slots, size_t block_size)
{
    PAL_CHK_ASSERT(slots>0 && slots<=INT32_MAX, nullptr);
    PAL_CHK_ASSERT(block_size>0 && block_size<=SIZE_MAX/slots, nullptr);
    const size_t all = size_t(slots) * block_size;
    // mbuf_init refuses 2 bytes or less, so tiny rings get a larger store: 1 slot of 1 byte
    // allocates 3, and max_queue_size is then set back from 3 to 1.
    mbuf_ctx *ctx = mbuf_init(all > 2 ? all : 3 * block_size, block_size);
    if (ctx) {
        ctx->max_queue_size = slots;
        ctx->ring = 1;
    }
    return ctx;
}

int mbuf_exit(mbuf_ctx *h)
{
    PAL_CHK_ASSERT(h!=NULL, -1);
    free_store(h);
    return 0;
}

void mbuf_reset(mbuf_ctx *ctx)
{
    {
        pl_mutex_guard g(ctx->lock);
        if (ctx->ring) {
            // Moves base so that index 0 lands on the slot the old write index would have used
            // next: with 4 slots, base 1 and write_idx 6, the new base is 7 % 4 = 3. This has to
            // happen before write_idx is zeroed.
            const uint64_t next = uint64_t(ctx->base.load(std::memory_order_relaxed)) +
                                  uint64_t(ctx->write_idx.load(std::memory_order_relaxed));
            ctx->base.store(uint32_t(next % ctx->max_queue_size), std::memory_order_relaxed);
        }
        ctx->used = 0;
        ctx->short_block = nullptr;
        ctx->short_size = 0;
        // write_idx first: a reader polling without the lock loads read_idx
        // and then write_idx, so it must never see the new read index with
        // the old write index (it would take a stale block as published).
        ctx->write_idx.store(0, std::memory_order_release);
        ctx->read_idx.store(0, std::memory_order_release);
    }
    pcond_reset(ctx->data_ev);
    pcond_reset(ctx->space_ev);
}

namespace {

// In a ring with 4 slots and base 3, index 2 is slot 5 % 4 = 1.
char *slot_of(mbuf_ctx *ctx, int32_t idx)
{
    size_t k = static_cast<size_t>(idx);
    if (ctx->ring) k = (k + ctx->base.load(std::memory_order_relaxed)) % ctx->max_queue_size;
    return ctx->data + k * ctx->block_size;
}

}  // namespace

// Reserves nothing: until mbuf_alloc_unref publishes the block, a second call returns the same
// one, so there may be only one writer at a time. A ring also stops at INT32_MAX, where the next
// increment would overflow, until it is reset.
char *mbuf_get_write_block(mbuf_ctx *ctx)
{
    const int32_t w = ctx->write_idx.load(std::memory_order_acquire);
    if (ctx->ring) {
        pl_mutex_guard g(ctx->lock);
        if (static_cast<uint32_t>(ctx->used) >= ctx->max_queue_size || w == INT32_MAX) return nullptr;
        return slot_of(ctx, w);
    }
    if (static_cast<uint32_t>(w) >= ctx->max_queue_size) return nullptr;
    return slot_of(ctx, w);
}

char *mbuf_get_write_block_wait(mbuf_ctx *ctx, const std::atomic<uint8_t> *stop, int timeout_ms)
{
    const uint64_t start = os_mono_ms();
    for (;;) {
        if (char *b = mbuf_get_write_block(ctx)) return b;
        // Releases never make room in a plain buffer, so waiting would be pointless there.
        if (!ctx->ring || (stop && stop->load() != 0)) return nullptr;
        if (timeout_ms >= 0 && os_mono_ms() - start >= static_cast<uint64_t>(timeout_ms)) return nullptr;
        // Waits in slices so that stop and the time-out are looked at again even when no release
        // comes.
        pcond_wait(ctx->space_ev, 200);  // every release sets it
    }
}

int mbuf_alloc_unref(mbuf_ctx *ctx, size_t size)
{
    PAL_CHK_ASSERT(size>0 && size<=ctx->block_size, -1);
    {
        pl_mutex_guard g(ctx->lock);
        const int32_t w = ctx->write_idx.load(std::memory_order_relaxed);
        if (ctx->ring ? static_cast<uint32_t>(ctx->used) >= ctx->max_queue_size || w == INT32_MAX
                      : static_cast<uint32_t>(w) >= ctx->max_queue_size)
            return -1;
        if (size < ctx->block_size) {
            ctx->short_block = slot_of(ctx, w);
            ctx->short_size = size;
        }
        ctx->used++;
        // The release store pairs with the acquire loads of the readers: whoever sees the new
        // index also sees the bytes written into the block before.
        ctx->write_idx.store(w + 1, std::memory_order_release);
    }
    pcond_signal(ctx->data_ev);
    return 0;
}

int mbuf_write(mbuf_ctx *ctx, const void *block, size_t size)
{
    PAL_CHK_ASSERT(block!=NULL, -1);
    PAL_CHK_ASSERT(size>0 && size<=ctx->block_size, -1);
    char *dst = mbuf_get_write_block(ctx);
    if (!dst) return -1;
    memcpy(dst, block, size);
    return mbuf_alloc_unref(ctx, size);
}

int mbuf_is_full(mbuf_ctx *ctx)
{
    pl_mutex_guard g(ctx->lock);
    return static_cast<int64_t>(ctx->used) + 1 > static_cast<int64_t>(ctx->max_queue_size) ? 1 : 0;
}

int mbuf_write_wait(mbuf_ctx *ctx, const void *block, size_t size, int ms)
{
    // At most two waits, so a wake-up that still finds the buffer full gets one more chance; the
    // whole call can take about twice ms.
    for (int i = 0; i < 2 && mbuf_is_full(ctx); i++) pcond_wait(ctx->space_ev, ms);
    if (mbuf_is_full(ctx)) return -1;
    return mbuf_write(ctx, block, size);
}

int mbuf_read_done(mbuf_ctx *ctx)
{
    const int32_t r = ctx->read_idx.load(std::memory_order_acquire);
    const int32_t w = ctx->write_idx.load(std::memory_order_acquire);
    return r >= w ? 1 : 0;
}

int mbuf_wait_read_done(mbuf_ctx *ctx, int ms)
{
    pcond_wait(ctx->space_ev, ms);
    return mbuf_read_done(ctx);
}

char *mbuf_get_read_block(mbuf_ctx *ctx, size_t *len)
{
    return mbuf_get_read_block_at(ctx, 0, len);
}

char *mbuf_get_read_block_at(mbuf_ctx *ctx, uint32_t ahead, size_t *len)
{
    // Widened to 64 bits because ahead may exceed the int32_t range. With read_idx 3 and write_idx
    // 5, ahead 1 gives block 4 and ahead 2 gives null.
    const int64_t r = int64_t(ctx->read_idx.load(std::memory_order_acquire)) + ahead;
    const int32_t w = ctx->write_idx.load(std::memory_order_acquire);
    if (r >= w) return nullptr;
    char *block = slot_of(ctx, int32_t(r));
    size_t n = ctx->block_size;
    {
        // The writer may be marking a later block short right now.
        pl_mutex_guard g(ctx->lock);
        if (block == ctx->short_block) n = ctx->short_size;
    }
    if (len) *len = n;
    return block;
}

// Gives up the oldest published block; in a ring the writer may overwrite it from then on, so its
// pointer must no longer be used.
int mbuf_read_release(mbuf_ctx *ctx)
{
    {
        pl_mutex_guard g(ctx->lock);
        const int32_t r = ctx->read_idx.load(std::memory_order_relaxed);
        if (r >= ctx->write_idx.load(std::memory_order_relaxed)) return -1;
        ctx->used--;
        ctx->read_idx.store(r + 1, std::memory_order_release);
    }
    pcond_signal(ctx->space_ev);
    return 0;
}

char *mbuf_read_block_wait(mbuf_ctx *ctx, size_t *len, int ms)
{
    // A block already published is handed out without waiting, so a batch
    // queued ahead of the reader costs no time-out per block.
    if (char *block = mbuf_get_read_block(ctx, len)) return block;
    pcond_wait(ctx->data_ev, ms);
    if (mbuf_read_done(ctx)) return nullptr;
    return mbuf_get_read_block(ctx, len);
}

int64_t mbuf_read_wait(mbuf_ctx *h, void *buf, size_t len, int ms)
{
    PAL_CHK_ASSERT(h!=NULL, -1);
    mbuf_ctx *ctx = h;
    PAL_CHK_ASSERT(buf!=NULL, -1);
    // The block's length is not known yet, so buf must have room for a full one.
    PAL_CHK_ASSERT(len>=ctx->block_size, -1);
    size_t n = 0;
    char *block = mbuf_read_block_wait(ctx, &n, ms);
    if (!block) return 0;
    memcpy(buf, block, n);
    mbuf_read_release(ctx);
    return static_cast<int64_t>(n);
}

mbuf2_ctx *mbuf2_init(size_t all_size, size_t block_size)
{
    PAL_CHK_ASSERT(all_size>2, nullptr);
    PAL_CHK_ASSERT(block_size>0, nullptr);
    // The store is rounded up to whole blocks but max_idx below is rounded down: 10 bytes in
    // blocks of 4 allocate 12 and hand out 2 blocks.
    const size_t blocks = all_size / block_size + (all_size % block_size != 0);
    if (blocks > UINT32_MAX || blocks > SIZE_MAX / block_size ||
        blocks > (SIZE_MAX - sizeof(mbuf2_ctx)) / sizeof(mbuf2_item))
        return nullptr;
    char *data = static_cast<char *>(os_malloc(blocks * block_size));
    if (!data) return nullptr;
    auto *ctx = static_cast<mbuf2_ctx *>(os_malloc0(sizeof(mbuf2_ctx) + blocks * sizeof(mbuf2_item)));
    if (!ctx) {
        os_free(data);
        return nullptr;
    }
    // The item records lie directly behind the context in the same allocation, so mbuf2_exit frees
    // both together.
    ctx->items = reinterpret_cast<mbuf2_item *>(ctx + 1);
    ctx->data = data;
    ctx->block_size = block_size;
    ctx->max_idx = static_cast<uint32_t>(all_size / block_size);
    return ctx;
}

int mbuf2_exit(mbuf2_ctx *ctx)
{
    if (!ctx) return 0;
    os_free(ctx->data);
    os_free(ctx);
    return 0;
}

// Takes back all blocks at once; items handed out earlier will be handed out again, with their old
// contents.
void mbuf2_clear(mbuf2_ctx *ctx) { ctx->alloc_idx = 0; }

mbuf2_item *mbuf2_get_block(mbuf2_ctx *ctx)
{
    PAL_CHK_ASSERT(ctx->alloc_idx<ctx->max_idx, nullptr);
    mbuf2_item *item = &ctx->items[ctx->alloc_idx];
    item->block = ctx->data + static_cast<size_t>(ctx->alloc_idx) * ctx->block_size;
    ctx->alloc_idx++;
    return item;
}
