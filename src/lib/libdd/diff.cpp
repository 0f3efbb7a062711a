// Diff and sync modes of the dd engine.  Both ends are hashed per item of
// mbs bytes (or read whole, byte-wise diff) in parallel on the engine's pool
// "dd_thread_pool"; the item lists are compared and only the differing items
// are read (and, in sync, written) as pieces through a chain.  A pass whose
// item lists cannot be used compares or copies its bytes: doubt is never
// taken for "same".
#include <atomic>
#include <new>
#include <cstdio>
#include <cstring>

#include "libdd/dd_imp.h"
#include "libdd/dd_log.h"
#include "libdd/dd_modes.h"
#include "libdd/libdd.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_diff.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_size.h"
#include "roreri/string/str_vector.h"
#include "roreri/tframe/file_chain.h"
#include "roreri/tframe/file_hash.h"
#include "roreri/tframe/thread_pool.h"

// Returned by dd_diff_or_sync when the item lists cannot be used.
#define DD_DIFF_NO_LIST (-100)

struct dd_diff_state {
    uint32_t flags;  // 2 byte granularity, 4 block granularity
    int32_t max;
    uint8_t chain_on;
    file_chain_ctx chain;
    int32_t bs_count;
    int32_t in_len;
    int32_t out_len;
    int32_t in_err;   // result of each end's task in the pass
    int32_t out_err;
    uint8_t in_media;  // sync: a hash task met a device i/o or CRC error
    uint8_t out_media;
    uint32_t len;
    uint32_t piece;  // the option ibs
    uint8_t *buf_a;
    uint8_t *buf_b;
    char *items_a;
    char *items_b;
    uint32_t items_size;
    std::atomic<int64_t> sync_bytes;
    std::atomic<int64_t> diff_count;  // differences counted, for the progress line
    uint64_t compared_end;            // end of the compared range
    // The window of skip=, seek= and count=: where it starts in the input,
    // and where it ends in the input and (what a diff compares) in the
    // output; set at the first open.
    int64_t in_start;
    int64_t in_end;
    int64_t out_end;
    uint64_t recorded_end;            // diff_range: input end of the pieces recorded
    mem_diff_ctx *recorder;
    bd_hash_init_arg in_hash;
    bd_hash_init_arg out_hash;
    char in_text[DD_HASH_RESULT_SIZE];
    char out_text[DD_HASH_RESULT_SIZE];
    uint32_t kinds;  // the p kinds hashed; 0: every pass compares bytes
    uint8_t sized;   // the sizes were compared at the first open
    uint8_t finished;  // the last attempt completed every pass
    const char *kinds_text;
};

namespace {

bool is_diff(const dd_ctx *ctx)
{
    return ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN;
}

bool is_sync(const dd_ctx *ctx)
{
    return ctx->mode == DD_MODE_SYNC;
}

bool is_media_error(int code)
{
    return code == -250 || code == -254;
}

// Whole-stream kinds hash each item in their p form.
uint32_t p_kinds(uint32_t kinds)
{
    static constexpr uint32_t pairs[][2] = {
        {FILE_HASH_MD5, FILE_HASH_PMD5},       {FILE_HASH_SHA1, FILE_HASH_PSHA1},
        {FILE_HASH_SHA256, FILE_HASH_PSHA256}, {FILE_HASH_SHA512, FILE_HASH_PSHA512},
        {FILE_HASH_SM3, FILE_HASH_PSM3},       {FILE_HASH_XXH3, FILE_HASH_PXXH3},
    };
    uint32_t out = 0;
    for (const auto &p : pairs) {
        if ((kinds & (p[0] | p[1])) != 0)
            out |= p[1];
    }
    return out;
}

// Item list bytes for the kinds: per kind its name line and, per item,
// twice the digest length plus the separator.
uint32_t items_size_for(uint32_t kinds, int32_t bs_count)
{
    static constexpr uint32_t lens[][2] = {
        {FILE_HASH_PMD5, 16},    {FILE_HASH_PSHA1, 20}, {FILE_HASH_PSHA256, 32},
        {FILE_HASH_PSHA512, 64}, {FILE_HASH_PSM3, 32},  {FILE_HASH_PXXH3, 16},
    };
    uint64_t size = 64;
    for (const auto &l : lens) {
        if ((kinds & l[0]) != 0)
            size += 32 + static_cast<uint64_t>(bs_count) * (2 * l[1] + 1);
    }
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

uint32_t hash_algo(bd_dev *dev)
{
    uint32_t kinds[2] = {0, 0};
    if (bd_ioctl(dev, BLOCK_GET_HASH_ALGO, kinds, sizeof(kinds)) < 0)
        return 0;
    return kinds[0];
}

// The result of a failed read of an end in diff or sync: a local file end
// fails hard, others may be retried.
int end_read_errno(const dd_ctx *ctx, bool in)
{
    return dd_dev_read_errno(in ? ctx->in_proto : ctx->out_proto, in ? ctx->in_dev : ctx->out_dev);
}

void show_progress(dd_ctx *ctx)
{
    if ((ctx->flags.load() & DD_STATUS_NONE) == 0)
        dd_print_progress(ctx, static_cast<uint64_t>(ctx->count.load()), UINT64_MAX, -1);
}

// ---- pool tasks --------------------------------------------------------

void hash_task(dd_ctx *ctx, bool in)
{
    dd_diff_state *st = ctx->diff_state;
    bd_dev *dev = in ? ctx->in_dev : ctx->out_dev;
    char *text = in ? st->in_text : st->out_text;
    const uint64_t off = static_cast<uint64_t>(in ? ctx->in_off : ctx->out_off);
    if (bd_hash_cal(dev, off, st->len, text, DD_HASH_RESULT_SIZE) >= 0)
        return;
    const int code = bd_errno(dev);
    dd_errorf("bd_hash_cal [%s] offset=%lld error: %s\n", dd_show(ctx, in ? ctx->in_name : ctx->out_name).c,
              static_cast<long long>(off), bd_errstr(dev));
    // In sync a damaged area is copied, with its reads filled and counted.
    const bool media = is_sync(ctx) && is_media_error(code) && (ctx->flags.load() & DD_CONV_NOERROR) == 0;
    (in ? st->in_media : st->out_media) = media ? 1 : 0;
    (in ? st->in_err : st->out_err) = media ? 0 : end_read_errno(ctx, in);
}

void diff_hash_in_task(void *arg)
{
    hash_task(static_cast<dd_ctx *>(arg), true);
}

void diff_hash_out_task(void *arg)
{
    hash_task(static_cast<dd_ctx *>(arg), false);
}

// Byte-wise diff: one end's bytes of the pass, never filled.
void bin_read(dd_ctx *ctx, bool in)
{
    dd_diff_state *st = ctx->diff_state;
    const int r = dd_pread_imp(ctx, in ? ctx->in_dev : ctx->out_dev, in ? st->buf_a : st->buf_b, st->len,
                               static_cast<uint64_t>(in ? ctx->in_off : ctx->out_off));
    (r < 0 ? (in ? st->in_err : st->out_err) : (in ? st->in_len : st->out_len)) = r;
}

void diff_bin_read_in(void *arg)
{
    bin_read(static_cast<dd_ctx *>(arg), true);
}

void diff_bin_read_out(void *arg)
{
    bin_read(static_cast<dd_ctx *>(arg), false);
}

void diff_chain_read_in(void *arg)
{
    auto *ctx = static_cast<dd_ctx *>(arg);
    dd_diff_state *st = ctx->diff_state;
    st->in_err = file_chain_pread(ctx->in_dev, &st->chain, static_cast<uint64_t>(ctx->in_off), nullptr);
}

void diff_chain_read_out(void *arg)
{
    auto *ctx = static_cast<dd_ctx *>(arg);
    dd_diff_state *st = ctx->diff_state;
    st->out_err = file_chain_pread2(ctx->out_dev, &st->chain, static_cast<uint64_t>(ctx->out_off), nullptr);
}

// Runs the two tasks of a pass and waits for both: 0 or a result.  The
// tasks' fields are read only once the pool is idle; a stop is answered
// after the tasks have ended, as they use the ends.
int diff_thread_pool_wait_check(dd_ctx *ctx, thread_pool_fn in_task, thread_pool_fn out_task)
{
    dd_diff_state *st = ctx->diff_state;
    st->in_err = st->out_err = 0;
    st->in_media = st->out_media = 0;
    if (thead_ctx_create(ctx->pool, in_task, ctx) != 0) {
        DD_ERR("thead_ctx_create error\n");
        return DD_E_FAIL;
    }
    if (thead_ctx_create(ctx->pool, out_task, ctx) != 0) {
        DD_ERR("thead_ctx_create error\n");
        thread_pool_wait_idle(ctx->pool, -1);
        return DD_E_FAIL;
    }
    // the last task to end sets the pool's idle event
    if (thread_pool_wait_idle(ctx->pool, 120000) != 0) {
        DD_ERR("thread_pool_wait_idle timeout\n");
        // the tasks still use the ends: they are stopped and waited for
        // before the ends may close
        dd_stop(ctx);
        thread_pool_wait_idle(ctx->pool, -1);
        return DD_E_FAIL;
    }
    if (dd_check_stop(ctx) != 0)
        return DD_E_STOP;
    if (st->in_err != 0)
        return st->in_err;
    if (st->out_err != 0)
        return st->out_err;
    return 0;
}

// ---- chain callbacks ---------------------------------------------------

int32_t chain_pread(void *dev, void *buf, uint32_t len, uint64_t off)
{
    return bd_pread(static_cast<bd_dev *>(dev), buf, len, off);
}

int32_t chain_pwrite(void *dev, void *buf, uint32_t len, uint64_t off)
{
    return bd_pwrite(static_cast<bd_dev *>(dev), buf, len, off);
}

int32_t chain_cpread(void *dev, void *req, uint32_t req_len, void *ans, uint32_t size)
{
    return bd_chain_pread(static_cast<bd_dev *>(dev), req, req_len, ans, size);
}

int32_t chain_cpwrite(void *dev, void *req, uint32_t req_len, void *ans, uint32_t size)
{
    return bd_chain_pwrite(static_cast<bd_dev *>(dev), req, req_len, ans, size);
}

int32_t diff_chain_progress(file_chain_ctx *chain, file_chain_state *side)
{
    auto *ctx = static_cast<dd_ctx *>(chain->user);
    dd_diff_state *st = ctx->diff_state;
    if (is_sync(ctx)) {
        st->sync_bytes.fetch_add(side->write_recent);
        side->write_recent = 0;
    }
    show_progress(ctx);
    if (dd_check_stop(ctx) != 0) {
        chain->result.store(DD_E_STOP);
        return 1;
    }
    return 0;
}

void diff_chain_error(file_chain_ctx *chain, file_chain_state *side)
{
    auto *ctx = static_cast<dd_ctx *>(chain->user);
    // the second side reads the output; otherwise reads are the input's
    const bool in = side != chain->side2 && side->is_read != 0;
    bd_dev *dev = in ? ctx->in_dev : ctx->out_dev;
    const int code = bd_errno(dev);
    dd_errorf("%s [%s] offset=%lli errno=%d error: %s\n", side->op, dd_show(ctx, in ? ctx->in_name : ctx->out_name).c,
              static_cast<long long>(side->err_off), code, bd_errstr(dev));
    if (side->is_read != 0)
        chain->result.store(dd_dev_read_errno(in ? ctx->in_proto : ctx->out_proto, dev));
    else
        chain->result.store(dd_dev_write_errno(ctx->out_proto, dev));
}

// ---- ranges --------------------------------------------------------------

int sync_copy_range(dd_ctx *ctx, uint64_t in_o, uint64_t out_o, uint32_t len)
{
    dd_diff_state *st = ctx->diff_state;
    uint32_t done = 0;
    while (done < len) {
        if (done != 0 && dd_check_stop(ctx) != 0)
            return DD_E_STOP;
        const uint32_t n = len - done < st->piece ? len - done : st->piece;
        const int r = dd_pread_imp(ctx, ctx->in_dev, st->buf_a, n, in_o + done);
        if (r < 0) {
            dd_errorf("pread [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_show(ctx, ctx->in_name).c,
                      static_cast<long long>(in_o + done), static_cast<int>(n), bd_errno(ctx->in_dev),
                      bd_errstr(ctx->in_dev));
            return r;
        }
        if (static_cast<uint32_t>(r) < n) {
            // only what was read is written: an input shorter than it said
            dd_errorf("pread [%s] offset=%lli bs=%d rlen=%d error: Unread completed\n", dd_show(ctx, ctx->in_name).c,
                      static_cast<long long>(in_o + done), static_cast<int>(n), r);
            return DD_E_FAIL;
        }
        const int32_t w = bd_pwrite(ctx->out_dev, st->buf_a, n, out_o + done);
        if (w < 0) {
            const int code = bd_errno(ctx->out_dev);
            dd_errorf("pwrite [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_show(ctx, ctx->out_name).c,
                      static_cast<long long>(out_o + done), static_cast<int>(n), code, bd_errstr(ctx->out_dev));
            return dd_dev_write_errno(ctx->out_proto, ctx->out_dev);
        }
        if (static_cast<uint32_t>(w) != n) {
            dd_errorf("writing '%s' offset=%lli len=%d rlen=%d len!=rlen error\n", dd_show(ctx, ctx->out_name).c,
                      static_cast<long long>(out_o + done), static_cast<int>(n), w);
            return DD_E_WRITE;
        }
        st->sync_bytes.fetch_add(n);
        done += n;
        show_progress(ctx);
    }
    return 0;
}

// Marks unequal lengths unless differences were already found.
void mark_unequal(dd_diff_state *st)
{
    if (mem_diff_get_status(st->recorder) == MDIFF_ST_NONE)
        mem_diff_set_status(st->recorder, MDIFF_ST_LEN);
}

// Compares a range byte by byte (one item at a time in block granularity).
int diff_range(dd_ctx *ctx, uint64_t in_o, uint64_t out_o, uint32_t len)
{
    if (is_sync(ctx))
        return sync_copy_range(ctx, in_o, out_o, len);
    dd_diff_state *st = ctx->diff_state;
    uint32_t step = st->piece;
    if ((st->flags & MDIFF_BS_MODE) != 0 && ctx->hash_bs != 0 && ctx->hash_bs < step)
        step = ctx->hash_bs;
    uint32_t done = 0;
    while (done < len) {
        if (done != 0 && dd_check_stop(ctx) != 0)
            return DD_E_STOP;
        const uint32_t n = len - done < step ? len - done : step;
        // a pass retried after a failure compares only what it had not
        // recorded yet: every difference is counted once
        if (in_o + done + n <= st->recorded_end) {
            done += n;
            continue;
        }
        const int a = dd_pread_imp(ctx, ctx->in_dev, st->buf_a, n, in_o + done);
        if (a < 0)
            return a;
        const int b = dd_pread_imp(ctx, ctx->out_dev, st->buf_b, n, out_o + done);
        if (b < 0) {
            dd_errorf("pread [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_show(ctx, ctx->out_name).c,
                      static_cast<long long>(out_o + done), static_cast<int>(n), bd_errno(ctx->out_dev),
                      bd_errstr(ctx->out_dev));
            return b;
        }
        const int m = a < b ? a : b;
        mem_diff_buf(st->recorder, in_o + done, st->buf_a, static_cast<size_t>(m), st->buf_b, static_cast<size_t>(m));
        st->recorded_end = in_o + done + n;
        if (a != b || static_cast<uint32_t>(a) != n) {
            mark_unequal(st);
            return 0;
        }
        done += n;
    }
    return 0;
}

// ---- one pass ---------------------------------------------------------------

int fetch_items(bd_dev *dev, char *buf, uint32_t size, str_vector *vec)
{
    buf[0] = '\0';
    if (bd_hash_bs_get(dev, buf, size) < 0)
        return DD_DIFF_NO_LIST;
    if (file_hash_parse_blocks(buf, vec) != 0) {
        DD_ERR("return hash_item error\n");
        return DD_DIFF_NO_LIST;
    }
    return 0;
}

int dd_diff_or_sync(dd_ctx *ctx, uint32_t len)
{
    dd_diff_state *st = ctx->diff_state;
    str_vector a, b;
    str_vector_init(&a, 0);
    str_vector_init(&b, 0);
    int r = fetch_items(ctx->in_dev, st->items_a, st->items_size, &a);
    if (r == 0)
        r = fetch_items(ctx->out_dev, st->items_b, st->items_size, &b);
    const uint32_t mbs = ctx->hash_bs;
    const int items = static_cast<int>(len / mbs + (len % mbs != 0 ? 1 : 0));
    if (r == 0 && (a.count != b.count || a.count != items))
        r = DD_DIFF_NO_LIST;
    const bool bs_mode = ctx->mode == DD_MODE_DIFF_HASH && (st->flags & MDIFF_BS_MODE) != 0;
    bool chain_begun = false;
    if (r == 0 && !bs_mode) {
        if (file_chain_begin(&st->chain) != 0)
            r = DD_E_FAIL;
        chain_begun = true;
    }
    bool any = false;
    for (int j = 0; r == 0 && j < items; j++) {
        if (dd_check_stop(ctx) != 0) {
            r = DD_E_STOP;
            break;
        }
        const uint32_t off = static_cast<uint32_t>(j) * mbs;
        const uint32_t piece = len - off < mbs ? len - off : mbs;
        if (strcmp(a.items[j], b.items[j]) == 0)
            continue;
        any = true;
        if (bs_mode)
            mem_diff_add_bs(st->recorder, static_cast<uint64_t>(ctx->in_off) + off, piece);
        else if (file_chain_add(&st->chain, off, piece) != 0)
            r = DD_E_FAIL;
    }
    if (r == 0 && chain_begun && file_chain_add(&st->chain, 0, 0) != 0)
        r = DD_E_FAIL;
    if (r == 0 && chain_begun && any) {
        if (is_sync(ctx)) {
            r = file_chain_pread(ctx->in_dev, &st->chain, static_cast<uint64_t>(ctx->in_off), nullptr);
            if (r == 0)
                r = file_chain_pwrite(ctx->out_dev, &st->chain, static_cast<uint64_t>(ctx->out_off), nullptr);
            st->sync_bytes.fetch_add(st->chain.side->write_recent);
            st->chain.side->write_recent = 0;
        } else {
            r = diff_thread_pool_wait_check(ctx, diff_chain_read_in, diff_chain_read_out);
            if (r == 0)
                file_chain_diff(&st->chain, st->recorder);
        }
    }
    if (chain_begun)
        file_chain_end(&st->chain);
    str_vector_exit(&a);
    str_vector_exit(&b);
    DD_VERB("ret=%d\n", r);
    return r;
}

int64_t min3(int64_t a, int64_t b, int64_t c)
{
    const int64_t m = a < b ? a : b;
    return m < c ? m : c;
}

// The bytes of one pass at in_off and out_off (the block loop moves the
// offsets), 0 at the end of the window, or a result.  A diff compares the
// window's bytes both ends have; a sync compares the input's window with
// what the output holds there and copies the rest of the pass.
int diff_pass(dd_ctx *ctx)
{
    dd_diff_state *st = ctx->diff_state;
    int64_t len64;
    int64_t extra = 0;
    if (ctx->in_size == 0)
        return 0;
    const int64_t in_left = st->in_end - ctx->in_off;
    if (is_sync(ctx)) {
        const int64_t total = in_left < ctx->ibs ? in_left : ctx->ibs;
        len64 = min3(total, ctx->out_size - ctx->out_off, ctx->ibs);
        if (len64 < 0)
            len64 = 0;
        extra = total - len64;
    } else {
        len64 = min3(in_left, st->out_end - ctx->out_off, ctx->ibs);
    }
    if (len64 <= 0 && extra <= 0)
        return 0;
    const uint32_t len = len64 > 0 ? static_cast<uint32_t>(len64) : 0;
    st->len = len;
    DD_VERB("off=%lld len=%d\n", static_cast<long long>(ctx->in_off), static_cast<int>(len));
    int r = 0;
    if (len != 0) {
        if (ctx->mode == DD_MODE_DIFF_BIN) {
            st->in_len = st->out_len = 0;
            r = diff_thread_pool_wait_check(ctx, diff_bin_read_in, diff_bin_read_out);
            if (r != 0)
                return r;
            const int32_t m = st->in_len < st->out_len ? st->in_len : st->out_len;
            mem_diff_buf(st->recorder, static_cast<uint64_t>(ctx->in_off), st->buf_a, static_cast<size_t>(m), st->buf_b,
                         static_cast<size_t>(m));
            if (st->in_len != st->out_len || static_cast<uint32_t>(st->in_len) != len)
                mark_unequal(st);
        } else if (st->kinds == 0) {
            r = diff_range(ctx, static_cast<uint64_t>(ctx->in_off), static_cast<uint64_t>(ctx->out_off), len);
        } else {
            r = diff_thread_pool_wait_check(ctx, diff_hash_in_task, diff_hash_out_task);
            if (r != 0)
                return r;
            if (st->in_media != 0 || st->out_media != 0)
                r = DD_DIFF_NO_LIST;  // sync copies a damaged pass whole
            else
                r = dd_diff_or_sync(ctx, len);
            if (r == DD_DIFF_NO_LIST)
                r = diff_range(ctx, static_cast<uint64_t>(ctx->in_off), static_cast<uint64_t>(ctx->out_off), len);
        }
        if (r < 0)
            return r;
    }
    if (extra > 0) {
        r = sync_copy_range(ctx, static_cast<uint64_t>(ctx->in_off) + len, static_cast<uint64_t>(ctx->out_off) + len,
                            static_cast<uint32_t>(extra));
        if (r < 0)
            return r;
    }
    st->compared_end = static_cast<uint64_t>(ctx->in_off) + len;
    st->diff_count.store(static_cast<int64_t>(mem_diff_get_count(st->recorder)));
    return static_cast<int>(len + static_cast<uint32_t>(extra));
}

#define print_line(f, ...) dd_colorf((f), DD_COLOR_RESULT, __VA_ARGS__)

// The diff part of the report; complete: every pass completed (r = 0).
int diff_print(dd_ctx *ctx, bool complete)
{
    dd_diff_state *st = ctx->diff_state;
    if (st == nullptr || st->recorder == nullptr)
        return dd_check_stop(ctx);
    FILE *f = dd_report_stream(0);
    const int status = mem_diff_get_status(st->recorder);
    int res = 0;
    if (status == MDIFF_ST_NONE) {
        if (complete)
            print_line(f, "diff_same=[YES]\n");
    } else if (status == MDIFF_ST_LEN) {
        print_line(f, "diff_same=[Unequal length]\n");
        res = DD_E_DIFF_LEN;
    } else {
        print_line(f, "diff_same=[NO not same!!!]\n");
        res = DD_E_DIFF;
    }
    lbuf *entries = mem_diff_get_lbuf(st->recorder);
    const uint64_t shown = mem_diff_get_entry_count(st->recorder);
    if (entries != nullptr && shown != 0) {
        print_line(f, "Offsets:\n");
        lbuf_iter it;
        lbuf_iter_init(entries, &it);
        const bool bs = (st->flags & MDIFF_BS_MODE) != 0;
        while (void *item = lbuf_iter_next(&it)) {
            if (bs) {
                mem_diff_bs_entry e;
                memcpy(&e, item, sizeof(e));
                print_line(f, "0x%llx\n", static_cast<unsigned long long>(e.off));
            } else {
                mem_diff_entry e;
                memcpy(&e, item, sizeof(e));
                print_line(f, "0x%llx:\t %02x %02x\n", static_cast<unsigned long long>(e.off), e.a, e.b);
            }
        }
        if (status != MDIFF_ST_LIMIT) {
            const uint64_t count = mem_diff_get_count(st->recorder);
            const uint64_t start = static_cast<uint64_t>(st->in_start);
            uint64_t den = st->compared_end > start ? st->compared_end - start : 0;
            if (bs && ctx->hash_bs != 0)
                den = den / ctx->hash_bs + (den % ctx->hash_bs != 0 ? 1 : 0);
            const double pct = den != 0 ? static_cast<double>(count) * 100.0 / static_cast<double>(den) : 0.0;
            char size[32];
            str_fmt_size(count, 0, size, sizeof(size));
            print_line(f, "%d Show, %lli (%s) difference(s) found, %0.3f%%\n", static_cast<int>(shown),
                       static_cast<long long>(count), size, pct);
        }
    }
    fflush(f);
    return dd_check_stop(ctx) != 0 ? DD_E_STOP : res;
}

}  // namespace

int diff_sync(dd_ctx *ctx)
{
    if (ctx->diff_state == nullptr)
        return DD_E_FAIL;
    return diff_pass(ctx);
}

int dd_diff_report(dd_ctx *ctx)
{
    return diff_print(ctx, true);
}

void dd_diff_print_result(dd_ctx *ctx, int r)
{
    // an interim report never says "same": the run is not complete
    diff_print(ctx, r == 0 && ctx->diff_state != nullptr && ctx->diff_state->finished != 0);
}

int dd_diff_status(dd_ctx *ctx)
{
    dd_diff_state *st = ctx->diff_state;
    if (st == nullptr || st->recorder == nullptr)
        return 0;
    const int status = mem_diff_get_status(st->recorder);
    if (status == MDIFF_ST_NONE)
        return 0;
    return status == MDIFF_ST_LEN ? DD_E_DIFF_LEN : DD_E_DIFF;
}

int64_t dd_diff_progress_value(dd_ctx *ctx, const char **label)
{
    dd_diff_state *st = ctx->diff_state;
    *label = nullptr;
    if (st == nullptr)
        return -1;
    if (is_sync(ctx)) {
        *label = "sync_bytes";
        return st->sync_bytes.load();
    }
    if (ctx->mode == DD_MODE_DIFF_HASH) {
        *label = "diff_count";
        return st->diff_count.load();
    }
    return -1;
}

int64_t dd_diff_sync_bytes(dd_ctx *ctx)
{
    return ctx->diff_state != nullptr ? ctx->diff_state->sync_bytes.load() : 0;
}

int dd_diff_setup(dd_ctx *ctx, const dd_opt *opt)
{
    auto *st = static_cast<dd_diff_state *>(os_malloc0(sizeof(dd_diff_state)));
    if (st == nullptr)
        return 1;
    new (st) dd_diff_state{};
    ctx->diff_state = st;
    const int32_t bs_count = opt->bs_count > 0 ? opt->bs_count : 1;
    const uint32_t flags = ctx->flags.load();
    st->flags = opt->diff_flags & (2u | MDIFF_BS_MODE);
    if (st->flags == 0)
        st->flags = 2;
    st->max = opt->diff_max_count;
    st->bs_count = bs_count;
    st->piece = static_cast<uint32_t>(opt->ibs);
    st->chain_on = 1;
    ctx->need_in = 1;
    ctx->need_out = 1;
    if (ctx->mode == DD_MODE_DIFF_BIN)
        ctx->ibs = ctx->obs = static_cast<uint32_t>(opt->ibs);
    else
        ctx->ibs = ctx->obs = static_cast<uint32_t>(opt->mbs) * static_cast<uint32_t>(bs_count);
    st->kinds = p_kinds(opt->hash_kinds);
    st->kinds_text = opt->hash_kinds != 0 ? file_hash_flags_2_str(opt->hash_kinds) : "auto";
    for (bd_hash_init_arg *arg : {&st->in_hash, &st->out_hash}) {
        arg->block_size = static_cast<uint32_t>(opt->mbs);
        arg->use_pool = (flags & DD_CONV_CAL_ONE_TASK) == 0 ? 1 : 0;
        arg->force_local = (flags & DD_CONV_CAL_FORCE_LOCAL) != 0 ? 1 : 0;
    }
    const size_t page = pl_page_size > 0 ? static_cast<size_t>(pl_page_size) : 4096;
    st->buf_a = static_cast<uint8_t *>(os_malloc_align(st->piece, page));
    st->buf_b = static_cast<uint8_t *>(os_malloc_align(st->piece, page));
    st->recorder = mem_diff_new(st->flags, st->max);
    if (st->buf_a == nullptr || st->buf_b == nullptr || st->recorder == nullptr) {
        dd_errorf("malloc [%u] fail\n", st->piece);
        return 1;
    }
    if (ctx->mode != DD_MODE_DIFF_BIN) {
        file_chain_ctx &c = st->chain;
        c.two_sided = ctx->mode == DD_MODE_DIFF_HASH ? 1 : 0;
        c.pread = chain_pread;
        c.pwrite = chain_pwrite;
        c.cpread = chain_cpread;
        c.cpwrite = chain_cpwrite;
        c.progress = diff_chain_progress;
        c.on_error = diff_chain_error;
        c.user = ctx;
        c.buf_size = st->piece;
        if (file_chain_init(&c) != 0) {
            dd_errorf("malloc [%u] fail\n", st->piece);
            return 1;
        }
    }
    thread_pool_param p = {0, "dd_thread_pool", opt->thread_opt};
    ctx->pool = thread_pool_init(&p);
    if (ctx->pool == nullptr) {
        dd_errorf("thread_pool_init error\n");
        return 1;
    }

    const dd_shown in = dd_show(ctx, ctx->in_path);
    const dd_shown out = dd_show(ctx, ctx->out_path);
    if (is_diff(ctx)) {
        const bool hash = ctx->mode == DD_MODE_DIFF_HASH;
        fprintf(stderr, "diff_mode=[auto]\n");
        if (hash) {
            fprintf(stderr, "diff_real_mode=[hash]\n");
            fprintf(stderr, "diff_hash_mode=[%s]\n", st->kinds_text);
            fprintf(stderr, "diff_hash_bs_count=[%d]\n", bs_count);
            fprintf(stderr, "diff_hash_bs=[%d]\n", opt->mbs);
        } else {
            fprintf(stderr, "diff_real_mode=[bin]\n");
        }
        fprintf(stderr, "diff_max=%u\n", static_cast<unsigned>(st->max));
        DD_SINK("in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n", in.c, out.c, hash ? "hash" : "bin",
                static_cast<unsigned>(st->max));
    } else {
        fprintf(stderr, "sync_hash_mode=[%s]\n", st->kinds_text);
        fprintf(stderr, "sync_hash_bs_count=[%d]\n", bs_count);
        fprintf(stderr, "sync_hash_bs=[%d]\n", opt->mbs);
        DD_SINK("in=[%s] out=[%s] sync_mode\n", in.c, out.c);
    }
    return 0;
}

int dd_diff_open(dd_ctx *ctx)
{
    dd_diff_state *st = ctx->diff_state;
    if (st == nullptr || ctx->in_dev == nullptr || ctx->out_dev == nullptr)
        return 0;
    if (st->sized == 0) {
        st->sized = 1;
        // The window: from the offsets of skip= and seek= to the end of
        // each end, or count= blocks of bs.  A diff compares only the
        // length both windows have; windows of unequal lengths are told.
        int64_t most = INT64_MAX;
        if ((ctx->flags.load() & DD_F_COUNT) != 0 &&
            __builtin_mul_overflow(ctx->count_arg > 0 ? ctx->count_arg : 0, static_cast<int64_t>(ctx->ibs_orig), &most))
            most = INT64_MAX;
        auto window_end = [most](int64_t off, int64_t size) {
            const int64_t left = size > off ? size - off : 0;
            return off + (left < most ? left : most);
        };
        st->in_start = ctx->in_off;
        st->in_end = window_end(ctx->in_off, ctx->in_size);
        st->out_end = window_end(ctx->out_off, ctx->out_size);
        if (is_diff(ctx) && st->in_end - ctx->in_off != st->out_end - ctx->out_off)
            mark_unequal(st);
        if (ctx->mode != DD_MODE_DIFF_BIN && st->kinds == 0) {
            // both ends compute the item digests: the fastest kind both offer
            const uint32_t both = hash_algo(ctx->in_dev) & hash_algo(ctx->out_dev);
            if ((both & FILE_HASH_PXXH3) != 0) {
                st->kinds = FILE_HASH_PXXH3;
                fprintf(stderr, "real_hash_mode=xxh3_128\n");
            } else if ((both & FILE_HASH_PMD5) != 0) {
                st->kinds = FILE_HASH_PMD5;
                fprintf(stderr, "real_hash_mode=md5\n");
            }
        }
        if (st->kinds != 0) {
            st->items_size = items_size_for(st->kinds, st->bs_count);
            st->items_a = static_cast<char *>(os_malloc(st->items_size));
            st->items_b = static_cast<char *>(os_malloc(st->items_size));
            if (st->items_a == nullptr || st->items_b == nullptr) {
                dd_errorf("malloc [%u] fail\n", st->items_size);
                return DD_E_FAIL;
            }
        }
    }
    if (ctx->mode != DD_MODE_DIFF_BIN) {
        // both sides read alike in diff; sync reads only the input
        const bool out_chain = bd_has_chain_io(ctx->out_dev) != 0;
        st->chain.batch_read = static_cast<uint8_t>(bd_has_chain_io(ctx->in_dev) && (is_sync(ctx) || out_chain));
        st->chain.batch_write = static_cast<uint8_t>(out_chain);
    }
    if (st->kinds != 0) {
        st->in_hash.kinds = st->out_hash.kinds = st->kinds;
        st->in_hash.text[0] = st->out_hash.text[0] = '\0';
        if (bd_hash_init(ctx->in_dev, &st->in_hash) < 0) {
            dd_errorf("bd_hash_init [%s] error: %s\n", dd_show(ctx, ctx->in_name).c, bd_errstr(ctx->in_dev));
            return DD_E_FAIL;
        }
        if (bd_hash_init(ctx->out_dev, &st->out_hash) < 0) {
            dd_errorf("bd_hash_init [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, bd_errstr(ctx->out_dev));
            return DD_E_FAIL;
        }
        bd_hash_bs_get(ctx->in_dev, nullptr, 0);
        bd_hash_bs_get(ctx->out_dev, nullptr, 0);
    }
    return 0;
}

int dd_diff_end(dd_ctx *ctx, int r)
{
    dd_diff_state *st = ctx->diff_state;
    if (st == nullptr)
        return r;
    st->finished = r == 0 ? 1 : 0;
    if (!is_sync(ctx) || r != 0 || ctx->out_dev == nullptr)
        return r;
    // The output ends where the input ends: cut there when the window ran
    // to the input's end, and only when no count= bounded it (whatever lies
    // beyond a counted window is left).  A partition window keeps its size,
    // and a device of fixed size cannot be cut.
    if ((ctx->flags.load() & DD_F_COUNT) != 0 || ctx->out_dev->vol_fixed ||
        ctx->out_size_type != BLOCK_SIZE_EXTENSIBLE)
        return r;
    const int64_t size = bd_size(ctx->out_dev);
    if (size >= 0 && size == ctx->out_off)
        return r;
    if (bd_truncate(ctx->out_dev, static_cast<uint64_t>(ctx->out_off)) < 0) {
        dd_errorf("truncate [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, bd_errstr(ctx->out_dev));
        return dd_dev_write_errno(ctx->out_proto, ctx->out_dev);
    }
    return r;
}

void dd_diff_free(dd_ctx *ctx)
{
    if (ctx->pool != nullptr) {
        thread_ctx_exit(ctx->pool);
        ctx->pool = nullptr;
    }
    dd_diff_state *st = ctx->diff_state;
    if (st == nullptr)
        return;
    file_chain_exit(&st->chain);
    mem_diff_free(st->recorder);
    if (st->buf_a != nullptr)
        os_free_align(st->buf_a);
    if (st->buf_b != nullptr)
        os_free_align(st->buf_b);
    os_free(st->items_a);
    os_free(st->items_b);
    st->~dd_diff_state();
    os_free(st);
    ctx->diff_state = nullptr;
}
