/*
 * Writes a fill byte or random data to a target at given offsets, through a callback or, without
 * one, the file object's own write. The context form is initialised once and then splits a range
 * into blocks that all come from one buffer. The one-shot form keeps its buffer and last pattern
 * between calls, so that a repeated fill byte costs no refill. Both share the same block write,
 * which also fills the error record.
 */
#include "roreri/tframe/pwritex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

int32_t write_block(pwritex_write_fn pwrite, pwritex_error_fn vperror, void *user, pl_err *errp, const void *buf,
                    uint32_t n, uint64_t p) {
    if (pwrite != nullptr) {
        int32_t w = pwrite(user, buf, n, p);
        if (w < 0) {
            PL_ASSERT_IMP(PAL_LOG_TAG, vperror != nullptr, "expr[%s]: assert failed\n", "ctx->vperror!=NULL");
            vperror(user, errp);
        }
        return w < 0 ? -1 : w;
    }
    int64_t w = os_file_pwrit(static_cast<os_file_ctx *>(user), buf, n, int64_t(p));
    if (w < 0) {
        // Saved at once, as the calls that build the message could change errno.
        int eno = errno;
        ERRP_SET(errp, os_verr_get(eno), "%s", os_errno2str(eno));
        return -1;
    }
    return int32_t(w);
}

}  // namespace

int pwritex_init(pwritex_ctx *ctx, void *user, int32_t pattern, uint32_t block_size) {
    // A second init replaces the old buffer, so buf must be null or a live allocation on entry.
    // After a failed init it is null, which pwritex_exec refuses.
    os_free(ctx->buf);
    ctx->buf = nullptr;
    // Only a fill byte or 256 (random) is a pattern; anything else would
    // write a buffer nobody filled.
    if (pattern < 0 || pattern > 256 || block_size == 0) {
        ERRP_SET(ctx->errp, -2, NULL);
        return -1;
    }
    ctx->buf = static_cast<uint8_t *>(os_malloc(block_size));
    if (ctx->buf == nullptr) {
        ERRP_SET(ctx->errp, -8, NULL);
        return -1;
    }
    ctx->user = user;
    ctx->pattern = pattern;
    ctx->block_size = block_size;
    if (pattern < 256) memset(ctx->buf, pattern, block_size);
    return 0;
}

int64_t pwritex_exec(pwritex_ctx *ctx, uint32_t len, uint64_t offset) {
    if (len == 0) return 0;
    if (ctx->buf == nullptr) {
        ERRP_SET(ctx->errp, -2, NULL);
        return -1;
    }
    uint64_t end = offset + len, p = offset;
    int64_t written = 0;
    for (;;) {
        // A range of 10000 bytes with 4096-byte blocks goes out as 4096, 4096 and 1808.
        uint32_t n = uint32_t(std::min<uint64_t>(ctx->block_size, end - p));
        if (ctx->pattern == 256) memory_random(ctx->buf, n);
        int32_t w = write_block(ctx->pwrite, ctx->vperror, ctx->user, ctx->errp, ctx->buf, n, p);
        // The count of the pieces already written is lost here; the caller learns only that the
        // range failed.
        if (w < 0) return -1;
        written += w;
        // Ends the range after a short write and also after a final partial piece, such as the
        // 1808 bytes above.
        if (uint32_t(w) < ctx->block_size) return written;
        p += uint32_t(w);
        if (p >= end) return written;
    }
}

int pwritex_exit(pwritex_ctx *ctx) {
    os_free(ctx->buf);
    ctx->buf = nullptr;
    return 0;
}

int64_t pwritex_once(pwritex_once_state *st, void *user, int32_t pattern, uint32_t size, uint64_t offset) {
    if (pattern < 0 || pattern > 256) return -1;
    if (st->buf == nullptr || st->size < size) {
        os_free(st->buf);
        st->buf = static_cast<uint8_t *>(safe_malloc(size == 0 ? 1 : size));  // zero-filled
        st->size = size;
        // Matches the zero-filled buffer, so a first call with pattern 0 skips the memset.
        st->pattern = 0;
    }
    // Random data is made anew for each call and covers only size bytes, while a fill byte covers
    // the whole buffer, so a later, larger write with the same byte can reuse it.
    if (pattern == 256)
        memory_random(st->buf, size);
    else if (st->pattern != pattern)
        memset(st->buf, pattern, st->size);
    st->pattern = pattern;
    return write_block(st->pwrite, st->vperror, user, st->errp, st->buf, size, offset);
}
