// The replaceable allocator, its zero-filling, aligned, duplicating and
// printf-allocating forms, the safe forms that end the process instead of
// returning NULL, and the monotonic clocks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef void (*pl_free_fn)(void *ptr);
typedef void *(*pl_realloc_fn)(void *ptr, size_t size);
typedef void *(*pl_malloc_fn)(size_t size);

// The three functions every allocation of the program goes through.
struct pl_alloc_fns {
    pl_free_fn free;
    pl_realloc_fn realloc;
    pl_malloc_fn malloc;
};
// Process-wide table; starts with the C library's functions, which log a
// failure ("size=%u malloc failed", "ptr=%p size=%u realloc failed") and
// give NULL.
extern pl_alloc_fns pl_alloc_table;

// Replaces the table; each function must be non-NULL (hard assertion).
// Meant to run before any other thread exists.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f);

void *os_malloc(size_t size);
void os_free(void *ptr);
void *os_realloc(void *ptr, size_t size);
void *os_malloc0(size_t size);
void *os_zalloc(size_t size);  // same as os_malloc0
// count * size zero-filled; NULL when the product overflows.
void *os_calloc(size_t count, size_t size);
// os_realloc with a warning; fills nothing with zeros.
void *os_realloc0(void *ptr, size_t size);

// Block aligned to align (a power of two); free only with os_free_align.
void *os_malloc_align(size_t size, size_t align);
void *os_malloc_align0(size_t size, size_t align);
void os_free_align(void *ptr);
// A large buffer that is used whole: aligned to 2 MiB and, where the system
// offers transparent huge pages on request, backed by them (one page fault
// per 2 MiB instead of one per 4 KiB).  Free only with os_free_align.
void *os_malloc_huge(size_t size);
// While set on the calling thread, a failed allocation is not reported by
// the allocator (no error line, no stack line): for a caller that names
// the failure in its own words, such as a block buffer of a size the user
// chose.  Gives the previous setting, to be put back.
bool os_alloc_quiet(bool quiet);
// Maps the pages of [p, p+len) in one call, ahead of their first use: a
// buffer that will be written whole then costs one call instead of a page
// fault per page.  Only a hint: where the system refuses, the pages come in
// on first touch as before.
void os_mem_prefault(void *p, size_t len);

void *os_memdup(const void *src, size_t n);
char *os_strdup(const char *text);  // NULL for NULL
char *os_strdup_empty();            // a fresh empty text
size_t os_strnlen(const char *text, size_t n);
char *os_strndup(const char *text, size_t n);

// The C library's vsnprintf.
int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
// Allocating printf: *out = the text in a block from alloc(n), or from
// alloc_ctx(ctx, n) when ctx is not NULL; result the length or -1.
int os_vasprintf_imp(char **out, const char *fmt, va_list ap, void *(*alloc)(size_t),
                     void *(*alloc_ctx)(void *, size_t), void *ctx);
int os_vasprintf(char **out, const char *fmt, va_list ap);
[[gnu::format(printf, 2, 3)]] int os_asprintf(char **out, const char *fmt, ...);

// Safe forms: a failure is a crit line and ends the process with status 1.
void *safe_malloc(size_t size);  // zero-filled
void *safe_calloc(size_t count, size_t size);
void *safe_realloc(void *ptr, size_t size);
char *safe_strdup(const char *text);
int safe_vasprintf(char **out, const char *fmt, va_list ap);
[[gnu::format(printf, 2, 3)]] int safe_asprintf(char **out, const char *fmt, ...);

// A zero-filled heap record for the life of a scope: the large text buffers
// of paths, URLs and error texts, which would eat the small stacks of the
// worker threads where opens nest.  p is NULL when the allocation failed
// (and that failure was logged).  must: a function with no way to report
// the failure takes the safe form, which ends the process instead.
template <typename T>
struct os_heap_rec {
    T *p;
    explicit os_heap_rec(bool must = false)
        : p(static_cast<T *>(must ? safe_malloc(sizeof(T)) : os_malloc0(sizeof(T))))
    {
    }
    ~os_heap_rec() { os_free(p); }
    os_heap_rec(const os_heap_rec &) = delete;
    os_heap_rec &operator=(const os_heap_rec &) = delete;
    T *operator->() const { return p; }
};

// Monotonic clocks (unaffected by changes of the wall clock).
uint64_t os_mono_ns();
uint64_t os_mono_us();
uint64_t os_mono_ms();
// System uptime in whole seconds times 1000; 0 when it cannot be read.
uint64_t os_uptime_ms();
