// The read step of the dd engine, its error path, the retry decision and
// the cooling duty cycle.
#include <cstdarg>
#include <cstdio>

#include "libdd/dd_imp.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_log.h"
#include "libdd/libdd.h"
#include "roreri/os/os_sysinfo.h"

dd_shown dd_show(const dd_ctx *ctx, const char *path)
{
    (void)ctx;
    dd_shown s;
    url_safe_hide_fmt(path != nullptr ? path : "", s.c);
    return s;
}

void dd_errorf(const char *fmt, ...)
{
    char line[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    os_color_fputs(stderr, DD_COLOR_ERR, line);
}

int dd_read_block(dd_ctx *ctx, uint32_t *packed_len)
{
    if (ctx->hash_state != nullptr || ctx->bcount_state != nullptr)
        return dd_modes_step(ctx);
    int64_t n = ctx->ibs;
    if (ctx->count.load() != -1 && ctx->in_size != 0) {
        const int64_t left = ctx->in_size - ctx->in_off;
        if (left < n)
            n = left;
    }
    if (n <= 0)
        return 0;
    const int r = dd_preadz_imp(ctx, ctx->in_dev, ctx->rbuf, static_cast<uint32_t>(n),
                                static_cast<uint64_t>(ctx->in_off), packed_len);
    if (r <= 0 || ctx->cipher == nullptr)
        return r;
    const int got = dd_crypt_fill(ctx, r, static_cast<uint32_t>(n));
    if (got > 0)
        dd_crypt_block(ctx, static_cast<uint64_t>(ctx->in_off), ctx->rbuf, static_cast<uint32_t>(got));
    return got;
}

int dd_preadz_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, uint64_t offset, uint32_t *packed_len)
{
    const char *call = packed_len != nullptr ? "bd_preadz" : "bd_pread";
    const int32_t ret =
        packed_len != nullptr ? bd_preadz(dev, buf, len, packed_len, offset) : bd_pread(dev, buf, len, offset);
    if (ret < 0)
        return dd_read_error(ctx, dev, buf, len, offset, packed_len);
    if (ret == 0) {
        const int code = bd_errno(dev);
        if (code != 0)
            DD_WARN("%s rlen=%u ret=0 ioerr=%d error\n", call, len, code);
        return 0;
    }
    if (static_cast<uint32_t>(ret) > len) {
        DD_ERR("%s req_len=%d ret=%d ret>reqlen\n", call, static_cast<int>(len), ret);
        return DD_E_FAIL;
    }
    return ret;
}

int dd_pread_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, uint64_t offset)
{
    return dd_preadz_imp(ctx, dev, buf, len, offset, nullptr);
}

// A failed read ends the attempt with its mapped result; filling damaged
// blocks is not part of this version of the engine.
int dd_read_error(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, uint64_t offset, uint32_t *packed_len)
{
    (void)buf;
    (void)packed_len;
    if (dd_check_stop(ctx) != 0)
        return DD_E_STOP;
    const bool is_in = dev == ctx->in_dev;
    const int code = bd_errno(dev);
    dd_errorf("read [%s] offset=%lli bs=%d errno=%d error: %s\n",
              dd_show(ctx, is_in ? ctx->in_name : ctx->out_name).c, static_cast<long long>(offset),
              static_cast<int>(len), code, bd_errstr(dev));
    return dd_read_errno(is_in ? ctx->in_proto : ctx->out_proto, code);
}

void dd_retry_setup(dd_ctx *ctx, const dd_opt *opt)
{
    ctx->retry_mode = opt->retry_mode;
    ctx->retry_tries = 0;
    if (opt->retry_mode == 2) {
        ctx->retry_open = opt->retry_open != 0 ? opt->retry_open : 1;
        ctx->retry_delay_s = opt->retry_delay_seconds != 0 ? opt->retry_delay_seconds : 1;
    } else {
        int32_t minutes = opt->retry_timeout_minutes;
        if (minutes <= 0)
            minutes = 1;
        ctx->retry_limit_ms = static_cast<int64_t>(minutes) * 60000;
        ctx->retry_delay_s = opt->retry_delay_seconds != 0 ? opt->retry_delay_seconds : 5;
        if (static_cast<int64_t>(ctx->retry_delay_s) > static_cast<int64_t>(minutes) * 60)
            ctx->retry_delay_s = minutes * 60;
        ctx->retry_open = opt->retry_open;
    }
}

// No attempt is retried by this version of the engine.
int dd_retry_check(dd_ctx *ctx, int r)
{
    if (dd_check_stop(ctx) != 0)
        return 0;
    if (ctx->done_bytes.load() == 0 || r == 0 || r == DD_E_FAIL)
        DD_DBG("dd_work_imp ret=%d break\n", r);
    return 0;
}

int dd_cool_down(dd_ctx *ctx)
{
    (void)ctx;
    return 0;
}
