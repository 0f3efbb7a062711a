// The dd engine: context, set-up and shutdown, the worker thread, the
// mapping of block-layer errors to results.
#include "libdd/libdd.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "libdd/dd_imp.h"
#include "roreri/tframe/kind_team.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_log.h"
#include "libdd/write_behind.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/os_thread.h"
#include "roreri/os/posix/os_system.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_size.h"
#include "roreri/string/str_url.h"
#include "roreri/tframe/thread_pool.h"
#include "libcrypt/crypt_bs2.h"

namespace {

std::atomic<dd_clock_fn> g_clock{nullptr};
std::atomic<dd_sleep_fn> g_sleep{nullptr};
std::atomic<int> g_lib_inited{0};

// Copies the operand's path with the proxy keys into the context and
// classifies it; -1 when it does not fit.
int dd_set_end(dd_ctx *ctx, const dd_opt *opt, const char *given, const char *def, char **name, char *path,
               int32_t *proto, int32_t *probe_type)
{
    const char *p = given != nullptr ? given : def;
    *name = os_strdup(p);
    if (*name == nullptr) {
        dd_errorf("malloc [%u] fail\n", static_cast<unsigned>(strlen(p) + 1));
        return -1;
    }
    if (strlen(p) >= DD_PATH_SIZE) {
        dd_errorf("path [%s] error: too long\n", dd_show(ctx, p).c);
        return -1;
    }
    dd_set_proxy(p, opt, path);
    *proto = url_get_proto_type(path);
    *probe_type = static_cast<int32_t>(bd_probe_type(path));
    return 0;
}

// Product of a block size and the blocks of a step, refused with the range
// message when it does not fit the 32-bit field.  The message names
// bs_count, the operand that multiplies, and the size it multiplies (name).
int dd_check_product(const char *name, int64_t bs, int64_t n)
{
    const int64_t p = bs * n;  // both below 2^31: no overflow in 64 bits
    if (p < 1 || p > DD_BS_MAX) {
        DD_ERR("bs_count=%lli x %s=%lli = %lli error range: [1-%lli]\n", static_cast<long long>(n), name,
               static_cast<long long>(bs), static_cast<long long>(p), static_cast<long long>(DD_BS_MAX));
        return -1;
    }
    return 0;
}

// bs= of diff and sync must hold whole items of mbs= (hash_bs): the message
// names the two operands and a value of each that would do: bs rounded up
// to whole items, or the largest item that bs holds whole and that a step
// of bs_count items allows.
void dd_refuse_item_size(int64_t bs, int64_t mbs, int64_t bs_count)
{
    const int64_t up = (bs / mbs + 1) * mbs;
    int64_t item = 1;
    for (int64_t k = 1; k * k <= bs; k++) {
        if (bs % k != 0)
            continue;
        for (const int64_t d : {k, bs / k}) {
            if (d > item && d * bs_count <= DD_BS_MAX)
                item = d;
        }
    }
    if (up <= DD_BS_MAX)
        DD_ERR("bs=%lli is not a multiple of mbs=%lli (hash_bs, the item diff and sync hash): give bs=%lli (or "
               "another multiple of %lli), or mbs=%lli\n",
               static_cast<long long>(bs), static_cast<long long>(mbs), static_cast<long long>(up),
               static_cast<long long>(mbs), static_cast<long long>(item));
    else
        DD_ERR("bs=%lli is not a multiple of mbs=%lli (hash_bs, the item diff and sync hash): give mbs=%lli\n",
               static_cast<long long>(bs), static_cast<long long>(mbs), static_cast<long long>(item));
}

// conv=swab over a block of n bytes in buf (room for n + 1): the pairs run
// across block boundaries, so an odd byte waits in *saved for the next
// block and a waiting one is put in front.  The new length, always even.
uint32_t dd_swab(uint8_t *buf, uint32_t n, int32_t *saved)
{
    if (n == 0)
        return 0;
    const int32_t prev = *saved;
    if ((prev < 0) == ((n & 1) != 0))
        *saved = buf[--n];
    else
        *saved = -1;
    if (prev >= 0) {
        memmove(buf + 1, buf, n);
        buf[0] = static_cast<uint8_t>(prev);
        n++;
    }
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        const uint8_t c = buf[i];
        buf[i] = buf[i + 1];
        buf[i + 1] = c;
    }
    return n;
}

// conv=resume: the blen bytes in rbuf (read, padded and swapped), the first
// of them from the input offset in_off, may begin with bytes the output
// already holds (up to resume_in_end): they are dropped.  The bytes left to
// write.
uint32_t dd_resume_drop(dd_ctx *ctx, int64_t in_off, uint32_t blen)
{
    const int64_t there = ctx->resume_in_end - in_off;
    if (there <= 0)
        return blen;
    const uint32_t d = there < blen ? static_cast<uint32_t>(there) : blen;
    memmove(ctx->rbuf, ctx->rbuf + d, blen - d);
    return blen - d;
}

// Collects len bytes into the separate write buffer, writing every full
// output block; 0, or the result of a failed write.
int dd_collect(dd_ctx *ctx, const uint8_t *data, uint32_t len)
{
    uint32_t done = 0;
    while (done < len) {
        uint32_t piece = ctx->obs - ctx->wpending;
        if (piece > len - done)
            piece = len - done;
        memcpy(ctx->wbuf + ctx->wpending, data + done, piece);
        ctx->wpending += piece;
        done += piece;
        if (ctx->wpending == ctx->obs) {
            ctx->wpending = 0;
            const int r = dd_write_block(ctx, ctx->wbuf, ctx->obs, 0);
            if (r < 0)
                return r;
        }
    }
    return 0;
}

void dd_print_ctx(dd_ctx *ctx)
{
    DD_DBG("ctx->ibs:%u ctx->obs:%u\n", ctx->ibs, ctx->obs);
    DD_DBG("ctx->count: %lli\n", static_cast<long long>(ctx->count.load()));
    dd_modes_print_ctx(ctx);
    DD_VERB("start...\n");
}

// Closes both ends after an attempt.  A failed close of the output (where
// image writers write their trailers and files get their final size) turns
// a successful attempt into a write failure.
int dd_close_ends(dd_ctx *ctx, int r)
{
    DD_DBG("ret=%d\n", r);
    if (ctx->in_dev != nullptr) {
        if (bd_close(ctx->in_dev) < 0)
            dd_errorf("close file %s error\n", dd_show(ctx, ctx->in_name).c);
        ctx->in_dev = nullptr;
    }
    if (ctx->out_dev != nullptr) {
        DD_DBG("Closing file for writing, please wait...\n");
        bd_dev *out = ctx->out_dev;
        ctx->out_dev = nullptr;
        if (bd_close(out) < 0) {
            dd_errorf("close file %s error\n", dd_show(ctx, ctx->out_name).c);
            if (r == 0 && ctx->mode == DD_MODE_COPY)
                r = dd_write_errno(ctx->out_proto, 0);
        }
    }
    return r;
}

// The block layer's code of a command that a driver does not have.
constexpr int k_not_supported = -37;

// After a failed finish: the bytes of this run that a plain file holds,
// where its size says fewer than were written (its zero tail left as
// holes could not be added).  The count and the records out become those.
void dd_count_kept(dd_ctx *ctx)
{
    bd_dev *out = ctx->out_dev;
    if (out->drv == nullptr || out->drv->type != BD_TYPE_FILE)
        return;
    const int64_t size = bd_size(out);
    const int64_t done = ctx->done_bytes.load();
    const int64_t start = ctx->out_off - done;
    if (size < 0 || size >= ctx->out_off)
        return;
    const int64_t kept = size > start ? size - start : 0;
    ctx->done_bytes.store(kept);
    int64_t full = kept / ctx->obs;
    if (full > ctx->full_out.load())
        full = ctx->full_out.load();
    const int64_t part = (kept - full * ctx->obs + ctx->obs - 1) / ctx->obs;
    ctx->full_out.store(full);
    if (part < ctx->part_out.load())
        ctx->part_out.store(part);
}

// Gives the output its final length or trailer once the copy wrote every
// byte it was asked for; an output of unknown length is complete when the
// input ended.  The file driver's finish only sets the length that its close
// would set: it runs here for an input of unknown length too, so that a
// failure is met while the file is still open and its size can be read.
// 0, or the write error of the output.
int dd_finish_out(dd_ctx *ctx)
{
    bd_dev *out = ctx->out_dev;
    const int64_t need = ctx->need_bytes.load();
    const bool plain = out->drv != nullptr && out->drv->type == BD_TYPE_FILE;
    if (need != -1 ? ctx->done_bytes.load() != need : !plain)
        return 0;
    if (bd_ioctl(out, BLOCK_FINISH, nullptr, 0) >= 0 || bd_errno(out) == k_not_supported)
        return 0;
    dd_errorf("finish [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, bd_errstr(out));
    dd_count_kept(ctx);
    return dd_dev_write_errno(ctx->out_proto, out);
}

}  // namespace

// A block buffer.  One of 1 MiB or more is rounded up to whole 2 MiB and
// backed by huge pages where the system gives them: its first use then
// maps a page or two instead of faulting in hundreds of small ones, which
// on some virtual machines costs more than the copy of a short run itself.
// Freed with os_free_align either way.
uint8_t *dd_alloc_buf(size_t size, size_t page)
{
    // the callers name a refusal by the operands that asked for the size
    const bool was = os_alloc_quiet(true);
    constexpr size_t k_huge = size_t(2) << 20;
    void *p = size < k_huge / 2 ? os_malloc_align(size, page)
                                : os_malloc_huge((size + k_huge - 1) & ~(k_huge - 1));
    os_alloc_quiet(was);
    return static_cast<uint8_t *>(p);
}

// A block buffer the system did not give, named by the operands that set
// its size: bs= (ibs= or obs= when they differ), or mbs= and bs_count= of
// the diff and sync modes.
void dd_buf_refused(const dd_ctx *ctx, uint32_t size, bool out)
{
    char what[96];
    if (ctx->ibs != ctx->ibs_orig)
        str_sprintf_s(what, sizeof(what), "mbs=%u bs_count=%u", ctx->hash_bs,
                      ctx->hash_bs != 0 ? ctx->ibs / ctx->hash_bs : 0);
    else
        str_sprintf_s(what, sizeof(what), "%s=%u", ctx->ibs == ctx->obs ? "bs" : out ? "obs" : "ibs", size);
    dd_errorf("%s: no memory for a block buffer of %u bytes (%s)\n", what, size,
              str_fmt_size_tmp(size, 0));
}

namespace {

// The block loop and the finish of one attempt; the attempt's result.
int dd_copy_loop(dd_ctx *ctx)
{
    int r = 0;
    uint32_t packed_len = 0;
    const bool copy = ctx->mode == DD_MODE_COPY;
    write_behind wb{ctx};
    write_behind_begin(&wb);
    for (;;) {
        // A known input size ends the loop by itself (the read step gives 0
        // at its end), so a short read in the middle only adds a step; the
        // count of steps bounds the loop when it was given or nothing else
        // does.
        const int64_t count = ctx->count.load();
        const bool by_count = (ctx->flags.load() & DD_F_COUNT) != 0 || ctx->in_size == 0 || !ctx->need_in;
        const int64_t steps = ctx->full_in.load() + ctx->part_in.load() + (wb.pending ? 1 : 0);
        if (count != -1 && by_count && steps >= count) {
            r = dd_check_stop(ctx);
            break;
        }
        if ((ctx->flags.load() & DD_F_STOP) != 0) {
            r = DD_E_STOP;
            break;
        }
        packed_len = 0;
        int64_t n;
        if (ctx->need_in) {
            // with the writer on, the engine's cipher runs there
            n = dd_read_block(ctx, &packed_len, wb.on ? 0 : 1);
            if (n == 0) {
                // the end of the input is no success when a stop cut it short
                r = dd_check_stop(ctx);
                break;
            }
            if (n < 0) {
                const int w = write_behind_settle(&wb);
                return w < 0 ? w : static_cast<int>(n);
            }
        } else {
            n = ctx->ibs;
            if (ctx->out_size != 0 && ctx->out_size - ctx->out_off < n)
                n = ctx->out_size - ctx->out_off;
        }
        const uint32_t flags = ctx->flags.load();
        if (!copy) {
            r = dd_write_block(ctx, ctx->rbuf, static_cast<uint32_t>(n), packed_len);
        } else {
            uint32_t blen = static_cast<uint32_t>(n);
            if (blen < ctx->ibs && (flags & DD_CONV_SYNC) != 0) {
                memset(ctx->rbuf + blen, 0, ctx->ibs - blen);
                blen = ctx->ibs;
            }
            // the input offset of rbuf[0]: a byte held back by swab goes in front
            const int64_t at = ctx->in_off - ((flags & DD_CONV_SWAB) != 0 && ctx->swab_saved >= 0 ? 1 : 0);
            if ((flags & DD_CONV_SWAB) != 0)
                blen = dd_swab(ctx->rbuf, blen, &ctx->swab_saved);
            // With the writer on, the engine's cipher is the writer's, but
            // over the bytes as read: a block whose front a resume drops is
            // enciphered here first.
            uint32_t crypt_len = wb.on && ctx->cipher != nullptr ? static_cast<uint32_t>(n) : 0;
            if (crypt_len != 0 && ctx->resume_in_end > at) {
                dd_crypt_block(ctx, static_cast<uint64_t>(ctx->in_off), ctx->rbuf, crypt_len);
                crypt_len = 0;
            }
            blen = dd_resume_drop(ctx, at, blen);
            if (wb.on) {
                // a stop during the write before ends the run there, as it
                // would have before this read
                r = write_behind_settle(&wb);
                if (r == 0)
                    r = dd_check_stop(ctx);
                if (r == 0)
                    r = write_behind_start(&wb, blen, n, crypt_len);
            } else if ((flags & DD_F_SEP_WBUF) == 0) {
                r = dd_write_block(ctx, ctx->rbuf, blen, packed_len);
            } else {
                r = dd_collect(ctx, ctx->rbuf, blen);
            }
        }
        if (r < 0)
            return r;
        ctx->in_off += n;
        if (!wb.pending) {
            if (n == ctx->ibs)
                ctx->full_in.fetch_add(1);
            else
                ctx->part_in.fetch_add(1);
            ctx->retry_tries = 0;
        }
        if ((flags & DD_STATUS_NONE) == 0)
            dd_print_progress(ctx, static_cast<uint64_t>(ctx->count.load()), UINT64_MAX, -1);
        if (ctx->cool_work_ms != 0) {
            r = dd_cool_down(ctx);
            if (r < 0)
                return r;
        }
    }

    // The last block handed to the writer ends first; its error wins, as
    // it came first.
    {
        const int w = write_behind_settle(&wb);
        if (w < 0)
            return w;
    }

    // Finish.  The odd last byte of a swapped input goes out unswapped; the
    // pending piece of a separate write buffer is written before the finish
    // is decided, so a copy with a tail still finishes.
    if (r == 0 && copy && ctx->swab_saved >= 0) {
        const uint8_t last = static_cast<uint8_t>(ctx->swab_saved);
        ctx->swab_saved = -1;
        r = dd_collect(ctx, &last, 1);
        if (r < 0)
            return r;
    }
    if (ctx->wpending != 0) {
        const uint32_t len = ctx->wpending;
        ctx->wpending = 0;
        const int rr = dd_write_block(ctx, ctx->wbuf, len, 0);
        if (rr < 0)
            return rr;
    }
    if (r == 0 && copy && ctx->out_dev != nullptr)
        r = dd_finish_out(ctx);
    return r;
}

}  // namespace

void dd_set_clock(dd_clock_fn fn)
{
    g_clock.store(fn);
}

uint64_t dd_now_ms()
{
    dd_clock_fn fn = g_clock.load();
    return fn != nullptr ? fn() : os_mono_ms();
}

void dd_set_sleep(dd_sleep_fn fn)
{
    g_sleep.store(fn);
}

void dd_sleep_1s()
{
    dd_sleep_fn fn = g_sleep.load();
    if (fn != nullptr)
        fn();
    else
        os_sleep(1);
}

int dd_lib_init()
{
    int expected = 0;
    if (g_lib_inited.compare_exchange_strong(expected, 1))
        bd_init();
    return 0;
}

int dd_lib_init2()
{
    return dd_lib_init();
}

int dd_lib_exit()
{
    bd_exit();
    return 0;
}

void dd_opt_init(dd_opt *opt)
{
    memset(opt, 0, sizeof(*opt));
    opt->flags = DD_FLAGS_DEFAULT;
    opt->ibs = DD_BS_DEFAULT;
    opt->obs = DD_BS_DEFAULT;
    opt->retry_mode = 1;
    opt->retry_delay_seconds = 5;
    opt->retry_timeout_minutes = 1;
    opt->disable_os_hibernate = 1;
}

dd_ctx *dd_new()
{
    void *p = os_malloc(sizeof(dd_ctx));
    if (p == nullptr)
        return nullptr;
    memset(p, 0, sizeof(dd_ctx));
    dd_ctx *ctx = new (p) dd_ctx;
    mutex_init(&ctx->digest_lock);
    ctx->count.store(-1);
    ctx->need_bytes.store(-1);
    return ctx;
}

int dd_work(dd_ctx *ctx, const dd_opt *opt)
{
    // Block sizes first, then the products of the block modes, before
    // anything is allocated.
    if (opt->ibs < 1) {
        DD_ERR("ibs=%lli error range: [1-%lli]\n", static_cast<long long>(opt->ibs),
               static_cast<long long>(DD_BS_MAX));
        return 1;
    }
    if (opt->obs < 1) {
        DD_ERR("obs=%lli error range: [1-%lli]\n", static_cast<long long>(opt->obs),
               static_cast<long long>(DD_BS_MAX));
        return 1;
    }
    const int32_t bs_count = opt->bs_count > 0 ? opt->bs_count : 1;
    int mode = opt->mode == DD_MODE_DIFF ? DD_MODE_DIFF_HASH : opt->mode;
    if (mode < DD_MODE_COPY || mode > DD_MODE_BCOUNT) {
        dd_errorf("mode=%d error: unknown mode\n", mode);
        return 1;
    }
    if ((mode == DD_MODE_CLEAR || mode == DD_MODE_HASH || mode == DD_MODE_BCOUNT) &&
        dd_check_product("ibs", opt->ibs, bs_count) < 0)
        return 1;
    if ((mode == DD_MODE_DIFF_HASH || mode == DD_MODE_SYNC) && opt->mbs > 0 &&
        dd_check_product("mbs", opt->mbs, bs_count) < 0)
        return 1;

    // The ends.
    if (dd_set_end(ctx, opt, opt->in_path, "/dev/stdin", &ctx->in_name, ctx->in_path, &ctx->in_proto,
                   &ctx->in_size_type) < 0 ||
        dd_set_end(ctx, opt, opt->out_path, "/dev/stdout", &ctx->out_name, ctx->out_path, &ctx->out_proto,
                   &ctx->out_size_type) < 0)
        return 1;

    ctx->mode = opt->mode;
    uint32_t flags = opt->flags & ~(DD_F_SEP_WBUF | DD_F_STOP | DD_F_NO_ROOM);
    ctx->start_ms.store(dd_now_ms());
    ctx->count_arg = opt->count;
    ctx->ibs = ctx->ibs_orig = static_cast<uint32_t>(opt->ibs);
    ctx->obs = static_cast<uint32_t>(opt->obs);
    ctx->hash_bs = static_cast<uint32_t>(opt->mbs > 0 ? opt->mbs : 0);
    ctx->seek = opt->seek;
    ctx->skip = opt->skip;
    ctx->retry_mode = opt->retry_mode;
    ctx->disable_os_hibernate = opt->disable_os_hibernate;
    ctx->disable_pack_transport = opt->disable_pack_transport;
    ctx->cool_work_ms = opt->cool_work_ms;
    ctx->cool_rest_ms = opt->cool_rest_ms;
    if ((flags & DD_CONV_OFF_BLOCKS) != 0)
        flags &= ~(DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES);
    // The stop bit may already be set by a signal.
    ctx->flags.store(flags | (ctx->flags.load() & DD_F_STOP));
    ctx->mode = mode;

    // conv=resume continues a copy.  The modes that write or compare an
    // output take their window from skip=, seek= and count= alone: a resume
    // would move it to the output's end.
    if ((flags & DD_CONV_RESUME) != 0 && mode != DD_MODE_COPY && mode != DD_MODE_HASH && mode != DD_MODE_BCOUNT) {
        const char *op = mode == DD_MODE_CLEAR ? "clear_mode=" : mode == DD_MODE_SYNC ? "sync_mode=" : "diff_mode=";
        dd_errorf("conv=resume continues a copy: refused with %s\n", op);
        return 1;
    }

    // Per-mode state.
    if (mode == DD_MODE_DIFF_HASH || mode == DD_MODE_SYNC) {
        if (opt->mbs <= 0) {
            DD_ERR("hash_bs must > 0");
            return 1;
        }
        if (opt->ibs % opt->mbs != 0) {
            dd_refuse_item_size(opt->ibs, opt->mbs, bs_count);
            return 1;
        }
    }
    ctx->need_in = 1;
    ctx->need_out = 1;
    if (dd_modes_setup(ctx, opt) != 0)
        return 1;

    // Summary.
    {
        dd_shown in = dd_show(ctx, ctx->in_path);
        dd_shown out = dd_show(ctx, ctx->out_path);
        fprintf(stderr, "in_file=[%s] dtype=[%s]\n", in.c, bd_probe_name(ctx->in_path));
        fprintf(stderr, "out_file=[%s] dtype=[%s]\n", out.c, bd_probe_name(ctx->out_path));
        const int resume = (flags & DD_CONV_RESUME) != 0 ? 1 : 0;
        fprintf(stderr, "block_size=[%d]\n", opt->ibs);
        fprintf(stderr, "is_contiue=[%d]\n", resume);
        DD_SINK("in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n", in.c, out.c, opt->ibs, resume);
    }

    dd_retry_setup(ctx, opt);
    dd_bad_setup(ctx, opt);

    // Buffers.
    const size_t page = pl_page_size > 0 ? static_cast<size_t>(pl_page_size) : 4096;
    // conv=swab may put a byte held from the block before in front: one byte
    // of room more, and its output is collected into whole obs blocks.
    const bool swab = mode == DD_MODE_COPY && (flags & DD_CONV_SWAB) != 0;
    ctx->swab_saved = -1;
    ctx->rbuf = dd_alloc_buf(static_cast<size_t>(ctx->ibs) + (swab ? 1 : 0), page);
    if (ctx->rbuf == nullptr) {
        dd_buf_refused(ctx, ctx->ibs, false);
        return 1;
    }
    ctx->wbuf = ctx->rbuf;
    if (ctx->ibs != ctx->obs || swab) {
        ctx->flags.fetch_or(DD_F_SEP_WBUF);
        ctx->wbuf = dd_alloc_buf(ctx->obs, page);
        if (ctx->wbuf == nullptr) {
            dd_buf_refused(ctx, ctx->obs, true);
            return 1;
        }
    }
    if (ctx->ibs >= 0x20000000u)
        dd_errorf("warn: bs=%u is too large, timeout error may occur\n", ctx->ibs);

    if ((flags & DD_STATUS_MD5) != 0)
        pl_md5_init(&ctx->md5);
    if ((flags & DD_STATUS_SHA1) != 0)
        pl_sha1_init(&ctx->sha1);
    if (ctx->mode == DD_MODE_COPY)
        dd_digest_team_init(ctx);

    if (dd_crypt_init(ctx) != 0)
        return 1;

    // The worker counts as running from here, so that dd_close never frees
    // the context under a thread that has not reached its first line.
    ctx->running.store(1);
    ctx->worker = os_thread_init2("dd_work", dd_work_thread, ctx, 0, opt->thread_opt);
    if (ctx->worker == nullptr) {
        ctx->running.store(0);
        DD_LOG(LOG2_ERR | LOG_F_ERRNO, "os_thread_init error: ");
        return 1;
    }
    return 0;
}

int dd_work_thread(void *arg)
{
    dd_ctx *ctx = static_cast<dd_ctx *>(arg);
    DD_DBG("==>\n");
    const bool hibernate_off = ctx->disable_os_hibernate != 0;
    if (hibernate_off)
        os_hibernate_disable();
    ctx->running.store(1);

    int r;
    for (;;) {
        // a stop that came before the run opens nothing
        r = dd_check_stop(ctx);
        if (r == 0)
            r = dd_init(ctx);
        if (r == 0) {
            dd_print_ctx(ctx);
            ctx->cool_start_ms = dd_now_ms();
            r = dd_copy_loop(ctx);
            dd_digest_settle(ctx);
            r = dd_modes_end(ctx, r);
            if (r == 0)
                dd_stored_digest_check(ctx);
        }
        r = dd_close_ends(ctx, r);
        if (dd_retry_check(ctx, r) == 0)
            break;
    }

    // A report that cannot be written fails a run that had succeeded; the
    // data written stays.
    const bool report_lost = (ctx->flags.load() & DD_STATUS_NONE) == 0 && dd_print_final(ctx, r) != 0;
    // A completed diff ends with its finding, shown or not.
    if (r == 0 && (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN))
        r = dd_diff_status(ctx);
    // Data that do not match the digest the input image stores.
    if (r == 0)
        r = dd_stored_digest_status(ctx);
    // A copy of known length that ended short without an error fails: the
    // input ended before its size, a read failure of the input (hard for a
    // local file, a read error for any other end).  Bytes beyond the
    // expectation (conv=sync padding) are no failure.
    const int64_t need = ctx->need_bytes.load();
    if (ctx->mode == DD_MODE_COPY && r == 0 && need != -1 && ctx->done_bytes.load() < need)
        r = dd_read_errno(ctx->in_proto, 0);
    if (r == 0 && report_lost)
        r = DD_E_FAIL;
    dd_close_now(ctx);
    if (hibernate_off)
        os_hibernate_enable();
    DD_DBG("ret=%d <==\n", r);
    ctx->running.store(0);  // the last touch of the context
    return r;
}

int dd_wait_stop(dd_ctx *ctx)
{
    if (ctx == nullptr || ctx->worker == nullptr)
        return 1;
    int out = 0;
    int rc;
    // A stopped worker may sit in a blocking call (an idle pipe, a full
    // one, a FIFO without a writer): it is woken until it has ended.
    while ((rc = os_thread_wait(ctx->worker, 20, &out)) == -2) {
        if ((ctx->flags.load() & DD_F_STOP) != 0)
            os_thread_wake(ctx->worker);
    }
    if (rc != 0) {
        // The worker's result is unknown: never report that as success.
        DD_DBG("os_thread_wait ret=%d\n", rc);
        return 1;
    }
    DD_DBG("os_thread_wait retval=%d\n", out);
    return -out;
}

int dd_stop(dd_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    __atomic_store_n(&ctx->in_abort.stop, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&ctx->out_abort.stop, 1, __ATOMIC_SEQ_CST);
    ctx->flags.fetch_or(DD_F_STOP);
    return 0;
}

int dd_is_running(dd_ctx *ctx)
{
    return ctx->running.load();
}

int dd_check_stop(dd_ctx *ctx)
{
    return (ctx->flags.load() & DD_F_STOP) != 0 ? DD_E_STOP : 0;
}

int dd_close_now(dd_ctx *ctx)
{
    DD_VERB("==>\n");
    // the writer and the digests may still use an end or a buffer: they end
    // first
    write_behind_stop(ctx);
    dd_digest_team_free(ctx);
    if (ctx->in_dev != nullptr) {
        if (bd_close(ctx->in_dev) < 0)
            dd_errorf("close file %s error\n", dd_show(ctx, ctx->in_name).c);
        ctx->in_dev = nullptr;
    }
    if (ctx->out_dev != nullptr) {
        if (bd_close(ctx->out_dev) < 0)
            dd_errorf("close file %s error\n", dd_show(ctx, ctx->out_name).c);
        ctx->out_dev = nullptr;
    }
    if ((ctx->flags.load() & DD_F_SEP_WBUF) != 0 && ctx->wbuf != nullptr && ctx->wbuf != ctx->rbuf)
        os_free_align(ctx->wbuf);
    ctx->wbuf = nullptr;
    if (ctx->rbuf != nullptr)
        os_free_align(ctx->rbuf);
    ctx->rbuf = nullptr;
    // The names stay until dd_close: an interim report may still read
    // them while the worker ends.
    dd_crypt_close(ctx);
    DD_VERB("<==\n");
    return 0;
}

int dd_close(dd_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    DD_VERB("==>\n");
    ctx->flags.fetch_or(DD_F_STOP);
    bool keep = false;
    if (ctx->worker != nullptr) {
        DD_VERB("for_wait==>\n");
        for (int i = 0; i < 10 && ctx->running.load() != 0; i++)
            os_sleep_ms(100);
        if (ctx->running.load() != 0) {
            DD_DBG("wait thread exit timeout\n");
            os_thread_kill(ctx->worker);
            int out = 0;
            // A cancelled worker unwinds at its next cancellation point;
            // the context stays allocated while it may still be used.
            if (os_thread_wait(ctx->worker, 1000, &out) != 0 && ctx->running.load() != 0)
                keep = true;
        }
        os_thread_exit(ctx->worker);
        ctx->worker = nullptr;
    }
    if (keep) {
        DD_ERR("worker did not end, its context is kept\n");
        return 0;
    }
    dd_close_now(ctx);
    dd_modes_free(ctx);
    os_free(ctx->in_name);
    ctx->in_name = nullptr;
    os_free(ctx->out_name);
    ctx->out_name = nullptr;
    mutex_destroy(&ctx->digest_lock);
    ctx->~dd_ctx();
    os_free(ctx);
    DD_VERB("<==\n");
    return 0;
}

// Error codes to results.
int dd_open_errno(const pl_err *errp)
{
    const int code = errp != nullptr ? errp->code : 0;
    DD_VERB("ioerr=%d\n", code);
    return code == -102 || code == -103 ? DD_E_FAIL : DD_E_OPEN;
}

int dd_read_err_class(int code)
{
    if (code == -258 || code == -102)
        return DD_E_FAIL;
    if (code == -250 || code == -254)
        return 0;
    return DD_E_READ;
}

int dd_read_errno(int proto, int code)
{
    if (proto == URL_PROTO_FILE)
        return DD_E_FAIL;
    if (code == -12 || code == -258 || code == -102)
        return DD_E_FAIL;
    return DD_E_READ;
}

int dd_write_errno(int proto, int code)
{
    if (proto == URL_PROTO_FILE)
        return DD_E_FAIL;
    if (code == -12 || code == -8 || code == -152 || code == -258 || code == -102)
        return DD_E_FAIL;
    return DD_E_WRITE;
}

int dd_dev_read_errno(int proto, const bd_dev *dev)
{
    if (bd_crypt_refused(dev) != 0)
        return DD_E_FAIL;
    return dd_read_errno(proto, dev != nullptr ? bd_errno(dev) : 0);
}

int dd_dev_write_errno(int proto, const bd_dev *dev)
{
    if (bd_crypt_refused(dev) != 0)
        return DD_E_FAIL;
    return dd_write_errno(proto, dev != nullptr ? bd_errno(dev) : 0);
}

int dd_dev_errno(int proto, bd_dev *dev)
{
    const int code = dev != nullptr ? bd_errno(dev) : 0;
    if (code == -258 || code == -102)
        return DD_E_FAIL;
    if (code == -110)
        return DD_E_OFFSET;
    if (code == -250 || code == -254)
        return DD_E_FAIL;
    // a local end fails hard, as its reads do in a copy
    return proto == URL_PROTO_FILE ? DD_E_FAIL : DD_E_READ;
}

