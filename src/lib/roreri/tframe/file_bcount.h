// Byte-value counter: how often each of the 256 byte values occurs in byte
// ranges of one source, counted on a thread pool or on one consumer thread
// while the caller's thread reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "roreri/comm/verr.h"
#include "roreri/env/pl_proc.h"
#include "roreri/memory/mbuf.h"
#include "roreri/os/os_thread.h"
#include "roreri/tframe/file_src.h"
#include "roreri/tframe/thread_pool.h"

struct file_bcount_param {
    void *user;
    read_ahead_pread_fn pread;   // NULL: os_file_pread with user as the file object
    file_src_perror_fn vperror;  // required when pread is not the default
    uint32_t block_size;         // 0: 2 MiB
    uint8_t pool;                // count on "bcount_thread_pool"
    const char *resume;          // saved state, or NULL
    const void *thread_opt;      // 8-byte thread option for the pool's workers
};

struct file_bcount_ctx {
    void *user;
    read_ahead_pread_fn pread;
    file_src_perror_fn vperror;
    pl_err *errp;
    uint8_t pool_mode;
    uint32_t block_size;
    uint64_t counters[256];
    pl_mutex lock;                 // guards counters in pool mode
    mbuf2_ctx *blocks2;            // pool mode
    mbuf_ctx *blocks;              // consumer mode
    thread_pool *pool;
    os_thread *consumer;
    std::atomic<uint8_t> stop;
    char *inline_block;            // consumer mode without a block buffer
    uint64_t max_len;              // first call rounded up to whole blocks
    uint64_t last_len;             // bytes counted by the last call
    std::atomic<uint8_t> consumer_ended;  // the consumer saw the short block
};

struct file_bcount_stat {
    double percent[256];
    double min;
    double max;
    double max_nonzero;  // largest share among the values 1..255
};

file_bcount_ctx *file_bcount_open(const file_bcount_param *param, pl_err *errp);
// Counts len bytes from offset (fewer when the data ends first); 0 or -1.
int file_bcount_cal(file_bcount_ctx *ctx, uint64_t offset, uint32_t len);
// Bytes counted by the last file_bcount_cal.
uint64_t file_bcount_last_len(const file_bcount_ctx *ctx);
// The resume text: 256 "%llx" joined by ','.  0, or -1 when out is too small.
int file_bcount_get_ctx(file_bcount_ctx *ctx, char *out, size_t size);
// Distribution table of 257 counts (256 values and their total); owned text.
char *file_bcount_report(const uint64_t *counts);
// The table of a resume text; NULL unless it holds exactly 256 values.
char *file_bcount_report_ctx(const char *text);
int file_bcount_stat_ctx(const char *text, uint64_t *counts, file_bcount_stat *stat);
int file_bcount_file(const char *path, uint32_t block_size, uint64_t *counts, file_bcount_stat *stat);
int file_bcount_close(file_bcount_ctx *ctx);

void bcount_add_bytes(uint64_t *counters, const void *data, size_t len);
