/*
 * Replaces an integer setting outside its range with the caller's fallback, which is returned as
 * given, without a range check of its own.
 */
#include "roreri/utils/var_chk.h"

#include "roreri/os/pal_log.h"

int32_t var_int_check(int32_t value, const char *name, int32_t min, int32_t max, int32_t fix) {
    if (value < min) {
        if (name) PAL_WARN("[%s]=%d < min=%d fix=%d", name, value, min, fix);
        return fix;
    }
    if (max == 0 || value <= max) return value;
    if (name) PAL_WARN("[%s]=%d > max=%d fix=%d", name, value, max, fix);
    return fix;
}
