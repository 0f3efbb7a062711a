// Reading a block of a source through a positional read callback, as the
// digest engine and the byte counter do.
#pragma once

#include <cstdint>

#include "roreri/comm/verr.h"
#include "roreri/tframe/read_ahead.h"

// Fills the error record with the cause of the last failed read.
typedef void (*file_src_perror_fn)(void *user, pl_err *errp);

// The default positional read: user is an os_file_ctx.
int32_t file_src_pread_default(void *user, void *buf, uint32_t len, uint64_t offset);

// Reads until len bytes are in buf or a read returns 0 (only a 0-byte read is
// the end of the data, so pipes and short-reading devices fill whole blocks
// too).  The bytes read, or -1 at the first failing read.
int64_t file_src_read_full(read_ahead_pread_fn rd, void *rd_user, void *buf, uint32_t len, uint64_t offset);

// Fills errp after a failed read: from errno for the default read, else from
// vperror(user) (a missing vperror is a hard assertion).
void file_src_error(read_ahead_pread_fn pread, file_src_perror_fn vperror, void *user, pl_err *errp);
