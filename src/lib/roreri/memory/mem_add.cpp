/*
 * Adds fixed-length digests into one 32-bit sum per byte position and can also keep each digest in
 * a slot chosen by block index. mem_add_buf changes sums, slots and counters under the lock; the
 * other functions use them without it, so a reset, restore or export belongs between batches, when
 * no worker is adding. The sums can leave as text and return through mem_add_set_sum to carry a
 * total on, or be folded into a digest of the same length as those added.
 */
#include "roreri/memory/mem_add.h"

#include <cstdio>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/hash/crc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_edit.h"
#include "roreri/string/str_hex.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_vector.h"

namespace {

// Accepts what fits a 32-bit sum in hex: "ffffffff" passes, while an empty item, "0x1f" or nine
// digits fail.
bool is_sum_item(const char *s)
{
    size_t n = 0;
    for (; s[n]; n++) {
        const char c = s[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return n >= 1 && n <= 8;
}

// Drops the separator after the last item (nothing for an empty text).
void drop_last(char *out)
{
    if (out[0]) str_set_last_chr(out, '\0');
}

}  // namespace

mem_add_ctx *mem_add_malloc(int len, int r_count, const char *saved)
{
    // The upper bound keeps len * 4 and len * 2 + 1 inside the int32_t fields that hold them.
    if (len <= 0 || len > (INT32_MAX - 1) / 4 || r_count < 0) return nullptr;
    auto *ctx = static_cast<mem_add_ctx *>(os_malloc0(sizeof(mem_add_ctx)));
    if (!ctx) return nullptr;
    ctx->len = len;
    ctx->r_count = r_count;
    ctx->sums_bytes = len * 4;
    ctx->sums = static_cast<uint32_t *>(os_calloc(static_cast<size_t>(len), sizeof(uint32_t)));
    bool ok = ctx->sums != nullptr;
    if (ok && r_count > 0) {
        ctx->records = static_cast<uint8_t *>(os_calloc(static_cast<size_t>(r_count), static_cast<size_t>(len)));
        // Two digits per digest byte and the terminator: a 32-byte digest needs 65.
        ctx->hex_size = len * 2 + 1;
        ctx->hex = static_cast<char *>(os_malloc0(static_cast<size_t>(ctx->hex_size)));
        ok = ctx->records && ctx->hex;
    }
    if (ok) {
        ctx->lock = mutex_malloc();
        ok = ctx->lock != nullptr;
    }
    // The record starts zero-filled, so members not yet allocated are still NULL when mem_add_free
    // runs over them.
    if (!ok) {
        mem_add_free(ctx);
        return nullptr;
    }
    if (saved && saved[0] && mem_add_set_sum(ctx, saved) != 0) PAL_ERR("set_sum [%s] failed\n", saved);
    return ctx;
}

int mem_add_free(mem_add_ctx *ctx)
{
    if (!ctx) return 0;
    mutex_free(ctx->lock);
    os_free(ctx->records);
    os_free(ctx->hex);
    os_free(ctx->sums);
    os_free(ctx);
    return 0;
}

int mem_add_buf(mem_add_ctx *ctx, const void *buf, int r_idx)
{
    PAL_ASSERT(buf != NULL);
    PAL_ASSERT(r_idx >= 0 && r_idx < ctx->r_count);
    const auto *d = static_cast<const uint8_t *>(buf);
    mutex_lock(ctx->lock);
    // With len 16, index 3 fills bytes 48 to 63. Adding an index twice overwrites its slot, yet
    // both digests stay in the sums and both are counted.
    if (ctx->records)
        memcpy(ctx->records + static_cast<size_t>(r_idx) * static_cast<size_t>(ctx->len), d,
               static_cast<size_t>(ctx->len));
    for (int i = 0; i < ctx->len; i++) ctx->sums[i] += d[i];
    ctx->now_r_count++;
    ctx->total++;
    mutex_unlock(ctx->lock);
    return 0;
}

// Old digests stay in the slots, but mem_add_get_record skips them because it stops at
// now_r_count. total is kept too.
int mem_add_reset(mem_add_ctx *ctx)
{
    memset(ctx->sums, 0, static_cast<size_t>(ctx->sums_bytes));
    ctx->now_r_count = 0;
    return 0;
}

// Lets one running sum span several batches that reuse the same slots.
int mem_add_restart(mem_add_ctx *ctx)
{
    ctx->now_r_count = 0;
    return 0;
}

uint64_t mem_add_get_total(const mem_add_ctx *ctx) { return ctx->total; }

int mem_add_get_sum(mem_add_ctx *ctx, char *out, size_t size)
{
    out[0] = '\0';
    for (int i = 0; i < ctx->len; i++) {
        // Holds the longest item: eight digits, the comma and the terminator. Sums 10, 255 and 0
        // build "a,ff,0," before drop_last removes the final comma.
        char item[16];
        snprintf(item, sizeof item, "%x,", ctx->sums[i]);
        if (str_safecat(out, size, item) != 0) {
            out[0] = '\0';
            return 0;
        }
    }
    drop_last(out);
    return 0;
}

int mem_add_set_sum(mem_add_ctx *ctx, const char *text)
{
    ctx->now_r_count = 0;
    str_vector v;
    str_vector_init(&v, 0);
    int result = -1;
    if (text && str_split(text, ",", &v) == 0 && v.count == ctx->len) {
        // All items are checked before the first is stored, so a bad text cannot leave a mix of
        // old and restored sums.
        bool ok = true;
        for (int i = 0; i < v.count && ok; i++) ok = is_sum_item(v.items[i]);
        if (ok) {
            for (int i = 0; i < v.count; i++) ctx->sums[i] = str_ato32x(v.items[i]);
            result = 0;
        }
    }
    str_vector_exit(&v);
    return result;
}

int mem_add_get_record(mem_add_ctx *ctx, char *out, size_t size)
{
    // Slots are printed as a run from 0, so the digests added since the last restart must have
    // used exactly the indexes 0 to now_r_count - 1, each once but in any order.
    PAL_ASSERT(ctx->now_r_count <= ctx->r_count);
    out[0] = '\0';
    for (int r = 0; r < ctx->now_r_count; r++) {
        str_bin_encode_hex(ctx->records + static_cast<size_t>(r) * static_cast<size_t>(ctx->len),
                           static_cast<size_t>(ctx->len), ctx->hex, static_cast<size_t>(ctx->hex_size));
        if (str_safecat(out, size, ctx->hex) != 0 || str_safecat(out, size, "|") != 0) {
            out[0] = '\0';
            return 0;
        }
    }
    drop_last(out);
    return 0;
}

int mem_add_get_digest(mem_add_ctx *ctx, void *out, size_t size)
{
    if (size < static_cast<size_t>(ctx->len)) return -1;
    auto *o = static_cast<uint8_t *>(out);
    for (int i = 0; i < ctx->len; i++) {
        const uint32_t s = ctx->sums[i];
        // Shifts fix the byte order whatever the machine's own: sum 0x01020304 enters the CRC as
        // 04 03 02 01.
        const uint8_t le[4] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16),
                               static_cast<uint8_t>(s >> 24)};
        o[i] = hash_crc8(le, sizeof le, 0);
    }
    return 0;
}
