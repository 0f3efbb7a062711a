// The null, zero and random devices and the shared slots.
#include "roreri/os/posix/os_file_vdev.h"

#include <cstring>

#include "roreri/os/pl_assert.h"

// Implements devices that have no descriptor behind them: null swallows writes and is empty to
// reads, zero fills reads with zero bytes. There is no state, so init gives every open the same
// nonzero handle, and the other procedures only check that it is not 0. The os_comm procedures
// fill the slots where a stream has nothing to do or to tell, and the tables at the end tie it all
// together.
uintptr_t os_vdev_file_init(const char *path, uint32_t oflag) {
    (void)path;
    (void)oflag;
    return 1;
}

int os_vdev_file_exit(uintptr_t file) {
    (void)file;
    return 1;
}

int64_t os_null_file_writ(uintptr_t file, const void *data, uint32_t len) {
    // A null buffer is refused although its bytes are never looked at.
    PAL_CHK_ASSERT(file && data, -1);
    // The full length counts as written, so a caller that loops until all is out ends after one
    // pass.
    return len;
}

int64_t os_null_file_pwrit(uintptr_t file, const void *data, uint32_t len, int64_t offset) {
    (void)offset;
    PAL_CHK_ASSERT(file && data, -1);
    return len;
}

// Reading the null device finds its end at once.
int64_t os_null_file_read(uintptr_t file, void *data, uint32_t len) {
    (void)len;
    PAL_CHK_ASSERT(file && data, -1);
    return 0;
}

int64_t os_null_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset) {
    (void)offset;
    // The device is empty at every offset, so the plain read gives the right answer.
    return os_null_file_read(file, data, len);
}

int64_t os_zero_file_read(uintptr_t file, void *data, uint32_t len) {
    PAL_CHK_ASSERT(file && data, -1);
    memset(data, 0, len);
    // The count is always the full len: this device has no end, and a reader must stop by itself.
    return len;
}

int64_t os_zero_file_pread(uintptr_t file, void *data, uint32_t len, int64_t offset) {
    (void)offset;
    PAL_CHK_ASSERT(file && data, -1);
    memset(data, 0, len);
    return len;
}

int os_comm_file_sync(uintptr_t file) {
    PAL_CHK_ASSERT(file, 0);
    return 1;
}

// No length is refused, not even a negative one.
int os_comm_file_truncate(uintptr_t file, int64_t length) {
    (void)length;
    PAL_CHK_ASSERT(file, 0);
    return 1;
}

int64_t os_comm_file_seek(uintptr_t file, int64_t offset, int whence) {
    (void)offset;
    (void)whence;
    PAL_CHK_ASSERT(file, -1);
    // Position 0 is reported whatever was asked, so seeking to the end to learn the size gives 0
    // too.
    return 0;
}

int64_t os_comm_file_offset(uintptr_t file) {
    PAL_CHK_ASSERT(file, -1);
    return 0;
}

int64_t os_comm_file_size(uintptr_t file) {
    PAL_CHK_ASSERT(file, 0);
    return 0;
}

int os_comm_file_ioctl(uintptr_t file, int cmd, void *arg, uint32_t arg_size) {
    (void)arg_size;
    PAL_CHK_ASSERT(file, 0);
    // arg_size is not checked: arg must point to a whole os_file_info here, and to a uint32_t for
    // the error class below.
    if (cmd == OS_FILE_GET_INFO && arg) {
        os_file_info *info = (os_file_info *)arg;
        info->type = OS_FILE_TYPE_STREAM;
        // Size and offset agree with what os_comm_file_size and os_comm_file_offset return.
        info->size = 0;
        info->offset = 0;
        info->sector_size = 512;
        return 1;
    }
    if (cmd == OS_FILE_GET_ERR_CLASS && arg) {
        *(uint32_t *)arg = 0;
        return 1;
    }
    // An unknown command and a null arg both end here as not handled.
    return 0;
}

const os_file_ops os_null_file_ops = {
    .name = "null", .init = os_vdev_file_init, .init_access = nullptr, .init_mode = nullptr,
    .init_zz = nullptr, .exit = os_vdev_file_exit, .read = os_null_file_read, .writ = os_null_file_writ,
    .pread = os_null_file_pread, .pwrit = os_null_file_pwrit, .readv = nullptr, .writv = nullptr,
    .preadv = nullptr, .pwritv = nullptr, .sync = os_comm_file_sync, .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek, .offset = os_comm_file_offset, .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// Unlike the null table, this one leaves the write, sync and truncate slots null.
const os_file_ops os_zero_file_ops = {
    .name = "zero", .init = os_vdev_file_init, .init_access = nullptr, .init_mode = nullptr,
    .init_zz = nullptr, .exit = os_vdev_file_exit, .read = os_zero_file_read, .writ = nullptr,
    .pread = os_zero_file_pread, .pwrit = nullptr, .readv = nullptr, .writv = nullptr,
    .preadv = nullptr, .pwritv = nullptr, .sync = nullptr, .truncate = nullptr,
    .seek = os_comm_file_seek, .offset = os_comm_file_offset, .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};
