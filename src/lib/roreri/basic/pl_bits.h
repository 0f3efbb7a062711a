// Base-2 logarithms.
#pragma once

#include <cstdint>

// floor(log2 x), and 0 for 0 and 1.
int pl_log2(uint32_t x);
int pl_log2_64(uint64_t x);
