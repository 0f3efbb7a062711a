// Reading of buffered streams.
#include "roreri/vfile/zvread.h"

#include <algorithm>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_utf.h"
#include "roreri/vfile/zvfile.h"
#include "roreri/vfile/zvfile_imp.h"

// Serves bytes, blocks and lines from the stream buffer and refills it from the driver when it
// runs empty. A refill first calls zvfile_enter_read, which sends pending writes and parks rpos
// and rend at the buffer's end, and then buffered_read. It gives -1 once the end flag is set, but
// read mode is on by then, so a byte can still be pushed back. Text streams drop "\r" one byte at
// a time, while binary streams copy whole blocks. The static helpers expect the caller to hold the
// stream's lock.
int zvfile_enter_read(zvfile_ctx *f) {
    if (f->wend && f->wpos != f->wbase) __zvfile_writv(f, nullptr, 0);
    f->wbase = f->wpos = f->wend = nullptr;
    if ((f->flags & ZVFILE_F_NOREAD) || !f->drv->read) {
        f->flags |= ZVFILE_F_ERR;
        return -1;
    }
    f->rpos = f->rend = f->buf + f->buf_size;
    return (f->flags & ZVFILE_F_EOF) ? -1 : 0;
}

namespace {

int64_t drv_read(zvfile_ctx *f, void *data, uint32_t len) {
    zvfile_crypt_apply_fn apply = zvfile_crypt_get_apply();
    int64_t pos = 0;
    bool ciph = f->cipher && apply;
    if (ciph) {
        if (!f->drv->seek) return -1;
        // Taken before the read, which moves the driver: 100 bytes read at 4096 must be deciphered
        // with 4096, not 4196.
        pos = f->drv->seek(f->handle, 0, 1);
        if (pos < 0) return -1;
    }
    int64_t r = f->drv->read(f->handle, data, len);
    if (r > 0 && ciph) apply(f->cipher, 0, data, (uint32_t)r, pos);
    return r;
}

// Fills the destination first (n - 1 bytes) and the stream buffer with what
// lies beyond; the count given to the destination.
int64_t buffered_read(zvfile_ctx *f, uint8_t *dst, uint32_t n) {
    // One byte is held back so that a full request also refills the buffer and takes its last byte
    // from there. For n = 10, nine bytes go to dst; if 200 more arrive in the buffer, dst[9] is
    // the first of them and 199 stay unread. For n = 1 only the buffer is read.
    uint32_t d = f->buf_size ? n - 1 : n;
    int64_t total;
    if (d == 0) {
        total = drv_read(f, f->buf, f->buf_size);
    } else {
        int64_t r1 = drv_read(f, dst, d);
        if (r1 < 0 || (uint64_t)r1 < d || !f->buf_size) {
            total = r1;
        } else {
            int64_t r2 = drv_read(f, f->buf, f->buf_size);
            if (r2 < 0) {
                // The bytes already in the caller's memory are kept.
                f->flags |= ZVFILE_F_ERR;
                return d;
            }
            total = d + r2;
        }
    }
    if (total == 0) {
        f->flags |= ZVFILE_F_EOF;
        return 0;
    }
    if (total < 0) {
        f->flags |= ZVFILE_F_ERR;
        return 0;
    }
    // The buffer received nothing. A short count is not yet the end; the end flag is set when a
    // later read gives 0.
    if (total <= (int64_t)d) return total;
    f->rpos = f->buf;
    f->rend = f->buf + (total - d);
    if (f->buf_size) dst[n - 1] = *f->rpos++;
    return n;
}

int getc_raw(zvfile_ctx *f) {
    if (f->rpos && f->rpos != f->rend) return *f->rpos++;
    if (zvfile_enter_read(f) < 0) return -1;
    uint8_t b;
    if (buffered_read(f, &b, 1) != 1) return -1;
    return b;
}

int getc_unlocked(zvfile_ctx *f) {
    for (;;) {
        int c = getc_raw(f);
        // Every "\r" of a text stream is dropped here, with or without a "\n" after it: "a\rb"
        // reads as "ab".
        if (c == '\r' && !(f->flags & ZVFILE_F_BINARY)) continue;
        return c;
    }
}

uint64_t read_binary(zvfile_ctx *f, uint8_t *dst, uint64_t L) {
    uint64_t got = 0;
    if (f->rpos && f->rend > f->rpos) {
        uint64_t k = std::min<uint64_t>(L, (uint64_t)(f->rend - f->rpos));
        memcpy(dst, f->rpos, k);
        f->rpos += k;
        got = k;
    }
    while (got < L) {
        // An error flag left from earlier must not stop this read. Only one newly set by
        // buffered_read, which may still have delivered bytes, ends the loop.
        uint32_t err = f->flags & ZVFILE_F_ERR;
        if (zvfile_enter_read(f) < 0) break;
        // The cast loses nothing, because zvread refuses totals above 32 bits.
        int64_t r = buffered_read(f, dst + got, (uint32_t)(L - got));
        if (r <= 0) break;
        got += (uint64_t)r;
        if (!err && (f->flags & ZVFILE_F_ERR)) break;
    }
    return got;
}

int ungetc_unlocked(int c, zvfile_ctx *f) {
    // The result is ignored on purpose: at the end of the file it is -1 although rpos is set, and
    // for an unreadable stream rpos stays NULL and the next test fails.
    if (!f->rpos) zvfile_enter_read(f);
    if (!f->rpos || f->rpos <= f->buf - ZVFILE_UNGET_ROOM) return -1;
    *--f->rpos = (uint8_t)c;
    // Without this the next read that has to refill would still report the end.
    f->flags &= ~ZVFILE_F_EOF;
    return (uint8_t)c;
}

}  // namespace

uint32_t zvread(void *buf, uint32_t size, uint32_t count, zvfile_ctx *f) {
    ZVLOCK(f);
    uint64_t L = (uint64_t)size * count;
    if (size == 0 || count == 0) {
        ZVUNLOCK(f);
        return 0;
    }
    if (L > UINT32_MAX) {
        f->flags |= ZVFILE_F_ERR;
        ZVUNLOCK(f);
        return 0;
    }
    auto *dst = static_cast<uint8_t *>(buf);
    uint64_t got = 0;
    if (f->flags & ZVFILE_F_BINARY) {
        got = read_binary(f, dst, L);
    } else {
        while (got < L) {
            int c = getc_unlocked(f);
            if (c < 0) break;
            dst[got++] = (uint8_t)c;
        }
    }
    ZVUNLOCK(f);
    // Bytes of an incomplete last item are in the caller's memory but not counted: 10 bytes with
    // size 4 give 2.
    return got == L ? count : (uint32_t)(got / size);
}

int zvgetc(zvfile_ctx *f) {
    ZVLOCK(f);
    int c = getc_unlocked(f);
    ZVUNLOCK(f);
    return c;
}

char *zvgets(char *buf, uint32_t n, zvfile_ctx *f) {
    if (n == 0) return nullptr;
    // There is room for the terminator only, so the stream is not touched.
    if (n == 1) {
        buf[0] = 0;
        return buf;
    }
    ZVLOCK(f);
    uint32_t room = n - 1, len = 0;
    while (room) {
        // Copies straight from the buffer up to the newline, "\r" included. When the buffer is
        // empty, getc_unlocked below delivers one byte and refills it, so the next round comes
        // back here.
        if (f->rpos && f->rpos < f->rend) {
            uint32_t avail = (uint32_t)std::min<uint64_t>(room, (uint64_t)(f->rend - f->rpos));
            auto *nl = static_cast<uint8_t *>(memchr(f->rpos, '\n', avail));
            uint32_t k = nl ? (uint32_t)(nl - f->rpos) + 1 : avail;
            memcpy(buf + len, f->rpos, k);
            f->rpos += k;
            len += k;
            room -= k;
            if (buf[len - 1] == '\n') break;
            continue;
        }
        int c = getc_unlocked(f);
        if (c < 0) {
            // A last line without "\n" is still returned at the end of the file. A read error, or
            // an end with no bytes at all, gives NULL.
            if (len && (f->flags & ZVFILE_F_EOF)) break;
            ZVUNLOCK(f);
            return nullptr;
        }
        buf[len++] = (char)c;
        --room;
        if (c == '\n') break;
    }
    ZVUNLOCK(f);
    buf[len] = 0;
    size_t sl = strlen(buf);
    // Needed because the buffer copy above keeps "\r": "ab\r\n" becomes "ab\n".
    if (sl >= 2 && buf[sl - 2] == '\r' && buf[sl - 1] == '\n') {
        buf[sl - 2] = '\n';
        buf[sl - 1] = 0;
    } else if (sl >= 1 && buf[sl - 1] == '\r') {
        buf[sl - 1] = 0;
    }
    return buf;
}

char *zvgets_to_utf8(char *buf, uint32_t n, zvfile_ctx *f) {
    if (!zvgets(buf, n, f)) return nullptr;
    if (f->code_page == 65001) return buf;
    char *u = str_iconv_to_utf8((int)f->code_page, buf);
    // The line has already been taken from the stream, so after this failure the next call goes on
    // with the following line.
    if (!u) {
        PAL_ERR("str_iconv_to_utf8 failed");
        return nullptr;
    }
    str_safecopy(buf, n, u);
    os_free(u);
    return buf;
}

int zvungetc(int c, zvfile_ctx *f) {
    // Lets a caller hand back the result of a failed zvgetc without changing the stream.
    if (c == -1) return -1;
    ZVLOCK(f);
    int r = ungetc_unlocked(c, f);
    ZVUNLOCK(f);
    return r;
}

// The caller owns *line, which must be NULL or come from the os_malloc family since it is grown
// with os_realloc. With NULL the value in *cap is ignored.
int64_t zvgetline(char **line, size_t *cap, zvfile_ctx *f) {
    char *p = *line;
    size_t c = p ? *cap : 0;
    size_t i = 0;
    for (;;) {
        int ch = zvgetc(f);
        if (ch < 0) break;
        // Keeps one byte free for the terminator: with a capacity of 64 the buffer grows at i =
        // 63, to 64 + 16 + 64 = 144.
        if (i + 1 >= c) {
            size_t nc = (!p && c == 0) ? 64 : c + c / 4 + 64;
            auto *np = static_cast<char *>(os_realloc(p, nc));
            if (!np) {
                // The old block is still valid, so the byte goes back to the stream and what was
                // read so far is returned.
                zvungetc(ch, f);
                break;
            }
            p = np;
            c = nc;
        }
        p[i++] = (char)ch;
        if (ch == '\n') break;
    }
    if (i == 0) {
        if (p != *line) {
            *line = p;
            *cap = c;
        }
        return -1;
    }
    p[i] = 0;
    *line = p;
    *cap = c;
    return (int64_t)i;
}

char *zv_gets(char *buf, uint32_t n) { return zvgets(buf, n, zv_stdin); }
int zv_getchar() { return zvgetc(zv_stdin); }

void zvfile_skip_bom(zvfile_ctx *f) {
    ZVLOCK(f);
    uint8_t b[3];
    uint32_t saved = f->flags & ZVFILE_F_BINARY;
    f->flags |= ZVFILE_F_BINARY;
    uint64_t n = read_binary(f, b, 3);
    f->flags = (f->flags & ~ZVFILE_F_BINARY) | saved;
    // The mark is skipped only when it is complete. Otherwise the stream returns to 0, which also
    // clears the end flag set by probing a file shorter than three bytes; if it cannot seek, the
    // bytes are pushed back last one first, so that they read in their old order.
    if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        f->code_page = 65001;
        // A source that cannot seek is already past the mark.
        zvfile_seek_unlocked(f, 3, 0);
    } else if (zvfile_seek_unlocked(f, 0, 0) < 0) {
        // A source that cannot seek back gets the bytes it gave.
        for (uint64_t i = n; i > 0; --i) ungetc_unlocked(b[i - 1], f);
    }
    ZVUNLOCK(f);
}
