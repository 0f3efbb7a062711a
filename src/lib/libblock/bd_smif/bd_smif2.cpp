// The per-format operation records of the image-library driver and their
// registry.  Each slot is a typed wrapper: the library's handle and error
// types are restored from void * before the library function is called.
#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <cstring>

#include "libblock/bd_smif/smif_ops.h"
#include "libblock/block/bd_log.h"
#include "roreri/os/os_dlopen.h"
#include "roreri/string/str_glob.h"
#include "roreri/string/str_safe.h"

namespace {

// The image libraries are loaded at the first open of an image, not with
// the program: most runs open none, and their loading (relocations of some
// seven thousand symbols) would cost every run.  Each library's functions
// in use, looked up all before any is called.
#define SMIF_BASE_FUNCS(X, P, O)                                                                      \
    X(P, get_version) X(P, error_sprint) X(P, error_backtrace_sprint) X(P, error_free)                \
    X(P, O##_initialize) X(P, O##_free) X(P, O##_close) X(P, O##_get_media_size)
// Entries have the form X(library, function). Each list is expanded three times by SMIF_LIB, for
// the typed slot, the symbol name and the assignment, so one entry here is all it takes to make a
// function callable as g_vmdk.<function>.
#define SMIF_VMDK_FUNCS(X)                                                                            \
    SMIF_BASE_FUNCS(X, vmdk, handle)                                                                  \
    X(vmdk, handle_read_buffer_at_offset) X(vmdk, handle_open) X(vmdk, handle_open_extent_data_files)   \
    X(vmdk, handle_get_disk_type) X(vmdk, handle_get_number_of_extents)                               \
    X(vmdk, handle_get_extent_descriptor) X(vmdk, extent_descriptor_get_utf8_filename)                \
    X(vmdk, extent_descriptor_free) X(vmdk, extent_descriptor_get_type) X(vmdk, extent_descriptor_get_range) \
    X(vmdk, handle_get_parent_content_identifier) X(vmdk, handle_get_utf8_parent_filename_size)
#define SMIF_VHDI_FUNCS(X)                                                                            \
    SMIF_BASE_FUNCS(X, vhdi, file)                                                                    \
    X(vhdi, file_read_buffer_at_offset) X(vhdi, file_open) X(vhdi, file_get_bytes_per_sector)           \
    X(vhdi, file_get_disk_type) X(vhdi, file_get_file_type)
// No query for a parent or backing image is listed for this library, and k_qcow accordingly leaves
// .unsupported null.
#define SMIF_QCOW_FUNCS(X)                                                                            \
    SMIF_BASE_FUNCS(X, qcow, file) X(qcow, file_read_buffer_at_offset) X(qcow, file_open)
// The two glob functions carry no object prefix because they work on file names before any handle
// is opened.
#define SMIF_SMRAW_FUNCS(X)                                                                           \
    SMIF_BASE_FUNCS(X, smraw, handle)                                                                 \
    X(smraw, handle_read_buffer_at_offset) X(smraw, handle_open) X(smraw, glob_free) X(smraw, glob)
// The read entry is handle_read_random here, where the other lists have a read_buffer_at_offset
// function. The READ argument of SMIF_COMMON hides that difference from the operation records.
#define SMIF_EWF_FUNCS(X)                                                                                \
    SMIF_BASE_FUNCS(X, ewf, handle)                                                                      \
    X(ewf, handle_read_random) X(ewf, handle_open) X(ewf, glob_free) X(ewf, glob)                        \
    X(ewf, handle_get_bytes_per_sector) X(ewf, handle_write_buffer) X(ewf, handle_set_utf8_header_value) \
    X(ewf, handle_set_utf8_hash_value) X(ewf, handle_set_maximum_segment_size)                           \
    X(ewf, handle_set_bytes_per_sector) X(ewf, handle_set_compression_values) X(ewf, handle_set_format)  \
    X(ewf, handle_segment_files_corrupted) X(ewf, handle_get_number_of_checksum_errors)                  \
    X(ewf, handle_get_checksum_error) X(ewf, handle_set_segment_file_set_identifier)                     \
    X(ewf, handle_get_md5_hash) X(ewf, handle_get_sha1_hash)

// Takes the pointer type from the library's own header, so a wrapper that passes wrong arguments
// fails to compile. decltype does not evaluate its operand, so no symbol is referenced and the
// program needs no link against the library. SMIF_SLOT(vmdk, handle_open) gives a member
// handle_open of the type of &::libvmdk_handle_open.
#define SMIF_SLOT(P, f) decltype(&::lib##P##_##f) f;
// SMIF_NAME(vmdk, handle_open) joins to "libvmdk_handle_open", followed by a comma, so that a
// whole list expands into an array initialiser.
#define SMIF_NAME(P, f) "lib" #P "_" #f,
// Relies on the locals i and addrs of the generated loader. Address i belongs to name i only
// because names and assignments are expanded from the same list in the same order.
#define SMIF_SET(P, f) g_##P.f = reinterpret_cast<decltype(g_##P.f)>(addrs[i++]);

// One table of functions per library and its loader: true, or false with
// the loader's reason in why.
#define SMIF_LIB(P, SONAME, FUNCS)                                                                    \
    struct P##_lib {                                                                                  \
        FUNCS(SMIF_SLOT)                                                                              \
    } g_##P;                                                                                          \
    constexpr const char *P##_soname = SONAME;                                                        \
    bool P##_load(char *why, size_t size)                                                             \
    {                                                                                                 \
        static const char *const names[] = {FUNCS(SMIF_NAME)};                                        \
        void *addrs[sizeof(names) / sizeof(names[0])];                                                \
        if (!os_dlopen_lib(P##_soname, names, addrs, sizeof(names) / sizeof(names[0]), why, size))    \
            return false;                                                                             \
        size_t i = 0;                                                                                 \
        FUNCS(SMIF_SET)                                                                               \
        return true;                                                                                  \
    }

// Each line defines a function table, a soname constant and a loader, here g_vmdk, vmdk_soname and
// vmdk_load. The tables have static storage, so their pointers are null until the loader succeeds.
// A failed load returns before the first assignment and leaves the table as it was, so no wrapper
// of that library may be called then.
SMIF_LIB(vmdk, "libvmdk.so.1", SMIF_VMDK_FUNCS)
SMIF_LIB(vhdi, "libvhdi.so.1", SMIF_VHDI_FUNCS)
SMIF_LIB(qcow, "libqcow.so.1", SMIF_QCOW_FUNCS)
SMIF_LIB(smraw, "libsmraw.so.1", SMIF_SMRAW_FUNCS)
SMIF_LIB(ewf, "libewf.so.2", SMIF_EWF_FUNCS)

// Calls expr with a typed error object le and hands it back through err.
#define SMIF_ERR_CALL(E, expr)  \
    E *le = nullptr;            \
    auto r = (expr);            \
    *err = le;                  \
    return r

// The slots every format has.  P: library prefix, O: object name (handle or
// file), T: the object type, E: the error type, READ: its read function.
#define SMIF_COMMON(P, O, T, E, READ)                                                                   \
    const char *P##_get_version() { return g_##P.get_version(); }                                       \
    int P##_error_sprint(void *e, char *buf, size_t size)                                               \
    {                                                                                                   \
        return g_##P.error_sprint(static_cast<E *>(e), buf, size);                                      \
    }                                                                                                   \
    int P##_error_backtrace_sprint(void *e, char *buf, size_t size)                                     \
    {                                                                                                   \
        return g_##P.error_backtrace_sprint(static_cast<E *>(e), buf, size);                            \
    }                                                                                                   \
    void P##_error_free(void **e)                                                                       \
    {                                                                                                   \
        E *le = static_cast<E *>(*e);                                                                   \
        g_##P.error_free(&le);                                                                          \
        *e = nullptr;                                                                                   \
    }                                                                                                   \
    int P##_initialize(void **h, void **err)                                                            \
    {                                                                                                   \
        T *th = nullptr;                                                                                \
        E *le = nullptr;                                                                                \
        int r = g_##P.O##_initialize(&th, &le);                                                         \
        *h = th;                                                                                        \
        *err = le;                                                                                      \
        return r;                                                                                       \
    }                                                                                                   \
    int P##_free(void **h, void **err)                                                                  \
    {                                                                                                   \
        T *th = static_cast<T *>(*h);                                                                   \
        E *le = nullptr;                                                                                \
        int r = g_##P.O##_free(&th, &le);                                                               \
        *h = th;                                                                                        \
        *err = le;                                                                                      \
        return r;                                                                                       \
    }                                                                                                   \
    int P##_close(void *h, void **err) { SMIF_ERR_CALL(E, g_##P.O##_close(static_cast<T *>(h), &le)); } \
    int P##_get_media_size(void *h, uint64_t *size, void **err)                                         \
    {                                                                                                   \
        size64_t v = 0;                                                                                 \
        E *le = nullptr;                                                                                \
        int r = g_##P.O##_get_media_size(static_cast<T *>(h), &v, &le);                                 \
        *size = v;                                                                                      \
        *err = le;                                                                                      \
        return r;                                                                                       \
    }                                                                                                   \
    ssize_t P##_read(void *h, void *buf, size_t len, uint64_t off, void **err)                          \
    {                                                                                                   \
        SMIF_ERR_CALL(E, READ(static_cast<T *>(h), buf, len, static_cast<off64_t>(off), &le));          \
    }

// Opening one named file (vmdk, vhdi, qcow).
#define SMIF_OPEN(P, O, T, E)                                                                           \
    int P##_open(void *h, const char *name, int access, void **err)                                     \
    {                                                                                                   \
        SMIF_ERR_CALL(E, g_##P.O##_open(static_cast<T *>(h), name, access, &le));                       \
    }

// Opening a list of segment files (ewf, smraw).
#define SMIF_OPEN_FILES(P, T, E)                                                                        \
    int P##_open_files(void *h, char *const *names, int count, int access, void **err)                  \
    {                                                                                                   \
        SMIF_ERR_CALL(E, g_##P.handle_open(static_cast<T *>(h), names, count, access, &le));            \
    }                                                                                                   \
    int P##_glob_free(char **names, int count, void **err)                                              \
    {                                                                                                   \
        SMIF_ERR_CALL(E, g_##P.glob_free(names, count, &le));                                           \
    }

SMIF_COMMON(vmdk, handle, libvmdk_handle_t, libvmdk_error_t, g_vmdk.handle_read_buffer_at_offset)
SMIF_OPEN(vmdk, handle, libvmdk_handle_t, libvmdk_error_t)
int vmdk_open_extent_data_files(void *h, void **err)
{
    // SMIF_ERR_CALL declares le itself, which is why the expression can name it, and it ends in a
    // return, so it must be the last statement of a function. It writes *err on success too, and
    // does not free what was there, so a caller must release an earlier error object first.
    SMIF_ERR_CALL(libvmdk_error_t, g_vmdk.handle_open_extent_data_files(static_cast<libvmdk_handle_t *>(h), &le));
}
// Extent i of an image: its size, kind and file name.
int vmdk_get_extent(void *h, int i, uint64_t *size, bool *sparse, char *name, size_t name_size, void **err)
{
    // One error object serves the whole chain of calls below. The chain stops at the first call
    // that does not return 1, so a later call cannot run with an error already set.
    libvmdk_error_t *le = nullptr;
    libvmdk_extent_descriptor_t *ext = nullptr;
    // The range call needs somewhere to put the extent's offset; it is not passed on to the
    // caller.
    off64_t at = 0;
    size64_t bytes = 0;
    int type = 0;
    // Only 1 counts as success. A library result of 0, meaning no value, is turned into -1 like a
    // real failure, so the caller sees just two outcomes.
    const int r = g_vmdk.handle_get_extent_descriptor(static_cast<libvmdk_handle_t *>(h), i, &ext, &le) == 1 &&
                          g_vmdk.extent_descriptor_get_type(ext, &type, &le) == 1 &&
                          g_vmdk.extent_descriptor_get_range(ext, &at, &bytes, &le) == 1 &&
                          g_vmdk.extent_descriptor_get_utf8_filename(ext, reinterpret_cast<uint8_t *>(name),
                                                                     name_size, &le) == 1
                      ? 1
                      : -1;
    // The descriptor belongs to this function and is freed on the failure paths as well. When an
    // error is already held, the free gets no error argument, so the first cause is the one
    // reported. The file name was written to the caller's buffer earlier and does not depend on
    // the descriptor any more.
    if (ext) g_vmdk.extent_descriptor_free(&ext, le ? nullptr : &le);
    *size = bytes;
    *sparse = type == LIBVMDK_EXTENT_TYPE_SPARSE;
    *err = le;
    // Size and sparse flag have been written even when this is -1, as 0 and false if the chain did
    // not get that far, so the result must be checked before they are used.
    return r;
}
// The count bounds the index of vmdk_get_extent, which starts at 0.
int vmdk_get_number_of_extents(void *h, int *count, void **err)
{
    SMIF_ERR_CALL(libvmdk_error_t, g_vmdk.handle_get_number_of_extents(static_cast<libvmdk_handle_t *>(h), count, &le));
}
// A monolithic sparse or stream-optimised image keeps its grains in the
// file of its descriptor, and the descriptor names that file.
int vmdk_own_extent_name(void *h, char *buf, size_t size, void **err)
{
    // Returns 1 with the name in buf, 0 when the image is not of this kind, and -1 with err set
    // from the library. buf is filled only through vmdk_get_extent.
    auto *vh = static_cast<libvmdk_handle_t *>(h);
    libvmdk_error_t *le = nullptr;
    int type = 0, count = 0;
    // The second query runs only if the first one succeeded, so le holds the error of the call
    // that failed.
    if (g_vmdk.handle_get_disk_type(vh, &type, &le) != 1 || g_vmdk.handle_get_number_of_extents(vh, &count, &le) != 1) {
        *err = le;
        return -1;
    }
    *err = nullptr;
    // Both conditions must hold. A stream-optimised image with one extent goes on to the lookup,
    // while one with two extents, or a flat image with one, returns 0 and leaves buf alone.
    if ((type != LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE && type != LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED) || count != 1)
        return 0;
    // Size and sparse flag are required by vmdk_get_extent and dropped here; only the name is
    // wanted.
    uint64_t bytes = 0;
    bool sparse = false;
    // vmdk_get_extent sets *err again, replacing the null stored above.
    return vmdk_get_extent(h, 0, &bytes, &sparse, buf, size, err) == 1 ? 1 : -1;
}
// A parent named by its content identifier or by its file name: the
// library would read the image without it.
int vmdk_unsupported(void *h, const char **kind, char *feature, size_t size, void **err)
{
    // Returns 1 when the image needs a parent, 0 when it does not and -1 when the library could
    // not tell.
    auto *vh = static_cast<libvmdk_handle_t *>(h);
    libvmdk_error_t *le = nullptr;
    uint32_t cid = 0;
    size_t name = 0;
    const int by_cid = g_vmdk.handle_get_parent_content_identifier(vh, &cid, &le);
    // The name is asked for only if the first query did not fail. A failure of either query thus
    // ends up as a negative by_name, and the one test below covers both. A result of 0 means the
    // image has no such value and is no failure.
    const int by_name = by_cid < 0 ? -1 : g_vmdk.handle_get_utf8_parent_filename_size(vh, &name, &le);
    *err = le;
    if (by_name < 0) return -1;
    *kind = "VMDK";
    // Kind and feature are filled before the verdict is known, so they mean something only when
    // the result is 1. After -1 neither has been written.
    str_safecopy(feature, size, "a parent image");
    // A content identifier of 0xffffffff is how VMDK says that there is no parent. The name size
    // includes the terminating zero, so 1 is an empty name. An identifier of 0xffffffff with a
    // name size of 1 gives 0; an identifier of 0x12345678 gives 1 whatever the name is, and so
    // does a name size of 9 with either identifier.
    return (by_cid == 1 && cid != 0xffffffffu) || (by_name == 1 && name > 1) ? 1 : 0;
}

// This library calls its object a file, so the second argument pastes to names such as
// g_vhdi.file_initialize. The generated free wrapper copies the handle back, so the caller's
// pointer is cleared along with the library's. The media size goes through a local size64_t,
// because a uint64_t pointer need not have the type the library expects.
SMIF_COMMON(vhdi, file, libvhdi_file_t, libvhdi_error_t, g_vhdi.file_read_buffer_at_offset)
SMIF_OPEN(vhdi, file, libvhdi_file_t, libvhdi_error_t)
int vhdi_get_bytes_per_sector(void *h, uint32_t *bps, void **err)
{
    SMIF_ERR_CALL(libvhdi_error_t, g_vhdi.file_get_bytes_per_sector(static_cast<libvhdi_file_t *>(h), bps, &le));
}
// A differencing disk: the library would read it without its parent.
int vhdi_unsupported(void *h, const char **kind, char *feature, size_t size, void **err)
{
    // Same contract as vmdk_unsupported: 1 for a disk that must be refused, 0 for one that can be
    // read alone, -1 for a failed query.
    auto *vh = static_cast<libvhdi_file_t *>(h);
    libvhdi_error_t *le = nullptr;
    uint32_t type = 0;
    int file_type = 0;
    // Both queries have to return 1. The disk type decides the verdict and the file type only
    // chooses the name shown for the format.
    const int r = g_vhdi.file_get_disk_type(vh, &type, &le) == 1 && g_vhdi.file_get_file_type(vh, &file_type, &le) == 1
                      ? 1
                      : -1;
    *err = le;
    if (r < 0) return -1;
    *kind = file_type == LIBVHDI_FILE_TYPE_VHDX ? "VHDX" : "VHD";
    str_safecopy(feature, size, "a differencing disk");
    // Every type other than the differencing one, such as fixed or dynamic, gives 0.
    return type == LIBVHDI_DISK_TYPE_DIFFERENTIAL ? 1 : 0;
}

// The generated read wrapper casts the unsigned offset to the library's signed off64_t, so offsets
// have to stay below 2^63 to remain positive.
SMIF_COMMON(qcow, file, libqcow_file_t, libqcow_error_t, g_qcow.file_read_buffer_at_offset)
SMIF_OPEN(qcow, file, libqcow_file_t, libqcow_error_t)

SMIF_COMMON(smraw, handle, libsmraw_handle_t, libsmraw_error_t, g_smraw.handle_read_buffer_at_offset)
SMIF_OPEN_FILES(smraw, libsmraw_handle_t, libsmraw_error_t)
int smraw_glob(const char *name, size_t len, char ***names, int *count, void **err)
{
    // The library allocates the list of names. It has to go back through smraw_glob_free with the
    // same count, not through free or delete.
    SMIF_ERR_CALL(libsmraw_error_t, g_smraw.glob(name, len, names, count, &le));
}

SMIF_COMMON(ewf, handle, libewf_handle_t, libewf_error_t, g_ewf.handle_read_random)
SMIF_OPEN_FILES(ewf, libewf_handle_t, libewf_error_t)
libewf_handle_t *ewf_h(void *h) { return static_cast<libewf_handle_t *>(h); }
// Takes a format argument that smraw_glob does not have, hence a slot of its own. k_ewf fills
// glob_with_format and leaves glob null; k_smraw does the reverse. The list is released with
// ewf_glob_free.
int ewf_glob_with_format(const char *name, size_t len, uint8_t format, char ***names, int *count, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.glob(name, len, format, names, count, &le));
}
int ewf_get_bytes_per_sector(void *h, uint32_t *bps, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_get_bytes_per_sector(ewf_h(h), bps, &le));
}
// SMIF_ERR_CALL keeps the result in an auto variable, so the ssize_t byte count is not narrowed to
// int on its way out.
ssize_t ewf_write_buffer(void *h, const void *buf, size_t len, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_write_buffer(ewf_h(h), buf, len, &le));
}
// The casts change only the pointer type. No text is converted, so both identifier and value must
// already be UTF-8, and their lengths are passed on as given.
int ewf_set_utf8_header_value(void *h, const char *id, size_t id_len, const char *value, size_t value_len,
                              void **err)
{
    SMIF_ERR_CALL(libewf_error_t,
                  g_ewf.handle_set_utf8_header_value(ewf_h(h), reinterpret_cast<const uint8_t *>(id), id_len,
                                                      reinterpret_cast<const uint8_t *>(value), value_len, &le));
}
// The hash goes in as text under an identifier, unlike ewf_get_md5_hash and ewf_get_sha1_hash,
// which deliver raw bytes. A caller that moves a digest from one to the other has to format it
// first.
int ewf_set_utf8_hash_value(void *h, const char *id, size_t id_len, const char *value, size_t value_len, void **err)
{
    SMIF_ERR_CALL(libewf_error_t,
                  g_ewf.handle_set_utf8_hash_value(ewf_h(h), reinterpret_cast<const uint8_t *>(id), id_len,
                                                    reinterpret_cast<const uint8_t *>(value), value_len, &le));
}
int ewf_set_maximum_segment_size(void *h, uint64_t size, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_set_maximum_segment_size(ewf_h(h), size, &le));
}
int ewf_set_bytes_per_sector(void *h, uint32_t bps, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_set_bytes_per_sector(ewf_h(h), bps, &le));
}
int ewf_set_compression_values(void *h, int8_t level, uint8_t flags, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_set_compression_values(ewf_h(h), level, flags, &le));
}
int ewf_set_format(void *h, uint8_t format, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_set_format(ewf_h(h), format, &le));
}
// A yes or no question: 1 means corrupted, 0 means not and -1 is a failed call. Testing for "not
// 1" as failure, as elsewhere in these wrappers, would be wrong here.
int ewf_segment_files_corrupted(void *h, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_segment_files_corrupted(ewf_h(h), &le));
}
int ewf_get_number_of_checksum_errors(void *h, uint32_t *count, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_get_number_of_checksum_errors(ewf_h(h), count, &le));
}
// The index runs from 0 to one below the number from ewf_get_number_of_checksum_errors. Each entry
// is a range, given as its first sector and its number of sectors.
int ewf_get_checksum_error(void *h, uint32_t index, uint64_t *start, uint64_t *count, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_get_checksum_error(ewf_h(h), index, start, count, &le));
}
// The identifier is a GUID, so 16 bytes are expected.
int ewf_set_segment_file_set_identifier(void *h, const uint8_t *id, size_t len, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_set_segment_file_set_identifier(ewf_h(h), id, len, &le));
}
// Delivers the binary digest, so buf needs room for 16 bytes.
int ewf_get_md5_hash(void *h, uint8_t *buf, size_t size, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_get_md5_hash(ewf_h(h), buf, size, &le));
}
// As for MD5, but a SHA-1 digest takes 20 bytes.
int ewf_get_sha1_hash(void *h, uint8_t *buf, size_t size, void **err)
{
    SMIF_ERR_CALL(libewf_error_t, g_ewf.handle_get_sha1_hash(ewf_h(h), buf, size, &le));
}

// Designated initialisers must follow the order in which smif_ops declares its members. These
// slots therefore have to stay in this order, and the macro has to stay between .patterns and the
// opening functions in each record.
#define SMIF_BASE_SLOTS(P)                                                              \
    .get_version = P##_get_version, .error_sprint = P##_error_sprint,                   \
    .error_backtrace_sprint = P##_error_backtrace_sprint, .error_free = P##_error_free, \
    .initialize = P##_initialize, .free = P##_free

// empty slots stay null: a format without the function
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const smif_ops k_vmdk = {
    .id = SMIF_VMDK, .name = "vmdk", .patterns = "*.vmdk", SMIF_BASE_SLOTS(vmdk),
    .open = vmdk_open, .open_extent_data_files = vmdk_open_extent_data_files,
    .own_extent_name = vmdk_own_extent_name, .close = vmdk_close, .unsupported = vmdk_unsupported,
    .get_number_of_extents = vmdk_get_number_of_extents, .get_extent = vmdk_get_extent,
    .get_media_size = vmdk_get_media_size, .read_buffer_at_offset = vmdk_read,
};
// Opens by a single name, so open_files and the glob slots stay null. A caller has to test which
// way of opening a record offers.
const smif_ops k_vhdi = {
    .id = SMIF_VHDI, .name = "vhdi", .patterns = "*.vhd;*.vhdx", SMIF_BASE_SLOTS(vhdi),
    .open = vhdi_open, .close = vhdi_close, .unsupported = vhdi_unsupported,
    .get_bytes_per_sector = vhdi_get_bytes_per_sector,
    .get_media_size = vhdi_get_media_size, .read_buffer_at_offset = vhdi_read,
};
// The only record with write_buffer and the set_ functions, so it is the only format here that can
// be written. The patterns name first segments: image.e01 matches, image.e02 does not.
const smif_ops k_ewf = {
    .id = SMIF_EWF, .name = "ewf", .patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01", SMIF_BASE_SLOTS(ewf),
    .glob_with_format = ewf_glob_with_format, .glob_free = ewf_glob_free, .open_files = ewf_open_files,
    .close = ewf_close, .get_bytes_per_sector = ewf_get_bytes_per_sector, .get_media_size = ewf_get_media_size,
    .read_buffer_at_offset = ewf_read, .write_buffer = ewf_write_buffer,
    .set_utf8_header_value = ewf_set_utf8_header_value, .set_utf8_hash_value = ewf_set_utf8_hash_value,
    .set_maximum_segment_size = ewf_set_maximum_segment_size, .set_bytes_per_sector = ewf_set_bytes_per_sector,
    .set_compression_values = ewf_set_compression_values, .set_format = ewf_set_format,
    .segment_files_corrupted = ewf_segment_files_corrupted,
    .get_number_of_checksum_errors = ewf_get_number_of_checksum_errors,
    .get_checksum_error = ewf_get_checksum_error,
    .set_segment_file_set_identifier = ewf_set_segment_file_set_identifier,
    .get_md5_hash = ewf_get_md5_hash, .get_sha1_hash = ewf_get_sha1_hash,
};
const smif_ops k_smraw = {
    .id = SMIF_SMRAW, .name = "smraw", .patterns = "*.000;*.001", SMIF_BASE_SLOTS(smraw),
    .glob = smraw_glob, .glob_free = smraw_glob_free, .open_files = smraw_open_files, .close = smraw_close,
    .get_media_size = smraw_get_media_size, .read_buffer_at_offset = smraw_read,
};
const smif_ops k_qcow = {
    .id = SMIF_QCOW, .name = "qcow", .patterns = "*.qcow;*.qcow2;*.qcow3", SMIF_BASE_SLOTS(qcow),
    .open = qcow_open, .close = qcow_close, .get_media_size = qcow_get_media_size,
    .read_buffer_at_offset = qcow_read,
};
#pragma GCC diagnostic pop

// The five built-in formats take five slots, which leaves three for further calls of
// smif_register.
constexpr int k_slots = 8;
// Filled from the front, with null marking a free slot. Access is not locked.
const smif_ops *g_table[k_slots];

// The library behind each format and whether it could be loaded.
struct smif_lib {
    // The address of the record is the key by which smif_missing_lib finds the entry.
    const smif_ops *ops;
    const char *soname;
    // Generated by SMIF_LIB; on false it leaves the reason in the buffer it was given.
    bool (*load)(char *why, size_t size);
    // Set by libyal_smif_init. Until that has run, smif_missing_lib reports each of these
    // libraries as missing, with an empty reason.
    bool loaded;
    char why[512];  // the loader's reason when not
};
// in the order of registration
smif_lib g_libs[] = {
    {&k_vmdk, vmdk_soname, vmdk_load, false, ""},    {&k_vhdi, vhdi_soname, vhdi_load, false, ""},
    {&k_ewf, ewf_soname, ewf_load, false, ""},       {&k_smraw, smraw_soname, smraw_load, false, ""},
    {&k_qcow, qcow_soname, qcow_load, false, ""},
};

}  // namespace

// Stores the pointer, not a copy, so the record must live as long as the table. Duplicates are not
// detected. Returns 0, or -1 when all eight slots are taken.
int smif_register(const smif_ops *ops)
{
    for (auto &slot : g_table) {
        if (!slot) {
            slot = ops;
            return 0;
        }
    }
    return -1;
}

// Meant to run once. A second run would register the first three formats again in slots 5 to 7,
// find no room for the fourth and return -1.
int libyal_smif_init()
{
    for (smif_lib &lib : g_libs) {
        // Registration comes before loading and does not depend on it. smif_find therefore still
        // recognises an image whose library is absent, and smif_missing_lib can then name that
        // library.
        if (smif_register(lib.ops) != 0) return -1;
        // a library that cannot be loaded fails the opens of its format only
        lib.loaded = lib.load(lib.why, sizeof(lib.why));
        // The version can be asked for only after a successful load, because get_version calls
        // through a pointer that is null before.
        if (lib.loaded)
            BD_VERB("lib%s ver=%s\n", lib.ops->name, lib.ops->get_version());
        else
            BD_DBG("lib%s: %s\n", lib.ops->name, lib.why);
    }
    // Success means that the formats are registered, even if none of the libraries could be
    // loaded.
    return 0;
}

// Returns the file name of the library that a format lacks, or null if nothing is missing. Ask
// this before calling a slot of the record, since its wrappers go through null pointers when the
// library was not loaded. The returned strings are static and must not be freed.
const char *smif_missing_lib(const smif_ops *ops, const char **why)
{
    for (const smif_lib &lib : g_libs) {
        if (lib.ops != ops || lib.loaded) continue;
        // The reason is optional for the caller, and *why is written only when a library is
        // missing.
        if (why) *why = lib.why;
        return lib.soname;
    }
    // Also reached for a record that is not in g_libs, such as one added through smif_register
    // alone: it counts as having no missing library.
    return nullptr;
}

const smif_ops *smif_find(const char *path)
{
    // Searches from the last slot down, so a record registered later wins over an earlier one with
    // the same pattern. With the five built-in formats, slots 7 to 5 are empty and qcow in slot 4
    // is tried first.
    for (int i = k_slots - 1; i >= 0; i--) {
        const smif_ops *ops = g_table[i];
        if (!ops) continue;
        char list[256];
        // Works on a copy because the record is const and its semicolon form is still needed by
        // smif_patterns. The buffer leaves 255 characters for a record's patterns.
        str_safecopy(list, sizeof(list), ops->patterns);
        // The matcher is given alternatives separated by bars, so "*.vhd;*.vhdx" becomes
        // "*.vhd|*.vhdx".
        for (char *p = list; *p; p++)
            if (*p == ';') *p = '|';
        if (pl_glob_imatch_any(path, list)) return ops;
    }
    return nullptr;
}

// Joins the patterns of all registered formats in slot order, whether or not their libraries were
// loaded.
void smif_patterns(char *buf, size_t size)
{
    // With no room even for the terminator, the buffer must not be touched.
    if (size == 0) return;
    // The appends below need a terminated string to start from, and an empty table then gives an
    // empty string.
    buf[0] = '\0';
    for (const smif_ops *ops : g_table) {
        if (!ops) continue;
        // The separator goes before each entry, the first included, so the result starts with one:
        // ";*.vmdk;*.vhd;*.vhdx" and so on. That suits a caller who appends it to a list of its
        // own.
        str_safecat(buf, size, ";");
        str_safecat(buf, size, ops->patterns);
    }
}
