// Block codecs behind one handle.
#include "libpack/pack_ex.h"

#include <lz4.h>

#include <cstring>

#include "liblog/log2.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_tool.h"

// Puts the codecs "none" and "lz4" behind one table of function pointers. A zcomp_inst pairs a
// method with the state its create call returned, and a zcomp handle holds one instance plus a
// reusable output buffer. zcomp_open_ex picks the codec by name or id; until it succeeds,
// sdcomp_pack and sdcomp_unpack return -1. zcomp_close releases the instance and the buffer, after
// which the handle can be opened again.
#define PACK_LOG(level_flags, ...) LOG2_TAG_PRINTF("pack", (level_flags), __VA_ARGS__)

namespace {

// "none": no state; the token only has to be non-null.
int g_none_token;

void *none_create(void *param) {
    (void)param;
    // zcomp_inst_create takes a null state as failure, so a codec without state still has to
    // return something.
    return &g_none_token;
}
void none_destroy(void *state) { (void)state; }
int none_copy(void *state, const void *src, int src_len, void *dst, int dst_cap) {
    (void)state;
    if (src_len < 0 || src_len > dst_cap) return -1;
    // memmove allows src and dst to overlap, and a length of 0 touches neither pointer.
    if (src_len > 0) memmove(dst, src, (size_t)src_len);
    return src_len;
}

// "lz4": one stream state per instance, so packing sets nothing up per block.
void *lz4_create(void *param) {
    (void)param;
    size_t size = (size_t)LZ4_sizeofState();
    void *state = os_malloc_align(size, 8);
    if (!state) return nullptr;
    // LZ4_initStream returns null when the memory is too small or badly aligned.
    if (!LZ4_initStream(state, size)) {
        os_free_align(state);
        return nullptr;
    }
    return state;
}
void lz4_destroy(void *state) { os_free_align(state); }
int lz4_compress(void *state, const void *src, int src_len, void *dst, int dst_cap) {
    // Each block is packed independently and can be unpacked alone. The last argument is LZ4's
    // acceleration: higher is faster but packs less. The result is 0, not negative, when dst_cap
    // is too small. The call writes to state, so two threads must not pack with one instance at
    // once.
    return LZ4_compress_fast_extState(state, static_cast<const char *>(src), static_cast<char *>(dst), src_len,
                                      dst_cap, 17);
}
int lz4_decompress(void *state, const void *src, int src_len, void *dst, int dst_cap) {
    (void)state;
    // Returns a negative value for malformed input or when the output would exceed dst_cap.
    return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), src_len, dst_cap);
}

const zcomp_method k_none = {"none", ZCOMP_ID_NONE, none_create, none_destroy, none_copy, none_copy, nullptr, nullptr};
const zcomp_method k_lz4 = {"lz4",          ZCOMP_ID_LZ4, lz4_create, lz4_destroy, lz4_compress, lz4_decompress,
                            nullptr,        nullptr};

}  // namespace

// The null entry ends the search by name. Lookup by id does not walk this table, so a new codec
// must also be added to zcomp_inst_create_by_id.
const zcomp_method *const zcomp_methods[] = {&k_none, &k_lz4, nullptr};

int zcomp_init() { return 0; }

zcomp_inst *zcomp_inst_create(const zcomp_method *method, void *param) {
    auto *inst = static_cast<zcomp_inst *>(os_malloc0(sizeof(zcomp_inst)));
    if (!inst) return nullptr;
    inst->method = method;
    inst->state = method->create(param);
    if (!inst->state) {
        os_free(inst);
        return nullptr;
    }
    return inst;
}

zcomp_inst *zcomp_inst_create_by_name(const char *name, void *param) {
    for (const zcomp_method *const *m = zcomp_methods; *m; ++m)
        if (strcmp((*m)->name, name) == 0) return zcomp_inst_create(*m, param);
    return nullptr;
}

zcomp_inst *zcomp_inst_create_by_id(uint32_t id, void *param) {
    if (id == k_none.id) return zcomp_inst_create(&k_none, param);
    if (id == k_lz4.id) return zcomp_inst_create(&k_lz4, param);
    return nullptr;
}

zcomp_inst *zcomp_inst_create_by_name0(const char *name) { return zcomp_inst_create_by_name(name, nullptr); }
zcomp_inst *zcomp_inst_create_by_id0(uint32_t id) { return zcomp_inst_create_by_id(id, nullptr); }

void zcomp_inst_destroy(zcomp_inst *inst) {
    if (!inst) return;
    inst->method->destroy(inst->state);
    os_free(inst);
}

uint32_t zcomp_inst_id(const zcomp_inst *inst) { return inst->method->id; }

int zcomp_inst_compress(zcomp_inst *inst, const void *src, int src_len, void *dst, int dst_cap) {
    return inst->method->compress(inst->state, src, src_len, dst, dst_cap);
}

int zcomp_inst_decompress(zcomp_inst *inst, const void *src, int src_len, void *dst, int dst_cap) {
    return inst->method->decompress(inst->state, src, src_len, dst, dst_cap);
}

// Clears the pointers it releases, so a second call does nothing. The handle itself is not freed.
int zcomp_close(zcomp *z) {
    if (z->instance) {
        zcomp_inst_destroy(z->instance);
        z->instance = nullptr;
    }
    if (z->scratch) {
        os_free_align(z->scratch);
        z->scratch = nullptr;
        z->scratch_size = 0;
    }
    return 0;
}

int zcomp_open_ex(zcomp *z) {
    // Drops an earlier instance and buffer, so reopening does not leak. It reads both pointers, so
    // a new handle must be zeroed before its first open.
    zcomp_close(z);
    z->name[sizeof(z->name) - 1] = '\0';
    // A non-empty name wins over the id.
    zcomp_inst *inst = z->name[0] ? zcomp_inst_create_by_name(z->name, nullptr) : zcomp_inst_create_by_id(z->id, nullptr);
    if (!inst) return -1;
    z->instance = inst;
    // After opening by name, the caller can read the codec's id here.
    z->id = zcomp_inst_id(inst);
    return 0;
}

int sdcomp_pack(zcomp *z, const void *src, int src_len, void *dst, int dst_cap) {
    if (!z->instance) return -1;
    return zcomp_inst_compress(z->instance, src, src_len, dst, dst_cap);
}

int sdcomp_unpack(zcomp *z, const void *src, int src_len, void *dst, int dst_cap) {
    if (!z->instance) return -1;
    return zcomp_inst_decompress(z->instance, src, src_len, dst, dst_cap);
}

// Largest size LZ4 may need for n input bytes, or 0 when n is over LZ4's input limit. For n = 1000
// it gives 1000 + 3 + 16 = 1019.
uint32_t zcomp_bound(uint64_t n) {
    if (n > 0x7E000000u) return 0;
    return (uint32_t)(n + n / 255 + 16);
}

// The buffer belongs to the handle: do not free it, and expect it to go away on zcomp_close or
// when a larger size is asked for. After a request for 4096, one for 1000 gets the same buffer and
// one for 8192 replaces it.
void *zcomp_alloc_align_pagesize(zcomp *z, uint32_t size) {
    if (pl_page_size < 2) {
        PACK_LOG(LOG2_WARN, "align must >=2\n");
        return nullptr;
    }
    if (z->scratch && z->scratch_size >= size) {
        z->scratch[0] = 0;
        return z->scratch;
    }
    auto *fresh = static_cast<uint8_t *>(os_malloc_align(size ? size : 1, (size_t)pl_page_size));
    // The old buffer goes even if the new allocation failed, and its contents are not carried
    // over.
    if (z->scratch) os_free_align(z->scratch);
    z->scratch = nullptr;
    z->scratch_size = 0;
    if (!fresh) return nullptr;
    fresh[0] = 0;
    z->scratch = fresh;
    z->scratch_size = size;
    return fresh;
}

// Returns 0 only when the block unpacks to exactly expected_len bytes. *out may be set on failure
// too, so use it only after 0.
int zcomp_unpack_scratch(zcomp *z, const void *src, int src_len, void **out, uint32_t expected_len) {
    void *buf = zcomp_alloc_align_pagesize(z, expected_len);
    if (!buf) return -1;
    *out = buf;
    // The codecs take int lengths, and a larger value would not survive the cast below.
    if (expected_len > 0x7FFFFFFFu) return -1;
    int n = sdcomp_unpack(z, src, src_len, buf, (int)expected_len);
    return n >= 0 && (uint32_t)n == expected_len ? 0 : -1;
}
