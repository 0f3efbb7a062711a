// The "stderr" table.
#include "roreri/os/posix/os_file_stderr.h"

#include <unistd.h>

#include "roreri/os/pl_assert.h"
#include "roreri/os/posix/os_file_vdev.h"

// Ties the stderr device to a process descriptor through a handle one above it: init hands out the
// handle, and write and sync subtract 1 to reach the descriptor. The shift leaves handle 0 free to
// mean no file, which the checks rely on.
uintptr_t os_stderr_file_init(const char *path, uint32_t oflag) {
    (void)path;
    (void)oflag;
    return 3;
}

int os_stderr_file_exit(uintptr_t file) {
    (void)file;
    return 1;
}

int64_t os_stderr_file_writ(uintptr_t file, const void *data, uint32_t len) {
    PAL_CHK_ASSERT(file, -1);
    // Passes on what write returns: a short count, or -1 with errno set, reaches the caller
    // without a retry.
    return write((int)file - 1, data, len);
}

int64_t os_stderr_file_pwrit(uintptr_t file, const void *data, uint32_t len, int64_t offset) {
    (void)offset;
    PAL_CHK_ASSERT(file, -1);
    // pwrite would fail with ESPIPE on a pipe, so this is a plain write.
    return write((int)file - 1, data, len);
}

int os_stderr_file_sync(uintptr_t file) {
    PAL_CHK_ASSERT(file, 0);
    // Turns fsync's 0 for success into the table's 1.
    return fsync((int)file - 1) == 0 ? 1 : 0;
}

os_file_ops os_stderr_file_ops = {
    .name = "stderr", .init = os_stderr_file_init, .init_access = nullptr, .init_mode = nullptr,
    .init_zz = nullptr, .exit = os_stderr_file_exit, .read = nullptr, .writ = os_stderr_file_writ,
    .pread = nullptr, .pwrit = os_stderr_file_pwrit, .readv = nullptr, .writv = nullptr,
    .preadv = nullptr, .pwritv = nullptr, .sync = os_stderr_file_sync, .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek, .offset = os_comm_file_offset, .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};
