// Chained piece reads and writes; see file_chain.h.
#include "roreri/tframe/file_chain.h"

#include <cstring>

#include "roreri/basic/pl_vector.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_diff.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

namespace {

// Bytes go out lowest first by shifting, so the wire format doesn't depend on the host's byte
// order or on alignment. That matters in write requests, where a payload of odd length pushes the
// next entry header to an odd address. 0x01020304 becomes 04 03 02 01.
void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t *p)
{
    uint32_t v = 0;
    // The byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

uint64_t get_u64(const uint8_t *p)
{
    uint64_t v = 0;
    // The cast to 64 bits comes first because the shift reaches 56, beyond the width of an int.
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// base + delta as a device offset; false when it is below 0 or beyond the
// largest file offset.
bool chain_offset(uint64_t base, int32_t delta, uint64_t *out)
{
    // Refused before the cast to int64_t below, where such a base would turn negative. out stays
    // untouched on false.
    if (base > static_cast<uint64_t>(INT64_MAX)) return false;
    int64_t at = 0;
    // With base 4096, a delta of -4096 gives offset 0 and passes, while -4097 gives -1 and is
    // refused.
    if (__builtin_add_overflow(static_cast<int64_t>(base), static_cast<int64_t>(delta), &at) || at < 0) return false;
    *out = static_cast<uint64_t>(at);
    return true;
}

// No bounds check here: i must be below piece_count(s), which also covers the case of a side
// without a piece list.
file_chain_piece *piece_at(file_chain_state *s, uint32_t i)
{
    return static_cast<file_chain_piece *>(s->pieces->ptrs[i]);
}

uint32_t piece_count(const file_chain_state *s)
{
    return s->pieces != nullptr ? s->pieces->count : 0;
}

// Makes a side with two buffers of buf_size bytes but no piece list; file_chain_begin supplies
// that for each pass. buf_size must not grow afterwards, because the batch code checks its limits
// against it.
file_chain_state *file_chain_state_new(uint32_t buf_size)
{
    auto *s = static_cast<file_chain_state *>(os_malloc0(sizeof(file_chain_state)));
    if (s == nullptr) return nullptr;
    // A batch is written before it is sent and an answer is read only as
    // far as it came: the buffers need no zeroing, and untouched they cost
    // no memory in passes that never batch (local ends, nothing differs).
    s->request = static_cast<uint8_t *>(os_malloc(buf_size));
    s->answer = static_cast<uint8_t *>(os_malloc(buf_size));
    if (s->request == nullptr || s->answer == nullptr) {
        os_free(s->request);
        os_free(s->answer);
        os_free(s);
        return nullptr;
    }
    return s;
}

// The list owns its pieces and each piece owns its data, so they are released from the inside out.
// Clearing pieces makes a second call do nothing, which lets begin, end and exit call this in
// turn.
void file_chain_free_pieces(file_chain_state *s)
{
    if (s == nullptr || s->pieces == nullptr) return;
    for (uint32_t i = 0; i < piece_count(s); i++) {
        file_chain_piece *p = piece_at(s, i);
        os_free(p->data);
        os_free(p);
    }
    ptr_vector_free(s->pieces);
    s->pieces = nullptr;
}

void state_free(file_chain_state *s)
{
    if (s == nullptr) return;
    file_chain_free_pieces(s);
    os_free(s->request);
    os_free(s->answer);
    os_free(s);
}

// Once pushed, the piece belongs to the list. If either the data or the list slot can't be had,
// the piece is released here and the list keeps what it held.
int file_chain_push_piece(file_chain_state *s, uint32_t off, uint32_t len)
{
    auto *p = static_cast<file_chain_piece *>(os_malloc0(sizeof(file_chain_piece)));
    if (p == nullptr) return -1;
    p->offset = static_cast<int32_t>(off);
    p->len = len;
    p->data = static_cast<uint8_t *>(os_malloc(len));
    if (p->data == nullptr || ptr_vector_push_back(s->pieces, p) != 0) {
        os_free(p->data);
        os_free(p);
        return -1;
    }
    return 0;
}

// The list stores pointers, so the comparator gets pointers to those slots and dereferences once
// more. Comparing instead of subtracting avoids a wrapped unsigned difference.
int file_chain_cmp_len(const void *a, const void *b)
{
    const auto *x = *static_cast<file_chain_piece *const *>(a);
    const auto *y = *static_cast<file_chain_piece *const *>(b);
    return x->len < y->len ? -1 : (x->len > y->len ? 1 : 0);
}

// Orders signed offsets, so a piece below the base comes before one above it. file_chain_diff uses
// this order to pair the two sides.
int file_chain_cmp_off(const void *a, const void *b)
{
    const auto *x = *static_cast<file_chain_piece *const *>(a);
    const auto *y = *static_cast<file_chain_piece *const *>(b);
    return x->offset < y->offset ? -1 : (x->offset > y->offset ? 1 : 0);
}

// req_len 0 is the mark of an empty batch, as the first entry brings the 8-byte base with it. The
// buffers' contents are left alone.
void batch_reset(file_chain_state *s)
{
    s->expected = 0;
    s->req_len = 0;
    s->first = 0;
    s->count = 0;
}

// A failure: named through on_error; the pass's result is what the callback
// left in result, else -1.
int fail(file_chain_ctx *c, file_chain_state *s, const char *op, int is_read, uint64_t off)
{
    s->op = op;
    s->is_read = is_read;
    s->err_off = off;
    if (c->on_error != nullptr) c->on_error(c, s);
    const int r = c->result.load();
    return r != 0 ? r : -1;
}

// The progress callback: true when it stops the pass.
bool file_chain_progress(file_chain_ctx *c, file_chain_state *s)
{
    if (c->progress == nullptr) return false;
    const int32_t r = c->progress(c, s);
    if (r == 0) return false;
    c->stop.store(r);
    return true;
}

// A result that a callback has already set wins over the plain -8 for a stopped pass.
int stopped(file_chain_ctx *c)
{
    const int r = c->result.load();
    return r != 0 ? r : -8;
}

// A piece whose offset does not give a device offset is refused.
bool piece_offset_ok(file_chain_ctx *c, file_chain_state *s, const file_chain_piece *p, const char *op, int is_read,
                     int *r)
{
    uint64_t at = 0;
    if (chain_offset(s->base, p->offset, &at)) return true;
    PAL_ERR("off=%d error: Data may be incorrect\n", p->offset);
    *r = fail(c, s, op, is_read, s->base);
    return false;
}

// One piece read directly: 0, 1 when the progress callback stopped it, or
// the failure's result.
int file_chain_piece_read(file_chain_ctx *c, file_chain_state *s, file_chain_piece *p)
{
    int r = 0;
    if (!piece_offset_ok(c, s, p, "pread", 1, &r)) return r;
    // The offset is sign-extended to 64 bits, so the unsigned sum also works downwards: base 4096
    // with offset -512 gives 3584. The check above has already ruled out a result below 0.
    const uint64_t at = s->base + static_cast<uint64_t>(static_cast<int64_t>(p->offset));
    while (p->rlen < p->len) {
        // A piece of 100 bytes with a buf_size of 32 is read in steps of 32, 32, 32 and 4.
        const uint32_t step = p->len - p->rlen < c->buf_size ? p->len - p->rlen : c->buf_size;
        // Capacity grows by a full buffer per step and asked by the bytes really requested, so the
        // two together show how well the steps were filled.
        s->read_capacity += c->buf_size;
        s->read_asked += step;
        const int32_t n = c->dry ? static_cast<int32_t>(step) : c->pread(s->dev, p->data + p->rlen, step, at + p->rlen);
        // A count above step is refused like an error, as rlen would otherwise run past the bytes
        // asked for.
        if (n < 0 || static_cast<uint32_t>(n) > step) return fail(c, s, "pread", 1, s->base);
        p->rlen += static_cast<uint32_t>(n);
        s->read_recent += static_cast<uint32_t>(n);
        s->read_total += static_cast<uint32_t>(n);
        // A short read, including 0 bytes, ends the piece without an error here, so the loop can't
        // spin. check_whole later finds rlen below len and fails the pass.
        if (static_cast<uint32_t>(n) < step) return 0;
        // Asked only between steps of one piece; after the last step the pass loop makes the call
        // itself.
        if (p->rlen < p->len && file_chain_progress(c, s)) return 1;
    }
    return 0;
}

// Sends the current read batch and takes its answer: 0 or a result.
int file_chain_pread_buf(file_chain_ctx *c, file_chain_state *s)
{
    // An empty batch is a success, so the pass can flush without checking first.
    if (s->req_len == 0) return 0;
    s->read_capacity += c->buf_size;
    s->read_asked += s->expected;
    // A dry pass runs the answering side without operations. It fills in the length fields, so the
    // parsing below sees a complete answer.
    const int32_t n = c->dry ? file_chain_cpread_buf(nullptr, nullptr, s->request, s->req_len, s->answer, c->buf_size,
                                                     nullptr)
                             : c->cpread(s->dev, s->request, s->req_len, s->answer, c->buf_size);
    if (n < 0) return fail(c, s, "cpread", 1, s->base);
    // The callback's length is cut to the size of the answer buffer, so parsing can't leave it.
    const uint32_t alen = static_cast<uint32_t>(n) < c->buf_size ? static_cast<uint32_t>(n) : c->buf_size;
    uint32_t pos = 0;
    uint32_t k = 0;
    bool ended = false;
    while (pos < alen) {
        if (alen - pos < 4) {
            PAL_ERR("blen=%d error: Not Enough Data\n", static_cast<int>(alen - pos));
            return -1;
        }
        // An entry beyond those sent is refused, and so is one that follows a short entry, because
        // a short entry must be the last.
        if (k >= s->count || ended) {
            PAL_ERR("idx=%d error: Too much Data\n", static_cast<int>(s->count));
            return -1;
        }
        const int32_t v = static_cast<int32_t>(get_u32(s->answer + pos));
        file_chain_piece *p = piece_at(s, s->first + k);
        // The length is held against both the piece and the rest of the answer before the copy.
        // The subtraction can't wrap, as at least 4 bytes are known to remain.
        if (v < 0 || static_cast<uint32_t>(v) > p->len || static_cast<uint32_t>(v) > alen - pos - 4) {
            PAL_ERR("len=%d error: Data may be incorrect or incomplete\n", v);
            return -1;
        }
        memcpy(p->data, s->answer + pos + 4, static_cast<size_t>(v));
        p->rlen = static_cast<uint32_t>(v);
        s->read_recent += static_cast<uint32_t>(v);
        s->read_total += static_cast<uint32_t>(v);
        pos += 4 + static_cast<uint32_t>(v);
        k++;
        if (static_cast<uint32_t>(v) < p->len) ended = true;
    }
    batch_reset(s);
    return 0;
}

// Sends the current write batch and takes its answer: 0 or a result.
int file_chain_pwrite_buf(file_chain_ctx *c, file_chain_state *s)
{
    if (s->req_len == 0) return 0;
    s->write_capacity += c->buf_size;
    s->write_asked += s->req_len;
    // Taken before the reset below clears them; the answer can't be matched to its pieces without
    // them.
    const uint32_t first = s->first;
    const uint32_t count = s->count;
    const int32_t n = c->dry ? file_chain_cpwrite_buf(nullptr, nullptr, s->request, s->req_len, s->answer,
                                                      c->buf_size, nullptr)
                             : c->cpwrite(s->dev, s->request, s->req_len, s->answer, c->buf_size);
    // the batch is never sent again, whatever its answer
    batch_reset(s);
    if (n < 0) return fail(c, s, "cpwrite", 0, s->base);
    const uint32_t alen = static_cast<uint32_t>(n) < c->buf_size ? static_cast<uint32_t>(n) : c->buf_size;
    uint32_t pos = 0;
    uint32_t k = 0;
    bool ended = false;
    while (pos < alen) {
        if (alen - pos < 4) {
            PAL_ERR("blen=%d error: Not Enough Data\n", static_cast<int>(alen - pos));
            return -1;
        }
        if (k >= count || ended) {
            PAL_ERR("idx=%d error: Too much Data\n", static_cast<int>(k));
            return -1;
        }
        const int32_t w = static_cast<int32_t>(get_u32(s->answer + pos));
        file_chain_piece *p = piece_at(s, first + k);
        // The limit is rlen, not len, because the batch carried only the bytes that had been read.
        if (w < 0 || static_cast<uint32_t>(w) > p->rlen) {
            PAL_ERR("len=%d error: Data may be incorrect or incomplete\n", w);
            return -1;
        }
        p->wlen = w;
        s->write_recent += static_cast<uint32_t>(w);
        s->write_total += static_cast<uint32_t>(w);
        pos += 4;
        k++;
        if (static_cast<uint32_t>(w) < p->rlen) ended = true;
    }
    return 0;
}

// One piece written directly: its rlen bytes.  0, 1 stopped, or a result.
int file_chain_piece_write(file_chain_ctx *c, file_chain_state *s, file_chain_piece *p)
{
    int r = 0;
    if (!piece_offset_ok(c, s, p, "pwrite", 0, &r)) return r;
    const uint64_t at = s->base + static_cast<uint64_t>(static_cast<int64_t>(p->offset));
    uint32_t done = 0;
    while (done < p->rlen) {
        const uint32_t step = p->rlen - done < c->buf_size ? p->rlen - done : c->buf_size;
        s->write_capacity += c->buf_size;
        s->write_asked += step;
        const int32_t n = c->dry ? static_cast<int32_t>(step) : c->pwrite(s->dev, p->data + done, step, at + done);
        if (n < 0 || static_cast<uint32_t>(n) > step) return fail(c, s, "pwrite", 0, at + done + step);
        done += static_cast<uint32_t>(n);
        // Updated after each step, so a stopped or short write still leaves the true count in the
        // piece.
        p->wlen = static_cast<int32_t>(done);
        s->write_recent += static_cast<uint32_t>(n);
        s->write_total += static_cast<uint32_t>(n);
        if (static_cast<uint32_t>(n) < step) return 0;
        if (done < p->rlen && file_chain_progress(c, s)) return 1;
    }
    return 0;
}

// Appends the entry {offset, len} of piece i to the batch, the base first
// when the batch is empty.
void batch_entry(file_chain_state *s, uint32_t i, const file_chain_piece *p, uint32_t len)
{
    if (s->req_len == 0) {
        s->first = i;
        put_u64(s->request, s->base);
        s->req_len = 8;
    }
    put_u32(s->request + s->req_len, static_cast<uint32_t>(p->offset));
    put_u32(s->request + s->req_len + 4, len);
    s->req_len += 8;
    s->count++;
}

// After a pass: every piece must be whole.  A short answer leaves the later
// pieces empty, and nothing may be compared or written from them.
int check_whole(file_chain_ctx *c, file_chain_state *s, bool read, bool (*direct)(const file_chain_ctx *,
                                                                                    const file_chain_piece *))
{
    for (uint32_t i = 0; i < piece_count(s); i++) {
        file_chain_piece *p = piece_at(s, i);
        // When writing, the count is compared with len although only rlen bytes were sent, so a
        // piece that was not read whole can't pass as written.
        const uint32_t done = read ? p->rlen : (p->wlen < 0 ? 0 : static_cast<uint32_t>(p->wlen));
        if (done >= p->len) continue;
        uint64_t at = 0;
        chain_offset(s->base, p->offset, &at);
        PAL_ERR("off=%lld len=%u %s=%u error: Data may be incorrect or incomplete\n", static_cast<long long>(at),
                p->len, read ? "rlen" : "wlen", done);
        const char *op = direct(c, p) ? (read ? "pread" : "pwrite") : (read ? "cpread" : "cpwrite");
        return fail(c, s, op, read ? 1 : 0, at);
    }
    return 0;
}

// Leaves batching to pieces whose answer entry stays below the buffer size: with a buf_size of 32,
// 27 bytes are batched and 28 are read directly.
bool read_direct(const file_chain_ctx *c, const file_chain_piece *p)
{
    return !c->batch_read || p->len + 4 >= c->buf_size;
}

// The 16 bytes are the base and one entry header, so a batched piece fits even as the first of its
// batch. With a buf_size of 32, 16 bytes are batched and 17 written directly.
bool write_direct(const file_chain_ctx *c, const file_chain_piece *p)
{
    return !c->batch_write || 16 + static_cast<uint64_t>(p->len) > c->buf_size;
}

// Within the loop r is 0 to go on, 1 when the progress callback stopped the pass, or a failure's
// result. The recent and total counts start over here, while the capacity and asked counts keep
// adding up over passes.
int file_chain_pread_side(void *dev, file_chain_ctx *c, file_chain_state *s, uint64_t base, uint32_t *total)
{
    s->dev = dev;
    s->base = base;
    s->read_recent = 0;
    s->read_total = 0;
    batch_reset(s);
    const uint32_t n = piece_count(s);
    int r = 0;
    for (uint32_t i = 0; i < n && r == 0; i++) {
        file_chain_piece *p = piece_at(s, i);
        p->rlen = 0;
        if (read_direct(c, p)) {
            // The open batch goes out before a direct piece, which keeps the pieces of a batch
            // consecutive.
            r = file_chain_pread_buf(c, s);
            if (r == 0) r = file_chain_piece_read(c, s, p);
        } else {
            if (!piece_offset_ok(c, s, p, "cpread", 1, &r)) break;
            const uint32_t entry = s->req_len == 0 ? 16 : 8;
            // Both directions must fit. With a buf_size of 32 and 5-byte pieces, three entries
            // take 32 request bytes and 27 answer bytes; a fourth would need 40 and 36, so the
            // batch is sent first. After that, the minimum buf_size and read_direct ensure that
            // the entry fits an empty batch.
            if (s->req_len + entry > c->buf_size || s->expected + 4 + p->len > c->buf_size) {
                r = file_chain_pread_buf(c, s);
                if (r != 0) break;
            }
            batch_entry(s, i, p, p->len);
            s->expected += 4 + p->len;
        }
        if (r == 0 && file_chain_progress(c, s)) r = 1;
    }
    if (r == 0) {
        // Sends what the loop left in the last, partly filled batch.
        r = file_chain_pread_buf(c, s);
        if (r == 0 && file_chain_progress(c, s)) r = 1;
    }
    // Drops a batch that a stop or failure left unsent, so none of it reaches a later pass.
    batch_reset(s);
    // Given on failure and stop too, so the caller learns how much was moved.
    if (total != nullptr) *total = s->read_total;
    if (r == 1) return stopped(c);
    if (r != 0) return r;
    return check_whole(c, s, true, read_direct);
}

}  // namespace

int file_chain_init(file_chain_ctx *chain)
{
    // 32 bytes leave room for the base and an entry header plus some payload. The raised value is
    // stored back, since the batch limits are tested against it.
    if (chain->buf_size < 32) chain->buf_size = 32;
    chain->side = file_chain_state_new(chain->buf_size);
    if (chain->side == nullptr) return -1;
    // side2 is left as it came when two_sided is 0. The caller must pass it as null then, because
    // begin and exit look at the pointer and not at the flag.
    if (chain->two_sided) {
        chain->side2 = file_chain_state_new(chain->buf_size);
        if (chain->side2 == nullptr) {
            file_chain_exit(chain);
            return -1;
        }
    }
    return 0;
}

int file_chain_exit(file_chain_ctx *chain)
{
    state_free(chain->side);
    state_free(chain->side2);
    chain->side = nullptr;
    chain->side2 = nullptr;
    return 0;
}

// Drops the pieces of the previous pass and gives each existing side a fresh list, while the
// buffers are reused. It must come before file_chain_add, which pushes into these lists.
int file_chain_begin(file_chain_ctx *chain)
{
    chain->stop.store(0);
    chain->result.store(0);
    chain->pending_len = 0;
    chain->pending_off = 0;
    for (file_chain_state *s : {chain->side, chain->side2}) {
        if (s == nullptr) continue;
        file_chain_free_pieces(s);
        batch_reset(s);
        s->pieces = ptr_vector_new(8);
        if (s->pieces == nullptr) return -1;
    }
    return 0;
}

// Holds one pending range back so that the next call can extend it. Adding (0,4), (4,4), (16,8)
// and then length 0 yields two pieces, {0,8} and {16,8}. Without the closing call the last range
// would never reach the lists.
int file_chain_add(file_chain_ctx *chain, uint32_t offset, uint32_t len)
{
    if (len > 0 && chain->pending_len == 0) {
        chain->pending_off = offset;
        chain->pending_len = len;
        return 0;
    }
    // Only a range that starts exactly where the pending one ends is merged. A gap, an overlap or
    // a step back starts a new piece, so the order of the calls decides how much merges.
    if (len > 0 && offset == chain->pending_off + chain->pending_len) {
        chain->pending_len += len;
        return 0;
    }
    if (chain->pending_len != 0) {
        if (file_chain_push_piece(chain->side, chain->pending_off, chain->pending_len) != 0) return -1;
        // Both sides get the same ranges but separate data buffers, so two devices can be read and
        // then compared.
        if (chain->two_sided && file_chain_push_piece(chain->side2, chain->pending_off, chain->pending_len) != 0)
            return -1;
    }
    chain->pending_off = offset;
    chain->pending_len = len;
    if (len == 0) {
        // With the shortest first, the pieces small enough for batching lie next to each other,
        // and no direct piece forces a half-filled batch out between them.
        ptr_vector_sort_by(chain->side->pieces, file_chain_cmp_len);
        if (chain->side2 != nullptr && chain->side2->pieces != nullptr)
            ptr_vector_sort_by(chain->side2->pieces, file_chain_cmp_len);
    }
    return 0;
}

int file_chain_pread(void *dev, file_chain_ctx *chain, uint64_t base, uint32_t *total)
{
    return file_chain_pread_side(dev, chain, chain->side, base, total);
}

int file_chain_pread2(void *dev, file_chain_ctx *chain, uint64_t base, uint32_t *total)
{
    file_chain_state *fctx = chain->side2;
    // The second side exists only when two_sided was set at init.
    PAL_ASSERT(fctx!=NULL);
    return file_chain_pread_side(dev, chain, chain->side2, base, total);
}

// Writes the data that file_chain_pread left in the first side, so a read of that side must come
// first. The second side is not touched.
int file_chain_pwrite(void *dev, file_chain_ctx *chain, uint64_t base, uint32_t *total)
{
    file_chain_state *s = chain->side;
    s->dev = dev;
    s->base = base;
    s->write_recent = 0;
    s->write_total = 0;
    batch_reset(s);
    const uint32_t n = piece_count(s);
    int r = 0;
    for (uint32_t i = 0; i < n && r == 0; i++) {
        file_chain_piece *p = piece_at(s, i);
        p->wlen = 0;
        if (write_direct(chain, p)) {
            r = file_chain_pwrite_buf(chain, s);
            if (r == 0) r = file_chain_piece_write(chain, s, p);
        } else {
            if (!piece_offset_ok(chain, s, p, "cpwrite", 0, &r)) break;
            // Unlike a read entry, this one carries its payload. With a buf_size of 64 and 10-byte
            // pieces the request grows to 26, 44 and 62 bytes; a fourth would make 80, so the
            // batch is sent first.
            const uint32_t entry = (s->req_len == 0 ? 16 : 8) + p->rlen;
            if (s->req_len + entry > chain->buf_size) {
                r = file_chain_pwrite_buf(chain, s);
                if (r != 0) break;
            }
            batch_entry(s, i, p, p->rlen);
            // batch_entry has already moved req_len past the header, so the payload lands directly
            // behind it and is then counted in.
            memcpy(s->request + s->req_len, p->data, p->rlen);
            s->req_len += p->rlen;
        }
        if (r == 0 && file_chain_progress(chain, s)) r = 1;
    }
    if (r == 0) {
        r = file_chain_pwrite_buf(chain, s);
        if (r == 0 && file_chain_progress(chain, s)) r = 1;
    }
    batch_reset(s);
    if (total != nullptr) *total = s->write_total;
    if (r == 1) return stopped(chain);
    if (r != 0) return r;
    return check_whole(chain, s, false, write_direct);
}

// Compares what earlier reads left in both sides. The pieces stay in offset order afterwards, so a
// following write goes by offset and may alternate between batches and direct pieces.
int file_chain_diff(file_chain_ctx *chain, mem_diff_ctx *diff)
{
    file_chain_state *a = chain->side;
    file_chain_state *b = chain->side2;
    if (a == nullptr || b == nullptr || a->pieces == nullptr || b->pieces == nullptr) return 0;
    // Sorting by length alone doesn't fix the order of equally long pieces, so both sides are put
    // in offset order to make index i mean the same range in each.
    ptr_vector_sort_by(a->pieces, file_chain_cmp_off);
    ptr_vector_sort_by(b->pieces, file_chain_cmp_off);
    const uint32_t n = piece_count(a) < piece_count(b) ? piece_count(a) : piece_count(b);
    for (uint32_t i = 0; i < n; i++) {
        file_chain_piece *p = piece_at(a, i);
        file_chain_piece *q = piece_at(b, i);
        uint64_t at = 0;
        if (!chain_offset(a->base, p->offset, &at)) continue;
        // The difference is placed at the first side's device offset, even if the second side was
        // read at another base. The lengths are the bytes really read, which may differ between
        // the two.
        mem_diff_add_buf(diff, at, p->data, p->rlen, q->data, q->rlen);
    }
    return 0;
}

// Releases the pieces but keeps the sides and their buffers for the next file_chain_begin;
// file_chain_exit frees those.
int file_chain_end(file_chain_ctx *chain)
{
    file_chain_free_pieces(chain->side);
    file_chain_free_pieces(chain->side2);
    chain->pending_len = 0;
    return 0;
}

void file_chain_buf_dump(file_chain_ctx *chain, int which)
{
    file_chain_state *s = which == 0 ? chain->side : chain->side2;
    if (s == nullptr) return;
    PAL_DBG("[%d]===========================\n", which);
    for (uint32_t i = 0; i < piece_count(s); i++) {
        file_chain_piece *p = piece_at(s, i);
        PAL_DBG("off=%d len=%d rlen=%d wlen=%d\n", p->offset, static_cast<int>(p->len), static_cast<int>(p->rlen),
                p->wlen);
    }
    PAL_DBG("===========================\n");
}

namespace {

// Logs the length and, when errp is given, records it there too. Returning -1 lets the callers
// refuse in a single statement.
int32_t refuse_lbs(pl_err *errp, uint32_t n)
{
    PAL_ERR("lbs=%d <8\n", static_cast<int>(n));
    if (errp != nullptr) ERRP_SET(errp, -1, "invalid param lbs=%d <8", static_cast<int>(n));
    return -1;
}

int32_t refuse_data(pl_err *errp, const char *what, int32_t v)
{
    PAL_ERR("%s=%d error: Data may be incorrect\n", what, v);
    if (errp != nullptr) ERRP_SET(errp, -1, "Data may be incorrect");
    return -1;
}

}  // namespace

// Works through the entries in order and packs the answers without gaps. Entries of 10 and 20
// bytes give 14 + 24 = 38 answer bytes when both are read whole. A request of just the base gives
// an empty answer.
int32_t file_chain_cpread_buf(void *user, const file_chain_ops *ops, const void *request, uint32_t request_len,
                              void *answer, uint32_t answer_size, pl_err *errp)
{
    const auto *req = static_cast<const uint8_t *>(request);
    auto *ans = static_cast<uint8_t *>(answer);
    if (request_len < 8) return refuse_lbs(errp, request_len);
    const uint64_t base = get_u64(req);
    uint32_t alen = 0;
    for (uint32_t pos = 8; pos < request_len; pos += 8) {
        const uint32_t left = request_len - pos;
        if (left < 8) return refuse_lbs(errp, left);
        const int32_t delta = static_cast<int32_t>(get_u32(req + pos));
        const int32_t len = static_cast<int32_t>(get_u32(req + pos + 4));
        uint64_t at = 0;
        // Tested before the read, which writes straight into the answer behind the length field.
        // The sum is made in 64 bits so that a large len can't wrap it.
        if (len < 0 || static_cast<uint64_t>(alen) + 4 + static_cast<uint64_t>(len) > answer_size ||
            !chain_offset(base, delta, &at))
            return refuse_data(errp, "len", len);
        int32_t n = len;
        if (ops != nullptr) {
            // The data goes 4 bytes past the entry's start; the length field is filled in
            // afterwards, when the real count is known.
            n = ops->pread(user, ans + alen + 4, static_cast<uint32_t>(len), at);
            if (n < 0) {
                if (errp != nullptr && ops->error != nullptr) ops->error(user, errp);
                return -1;
            }
            if (n > len) return refuse_data(errp, "len", n);
        }
        put_u32(ans + alen, static_cast<uint32_t>(n));
        alen += 4 + static_cast<uint32_t>(n);
        // If the first of two 10-byte entries yields 6 bytes, the answer ends after 4 + 6 = 10
        // bytes and the second entry is not read.
        if (n < len) return static_cast<int32_t>(alen);
    }
    return static_cast<int32_t>(alen);
}

// Entries are written as they are met, not checked in advance, so a refusal or failure at a later
// entry returns -1 with the earlier ones already on the device.
int32_t file_chain_cpwrite_buf(void *user, const file_chain_ops *ops, const void *request, uint32_t request_len,
                               void *answer, uint32_t answer_size, pl_err *errp)
{
    const auto *req = static_cast<const uint8_t *>(request);
    auto *ans = static_cast<uint8_t *>(answer);
    if (request_len < 8) return refuse_lbs(errp, request_len);
    const uint64_t base = get_u64(req);
    uint32_t alen = 0;
    uint32_t pos = 8;
    while (pos < request_len) {
        const uint32_t left = request_len - pos;
        if (left < 8) return refuse_lbs(errp, left);
        if (alen + 4 > answer_size) return refuse_data(errp, "olen", static_cast<int32_t>(answer_size));
        const int32_t delta = static_cast<int32_t>(get_u32(req + pos));
        const int32_t len = static_cast<int32_t>(get_u32(req + pos + 4));
        uint64_t at = 0;
        // The payload must lie within the rest of the request. left is at least 8 here, so the
        // subtraction can't wrap.
        if (len < 0 || static_cast<uint64_t>(len) > left - 8 || !chain_offset(base, delta, &at)) {
            PAL_ERR("len=%d error: Data may be incorrect\n", len);
            if (errp != nullptr) ERRP_SET(errp, -1, "Data may be incorrect");
            return -1;
        }
        int32_t w = len;
        if (ops != nullptr) {
            w = ops->pwrite(user, req + pos + 8, static_cast<uint32_t>(len), at);
            if (w < 0) {
                if (errp != nullptr && ops->error != nullptr) ops->error(user, errp);
                return -1;
            }
            // A count above len is cut to len, so the answer never claims more than the entry
            // held.
            if (w > len) w = len;
        }
        put_u32(ans + alen, static_cast<uint32_t>(w));
        alen += 4;
        // The short count is the last one in the answer; the entries after it are not written.
        if (w < len) return static_cast<int32_t>(alen);
        // Steps over the header and the whole payload to the next entry.
        pos += 8 + static_cast<uint32_t>(len);
    }
    return static_cast<int32_t>(alen);
}
