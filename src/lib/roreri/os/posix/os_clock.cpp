// Clock readers.
#include <time.h>

#include "roreri/os/os_time.h"

// When the clock cannot be read, rec keeps its old contents; the callers here preset it to zero
// for that reason.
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

int64_t os_time_sec()
{
    os_timespec now = {0, 0};
    os_get_realtime(&now);
    return now.sec;
}

int os_gettimeofday(struct timeval *tv)
{
    os_timespec now = {0, 0};
    os_get_realtime(&now);
    tv->tv_sec = static_cast<time_t>(now.sec);
    // Cuts nanoseconds down to microseconds: 1999 ns becomes 1.
    tv->tv_usec = static_cast<suseconds_t>(now.nsec / 1000);
    return 1;
}

void os_time_add_ms(os_timespec *rec, int64_t ms)
{
    // -1 stands for no time limit and gives the largest second count instead of a sum.
    if (ms == -1) {
        rec->sec = INT64_MAX;
        rec->nsec = 0;
        return;
    }
    // ms % 1000 keeps the sign of ms: a negative part borrows a second.
    int64_t nsec = static_cast<int64_t>(rec->nsec) + (ms % 1000) * 1000000;
    // With 5 s 200000000 ns and ms = -1500, nsec becomes -300000000 and sec 4; the borrow below
    // makes that 3 s 700000000 ns.
    int64_t sec = rec->sec + ms / 1000;
    if (nsec > 999999999) {
        nsec -= 1000000000;
        sec++;
    } else if (nsec < 0) {
        nsec += 1000000000;
        sec--;
    }
    rec->sec = sec;
    rec->nsec = static_cast<uint32_t>(nsec);
}

long os_get_abstime(struct timespec *abstime, int64_t ms)
{
    os_timespec t = {0, 0};
    os_clock_gettime(CLOCK_MONOTONIC, &t);
    os_time_add_ms(&t, ms);
    // INT64_MAX would not fit a 32-bit time_t, so the unlimited case uses 0x7FFFFFFF. The deadline
    // is on CLOCK_MONOTONIC and must be waited for on that clock.
    abstime->tv_sec = ms == -1 ? static_cast<time_t>(0x7FFFFFFF) : static_cast<time_t>(t.sec);
    abstime->tv_nsec = static_cast<long>(t.nsec);
    return abstime->tv_nsec;
}
