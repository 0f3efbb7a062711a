// Multi-digest engine.
#include "roreri/tframe/file_hash.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "roreri/env/os_malloc.h"
#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "roreri/hash/sha256.h"
#include "roreri/hash/sha512.h"
#include "roreri/hash/sm3.h"
#include "roreri/hash/xxh.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"
#include "roreri/tframe/kind_team.h"

namespace {

struct file_hash_kind {
    const char *name;
    uint32_t flag;
};

// Canonical order: whole-stream kinds, then per-block kinds.
constexpr file_hash_kind g_file_hash_kinds[] = {
    {"md5", FILE_HASH_MD5},       {"sha1", FILE_HASH_SHA1},       {"sha256", FILE_HASH_SHA256},
    {"sha512", FILE_HASH_SHA512}, {"sm3", FILE_HASH_SM3},         {"xxh3", FILE_HASH_XXH3},
    {"pmd5", FILE_HASH_PMD5},     {"psha1", FILE_HASH_PSHA1},     {"psha256", FILE_HASH_PSHA256},
    {"psha512", FILE_HASH_PSHA512}, {"psm3", FILE_HASH_PSM3},     {"pxxh3", FILE_HASH_PXXH3},
};

} // namespace

int file_hash_str_2_flags(const char *list)
{
    if (list == NULL)
        return -1;
    uint32_t flags = 0;
    std::string_view rest(list);
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        for (const file_hash_kind &k : g_file_hash_kinds) {
            if (item == k.name) {
                flags |= k.flag;
                break;
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return flags ? (int)flags : -1;
}

const char *file_hash_flags_2_str(uint32_t flags)
{
    static thread_local char buf[512];
    size_t len = 0;
    buf[0] = '\0';
    for (const file_hash_kind &k : g_file_hash_kinds) {
        if (!(flags & k.flag))
            continue;
        size_t n = strlen(k.name);
        memcpy(buf + len, k.name, n);
        len += n;
        buf[len++] = '|';
    }
    if (len)
        len--; // the last "|"
    buf[len] = '\0';
    return buf;
}

namespace {

// Operations of one whole-stream digest on an opaque state.
struct digest_ops {
    int len;
    void *(*make)();
    void (*drop)(void *);
    void (*update)(void *, const void *, size_t);
    void (*final)(void *, uint8_t *);
    int (*get)(const void *, char *, size_t);
    int (*set)(void *, const char *);
    void (*once)(const void *, size_t, uint8_t *);
};

template <typename C, void (*Init)(C *)>
void *make_state() {
    auto *c = static_cast<C *>(safe_malloc(sizeof(C)));
    Init(c);
    return c;
}

#define DIGEST_OPS(C, pfx, LEN)                                                                  \
    digest_ops {                                                                                 \
        LEN, make_state<C, pfx##_init>, os_free,                                                 \
            [](void *c, const void *d, size_t n) { pfx##_update(static_cast<C *>(c), d, n); },   \
            [](void *c, uint8_t *o) { pfx##_final(static_cast<C *>(c), o); },                    \
            [](const void *c, char *t, size_t n) { return pfx##_get_ctx(static_cast<const C *>(c), t, n); }, \
            [](void *c, const char *t) { return pfx##_set_ctx(static_cast<C *>(c), t); },        \
            [](const void *d, size_t n, uint8_t *o) { pfx(d, n, o); }                            \
    }

const digest_ops g_ops[6] = {
    DIGEST_OPS(pl_md5_ctx, pl_md5, PL_MD5_LEN),
    DIGEST_OPS(pl_sha1_ctx, pl_sha1, PL_SHA1_LEN),
    DIGEST_OPS(pl_sha256_ctx, pl_sha256, PL_SHA256_LEN),
    DIGEST_OPS(pl_sha512_ctx, pl_sha512, PL_SHA512_LEN),
    DIGEST_OPS(pl_sm3_ctx, pl_sm3, PL_SM3_LEN),
    digest_ops{PL_XXH3_128_LEN,
               []() -> void * { return pl_xxh3_128_new(); },
               [](void *c) { pl_xxh3_128_free(static_cast<pl_xxh3_ctx *>(c)); },
               [](void *c, const void *d, size_t n) { pl_xxh3_128_update(static_cast<pl_xxh3_ctx *>(c), d, n); },
               [](void *c, uint8_t *o) { pl_xxh3_128_final(static_cast<const pl_xxh3_ctx *>(c), o); },
               [](const void *c, char *t, size_t n) {
                   return pl_xxh3_128_get_ctx(static_cast<const pl_xxh3_ctx *>(c), t, n);
               },
               [](void *c, const char *t) { return pl_xxh3_128_set_ctx(static_cast<pl_xxh3_ctx *>(c), t); },
               [](const void *d, size_t n, uint8_t *o) { pl_xxh3_128(d, n, o); }},
};

constexpr uint32_t kWholeKinds = FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_SHA256 | FILE_HASH_SHA512 |
                                 FILE_HASH_SM3 | FILE_HASH_XXH3;
constexpr int kStateText = 4096;
constexpr int kSumText = 64 * 9 + 1;

// Canonical index i: 0..5 whole-stream (ops i), 6..11 per block (ops i - 6).
bool selected(const file_hash_ctx *ctx, int i) { return (ctx->flags & g_file_hash_kinds[i].flag) != 0; }

void read_error(file_hash_ctx *ctx) { file_src_error(ctx->pread, ctx->vperror, ctx->user, ctx->errp); }

void kind_update(void *user, int k, const void *data, size_t len) {
    auto *ctx = static_cast<file_hash_ctx *>(user);
    g_ops[k].update(ctx->state[k], data, len);
}

// Threads for the second and further whole-stream kinds, or NULL when fewer
// than two are selected or a thread cannot be made (then one thread runs
// every kind, with the same results).
kind_team *team_new(file_hash_ctx *ctx) {
    int kinds[6], n = 0;
    for (int i = 0; i < 6; i++)
        if (selected(ctx, i)) kinds[n++] = i;
    if (n < 2) return nullptr;
    kind_team *t = kind_team_new("hash_kind", kinds + 1, n - 1, kind_update, ctx, ctx->thread_opt);
    if (t == nullptr) PAL_WARN("per-kind digest threads not available: one thread runs every kind\n");
    return t;
}

int32_t cache_read(void *cache, void *buf, uint32_t len, uint64_t off) {
    return read_ahead_pread(static_cast<read_ahead_cache *>(cache), buf, len, off);
}

// The per-block kinds of one block.
void block_kinds(file_hash_ctx *ctx, const void *data, size_t len, uint64_t block_idx) {
    for (int j = 0; j < 6; j++) {
        if (!selected(ctx, 6 + j)) continue;
        uint8_t d[64];
        g_ops[j].once(data, len, d);
        mem_add_buf(ctx->psum[j], d, int(block_idx));
    }
}

// The first selected whole-stream kind: the one the consumer runs itself
// when the others have threads.
int first_kind(const file_hash_ctx *ctx) {
    for (int i = 0; i < 6; i++)
        if (selected(ctx, i)) return i;
    return -1;
}

// Consumer with per-kind threads: it runs the first kind and the per-block
// kinds and hands each block to the other kinds' threads, which may stay
// behind by a few blocks; a block is released once every kind is done
// with it.  When no further block is there (the end of a call, a slow
// source) every block held is finished and released, so the reader never
// waits for a block that is only held back.
void team_consumer(file_hash_ctx *ctx) {
    const int own = first_kind(ctx);
    const uint32_t slack = ctx->blocks->max_queue_size > 1 ? ctx->blocks->max_queue_size - 1 : 1;
    const uint32_t most = slack < KIND_TEAM_ROUNDS - 1 ? slack : KIND_TEAM_ROUNDS - 1;
    uint32_t held = 0;  // blocks taken and not released, oldest first
    auto release_done = [&] {
        // rounds end in order: fewer running than held frees the oldest
        while (held > 0 && kind_team_running(ctx->team) < held) {
            mbuf_read_release(ctx->blocks);
            held--;
        }
    };
    auto drain = [&] {
        kind_team_wait(ctx->team);
        release_done();
    };
    while (ctx->stop.load() == 0) {
        size_t len = 0;
        char *b = mbuf_get_read_block_at(ctx->blocks, held, &len);
        if (b == nullptr) {
            if (held > 0) {
                drain();
                continue;
            }
            // Every published block sets the event: the time-out only
            // bounds how late a stop is seen when nothing comes.
            pcond_wait(ctx->blocks->data_ev, 200);
            continue;
        }
        // Blocks are numbered from 0 within the batch in publishing order.
        const uint64_t idx = uint64_t(ctx->blocks->read_idx.load()) + held;
        kind_team_start(ctx->team, b, len);
        g_ops[own].update(ctx->state[own], b, len);
        block_kinds(ctx, b, len, idx);
        held++;
        if (len < ctx->block_size) {
            // A short block ends the stream: every kind ends it, and the
            // consumer says it is gone before the last release (the writer
            // returns once it is released).
            kind_team_wait(ctx->team);
            while (held > 1) {
                mbuf_read_release(ctx->blocks);
                held--;
            }
            ctx->consumer_ended = 1;
            mbuf_read_release(ctx->blocks);
            return;
        }
        release_done();
        if (held > most) {
            kind_team_wait_running(ctx->team, most);
            release_done();
        }
    }
    // stopped: every kind at the same byte
    drain();
}

int hash_consumer(void *arg) {
    auto *ctx = static_cast<file_hash_ctx *>(arg);
    while (ctx->stop.load() == 0) {
        size_t len = 0;
        // Every published block sets the event: the time-out only bounds
        // how late a stop is seen when nothing comes.
        char *b = mbuf_read_block_wait(ctx->blocks, &len, 200);
        if (b == nullptr) continue;
        if (ctx->team != nullptr) {
            // from this block on (it is still unreleased)
            team_consumer(ctx);
            break;
        }
        // Blocks are numbered from 0 within the batch in publishing order.
        file_hash_update(ctx, b, len, uint64_t(ctx->blocks->read_idx.load()));
        // A short block ends the stream.  Say so before releasing it: the
        // writer returns once the block is released, and its next call must
        // see that this consumer is gone.
        const bool last = len < ctx->block_size;
        if (last) ctx->consumer_ended = 1;
        mbuf_read_release(ctx->blocks);
        if (last) break;
    }
    ctx->consumer_ended = 1;
    return 0;
}

int start_consumer(file_hash_ctx *ctx) {
    ctx->consumer_ended = 0;
    ctx->consumer = os_thread_init2("hash_cal", hash_consumer, ctx, 0, ctx->thread_opt);
    if (ctx->consumer != nullptr) return 0;
    ERRP_SET(ctx->errp, -8, NULL);
    return -1;
}

// Reads the block at off into the free ring slot b, to be published by the
// next call if it starts there.  Only within a source of known size; a
// failed read leaves nothing (the next call reads again and reports it).
void read_ahead_block(file_hash_ctx *ctx, char *b, uint64_t off) {
    const uint64_t limit = ctx->cache->limit;
    if (limit == 0 || off >= limit) return;
    const uint32_t n = limit - off < ctx->block_size ? uint32_t(limit - off) : ctx->block_size;
    const int64_t r = file_src_read_full(cache_read, ctx->cache, b, n, off);
    if (r <= 0) return;
    ctx->ahead_block = b;
    ctx->ahead_off = off;
    ctx->ahead_len = uint32_t(r);
}

// Waits until every published block was hashed; meanwhile the block at
// next_off is read ahead when ahead is set.
int wait_consumer(file_hash_ctx *ctx, int ret, bool ahead, uint64_t next_off) {
    uint64_t start = os_mono_ms();
    while (!mbuf_read_done(ctx->blocks)) {
        if (ctx->stop.load() != 0) return -1;
        if (os_mono_ms() - start >= uint64_t(ctx->timeout_ms)) {
            ERRP_SET(ctx->errp, -40, NULL);
            return -1;
        }
        if (ahead) {
            if (char *b = mbuf_get_write_block(ctx->blocks)) {
                ahead = false;
                read_ahead_block(ctx, b, next_off);
                continue;
            }
        }
        mbuf_wait_read_done(ctx->blocks, 200);  // every release sets the event
    }
    return ret;
}

int cal_loop(file_hash_ctx *ctx, uint64_t offset, uint32_t len) {
    // bytes of the call's first block that were read ahead
    uint32_t first = 0;
    if (ctx->blocks != nullptr) {
        if (ctx->consumer != nullptr && ctx->consumer_ended.load()) {
            // The stream ended on a short block earlier; more data needs a new consumer.
            int out = 0;
            os_thread_wait_kill_exit(ctx->consumer, 1000, &out);
            ctx->consumer = nullptr;
        }
        const bool use = ctx->ahead_len != 0 && ctx->ahead_off == offset;
        const uint32_t ahead = ctx->ahead_len;
        ctx->ahead_len = 0;
        mbuf_reset(ctx->blocks);
        if (ctx->consumer == nullptr && start_consumer(ctx) != 0) return -1;
        // the reset keeps the slot read ahead as the batch's first
        if (use && mbuf_get_write_block(ctx->blocks) == ctx->ahead_block) {
            first = ahead < len ? ahead : len;
            if (mbuf_alloc_unref(ctx->blocks, first) != 0) return -1;
        }
    }
    uint64_t walked = 0;
    int ret = 0;
    // a short first block is the end of the data, as a short read is
    if (first == 0 || (first == ctx->block_size && first < len))
        ret = file_src_walk(
            cache_read, ctx->cache, ctx->block_size, offset + first, len - first, ctx->errp, &walked,
            [&]() -> char * {
                if (ctx->blocks == nullptr) return ctx->inline_block;
                char *b = mbuf_get_write_block_wait(ctx->blocks, &ctx->stop, ctx->timeout_ms);
                if (b == nullptr) ERRP_SET(ctx->errp, -40, NULL);
                return b;
            },
            [&](char *dst, size_t r, uint64_t k) {
                if (ctx->blocks != nullptr)
                    mbuf_alloc_unref(ctx->blocks, r);
                else
                    file_hash_update(ctx, dst, r, k);
                return true;
            },
            [&] { read_error(ctx); }, first != 0 ? 1 : 0);
    ctx->last_len = first + walked;
    if (ctx->blocks == nullptr) return ret;
    // the next call goes on where this one ended whole
    const bool ahead = ret == 0 && ctx->last_len == len && ctx->stop.load() == 0;
    return wait_consumer(ctx, ret, ahead, offset + len);
}

// ---- pool mode -------------------------------------------------------------

}  // namespace

// A span of whole blocks read straight into data; its blocks are hashed
// where they lie, in batches of `per` blocks that the pool's workers and the
// reader claim one at a time.  It is read again only once every batch ended.
struct hash_span {
    file_hash_ctx *ctx;
    char *data;
    uint32_t len;       // bytes of the current round
    uint32_t per;       // blocks per batch
    uint64_t first_idx; // index within the call of its first block
    // The round's batch count (high half) and the next batch to claim (low
    // half) in one word: a task of an earlier round that runs late sees
    // either its round used up or the whole new round, never a mix of both.
    std::atomic<uint64_t> claim;
    std::atomic<uint32_t> busy;  // batches of the round not ended
};

struct hash_ring {
    uint32_t span_size;  // whole blocks
    uint32_t spans;
    uint32_t per;        // blocks per batch
    uint32_t tasks;      // most pool tasks per span: one per worker
    pcond *span_done;    // set by the last batch of a span
    hash_span *span;
    char *data;
};

namespace {

constexpr uint32_t kBatchBytes = 1u << 20;  // a hand-over per MiB, not per block
constexpr uint64_t kRingBytes = 8u << 20;   // the spans of one source together

void ring_free(hash_ring *r) {
    if (r == nullptr) return;
    if (r->span_done != nullptr) pcond_exit(r->span_done);
    if (r->span != nullptr)
        for (uint32_t i = 0; i < r->spans; i++) r->span[i].~hash_span();
    os_free(r->span);
    os_free_align(r->data);
    os_free(r);
}

// The read-ahead of the pool mode.  A span holds at least one batch and the
// cache's size (the reads the cache would merge); there are enough spans
// that the workers have batches to hash while the next span is read, within
// kRingBytes (at least three spans, at most the spans of one call).  The
// buffers are reused span after span.
hash_ring *ring_new(file_hash_ctx *ctx) {
    const uint64_t bs = ctx->block_size;
    const int32_t n = thread_pool_get_count(ctx->pool);
    const uint64_t workers = n > 0 ? uint64_t(n) : 1;
    const uint64_t per = std::min<uint64_t>(std::max<uint64_t>(1, kBatchBytes / bs), ctx->block_count);
    uint64_t blocks = std::max<uint64_t>(per, (ctx->cache->size + bs - 1) / bs);
    blocks = std::min<uint64_t>((blocks + per - 1) / per * per, ctx->block_count);
    const uint64_t batches = (blocks + per - 1) / per;
    const uint64_t per_call = (ctx->block_count + blocks - 1) / blocks;
    uint64_t spans = 2 + (workers + batches - 1) / batches;
    spans = std::min(spans, std::max<uint64_t>(3, kRingBytes / (blocks * bs)));
    spans = std::min(spans, per_call);
    auto *r = static_cast<hash_ring *>(os_malloc0(sizeof(hash_ring)));
    if (r == nullptr) return nullptr;
    r->span_size = uint32_t(blocks * bs);
    r->spans = uint32_t(spans);
    r->per = uint32_t(per);
    r->tasks = uint32_t(std::min(workers, batches));
    r->span_done = pcond_init();
    r->data = static_cast<char *>(os_malloc_huge(size_t(r->span_size) * r->spans));
    auto *span = static_cast<hash_span *>(os_malloc0(sizeof(hash_span) * r->spans));
    if (r->span_done == nullptr || r->data == nullptr || span == nullptr) {
        os_free(span);
        ring_free(r);
        return nullptr;
    }
    r->span = span;
    for (uint32_t i = 0; i < r->spans; i++) {
        hash_span *sp = new (&r->span[i]) hash_span{};
        sp->ctx = ctx;
        sp->data = r->data + size_t(i) * r->span_size;
    }
    return r;
}

// The index of the next unclaimed batch of the span's round, or -1.
int64_t claim_batch(hash_span *sp) {
    uint64_t v = sp->claim.load(std::memory_order_acquire);
    while (uint32_t(v) < uint32_t(v >> 32))
        if (sp->claim.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return int64_t(uint32_t(v));
    return -1;
}

// Hashes batches of the span until none is left to claim.
void run_batches(hash_span *sp) {
    file_hash_ctx *ctx = sp->ctx;
    const uint32_t bs = ctx->block_size;
    for (int64_t j; (j = claim_batch(sp)) >= 0;) {
        const uint32_t blocks = sp->len / bs + (sp->len % bs != 0 ? 1 : 0);
        const uint32_t first = uint32_t(j) * sp->per;
        const uint32_t last = std::min(first + sp->per, blocks);
        for (uint32_t i = first; i < last; i++) {
            const uint32_t at = i * bs;
            block_kinds(ctx, sp->data + at, std::min(bs, sp->len - at), sp->first_idx + i);
        }
        if (sp->busy.fetch_sub(1, std::memory_order_acq_rel) == 1) pcond_signal(ctx->ring->span_done);
    }
}

void batch_task(void *arg) { run_batches(static_cast<hash_span *>(arg)); }

// Waits until every batch of the span ended: 0, or -1 after timeout_ms.  The
// batches no worker took yet the reader hashes itself rather than wait for
// a worker to wake.
int span_wait(file_hash_ctx *ctx, hash_span *sp) {
    run_batches(sp);
    const uint64_t start = os_mono_ms();
    while (sp->busy.load(std::memory_order_acquire) != 0) {
        if (os_mono_ms() - start >= uint64_t(ctx->timeout_ms)) {
            ERRP_SET(ctx->errp, -40, NULL);
            return -1;
        }
        pcond_wait(ctx->ring->span_done, 200);  // every span's last batch sets it
    }
    return 0;
}

// Hands the len bytes in the span, blocks from index k on, to the pool: 0,
// or -1 when a task cannot be queued (the span's batches are hashed all the
// same, by whoever waits for the span).
int span_submit(file_hash_ctx *ctx, hash_span *sp, uint32_t len, uint64_t k) {
    const hash_ring *ring = ctx->ring;
    const uint32_t bs = ctx->block_size;
    const uint32_t blocks = len / bs + (len % bs != 0 ? 1 : 0);
    const uint32_t n = (blocks + ring->per - 1) / ring->per;
    sp->len = len;
    sp->per = ring->per;
    sp->first_idx = k;
    sp->busy.store(n, std::memory_order_relaxed);
    sp->claim.store(uint64_t(n) << 32, std::memory_order_release);
    for (uint32_t j = 0; j < std::min(n, ring->tasks); j++) {
        if (thead_ctx_create(ctx->pool, batch_task, sp) != 0) {
            ERRP_SET(ctx->errp, -8, NULL);
            return -1;
        }
    }
    return 0;
}

int cal_pool(file_hash_ctx *ctx, uint64_t offset, uint32_t len) {
    if (thread_pool_pending(ctx->pool) != 0) {
        PAL_ERR("thread_pool must empty");
        ERRP_SET(ctx->errp, -1, NULL);
        return -1;
    }
    hash_ring *ring = ctx->ring;
    const uint32_t bs = ctx->block_size;
    const uint64_t end = offset + len;
    const uint64_t limit = ctx->cache->limit;
    uint64_t p = offset, k = 0;
    uint32_t next = 0;
    int ret = 0;
    while (p < end) {
        hash_span *sp = &ring->span[next];
        next = (next + 1) % ring->spans;
        if (span_wait(ctx, sp) != 0) {
            ret = -1;
            break;
        }
        // The spans are the read-ahead: they go to the source straight, and
        // never beyond the call's range or the source's end.
        const uint64_t full = std::min<uint64_t>(ring->span_size, end - p);
        const uint64_t want = limit == 0 ? full : p < limit ? std::min(full, limit - p) : 0;
        uint32_t got = 0;
        const bool failed = file_src_read_part(ctx->pread, ctx->user, sp->data, uint32_t(want), p, &got) != 0;
        if (failed) {
            read_error(ctx);
            // the whole blocks before the failing read count, as read one by one
            got -= got % bs;
            ret = -1;
        } else if (got == 0 && p == offset) {
            ERRP_SET(ctx->errp, -110, NULL);
            ret = -1;
        }
        if (got != 0 && span_submit(ctx, sp, got, k) != 0) ret = -1;
        p += got;
        k += got / bs + (got % bs != 0 ? 1 : 0);
        // a short span is the end of the data
        if (ret != 0 || got < full) break;
    }
    ctx->last_len = p - offset;
    for (uint32_t i = 0; i < ring->spans; i++)
        if (span_wait(ctx, &ring->span[i]) != 0) ret = -1;
    // tasks that found their span hashed by others may still be queued
    uint64_t start = os_mono_ms();
    while (thread_pool_wait_idle(ctx->pool, 200) != 0) {
        if (os_mono_ms() - start >= uint64_t(ctx->timeout_ms)) {
            ERRP_SET(ctx->errp, -40, NULL);
            return -1;
        }
    }
    return ret;
}

// The sums text of per-block kind j (0..5) as the resume text has it.
std::string sum_text(mem_add_ctx *m) {
    char buf[kSumText];
    mem_add_get_sum(m, buf, sizeof buf);
    return buf;
}

}  // namespace

void file_hash_update(file_hash_ctx *ctx, const void *data, size_t len, uint64_t block_idx) {
    if (ctx->team != nullptr) {
        // the first kind here, the others on their threads
        kind_team_start(ctx->team, data, len);
        const int own = first_kind(ctx);
        g_ops[own].update(ctx->state[own], data, len);
        kind_team_wait(ctx->team);
    } else {
        for (int i = 0; i < 6; i++)
            if (selected(ctx, i)) g_ops[i].update(ctx->state[i], data, len);
    }
    block_kinds(ctx, data, len, block_idx);
}

file_hash_ctx *file_hash_open(const file_hash_param *param, pl_err *errp) {
    PL_ASSERT_IMP(PAL_LOG_TAG, param != nullptr, "expr[%s]: assert failed\n", "param!=NULL");
    PL_ASSERT_IMP(PAL_LOG_TAG, errp != nullptr, "expr[%s]: assert failed\n", "errp!=NULL");
    if ((param->flags & ~uint32_t(FILE_HASH_ALL)) != 0) {
        PAL_ERR("flag=0x%x\n", param->flags);
        ERRP_SET(errp, -37, NULL);
        return nullptr;
    }
    if (param->flags == 0 || param->total_size > uint64_t(INT64_MAX) || param->block_size == 0) {
        ERRP_SET(errp, -2, NULL);
        return nullptr;
    }
    auto *ctx = static_cast<file_hash_ctx *>(safe_malloc(sizeof(file_hash_ctx)));
    new (&ctx->stop) std::atomic<uint8_t>(0);
    new (&ctx->consumer_ended) std::atomic<uint8_t>(0);
    ctx->team = nullptr;
    ctx->ahead_block = nullptr;
    ctx->ahead_len = 0;
    ctx->flags = param->flags;
    ctx->user = param->user;
    ctx->pread = param->pread != nullptr ? param->pread : file_src_pread_default;
    ctx->vperror = param->vperror;
    ctx->errp = errp;
    ctx->block_size = param->block_size;
    ctx->block_count = param->block_count;
    ctx->max_len = uint64_t(ctx->block_size) * ctx->block_count;
    ctx->resume = param->resume != nullptr ? safe_strdup(param->resume) : nullptr;
    ctx->timeout_ms = param->timeout_ms != 0 ? param->timeout_ms : 120000;
    ctx->text = str_buf_new();
    ctx->parallel = param->parallel;
    if (param->thread_opt != nullptr) {
        memcpy(ctx->thread_opt_copy, param->thread_opt, sizeof ctx->thread_opt_copy);
        ctx->thread_opt = ctx->thread_opt_copy;
    }
    if (param->pool != nullptr) {
        ctx->pool = param->pool;
        ctx->outside_pool = 1;
    }
    read_ahead_opt ro{param->read_ahead_size, param->total_size, ctx->user, ctx->pread};
    ctx->cache = read_ahead_new(&ro);
    if (ctx->cache == nullptr) {
        ERRP_SET(errp, -8, NULL);
        file_hash_close(ctx);
        return nullptr;
    }
    // The states exist from the start, restored from the resume text or
    // fresh, so results asked before any data are the right ones.  A saved
    // line that does not restore refuses the open: going on would give
    // digests of a different stream.
    char saved[kStateText];
    for (int i = 0; i < 12; i++) {
        if (!selected(ctx, i)) continue;
        file_hash_find_ctx(ctx->resume, g_file_hash_kinds[i].flag, saved, sizeof saved);
        bool bad = false;
        if (i < 6) {
            ctx->state[i] = g_ops[i].make();
            if (saved[0] != '\0' && g_ops[i].set(ctx->state[i], saved) != 0) bad = true;
        } else {
            ctx->psum[i - 6] = mem_add_malloc(g_ops[i - 6].len, 0, nullptr);
            if (ctx->psum[i - 6] == nullptr) {
                ERRP_SET(errp, -8, NULL);
                file_hash_close(ctx);
                return nullptr;
            }
            if (saved[0] != '\0' && mem_add_set_sum(ctx->psum[i - 6], saved) != 0) bad = true;
        }
        if (bad) {
            PAL_ERR("resume state of %s [%s] failed\n", g_file_hash_kinds[i].name, saved);
            ERRP_SET(errp, -2, "the saved %s state cannot be restored", g_file_hash_kinds[i].name);
            file_hash_close(ctx);
            return nullptr;
        }
    }
    if (file_hash_init_env(ctx) < 0) {
        file_hash_close(ctx);
        return nullptr;
    }
    return ctx;
}

int file_hash_init_env(file_hash_ctx *ctx) {
    if (ctx->max_len == 0 || ctx->ready) return 0;
    ctx->block_count = uint32_t((ctx->max_len + ctx->block_size - 1) / ctx->block_size);
    if (ctx->flags & kWholeKinds) ctx->parallel = 0;
    ctx->team = team_new(ctx);
    // Per-block accumulators get a record slot per block of a call; the sums carry over.
    for (int j = 0; j < 6; j++) {
        if (!selected(ctx, 6 + j)) continue;
        std::string sums = sum_text(ctx->psum[j]);
        mem_add_ctx *m = mem_add_malloc(g_ops[j].len, int(ctx->block_count), sums.c_str());
        if (m == nullptr) {
            ERRP_SET(ctx->errp, -8, NULL);
            return -1;
        }
        mem_add_free(ctx->psum[j]);
        ctx->psum[j] = m;
    }
    if (ctx->parallel) {
        if (ctx->pool == nullptr) {
            thread_pool_param tp{0, "phash_thread_pool", ctx->thread_opt};
            ctx->pool = thread_pool_init(&tp);
            if (ctx->pool == nullptr) {
                PAL_ERR("thread_pool_init failed\n");
                ERRP_SET(ctx->errp, -8, NULL);
                return -1;
            }
        }
        ctx->ring = ring_new(ctx);
        if (ctx->ring == nullptr) {
            PAL_ERR("mbuf_init(len=%d) failed\n", int(ctx->max_len));
            ERRP_SET(ctx->errp, -8, NULL);
            return -1;
        }
    } else if (ctx->flags == FILE_HASH_XXH3) {
        // XXH3 keeps pace with the reads: the reader hashes each piece
        // itself while it is in the cache, with no hand-over to a thread
        ctx->inline_block = static_cast<char *>(os_malloc0(ctx->block_size));
        if (ctx->inline_block == nullptr) {
            ERRP_SET(ctx->errp, -8, NULL);
            return -1;
        }
    } else {
        // the kinds' threads may stay behind the consumer: twice the slots
        uint32_t slots = file_src_ring_slots(ctx->block_size, ctx->block_count);
        if (ctx->team != nullptr) slots = std::min(2 * slots, std::max(ctx->block_count, slots));
        ctx->blocks = mbuf_init_ring(slots, ctx->block_size);
        if (ctx->blocks == nullptr) {
            PAL_ERR("mbuf_init(len=%d) failed\n", int(ctx->max_len));
            ctx->inline_block = static_cast<char *>(os_malloc0(ctx->block_size));
            if (ctx->inline_block == nullptr) {
                ERRP_SET(ctx->errp, -8, NULL);
                return -1;
            }
        } else if (start_consumer(ctx) != 0) {
            return -1;
        }
    }
    ctx->ready = 1;
    return 0;
}

int file_hash_cal(file_hash_ctx *ctx, uint64_t offset, uint32_t len) {
    ctx->last_len = 0;
    if (ctx->max_len != 0 && len > ctx->max_len) {
        PAL_ERR("len=%u > max_len=%u\n", len, unsigned(ctx->max_len));
        return -1;
    }
    if (ctx->max_len == 0) {
        if (len == 0) return 0;
        ctx->max_len = (uint64_t(len) + ctx->block_size - 1) / ctx->block_size * ctx->block_size;
    }
    if (file_hash_init_env(ctx) < 0) return -1;
    for (int j = 0; j < 6; j++)
        if (ctx->psum[j] != nullptr) mem_add_restart(ctx->psum[j]);
    if (len == 0) return 0;
    return ctx->pool != nullptr && ctx->parallel ? cal_pool(ctx, offset, len) : cal_loop(ctx, offset, len);
}

uint64_t file_hash_last_len(const file_hash_ctx *ctx) { return ctx->last_len; }

int file_hash_get(file_hash_ctx *ctx, uint32_t kind, void *out, size_t size) {
    for (int i = 0; i < 12; i++) {
        if (!selected(ctx, i) || (kind & g_file_hash_kinds[i].flag) == 0) continue;
        const digest_ops &ops = g_ops[i < 6 ? i : i - 6];
        if (size < size_t(ops.len)) return -1;
        if (i < 6) {
            ops.final(ctx->state[i], static_cast<uint8_t *>(out));
            return 0;
        }
        return mem_add_get_digest(ctx->psum[i - 6], out, size);
    }
    return -1;
}

int file_hash_get_ctx(file_hash_ctx *ctx, char *out, size_t size) {
    std::string all;
    char st[kStateText];
    for (int i = 0; i < 12; i++) {
        if (!selected(ctx, i)) continue;
        if (i < 6) {
            st[0] = '\0';
            g_ops[i].get(ctx->state[i], st, sizeof st);
            all += g_file_hash_kinds[i].name;
            all += ' ';
            all += st;
        } else {
            all += g_file_hash_kinds[i].name;
            all += ' ';
            all += sum_text(ctx->psum[i - 6]);
        }
        all += '\n';
    }
    if (!all.empty()) all.pop_back();
    str_safecopy(out, size, all.c_str());
    return 0;
}

int file_hash_get_blocks(file_hash_ctx *ctx, char *out, size_t size) {
    std::string all;
    for (int j = 0; j < 6; j++) {
        if (!selected(ctx, 6 + j)) continue;
        if (out != nullptr) {
            mem_add_ctx *m = ctx->psum[j];
            std::string list(size_t(m->now_r_count) * size_t(2 * m->len + 1) + 1, '\0');
            mem_add_get_record(m, list.data(), list.size());
            all += g_file_hash_kinds[6 + j].name;
            all += ' ';
            all += list.c_str();
            all += '\n';
        }
        mem_add_restart(ctx->psum[j]);
    }
    if (out == nullptr) return 0;
    if (!all.empty()) all.pop_back();
    str_safecopy(out, size, all.c_str());
    return 0;
}

int file_hash_parse_blocks(char *line, str_vector *vec) {
    char *blank = strchr(line, ' ');
    if (blank == nullptr) return -1;
    char *nl = strchr(blank + 1, '\n');
    if (nl != nullptr) *nl = '\0';
    return str_split(blank + 1, "|", vec) < 0 ? -1 : 0;
}

int file_hash_find_ctx(const char *text, uint32_t kind, char *out, size_t size) {
    out[0] = '\0';
    if (text == nullptr) return 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        for (const file_hash_kind &k : g_file_hash_kinds) {
            if ((kind & k.flag) == 0) continue;
            size_t n = strlen(k.name);
            if (line.size() > n && line.compare(0, n, k.name) == 0 && line[n] == ' ') {
                std::string v(line.substr(n + 1));
                str_safecopy(out, size, v.c_str());
                return 0;
            }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}

int file_hash_set_ctx(file_hash_ctx *ctx, const char *text) {
    char st[kStateText];
    for (int i = 0; i < 12; i++) {
        if (!selected(ctx, i)) continue;
        file_hash_find_ctx(text, g_file_hash_kinds[i].flag, st, sizeof st);
        int r;
        if (i < 6) {
            r = g_ops[i].set(ctx->state[i], st);
        } else {
            mem_add_reset(ctx->psum[i - 6]);
            r = mem_add_set_sum(ctx->psum[i - 6], st);
        }
        if (r != 0) return r;
    }
    return 0;
}

int file_hash_close(file_hash_ctx *ctx) {
    if (ctx == nullptr) return 0;
    if (ctx->pool != nullptr && !ctx->outside_pool) thread_ctx_exit(ctx->pool);
    ring_free(ctx->ring);
    os_free(ctx->inline_block);
    ctx->stop = 1;
    if (ctx->consumer != nullptr) {
        pcond_signal(ctx->blocks->data_ev);
        int out = 0;
        os_thread_wait_kill_exit(ctx->consumer, 1000, &out);
    }
    if (ctx->blocks != nullptr) mbuf_exit(ctx->blocks);
    kind_team_free(ctx->team);
    for (int i = 0; i < 6; i++) {
        if (ctx->state[i] != nullptr) g_ops[i].drop(ctx->state[i]);
        if (ctx->psum[i] != nullptr) mem_add_free(ctx->psum[i]);
    }
    if (ctx->text != nullptr) str_buf_free(ctx->text);
    read_ahead_free(ctx->cache);
    os_free(ctx->resume);
    os_free(ctx);
    return 0;
}
