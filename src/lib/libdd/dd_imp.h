// Helpers shared by the sources of the dd engine.
#pragma once

#include <cstdio>

#include "libdd/libdd.h"
#include "roreri/string/str_url.h"

// A path or name as messages show it: credentials and secret query values
// hidden.
struct dd_shown {
    char c[URL_BUF_SIZE];
};
dd_shown dd_show(const dd_ctx *ctx, const char *path);

// A line on standard error in the error colour.
[[gnu::format(printf, 1, 2)]] void dd_errorf(const char *fmt, ...);
// A line on a stream in a colour.
[[gnu::format(printf, 3, 4)]] void dd_colorf(FILE *f, int color, const char *fmt, ...);

// Retry settings of the options.
void dd_retry_setup(dd_ctx *ctx, const dd_opt *opt);
// Bad-sector settings of the options (bad_chunk is set at the first open).
void dd_bad_setup(dd_ctx *ctx, const dd_opt *opt);
