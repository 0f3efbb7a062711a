// Reading the clocks and formatting times.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

// Seconds since the epoch and nanoseconds (0-999,999,999).
struct os_timespec {
    int64_t sec;
    uint32_t nsec;
};

// Layouts of os_get_time_type2.
enum os_time_type {
    OS_TIME_DATE_TIME = 0,     // "%04d-%02d-%02d %02d:%02d:%02d"
    OS_TIME_DATE_TIME_MS = 1,  // ... ".%03d"
    OS_TIME_DATE_TIME_US = 2,  // ... ".%06d"
    OS_TIME_DATE_TIME_NS = 3,  // ... ".%09d"
    OS_TIME_TIME = 4,          // "%02d:%02d:%02d"
    OS_TIME_TIME_MS = 5,       // "%02d:%02d:%02d.%03d"
    OS_TIME_COMPACT = 6,       // "%04d%02d%02d%02d%02d%02d"
    OS_TIME_COMPACT_MS = 7,    // ... "%03d"
    OS_TIME_COMPACT_US = 8,    // ... "%06d"
};

// Fills rec from clock_gettime of the clock; a failing clock is not reported.
void os_clock_gettime(int clock_id, os_timespec *rec);
// The real-time clock.
void os_get_realtime(os_timespec *rec);
// The broken-down time (and nanoseconds, 0 when nsec is NULL) in a layout;
// an unknown layout logs "invalid type=%d" and leaves buf as it was.
char *os_get_time_type2(const struct tm *tm, const uint32_t *nsec, int type, char *buf, size_t size);
// The current real time as local time in a layout.
char *os_get_time_now_type(int type, char *buf, size_t size);
