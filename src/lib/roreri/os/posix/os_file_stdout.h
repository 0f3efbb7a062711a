// The "stdout" table: descriptor 1 (handle 2).  The table is writable because
// redirection replaces its write procedure.
#pragma once

#include <cstdint>

#include "roreri/os/os_file2.h"

extern os_file_ops os_stdout_file_ops;

uintptr_t os_stdout_file_init(const char *path, uint32_t oflag);  // 2
int os_stdout_file_exit(uintptr_t file);                          // 1, closes nothing
int64_t os_stdout_file_writ(uintptr_t file, const void *data, uint32_t len);
// Writes at the current position: the offset is ignored.
int64_t os_stdout_file_pwrit(uintptr_t file, const void *data, uint32_t len, int64_t offset);
int os_stdout_file_sync(uintptr_t file);  // fsync: 1, or 0 (a terminal or pipe fails)
