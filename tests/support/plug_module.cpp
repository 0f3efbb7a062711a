// A stand-in plug-in disk module for the loader tests, built in variants by
// compile definitions:
//   PLUG_NAME      the module's name and path scheme ("<name>://...")
//   PLUG_FIXED     1: fixed size (1000 bytes), 0: extensible
//   PLUG_NO_SYNC   leaves zv_disk_plug_sync out
//   PLUG_NO_PWRITE leaves zv_disk_plug_pwrite out
// The device holds PLUG_SIZE bytes in memory (room for 64 KiB).  A path
// holding "fail_open" cannot be opened; one holding "enospc" fails its reads
// with ENOSPC.  Plain C functions only, no statics with constructors, so a
// closed module is really unmapped.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libblock/bd_plug/zv_disk_plug.h"

#ifndef PLUG_NAME
#define PLUG_NAME "plugtest"
#endif
#ifndef PLUG_FIXED
#define PLUG_FIXED 1
#endif

#define PLUG_SIZE 1000
#define PLUG_ROOM 65536

struct plug_dev {
    int last_errno;
    int fail_reads;
    unsigned char data[PLUG_ROOM];
};

extern "C" {

const char *zv_disk_plug_name(void)
{
    return PLUG_NAME;
}

const char *zv_disk_plug_version(void)
{
    return "1.0.0";
}

const char *zv_disk_plug_support_exts(void)
{
    return "." PLUG_NAME;
}

int zv_disk_plug_support_open(void)
{
    return 3;
}

int zv_disk_plug_init(const struct plug_host_info *info)
{
    if (info && info->version == PLUG_HOST_INFO_VERSION && info->log)
        info->log(6, "plug", __FILE__, __LINE__, __func__, 0, "module init [%s]\n", PLUG_NAME);
    return 0;
}

int zv_disk_plug_probe(const char *path, uint32_t oflag, void *host_rec)
{
    (void)oflag;
    (void)host_rec;
    const size_t n = strlen(PLUG_NAME);
    return path && strncmp(path, PLUG_NAME, n) == 0 && strncmp(path + n, "://", 3) == 0 ? 0 : -1;
}

void *zv_disk_plug_open(const char *path, uint32_t oflag, char *err, void *reserved)
{
    (void)oflag;
    (void)reserved;
    if (strstr(path, "fail_open")) {
        strcpy(err, "plug device cannot be opened");
        return NULL;
    }
    struct plug_dev *d = (struct plug_dev *)calloc(1, sizeof(struct plug_dev));
    if (!d) {
        strcpy(err, "no memory");
        return NULL;
    }
    d->fail_reads = strstr(path, "enospc") != NULL;
    return d;
}

int zv_disk_plug_close(void *h)
{
    free(h);
    return 0;
}

int zv_disk_plug_last_errno(void *h)
{
    return ((struct plug_dev *)h)->last_errno;
}

int64_t zv_disk_plug_fsize(void *h)
{
    (void)h;
    return PLUG_SIZE;
}

int zv_disk_plug_sector_size(void *h)
{
    (void)h;
    return 512;
}

int zv_disk_plug_is_fixed_size(void *h)
{
    (void)h;
    return PLUG_FIXED;
}

int64_t zv_disk_plug_pread(void *h, void *buf, uint32_t len, uint64_t offset)
{
    struct plug_dev *d = (struct plug_dev *)h;
    if (d->fail_reads || offset + len > PLUG_ROOM) {
        d->last_errno = d->fail_reads ? ENOSPC : EINVAL;
        return -1;
    }
    memcpy(buf, d->data + offset, len);
    return len;
}

#ifndef PLUG_NO_PWRITE
int64_t zv_disk_plug_pwrite(void *h, const void *buf, uint32_t len, uint64_t offset)
{
    struct plug_dev *d = (struct plug_dev *)h;
    if (offset + len > PLUG_ROOM) {
        d->last_errno = EFBIG;
        return -1;
    }
    memcpy(d->data + offset, buf, len);
    return len;
}
#endif

#ifndef PLUG_NO_SYNC
int zv_disk_plug_sync(void *h)
{
    (void)h;
    return 0;
}
#endif

}  // extern "C"
