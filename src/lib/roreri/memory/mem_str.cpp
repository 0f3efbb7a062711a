/*
 * Packs strings or byte ranges end to end into the caller's buffer and returns the bytes used.
 * Strings keep their terminators, so the result reads as a run of C strings. The plain forms
 * assert that each piece fits; the trunc forms cut the one that does not and stop.
 */
#include "roreri/memory/mem_str.h"

#include <cstdarg>
#include <cstring>

#include "roreri/os/pl_assert.h"

namespace {

int64_t cat_strs(void *buf, size_t size, int trunc, va_list ap)
{
    char *out = static_cast<char *>(buf);
    size_t blen = size;
    int64_t done = 0;
    // The arguments must end with a null of pointer type, as nothing else stops the walk.
    for (const char *s = va_arg(ap, const char *); s; s = va_arg(ap, const char *)) {
        size_t slen = strlen(s) + 1;
        if (slen > blen) {
            if (!trunc) PAL_CHK_ASSERT(slen <= blen, -1);
            // With no byte left there is no place for a terminator, and blen - 1 would wrap.
            // Otherwise "abc" and "defgh" in 8 bytes become "abc" and "def", returning 8.
            if (blen == 0) break;
            memcpy(out, s, blen - 1);
            out[blen - 1] = '\0';
            done += static_cast<int64_t>(blen);
            break;
        }
        memcpy(out, s, slen);
        out += slen;
        blen -= slen;
        done += static_cast<int64_t>(slen);
    }
    return done;
}

}  // namespace

int64_t mem_cat_strs(void *buf, size_t size, ...)
{
    va_list ap;
    va_start(ap, size);
    int64_t n = cat_strs(buf, size, 0, ap);
    va_end(ap);
    return n;
}

int64_t mem_cat_strs_trunc(void *buf, size_t size, ...)
{
    va_list ap;
    va_start(ap, size);
    int64_t n = cat_strs(buf, size, 1, ap);
    va_end(ap);
    return n;
}

int64_t mem_cat_iov(void *buf, size_t size, const struct iovec *iov, int count)
{
    char *out = static_cast<char *>(buf);
    size_t blen = size;
    for (int i = 0; i < count; i++) {
        size_t slen = iov[i].iov_len;
        PAL_CHK_ASSERT(slen <= blen, -1);
        if (slen) memcpy(out, iov[i].iov_base, slen);
        out += slen;
        blen -= slen;
    }
    return static_cast<int64_t>(size - blen);
}

int64_t mem_cat_iov_trunc(void *buf, size_t size, const struct iovec *iov, int count)
{
    char *out = static_cast<char *>(buf);
    size_t blen = size;
    for (int i = 0; i < count && blen > 0; i++) {
        size_t slen = iov[i].iov_len < blen ? iov[i].iov_len : blen;
        if (slen == 0) continue;
        memcpy(out, iov[i].iov_base, slen);
        out += slen;
        blen -= slen;
        // Filling the buffer costs its last byte even on an exact fit: "abcd" in 4 bytes becomes
        // "abc" and a terminator. With room left, none is added.
        if (blen == 0) out[-1] = '\0';
    }
    return static_cast<int64_t>(size - blen);
}
