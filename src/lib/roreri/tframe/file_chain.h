// Chained piece reads and writes: many scattered pieces of a device read and
// written cheaply.  Small pieces are packed into batches (one request and
// one answer of at most buf_size bytes each) when the device serves chained
// I/O; large pieces are moved directly in steps of at most buf_size.  The
// answering side of a batch (file_chain_cpread_buf, file_chain_cpwrite_buf)
// serves devices that take whole batches.
//
// Batch formats, all integers little-endian:
//   read request   u64 base, then per entry {i32 delta, i32 len}
//   read answer    per entry {i32 n, n bytes}; ends after the first n < len
//   write request  u64 base, then per entry {i32 delta, i32 len, len bytes}
//   write answer   per entry {i32 w}; ends after the first w < len
// Each entry addresses base + delta.
#pragma once

#include <atomic>
#include <cstdint>

struct pl_err;
struct pl_vector;
struct mem_diff_ctx;
struct file_chain_ctx;
struct file_chain_state;

// Positional read or write of a device: bytes moved, or negative.
typedef int32_t (*file_chain_io_fn)(void *dev, void *buf, uint32_t len, uint64_t offset);
// Chained read or write: the answer's length, or negative.
typedef int32_t (*file_chain_cio_fn)(void *dev, void *req, uint32_t req_len, void *ans, uint32_t ans_size);
// Called between steps; non-zero stops the pass.
typedef int32_t (*file_chain_progress_fn)(file_chain_ctx *chain, file_chain_state *side);
// Reports a failure (side->op, side->is_read, side->err_off); may set result.
typedef void (*file_chain_error_fn)(file_chain_ctx *chain, file_chain_state *side);

struct file_chain_piece {
    int32_t offset;  // relative to the pass's base
    uint32_t len;
    uint32_t rlen;   // bytes read into data
    int32_t wlen;    // bytes written
    uint8_t *data;   // len bytes
};

struct file_chain_state {
    uint8_t *request;
    uint8_t *answer;
    uint64_t base;
    uint32_t expected;  // answer bytes the current read batch needs
    uint32_t req_len;
    uint32_t first;     // index of the batch's first piece
    uint32_t count;     // entries in the batch
    const char *op;     // failed operation: "pread", "pwrite", "cpread", "cpwrite"
    void *dev;
    uint64_t err_off;
    int32_t is_read;
    uint32_t read_recent;
    uint32_t write_recent;
    uint32_t read_total;
    uint32_t write_total;
    uint64_t read_capacity;
    uint64_t read_asked;
    uint64_t write_capacity;
    uint64_t write_asked;
    pl_vector *pieces;  // file_chain_piece*
};

struct file_chain_ctx {
    uint8_t two_sided;    // keep a second side with the same pieces
    uint8_t dry;          // no device I/O; every read and write is complete
    uint8_t batch_read;   // reads may use cpread
    uint8_t batch_write;  // writes may use cpwrite
    file_chain_io_fn pread;
    file_chain_io_fn pwrite;
    file_chain_cio_fn cpread;
    file_chain_cio_fn cpwrite;
    file_chain_progress_fn progress;
    file_chain_error_fn on_error;
    void *user;
    uint32_t buf_size;
    std::atomic<int32_t> stop;
    std::atomic<int32_t> result;
    uint32_t pending_off;
    uint32_t pending_len;
    file_chain_state *side;
    file_chain_state *side2;
};

// The answering side's operations on its device.
struct file_chain_ops {
    int32_t (*pread)(void *user, void *buf, uint32_t len, uint64_t offset);
    int32_t (*pwrite)(void *user, const void *buf, uint32_t len, uint64_t offset);
    void (*error)(void *user, pl_err *errp);
};

// Creates the sides with their buffers: 0, or -1.
int file_chain_init(file_chain_ctx *chain);
int file_chain_exit(file_chain_ctx *chain);
// Starts a pass: 0, or -1.
int file_chain_begin(file_chain_ctx *chain);
// Adds a piece (contiguous pieces merge); len 0 ends the collection and
// sorts the pieces by length.  0, or -1.
int file_chain_add(file_chain_ctx *chain, uint32_t offset, uint32_t len);
// Reads every piece of side (side2) from dev at base + offset.  0 when every
// piece was read whole; else the result a callback set, -8 when the
// progress callback stopped the pass, or -1.
int file_chain_pread(void *dev, file_chain_ctx *chain, uint64_t base, uint32_t *total);
int file_chain_pread2(void *dev, file_chain_ctx *chain, uint64_t base, uint32_t *total);
// Writes the bytes read into every piece of side to dev: 0 when every
// piece was written whole, else as above.
int file_chain_pwrite(void *dev, file_chain_ctx *chain, uint64_t base, uint32_t *total);
// Compares the two sides piece by piece into the recorder: 0.
int file_chain_diff(file_chain_ctx *chain, mem_diff_ctx *diff);
int file_chain_end(file_chain_ctx *chain);
void file_chain_buf_dump(file_chain_ctx *chain, int which);

// Answering side.  ops NULL simulates (no I/O, every entry complete).  The
// answer's length, or -1 (errp filled when given).
int32_t file_chain_cpread_buf(void *user, const file_chain_ops *ops, const void *request, uint32_t request_len,
                              void *answer, uint32_t answer_size, pl_err *errp);
int32_t file_chain_cpwrite_buf(void *user, const file_chain_ops *ops, const void *request, uint32_t request_len,
                               void *answer, uint32_t answer_size, pl_err *errp);
