// Write-behind: the writer of a copy through a cipher.
//
// A copy through a cipher (the engine's, or an end's) runs the cipher and
// the write of a block on a thread of its own, the writer, while the loop
// reads the next block into a second buffer; the two buffers take turns.
// The engine's cipher and the output's own cipher run on the writer, so
// that they overlap the reading and each cipher handle has one user (the
// input's cipher stays with its reads).
//
// The writer takes over the loop's write step and with it its contract:
// the run writes, counts, reports and ends as the loop would if it wrote
// each block itself.
//  - write_behind_begin decides for an attempt: the writer runs beside the
//    loop for a copy through a cipher whose forms leave the data and the
//    order of the blocks to the write step (no digests of the written data,
//    swab, separate output blocks, pack transport, bad-sector re-reads or
//    cooling pauses), whose two ends are not one file (a read there may
//    meet the range being written, and the bytes would depend on the
//    timing), on a process that may use more than one processor (on one,
//    the two threads could only take turns: every block would pay for two
//    thread switches).  It makes the thread and the second buffer at the
//    first use; they live until the close.  The reader keeps a processor of
//    its own: the run's ciphers split their large calls over one processor
//    fewer than the process may use (with two, the writer runs its cipher
//    itself and no block waits for a piece on another thread).
//  - write_behind_start hands the block over.  The block's input (records
//    in, offset) counts only once it is settled; the writer counts its
//    output as the write step does, when the write ended.  A run found
//    stopping at the settle before a hand-over ends there, the block read
//    meanwhile dropped, as the loop would have stopped before that read.
//  - write_behind_settle waits for the block handed over last.  Written:
//    its input counts, 0.  Failed: its input offset is given back (a retry
//    reads the block again) and the write's result is the attempt's; an
//    error of a read made meanwhile is reported only after this one.  The
//    wait ends only when the writer ended the block, so a stop cannot leave
//    a write behind: while the run is stopping the writer is woken out of
//    its blocking call every 20 ms, as dd_wait_stop wakes the loop's
//    thread, and its write ends as the loop's own would (the bytes written
//    counted, the block's input not; a write that ended whole counts).
//  - Every attempt settles before the loop returns, so an attempt's ends
//    are closed with the writer idle.  write_behind_stop, called by the
//    close (dd_close_now) before the ends, the buffers and the ciphers are
//    released, ends the writer: a block still in its hands (a loop thread
//    cancelled in a settle) is waited for, woken as in a settle, and the
//    thread is joined.
#include "libdd/write_behind.h"

#include <pthread.h>
#include <time.h>

#include "libcrypt/crypt_bs2.h"
#include "libdd/dd_imp.h"
#include "libdd/dd_log.h"
#include "libdd/libdd.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/os_thread.h"
#include "roreri/os/os_time.h"

// The writer thread and the one block it may hold.  The counts and the
// block are kept under the lock.
struct dd_writer {
    dd_ctx *ctx;
    os_thread *thread;
    pthread_mutex_t lock;
    pthread_cond_t go;     // the writer waits for a block or its end
    pthread_cond_t ended;  // the loop waits for the block's end
    uint64_t posted;       // blocks handed over
    uint64_t done;         // blocks the writer ended
    bool quit;
    uint8_t *buf;
    uint32_t len;
    uint32_t crypt_len;    // bytes the engine's cipher takes, at crypt_off
    int64_t crypt_off;
    int result;
};

namespace {

// How often a stopping run wakes a writer that has not ended its block.
constexpr int k_wake_ms = 20;

// Unlocks on every way out, the unwinding of a cancelled wait included.
struct unlock_guard {
    pthread_mutex_t *m;
    ~unlock_guard() { pthread_mutex_unlock(m); }
};

// The write step of the loop for the block held.
int writer_run(dd_ctx *ctx, uint8_t *buf, uint32_t len, uint32_t crypt_len, int64_t crypt_off)
{
    if (crypt_len != 0)
        dd_crypt_block(ctx, static_cast<uint64_t>(crypt_off), buf, crypt_len);
    return dd_write_block(ctx, buf, len, 0);
}

int writer_main(void *arg)
{
    auto *w = static_cast<dd_writer *>(arg);
    pthread_mutex_lock(&w->lock);
    unlock_guard g{&w->lock};
    for (;;) {
        while (w->done == w->posted && !w->quit)
            pthread_cond_wait(&w->go, &w->lock);
        if (w->done == w->posted)
            return 0;
        // a block that the close finds not begun is not written
        int r = DD_E_STOP;
        if (!w->quit) {
            uint8_t *buf = w->buf;
            const uint32_t len = w->len;
            const uint32_t crypt_len = w->crypt_len;
            const int64_t crypt_off = w->crypt_off;
            pthread_mutex_unlock(&w->lock);
            r = writer_run(w->ctx, buf, len, crypt_len, crypt_off);
            pthread_mutex_lock(&w->lock);
        }
        w->result = r;
        w->done = w->posted;
        pthread_cond_signal(&w->ended);
    }
}

void writer_free(dd_writer *w)
{
    pthread_cond_destroy(&w->ended);
    pthread_cond_destroy(&w->go);
    pthread_mutex_destroy(&w->lock);
    os_free(w);
}

// A started writer, or NULL.
dd_writer *writer_new(dd_ctx *ctx)
{
    auto *w = static_cast<dd_writer *>(os_malloc0(sizeof(dd_writer)));
    if (w == nullptr)
        return nullptr;
    w->ctx = ctx;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        os_free(w);
        return nullptr;
    }
    const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                    pthread_mutex_init(&w->lock, nullptr) == 0;
    const bool go = ok && pthread_cond_init(&w->go, &attr) == 0;
    const bool ended = go && pthread_cond_init(&w->ended, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ended) {
        if (go)
            pthread_cond_destroy(&w->go);
        if (ok)
            pthread_mutex_destroy(&w->lock);
        os_free(w);
        return nullptr;
    }
    w->thread = os_thread_init2("dd_write", writer_main, w, 0, nullptr);
    if (w->thread == nullptr) {
        writer_free(w);
        return nullptr;
    }
    return w;
}

// Waits until the writer ended every block handed over, and gives the
// result of the last; wakes its blocking call every k_wake_ms while the run
// is stopping, or always when wake is set.  The wait is where a cancelled
// loop thread unwinds: the lock is let go of in this frame.
[[gnu::noinline]] int wait_ended(dd_writer *w, bool wake)
{
    pthread_mutex_lock(&w->lock);
    unlock_guard g{&w->lock};
    while (w->done != w->posted) {
        if (wake || dd_check_stop(w->ctx) != 0)
            os_thread_wake(w->thread);
        timespec deadline;
        os_get_abstime(&deadline, k_wake_ms);
        pthread_cond_timedwait(&w->ended, &w->lock, &deadline);
    }
    return w->result;
}

bool has_cipher(const bd_dev *dev)
{
    return dev != nullptr && dev->cipher != nullptr;
}

bool write_behind_fits(const dd_ctx *ctx)
{
    const uint32_t flags = ctx->flags.load();
    const uint32_t off = DD_F_SEP_WBUF | DD_CONV_SWAB | DD_CONV_BAD_READ | DD_STATUS_MD5 | DD_STATUS_SHA1;
    const bool cipher = ctx->cipher != nullptr || has_cipher(ctx->in_dev) || has_cipher(ctx->out_dev);
    return cipher && ctx->mode == DD_MODE_COPY && ctx->need_in && ctx->out_dev != nullptr && (flags & off) == 0 &&
           ctx->same_file == 0 && ctx->digest_team == nullptr && ctx->pack.on != 1 && ctx->cool_work_ms == 0 &&
           ctx->hash_state == nullptr && ctx->bcount_state == nullptr && ctx->diff_state == nullptr &&
           os_get_cpu_allowed() > 1;
}

}  // namespace

void write_behind_begin(write_behind *wb)
{
    dd_ctx *ctx = wb->ctx;
    if (!write_behind_fits(ctx))
        return;
    const size_t page = pl_page_size > 0 ? static_cast<size_t>(pl_page_size) : 4096;
    if (ctx->rbuf_alt == nullptr)
        ctx->rbuf_alt = dd_alloc_buf(static_cast<size_t>(ctx->ibs), page);
    if (ctx->rbuf_alt != nullptr && ctx->writer == nullptr)
        ctx->writer = writer_new(ctx);
    wb->on = ctx->rbuf_alt != nullptr && ctx->writer != nullptr;
    if (!wb->on) {
        DD_DBG("write-behind off: no buffer or thread\n");
        return;
    }
    // the reader keeps a processor of its own
    const int pieces = os_get_cpu_allowed() - 1;
    for (bd_dev *dev : {ctx->in_dev, ctx->out_dev})
        if (has_cipher(dev))
            cipher_bs_set_pieces(dev->cipher, pieces);
    if (ctx->cipher != nullptr)
        cipher_bs_set_pieces(ctx->cipher, pieces);
}

int write_behind_start(write_behind *wb, uint32_t len, int64_t n, uint32_t crypt_len)
{
    dd_ctx *ctx = wb->ctx;
    dd_writer *w = ctx->writer;
    {
        pthread_mutex_lock(&w->lock);
        unlock_guard g{&w->lock};
        w->buf = ctx->rbuf;
        w->len = len;
        w->crypt_len = crypt_len;
        w->crypt_off = ctx->in_off;
        w->posted++;
        pthread_cond_signal(&w->go);
    }
    wb->pending = true;
    wb->pending_n = n;
    uint8_t *next = ctx->rbuf_alt;
    ctx->rbuf_alt = ctx->rbuf;
    ctx->rbuf = ctx->wbuf = next;
    return 0;
}

int write_behind_settle(write_behind *wb)
{
    if (!wb->pending)
        return 0;
    dd_ctx *ctx = wb->ctx;
    const int r = wait_ended(ctx->writer, false);
    wb->pending = false;
    if (r < 0) {
        ctx->in_off -= wb->pending_n;
        return r;
    }
    if (wb->pending_n == ctx->ibs)
        ctx->full_in.fetch_add(1);
    else
        ctx->part_in.fetch_add(1);
    ctx->retry_tries = 0;
    return 0;
}

void write_behind_stop(dd_ctx *ctx)
{
    dd_writer *w = ctx->writer;
    if (w != nullptr) {
        {
            pthread_mutex_lock(&w->lock);
            unlock_guard g{&w->lock};
            w->quit = true;
            pthread_cond_signal(&w->go);
        }
        wait_ended(w, true);
        int out = 0;
        const bool joined = os_thread_wait(w->thread, -1, &out) == 0;
        os_thread_exit(w->thread);
        // a thread that could not be joined may still look at its record
        if (joined)
            writer_free(w);
        else
            DD_ERR("writer thread join failed, its record is kept\n");
        ctx->writer = nullptr;
    }
    if (ctx->rbuf_alt != nullptr)
        os_free_align(ctx->rbuf_alt);
    ctx->rbuf_alt = nullptr;
}
