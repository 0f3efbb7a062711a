/*
 * Keeps the process-wide page and memory figures and supplies byte-level helpers, a growable
 * buffer and a bounded reader. mem_init fills the page globals, which start at 4096 and 12 so that
 * they are usable before it runs. Buffer growth goes through mem_buf_reserve, which alone replaces
 * data and capacity with larger storage. Storage can leave a buffer through mem_buf_take or
 * mem_reader_take_buf; both reset the buffer, so one owner remains.
 */
#include "roreri/memory/mem_tool.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

int pl_page_size = 4096;
int pl_page_shift = 12;
uint64_t pl_mem_total = 0;

namespace {

constexpr size_t mem_buf_unit = 4096;

// Copying through memcpy lets off be unaligned, which a cast to T* would not allow.
template <typename T>
T load(const void *buf, size_t off)
{
    T v;
    memcpy(&v, static_cast<const char *>(buf) + off, sizeof v);
    return v;
}

template <typename T>
void store(void *buf, size_t off, T v)
{
    memcpy(static_cast<char *>(buf) + off, &v, sizeof v);
}

}  // namespace

void mem_set_page_size(long reported)
{
    int ps = static_cast<int>(reported);
    // sysconf reports failure as -1, which lands here; values above INT32_MAX do too, because
    // pl_page_size is an int.
    if (reported <= 0 || reported > INT32_MAX) {
        PAL_WARN("mem_pagesize get failed fix=4096");
        ps = 4096;
    }
    pl_page_size = ps;
    // The shift is derived from the size just stored, so the two globals agree: 4096 gives 12.
    pl_page_shift = pl_log2(static_cast<uint32_t>(ps));
    PAL_VERB("pagesize=%d\n", ps);
}

int mem_init()
{
    mem_set_page_size(sysconf(_SC_PAGESIZE));
    pl_mem_total = os_mem_total();
    return 0;
}

int64_t memory_random_srand(void *buf, size_t len)
{
    PAL_CHK_ASSERT(buf, -1);
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < len) {
        // getrandom may deliver fewer bytes than asked, so each pass requests only the rest. A
        // signal before any byte arrives gives EINTR and is retried; another error returns -1 with
        // the buffer possibly part filled.
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "getrandom len=%zu failed: ", len);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(len);
}

uint16_t mem_get_u16(int swap, const void *buf, size_t off)
{
    uint16_t v = load<uint16_t>(buf, off);
    return swap ? __builtin_bswap16(v) : v;
}

uint32_t mem_get_u32(int swap, const void *buf, size_t off)
{
    uint32_t v = load<uint32_t>(buf, off);
    return swap ? __builtin_bswap32(v) : v;
}

uint64_t mem_get_u64(int swap, const void *buf, size_t off)
{
    uint64_t v = load<uint64_t>(buf, off);
    return swap ? __builtin_bswap64(v) : v;
}

void mem_set_u16(int swap, void *buf, size_t off, uint16_t value)
{
    store(buf, off, swap == 1 ? __builtin_bswap16(value) : value);
}

void mem_set_u32(int swap, void *buf, size_t off, uint32_t value)
{
    store(buf, off, swap == 1 ? __builtin_bswap32(value) : value);
}

void mem_set_u64(int swap, void *buf, size_t off, uint64_t value)
{
    store(buf, off, swap == 1 ? __builtin_bswap64(value) : value);
}

int mem_is_fill(const void *buf, int value, size_t len)
{
    if (len == 0) return 1;
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    // Only the low byte of value counts, so -1 tests for 0xff. With the first byte settled here,
    // len 1 leaves a zero-length compare, which succeeds.
    if (p[0] != static_cast<unsigned char>(value)) return 0;
    // Every byte equals its neighbour when the whole run is one value.
    return memcmp(p, p + 1, len - 1) == 0 ? 1 : 0;
}

size_t mem_replace_byte(void *buf, size_t len, int from, int to)
{
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (p[i] == static_cast<unsigned char>(from)) {
            p[i] = static_cast<unsigned char>(to);
            n++;
        }
    }
    return n;
}

void mem_buf_init(mem_buf *b)
{
    b->data = nullptr;
    b->len = 0;
    b->capacity = 0;
}

int mem_buf_init_size(mem_buf *b, size_t n)
{
    mem_buf_init(b);
    return mem_buf_reserve(b, n);
}

int mem_buf_reserve(mem_buf *b, size_t n)
{
    if (b->capacity >= n) return 0;
    // Keeps the rounding below from wrapping to a small capacity.
    if (n > SIZE_MAX - (mem_buf_unit - 1)) return -1;
    // Rounds up to whole units: n = 5000 gives 9095 / 4096 = 2 units, 8192 bytes.
    const size_t cap = (n + mem_buf_unit - 1) / mem_buf_unit * mem_buf_unit;
    // The result stays in p until checked, so a failure leaves data and capacity as they were.
    void *p = os_realloc(b->data, cap);
    if (!p) return -1;
    b->data = static_cast<char *>(p);
    b->capacity = cap;
    return 0;
}

int mem_buf_append(mem_buf *b, const void *bytes, size_t n)
{
    if (!b->data && mem_buf_reserve(b, mem_buf_unit) != 0) return -1;
    // Bounds need to SIZE_MAX / 2, so that need * 2 below cannot overflow.
    if (n > SIZE_MAX / 2 - 1 - b->len) return -1;
    const size_t need = b->len + n + 1;
    // Asking for double keeps repeated small appends from reallocating each time. Appending 5000
    // bytes to an empty buffer needs 5001, asks for 10002 and gets 12288.
    if (need > b->capacity && mem_buf_reserve(b, need * 2) != 0) return -1;
    if (n) memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

// Writes no NUL, and n = 4096 may fill the capacity exactly, so the data is not text until a later
// append ends it.
int mem_buf_set_len(mem_buf *b, size_t n)
{
    if (mem_buf_reserve(b, n) != 0) return -1;
    b->len = n;
    return 0;
}

int mem_buf_clear(mem_buf *b)
{
    b->len = 0;
    if (b->data) b->data[0] = '\0';
    return 0;
}

int mem_buf_exit(mem_buf *b)
{
    os_free(b->data);
    mem_buf_init(b);
    return 0;
}

mem_buf *mem_buf_new()
{
    // mem_buf_reserve reads data and capacity at once, so this relies on the allocation being
    // zeroed in place of mem_buf_init.
    auto *b = static_cast<mem_buf *>(os_malloc0(sizeof(mem_buf)));
    if (!b) return nullptr;
    if (mem_buf_reserve(b, mem_buf_unit) != 0) {
        os_free(b);
        return nullptr;
    }
    return b;
}

void mem_buf_free(mem_buf *b)
{
    if (!b) return;
    mem_buf_exit(b);
    os_free(b);
}

int64_t mem_buf_write(mem_buf *b, const void *bytes, size_t n)
{
    if (mem_buf_append(b, bytes, n) != 0) return -1;
    return static_cast<int64_t>(n);
}

int mem_buf_take(mem_buf *b, char **out)
{
    // An empty buffer can still hold reserved storage; it is freed here because the caller gets
    // NULL and could not free it.
    if (b->len == 0) {
        os_free(b->data);
        *out = nullptr;
    } else {
        *out = b->data;
    }
    mem_buf_init(b);
    return 0;
}

void mem_reader_init(mem_reader *r, const void *data, size_t size)
{
    r->data = static_cast<const char *>(data);
    r->pos = 0;
    // NULL data forces size 0, so reads return 0 before touching the pointer.
    r->size = data ? size : 0;
    r->owned = 0;
}

size_t mem_reader_read(mem_reader *r, void *dst, size_t n)
{
    // Also keeps the subtraction below from wrapping if pos has passed size.
    if (r->pos >= r->size) return 0;
    const size_t left = r->size - r->pos;
    if (n > left) n = left;
    if (n) memcpy(dst, r->data + r->pos, n);
    r->pos += n;
    return n;
}

mem_reader *mem_reader_new_copy(const void *bytes, size_t n)
{
    auto *r = static_cast<mem_reader *>(os_malloc0(sizeof(mem_reader)));
    if (!r) return nullptr;
    // Asks for at least one byte, so a NULL result means failure even when n is 0.
    char *copy = static_cast<char *>(os_malloc(n ? n : 1));
    if (!copy) {
        os_free(r);
        return nullptr;
    }
    if (n) memcpy(copy, bytes, n);
    r->data = copy;
    r->size = n;
    r->owned = 1;
    return r;
}

void mem_reader_free_copy(mem_reader *r)
{
    if (!r) return;
    if (r->owned) os_free(const_cast<char *>(r->data));
    os_free(r);
}

void mem_reader_take_buf(mem_reader *r, mem_buf *b)
{
    // Reads owned, so r must already be initialised.
    if (r->owned) os_free(const_cast<char *>(r->data));
    r->data = b->data;
    r->size = b->len;
    r->pos = 0;
    r->owned = 1;
    mem_buf_init(b);
}
