// File-system information: the file system a path lies on, its room and its
// type name.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_fs_info {
    int flags;         // always 0
    int name_max;      // name length limit (255 when the system reports 0)
    uint64_t avail;    // bytes available to unprivileged users
    uint64_t free;     // free bytes
    uint64_t total;    // all bytes
    char type[16];     // os_fs_type of the type magic
    char label[256];   // empty when none is found
};

// The system's file-system statistics, every field 64-bit.
struct os_statvfs_rec {
    uint64_t bsize;
    uint64_t frsize;
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
    uint64_t favail;
    uint64_t fsid;
    uint64_t flag;
    uint64_t namemax;
};

// Name of a file-system type magic; "UNKOWN" (and a verb line) for a magic
// missing from the table.
const char *os_fs_type(uint32_t magic);
// The mount point holding path, into buf (4096 bytes): the nearest existing
// ancestor first, then the first entry of the mount table (/etc/mtab, else
// /proc/mounts, below the root prefix) on the same device.  0, or -1 with
// buf keeping the ancestor.
int os_get_mount_dir(const char *path, char *buf);
// Fills info for the file system of path (the mount point or nearest
// existing ancestor); the label comes from "blkid -s LABEL" output keyed by
// that directory.  0, or -1 when the statistics cannot be read.
int get_popen_val(const char *path, os_fs_info *info);
// Used share in percent; free is first lowered to total in the record.
double os_fs_used_percent(os_fs_info *info);
// statvfs of path into rec; the system call's result.
int os_statvfs(const char *path, os_statvfs_rec *rec);
