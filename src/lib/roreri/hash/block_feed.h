// The buffering step that the block digests share: fill the partly filled
// block buffer first, run whole blocks straight from the input, keep the
// tail.  Each digest keeps its own length counter and padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Feeds p[0, len) through buffer (Block bytes, the first have pending):
// transform(blocks, count) runs count whole blocks.  Returns the bytes
// pending after the call.
template <size_t Block, typename Transform>
size_t digest_block_feed(uint8_t *buffer, size_t have, const uint8_t *p, size_t len, Transform transform)
{
    static_assert((Block & (Block - 1)) == 0, "a power of two");
    if (have) {
        const size_t need = Block - have;
        if (len < need) {
            memcpy(buffer + have, p, len);
            return have + len;
        }
        memcpy(buffer + have, p, need);
        transform(static_cast<const uint8_t *>(buffer), size_t(1));
        p += need;
        len -= need;
    }
    if (len >= Block) {
        transform(p, len / Block);
        p += len & ~(Block - 1);
        len &= Block - 1;
    }
    if (len)
        memcpy(buffer, p, len);
    return len;
}
