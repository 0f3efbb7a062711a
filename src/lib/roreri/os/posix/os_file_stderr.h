// The "stderr" table: descriptor 2 (handle 3).  The table is writable because
// redirection replaces its write procedure.
#pragma once

#include <cstdint>

#include "roreri/os/os_file2.h"

extern os_file_ops os_stderr_file_ops;

uintptr_t os_stderr_file_init(const char *path, uint32_t oflag);  // 3
int os_stderr_file_exit(uintptr_t file);                          // 1, closes nothing
int64_t os_stderr_file_writ(uintptr_t file, const void *data, uint32_t len);
// Writes at the current position: the offset is ignored.
int64_t os_stderr_file_pwrit(uintptr_t file, const void *data, uint32_t len, int64_t offset);
int os_stderr_file_sync(uintptr_t file);  // fsync: 1, or 0 (a terminal or pipe fails)
