// SHA-1 and SHA-256 compression with the processor's SHA instructions, used
// when the processor has them.  Internal to the digest families.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when the SHA instructions are used.
int sha_hw_enabled();
// Switches the instructions off (0) or back on where available (1); the
// portable code then runs.  For tests and measurements.
void sha_hw_set(int on);

void sha1_transform_hw(uint32_t state[5], const uint8_t *p, size_t nblocks);
void sha256_transform_hw(uint32_t state[8], const uint8_t *p, size_t nblocks);
