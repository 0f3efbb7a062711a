// Time layouts.
#include "roreri/os/os_time.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_safe.h"

char *os_get_time_type2(const struct tm *tm, const uint32_t *nsec, int type, char *buf, size_t size)
{
    const int year = tm->tm_year + 1900;
    const int mon = tm->tm_mon + 1;
    const uint32_t ns = nsec ? *nsec : 0;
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
