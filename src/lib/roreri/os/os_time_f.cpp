// Time layouts, calendar conversions, time texts and the host name.
#include "roreri/os/os_time.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <stdio.h>

#include <string>
#include <string_view>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_kv2.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_safe.h"

// Formats broken-down times as text and converts between clock seconds, calendar fields and text.
// Texts in a numbered layout are built by this function; its callers differ in whether they break
// the seconds down as local time or UTC, and in what they store when that fails. Functions that go
// through os_localtime share one result per thread, so they use its fields before the thread
// converts again. In the other direction os_time_parse fills a tm, which os_mktime or os_timegm
// then turns into seconds.
char *os_get_time_type2(const struct tm *tm, const uint32_t *nsec, int type, char *buf, size_t size)
{
    const int year = tm->tm_year + 1900;
    const int mon = tm->tm_mon + 1;
    const uint32_t ns = nsec ? *nsec : 0;
    // Fractions are cut, not rounded: 123456789 ns gives ms 123 and us 123456, so the text never
    // runs ahead of the reading.
    const int ms = static_cast<int>(ns / 1000000);
    const int us = static_cast<int>(ns / 1000);
    switch (type) {
    case OS_TIME_DATE_TIME:
        str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", year, mon, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec);
        break;
    case OS_TIME_DATE_TIME_MS:
        str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, mon, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, ms);
        break;
    case OS_TIME_DATE_TIME_US:
        str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", year, mon, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, us);
        break;
    case OS_TIME_DATE_TIME_NS:
        str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%09d", year, mon, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, static_cast<int>(ns));
        break;
    case OS_TIME_TIME:
        str_sprintf_s(buf, size, "%02d:%02d:%02d", tm->tm_hour, tm->tm_min, tm->tm_sec);
        break;
    case OS_TIME_TIME_MS:
        str_sprintf_s(buf, size, "%02d:%02d:%02d.%03d", tm->tm_hour, tm->tm_min, tm->tm_sec, ms);
        break;
    case OS_TIME_COMPACT:
        str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d", year, mon, tm->tm_mday, tm->tm_hour, tm->tm_min,
                      tm->tm_sec);
        break;
    case OS_TIME_COMPACT_MS:
        str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d%03d", year, mon, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, ms);
        break;
    case OS_TIME_COMPACT_US:
        str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d%06d", year, mon, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, us);
        break;
    default:
        PAL_ERR("invalid type=%d", type);
        break;
    }
    return buf;
}

char *os_get_time_now_type(int type, char *buf, size_t size)
{
    os_timespec now = {0, 0};
    os_get_realtime(&now);
    // localtime_r: the shared result of localtime would race between
    // logging threads.
    const time_t t = static_cast<time_t>(now.sec);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        if (size > 0)
            buf[0] = '\0';
        return buf;
    }
    return os_get_time_type2(&tm, &now.nsec, type, buf, size);
}

// Calendar conversions.

struct tm *os_localtime(int64_t sec)
{
    thread_local struct tm result;
    const time_t t = static_cast<time_t>(sec);
    return localtime_r(&t, &result);
}

int64_t os_mktime(struct tm *tm)
{
    // mktime also writes to *tm: it normalises fields that are out of range, so 32 January comes
    // back as 1 February.
    return static_cast<int64_t>(mktime(tm));
}

int64_t os_timegm(struct tm *tm)
{
    const time_t t = timegm(tm);
    if (t == static_cast<time_t>(-1)) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int64_t>(t);
}

uint32_t os_get_date_packed()
{
    os_timespec now = {0, 0};
    os_get_realtime(&now);
    const struct tm *tm = os_localtime(now.sec);
    // 0 cannot be mistaken for a date, since a real day of the month is at least 1.
    if (tm == nullptr)
        return 0;
    // As in tm, the year counts from 1900 and the month from 0: 5 March 2024 packs 124, 2 and 5
    // into 0x7C0205. With the year on top, a later date is the larger number.
    return (static_cast<uint32_t>(tm->tm_year) << 16) | (static_cast<uint32_t>(tm->tm_mon) << 8) |
           static_cast<uint32_t>(tm->tm_mday);
}

int os_get_systime(os_systime *rec)
{
    os_timespec now = {0, 0};
    os_get_realtime(&now);
    const struct tm *tm = os_localtime(now.sec);
    // -1 lies outside the weekdays 0-6, and *rec is left as it was.
    if (tm == nullptr)
        return -1;
    rec->year = static_cast<uint16_t>(tm->tm_year + 1900);
    rec->month = static_cast<uint16_t>(tm->tm_mon + 1);
    rec->wday = static_cast<uint16_t>(tm->tm_wday);
    rec->day = static_cast<uint16_t>(tm->tm_mday);
    rec->hour = static_cast<uint16_t>(tm->tm_hour);
    rec->minute = static_cast<uint16_t>(tm->tm_min);
    rec->second = static_cast<uint16_t>(tm->tm_sec);
    rec->msec = static_cast<uint16_t>(now.nsec / 1000000);
    return tm->tm_wday;
}

// Formatting.

namespace {

// Common body of the local and UTC forms. It converts into a tm on the stack, so a pointer the
// caller got from os_localtime keeps its contents.
char *rec_str(const os_timespec *rec, int type, char *buf, size_t size, bool utc)
{
    if (size > 0)
        buf[0] = '\0';
    struct tm tm;
    const time_t t = static_cast<time_t>(rec->sec);
    if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr)
        return buf;
    return os_get_time_type2(&tm, &rec->nsec, type, buf, size);
}

// Room for the longest layout: 29 characters with nanoseconds and a four-digit year, plus the
// terminator.
constexpr size_t kTmpSize = 64;
constexpr size_t kTimeStrTmpSize = 24;

}  // namespace

char *os_time_rec_str(const os_timespec *rec, int type, char *buf, size_t size)
{
    return rec_str(rec, type, buf, size, false);
}

char *os_time_rec_str_utc(const os_timespec *rec, int type, char *buf, size_t size)
{
    return rec_str(rec, type, buf, size, true);
}

char *os_time_rec_str_tmp(const os_timespec *rec, int type)
{
    // This buffer is separate from the one in os_get_time_now_type_tmp, so a result of each can be
    // used together; two results of this function cannot, as the second overwrites the first.
    thread_local char buf[kTmpSize];
    return os_time_rec_str(rec, type, buf, sizeof(buf));
}

char *os_get_time_now_type_tmp(int type)
{
    thread_local char buf[kTmpSize];
    return os_get_time_now_type(type, buf, sizeof(buf));
}

char *os_time_str(int64_t sec, char *buf, size_t size)
{
    const struct tm *tm = os_localtime(sec);
    if (tm == nullptr) {
        str_safecopy(buf, size, "0000-00-00 00:00:00");
        return buf;
    }
    return os_get_time_type2(tm, nullptr, OS_TIME_DATE_TIME, buf, size);
}

char *os_time_str_tmp(int64_t sec)
{
    thread_local char buf[kTimeStrTmpSize];
    return os_time_str(sec, buf, sizeof(buf));
}

char *os_elapsed_str(uint64_t start_us, char *buf, size_t size)
{
    // start_us must come from os_mono_us as well: the subtraction is unsigned, and a start later
    // than now would wrap to a huge value. With 2500042 us elapsed, sec is 2 and us is 500042,
    // giving "2.500042".
    const uint64_t d = os_mono_us() - start_us;
    const uint64_t sec = d / 1000000;
    const uint64_t us = d - sec * 1000000;
    str_sprintf_s(buf, size, "%d.%06u", static_cast<int>(sec), static_cast<unsigned>(us));
    return buf;
}

char *os_get_date_by_name(const char *name, char *buf, size_t size)
{
    // The distances are whole days of 86400 seconds, not calendar steps: last_mon on 31 March
    // gives 1 March, and last_year on 5 March 2024 gives 6 March 2023 because of the leap day.
    static constexpr struct {
        const char *name;
        int64_t back;
    } kNames[] = {{"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000}};
    for (const auto &n : kNames) {
        if (strcmp(name, n.name) != 0)
            continue;
        const struct tm *tm = os_localtime(os_time_sec() - n.back);
        if (tm == nullptr)
            str_safecopy(buf, size, "0000-00-00");
        else
            str_sprintf_s(buf, size, "%04d-%02d-%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
        return buf;
    }
    return buf;
}

// Host.

char *os_get_hostname(char *buf, size_t size)
{
    char name[256] = "";
    // gethostname need not terminate a name it cuts short, so the last byte is held back and set
    // below.
    if (gethostname(name, sizeof(name) - 1) != 0)
        name[0] = '\0';
    name[sizeof(name) - 1] = '\0';
    if (name[0] == '\0' || strcmp(name, "(none)") == 0)
        str_safecopy(buf, size, "none");
    else
        str_safecopy(buf, size, name);
    return buf;
}

// Parsing.

int os_time_parse(const char *text, int layout, struct tm *tm)
{
    // Fields that sscanf does not reach keep 0, so a bare date in layout 0 means midnight.
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    if (layout == OS_TIME_DATE_TIME) {
        sscanf(text, "%d-%d-%d %d:%d:%d", &year, &mon, &day, &hour, &min, &sec);
    } else if (layout == OS_TIME_COMPACT) {
        // fixed pieces: 4 digits of year, then five of 2
        auto piece = [text](size_t off, size_t len) {
            char p[8];
            str_substr_buf(text, off, len, p, sizeof(p));
            return static_cast<int>(str_atoi(p));
        };
        year = piece(0, 4);
        mon = piece(4, 2);
        day = piece(6, 2);
        hour = piece(8, 2);
        min = piece(10, 2);
        sec = piece(12, 2);
    } else {
        return -1;
    }
    // Back to tm's own counting: "20240305123000" gives tm_year 124, tm_mon 2, tm_mday 5, tm_hour
    // 12 and tm_min 30.
    tm->tm_year = year - 1900;
    tm->tm_mon = mon - 1;
    tm->tm_mday = day;
    tm->tm_hour = hour;
    tm->tm_min = min;
    tm->tm_sec = sec;
    // Leaves it to mktime to work out whether daylight saving time applies at that local time.
    tm->tm_isdst = -1;
    return 0;
}

int64_t os_time_from_str(const char *text, int layout)
{
    struct tm tm = {};
    if (os_time_parse(text, layout, &tm) != 0)
        return 0;
    return os_mktime(&tm);
}

int64_t os_time_from_str_utc(const char *text, int layout)
{
    struct tm tm = {};
    if (os_time_parse(text, layout, &tm) != 0)
        return 0;
    // UTC has no daylight saving time, so the -1 from os_time_parse is replaced.
    tm.tm_isdst = 0;
    return os_timegm(&tm);
}

int64_t os_time_from_str0(const char *text)
{
    return os_time_from_str(text, OS_TIME_DATE_TIME);
}
