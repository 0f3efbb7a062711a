/*
 * Serves small sequential reads from one buffer that is refilled by large reads of the source. The
 * buffer is used only when a read starts exactly where the last one stopped; any other offset
 * empties it. No lock guards the position, so one thread at a time may use a cache.
 */
#include "roreri/tframe/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "roreri/env/os_malloc.h"

read_ahead_cache *read_ahead_new(const read_ahead_opt *opt) {
    auto *c = static_cast<read_ahead_cache *>(os_malloc0(sizeof(read_ahead_cache)));
    if (c == nullptr) return nullptr;
    c->size = opt->size != 0 ? opt->size : 2u << 20;
    c->data = static_cast<uint8_t *>(os_malloc(c->size));
    if (c->data == nullptr) {
        os_free(c);
        return nullptr;
    }
    c->limit = opt->limit;
    c->user = opt->user;
    c->pread = opt->pread;
    return c;
}

int32_t read_ahead_pread(read_ahead_cache *c, void *buf, uint32_t n, uint64_t offset) {
    // A request as large as the buffer gains nothing from it and goes straight to the source,
    // without the limit being applied.
    if (n >= c->size) {
        c->valid = 0;
        return c->pread(c->user, buf, n, offset);
    }
    auto *out = static_cast<uint8_t *>(buf);
    uint32_t served = 0;
    if (c->valid != 0) {
        if (c->base + c->pos == offset) {
            // With a 100-byte buffer filled from 0 and 30 bytes taken, a read of 80 at 30 copies
            // 70 here, then refills from 100 for the last 10.
            uint32_t take = std::min(n, c->valid - c->pos);
            memcpy(out, c->data + c->pos, take);
            c->pos += take;
            if (c->pos >= c->valid) c->valid = 0;
            if (take == n) return int32_t(n);
            out += take;
            n -= take;
            offset += take;
            served = take;
        } else {
            c->valid = 0;
        }
    }
    uint32_t want = c->size;
    // With limit 250 and size 100, a refill at 200 asks for 50 bytes; at 250 or beyond the source
    // is not read.
    if (c->limit != 0) want = offset >= c->limit ? 0 : uint32_t(std::min<uint64_t>(c->size, c->limit - offset));
    int32_t r = 0;
    if (want != 0) {
        r = c->pread(c->user, c->data, want, offset);
        if (r < 0) {
            c->valid = 0;
            return -1;
        }
        if (uint32_t(r) > want) r = int32_t(want);  // a source never gives more than asked
    }
    uint32_t take = std::min(n, uint32_t(r));
    memcpy(out, c->data, take);
    c->base = offset;
    c->pos = take;
    // A fully consumed refill is marked empty, so valid stays above pos whenever it is not 0.
    c->valid = take >= uint32_t(r) ? 0 : uint32_t(r);
    return int32_t(served + take);
}

int read_ahead_drop(read_ahead_cache *c) {
    c->valid = 0;
    c->pos = 0;
    return 0;
}

int read_ahead_free(read_ahead_cache *c) {
    if (c == nullptr) return 0;
    os_free(c->data);
    os_free(c);
    return 0;
}
