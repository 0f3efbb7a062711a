// Clear, hash and count modes of the dd engine: the mode states, the calls
// of each step, the digests and the distribution table of the report.
#include "libdd/dd_modes.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>

#include <cstdio>
#include <cstring>

#include "libdd/dd_imp.h"
#include "libdd/dd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/hash/rand.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/tframe/file_bcount.h"
#include "roreri/tframe/file_hash.h"

namespace {

// One digest kind: its bit, its slot in the digests and its line word.
struct hash_slot {
    uint32_t flag;
    uint32_t offset;
    uint32_t len;
    const char *word;
};

// The slots in the order of the report lines.
constexpr hash_slot k_print_order[] = {
    {FILE_HASH_MD5, 0, 16, "MD5"},         {FILE_HASH_PMD5, 16, 16, "PMD5"},
    {FILE_HASH_XXH3, 200, 16, "XXH3"},     {FILE_HASH_PXXH3, 216, 16, "PXXH3"},
    {FILE_HASH_SHA1, 32, 20, "SHA1"},      {FILE_HASH_PSHA1, 52, 20, "PSHA1"},
    {FILE_HASH_SHA256, 72, 32, "SHA256"},  {FILE_HASH_PSHA256, 104, 32, "PSHA256"},
    {FILE_HASH_SM3, 136, 32, "SM3"},       {FILE_HASH_PSM3, 168, 32, "PSM3"},
    {FILE_HASH_SHA512, 232, 64, "SHA512"}, {FILE_HASH_PSHA512, 296, 64, "PSHA512"},
};
static_assert(sizeof(dd_hash_state::digests) == 360, "digest slots");

// The kinds in the engine's canonical order.
constexpr uint32_t k_fetch_order[] = {
    FILE_HASH_MD5,  FILE_HASH_SHA1,  FILE_HASH_SHA256,  FILE_HASH_SHA512,  FILE_HASH_SM3,  FILE_HASH_XXH3,
    FILE_HASH_PMD5, FILE_HASH_PSHA1, FILE_HASH_PSHA256, FILE_HASH_PSHA512, FILE_HASH_PSM3, FILE_HASH_PXXH3,
};

const hash_slot *slot_of(uint32_t flag)
{
    for (const hash_slot &s : k_print_order)
        if (s.flag == flag) return &s;
    return nullptr;
}

struct digest_guard {
    explicit digest_guard(dd_ctx *c) : ctx(c) { pthread_mutex_lock(&ctx->digest_lock); }
    ~digest_guard() { pthread_mutex_unlock(&ctx->digest_lock); }
    dd_ctx *ctx;
};

int32_t no_read(void *, void *, uint32_t, uint64_t)
{
    return 0;
}

void no_error(void *, pl_err *) {}

// The digests of a result text, from states restored into a context of
// their own: the running states are neither read nor finished.
void digests_from_text(const dd_hash_state *st, const char *text, uint8_t *out)
{
    file_hash_param p = {};
    p.flags = st->arg.kinds;
    p.pread = no_read;
    p.vperror = no_error;
    p.block_size = st->arg.block_size;
    p.resume = text[0] ? text : nullptr;
    pl_err err = {};
    file_hash_ctx *h = file_hash_open(&p, &err);
    if (!h) return;
    for (uint32_t flag : k_fetch_order) {
        const hash_slot *s = slot_of(flag);
        if ((st->arg.kinds & flag) != 0) file_hash_get(h, flag, out + s->offset, s->len);
    }
    file_hash_close(h);
}

// A failed hash or count step.  At the end of an input of unknown size (a
// pipe, an empty file) the run is complete (0), whether count= asked for
// more or not, as a copy's is; elsewhere the result of the device's error.
int step_failed(dd_ctx *ctx, const char *call)
{
    if (dd_check_stop(ctx) != 0) return DD_E_STOP;
    const int r = dd_dev_errno(ctx->in_proto, ctx->in_dev);
    if (r == DD_E_OFFSET && (ctx->count.load() == -1 || ctx->in_size == 0)) return 0;
    dd_errorf("%s [%s] offset=%lld error: %s\n", call, dd_show(ctx, ctx->in_name).c,
              static_cast<long long>(ctx->in_off), bd_errstr(ctx->in_dev));
    return r;
}

}  // namespace

int dd_modes_setup(dd_ctx *ctx, const dd_opt *opt)
{
    const int32_t bs_count = opt->bs_count > 0 ? opt->bs_count : 1;
    const uint32_t flags = ctx->flags.load();
    const uint8_t use_pool = (flags & DD_CONV_CAL_ONE_TASK) == 0 ? 1 : 0;
    const uint8_t force_local = (flags & DD_CONV_CAL_FORCE_LOCAL) != 0 ? 1 : 0;
    switch (ctx->mode) {
    case DD_MODE_CLEAR: {
        auto *st = static_cast<dd_clear_state *>(os_malloc0(sizeof(dd_clear_state)));
        if (!st) return 1;
        st->fill = opt->clear_fill;
        st->block_size = static_cast<uint32_t>(opt->ibs);
        st->block_count = bs_count;
        ctx->clear_state = st;
        if (st->fill == 0x100) {
            // The process start seeds the fast generator with the time in
            // seconds: two wipes started within one second would write the
            // same "random" data.  Mix in the nanoseconds and the process.
            struct timespec ts = {};
            clock_gettime(CLOCK_REALTIME, &ts);
            pl_rand_seed(static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) ^
                         (static_cast<uint32_t>(getpid()) << 12));
        }
        ctx->need_in = 0;
        ctx->need_out = 1;
        if (st->fill == 0x100)
            fprintf(stderr, "clear_chr=[RANDOM]\n");
        else
            fprintf(stderr, "clear_chr=[%02X]\n", st->fill);
        fprintf(stderr, "clear_bs_count=[%d]\n", st->block_count);
        DD_SINK("out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", dd_show(ctx, ctx->out_path).c,
                opt->ibs, st->fill, st->block_count);
        break;
    }
    case DD_MODE_HASH: {
        auto *st = static_cast<dd_hash_state *>(os_malloc0(sizeof(dd_hash_state)));
        if (!st) return 1;
        st->arg.kinds = opt->hash_kinds;
        st->arg.block_size = static_cast<uint32_t>(opt->ibs);
        st->arg.use_pool = use_pool;
        st->arg.force_local = force_local;
        st->block_count = bs_count;
        ctx->hash_state = st;
        ctx->need_in = 1;
        ctx->need_out = 0;
        const char *kinds = file_hash_flags_2_str(st->arg.kinds);
        fprintf(stderr, "hash_mode=[%s]\n", kinds);
        fprintf(stderr, "hash_bs_count=[%d]\n", st->block_count);
        DD_SINK("in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n", dd_show(ctx, ctx->in_path).c, kinds,
                st->block_count);
        break;
    }
    case DD_MODE_BCOUNT: {
        auto *st = static_cast<dd_bcount_state *>(os_malloc0(sizeof(dd_bcount_state)));
        if (!st) return 1;
        st->arg.mode = opt->bcount_kind;
        st->arg.block_size = static_cast<uint32_t>(opt->ibs);
        st->arg.use_pool = use_pool;
        st->arg.force_local = force_local;
        st->block_count = bs_count;
        ctx->bcount_state = st;
        ctx->need_in = 1;
        ctx->need_out = 0;
        fprintf(stderr, "bcount_mode=u8\n");
        fprintf(stderr, "bcount_bs_count=[%d]\n", st->block_count);
        DD_SINK("in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n", dd_show(ctx, ctx->in_path).c, st->block_count);
        break;
    }
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
    case DD_MODE_SYNC:
        return dd_diff_setup(ctx, opt);
    default:
        return 0;
    }
    ctx->ibs = ctx->obs = static_cast<uint32_t>(opt->ibs) * static_cast<uint32_t>(bs_count);
    return 0;
}

void dd_modes_print_ctx(dd_ctx *ctx)
{
    if (ctx->clear_state) {
        if (ctx->clear_state->fill == 0x100)
            DD_DBG("clear_chr=[RANDOM]\n");
        else
            DD_DBG("clear_chr=[%02X]\n", ctx->clear_state->fill);
        DD_DBG("bs_count=[%d]\n", ctx->clear_state->block_count);
    } else if (ctx->hash_state) {
        DD_DBG("hash_mode=[%s]\n", file_hash_flags_2_str(ctx->hash_state->arg.kinds));
        DD_DBG("bs_count=[%d]\n", ctx->hash_state->block_count);
        DD_DBG("use_thread_pool=[%d]\n", ctx->hash_state->arg.use_pool);
    } else if (ctx->bcount_state) {
        DD_DBG("bcount_mode=[byte]\n");
        DD_DBG("bs_count=[%d]\n", ctx->bcount_state->block_count);
        DD_DBG("use_thread_pool=[%d]\n", ctx->bcount_state->arg.use_pool);
    }
}

int dd_modes_open(dd_ctx *ctx)
{
    if (ctx->clear_state && ctx->out_dev) {
        if (bd_pwritex_init(ctx->out_dev, static_cast<uint32_t>(ctx->clear_state->fill),
                            ctx->clear_state->block_size) < 0) {
            dd_errorf("bd_pwritex_init [%s] error: %s\n", dd_show(ctx, ctx->out_name).c, bd_errstr(ctx->out_dev));
            return DD_E_FAIL;
        }
    } else if (ctx->hash_state && ctx->in_dev) {
        if (bd_hash_init(ctx->in_dev, &ctx->hash_state->arg) < 0) {
            dd_errorf("bd_hash_init [%s] error: %s\n", dd_show(ctx, ctx->in_name).c, bd_errstr(ctx->in_dev));
            return DD_E_FAIL;
        }
    } else if (ctx->bcount_state && ctx->in_dev) {
        if (bd_count_init(ctx->in_dev, &ctx->bcount_state->arg) < 0) {
            dd_errorf("bd_count_init [%s] error: %s\n", dd_show(ctx, ctx->in_name).c, bd_errstr(ctx->in_dev));
            return DD_E_FAIL;
        }
    } else if (ctx->diff_state) {
        return dd_diff_open(ctx);
    }
    return 0;
}

int dd_modes_step(dd_ctx *ctx)
{
    int64_t n = ctx->ibs;
    // A remote file's size is the one its open stated, 0 included: the
    // server answers for any range asked, so a step never goes past it.
    const bool remote = ctx->in_dev->drv != nullptr && ctx->in_dev->drv->type == BD_TYPE_ZVSD;
    if ((ctx->count.load() != -1 && ctx->in_size != 0) || remote) {
        const int64_t left = ctx->in_size - ctx->in_off;
        if (left < n) n = left;
    }
    if (n <= 0) return 0;
    // The step's text is written into a buffer of the step and copied into
    // the record under the digest lock: an interim report reads a complete
    // text, and a retry starts from the last completed step.
    int64_t got;
    if (ctx->hash_state) {
        char *text = ctx->hash_state->step_text;
        text[0] = '\0';
        got = bd_hash_cal(ctx->in_dev, static_cast<uint64_t>(ctx->in_off), static_cast<uint32_t>(n), text,
                          DD_HASH_RESULT_SIZE);
        if (got < 0) return step_failed(ctx, "bd_hash_cal");
        digest_guard g(ctx);
        memcpy(ctx->hash_state->arg.text, text, DD_HASH_RESULT_SIZE);
        ctx->hash_state->arg.text[DD_HASH_RESULT_SIZE - 1] = '\0';
    } else if (ctx->bcount_state) {
        char *text = ctx->bcount_state->step_text;
        text[0] = '\0';
        got = bd_count_cal(ctx->in_dev, static_cast<uint64_t>(ctx->in_off), static_cast<uint32_t>(n), text,
                           DD_BCOUNT_RESULT_SIZE);
        if (got < 0) return step_failed(ctx, "bd_count_cal");
        digest_guard g(ctx);
        memcpy(ctx->bcount_state->arg.text, text, DD_BCOUNT_RESULT_SIZE);
        ctx->bcount_state->arg.text[DD_BCOUNT_RESULT_SIZE - 1] = '\0';
    } else {
        return DD_E_FAIL;
    }
    // the bytes actually consumed: a pipe may end inside the step
    return static_cast<int>(got > n ? n : got);
}

int dd_modes_clear(dd_ctx *ctx, uint32_t len)
{
    if (len == 0) return 0;
    const int32_t w =
        bd_pwritex(ctx->out_dev, static_cast<uint32_t>(ctx->clear_state->fill), len, static_cast<uint64_t>(ctx->out_off));
    if (w < 0) {
        const int code = bd_errno(ctx->out_dev);
        dd_errorf("writing '%s' offset=%lli len=%d eno=%d error: %s\n", dd_show(ctx, ctx->out_name).c,
                  static_cast<long long>(ctx->out_off), static_cast<int>(len), code, bd_errstr(ctx->out_dev));
        return dd_dev_write_errno(ctx->out_proto, ctx->out_dev);
    }
    ctx->out_off += w;
    if (static_cast<uint32_t>(w) == ctx->obs)
        ctx->full_out.fetch_add(1);
    else if (w != 0)
        ctx->part_out.fetch_add(1);
    ctx->done_bytes.fetch_add(w);
    return 0;
}

int dd_hash_result_get(dd_ctx *ctx)
{
    dd_hash_state *st = ctx->hash_state;
    if (!st || !ctx->in_dev) return 0;
    uint8_t digests[sizeof(st->digests)] = {};
    for (uint32_t flag : k_fetch_order) {
        if ((st->arg.kinds & flag) == 0) continue;
        const hash_slot *s = slot_of(flag);
        // a digest that could not be had is no digest: the run fails
        // rather than show zeros or a part as the input's
        if (bd_hash_get(ctx->in_dev, flag, digests + s->offset, s->len) < 0) {
            if (dd_check_stop(ctx) != 0) return DD_E_STOP;
            dd_errorf("bd_hash_get [%s] %s error: %s\n", dd_show(ctx, ctx->in_name).c, s->word,
                      bd_errstr(ctx->in_dev));
            return dd_dev_read_errno(ctx->in_proto, ctx->in_dev);
        }
    }
    digest_guard g(ctx);
    memcpy(st->digests, digests, sizeof(digests));
    st->have_digests = 1;
    return 0;
}

int dd_modes_end(dd_ctx *ctx, int r)
{
    if (ctx->hash_state && (r == 0 || r == DD_E_STOP)) {
        const int g = dd_hash_result_get(ctx);
        if (r == 0) r = g;
    }
    if (ctx->diff_state) return dd_diff_end(ctx, r);
    return r;
}

void dd_print_hash(dd_ctx *ctx)
{
    dd_hash_state *st = ctx->hash_state;
    if (!st) return;
    uint8_t digests[sizeof(st->digests)] = {};
    bool have = false;
    // an interim report (on the signal thread) may run beside the final
    // one: a text of its own, on the heap
    struct hash_text {
        char t[DD_HASH_RESULT_SIZE];
    };
    os_heap_rec<hash_text> text;
    if (!text.p) return;
    {
        digest_guard g(ctx);
        have = st->have_digests != 0;
        if (have)
            memcpy(digests, st->digests, sizeof(digests));
        else
            memcpy(text->t, st->arg.text, sizeof(text->t));
    }
    // an interim report: the digests of the data so far, from copies
    if (!have) digests_from_text(st, text->t, digests);
    FILE *f = dd_report_stream(0);
    for (const hash_slot &s : k_print_order) {
        if ((st->arg.kinds & s.flag) == 0) continue;
        char hex[2 * 64 + 1];
        for (uint32_t i = 0; i < s.len; i++)
            snprintf(hex + 2 * i, 3, "%02x", digests[s.offset + i]);
        os_color_fprintf(f, DD_COLOR_RESULT, "%s: %s\n", s.word, hex);
    }
    fflush(f);
}

int dd_hash_digest(dd_ctx *ctx, uint32_t kind, uint8_t *out, uint32_t len)
{
    dd_hash_state *st = ctx->hash_state;
    const hash_slot *s = slot_of(kind);
    if (!st || !s || (st->arg.kinds & kind) == 0 || len < s->len) return 0;
    digest_guard g(ctx);
    if (!st->have_digests) return 0;
    memcpy(out, st->digests + s->offset, s->len);
    return 1;
}

void dd_print_bcount(dd_ctx *ctx)
{
    dd_bcount_state *st = ctx->bcount_state;
    if (!st) return;
    struct count_text {
        char t[DD_BCOUNT_RESULT_SIZE];
    };
    os_heap_rec<count_text> text;
    if (!text.p) return;
    {
        digest_guard g(ctx);
        memcpy(text->t, st->arg.text, sizeof(text->t));
    }
    // no completed step: nothing to show
    char *table = text->t[0] ? file_bcount_report_ctx(text->t) : nullptr;
    if (!table) return;
    FILE *f = dd_report_stream(0);
    fprintf(f, "%s\n", table);
    fflush(f);
    os_free(table);
}

void dd_modes_free(dd_ctx *ctx)
{
    os_free(ctx->clear_state);
    ctx->clear_state = nullptr;
    os_free(ctx->hash_state);
    ctx->hash_state = nullptr;
    os_free(ctx->bcount_state);
    ctx->bcount_state = nullptr;
    dd_diff_free(ctx);
}
