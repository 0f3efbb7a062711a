// Partition-table reader: finds the partitions of a disk or disk image (SGI
// volume header, Amiga rigid disk block, Apple partition map, MBR with
// extended partitions, GPT) so that one of them can be opened as a window.
#pragma once

#include <cstdint>

struct bd_vol_info;

// One partition; start and length in sectors of the device's sector size.
struct libpart_part {
    uint64_t start;
    uint64_t length;
    char name[256];
};

// Table types.
enum libpart_type : uint32_t {
    LIBPART_VOLUME = 0,  // no table: the whole disk
    LIBPART_MBR = 1,
    LIBPART_GPT = 2,
    LIBPART_APPLE = 3,
    LIBPART_AMIGA = 4,
    LIBPART_DVH = 5,
};

struct libpart_list {
    libpart_part **entries;  // owned
    uint32_t count;
    uint64_t disk_size;      // bytes
    uint32_t sector_size;
    uint32_t type;
    const char *type_name;
    char info[128];          // the device's information text
};

// Size of the error text buffers.
#define LIBPART_ERR_SIZE 4096

// The partitions of the device at path into *out (zero-filled by the caller):
// 0, -1 (the device could not be opened or measured) or -2 (a table read
// failed, or an extended partition chain loops); the reason in err.
int libpart_get(const char *path, libpart_list *out, char *err);
// Byte start and length of partition vol_idx (1-based) of the device at
// path; 0, or -1 with the reason in err (4096 bytes).  An empty partition,
// or one that runs past the end of the device, is refused.
int libpart_get_vol(const char *path, int32_t vol_idx, bd_vol_info *out, char *err);
// The same for a list libpart_get made.
int libpart_list_vol(const libpart_list *list, int32_t vol_idx, bd_vol_info *out, char *err);
// Frees the entries of the list; count 0.
void libpart_free(libpart_list *list);
// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH", else "UNKOWN".
const char *libpart_type_name(uint32_t type);
// Name of an MBR partition type byte.
const char *dos_type_name(uint8_t type);
