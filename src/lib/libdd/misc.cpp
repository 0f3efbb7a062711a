// Progress line and final report of the dd engine.
#include "libdd/libdd.h"

void dd_print_progress(dd_ctx *ctx, uint64_t count, uint64_t bad_offset, int32_t sleep_seconds)
{
    (void)ctx;
    (void)count;
    (void)bad_offset;
    (void)sleep_seconds;
}

void dd_print_result(dd_ctx *ctx, int r)
{
    (void)ctx;
    (void)r;
}

void dd_print_hash(dd_ctx *ctx)
{
    (void)ctx;
}
