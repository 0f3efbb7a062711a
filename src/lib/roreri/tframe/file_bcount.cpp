/*
 * Counts how often each byte value occurs in ranges fetched through a read callback, and turns the
 * counts into percentages, a text table or a text form from which counting can resume. A context
 * is opened, given ranges through file_bcount_cal and closed; its counters add up across calls. In
 * pool mode tasks count the blocks and merge under a lock. Otherwise a ring passes blocks to one
 * consumer thread, or the calling thread counts them itself when the ring cannot be made. A call
 * succeeds only after its blocks are counted, so the counters can be read between calls.
 */
#include "roreri/tframe/file_bcount.h"


#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_safe.h"

namespace {

constexpr uint32_t kDefaultBlock = 2u << 20;
// Bounds each wait for an idle pool, a free ring slot or a drained ring; expiry is reported as
// -40.
constexpr int kWaitMs = 120000;

// Parses exactly 256 hexadecimal values joined by ','; false otherwise.
bool parse_counts(const char *text, uint64_t *out) {
    if (text == nullptr) return false;
    const char *p = text;
    for (int i = 0; i < 256; i++) {
        const char *end = strchr(p, ',');
        // Only the value at index 255 may lack a comma after it, and it must lack one, so 255 and
        // 257 fields both fail. On failure the values before the mismatch are already in out.
        if ((end == nullptr) != (i == 255)) return false;
        out[i] = strtoull(p, nullptr, 16);
        if (end != nullptr) p = end + 1;
    }
    return true;
}

void fill_stat(const uint64_t *counts, uint64_t total, file_bcount_stat *stat) {
    for (int i = 0; i < 256; i++) stat->percent[i] = total == 0 ? 0.0 : double(counts[i]) / double(total) * 100.0;
    stat->min = stat->max = stat->percent[0];
    // "Nonzero" refers to the byte value, not the share: with 90 zero bytes and 10 'A' in 100, max
    // is 90 and max_nonzero is 10.
    stat->max_nonzero = stat->percent[1];
    for (int i = 0; i < 256; i++) {
        if (stat->percent[i] < stat->min) stat->min = stat->percent[i];
        if (stat->percent[i] > stat->max) stat->max = stat->percent[i];
        if (i > 0 && stat->percent[i] > stat->max_nonzero) stat->max_nonzero = stat->percent[i];
    }
}

void block_task(void *arg) {
    auto *item = static_cast<mbuf2_item *>(arg);
    auto *ctx = static_cast<file_bcount_ctx *>(item->owner);
    // Counting into a local table keeps the lock down to 256 additions, so tasks can scan their
    // blocks in parallel.
    uint64_t local[256] = {};
    bcount_add_bytes(local, item->block, item->len);
    pl_mutex_guard g(ctx->lock);
    for (int i = 0; i < 256; i++) ctx->counters[i] += local[i];
}

// Thread body of the ring mode. While it runs it is the only writer of the counters, so it takes
// no lock. With 2 MiB blocks, a full block keeps it waiting for more and a 1 MiB block ends it;
// the 200 ms wait lets it notice stop when no data comes.
int consumer(void *arg) {
    auto *ctx = static_cast<file_bcount_ctx *>(arg);
    while (ctx->stop.load() == 0) {
        size_t len = 0;
        char *b = mbuf_read_block_wait(ctx->blocks, &len, 200);  // each block sets the event
        if (b == nullptr) continue;
        bcount_add_bytes(ctx->counters, b, len);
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

// The first call fixes the limit, because the buffers are sized from max_len once. With 2 MiB
// blocks a first call of 5 MiB sets 6 MiB; later a call of 6 MiB passes, while one byte more
// rounds to 8 MiB and fails with -2.
bool call_too_long(file_bcount_ctx *ctx, uint32_t len) {
    uint64_t rounded = (uint64_t(len) + ctx->block_size - 1) / ctx->block_size * ctx->block_size;
    if (ctx->max_len == 0) {
        ctx->max_len = rounded;
        return false;
    }
    if (rounded <= ctx->max_len) return false;
    PAL_ERR("len=%u > max_len=%" PRIu64 "\n", len, ctx->max_len);
    ERRP_SET(ctx->errp, -2, NULL);
    return true;
}

int cal_pool(file_bcount_ctx *ctx, uint64_t offset, uint32_t len) {
    if (ctx->blocks2 == nullptr) {
        ctx->blocks2 = mbuf2_init(ctx->max_len, ctx->block_size);
        if (ctx->blocks2 == nullptr) {
            ERRP_SET(ctx->errp, -8, NULL);
            return -1;
        }
    }
    // Has to follow the idle wait of the previous call, whose tasks read these blocks.
    mbuf2_clear(ctx->blocks2);
    // Shared by the two callbacks below: the first picks the item to read into, the second fills
    // in its length and owner and queues it for block_task.
    mbuf2_item *item = nullptr;
    int ret = file_src_walk(
        ctx->pread, ctx->user, ctx->block_size, offset, len, ctx->errp, &ctx->last_len,
        [&]() -> char * {
            item = mbuf2_get_block(ctx->blocks2);
            if (item == nullptr) PAL_ERR("alloc_wait_wctx failed\n");
            return item != nullptr ? item->block : nullptr;
        },
        [&](char *, size_t r, uint64_t) {
            item->len = r;
            item->owner = ctx;
            if (thead_ctx_create(ctx->pool, block_task, item) == 0) return true;
            ERRP_SET(ctx->errp, -8, NULL);
            return false;
        },
        [&] { file_src_error(ctx->pread, ctx->vperror, ctx->user, ctx->errp); });
    // Done even when the walk failed, since tasks already queued still use the blocks and add to
    // the counters.
    if (thread_pool_wait_idle(ctx->pool, kWaitMs) != 0) {
        PAL_ERR("thread_pool_wait_idle timeout !!!");
        ERRP_SET(ctx->errp, -40, NULL);
        ret = -1;
    }
    return ret;
}

int cal_loop(file_bcount_ctx *ctx, uint64_t offset, uint32_t len) {
    if (ctx->blocks == nullptr && ctx->inline_block == nullptr) {
        // max_len is a whole number of blocks, so the division is exact: 6 MiB in 2 MiB blocks
        // gives 3. call_too_long must have set it before.
        ctx->blocks = mbuf_init_ring(file_src_ring_slots(ctx->block_size, uint32_t(ctx->max_len / ctx->block_size)),
                                     ctx->block_size);
        if (ctx->blocks == nullptr) {
            PAL_ERR("mbuf_init(bs=%d) failed\n", int(ctx->block_size));
            // Fallback without a ring: one block, reused for every read and counted by the calling
            // thread. It stays set, so later calls do not try the ring again.
            ctx->inline_block = static_cast<char *>(os_malloc0(ctx->block_size));
            if (ctx->inline_block == nullptr) {
                ERRP_SET(ctx->errp, -8, NULL);
                return -1;
            }
        }
    }
    if (ctx->blocks != nullptr) {
        if (ctx->consumer != nullptr && ctx->consumer_ended.load()) {
            // The last call ended on a short block; a new range needs a new consumer.
            int out = 0;
            os_thread_wait_kill_exit(ctx->consumer, 1000, &out);
            ctx->consumer = nullptr;
        }
        mbuf_reset(ctx->blocks);
        if (ctx->consumer == nullptr) {
            // Cleared before the thread starts; clearing it afterwards could erase the mark of a
            // consumer that has already finished.
            ctx->consumer_ended = 0;
            ctx->consumer = os_thread_init2("bcount_cal", consumer, ctx, 0, nullptr);
            if (ctx->consumer == nullptr) {
                ERRP_SET(ctx->errp, -8, NULL);
                return -1;
            }
        }
    }
    int ret = file_src_walk(
        ctx->pread, ctx->user, ctx->block_size, offset, len, ctx->errp, &ctx->last_len,
        [&]() -> char * {
            if (ctx->blocks == nullptr) return ctx->inline_block;
            char *b = mbuf_get_write_block_wait(ctx->blocks, &ctx->stop, kWaitMs);
            if (b == nullptr) ERRP_SET(ctx->errp, -40, NULL);
            return b;
        },
        [&](char *dst, size_t r, uint64_t) {
            // In the ring the block is handed on with its length; the inline block must be counted
            // now, because the next read overwrites it.
            if (ctx->blocks != nullptr)
                mbuf_alloc_unref(ctx->blocks, r);
            else
                bcount_add_bytes(ctx->counters, dst, r);
            return true;
        },
        [&] { file_src_error(ctx->pread, ctx->vperror, ctx->user, ctx->errp); });
    if (ctx->blocks == nullptr) return ret;
    // The clock starts after reading, so the limit covers only the draining. A failed walk drains
    // too before its result is returned, as the consumer may still be counting earlier blocks.
    uint64_t start = os_mono_ms();
    while (!mbuf_read_done(ctx->blocks)) {
        if (ctx->stop.load() != 0) return -1;
        if (os_mono_ms() - start >= uint64_t(kWaitMs)) {
            ERRP_SET(ctx->errp, -40, NULL);
            return -1;
        }
        mbuf_wait_read_done(ctx->blocks, 200);  // every release sets the event
    }
    return ret;
}

}  // namespace

void bcount_add_bytes(uint64_t *counters, const void *data, size_t len) {
    // Four tables: a run of equal bytes does not wait on one counter.  Each
    // table takes at most a quarter of a piece, so 32-bit counts are enough.
    constexpr size_t kPiece = size_t(1) << 30;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t t[4][256];
    while (len != 0) {
        const size_t n = len < kPiece ? len : kPiece;
        memset(t, 0, sizeof t);
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            // memcpy allows any alignment. The host's byte order only decides which table a byte
            // goes to, and the tables are summed in the end.
            memcpy(&w, p + i, 8);
            t[0][w & 0xff]++;
            t[1][(w >> 8) & 0xff]++;
            t[2][(w >> 16) & 0xff]++;
            t[3][(w >> 24) & 0xff]++;
            t[0][(w >> 32) & 0xff]++;
            t[1][(w >> 40) & 0xff]++;
            t[2][(w >> 48) & 0xff]++;
            t[3][w >> 56]++;
        }
        // The rest of a piece, at most 7 bytes: 13 bytes make one word and 5 single steps.
        for (; i < n; i++) t[0][p[i]]++;
        for (int v = 0; v < 256; v++) counters[v] += uint64_t(t[0][v]) + t[1][v] + t[2][v] + t[3][v];
        p += n;
        len -= n;
    }
}

// Relies on the allocation being zero-filled: the buffers, the consumer and max_len are not set
// here but are tested later. errp is kept for the later calls, so it must outlive the context.
file_bcount_ctx *file_bcount_open(const file_bcount_param *param, pl_err *errp) {
    auto *ctx = static_cast<file_bcount_ctx *>(safe_malloc(sizeof(file_bcount_ctx)));
    new (&ctx->stop) std::atomic<uint8_t>(0);
    new (&ctx->consumer_ended) std::atomic<uint8_t>(0);
    ctx->user = param->user;
    ctx->pread = param->pread != nullptr ? param->pread : file_src_pread_default;
    ctx->vperror = param->vperror;
    ctx->errp = errp;
    ctx->block_size = param->block_size != 0 ? param->block_size : kDefaultBlock;
    ctx->pool_mode = param->pool;
    if (ctx->pool_mode) {
        thread_pool_param tp{0, "bcount_thread_pool", param->thread_opt};
        ctx->pool = thread_pool_init(&tp);
        if (ctx->pool == nullptr) {
            PAL_ERR("thread_pool_init failed\n");
            os_free(ctx);
            return nullptr;
        }
        ctx->lock = mutex_malloc();
    }
    // Parsed into a local array because a failed parse may leave partial values; a missing or
    // malformed resume text is then ignored.
    uint64_t restored[256];
    if (parse_counts(param->resume, restored)) memcpy(ctx->counters, restored, sizeof(restored));
    return ctx;
}

int file_bcount_cal(file_bcount_ctx *ctx, uint64_t offset, uint32_t len) {
    // Reset first, so an empty or rejected call does not report the length of an earlier one.
    ctx->last_len = 0;
    if (len == 0) return 0;
    if (call_too_long(ctx, len)) return -1;
    return ctx->pool_mode ? cal_pool(ctx, offset, len) : cal_loop(ctx, offset, len);
}

uint64_t file_bcount_last_len(const file_bcount_ctx *ctx) { return ctx->last_len; }

// Writes the form that parse_counts reads, so the text can be given as resume later. 4352 bytes
// always suffice: 256 values of up to 16 digits, 255 commas and the NUL. When the buffer is too
// small, out becomes an empty string rather than a cut list.
int file_bcount_get_ctx(file_bcount_ctx *ctx, char *out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    size_t at = 0;
    for (int i = 0; i < 256; i++) {
        int n = snprintf(out + at, size - at, i == 255 ? "%llx" : "%llx,", (unsigned long long)ctx->counters[i]);
        if (n < 0 || size_t(n) >= size - at) {
            out[0] = '\0';
            return -1;
        }
        at += size_t(n);
    }
    return 0;
}

// Needs 257 entries, the last being the total. A count of 5 for byte 0x41 in a total of 20 gives
// the row 41, 65, A, 5, 25.00%.
char *file_bcount_report(const uint64_t *counts) {
    str_buf *b = str_buf_new();
    if (b == nullptr) return nullptr;
    str_buf_printf(b, "Hex\tDec\tChr\tNo\t%%\n");
    double total = double(counts[256]);
    for (int i = 0; i < 256; i++) {
        double pct = counts[256] == 0 ? 0.0 : double(counts[i]) / total * 100.0;
        str_buf_printf(b, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", i, i, (i >= 32 && i <= 126) ? char(i) : '.',
                       (unsigned long long)counts[i], pct);
    }
    return str_buf_detach_str(b);
}

char *file_bcount_report_ctx(const char *text) {
    uint64_t counts[257] = {};
    if (!parse_counts(text, counts)) return nullptr;
    for (int i = 0; i < 256; i++) counts[256] += counts[i];
    return file_bcount_report(counts);
}

// counts needs room for 257 entries and may be partly overwritten when -1 is returned.
int file_bcount_stat_ctx(const char *text, uint64_t *counts, file_bcount_stat *stat) {
    if (!parse_counts(text, counts)) return -1;
    counts[256] = 0;
    for (int i = 0; i < 256; i++) counts[256] += counts[i];
    fill_stat(counts, counts[256], stat);
    return 0;
}

int file_bcount_file(const char *path, uint32_t block_size, uint64_t *counts, file_bcount_stat *stat) {
    os_file_ctx *f = os_file_open(path, OS_FILE_RDONLY);
    if (f == nullptr) return -1;
    pl_err err{};
    file_bcount_param prm{};
    prm.user = f;
    prm.block_size = block_size;
    file_bcount_ctx *ctx = file_bcount_open(&prm, &err);
    if (ctx == nullptr) {
        os_file_close(f);
        return -1;
    }
    int64_t size = os_file_size(f);
    int ret = size < 0 ? -1 : 0;
    // One block per call: a 3 MiB file with 2 MiB blocks takes calls of 2 and 1 MiB. The step uses
    // the context's block size, since the argument may be 0 for the default. An empty file skips
    // the loop and gives zero percentages.
    for (int64_t off = 0; ret == 0 && off < size; off += ctx->block_size) {
        uint32_t n = uint32_t(std::min<int64_t>(ctx->block_size, size - off));
        if (file_bcount_cal(ctx, uint64_t(off), n) != 0) ret = -1;
    }
    // The caller's counts and stat are written only on success.
    if (ret == 0) {
        memcpy(counts, ctx->counters, sizeof(ctx->counters));
        counts[256] = uint64_t(size);
        fill_stat(counts, counts[256], stat);
    }
    file_bcount_close(ctx);
    os_file_close(f);
    return ret;
}

int file_bcount_close(file_bcount_ctx *ctx) {
    if (ctx == nullptr) return 0;
    if (ctx->pool_mode) {
        // The pool goes first, because its tasks use the blocks and the lock freed next.
        if (ctx->pool != nullptr) thread_ctx_exit(ctx->pool);
        mbuf2_exit(ctx->blocks2);
        if (ctx->lock != nullptr) mutex_free(ctx->lock);
    } else {
        os_free(ctx->inline_block);
        // Stop is set before the join so that a consumer waiting for data leaves its loop; the
        // ring it reads is freed after that.
        ctx->stop = 1;
        if (ctx->consumer != nullptr) {
            int out = 0;
            os_thread_wait_kill_exit(ctx->consumer, 1000, &out);
        }
        if (ctx->blocks != nullptr) mbuf_exit(ctx->blocks);
    }
    os_free(ctx);
    return 0;
}
