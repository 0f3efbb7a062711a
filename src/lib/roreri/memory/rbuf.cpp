/*
 * Passes variable-length blocks from writers to a reader through fixed-size slots guarded by one
 * mutex. A write reserves a slot, fills it and signals data_ev; a read copies blocks out, or hands
 * them to a callback, and signals space_ev. read_idx and write_idx only grow between clears and
 * are reduced to a slot number on access, with write_idx - read_idx equal to count. The atomic
 * unread total lets a reader test for data without taking the lock.
 */
#include "roreri/memory/rbuf.h"

#include <cstring>
#include <new>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"

namespace {

// Also cleans up after a failed rbuf_init, when the lock and events may still be null. The
// destructor is called by hand because the object was built with placement new and os_free does
// not run it.
void free_ring(rbuf_ctx *ctx)
{
    pcond_exit(ctx->space_ev);
    pcond_exit(ctx->data_ev);
    mutex_free(ctx->lock);
    os_free(ctx->data);
    ctx->~rbuf_ctx();
    os_free(ctx);
}

// With 100-byte payloads and 2-byte prefixes a slot is 102 bytes; 1024 bytes of storage hold 10
// slots, so index 12 maps to slot 2 at offset 204.
char *slot(const rbuf_ctx *ctx, uint64_t idx) { return ctx->data + (idx % ctx->MaxQueueSize) * ctx->BlockSize; }

size_t get_prefix(const rbuf_ctx *ctx, const char *p)
{
    if (ctx->wide) {
        uint32_t v;
        // An odd slot size puts prefixes at odd addresses, hence memcpy rather than a cast.
        memcpy(&v, p, sizeof v);
        return v;
    }
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void set_prefix(const rbuf_ctx *ctx, char *p, size_t len)
{
    if (ctx->wide) {
        uint32_t v = static_cast<uint32_t>(len);
        memcpy(p, &v, sizeof v);
    } else {
        uint16_t v = static_cast<uint16_t>(len);
        memcpy(p, &v, sizeof v);
    }
}

}  // namespace

rbuf_ctx *rbuf_init(size_t all_size, size_t block_size)
{
    PAL_CHK_ASSERT(all_size>2, nullptr);
    if (block_size <= UINT16_MAX) PAL_CHK_ASSERT(block_size>2 && block_size<=UINT16_MAX, nullptr);
    // Leaves room for the 4-byte prefix, so the slot size still fits in 32 bits.
    PAL_CHK_ASSERT(block_size<=UINT32_MAX-4, nullptr);
    char *data = static_cast<char *>(os_malloc(all_size));
    if (!data) return nullptr;
    void *mem = os_malloc0(sizeof(rbuf_ctx));
    if (!mem) {
        os_free(data);
        return nullptr;
    }
    auto *ctx = new (mem) rbuf_ctx{};
    ctx->data = data;
    ctx->all_size = all_size;
    // 65,535 is the largest length two bytes can hold, so 65,536 is the first size to need four.
    ctx->wide = block_size > UINT16_MAX ? 1 : 0;
    ctx->bs_byte = ctx->wide ? 4 : 2;
    ctx->BlockSize = block_size + ctx->bs_byte;
    const size_t mq = all_size / ctx->BlockSize;
    // count is a signed 32-bit field, which sets the upper limit. With 102-byte slots, 203 bytes
    // of storage give one slot and are refused.
    if (mq < 2 || mq > INT32_MAX) {
        PAL_ERR("MaxQueueSize=%d <2 error\n", static_cast<int>(mq));
        free_ring(ctx);
        return nullptr;
    }
    ctx->MaxQueueSize = static_cast<uint32_t>(mq);
    ctx->lock = mutex_malloc();
    ctx->data_ev = pcond_init();
    ctx->space_ev = pcond_init();
    if (!ctx->lock || !ctx->data_ev || !ctx->space_ev) {
        free_ring(ctx);
        return nullptr;
    }
    return ctx;
}

int rbuf_exit(rbuf_ctx *h)
{
    if (!h) return -1;
    free_ring(h);
    return 0;
}

int rbuf_clear(rbuf_ctx *h)
{
    if (!h) return -1;
    h->count = 0;
    h->read_idx = h->write_idx = 0;
    h->write_bytes = h->write_count = h->read_bytes = h->read_calls = h->drop_bytes = h->drop_count = 0;
    h->unread.store(0);
    // Both events are reset with the data, so one set before the clear does not report blocks or
    // space from the old contents.
    pcond_reset(h->data_ev);
    pcond_reset(h->space_ev);
    return 0;
}

char *rbuf_alloc_lock(rbuf_ctx *ctx, size_t size)
{
    // A bad size returns before the lock is taken, so a caller that gets NULL must not unlock.
    PAL_CHK_ASSERT(size>0 && size<=ctx->BlockSize-ctx->bs_byte, nullptr);
    mutex_lock(ctx->lock);
    if (static_cast<uint32_t>(ctx->count) == ctx->MaxQueueSize) {
        // Full: the oldest block makes room and is counted as lost.
        const size_t old = get_prefix(ctx, slot(ctx, ctx->read_idx));
        // In a full ring the oldest block and the next write share a slot: with 10 slots, read_idx
        // 3 and write_idx 13 both map to slot 3. The old length therefore had to be read before
        // set_prefix overwrites it.
        ctx->read_idx++;
        ctx->drop_count++;
        ctx->drop_bytes += old;
        ctx->unread.fetch_sub(static_cast<int64_t>(old));
    } else {
        ctx->count++;
    }
    char *s = slot(ctx, ctx->write_idx);
    set_prefix(ctx, s, size);
    // The block counts as stored before its payload is written; only the held lock keeps readers
    // away from it until then.
    ctx->write_idx++;
    ctx->write_count++;
    ctx->write_bytes += size;
    return s + ctx->bs_byte;
}

void rbuf_alloc_unlock(rbuf_ctx *ctx) { mutex_unlock(ctx->lock); }

int rbuf_write(rbuf_ctx *ctx, const void *block, size_t size)
{
    PAL_CHK_ASSERT(block!=NULL, -1);
    char *p = rbuf_alloc_lock(ctx, size);
    if (!p) return -1;
    memcpy(p, block, size);
    // Added after the copy and under the lock, so a reader that sees the new total and then takes
    // the lock finds a complete block.
    ctx->unread.fetch_add(static_cast<int64_t>(size));
    mutex_unlock(ctx->lock);
    // Signalled after unlocking, so a woken reader does not run straight into a held lock.
    pcond_signal(ctx->data_ev);
    return 0;
}

int rbuf_is_full(rbuf_ctx *ctx)
{
    pl_mutex_guard g(ctx->lock);
    return static_cast<int64_t>(ctx->count) + 1 >= static_cast<int64_t>(ctx->MaxQueueSize) ? 1 : 0;
}

int rbuf_write_wait(rbuf_ctx *ctx, const void *block, size_t size, int ms)
{
    int r = 0;
    for (int i = 0; i < 2 && rbuf_is_full(ctx); i++) r = pcond_wait(ctx->space_ev, ms);
    // Only a negative wait result is passed on; still full after a successful wait gives -1. The
    // lock is dropped between this test and the write, but passing it means at least two slots
    // were free, so one write by another thread in between costs no block.
    if (rbuf_is_full(ctx)) return r < 0 ? r : -1;
    return rbuf_write(ctx, block, size);
}

int64_t rbuf_read_imp(rbuf_ctx *h, void *out, rbuf_proc proc, void *user, size_t len, int mode, int ms)
{
    PAL_CHK_ASSERT(h!=NULL, -1);
    rbuf_ctx *ctx = h;
    // Mode 2 ignores out and needs the callback instead, so the null check covers whichever one
    // the mode uses.
    const void *buf = mode == 2 ? reinterpret_cast<const void *>(proc) : out;
    PAL_CHK_ASSERT(buf!=NULL, -1);
    // Room for the largest block is required up front, so the loop can always take at least one
    // stored block.
    if (mode == 0) PAL_CHK_ASSERT(len>=ctx->BlockSize, -1);
    if (mode == 1 || mode == 3) PAL_CHK_ASSERT(len+ctx->bs_byte>=ctx->BlockSize, -1);

    if (mode != 2 && ctx->unread.load() == 0) {
        if (pcond_wait(ctx->data_ev, ms) != 0) return 0;
        // data_ev may still be set from a write whose block has already been read, which ends the
        // first wait with nothing stored; a second wait covers that case.
        if (ctx->unread.load() == 0 && (pcond_wait(ctx->data_ev, ms) != 0 || ctx->unread.load() == 0)) return 0;
    }

    char *dst = static_cast<char *>(out);
    int64_t copied = 0;
    {
        pl_mutex_guard g(ctx->lock);
        ctx->read_calls++;
        // The indexes are tested under the lock and decide what is read; the unread test above was
        // only a hint.
        while (ctx->read_idx < ctx->write_idx) {
            // Room is measured against the largest block, not the next one. With 102-byte slots
            // and len 250, two full blocks are copied and the remaining 46 bytes end the loop.
            if (mode == 0 && len < ctx->BlockSize) break;
            if ((mode == 1 || mode == 3) && len + ctx->bs_byte < ctx->BlockSize) break;
            const char *s = slot(ctx, ctx->read_idx);
            const size_t n = get_prefix(ctx, s);
            ctx->read_idx++;
            ctx->read_bytes += n;
            if (mode == 2) {
                proc(s + ctx->bs_byte, n, user);
            } else {
                const size_t k = mode == 0 ? n + ctx->bs_byte : n;
                memcpy(dst, mode == 0 ? s : s + ctx->bs_byte, k);
                dst += k;
                len -= k;
                copied += static_cast<int64_t>(k);
            }
            ctx->count--;
            ctx->unread.fetch_sub(static_cast<int64_t>(n));
            if (mode == 1) break;
        }
    }
    pcond_signal(ctx->space_ev);
    return copied;
}

int64_t rbuf_read(rbuf_ctx *ctx, void *buf, size_t len) { return rbuf_read_imp(ctx, buf, nullptr, nullptr, len, 0, 0); }

int64_t rbuf_read_block(rbuf_ctx *ctx, void *buf, size_t len)
{
    return rbuf_read_imp(ctx, buf, nullptr, nullptr, len, 1, 0);
}

int64_t rbuf_read_block_wait(rbuf_ctx *ctx, void *buf, size_t len, int ms)
{
    return rbuf_read_imp(ctx, buf, nullptr, nullptr, len, 1, ms);
}

int64_t rbuf_read_proc(rbuf_ctx *ctx, rbuf_proc proc, void *user)
{
    return rbuf_read_imp(ctx, nullptr, proc, user, 0, 2, 0);
}

int64_t rbuf_read_data(rbuf_ctx *ctx, void *buf, size_t len)
{
    return rbuf_read_imp(ctx, buf, nullptr, nullptr, len, 3, 0);
}

int64_t rbuf_read_data_wait(rbuf_ctx *ctx, void *buf, size_t len, int ms)
{
    return rbuf_read_imp(ctx, buf, nullptr, nullptr, len, 3, ms);
}

int64_t rbuf_get_bytes(rbuf_ctx *ctx) { return ctx->unread.load(); }

int rbuf_is_empty(rbuf_ctx *ctx)
{
    pl_mutex_guard g(ctx->lock);
    return ctx->read_idx >= ctx->write_idx ? 1 : 0;
}

int rbuf_has_drop(rbuf_ctx *ctx)
{
    pl_mutex_guard g(ctx->lock);
    return ctx->drop_count != 0 ? 1 : 0;
}

uint64_t rbuf_get_drop_count(rbuf_ctx *h)
{
    PAL_CHK_ASSERT(h!=NULL, 0);
    pl_mutex_guard g(h->lock);
    return h->drop_count;
}

int rbuf_get_stat(rbuf_ctx *ctx, rbuf_stat *st)
{
    // One hold of the lock covers all the fields, so the figures belong to the same moment.
    pl_mutex_guard g(ctx->lock);
    st->write_bytes = ctx->write_bytes;
    st->read_bytes = ctx->read_bytes;
    st->drop_bytes = ctx->drop_bytes;
    st->write_count = ctx->write_count;
    st->read_calls = ctx->read_calls;
    st->drop_count = ctx->drop_count;
    return 0;
}

const char *rbuf_block_next(rbuf_cursor *cur, size_t *len)
{
    if (cur->pos >= cur->len || cur->len - cur->pos < 2) return nullptr;
    uint16_t n;
    memcpy(&n, cur->data + cur->pos, sizeof n);
    // Comparing what is left avoids adding an untested length to pos. With 10 bytes filled and a
    // first prefix of 5, pos moves to 7; a next prefix above 1 would overrun and returns NULL with
    // pos unchanged.
    if (cur->len - cur->pos - 2 < n) return nullptr;
    const char *payload = cur->data + cur->pos + 2;
    cur->pos += 2 + static_cast<size_t>(n);
    if (len) *len = n;
    return payload;
}
