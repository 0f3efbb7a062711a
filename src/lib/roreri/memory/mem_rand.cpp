// Random fills of data buffers from the platform's fast generators.
#include <cstring>

#include "roreri/hash/rand.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/pl_assert.h"

// Generator 0 fills the whole buffer in one call; other values draw 32-bit words one by one. Both
// return len.
int64_t memory_random_imp(int gen, void *buf, size_t len)
{
    PAL_CHK_ASSERT(buf, -1);
    if (gen == 0) {
        pl_rand_fill(buf, len);
        return static_cast<int64_t>(len);
    }
    char *p = static_cast<char *>(buf);
    const size_t words = len / 4;
    for (size_t i = 0; i < words; i++) {
        const uint32_t v = pl_rand_u32_proc();
        memcpy(p + i * 4, &v, 4);
    }
    // The tail takes part of one more word: len 10 uses two whole words and two bytes of a third.
    if (const size_t rest = len % 4) {
        const uint32_t v = pl_rand_u32_proc();
        memcpy(p + words * 4, &v, rest);
    }
    return static_cast<int64_t>(len);
}

int64_t memory_random(void *buf, size_t len) { return memory_random_imp(0, buf, len); }
