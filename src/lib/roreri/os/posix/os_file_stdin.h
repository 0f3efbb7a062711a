// The "stdin" table: descriptor 0 (handle 1).  The table is writable because
// redirection replaces its read procedure.
#pragma once

#include <cstdint>

#include "roreri/os/os_file2.h"

extern os_file_ops os_stdin_file_ops;

uintptr_t os_stdin_file_init(const char *path, uint32_t oflag);  // 1
int os_stdin_file_exit(uintptr_t file);                          // 1, closes nothing
int64_t os_stdin_file_read(uintptr_t file, void *data, uint32_t len);
// Reads on from where the last read stopped: the offset is ignored.
int64_t os_stdin_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset);
