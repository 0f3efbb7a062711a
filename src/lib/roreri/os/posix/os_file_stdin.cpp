// The "stdin" table.
#include "roreri/os/posix/os_file_stdin.h"

#include <unistd.h>

#include "roreri/os/pl_assert.h"
#include "roreri/os/posix/os_file_vdev.h"

// Ties the stdin device to a process descriptor through a handle one above it, so that handle 0
// can mean no file. Both read forms subtract 1 and consume the same stream.
uintptr_t os_stdin_file_init(const char *path, uint32_t oflag) {
    (void)path;
    (void)oflag;
    return 1;
}

int os_stdin_file_exit(uintptr_t file) {
    (void)file;
    return 1;
}

int64_t os_stdin_file_read(uintptr_t file, void *data, uint32_t len) {
    PAL_CHK_ASSERT(file, -1);
    // A result of 0 is the end of the input; a terminal or pipe may give fewer than len bytes
    // before that.
    return read((int)file - 1, data, len);
}

int64_t os_stdin_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset) {
    (void)offset;
    PAL_CHK_ASSERT(file, -1);
    // pread would fail on a pipe and would not move the position on a file.
    return read((int)file - 1, data, len);
}

os_file_ops os_stdin_file_ops = {
    .name = "stdin", .init = os_stdin_file_init, .init_access = nullptr, .init_mode = nullptr,
    .init_zz = nullptr, .exit = os_stdin_file_exit, .read = os_stdin_file_read, .writ = nullptr,
    .pread = os_stdin_file_pread, .pwrit = nullptr, .readv = nullptr, .writv = nullptr,
    .preadv = nullptr, .pwritv = nullptr, .sync = os_comm_file_sync, .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek, .offset = os_comm_file_offset, .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};
