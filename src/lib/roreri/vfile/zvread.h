// Reading of buffered streams: bytes, items, lines, push-back, growing lines
// and the byte-order-mark check made at open.
//
// A binary zvread reads straight into the caller's memory and then tops up
// the stream buffer in the same call; on a pipe or a terminal that top-up
// can wait for more input, so only regular files and memory use binary
// reads here.  Text streams drop every "\r" in zvread and zvgetc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/vfile/zvfile_comm.h"

uint32_t zvread(void *buf, uint32_t size, uint32_t count, zvfile_ctx *f);
int zvgetc(zvfile_ctx *f);
// One line (at most n - 1 bytes and a NUL) with its final "\r\n" or lone
// "\r" normalised; buf, or NULL (n 0, error, or end of file with nothing read).
char *zvgets(char *buf, uint32_t n, zvfile_ctx *f);
// zvgets for UTF-8 streams; other code pages cannot be converted here: NULL.
char *zvgets_to_utf8(char *buf, uint32_t n, zvfile_ctx *f);
int zvungetc(int c, zvfile_ctx *f);
// A line into *line (grown as needed, "\n" kept, NUL-terminated): the count
// of bytes stored, or -1 when nothing was read (then *line and *cap are
// unchanged).  When the buffer cannot grow the byte is pushed back and the
// part read so far is returned.
int64_t zvgetline(char **line, size_t *cap, zvfile_ctx *f);
char *zv_gets(char *buf, uint32_t n);
int zv_getchar();
// Starts after a UTF-8 byte-order mark (code page 65001) or at the first byte.
void zvfile_skip_bom(zvfile_ctx *f);
