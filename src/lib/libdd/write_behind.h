// The writer beside the copy loop (see write_behind.cpp for its contract).
#pragma once

#include <cstdint>

struct dd_ctx;

// One attempt's view of the writer, kept by the copy loop.
struct write_behind {
    dd_ctx *ctx;
    bool on = false;        // blocks go to the writer
    bool pending = false;   // a block was handed over and not settled
    int64_t pending_n = 0;  // its input bytes
};

// On for this attempt when the run fits and the writer and its buffer can
// be had; otherwise the loop writes each block itself.
void write_behind_begin(write_behind *wb);
// Hands the block in rbuf (len bytes, n of them read at the input offset,
// the first crypt_len still to take the engine's cipher there) to the
// writer and gives the loop the other buffer; 0.
int write_behind_start(write_behind *wb, uint32_t len, int64_t n, uint32_t crypt_len);
// Waits for the block handed over last: 0 and its input counted, or the
// write's result with its input offset given back.
int write_behind_settle(write_behind *wb);
// The close path: ends and joins the writer (a block in its hands ends
// first) and frees it with the second buffer.
void write_behind_stop(dd_ctx *ctx);
