// The descriptor table.
#include "roreri/os/os_file5.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "roreri/basic/ptr_slots.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file_flag.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/posix/os_file_stderr.h"
#include "roreri/os/posix/os_file_stdin.h"
#include "roreri/os/posix/os_file_stdout.h"
#include "roreri/vfile/zvfile.h"

namespace {

// Maps small integer descriptors to file objects: a descriptor is the index of a slot in one
// table, and the read, write and seek calls look the object up and turn a negative result into -1.
// pl_fd_init must come first; until then the calls on descriptors fail. An object sits in one slot
// at a time, and pl_dup2 moves it rather than sharing it. The three standard objects are also
// remembered outside the table, so losing their slot does not close them before pl_fd_exit. The
// calls on paths do not touch the table.
ptr_slots g_fds;
// Set once ptr_slots_init has succeeded and cleared after ptr_slots_exit, so lookups go only to a
// usable table.
bool g_fds_on;
// The standard objects opened at start and the handles they were opened with.
os_file_ctx *g_std[3];
// Kept because os_file_set_std_fd_proc overwrites the handle inside the object;
// os_file_reset_std_fd_proc puts these back.
uintptr_t g_std_handle[3];

os_file_ctx *get(int fd) {
    if (!g_fds_on || fd < 0) return nullptr;
    return (os_file_ctx *)ptr_slots_get(&g_fds, fd);
}

// A standard object stays open until platform end, whichever slot it moved to.
bool is_std_object(const void *obj) { return obj && (obj == g_std[0] || obj == g_std[1] || obj == g_std[2]); }

bool is_std_table(const os_file_ops *ops) {
    return ops == &os_stdin_file_ops || ops == &os_stdout_file_ops || ops == &os_stderr_file_ops;
}

}  // namespace

int pl_fd_init() {
    if (g_fds_on) return 0;
    g_fds.use_lock = 1;
    if (ptr_slots_init(&g_fds) != 0) return -1;
    g_fds_on = true;
    static const char *const paths[3] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    static const uint32_t flags[3] = {OS_FILE_RDONLY, OS_FILE_WRONLY, OS_FILE_WRONLY};
    for (int i = 0; i < 3; ++i) {
        g_std[i] = os_file_open(paths[i], flags[i]);
        g_std_handle[i] = os_file_get_handle(g_std[i]);
    }
    for (int i = 0; i < 3; ++i) {
        int idx = -1;
        // idx is not looked at: the streams get 0, 1 and 2 by being added first and in this order.
        if (g_std[i]) ptr_slots_add_idx(&g_fds, g_std[i], &idx);
    }
    return 0;
}

int pl_fd_exit() {
    if (!g_fds_on) return 0;
    for (int i = 0; i < g_fds.used; ++i) {
        void *obj = nullptr;
        if (ptr_slots_del_get(&g_fds, i, &obj) != 0 || !obj) continue;
        // Forgotten as a standard object first, so that it is closed once.
        for (auto &s : g_std)
            if (s == obj) s = nullptr;
        os_file_close((os_file_ctx *)obj);
    }
    for (int i = 0; i < 3; ++i) {
        // What is left here are standard objects that lost their slot through pl_close or pl_dup2.
        if (g_std[i]) os_file_close(g_std[i]);
        g_std[i] = nullptr;
        g_std_handle[i] = 0;
    }
    ptr_slots_exit(&g_fds);
    g_fds_on = false;
    return 0;
}

os_file_ctx *pl_fd_get(int fd) { return get(fd); }

int pl_open(const char *path, uint32_t pl_flags, int mode) {
    if (!g_fds_on) return -1;
    os_file_ctx *f = os_file_open_mode(path, pl_flags, mode);
    if (!f) return -1;
    int idx = -1;
    if (ptr_slots_add_idx(&g_fds, f, &idx) != 0) {
        os_file_close(f);
        return -1;
    }
    // After pl_close(1) a new file may land in slot 1, and zvfile_set_std is then given the new
    // object.
    if (idx >= 0 && idx <= 2) zvfile_set_std(idx, f);
    return idx;
}

int pl_close(int fd) {
    if (!g_fds_on || fd < 0 || fd >= g_fds.used) return -1;
    void *obj = nullptr;
    if (ptr_slots_del_get(&g_fds, fd, &obj) != 0) return -1;
    if (!obj) return 0;
    if (is_std_object(obj)) return 0;
    return os_file_close((os_file_ctx *)obj) == 1 ? 0 : -1;
}

int64_t pl_read(int fd, void *buf, uint32_t len) {
    os_file_ctx *f = get(fd);
    if (!f) return -1;
    int64_t n = os_file_read(f, buf, len);
    return n < 0 ? -1 : n;
}

int64_t pl_write(int fd, const void *buf, uint32_t len) {
    os_file_ctx *f = get(fd);
    if (!f) return -1;
    int64_t n = os_file_write(f, buf, len);
    return n < 0 ? -1 : n;
}

int64_t pl_pread(int fd, void *buf, uint32_t len, int64_t offset) {
    os_file_ctx *f = get(fd);
    if (!f) return -1;
    int64_t n = os_file_pread(f, buf, len, offset);
    return n < 0 ? -1 : n;
}

int64_t pl_pwrite(int fd, const void *buf, uint32_t len, int64_t offset) {
    os_file_ctx *f = get(fd);
    if (!f) return -1;
    int64_t n = os_file_pwrit(f, buf, len, offset);
    return n < 0 ? -1 : n;
}

int64_t pl_lseek(int fd, int64_t offset, int whence) {
    os_file_ctx *f = get(fd);
    if (!f) return -1;
    int64_t n = os_file_seek(f, offset, whence);
    return n < 0 ? -1 : n;
}

int pl_dup2(int old_fd, int new_fd) {
    os_file_ctx *from = get(old_fd);
    os_file_ctx *prev = get(new_fd);
    if (!from || !prev) return -1;
    // Must come before the move: with equal numbers the steps below would empty the slot and could
    // close the very object just stored.
    if (old_fd == new_fd) return new_fd;
    if (ptr_slots_set(&g_fds, new_fd, from) != 0) return -1;
    if (new_fd <= 2) zvfile_set_std(new_fd, from);
    // Empties the old slot without closing the object. After pl_dup2(5, 1), slot 1 holds the file,
    // 5 is free, and the object formerly in 1 is closed unless it is a standard one.
    ptr_slots_del(&g_fds, old_fd);
    if (!is_std_object(prev)) os_file_close(prev);
    return new_fd;
}

int pl_access(const char *path, int mode) { return access(path, mode); }
int pl_mkdir(const char *path, uint32_t mode) { return os_mkdir(path, mode); }
int pl_unlink(const char *path) { return unlink(path); }
int pl_remove(const char *path) { return os_remove(path); }
int pl_rmdir(const char *path) { return os_rmdir(path); }
int pl_rename(const char *old_path, const char *new_path) { return rename(old_path, new_path); }
int pl_link(const char *target, const char *name) { return link(target, name); }
int pl_symlink(const char *target, const char *name) { return symlink(target, name); }

int pl_stat(const char *path, os_stat_info *info) {
    (void)path;
    (void)info;
    PAL_ERR("no imp!");
    return -1;
}

int pl_lstat(const char *path, os_stat_info *info) {
    (void)path;
    (void)info;
    PAL_ERR("no imp!");
    return -1;
}

int os_file_set_std_fd_proc(os_file_ctx *file, uintptr_t handle, os_file_read_fn read_proc,
                            os_file_writ_fn write_proc) {
    if (!file || !is_std_table(file->ops)) {
        PAL_ERR("error: only support stdin|stdout|stderr");
        return 0;
    }
    file->handle = handle;
    // The tables are reached through a const pointer but written to, so they must not be defined
    // as const objects. The handle set above belongs to this one object.
    os_file_ops *ops = const_cast<os_file_ops *>(file->ops);
    if (read_proc) ops->read = read_proc;
    if (write_proc) ops->writ = write_proc;
    return 1;
}

int os_file_reset_std_fd_proc() {
    // A null procedure leaves the table's entry as it is. Going through g_std reaches the original
    // objects even when their descriptors were moved or closed.
    os_file_set_std_fd_proc(g_std[0], g_std_handle[0], os_stdin_file_read, nullptr);
    os_file_set_std_fd_proc(g_std[1], g_std_handle[1], nullptr, os_stdout_file_writ);
    return os_file_set_std_fd_proc(g_std[2], g_std_handle[2], nullptr, os_stderr_file_writ);
}
