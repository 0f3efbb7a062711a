// Helpers shared by the sources of the dd engine.
#pragma once

#include <cstdio>

#include "libdd/libdd.h"
#include "roreri/os/os_path_log.h"

// A path or name as messages show it: credentials and secret query values
// hidden (dd_show(ctx, path).c).
using dd_shown = os_shown;
dd_shown dd_show(const dd_ctx *ctx, const char *path);

// The error text of an open, kept on the heap (os_heap_rec): the worker
// opens the ends on a small stack, and the opens below nest deep.
struct dd_err_text {
    char t[BD_ERR_TEXT_SIZE];
};

// A line on standard error in the error colour.
[[gnu::format(printf, 1, 2)]] void dd_errorf(const char *fmt, ...);
// A line on a stream in a colour.
[[gnu::format(printf, 3, 4)]] void dd_colorf(FILE *f, int color, const char *fmt, ...);

// A block buffer of size bytes (huge pages from 1 MiB up), aligned to
// page; freed with os_free_align.
uint8_t *dd_alloc_buf(size_t size, size_t page);

// Retry settings of the options.
void dd_retry_setup(dd_ctx *ctx, const dd_opt *opt);
// Bad-sector settings of the options (bad_chunk is set at the first open).
void dd_bad_setup(dd_ctx *ctx, const dd_opt *opt);
