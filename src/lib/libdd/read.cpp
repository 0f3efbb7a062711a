// The read step of the dd engine, its error path, the retry decision and
// the cooling duty cycle.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libdd/dd_imp.h"
#include "libdd/dd_modes.h"
#include "libdd/dd_log.h"
#include "libdd/libdd.h"
#include "roreri/os/os_sysinfo.h"

dd_shown dd_show(const dd_ctx *ctx, const char *path)
{
    (void)ctx;
    return os_shown(path);
}

namespace {

void dd_vcolorf(FILE *f, int color, const char *fmt, va_list ap)
{
    char line[8192];
    vsnprintf(line, sizeof(line), fmt, ap);
    os_color_fputs(f, color, line);
}

}  // namespace

void dd_errorf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dd_vcolorf(stderr, DD_COLOR_ERR, fmt, ap);
    va_end(ap);
}

void dd_colorf(FILE *f, int color, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dd_vcolorf(f, color, fmt, ap);
    va_end(ap);
}

int dd_read_block(dd_ctx *ctx, uint32_t *packed_len, int crypt)
{
    if (ctx->hash_state != nullptr || ctx->bcount_state != nullptr)
        return dd_modes_step(ctx);
    if (ctx->diff_state != nullptr)
        return diff_sync(ctx);
    int64_t n = ctx->ibs;
    // Direct reads keep their aligned length: the last one comes back short.
    if (ctx->count.load() != -1 && ctx->in_size != 0 && (ctx->flags.load() & DD_IFLAG_DIRECT) == 0) {
        const int64_t left = ctx->in_size - ctx->in_off;
        if (left < n)
            n = left;
    }
    if (n <= 0)
        return 0;
    const int r = dd_preadz_imp(ctx, ctx->in_dev, ctx->rbuf, static_cast<uint32_t>(n),
                                static_cast<uint64_t>(ctx->in_off), packed_len);
    if (r <= 0)
        return r;
    // The engine's cipher takes whole blocks; the output's own cipher takes
    // whole 512-byte units of each write.  Short reads of a pipe are read
    // on to those, so that the bytes written do not depend on how the
    // writer of the pipe chunked its data (an input ending in a part unit
    // meets the cipher's rule there, as from a file).
    uint32_t unit;
    if (ctx->cipher != nullptr)
        unit = 0;
    else if (ctx->out_dev != nullptr && ctx->out_dev->cipher != nullptr && (packed_len == nullptr || *packed_len == 0))
        unit = 512;
    else
        return r;
    const int got = dd_crypt_fill(ctx, r, static_cast<uint32_t>(n), unit);
    if (got > 0 && ctx->cipher != nullptr && crypt != 0)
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

namespace {

// The result of a failure that is not filled: a local file end fails hard,
// any other end with a read error that may be retried.
int dd_end_fail(const dd_ctx *ctx, bool is_in)
{
    return (is_in ? ctx->in_proto : ctx->out_proto) == URL_PROTO_FILE ? DD_E_FAIL : DD_E_READ;
}

bool dd_is_media_error(int code)
{
    return code == -250 || code == -254;
}

// The 32-byte pattern over len bytes; a remainder under 32 bytes takes the
// pattern's first bytes.
void dd_fill_pattern(const dd_ctx *ctx, uint8_t *buf, uint32_t len)
{
    for (uint32_t i = 0; i < len; i += 32) {
        const uint32_t n = len - i < 32 ? len - i : 32;
        memcpy(buf + i, ctx->bad_fill, n);
    }
}

// Reads the block again in chunks of bad_chunk; failing chunks get the
// pattern.  len, or a result.
int dd_read_bad_chunks(dd_ctx *ctx, bd_dev *dev, bool is_in, uint8_t *buf, uint32_t len, uint64_t offset)
{
    const uint32_t chunk_max = ctx->bad_chunk > 0 ? static_cast<uint32_t>(ctx->bad_chunk) : len;
    uint32_t done = 0;
    while (done < len) {
        const uint32_t chunk = len - done < chunk_max ? len - done : chunk_max;
        const uint64_t at = offset + done;
        const int32_t r = bd_pread(dev, buf + done, chunk, at);
        if (r < 0) {
            const int code = bd_errno(dev);
            if (!dd_is_media_error(code)) {
                dd_errorf("read [%s] offset=%lli bs=%d errno=%d error: %s\n",
                          dd_show(ctx, is_in ? ctx->in_name : ctx->out_name).c, static_cast<long long>(at),
                          static_cast<int>(chunk), code, bd_errstr(dev));
                return bd_crypt_refused(dev) != 0 ? DD_E_FAIL : dd_end_fail(ctx, is_in);
            }
            dd_fill_pattern(ctx, buf + done, chunk);
            if (is_in)
                ctx->bad_bytes.fetch_add(chunk);
        } else if (static_cast<uint32_t>(r) < chunk) {
            // an answer short of the chunk: the unread tail is never passed
            // on as data
            memset(buf + done + r, 0, chunk - static_cast<uint32_t>(r));
            if (is_in)
                ctx->bad_bytes.fetch_add(chunk - static_cast<uint32_t>(r));
        }
        done += chunk;
        if (dd_check_stop(ctx) != 0)
            return dd_end_fail(ctx, is_in);
        if ((ctx->flags.load() & DD_STATUS_NONE) == 0)
            dd_print_progress(ctx, static_cast<uint64_t>(ctx->count.load()), offset + done, -1);
    }
    return static_cast<int>(len);
}

}  // namespace

// Error path of a read: stop, message, noerror, then the class of the
// error.  Device i/o and CRC errors of a copy or sync are filled (zeros, or
// the pattern chunk by chunk with bad-sector handling) and counted; the
// diff modes never fill, a filled block would compare as data.
int dd_read_error(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, uint64_t offset, uint32_t *packed_len)
{
    if (dd_check_stop(ctx) != 0)
        return DD_E_STOP;
    const bool is_in = dev == ctx->in_dev;
    const int code = bd_errno(dev);
    const int proto = is_in ? ctx->in_proto : ctx->out_proto;
    dd_errorf("read [%s] offset=%lli bs=%d errno=%d error: %s\n",
              dd_show(ctx, is_in ? ctx->in_name : ctx->out_name).c, static_cast<long long>(offset),
              static_cast<int>(len), code, bd_errstr(dev));
    if (bd_crypt_refused(dev) != 0)
        return DD_E_FAIL;
    if ((ctx->flags.load() & DD_CONV_NOERROR) != 0)
        return dd_read_errno(proto, code);
    const int cls = dd_read_err_class(code);
    if (cls == DD_E_FAIL)
        return DD_E_FAIL;
    if (cls != 0 || ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN)
        return dd_read_errno(proto, code);
    if (packed_len != nullptr)
        *packed_len = 0;
    if ((ctx->flags.load() & DD_CONV_BAD_READ) == 0) {
        memset(buf, 0, len);
        if (is_in)
            ctx->bad_bytes.fetch_add(len);
        return static_cast<int>(len);
    }
    return dd_read_bad_chunks(ctx, dev, is_in, buf, len, offset);
}

void dd_bad_setup(dd_ctx *ctx, const dd_opt *opt)
{
    ctx->bad_retry_count = opt->bad_retry_count > 0 ? opt->bad_retry_count : 1;
    ctx->bad_skip_sectors = opt->bad_skip_sectors > 0 ? opt->bad_skip_sectors : 128;
    memset(ctx->bad_fill, 0, sizeof(ctx->bad_fill));
    memcpy(ctx->bad_fill, opt->bad_fill_str, strnlen(opt->bad_fill_str, DD_BAD_FILL_SIZE - 1));
    ctx->bad_bytes.store(0);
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

// After an attempt that ended with r and closed its ends: 1 when the ends
// are to be reopened at the offsets reached and the run goes on.
int dd_retry_check(dd_ctx *ctx, int r)
{
    if (dd_check_stop(ctx) != 0)
        return 0;
    if (ctx->done_bytes.load() == 0 || r == 0 || r == DD_E_FAIL) {
        DD_DBG("dd_work_imp ret=%d break\n", r);
        return 0;
    }
    // Only failures of an end are worth another attempt: an input shorter
    // than it said, a difference, a refusal or a stop never change by
    // reopening.
    if (r != DD_E_OPEN && r != DD_E_READ && r != DD_E_WRITE) {
        DD_DBG("dd_work_imp ret=%d break\n", r);
        return 0;
    }
    if ((ctx->flags.load() & (DD_CONV_NOERROR | DD_F_NO_ROOM)) != 0)
        return 0;
    const uint64_t now = dd_now_ms();
    if (ctx->retry_mode == 1) {
        if (ctx->retry_tries++ == 0)
            ctx->retry_deadline_ms = static_cast<int64_t>(now) + ctx->retry_limit_ms;
        if (static_cast<int64_t>(now) > ctx->retry_deadline_ms)
            return 0;
    } else if (ctx->retry_mode == 2) {
        if (ctx->retry_tries++ > ctx->retry_open)
            return 0;
    } else {
        return 0;
    }
    DD_DBG("retry %d after ret=%d in %d s\n", ctx->retry_tries, r, ctx->retry_delay_s);
    // A stop seen in the pause still reopens the ends; the loop then ends
    // at its first block.
    for (int32_t i = 0; i < ctx->retry_delay_s; i++) {
        if (dd_check_stop(ctx) != 0)
            break;
        dd_sleep_1s();
    }
    return 1;
}

// The duty cycle: after cool_work_ms of work a rest of cool_rest_ms, with
// the remote ends asked for their size every 30 s so that they stay
// connected.  0 to go on, -1 when stopped in the rest, -3 when a remote end
// did not answer.
int dd_cool_down(dd_ctx *ctx)
{
    const uint64_t start = dd_now_ms();
    if (start - ctx->cool_start_ms < static_cast<uint64_t>(ctx->cool_work_ms))
        return 0;
    int32_t secs = static_cast<int32_t>(ctx->cool_rest_ms / 1000);
    const uint64_t rest = static_cast<uint64_t>(ctx->cool_rest_ms);
    const bool show = (ctx->flags.load() & DD_STATUS_NONE) == 0;
    for (;;) {
        for (int i = 0; i < 30; i++) {
            if (dd_check_stop(ctx) != 0)
                return DD_E_FAIL;
            if (dd_now_ms() - start >= rest)
                break;
            dd_sleep_1s();
            secs -= 1;
            if (show)
                dd_print_progress(ctx, static_cast<uint64_t>(ctx->count.load()), UINT64_MAX, secs);
        }
        if (dd_now_ms() - start >= rest) {
            ctx->cool_start_ms = dd_now_ms();
            return 0;
        }
        if (ctx->in_proto == URL_PROTO_ZVP && ctx->in_dev != nullptr && bd_size(ctx->in_dev) < 0)
            return DD_E_READ;
        if (ctx->out_proto == URL_PROTO_ZVP && ctx->out_dev != nullptr && bd_size(ctx->out_dev) < 0)
            return DD_E_READ;
    }
}
