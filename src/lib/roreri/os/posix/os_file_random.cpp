// The random device: pseudo-random data from the fast generator, not for keys.
#include "roreri/memory/mem_tool.h"
#include "roreri/os/pl_assert.h"
#include "roreri/os/posix/os_file_vdev.h"

// Fills the caller's whole buffer from memory_random on each read, so a successful read is never
// short and the device has no end. Both read forms are reached through the table at the bottom,
// whose write, sync and truncate slots stay null.
int64_t os_random_file_read(uintptr_t file, void *buf, uint32_t len) {
    PAL_CHK_ASSERT(file && buf, -1);
    if (len == 0) return 0;
    memory_random(buf, len);
    return len;
}

int64_t os_random_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset) {
    (void)offset;
    PAL_CHK_ASSERT(file && data, -1);
    // The check comes first, so a length of 0 does not excuse a null buffer.
    if (len == 0) return 0;
    // Reading the same offset again calls the generator again; nothing is kept from the earlier
    // read.
    memory_random(data, len);
    return len;
}

const os_file_ops os_random_file_ops = {
    .name = "random", .init = os_vdev_file_init, .init_access = nullptr, .init_mode = nullptr,
    .init_zz = nullptr, .exit = os_vdev_file_exit, .read = os_random_file_read, .writ = nullptr,
    .pread = os_random_file_pread, .pwrit = nullptr, .readv = nullptr, .writv = nullptr,
    .preadv = nullptr, .pwritv = nullptr, .sync = nullptr, .truncate = nullptr,
    .seek = os_comm_file_seek, .offset = os_comm_file_offset, .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};
