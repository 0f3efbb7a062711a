// Partition-table reader.
#pragma once

#include <cstdint>

struct bd_vol_info;

// Byte start and length of partition vol_idx (1-based) of the device at
// path; 0, or -1 with the reason in err (4096 bytes).
int libpart_get_vol(const char *path, int32_t vol_idx, bd_vol_info *out, char *err);
