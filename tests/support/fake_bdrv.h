// A fake block driver for tests of the block layer and its users: a local
// file behind "fake://<absolute path>?<switches>", and a second descriptor
// "fakero://" without a write slot.  Register both with fake_bdrv_register()
// (it runs bd_init first).  Switches (query keys of the path):
//   short_write=N   each write writes at most N bytes
//   short_read=N    each read returns at most N bytes
//   slow_write=MS   each write first waits MS milliseconds, which signals
//                   do not shorten (a device busy with the request);
//                   fake_bdrv_slow_writes() counts the waits begun
//   fail_read=1     reads fail (-1, err -5 "fake read failed")
//   fail_write=1    writes fail (-1, err -5 "fake write failed")
//   fail_raw=1      BLOCK_GET_RAW_INFO fails (-1, err -5 "fake raw info failed")
//   open_fail=1     the open fails (err -5 "fake open failed")
//   sector=N        the sector size the driver sets when the layer has none
//   keep_pos=1      the driver keeps its own position (sequential I/O at -1)
//   raw=N           raw device type of BLOCK_GET_RAW_INFO (default 2)
//   info=TEXT       its text (default "fake model")
// The file is opened read-write when the open flags ask for writing, with
// O_CREAT for flag 0x8 and O_TRUNC for 0x20.  fake_bdrv_stats() counts what
// the driver saw.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "libblock/block/block.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"

#define FAKE_BDRV_TYPE 90u
#define FAKE_BDRV_RO_TYPE 91u

struct fake_bdrv_stats_t {
    int opens;
    int closes;
    uint32_t last_oflag;          // flags the last open received
    char last_path[8192];         // resolved path the last open received
    uint64_t last_read_off;       // absolute offsets as the driver got them
    uint64_t last_write_off;
    uint64_t last_truncate;
    uint64_t last_set_offset;
    int writes;
    int reads;
    int syncs;
    int finishes;
    std::vector<int32_t> *ioctls;  // every command the driver slot received
};

// The record is written only by the calls that count (a copy's reads and
// writes may come from two threads, each with its own fields).
inline fake_bdrv_stats_t &fake_bdrv_stats()
{
    static std::vector<int32_t> cmds;
    static fake_bdrv_stats_t s = [] {
        fake_bdrv_stats_t t = {};
        t.ioctls = &cmds;
        return t;
    }();
    return s;
}

// Slow writes begun in this process (read from any thread).
inline std::atomic<int> &fake_bdrv_slow_writes()
{
    static std::atomic<int> n{0};
    return n;
}

inline void fake_bdrv_stats_reset()
{
    fake_bdrv_stats_t &s = fake_bdrv_stats();
    std::vector<int32_t> *v = s.ioctls;
    v->clear();
    s = {};
    s.ioctls = v;
}

struct fake_bdrv_handle {
    int fd;
    uint32_t short_write;
    uint32_t short_read;
    uint32_t slow_write_ms;
    int fail_read;
    int fail_write;
    int fail_raw;
    uint32_t raw;
    char info[128];
};

inline int fake_bdrv_probe(const char *path, uint32_t, void *)
{
    return strncmp(path, "fake://", 7) == 0 ? 0 : -1;
}

inline int fake_bdrv_ro_probe(const char *path, uint32_t, void *)
{
    return strncmp(path, "fakero://", 9) == 0 ? 0 : -1;
}

inline void *fake_bdrv_open(const char *path, bd_open_args *args)
{
    fake_bdrv_stats_t &st = fake_bdrv_stats();
    st.opens++;
    st.last_oflag = args->oflag;
    str_safecopy(st.last_path, sizeof(st.last_path), path);
    bd_dev *dev = args->dev;
    if (url_get_query_int(path, "open_fail", 0)) {
        ERRP_SET(&dev->err, -5, "fake open failed");
        return nullptr;
    }
    char file[8192];
    if (url_get_path(path, file, sizeof(file)) != 0) {
        ERRP_SET(&dev->err, -2, "Invalid parameter.");
        return nullptr;
    }
    int fl = O_CLOEXEC | ((args->oflag & (BD_O_WRONLY | BD_O_RDWR)) ? O_RDWR : O_RDONLY);
    if (args->oflag & BD_O_CREATE) fl |= O_CREAT;
    if (args->oflag & BD_O_TRUNC) fl |= O_TRUNC;
    int fd = ::open(file, fl, 0644);
    if (fd < 0) {
        ERRP_SET(&dev->err, -102, "fake open [%s]: %s", file, strerror(errno));
        return nullptr;
    }
    struct stat sb = {};
    fstat(fd, &sb);
    auto *h = static_cast<fake_bdrv_handle *>(os_malloc0(sizeof(fake_bdrv_handle)));
    h->fd = fd;
    h->short_write = static_cast<uint32_t>(url_get_query_int(path, "short_write", 0));
    h->short_read = static_cast<uint32_t>(url_get_query_int(path, "short_read", 0));
    h->slow_write_ms = static_cast<uint32_t>(url_get_query_int(path, "slow_write", 0));
    h->fail_read = url_get_query_int(path, "fail_read", 0);
    h->fail_write = url_get_query_int(path, "fail_write", 0);
    h->fail_raw = url_get_query_int(path, "fail_raw", 0);
    h->raw = static_cast<uint32_t>(url_get_query_int(path, "raw", 2));
    url_get_query(path, "info", "fake model", h->info, sizeof(h->info));
    dev->fsize = static_cast<uint64_t>(sb.st_size);
    if (dev->sector_size == 0) dev->sector_size = url_get_query_int(path, "sector", 512);
    dev->keep_pos = url_get_query_int(path, "keep_pos", 0) ? 1 : 0;
    return h;
}

inline int fake_bdrv_close(void *handle)
{
    auto *h = static_cast<fake_bdrv_handle *>(handle);
    fake_bdrv_stats().closes++;
    ::close(h->fd);
    os_free(h);
    return 0;
}

inline int32_t fake_bdrv_read(bd_dev *dev, void *handle, uint64_t off, void *buf, uint32_t len)
{
    auto *h = static_cast<fake_bdrv_handle *>(handle);
    fake_bdrv_stats().reads++;
    fake_bdrv_stats().last_read_off = off;
    if (h->fail_read) {
        ERRP_SET(&dev->err, -5, "fake read failed");
        return -1;
    }
    if (h->short_read && len > h->short_read) len = h->short_read;
    ssize_t n = off == BD_OFF_CUR ? ::read(h->fd, buf, len) : ::pread(h->fd, buf, len, static_cast<off_t>(off));
    if (n < 0) {
        ERRP_SET(&dev->err, -5, "fake read: %s", strerror(errno));
        return -1;
    }
    return static_cast<int32_t>(n);
}

inline int32_t fake_bdrv_write(bd_dev *dev, void *handle, uint64_t off, const void *buf, uint32_t len)
{
    auto *h = static_cast<fake_bdrv_handle *>(handle);
    fake_bdrv_stats().writes++;
    fake_bdrv_stats().last_write_off = off;
    if (h->fail_write) {
        ERRP_SET(&dev->err, -5, "fake write failed");
        return -1;
    }
    if (h->slow_write_ms != 0) {
        fake_bdrv_slow_writes()++;
        timespec left = {static_cast<time_t>(h->slow_write_ms / 1000),
                         static_cast<long>(h->slow_write_ms % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    if (h->short_write && len > h->short_write) len = h->short_write;
    ssize_t n = off == BD_OFF_CUR ? ::write(h->fd, buf, len) : ::pwrite(h->fd, buf, len, static_cast<off_t>(off));
    if (n < 0) {
        ERRP_SET(&dev->err, -5, "fake write: %s", strerror(errno));
        return -1;
    }
    return static_cast<int32_t>(n);
}

inline int64_t fake_bdrv_size(bd_dev *, void *handle)
{
    struct stat sb = {};
    if (fstat(static_cast<fake_bdrv_handle *>(handle)->fd, &sb) != 0) return -1;
    return sb.st_size;
}

inline int32_t fake_bdrv_ioctl(bd_dev *dev, void *handle, int32_t cmd, void *arg, int32_t)
{
    auto *h = static_cast<fake_bdrv_handle *>(handle);
    fake_bdrv_stats_t &st = fake_bdrv_stats();
    st.ioctls->push_back(cmd);
    switch (cmd) {
    case BLOCK_SYNC:
        st.syncs++;
        return fsync(h->fd) == 0 ? 0 : -1;
    case BLOCK_SET_OFFSET: {
        uint64_t off = 0;
        memcpy(&off, arg, sizeof(off));
        st.last_set_offset = off;
        return lseek(h->fd, static_cast<off_t>(off), SEEK_SET) < 0 ? -1 : 0;
    }
    case BLOCK_TRUNCATE: {
        uint64_t size = 0;
        memcpy(&size, arg, sizeof(size));
        st.last_truncate = size;
        return ftruncate(h->fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
    }
    case BLOCK_FINISH:
        st.finishes++;
        return 0;
    case BLOCK_GET_PACK_TYPE: {
        const uint32_t none = 0;
        memcpy(arg, &none, sizeof(none));
        return 0;
    }
    case BLOCK_GET_RAW_INFO: {
        if (h->fail_raw) {
            ERRP_SET(&dev->err, -5, "fake raw info failed");
            return -1;
        }
        auto *info = static_cast<os_file_info *>(arg);
        info->type = h->raw;
        info->size = fake_bdrv_size(dev, handle);
        info->offset = lseek(h->fd, 0, SEEK_CUR);
        info->sector_size = static_cast<uint32_t>(dev->sector_size);
        str_safecopy(info->model, sizeof(info->model), h->info);
        return 0;
    }
    default:
        ERRP_SET(&dev->err, -37, "Not supported.");
        return -1;
    }
}

inline bd_drv *fake_bdrv_desc()
{
    static bd_drv d = {};
    d.type = FAKE_BDRV_TYPE;
    d.name = "fake";
    d.probe = fake_bdrv_probe;
    d.open = fake_bdrv_open;
    d.close = fake_bdrv_close;
    d.read = fake_bdrv_read;
    d.write = fake_bdrv_write;
    d.size = fake_bdrv_size;
    d.ioctl = fake_bdrv_ioctl;
    return &d;
}

// The same driver without a write slot.
inline bd_drv *fake_bdrv_ro_desc()
{
    static bd_drv d = {};
    d = *fake_bdrv_desc();
    d.type = FAKE_BDRV_RO_TYPE;
    d.name = "fake_ro";
    d.probe = fake_bdrv_ro_probe;
    d.write = nullptr;
    return &d;
}

// bd_init, then both descriptors once per process.
inline void fake_bdrv_register()
{
    static bool done = false;
    bd_init();
    if (done) return;
    done = true;
    bd_register_builtin(fake_bdrv_desc());
    bd_register_builtin(fake_bdrv_ro_desc());
}
