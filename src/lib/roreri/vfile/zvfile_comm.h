// Buffered streams: a stdio-like layer over interchangeable drivers.  One
// record and its buffer are one allocation; the buffer serves reading and
// writing in turn, and a per-stream mutex makes every call atomic with
// respect to other threads (the lock is not recursive).
//
// Streams are fully buffered: nothing reaches the driver below a full
// buffer; a write larger than the free room goes to the driver together with
// the buffered bytes in one call.  zvflush hands data to the driver, it does
// not force it to the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/env/pl_proc.h"

struct pl_err;

// Slots of a stream driver; a missing slot is NULL.  Handles are words, 0 =
// none.  The stream layer never calls flush.
struct zvfile_drv {
    uintptr_t (*mount)(const char *path, pl_err *errp, uintptr_t a, uintptr_t b);  // volume, or 0
    void (*umount)(uintptr_t volume);
    uintptr_t (*open)(uintptr_t context, const char *path, uint32_t oflag);  // handle, or 0
    int (*close)(uintptr_t h);                                              // 0, or negative
    int64_t (*size)(uintptr_t h);
    int64_t (*seek)(uintptr_t h, int64_t offset, int whence);  // new position, or negative
    int64_t (*read)(uintptr_t h, void *buf, uint32_t len);     // count, 0 at the end, negative on error
    int64_t (*write)(uintptr_t h, const void *buf, uint32_t len);
    int (*flush)(uintptr_t h);  // 0, or -1
    uintptr_t context;          // first argument of open
};

#define VFILE_MAGIC 0x5646494Cu

// Stream flags.
#define ZVFILE_F_NOREAD 0x002u
#define ZVFILE_F_NOWRITE 0x004u
#define ZVFILE_F_APPEND 0x008u
#define ZVFILE_F_BINARY 0x010u
#define ZVFILE_F_CRLF 0x020u  // "\n" written as "\r\n"; set by no mode letter
#define ZVFILE_F_EOF 0x100u
#define ZVFILE_F_ERR 0x200u
#define ZVFILE_F_VOLNUM 0x800u  // opened through a numbered volume: close leaves it mounted

// Bytes of push-back room in front of buf.
#define ZVFILE_UNGET_ROOM 8

// One stream.  Buffer states: neutral (five pointers NULL), reading (rpos,
// rend) or writing (wbase, wpos, wend).
struct zvfile_ctx {
    uint32_t magic;  // VFILE_MAGIC while open, 0 once freed
    uint32_t flags;
    zvfile_drv *drv;
    uint8_t *rpos;
    uint8_t *rend;
    uint8_t *wend;
    uint8_t *wpos;
    uint8_t *wbase;
    uint8_t *buf;
    uint32_t buf_size;
    pl_mutex lock;
    uint32_t own;        // 1: close flushes and closes the handle; 0: leaves it alone
    uint32_t code_page;  // 65001 UTF-8; 0 when unknown
    uintptr_t cipher;    // crypt-open result, 0 for none
    uintptr_t handle;
    uintptr_t volume;  // archive volume under the stream, 0 for none
};

// Mode text and share value into open flags (OS_FILE_*) and stream flags:
// 0; -1 for a bad mode; -2 (error code set) for a bad share value.
int zvfile_parse_mode(const char *mode, int share, uint32_t *oflag, uint32_t *flags);

// A new neutral stream (own 1, buffer of buf_size bytes), registered for
// zvflush(NULL) unless it has the no-write flag; NULL when it cannot be made.
zvfile_ctx *zvfile_new(uint32_t flags, uint32_t buf_size);
// Unregisters, closes the cipher, frees the mutex and the record.
void zvfile_free(zvfile_ctx *f);

// Locking: a NULL stream or a wrong magic stops the process.
void ZVLOCK(zvfile_ctx *f);
void ZVUNLOCK(zvfile_ctx *f);

// Writing.  Items written whole; an item count whose byte total does not
// fit 32 bits fails (error flag, 0).
uint32_t zvwrite(const void *data, uint32_t size, uint32_t count, zvfile_ctx *f);
int zvputc(int c, zvfile_ctx *f);
// The result of writing the final "\n" (10), or -1.
int zvputs(const char *text, zvfile_ctx *f);
// The formatted length, even when the write failed (zverror tells); a
// negative formatting result writes nothing.
[[gnu::format(printf, 2, 3)]] int zvprintf(zvfile_ctx *f, const char *fmt, ...);
int zv_putchar(int c);
int zv_puts(const char *text);
[[gnu::format(printf, 1, 2)]] int zv_printf(const char *fmt, ...);
// Hands buffered data to the driver: 0 or -1.  NULL flushes every writable
// stream and gives 0.
int zvflush(zvfile_ctx *f);

// Position and state.
int zvseek(zvfile_ctx *f, int64_t offset, int whence);
int zvsetpos(zvfile_ctx *f, int64_t pos);
void zvrewind(zvfile_ctx *f);
int64_t zvtell(zvfile_ctx *f);
int zvgetpos(zvfile_ctx *f, int64_t *pos);
// The driver's size of the handle (buffered data not counted), -1 without a
// handle or size slot.  Takes no lock.
int64_t zvfile_size(zvfile_ctx *f);
int zveof(zvfile_ctx *f);
int zverror(zvfile_ctx *f);
void zvclearerr(zvfile_ctx *f);
// Descriptor of a file-driver stream (0 without a handle), the descriptor
// of a raw-descriptor stream, -1 for the other drivers.
int zvfileno(zvfile_ctx *f);

// Closing: 0, or -1 when the final flush or the driver's close failed.  A
// stream with own 0 is neither flushed nor closed.
int zvclose(zvfile_ctx *f);
int zvpclose(zvfile_ctx *f);
// The stream switched to a new path (keeping buffer, code page, cipher and
// own), or NULL: then the stream is closed.
zvfile_ctx *zvreopen(const char *path, const char *mode, zvfile_ctx *f);

// Writes the buffered bytes and length bytes of data with as few driver
// calls as the driver allows; the count of new bytes written (length when
// everything went out).  On failure write mode is left and the error flag
// set.  The caller holds the lock.
int64_t __zvfile_writv(zvfile_ctx *f, const void *data, size_t length);
