/* The contract between the block layer and a plug-in disk module.  A module
 * is a shared object that exports the functions below with C linkage; the
 * host looks them up by name, so their signatures must match exactly.
 * Plain C layout only: modules include this header too. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host's log function: level with flags, tag, file, line, function, an
 * errno value (0 for none), printf format and arguments. */
typedef int (*zv_plug_log_fn)(uint32_t level_flags, const char *tag, const char *file, int line,
                              const char *func, int eno, const char *fmt, ...);

/* What zv_disk_plug_init receives. */
struct plug_host_info {
    uint32_t version; /* 8 */
    zv_plug_log_fn log;
};

#define PLUG_HOST_INFO_VERSION 8u
/* Size of the error text buffer that zv_disk_plug_open receives. */
#define PLUG_ERR_TEXT_SIZE 4096

/* Name, version, extensions and supported open modes of the module; the
 * texts stay valid while the module is loaded. */
const char *zv_disk_plug_name(void);
const char *zv_disk_plug_version(void);
const char *zv_disk_plug_support_exts(void);
int zv_disk_plug_support_open(void);
/* Called once, right after loading; the result is ignored. */
int zv_disk_plug_init(const struct plug_host_info *info);
/* 0 when the module takes the path; host_rec is the host's own record. */
int zv_disk_plug_probe(const char *path, uint32_t oflag, void *host_rec);
/* A handle, or NULL with a message in err (PLUG_ERR_TEXT_SIZE bytes).  The
 * host passes NULL as reserved; a module must not rely on it. */
void *zv_disk_plug_open(const char *path, uint32_t oflag, char *err, void *reserved);
int zv_disk_plug_close(void *h);
/* The system error number of the handle's last failure. */
int zv_disk_plug_last_errno(void *h);
int64_t zv_disk_plug_fsize(void *h);
int zv_disk_plug_sector_size(void *h);
/* Non-zero when the device's size is fixed. */
int zv_disk_plug_is_fixed_size(void *h);
/* Bytes done, negative on failure. */
int64_t zv_disk_plug_pread(void *h, void *buf, uint32_t len, uint64_t offset);
int64_t zv_disk_plug_pwrite(void *h, const void *buf, uint32_t len, uint64_t offset);
/* Optional; negative on failure. */
int zv_disk_plug_sync(void *h);

#ifdef __cplusplus
}
#endif
