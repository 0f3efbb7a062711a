// Block codecs behind one handle: "none" (id 0) and "lz4" (id 1).  The ids
// are stored in zvz headers and exchanged with the remote file service, so
// they never change.  A user embeds a zero-initialised zcomp, names the codec
// (by name, or by id when the name is empty), opens it and packs and unpacks
// whole raw blocks; no framing is added.
#pragma once

#include <cstddef>
#include <cstdint>

// One codec; the records are constant.
struct zcomp_method {
    const char *name;  // matched exactly (case-sensitive)
    uint32_t id;
    void *(*create)(void *param);  // the working state, NULL on failure
    void (*destroy)(void *state);
    // Packed length, 0 or negative on failure.
    int (*compress)(void *state, const void *src, int src_len, void *dst, int dst_cap);
    // Unpacked length, negative on malformed input.
    int (*decompress)(void *state, const void *src, int src_len, void *dst, int dst_cap);
    void *reserved1;
    void *reserved2;
};

// The built-in codecs, NULL-terminated: "none", "lz4".
extern const zcomp_method *const zcomp_methods[];

// An open codec.
struct zcomp_inst {
    const zcomp_method *method;
    void *state;
};

// The handle, embedded in its user's record and zero-initialised there.
struct zcomp {
    zcomp_inst *instance;   // NULL when closed
    uint8_t *scratch;       // page-aligned, owned; NULL when none
    uint32_t scratch_size;
    char name[16];          // wanted codec; empty: chosen by id
    uint32_t id;            // wanted id; after an open, the id in use
};

#define ZCOMP_ID_NONE 0u
#define ZCOMP_ID_LZ4 1u

int zcomp_init();
// Closes first; then opens by name or id.  0, or -1 (the handle stays closed).
int zcomp_open_ex(zcomp *z);
int zcomp_close(zcomp *z);
// The codec's results; -1 when the handle is closed.
int sdcomp_pack(zcomp *z, const void *src, int src_len, void *dst, int dst_cap);
int sdcomp_unpack(zcomp *z, const void *src, int src_len, void *dst, int dst_cap);
// Largest packed size of n input bytes; 0 beyond 0x7E000000.
uint32_t zcomp_bound(uint64_t n);
// A page-aligned scratch buffer of at least size bytes owned by the handle.
void *zcomp_alloc_align_pagesize(zcomp *z, uint32_t size);
// Unpacks into the scratch buffer (*out); 0 only when exactly expected_len
// bytes came out.
int zcomp_unpack_scratch(zcomp *z, const void *src, int src_len, void **out, uint32_t expected_len);

// Instance level.
zcomp_inst *zcomp_inst_create(const zcomp_method *method, void *param);
zcomp_inst *zcomp_inst_create_by_name(const char *name, void *param);
zcomp_inst *zcomp_inst_create_by_id(uint32_t id, void *param);
zcomp_inst *zcomp_inst_create_by_name0(const char *name);
zcomp_inst *zcomp_inst_create_by_id0(uint32_t id);
void zcomp_inst_destroy(zcomp_inst *inst);
uint32_t zcomp_inst_id(const zcomp_inst *inst);
int zcomp_inst_compress(zcomp_inst *inst, const void *src, int src_len, void *dst, int dst_cap);
int zcomp_inst_decompress(zcomp_inst *inst, const void *src, int src_len, void *dst, int dst_cap);
