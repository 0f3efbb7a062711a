// Memory tools: the memory start step, random fills, byte-order access, byte
// tests, a growable byte buffer and a bounded reader.  The pointer vector,
// the slot table and the base-2 logarithms come with this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/basic/pl_bits.h"
#include "roreri/basic/ptr_slots.h"
#include "roreri/basic/ptr_vector_mt.h"

// Set once by mem_init at platform start.
extern int pl_page_size;      // bytes per memory page
extern int pl_page_shift;     // pl_log2(pl_page_size)
extern uint64_t pl_mem_total; // physical memory in bytes

// Records the page size the system reports and the physical memory size;
// 0.
int mem_init();
// Records a reported page size: 0 or less becomes 4096 with a warning.
void mem_set_page_size(long reported);

// Fills len bytes with 32-bit values in host byte order, from the fast
// generator (gen 0) or the C library's (gen 1); the last len % 4 bytes are
// the first bytes of one more value.  len, or -1 for a NULL buffer.
// Not for keys or challenges.
int64_t memory_random_imp(int gen, void *buf, size_t len);
int64_t memory_random(void *buf, size_t len);
// len bytes from the system's secure random source (for challenges); len,
// or -1.
int64_t memory_random_srand(void *buf, size_t len);

// Values at buf + off, bytes reversed when swap is non-zero (get) or when
// swap is 1 (set; any other value stores unchanged).
uint16_t mem_get_u16(int swap, const void *buf, size_t off);
uint32_t mem_get_u32(int swap, const void *buf, size_t off);
uint64_t mem_get_u64(int swap, const void *buf, size_t off);
void mem_set_u16(int swap, void *buf, size_t off, uint16_t value);
void mem_set_u32(int swap, void *buf, size_t off, uint32_t value);
void mem_set_u64(int swap, void *buf, size_t off, uint64_t value);

// 1 when each of the len bytes equals value, else 0 (1 for len 0).
int mem_is_fill(const void *buf, int value, size_t len);
// Replaces every byte equal to from by to; the number replaced.
size_t mem_replace_byte(void *buf, size_t len, int from, int to);

// Growable byte buffer: capacity is a multiple of 4096 once allocated, and
// after an append a NUL follows the data, so data can be read as text.
struct mem_buf {
    char *data;
    size_t len;
    size_t capacity;
};

void mem_buf_init(mem_buf *b);
// init, then reserve n; 0, or -1.
int mem_buf_init_size(mem_buf *b, size_t n);
// Grows to n rounded up to 4096 when capacity < n; 0, or -1 (unchanged).
int mem_buf_reserve(mem_buf *b, size_t n);
// Appends n bytes and a NUL; 0, or -1 (unchanged).
int mem_buf_append(mem_buf *b, const void *bytes, size_t n);
// Reserves n and sets len to n (the bytes are the caller's to fill); 0, -1.
int mem_buf_set_len(mem_buf *b, size_t n);
int mem_buf_clear(mem_buf *b);
// Frees the data; all fields 0.
int mem_buf_exit(mem_buf *b);
// An allocated buffer with 4096 bytes reserved, or NULL / exit and free.
mem_buf *mem_buf_new();
void mem_buf_free(mem_buf *b);
// Append; n, or -1.
int64_t mem_buf_write(mem_buf *b, const void *bytes, size_t n);
// Hands the data to the caller (NULL, with the storage freed, when len is
// 0) and leaves the buffer empty; 0.  Free the data with os_free.
int mem_buf_take(mem_buf *b, char **out);

// Bounded reader over bytes it owns (made by new_copy or take_buf) or over
// borrowed bytes (mem_reader_init), which it never frees.
struct mem_reader {
    const char *data;
    size_t pos;
    size_t size;
    int owned;
};

// A reader over borrowed bytes.
void mem_reader_init(mem_reader *r, const void *data, size_t size);
// Copies min(n, size - pos) bytes to dst and advances; the count.
size_t mem_reader_read(mem_reader *r, void *dst, size_t n);
// A reader over its own copy of n bytes, or NULL / frees the reader and
// the data it owns.
mem_reader *mem_reader_new_copy(const void *bytes, size_t n);
void mem_reader_free_copy(mem_reader *r);
// The reader frees data it owns and takes over the buffer's storage (size
// = its len, pos 0); the buffer is left empty.
void mem_reader_take_buf(mem_reader *r, mem_buf *b);
