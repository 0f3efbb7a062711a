/*
 * Fills a caller's buffer by repeating a positional read until it is full, a read gives 0 bytes or
 * a read fails, and turns a failure into an error record. The full read wraps the partial one and
 * drops its count on failure. For the default read the cause lives in errno, so it must be fetched
 * before another call changes it.
 */
#include "roreri/tframe/file_src.h"

#include <cerrno>

#include "roreri/os/os_file2.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

int32_t file_src_pread_default(void *user, void *buf, uint32_t len, uint64_t offset) {
    int64_t r = os_file_pread(static_cast<os_file_ctx *>(user), buf, len, int64_t(offset));
    return r < 0 ? -1 : int32_t(r);
}

int file_src_read_part(read_ahead_pread_fn rd, void *rd_user, void *buf, uint32_t len, uint64_t offset,
                       uint32_t *got) {
    *got = 0;
    while (*got < len) {
        // With len 10 and a first read of 4, the second asks for 6 bytes at offset + 4.
        int32_t r = rd(rd_user, static_cast<char *>(buf) + *got, len - *got, offset + *got);
        if (r < 0) return -1;
        if (r == 0) break;
        *got += uint32_t(r) > len - *got ? len - *got : uint32_t(r);
    }
    return 0;
}

int64_t file_src_read_full(read_ahead_pread_fn rd, void *rd_user, void *buf, uint32_t len, uint64_t offset) {
    uint32_t got = 0;
    if (file_src_read_part(rd, rd_user, buf, len, offset, &got) < 0) return -1;
    return got;
}

void file_src_error(read_ahead_pread_fn pread, file_src_perror_fn vperror, void *user, pl_err *errp) {
    if (pread == file_src_pread_default) {
        int eno = errno;
        ERRP_SET(errp, os_verr_get(eno), "%s", os_errno2str(eno));
        return;
    }
    PL_ASSERT_IMP(PAL_LOG_TAG, vperror != nullptr, "expr[%s]: assert failed\n", "ctx->vperror!=NULL");
    vperror(user, errp);
}
