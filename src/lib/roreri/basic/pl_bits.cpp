/*
 * Counts halvings until at most 1 remains: 10, 5, 2, 1 gives 3.
 */
#include "roreri/basic/pl_bits.h"

int pl_log2(uint32_t x)
{
    int n = 0;
    while (x > 1) {
        x >>= 1;
        n++;
    }
    return n;
}

int pl_log2_64(uint64_t x)
{
    int n = 0;
    while (x > 1) {
        x >>= 1;
        n++;
    }
    return n;
}
