// Progress line and final report of the dd engine.
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libdd/dd_log.h"
#include "libdd/dd_modes.h"
#include "libdd/libdd.h"
#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_hex.h"
#include "roreri/string/str_size.h"

namespace {

// Length of the last progress line written (without its padding blanks).
std::atomic<int> g_progress_len{0};

// Where the report goes; tests capture it.
std::atomic<FILE *> g_out{nullptr};
std::atomic<FILE *> g_err{nullptr};

FILE *out_stream()
{
    FILE *f = g_out.load();
    return f ? f : stdout;
}

FILE *err_stream()
{
    FILE *f = g_err.load();
    return f ? f : stderr;
}

// snprintf that may cut: the progress line is at most PROGRESS_MAX long.
[[gnu::format(printf, 3, 4)]] int fmt_cut(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

constexpr uint64_t NO_BAD_OFFSET = (uint64_t)-1;
constexpr size_t PROGRESS_MAX = 127;

// Size as text ("1.0M", "1023", "0").
struct size_text {
    char buf[32];
    explicit size_text(int64_t v) { str_fmt_size(v < 0 ? 0 : (uint64_t)v, 0, buf, sizeof(buf)); }
};

// Appended to the progress line of diff by digests and of sync: the number
// of differences or of rewritten bytes so far; -1 when the mode keeps none.
int64_t dd_mode_progress_value(dd_ctx *ctx, const char **label)
{
    return dd_diff_progress_value(ctx, label);
}

// Bytes rewritten by sync so far.
int64_t dd_sync_bytes(dd_ctx *ctx)
{
    return dd_diff_sync_bytes(ctx);
}

// The progress line may be written from two pool tasks of a diff pass at
// once: a line that finds another one being written is skipped.
std::atomic_flag g_progress_busy = ATOMIC_FLAG_INIT;

struct progress_guard {
    bool held = !g_progress_busy.test_and_set(std::memory_order_acquire);
    ~progress_guard()
    {
        if (held)
            g_progress_busy.clear(std::memory_order_release);
    }
};

bool output_is_stdout(const dd_ctx *ctx)
{
    return ctx->out_name == nullptr || strcmp(ctx->out_name, "/dev/stdout") == 0;
}

// The digest lines of status md5 and sha1.  With the data on standard
// output they go to standard error.
void print_copy_digests(dd_ctx *ctx)
{
    uint32_t flags = ctx->flags.load();
    if (!(flags & (DD_STATUS_MD5 | DD_STATUS_SHA1)))
        return;
    uint8_t md5[PL_MD5_LEN];
    uint8_t sha1[PL_SHA1_LEN];
    dd_copy_digests(ctx, md5, sha1);
    FILE *f = output_is_stdout(ctx) ? err_stream() : out_stream();
    if (flags & DD_STATUS_MD5) {
        char hex[2 * PL_MD5_LEN + 1];
        str_bin_encode_hex(md5, sizeof(md5), hex, sizeof(hex));
        os_color_fprintf(f, DD_COLOR_RESULT, "MD5: %s\n", hex);
    }
    if (flags & DD_STATUS_SHA1) {
        char hex[2 * PL_SHA1_LEN + 1];
        str_bin_encode_hex(sha1, sizeof(sha1), hex, sizeof(hex));
        os_color_fprintf(f, DD_COLOR_RESULT, "SHA1: %s\n", hex);
    }
    fflush(f);
}

const char *mode_word(int mode)
{
    switch (mode) {
    case DD_MODE_CLEAR:
        return "clear";
    case DD_MODE_HASH:
        return "hash";
    case DD_MODE_DIFF_HASH:
        return "diff_hash";
    case DD_MODE_DIFF_BIN:
        return "diff_bin";
    case DD_MODE_BCOUNT:
        return "bcount";
    default:
        return "copied";
    }
}

}  // namespace

void dd_copy_digests(dd_ctx *ctx, uint8_t *md5, uint8_t *sha1)
{
    const uint32_t flags = ctx->flags.load();
    pl_md5_ctx m;
    pl_sha1_ctx s;
    pthread_mutex_lock(&ctx->digest_lock);
    m = ctx->md5;
    s = ctx->sha1;
    // blocks written whole whose digests still run: they stay unchanged
    // while the lock is held
    for (uint64_t r = ctx->digest_settled; r < ctx->digest_kept; r++) {
        const uint8_t *b = ctx->digest_block[r % DD_DIGEST_SLOTS];
        const uint32_t n = ctx->digest_block_len[r % DD_DIGEST_SLOTS];
        if (flags & DD_STATUS_MD5)
            pl_md5_update(&m, b, n);
        if (flags & DD_STATUS_SHA1)
            pl_sha1_update(&s, b, n);
    }
    pthread_mutex_unlock(&ctx->digest_lock);
    if (flags & DD_STATUS_MD5)
        pl_md5_final(&m, md5);
    if (flags & DD_STATUS_SHA1)
        pl_sha1_final(&s, sha1);
}

void dd_set_report_streams(FILE *out, FILE *err)
{
    g_out.store(out);
    g_err.store(err);
    g_progress_len.store(0);
}

void dd_print_progress(dd_ctx *ctx, uint64_t count, uint64_t bad_offset, int32_t sleep_seconds)
{
    if (ctx->flags.load() & DD_STATUS_NOXFER)
        return;
    progress_guard guard;
    if (!guard.held)
        return;
    uint64_t now = dd_now_ms();
    uint64_t last = ctx->last_progress_ms.load();
    int64_t done = ctx->done_bytes.load();
    if (last == 0) {
        ctx->last_progress_ms.store(now);
        ctx->progress_bytes.store(done);
        return;
    }
    if (now < last + 1000)
        return;
    double secs = (double)(now - last) / 1000.0;
    if (secs == 0)
        secs = 0.001;
    double rate = (double)(done - ctx->progress_bytes.load()) / secs;
    ctx->last_progress_ms.store(now);
    ctx->progress_bytes.store(done);

    char line[PROGRESS_MAX + 1];
    size_text done_text(done);
    if (sleep_seconds != -1) {
        fmt_cut(line, sizeof(line), "%s%lli bytes (%s), SLEEP %dS", "\r", (long long)done, done_text.buf,
                 sleep_seconds);
    } else if (bad_offset != NO_BAD_OFFSET) {
        fmt_cut(line, sizeof(line), "%s%lli bytes (%s), bad_sector_offset=%lli", "\r", (long long)done,
                 done_text.buf, (long long)bad_offset);
    } else if (count != (uint64_t)-1) {
        int64_t steps = ctx->full_in.load() + ctx->part_in.load();
        int64_t left = (int64_t)count - steps;
        if (left < 0)
            left = 0;
        double eta = rate > 0 ? (double)left * ctx->ibs / rate : 0;
        char rate_text[64], eta_text[64];
        str_fmt_rate(rate, rate_text, sizeof(rate_text));
        str_fmt_seconds(eta, eta_text, sizeof(eta_text));
        int64_t num = steps, den = (int64_t)count;
        if (ctx->flags.load() & DD_CONV_RESUME) {
            num = ctx->off_count.load() + steps;
            den = ctx->all_count.load();
        }
        int percent = den > 0 ? (int)(num * 100 / den) : 100;
        int n = fmt_cut(line, sizeof(line), "%s%lli bytes (%s), %s, %s, %d%%", "\r", (long long)done,
                         done_text.buf, rate_text, eta_text, percent);
        const char *label = nullptr;
        int64_t extra = dd_mode_progress_value(ctx, &label);
        if (label && extra >= 0 && n >= 0 && (size_t)n < sizeof(line)) {
            size_text extra_text(extra);
            fmt_cut(line + n, sizeof(line) - n, " %s=%lli (%s)", label, (long long)extra, extra_text.buf);
        }
    } else {
        char rate_text[64];
        str_fmt_rate(rate, rate_text, sizeof(rate_text));
        fmt_cut(line, sizeof(line), "%s%lli bytes (%s), %s", "\r", (long long)done, done_text.buf, rate_text);
    }
    int len = (int)strlen(line);
    int prev = g_progress_len.exchange(len);
    FILE *f = err_stream();
    fputs(line, f);
    for (int i = len; i < prev; i++)
        fputc(' ', f);
    fflush(f);
    ctx->progress_shown.store(1);
}

int dd_print_final(dd_ctx *ctx, int r)
{
    // Only this report counts: an earlier progress line that could not be
    // written did not end the copy and leaves no mark here.
    FILE *err = err_stream();
    FILE *out = out_stream();
    clearerr(err);
    clearerr(out);
    dd_print_result(ctx, r);
    const bool err_bad = fflush(err) != 0 || ferror(err) != 0;
    const bool out_bad = fflush(out) != 0 || ferror(out) != 0;
    return err_bad || out_bad ? -1 : 0;
}

FILE *dd_report_stream(int err)
{
    return err ? err_stream() : out_stream();
}

void dd_print_result(dd_ctx *ctx, int r)
{
    int64_t done = ctx->done_bytes.load();
    // a run that failed before its copy began has no report; one that began
    // reports what it did, nothing included
    if (r != 0 && r != DD_E_OFFSET && done == 0 && ctx->inited == 0)
        return;
    FILE *err = err_stream();
    if (ctx->progress_shown.load())
        fputs("\n", err);
    fflush(err);
    print_copy_digests(ctx);
    if (ctx->mode == DD_MODE_COPY) {
        fprintf(err, "%lli+%lli records in\n%lli+%lli records out\n", (long long)ctx->full_in.load(),
                (long long)ctx->part_in.load(), (long long)ctx->full_out.load(), (long long)ctx->part_out.load());
    }
    uint64_t now = dd_now_ms();
    uint64_t start = ctx->start_ms.load();
    double secs = now > start ? (double)(now - start) / 1000.0 : 0;
    if (secs == 0)
        secs = 0.001;
    double rate = (double)done / secs;
    char time_text[64], rate_text[64], bad_text[96] = "";
    str_fmt_seconds(secs, time_text, sizeof(time_text));
    str_fmt_rate(rate, rate_text, sizeof(rate_text));
    // Filled bytes are shown whenever there are any, with or without
    // bad-sector handling: a filled block is never shown as clean.
    int64_t bad = ctx->bad_bytes.load();
    bool bad_on = bad != 0;
    if (bad_on)
        fmt_cut(bad_text, sizeof(bad_text), "bad_bytes: %lli (%s), ", (long long)bad, size_text(bad).buf);
    size_text done_text(done);

    switch (ctx->mode) {
    case DD_MODE_HASH:
        if (r == 0)
            dd_print_hash(ctx);
        break;
    case DD_MODE_BCOUNT:
        dd_print_bcount(ctx);
        break;
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
        dd_diff_print_result(ctx, r);
        break;
    case DD_MODE_SYNC: {
        int64_t synced = dd_sync_bytes(ctx);
        os_color_fprintf(err, bad_on ? DD_COLOR_ERR : 0, "Check %llu (%s) Sync %llu (%s) Bytes, %s[%s], %s\n",
                         (unsigned long long)done, done_text.buf, (unsigned long long)synced, size_text(synced).buf,
                         bad_text, time_text, rate_text);
        fflush(err);
        return;
    }
    default:
        break;
    }
    dd_print_stored_digest(ctx, err, r);
    int64_t need = ctx->need_bytes.load();
    if (ctx->mode == DD_MODE_COPY && r == 0 && need != -1 && done < need)
        os_color_fprintf(err, DD_COLOR_ERR, "need_bytes=%lli error: Unread completed\n", (long long)(need - done));
    int color = bad_on ? DD_COLOR_ERR : 0;
    os_color_fprintf(err, color, "%llu bytes (%s) %s, %s[%s], %s\n", (unsigned long long)done, done_text.buf,
                     mode_word(ctx->mode), bad_text, time_text, rate_text);
    fflush(err);
}
