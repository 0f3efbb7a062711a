// Bounded concatenation: pieces written one after another into (buf, size).
// Each returns the bytes written.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Texts of a NULL-terminated argument list, each with its NUL.  A piece that
// does not fit is a checking assertion and -1.
[[gnu::sentinel]] int64_t mem_cat_strs(void *buf, size_t size, ...);
// The same, but the piece that does not fit is cut to the space left, its
// last written byte becomes NUL, and the call stops.
[[gnu::sentinel]] int64_t mem_cat_strs_trunc(void *buf, size_t size, ...);
// count pieces of raw bytes.  A piece that does not fit is a checking
// assertion and -1.
int64_t mem_cat_iov(void *buf, size_t size, const struct iovec *iov, int count);
// The same, cutting the piece that does not fit; a piece that ends exactly
// at the end of the buffer has its last byte turned into NUL.
int64_t mem_cat_iov_trunc(void *buf, size_t size, const struct iovec *iov, int count);
