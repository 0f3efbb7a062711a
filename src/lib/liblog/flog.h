// flog: a small append-only log file with its own lock and size cap.
#pragma once

#include <cstddef>
#include <cstdio>

#include "roreri/env/pl_proc.h"

// Bit 0 of flags: every record starts with the local time
// "%04d-%02d-%02d %02d:%02d:%02d" and a blank.
#define FLOG_F_TIME 0x1

struct flog_opt {
    int max_size;  // size cap in bytes; 0 = none
    int flags;
};

struct flog_ctx {
    FILE *file;       // NULL after a failed reopen (the next write tries again)
    char *path;
    int max_size;
    int last_result;
    int flags;
    pl_mutex mutex;
};

// Opens path for appending ("a+"); NULL on failure ("fopen %s error: %s\n" at dbg).
flog_ctx *flog_open(const char *path, const flog_opt *opt);
// Writes one record (time prefix first under FLOG_F_TIME): 0, or -1 (also for NULL).
int flog_write(flog_ctx *f, const void *data, size_t len);
// flog_write of the formatted text, cut to 4095 bytes.
[[gnu::format(printf, 2, 3)]] int flog_printf(flog_ctx *f, const char *fmt, ...);
int flog_get_flags(flog_ctx *f);
// 0, or -1 for NULL.
int flog_close(flog_ctx *f);
