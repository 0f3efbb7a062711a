// One record of operations per image format.  Every slot is a small typed
// wrapper around the format library's own function, so that no library
// function is ever called through a pointer of another type; library handles
// and error objects travel as void *.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct smif_ops {
    int id;
    const char *name;
    const char *patterns;  // ';'-separated file-name patterns
    const char *(*get_version)();
    int (*error_sprint)(void *err, char *buf, size_t size);
    int (*error_backtrace_sprint)(void *err, char *buf, size_t size);
    void (*error_free)(void **err);
    int (*initialize)(void **handle, void **err);
    int (*free)(void **handle, void **err);
    int (*glob)(const char *name, size_t len, char ***names, int *count, void **err);
    int (*glob_with_format)(const char *name, size_t len, uint8_t format, char ***names, int *count, void **err);
    int (*glob_free)(char **names, int count, void **err);
    int (*open)(void *handle, const char *name, int access, void **err);
    int (*open_files)(void *handle, char *const *names, int count, int access, void **err);
    int (*open_extent_data_files)(void *handle, void **err);
    // The data file named by an image that holds its own data behind its
    // descriptor: 1 and the name in buf, 0 for other kinds of image, -1.
    int (*own_extent_name)(void *handle, char *buf, size_t size, void **err);
    int (*close)(void *handle, void **err);
    // A feature of the open image that the library cannot read (a parent
    // image it would read without): 1 with the image's kind and the
    // feature's name in feature, 0 when there is none, -1.
    int (*unsupported)(void *handle, const char **kind, char *feature, size_t size, void **err);
    // The extents of an image made of them, in the order of the disk:
    // their number, and one's size, whether it is sparse (with a grain
    // directory of its own) and its file's name as the descriptor gives it.
    int (*get_number_of_extents)(void *handle, int *count, void **err);
    int (*get_extent)(void *handle, int index, uint64_t *size, bool *sparse, char *name, size_t name_size,
                      void **err);
    int (*get_bytes_per_sector)(void *handle, uint32_t *bps, void **err);
    int (*get_media_size)(void *handle, uint64_t *size, void **err);
    ssize_t (*read_buffer_at_offset)(void *handle, void *buf, size_t len, uint64_t offset, void **err);
    // sequential: the data goes at the end of what was written so far
    ssize_t (*write_buffer)(void *handle, const void *buf, size_t len, void **err);
    int (*set_utf8_header_value)(void *handle, const char *id, size_t id_len, const char *value, size_t value_len,
                                 void **err);
    int (*set_utf8_hash_value)(void *handle, const char *id, size_t id_len, const char *value, size_t value_len,
                               void **err);
    int (*set_maximum_segment_size)(void *handle, uint64_t size, void **err);
    int (*set_bytes_per_sector)(void *handle, uint32_t bps, void **err);
    int (*set_compression_values)(void *handle, int8_t level, uint8_t flags, void **err);
    int (*set_format)(void *handle, uint8_t format, void **err);
    // 1 when the segment files are damaged or unfinished, 0 when whole
    int (*segment_files_corrupted)(void *handle, void **err);
    // the runs of sectors whose chunks failed their checksum so far
    int (*get_number_of_checksum_errors)(void *handle, uint32_t *count, void **err);
    int (*get_checksum_error)(void *handle, uint32_t index, uint64_t *start, uint64_t *count, void **err);
    // the identifier (a GUID) that every segment file of a new set carries
    int (*set_segment_file_set_identifier)(void *handle, const uint8_t *id, size_t len, void **err);
    // the digests of the media data that the image stores: 1, 0 when it
    // stores none, -1
    int (*get_md5_hash)(void *handle, uint8_t *buf, size_t size, void **err);
    int (*get_sha1_hash)(void *handle, uint8_t *buf, size_t size, void **err);
};

// Format ids.
enum : int { SMIF_VMDK = 1, SMIF_VHDI = 2, SMIF_EWF = 3, SMIF_SMRAW = 4, SMIF_QCOW = 5 };

// Registers the five formats, loads their libraries and logs the versions
// of those that loaded; 0 or -1 (no free slot).  Runs at the first open of
// an image.
int libyal_smif_init();
// NULL when the library of the format was loaded, else its soname, with
// the loader's reason in *why when why is not NULL.
const char *smif_missing_lib(const smif_ops *ops, const char **why);
// Puts a record into the first free of the 8 slots; 0 or -1.
int smif_register(const smif_ops *ops);
// The last registered record whose patterns match path, or NULL.
const smif_ops *smif_find(const char *path);
// ";" and the patterns of every registered record into buf.
void smif_patterns(char *buf, size_t size);

struct bd_dev;
// A library failure: the backtrace logged, prefix and the last message
// after its first ':' into the device's error record (code -1); the error
// object freed.
void smif_lib_fail(bd_dev *dev, const smif_ops *ops, void **lerr, int line, const char *func, const char *prefix);
