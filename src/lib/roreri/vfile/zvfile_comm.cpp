// Buffered streams: the record, mode texts, locking, writing, flushing,
// positioning and closing.
#include "roreri/vfile/zvfile_comm.h"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "roreri/basic/pl_vector.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/pl_assert.h"
#include "roreri/vfile/drv_file.h"
#include "roreri/vfile/zvfile.h"
#include "roreri/vfile/zvfile_imp.h"

namespace {

// Carries written bytes from callers to a stream's driver through the stream buffer, and keeps the
// logical position right while that buffer holds unsent or unread bytes. A write fills the buffer;
// when the room runs out, or on a flush, seek or close, __zvfile_writv sends the old bytes and the
// new ones through the line-end conversion and the cipher to the driver. Public calls that touch
// the buffer take the stream's lock, and the unlocked steps expect it held. Streams that may write
// also stand in a shared list with its own lock, so that zvflush(NULL) can reach them.
pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;
// NULL until zvfile_list_set installs a vector; registration, removal and the flush walk each test
// for that under g_list_lock.
pl_vector *g_write_fp_array;

// Bytes the line-end conversion copies per chunk, and its buffer.
constexpr size_t kCrlfBuf = 8192;
// One step adds at most two bytes, so a step begun at 8189 ends at 8191 and still fits the
// 8192-byte buffer.
constexpr size_t kCrlfChunk = 8190;

// A NULL wend means "not writing". After __zvfile_writv, flush and seek read it as the sign that
// the write failed.
void leave_write(zvfile_ctx *f) { f->wbase = f->wpos = f->wend = nullptr; }
void reset_write(zvfile_ctx *f) {
    f->wbase = f->wpos = f->buf;
    f->wend = f->buf + f->buf_size;
}

// The driver write step: the cipher (on a copy, so that the caller's data
// and the stream buffer stay plain for a retry), then the write slot.
int64_t drv_write(zvfile_ctx *f, const uint8_t *data, uint32_t len) {
    if (!f->drv->write) return -1;
    zvfile_crypt_apply_fn apply = zvfile_crypt_get_apply();
    if (f->cipher && len && apply) {
        if (!f->drv->seek) return -1;
        // The cipher is given the offset where the bytes will land: the end for an append stream,
        // the current position otherwise. A driver that cannot tell the offset fails the write
        // instead of sending plain bytes.
        int64_t pos = f->drv->seek(f->handle, 0, (f->flags & ZVFILE_F_APPEND) ? 2 : 1);
        if (pos < 0) return -1;
        auto *copy = static_cast<uint8_t *>(os_malloc(len));
        if (!copy) return -1;
        memcpy(copy, data, len);
        apply(f->cipher, 1, copy, len, pos);
        int64_t r = f->drv->write(f->handle, copy, len);
        os_free(copy);
        return r;
    }
    return f->drv->write(f->handle, data, len);
}

// "\n" not preceded by "\r" goes out as "\r\n"; the result counts input bytes.
int64_t write_crlf(zvfile_ctx *f, const uint8_t *data, uint32_t len) {
    uint8_t out[kCrlfBuf];
    int64_t total = 0;
    int64_t added_total = 0;
    uint32_t i = 0;
    while (i < len) {
        size_t o = 0;
        int64_t added = 0;
        while (i < len && o < kCrlfChunk) {
            uint8_t c = data[i];
            // An existing pair passes as one unit and adds nothing, so it does not grow into
            // "\r\r\n".
            if (c == '\r' && i + 1 < len && data[i + 1] == '\n') {
                out[o++] = '\r';
                out[o++] = '\n';
                i += 2;
            } else if (c == '\n') {
                out[o++] = '\r';
                out[o++] = '\n';
                ++added;
                ++i;
            } else {
                out[o++] = c;
                ++i;
            }
        }
        int64_t r = drv_write(f, out, (uint32_t)o);
        if (r < 0) return -1;
        total += r;
        added_total += added;
        if ((size_t)r < o) {
            // Count only input bytes: a cut inside an added pair loses its "\r".
            return std::max<int64_t>(0, total - added_total);
        }
    }
    // For "a\nb\n" six bytes go out, two of them added, and the result is 4: the input length.
    return total - added_total;
}

// On both paths the result counts bytes of data, not of converted output; __zvfile_writv advances
// its pointers by it.
int64_t write_piece(zvfile_ctx *f, const uint8_t *data, size_t len) {
    if (f->flags & ZVFILE_F_CRLF) return write_crlf(f, data, (uint32_t)len);
    return drv_write(f, data, (uint32_t)len);
}

}  // namespace

void zvfile_list_lock() { pthread_mutex_lock(&g_list_lock); }
void zvfile_list_unlock() { pthread_mutex_unlock(&g_list_lock); }
pl_vector *zvfile_list() { return g_write_fp_array; }
void zvfile_list_set(pl_vector *v) { g_write_fp_array = v; }

int zvfile_parse_mode(const char *mode, int share, uint32_t *oflag, uint32_t *flags) {
    if (!mode) return -1;
    uint32_t of = 0, fl = 0;
    switch (mode[0]) {
    case 'r':
        of = OS_FILE_RDONLY;
        fl = ZVFILE_F_NOWRITE;
        break;
    case 'w':
        of = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC;
        fl = ZVFILE_F_NOREAD;
        break;
    case 'a':
        of = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_APPEND;
        fl = ZVFILE_F_NOREAD | ZVFILE_F_APPEND;
        break;
    default:
        return -1;
    }
    bool plus = false;
    // The first letter that is unknown or out of place ends the scan without an error. "r+b" gives
    // binary reading and writing, but in "rbt+" the "t" after "b" stops the scan, so the "+" is
    // not seen and the stream stays read-only.
    for (const char *p = mode + 1; *p; ++p) {
        if (*p == 'b') {
            if (fl & ZVFILE_F_BINARY) break;
            fl |= ZVFILE_F_BINARY;
        } else if (*p == 't') {
            if (fl & ZVFILE_F_BINARY) break;
        } else if (*p == '+') {
            if (plus) break;
            plus = true;
            // Only the two access bits are replaced; create, truncate and append stay as the first
            // letter set them, so "a+" still writes at the end.
            of = (of & ~0x3u) | OS_FILE_RDWR;
            fl &= ~(ZVFILE_F_NOREAD | ZVFILE_F_NOWRITE);
        } else {
            break;
        }
    }
    switch (share) {
    case 16: break;
    case 32: of |= 0x500; break;
    case 48: of |= 0x600; break;
    case 64: of |= 0x700; break;
    case 128:
        if (mode[0] == 'r') of |= 0x100;
        break;
    default:
        os_verr_set(-2);
        return -2;
    }
    // The outputs are written only on success, and either pointer may be NULL.
    if (oflag) *oflag = of;
    if (flags) *flags = fl;
    return 0;
}

zvfile_ctx *zvfile_new(uint32_t flags, uint32_t buf_size) {
    // Only the record and the push-back room start zeroed: the buffer is read
    // only where a read or a write has filled it, and left untouched its pages
    // cost nothing (the three standard streams of every run have one each).
    auto *f = static_cast<zvfile_ctx *>(os_malloc(sizeof(zvfile_ctx) + ZVFILE_UNGET_ROOM + (size_t)buf_size));
    if (!f) return nullptr;
    memset(f, 0, sizeof(zvfile_ctx) + ZVFILE_UNGET_ROOM);
    f->magic = VFILE_MAGIC;
    f->lock = mutex_malloc();
    f->flags = flags;
    f->own = 1;
    // The push-back room lies between the record and buf, so rpos can go down to buf - 8 without
    // reaching the record's fields.
    f->buf = reinterpret_cast<uint8_t *>(f + 1) + ZVFILE_UNGET_ROOM;
    f->buf_size = buf_size;
    // The stream is listed while drv and handle are still zero. A flush of every stream in that
    // moment uses neither, because the five buffer pointers are NULL.
    if (!(flags & ZVFILE_F_NOWRITE)) {
        zvfile_list_lock();
        // Without the list the stream is still usable; zvflush(NULL) misses it.
        if (g_write_fp_array) ptr_vector_push_back(g_write_fp_array, f);
        zvfile_list_unlock();
    }
    return f;
}

void zvfile_free(zvfile_ctx *f) {
    zvfile_list_lock();
    // Unlisting comes before any release: zvflush(NULL) holds the list lock for its whole walk, so
    // from here on no walk can reach the record.
    if (g_write_fp_array) ptr_vector_remove(g_write_fp_array, f);
    zvfile_list_unlock();
    zvfile_crypt_close_fn c = zvfile_crypt_get_close();
    if (c && f->cipher) c(f->cipher);
    mutex_free(f->lock);
    f->lock = nullptr;
    f->magic = 0;
    os_free(f);
}

void ZVLOCK(zvfile_ctx *f) {
    PAL_ASSERT(f!=NULL);
    PAL_ASSERT(f->magic==VFILE_MAGIC);
    mutex_lock(f->lock);
}

void ZVUNLOCK(zvfile_ctx *f) { mutex_unlock(f->lock); }

// Treats the buffer contents and the new data as two pieces, sent in that order, and repeats
// passes until both are empty. NULL data sends the buffer alone, which is how flush and seek use
// it.
int64_t __zvfile_writv(zvfile_ctx *f, const void *data, size_t length) {
    const uint8_t *piece[2] = {f->wbase, static_cast<const uint8_t *>(data)};
    size_t left[2] = {f->wbase ? (size_t)(f->wpos - f->wbase) : 0, data ? length : 0};
    if (!f->drv->write) {
        leave_write(f);
        f->flags |= ZVFILE_F_ERR;
        return 0;
    }
    for (;;) {
        size_t rem = left[0] + left[1];
        if (rem == 0) break;
        bool failed = false;
        int64_t pass = 0;
        for (int i = 0; i < 2 && !failed; ++i) {
            if (!left[i]) continue;
            int64_t r = write_piece(f, piece[i], left[i]);
            if (r < 0) {
                failed = true;
                break;
            }
            size_t done = std::min<size_t>((size_t)r, left[i]);
            piece[i] += done;
            left[i] -= done;
            pass += (int64_t)done;
            // New data must not overtake old. With 100 bytes buffered and 60 taken, the next pass
            // starts with the other 40.
            if (left[i]) break;  // short: end of this pass
        }
        // No progress ends the write as a failure instead of retrying for ever.
        if (failed || pass == 0) {
            leave_write(f);
            f->flags |= ZVFILE_F_ERR;
            // Old bytes still unsent mean that no new byte went out. Otherwise, with 50 new bytes
            // and 30 of them left, the count is 20. Unsent buffered bytes are given up together
            // with write mode.
            return left[0] ? 0 : (int64_t)(length - left[1]);
        }
    }
    // Everything went out, so the stream stays in write mode with an empty buffer.
    reset_write(f);
    return (int64_t)length;
}

namespace {

// Does not move the driver back over bytes read ahead, so a caller that goes from reading to
// writing has to seek or flush first.
int enter_write(zvfile_ctx *f) {
    if ((f->flags & ZVFILE_F_NOWRITE) || !f->drv || !f->drv->write) {
        f->flags |= ZVFILE_F_ERR;
        return -1;
    }
    f->rpos = f->rend = nullptr;
    reset_write(f);
    return 0;
}

}  // namespace

uint32_t zvwrite(const void *data, uint32_t size, uint32_t count, zvfile_ctx *f) {
    ZVLOCK(f);
    // Taken in 64 bits, because 65536 items of 65536 bytes would wrap to 0 in 32 and pass the
    // limit check below.
    uint64_t L = (uint64_t)size * count;
    uint32_t items = 0;
    if (size == 0 || count == 0) {
        ZVUNLOCK(f);
        return 0;
    }
    if (L > UINT32_MAX) {
        f->flags |= ZVFILE_F_ERR;
        ZVUNLOCK(f);
        return 0;
    }
    if (!f->wend && enter_write(f) < 0) {
        ZVUNLOCK(f);
        return 0;
    }
    int64_t n;
    // An exact fit is still buffered. With 4000 of 4096 bytes used, 96 more only fill the buffer,
    // while 97 send all 4097 to the driver.
    if (L > (uint64_t)(f->wend - f->wpos)) {
        n = __zvfile_writv(f, data, (size_t)L);
    } else {
        memcpy(f->wpos, data, (size_t)L);
        f->wpos += L;
        n = (int64_t)L;
    }
    // Only whole items count: with items of 10 bytes and 37 bytes written the result is 3.
    items = (uint64_t)n == L ? count : (uint32_t)((uint64_t)n / size);
    ZVUNLOCK(f);
    return items;
}

int zvputc(int c, zvfile_ctx *f) {
    ZVLOCK(f);
    uint8_t b = (uint8_t)c;
    // The result is the byte as 0 to 255, so writing 0xFF gives 255 and cannot be taken for the
    // failure value -1.
    int r = b;
    if (!(f->wend && f->wpos < f->wend)) {
        if (!f->wend && enter_write(f) < 0) {
            ZVUNLOCK(f);
            return -1;
        }
        if (f->wpos >= f->wend) {
            // The buffer is full, so the byte goes out behind the buffered ones, and the buffer is
            // empty afterwards if that works.
            r = __zvfile_writv(f, &b, 1) == 1 ? b : -1;
            ZVUNLOCK(f);
            return r;
        }
    }
    *f->wpos++ = b;
    ZVUNLOCK(f);
    return r;
}

int zvputs(const char *text, zvfile_ctx *f) {
    size_t len = strlen(text);
    // An empty text passes this test with 0 == 0, and only the newline is written.
    if (len > UINT32_MAX || zvwrite(text, 1, (uint32_t)len, f) != len) return -1;
    return zvputc('\n', f);
}

int zvprintf(zvfile_ctx *f, const char *fmt, ...) {
    char *text = nullptr;
    va_list ap;
    va_start(ap, fmt);
    // The text is formatted in full before the stream's lock is taken, so a slow format does not
    // hold up other threads.
    int n = os_vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0 || !text) return n < 0 ? n : -1;
    zvwrite(text, 1, (uint32_t)n, f);
    os_free(text);
    return n;
}

int zv_putchar(int c) { return zvputc(c, zv_stdout); }
int zv_puts(const char *text) { return zvputs(text, zv_stdout); }
int zv_printf(const char *fmt, ...) {
    char *text = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = os_vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0 || !text) return n < 0 ? n : -1;
    zvwrite(text, 1, (uint32_t)n, zv_stdout);
    os_free(text);
    return n;
}

int zvfile_flush_unlocked(zvfile_ctx *f) {
    if (f->wend && f->wpos != f->wbase) {
        __zvfile_writv(f, nullptr, 0);
        if (!f->wend) return -1;
    }
    // The driver stands behind the bytes read ahead. Moving it back by the unread count puts it
    // where the caller believes the stream is: at 4096 with 4000 unread it goes to 96.
    if (f->rpos && f->rpos != f->rend && f->drv->seek) f->drv->seek(f->handle, f->rpos - f->rend, 1);
    f->rpos = f->rend = nullptr;
    leave_write(f);
    return 0;
}

int zvflush(zvfile_ctx *f) {
    if (f) {
        ZVLOCK(f);
        int r = zvfile_flush_unlocked(f);
        ZVUNLOCK(f);
        return r;
    }
    zvfile_list_lock();
    if (g_write_fp_array) {
        // Results of single streams are dropped here, but a failed write leaves the error flag on
        // its stream for zverror.
        for (uint32_t i = 0; i < g_write_fp_array->count; ++i) {
            auto *s = static_cast<zvfile_ctx *>(g_write_fp_array->ptrs[i]);
            ZVLOCK(s);
            zvfile_flush_unlocked(s);
            ZVUNLOCK(s);
        }
    }
    zvfile_list_unlock();
    return 0;
}

int zvfile_seek_unlocked(zvfile_ctx *f, int64_t offset, int whence) {
    // A relative seek counts from the caller's position, not the driver's. With the driver at 100
    // and 30 bytes unread, +10 becomes -20 and lands on 80, which is 70 + 10.
    if (whence == 1 && f->rpos) offset -= f->rend - f->rpos;
    if (f->wend && f->wpos != f->wbase) {
        __zvfile_writv(f, nullptr, 0);
        if (!f->wend) return -1;
    }
    leave_write(f);
    if (!f->drv->seek || f->drv->seek(f->handle, offset, whence) < 0) return -1;
    // Read mode is left only after the driver has moved, so a failed seek keeps the unread bytes
    // readable; zvfile_skip_bom depends on this.
    f->rpos = f->rend = nullptr;
    f->flags &= ~ZVFILE_F_EOF;
    return 0;
}

int zvseek(zvfile_ctx *f, int64_t offset, int whence) {
    ZVLOCK(f);
    int r = zvfile_seek_unlocked(f, offset, whence);
    ZVUNLOCK(f);
    return r;
}

int zvsetpos(zvfile_ctx *f, int64_t pos) { return zvseek(f, pos, 0); }

void zvrewind(zvfile_ctx *f) {
    ZVLOCK(f);
    zvfile_seek_unlocked(f, 0, 0);
    // Cleared whether or not the seek worked, whereas the end flag goes only with a successful
    // seek.
    f->flags &= ~ZVFILE_F_ERR;
    ZVUNLOCK(f);
}

int64_t zvtell(zvfile_ctx *f) {
    ZVLOCK(f);
    bool pending = f->wend && f->wpos != f->wbase;
    // Pending bytes of an append stream will land at the end of the file, so the position is
    // counted from there.
    int whence = ((f->flags & ZVFILE_F_APPEND) && pending) ? 2 : 1;
    int64_t pos = f->drv->seek ? f->drv->seek(f->handle, 0, whence) : -1;
    if (pos >= 0) {
        // Unread bytes lower the position and unsent ones raise it; at most one of the two
        // applies, as the buffer is in one state at a time.
        if (f->rpos) pos += f->rpos - f->rend;
        if (f->wend) pos += f->wpos - f->wbase;
    }
    ZVUNLOCK(f);
    return pos;
}

int zvgetpos(zvfile_ctx *f, int64_t *pos) {
    int64_t p = zvtell(f);
    *pos = p;
    return p < 0 ? -1 : 0;
}

int64_t zvfile_size(zvfile_ctx *f) {
    if (!f || !f->handle || !f->drv || !f->drv->size) return -1;
    return f->drv->size(f->handle);
}

int zveof(zvfile_ctx *f) {
    ZVLOCK(f);
    int r = (f->flags & ZVFILE_F_EOF) ? 1 : 0;
    ZVUNLOCK(f);
    return r;
}

int zverror(zvfile_ctx *f) {
    ZVLOCK(f);
    int r = (f->flags & ZVFILE_F_ERR) ? 1 : 0;
    ZVUNLOCK(f);
    return r;
}

void zvclearerr(zvfile_ctx *f) {
    ZVLOCK(f);
    f->flags &= ~(ZVFILE_F_EOF | ZVFILE_F_ERR);
    ZVUNLOCK(f);
}

// The driver's address tells what the handle word holds: a pointer to an os_file_ctx for the file
// driver, the descriptor itself for the raw-descriptor driver.
int zvfileno(zvfile_ctx *f) {
    ZVLOCK(f);
    int r = -1;
    if (!f->handle) r = 0;
    else if (f->drv == zvfile_get_file_drv()) r = os_file_get_fd(reinterpret_cast<os_file_ctx *>(f->handle));
    else if (f->drv == zvfile_drv_fd_fill()) r = (int)f->handle;
    ZVUNLOCK(f);
    return r;
}

int zvclose(zvfile_ctx *f) {
    ZVLOCK(f);
    int r = 0;
    if (f->own == 1 && f->handle && f->drv->close) {
        // The flush needs the open handle, so it comes before the close. A failed flush does not
        // stop the close; either failure makes the result -1.
        int fr = zvfile_flush_unlocked(f);
        int cr = f->drv->close(f->handle);
        f->handle = 0;
        r = (fr < 0 || cr < 0) ? -1 : 0;
    }
    // Comes after the handle's close because the handle was opened inside this volume.
    if (f->volume && !(f->flags & ZVFILE_F_VOLNUM) && f->drv->umount) f->drv->umount(f->volume);
    f->volume = 0;
    // Neutral, so that a flush of every stream meanwhile touches nothing.
    f->rpos = f->rend = nullptr;
    leave_write(f);
    // Released before zvfile_free, which takes the list lock: list comes before stream in the lock
    // order, and the mutex itself is freed there.
    ZVUNLOCK(f);
    zvfile_std_forget(f);
    zvfile_free(f);
    return r;
}

int zvpclose(zvfile_ctx *f) { return zvclose(f); }
