// Clear, hash and count modes of the dd engine: their states and the calls
// the engine makes for them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "libblock/block/block.h"
#include "libdd/libdd.h"

// Result texts: the digest engine's and the counter's text of the last
// completed step (the head of each init record's text area, handed back on
// a retry so that the digests and counts go on).
#define DD_HASH_RESULT_SIZE 8192
#define DD_BCOUNT_RESULT_SIZE 4096

struct dd_clear_state {
    int32_t fill;         // 0x00-0xFF; 0x100 random data
    uint32_t block_size;  // ibs of the options
    int32_t block_count;  // bs_count, or 1
};

struct dd_hash_state {
    bd_hash_init_arg arg;
    int32_t block_count;
    // md5[16] pmd5[16] sha1[20] psha1[20] sha256[32] psha256[32] sm3[32]
    // psm3[32] xxh3[16] pxxh3[16] sha512[64] psha512[64]
    uint8_t digests[360];
    uint8_t have_digests;  // dd_hash_result_get ran
    char step_text[DD_HASH_RESULT_SIZE];  // the text of the step running (worker only)
};

struct dd_bcount_state {
    bd_count_init_arg arg;
    int32_t block_count;
    char step_text[DD_BCOUNT_RESULT_SIZE];  // the text of the step running (worker only)
};

// dd_work: the mode's state, the step sizes (ibs = obs = option ibs x
// block_count), the ends needed and the summary lines.  0, or 1 (refused).
int dd_modes_setup(dd_ctx *ctx, const dd_opt *opt);
// After the ends were opened (also after a reopen): starts the digest
// engine, the counter or the pattern writer.  0 or a result.
int dd_modes_open(dd_ctx *ctx);
// One hash or count step at in_off: the bytes consumed (0: the input ended
// and the run is complete), or a result.
int dd_modes_step(dd_ctx *ctx);
// One clear step of len bytes at out_off: the bytes written, or a result.
int dd_modes_clear(dd_ctx *ctx, uint32_t len);
// The loop finished with r: fetches the digests when it ended without an
// error; a sync cuts its output at the input's end.  The attempt's result.
int dd_modes_end(dd_ctx *ctx, int r);
void dd_modes_free(dd_ctx *ctx);
// The distribution table of the count mode (report and interim report).
void dd_print_bcount(dd_ctx *ctx);
// The mode's dbg lines of the worker's start.
void dd_modes_print_ctx(dd_ctx *ctx);
// The report's stream: standard output (0) or standard error (1), or what
// dd_set_report_streams chose.
FILE *dd_report_stream(int err);

// Diff and sync (diff.cpp): the state and the pool, the ends' hashing at
// every open, the finish of an attempt, and what the report shows.
int dd_diff_setup(dd_ctx *ctx, const dd_opt *opt);
int dd_diff_open(dd_ctx *ctx);
int dd_diff_end(dd_ctx *ctx, int r);
void dd_diff_free(dd_ctx *ctx);
// 0 same, -5 differences, -6 unequal lengths.
int dd_diff_status(dd_ctx *ctx);
// The diff lines of the report; "same" only after a complete run (r = 0).
void dd_diff_print_result(dd_ctx *ctx, int r);
int64_t dd_diff_progress_value(dd_ctx *ctx, const char **label);
int64_t dd_diff_sync_bytes(dd_ctx *ctx);
