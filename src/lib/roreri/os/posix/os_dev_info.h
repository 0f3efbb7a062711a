// Device identification: the model text of the device behind a descriptor
// (ATA identify data, SCSI inquiry, sysfs, flash partitions), and the mount
// table lookup.  /sys and /proc are read below the root prefix of
// os_sys_root.h.
#pragma once

#include <cstddef>
#include <cstdint>

// "PhysicalMemory" for /dev/mem, /dev/pmem and /dev/ram, else
// os_dev_get_model_imp.  text must be empty on entry.  0.
int os_dev_get_model(int fd, char *text, size_t size, const char *dev_path);
// Tries the sources in order while text is still empty.  0.
int os_dev_get_model_imp(int fd, char *text, size_t size, const char *dev_path);
// First line of /sys/block/NAME/device/ATTR (NAME: last component of the
// path), at most 254 characters, trimmed; a new text or NULL.
char *read_device_sysfs_file(const char *dev_path, const char *attr);
// Mount directory ("mnt_dir") or file-system type ("mnt_type") of a device;
// 0, or -1.
int os_dev_get_mount(const char *dev, const char *key, char *buf, size_t size);

// Parsers of the raw replies.
// 512 bytes of ATA identify data: "model|serial", or the model alone when
// the serial (cut to 19 characters) holds anything but letters and digits.
char *os_dev_parse_ata_identity(const uint8_t *data, char *text, size_t size);
// A 96-byte INQUIRY reply: "vendor-product".
char *os_dev_parse_inquiry(const uint8_t *reply, char *text, size_t size);

// Flash partitions: the name of /dev/mtdblockN in /proc/mtd, and the name of
// /dev/mmcblk1pN or /dev/bmlN in the mtdparts= list of /proc/cmdline.
// Both leave text alone when they find nothing; 0.
int os_dev_model_from_mtd(const char *dev_path, char *text, size_t size);
int os_dev_model_from_cmdline(const char *dev_path, char *text, size_t size);
