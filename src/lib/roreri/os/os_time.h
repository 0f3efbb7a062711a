// Reading the clocks and formatting times.
#pragma once

#include <sys/time.h>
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

// Calendar conversions (64-bit seconds; localtime_r/gmtime_r only).

// The current local time as eight 16-bit fields.
struct os_systime {
    uint16_t year;    // full year
    uint16_t month;   // 1-12
    uint16_t wday;    // 0 = Sunday
    uint16_t day;     // 1-31
    uint16_t hour;    // 0-23
    uint16_t minute;  // 0-59
    uint16_t second;  // 0-60
    uint16_t msec;    // milliseconds of the real-time clock
};

// Broken-down local time of the seconds in a per-thread result (overwritten
// by the thread's next call); NULL when they cannot be broken down.
struct tm *os_localtime(int64_t sec);
// mktime of a local broken-down time (tm_isdst honoured): seconds, or -1.
int64_t os_mktime(struct tm *tm);
// timegm of a UTC broken-down time: seconds, or -1 with EOVERFLOW.
int64_t os_timegm(struct tm *tm);
// Today's local date as (tm_year << 16) | (tm_mon << 8) | tm_mday.
uint32_t os_get_date_packed();
// Fills rec with the current local time; the day of the week.
int os_get_systime(os_systime *rec);

// Clocks.

// Real-time seconds.
int64_t os_time_sec();
// The real-time clock in seconds and microseconds; 1.
int os_gettimeofday(struct timeval *tv);
// Adds ms to rec; ms = -1 makes it the largest time {INT64_MAX, 0}
// ("never").  Negative ms borrow from the seconds.
void os_time_add_ms(os_timespec *rec, int64_t ms);
// Deadline of a timed wait ms from now on the monotonic clock (the clock of
// the event object's condition variable); ms = -1 gives 0x7FFFFFFF seconds.
// Returns the nanoseconds.
long os_get_abstime(struct timespec *abstime, int64_t ms);

// Formatting.  The record forms store "" first and keep it when the seconds
// cannot be broken down.
char *os_time_rec_str(const os_timespec *rec, int type, char *buf, size_t size);
char *os_time_rec_str_utc(const os_timespec *rec, int type, char *buf, size_t size);
// The same into a per-thread 64-byte buffer.
char *os_time_rec_str_tmp(const os_timespec *rec, int type);
char *os_get_time_now_type_tmp(int type);
// Local layout 0 of the seconds; "0000-00-00 00:00:00" when they cannot be
// broken down.
char *os_time_str(int64_t sec, char *buf, size_t size);
char *os_time_str_tmp(int64_t sec);  // per-thread 24-byte buffer
// "%d.%06u": seconds and microseconds elapsed since start (os_mono_us).
char *os_elapsed_str(uint64_t start_us, char *buf, size_t size);
// "today", "last_week" (7 days back), "last_mon" (30), "last_year" (365) as
// a local "%04d-%02d-%02d"; "0000-00-00" when it cannot be broken down; any
// other name leaves buf as it was.  Returns buf.
char *os_get_date_by_name(const char *name, char *buf, size_t size);

// Parsing of layouts 0 and 6 into a zeroed tm (tm_isdst -1): 0, or -1 for
// another layout.
int os_time_parse(const char *text, int layout, struct tm *tm);
// Seconds of the text read as local time / as UTC; 0 for a refused layout.
int64_t os_time_from_str(const char *text, int layout);
int64_t os_time_from_str_utc(const char *text, int layout);
int64_t os_time_from_str0(const char *text);

// The node name; "none" when it is empty or "(none)".  Returns buf.
char *os_get_hostname(char *buf, size_t size);
