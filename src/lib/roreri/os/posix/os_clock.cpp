// Clock readers.
#include <time.h>

#include "roreri/os/os_time.h"

void os_clock_gettime(int clock_id, os_timespec *rec)
{
    struct timespec ts = {0, 0};
    if (clock_gettime(static_cast<clockid_t>(clock_id), &ts) == 0) {
        rec->sec = static_cast<int64_t>(ts.tv_sec);
        rec->nsec = static_cast<uint32_t>(ts.tv_nsec);
    }
}

void os_get_realtime(os_timespec *rec)
{
    os_clock_gettime(CLOCK_REALTIME, rec);
}
