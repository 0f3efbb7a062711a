// Binary value records: layout parsing and field reads.
#include "libbsv/value.h"

#include <cstdio>
#include <cstring>

#include "libbsv/bsv_tag.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_map.h"
#include "roreri/string/str_tool.h"

namespace {

// A size of -1 marks a string, whose length is known only from the NUL in each record.
struct type_word {
    const char *word;
    int type;
    int size;
};

constexpr type_word k_types[] = {
    {"u8", VAL_TYPE_U8, 1}, {"u16", VAL_TYPE_U16, 2}, {"u32", VAL_TYPE_U32, 4}, {"u64", VAL_TYPE_U64, 8},
    {"str", VAL_TYPE_STR, -1},
};

// Both loops start at the most significant byte and shift it upwards. The bytes 01 02 give 258 in
// big-endian order and 513 in little-endian order.
uint64_t read_number(const uint8_t *p, int size, int big_endian)
{
    uint64_t v = 0;
    if (big_endian) {
        for (int i = 0; i < size; i++)
            v = (v << 8) | p[i];
    } else {
        for (int i = size - 1; i >= 0; i--)
            v = (v << 8) | p[i];
    }
    return v;
}

// Offset of string field idx, walking from the first string and never past
// len; with store, the offsets passed are kept in the descriptor.  -1 when
// the record ends first, also before the NUL of the string itself: the
// caller reads it as a C string.
int string_offset(bsv_value *ctx, const uint8_t *rec, int len, int idx, bool store)
{
    // Only the first string has an offset fixed by the layout; each later one starts after the NUL
    // before it. In a type-1 record the first string starts at 21, so a tag "bsv" has its NUL at
    // 24 and the next string starts at 25.
    int off = ctx->val[ctx->first_str].offset;
    for (int i = ctx->first_str; i < idx; i++) {
        if (off >= len)
            return -1;
        const void *nul = memchr(rec + off, 0, static_cast<size_t>(len - off));
        if (nul == nullptr)
            return -1;
        off = static_cast<int>(static_cast<const uint8_t *>(nul) - rec) + 1;
        if (store)
            ctx->val[i + 1].offset = off;
    }
    if (off >= len || memchr(rec + off, 0, static_cast<size_t>(len - off)) == nullptr)
        return -1;
    return off;
}

// Shared by all the getters. The result is zeroed first, so a number that lies beyond the record
// reads as 0 together with -1, and a string that cannot be reached reads as "".
int get_imp(value2 *out, bsv_value *ctx, const void *record, int len, int idx, bool store)
{
    memset(out, 0, sizeof(*out));
    // clang-format off
    PL_CHK_ASSERT_TAG(BSV_LOG_TAG, idx<ctx->count_idx, -1);
    // clang-format on
    if (idx < 0)
        return -1;
    const bsv_field &f = ctx->val[idx];
    const uint8_t *rec = static_cast<const uint8_t *>(record);
    out->type = f.type;
    if (f.type != VAL_TYPE_STR) {
        if (f.offset + f.size > len)
            return -1;
        const uint64_t v = read_number(rec + f.offset, f.size, ctx->big_endian);
        switch (f.type) {
        case VAL_TYPE_U8:
            out->data.u8 = static_cast<uint8_t>(v);
            break;
        case VAL_TYPE_U16:
            out->data.u16 = static_cast<uint16_t>(v);
            break;
        case VAL_TYPE_U32:
            out->data.u32 = static_cast<uint32_t>(v);
            break;
        default:
            out->data.u64 = v;
        }
        return 0;
    }
    // The kept offsets belong to this record, so the pointer is noted with them. Reads with store
    // set therefore change the descriptor, and threads must not share it for them without a lock.
    if (store)
        ctx->record = rec;
    const int off = string_offset(ctx, rec, len, idx, store);
    if (off < 0) {
        out->data.str = "";
        return -1;
    }
    out->data.str = reinterpret_cast<const char *>(rec + off);
    return 0;
}

// The result of get_imp is dropped here, so a record too short for the field gives 0, the same as
// a stored 0.
uint64_t get_number(bsv_value *ctx, const void *record, int len, int idx)
{
    PL_CHK_ASSERT_TAG(BSV_LOG_TAG, idx < ctx->count_idx, 0);
    // clang-format off
    PL_CHK_ASSERT_TAG(BSV_LOG_TAG, ctx->val[idx].type!=VALUE_TYPE_STRING, 0);
    // clang-format on
    value2 v;
    get_imp(&v, ctx, record, len, idx, true);
    // The mask keeps the field's own width, 0xff for size 1. Size 8 is handled apart because
    // shifting a 64-bit value by 64 is undefined.
    return v.data.u64 & (ctx->val[idx].size == 8 ? ~0ull : ((1ull << (8 * ctx->val[idx].size)) - 1));
}

} // namespace

// Runs in two passes over the same text: with ctx NULL it only checks and counts the fields, so
// that the caller can size the array, and with ctx it fills them. Strings must come after all
// numbers in a layout, since number offsets add up number sizes only. BSV_LAYOUT_LOG gives 11
// fields: sec at 0, usec at 8, pid at 12, tid at 16, level at 20 and tag at 21.
int value_get_info(bsv_value *ctx, const char *layout)
{
    int count = 0;
    int offset = 0;
    const char *p = layout;
    while (p != nullptr && *p != '\0') {
        char item[256];
        const char *next = str_ctok(p, ",", item, sizeof(item));
        // The type word follows the last dash, so a field name may contain dashes itself.
        char *dash = strrchr(item, '-');
        if (dash == nullptr) {
            BSV_ERR("buf=[%s] info=[%s] error\n", item, layout);
            return -1;
        }
        *dash = '\0';
        const char *word = dash + 1;
        const type_word *tw = nullptr;
        for (const type_word &t : k_types)
            if (strcmp(t.word, word) == 0)
                tw = &t;
        if (tw == nullptr) {
            BSV_ERR("type=[%s] error\n", word);
            return -1;
        }
        // A string item names several strings, separated by '|'.
        const char *name = item;
        while (true) {
            // Only string items are split at the bar; in a number item it would stay part of the
            // name.
            const char *bar = tw->type == VAL_TYPE_STR ? strchr(name, '|') : nullptr;
            const size_t n = bar != nullptr ? static_cast<size_t>(bar - name) : strlen(name);
            if (ctx != nullptr) {
                bsv_field &f = ctx->val[count];
                snprintf(f.name, sizeof(f.name), "%.*s", static_cast<int>(n), name);
                f.type = tw->type;
                f.size = tw->size;
                if (tw->type == VAL_TYPE_STR) {
                    if (ctx->first_str < 0) {
                        ctx->first_str = count;
                        f.offset = offset;
                    } else {
                        // The place of a later string depends on the record, so string_offset
                        // fills it in during a read.
                        f.offset = -1;
                    }
                } else {
                    f.offset = offset;
                    offset += tw->size;
                }
            }
            count++;
            if (bar == nullptr)
                break;
            name = bar + 1;
        }
        if (next == nullptr || *next == '\0')
            break;
        p = next + 1;
    }
    return count;
}

// The layout text is kept by pointer and must outlive the descriptor. The first pass rejects a bad
// layout before anything is allocated.
bsv_value *bsv_value_init(const char *layout, int big_endian)
{
    BSV_VERB("==>\n");
    const int n = value_get_info(nullptr, layout);
    if (n < 0) {
        BSV_DBG("value_get_info failed\n");
        return nullptr;
    }
    bsv_value *ctx = static_cast<bsv_value *>(os_malloc0(sizeof(bsv_value)));
    if (ctx == nullptr)
        return nullptr;
    // An empty layout has no fields; one element is still requested, so that a NULL result can
    // only mean failure.
    ctx->val = static_cast<bsv_field *>(os_malloc0(sizeof(bsv_field) * static_cast<size_t>(n > 0 ? n : 1)));
    ctx->names = str_map_create(STR_MAP_KEY_TEXT);
    if (ctx->val == nullptr || ctx->names == nullptr) {
        bsv_value_exit(ctx);
        return nullptr;
    }
    ctx->layout = layout;
    ctx->big_endian = big_endian;
    // Must be set before the second pass: the zeroed memory would otherwise claim that field 0 is
    // the first string, and no string would get the fixed offset.
    ctx->first_str = -1;
    ctx->count_idx = value_get_info(ctx, layout);
    // The map holds index + 1, because index 0 stored as a pointer would be NULL and look like a
    // missing name.
    for (int i = 0; i < ctx->count_idx; i++)
        str_map_add(ctx->names, ctx->val[i].name, reinterpret_cast<const void *>(static_cast<intptr_t>(i + 1)));
    str_map_sort(ctx->names);
    return ctx;
}

int bsv_value_exit(bsv_value *ctx)
{
    if (ctx == nullptr)
        return 0;
    str_map_free(ctx->names);
    os_free(ctx->val);
    os_free(ctx);
    return 0;
}

int bsv_value_get_count(bsv_value *ctx)
{
    // clang-format off
    PL_ASSERT_TAG(BSV_LOG_TAG, ctx!=NULL);
    // clang-format on
    return ctx->count_idx;
}

// The name lies inside the descriptor and is valid until bsv_value_exit.
const char *bsv_value_get_name(bsv_value *ctx, int idx)
{
    // clang-format off
    PL_ASSERT_TAG(BSV_LOG_TAG, ctx!=NULL);
    // clang-format on
    if (idx < 0 || idx >= ctx->count_idx)
        return nullptr;
    return ctx->val[idx].name;
}

int bsv_value_get(value2 *out, bsv_value *ctx, const void *record, int len, int idx)
{
    return get_imp(out, ctx, record, len, idx, true);
}

// A wider field is cut to its low byte: a u32 field holding 300 gives 44.
uint8_t bsv_value_get_u8(bsv_value *ctx, const void *record, int len, int idx)
{
    return static_cast<uint8_t>(get_number(ctx, record, len, idx));
}

uint16_t bsv_value_get_u16(bsv_value *ctx, const void *record, int len, int idx)
{
    return static_cast<uint16_t>(get_number(ctx, record, len, idx));
}

uint32_t bsv_value_get_u32(bsv_value *ctx, const void *record, int len, int idx)
{
    return static_cast<uint32_t>(get_number(ctx, record, len, idx));
}

uint64_t bsv_value_get_u64(bsv_value *ctx, const void *record, int len, int idx)
{
    return get_number(ctx, record, len, idx);
}

// The text is not copied: the pointer leads into the record and is valid only as long as the
// record's buffer. A record that ends before the string's NUL gives "".
const char *bsv_value_get_str(bsv_value *ctx, const void *record, int len, int idx)
{
    PL_CHK_ASSERT_TAG(BSV_LOG_TAG, idx < ctx->count_idx, nullptr);
    // clang-format off
    PL_CHK_ASSERT_TAG(BSV_LOG_TAG, ctx->val[idx].type==VALUE_TYPE_STRING, nullptr);
    // clang-format on
    value2 v;
    get_imp(&v, ctx, record, len, idx, true);
    return v.data.str;
}

// Reads without storing, so the offsets kept from an earlier read stay as they were. An unknown
// name gives -1 and leaves out untouched.
int bsv_value_get_by_name(bsv_value *ctx, const void *record, int len, const char *name, value2 *out)
{
    const intptr_t slot = reinterpret_cast<intptr_t>(str_map_get(ctx->names, name));
    if (slot <= 0)
        return -1;
    return get_imp(out, ctx, record, len, static_cast<int>(slot - 1), false);
}

// There is nothing to free, since a string value only points into its record.
int bsv_value_clear(value2 *out)
{
    memset(out, 0, sizeof(*out));
    return 0;
}
