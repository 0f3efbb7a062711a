// Range check of integer settings.
#pragma once

#include <cstdint>

// value below min: fix (and a warn line "[%s]=%d < min=%d fix=%d" when name
// is not NULL); value above a max other than 0: fix (and "[%s]=%d > max=%d
// fix=%d"); otherwise value.
int32_t var_int_check(int32_t value, const char *name, int32_t min, int32_t max, int32_t fix);
