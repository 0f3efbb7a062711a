// The dd engine: context, set-up and shutdown.
#include "libdd/libdd.h"

#include <cstring>
#include <new>

#include "libdd/dd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"

namespace {
std::atomic<dd_clock_fn> g_clock{nullptr};
}

void dd_set_clock(dd_clock_fn fn)
{
    g_clock.store(fn);
}

uint64_t dd_now_ms()
{
    dd_clock_fn fn = g_clock.load();
    return fn != nullptr ? fn() : os_mono_ms();
}

int dd_lib_init()
{
    return 0;
}

int dd_lib_init2()
{
    return dd_lib_init();
}

int dd_lib_exit()
{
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
    return ctx;
}

int dd_work(dd_ctx *ctx, const dd_opt *opt)
{
    (void)ctx;
    (void)opt;
    DD_ERR("dd engine is not available\n");
    return 1;
}

int dd_wait_stop(dd_ctx *ctx)
{
    (void)ctx;
    return 0;
}

int dd_stop(dd_ctx *ctx)
{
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
    (void)ctx;
    return 0;
}

int dd_close(dd_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    dd_close_now(ctx);
    mutex_destroy(&ctx->digest_lock);
    ctx->~dd_ctx();
    os_free(ctx);
    return 0;
}
