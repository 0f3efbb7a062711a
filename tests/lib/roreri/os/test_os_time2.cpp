// Time texts, parsing, deadlines and calendar conversions, checked against
// date(1) and python3's datetime.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_time.h"
#include "support/log_capture.h"

namespace {

// Gives back the standard output of a shell command without its trailing line ends, so it can be
// compared directly with library text. The exit status is dropped: a failed popen or a command
// that prints nothing both come back as an empty string, which the callers then see as a mismatch.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The expression is placed inside single quotes for the shell, so it must not contain one itself;
// string literals in it use double quotes.
std::string py(const std::string &expr) {
    return run("python3 -c 'import datetime,time,calendar; print(" + expr + ")'");
}

// Pins the time zone for one test.
struct tz_guard {
    // The old value is copied into old_ because the pointer from getenv may stop being valid once
    // setenv changes the variable. tzset makes the C library pick up the new zone.
    explicit tz_guard(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // An unset TZ and an empty one mean different things to the C library, so had_ decides between
    // restoring the text and removing the variable.
    ~tz_guard() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool had_;
    std::string old_;
};

}  // namespace

// The zone is pinned to UTC so that the local forms must give the same text as the UTC forms, and
// one table serves both.
TEST(os_time2, nine_layouts_in_utc_match_date_and_python) {
    tz_guard tz("UTC");
    const std::string dt = run("date -u -d @1700000000 '+%F %T'");
    const std::string compact =
        py("datetime.datetime.fromtimestamp(1700000000, datetime.timezone.utc).strftime(\"%Y%m%d%H%M%S\")");
    const std::string hms = py("datetime.datetime.fromtimestamp(1700000000, datetime.timezone.utc).strftime(\"%H:%M:%S\")");
    ASSERT_EQ(dt, "2023-11-14 22:13:20");  // the oracles themselves
    ASSERT_EQ(compact.size(), 14u);
    // The index is the layout number. Fractions are cut, not rounded: 123456789 ns gives .123456
    // with six digits, where rounding would give .123457.
    const std::string want[9] = {dt,      dt + ".123",      dt + ".123456", dt + ".123456789", hms, hms + ".123",
                                 compact, compact + "123", compact + "123456"};
    const os_timespec rec = {1700000000, 123456789};
    for (int type = 0; type < 9; type++) {
        char buf[64];
        // The return value is the caller's own buffer, which is what allows the calls below to be
        // used directly as expressions.
        EXPECT_EQ(os_time_rec_str_utc(&rec, type, buf, sizeof(buf)), buf);
        EXPECT_EQ(std::string(buf), want[type]) << "utc type " << type;
        EXPECT_EQ(std::string(os_time_rec_str(&rec, type, buf, sizeof(buf))), want[type]) << "local type " << type;
        EXPECT_EQ(std::string(os_time_rec_str_tmp(&rec, type)), want[type]) << "tmp type " << type;
    }
    char buf[64];
    EXPECT_EQ(std::string(os_time_str(1700000000, buf, sizeof(buf))), dt);
    EXPECT_EQ(std::string(os_time_str_tmp(1700000000)), dt);

    // an unknown layout logs and leaves the buffer
    log_capture cap;
    strcpy(buf, "keep");
    os_time_rec_str_utc(&rec, 9, buf, sizeof(buf));
    EXPECT_STREQ(buf, "") << "the record forms store an empty text first";
    const auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "invalid type=9");
}

// INT64_MAX seconds lies roughly 292 billion years ahead, too far for the int that holds tm_year,
// so the conversion fails in any zone. The record forms answer with an empty text, os_time_str
// with an all-zero date, and os_localtime with null.
TEST(os_time2, times_that_cannot_be_broken_down) {
    const os_timespec huge = {INT64_MAX, 0};
    char buf[64] = "x";
    EXPECT_STREQ(os_time_rec_str(&huge, 0, buf, sizeof(buf)), "");
    EXPECT_STREQ(os_time_rec_str_utc(&huge, 0, buf, sizeof(buf)), "");
    EXPECT_STREQ(os_time_str(INT64_MAX, buf, sizeof(buf)), "0000-00-00 00:00:00");
    EXPECT_EQ(os_localtime(INT64_MAX), nullptr);
}

TEST(os_time2, time_beyond_2038_keeps_64_bit_seconds) {
    tz_guard tz("UTC");
    // This is above 2147483647, the largest signed 32-bit value. Cut to 32 bits it would become
    // -192522496, a moment in 1963.
    const int64_t t = 4102444800LL;  // 2100-01-01
    char buf[64];
    EXPECT_STREQ(os_time_str(t, buf, sizeof(buf)), run("date -u -d @4102444800 '+%F %T'").c_str());
    struct tm *tm = os_localtime(t);
    ASSERT_NE(tm, nullptr);
    // os_timegm reads the fields as UTC, so the round trip gives back t because the local zone is
    // UTC here.
    EXPECT_EQ(os_timegm(tm), t);
}

TEST(os_time2, add_ms_table) {
    struct row {
        os_timespec in;
        int64_t ms;
        os_timespec want;
    } rows[] = {
        {{10, 600000000}, 1500, {12, 100000000}},
        {{10, 200000000}, -1500, {8, 700000000}},
        {{10, 200000000}, -1, {INT64_MAX, 0}},
        {{10, 0}, 0, {10, 0}},
        {{10, 999999999}, 1, {11, 999999}},
        {{10, 0}, -1000, {9, 0}},
        {{10, 0}, -2, {9, 998000000}},
        {{0, 500000000}, 86400001, {86400, 501000000}},
    };
    for (const row &r : rows) {
        os_timespec t = r.in;
        os_time_add_ms(&t, r.ms);
        EXPECT_EQ(t.sec, r.want.sec) << r.in.sec << "." << r.in.nsec << " + " << r.ms;
        EXPECT_EQ(t.nsec, r.want.nsec) << r.in.sec << "." << r.in.nsec << " + " << r.ms;
    }
}

// The deadline is bracketed by two clock readings, each moved on by 0.25 s, so the check holds
// however long the call takes. The 1e-6 margin absorbs rounding in the doubles.
TEST(os_time2, abstime_is_a_monotonic_deadline) {
    struct timespec before, dl, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const long ns = os_get_abstime(&dl, 250);
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_EQ(ns, dl.tv_nsec);
    const double b = before.tv_sec + before.tv_nsec / 1e9 + 0.25;
    const double a = after.tv_sec + after.tv_nsec / 1e9 + 0.25;
    const double d = dl.tv_sec + dl.tv_nsec / 1e9;
    EXPECT_GE(d, b - 1e-6);
    EXPECT_LE(d, a + 1e-6);
    // A wait of -1 ms stands for no deadline: the seconds are set to the largest signed 32-bit
    // value instead of being computed from the clock.
    os_get_abstime(&dl, -1);
    EXPECT_EQ(dl.tv_sec, 0x7FFFFFFF);
}

// Text in a layout that cannot be parsed yields 0, the same number as the epoch itself. The date
// without a time gives midnight: 1700000000 less 80000 s, which is 22:13:20.
TEST(os_time2, parse_layouts) {
    tz_guard tz("UTC");
    struct row {
        const char *text;
        int layout;
        int64_t utc;
    } rows[] = {
        {"2023-11-14 22:13:20", 0, 1700000000},
        {"20231114221320", 6, 1700000000},
        {"2023-11-14 22:13:20.123", 1, 0},
        {"2023-11-14", 0, 1699920000},  // missing fields are 0
        {"2023-11-14 22:13:20", 3, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(os_time_from_str_utc(r.text, r.layout), r.utc) << r.text << " layout " << r.layout;
        EXPECT_EQ(os_time_from_str(r.text, r.layout), r.utc) << "local = UTC here: " << r.text;
    }
    EXPECT_EQ(os_time_from_str0("2023-11-14 22:13:20"), 1700000000);
    struct tm tm = {};
    // Unlike the wrappers above, os_time_parse reports failure separately, with -1 for a refused
    // layout and 0 for success.
    EXPECT_EQ(os_time_parse("x", 2, &tm), -1);
    EXPECT_EQ(os_time_parse("2025-03-05 01:02:03", 0, &tm), 0);
    // struct tm counts years from 1900 and months from 0, so 2025 is 125 and March is 2.
    EXPECT_EQ(tm.tm_year, 125);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_isdst, -1);
}

TEST(os_time2, local_time_in_another_zone_matches_python) {
    tz_guard tz("America/New_York");
    const std::string want = run("TZ=America/New_York date -d @1700000000 '+%F %T'");
    char buf[64];
    EXPECT_EQ(std::string(os_time_str(1700000000, buf, sizeof(buf))), want);
    EXPECT_EQ(os_time_from_str0(want.c_str()), 1700000000);
    // a summer time, where isdst -1 lets the library decide
    const std::string summer = run("TZ=America/New_York date -d @1690000000 '+%F %T'");
    // Reading this text as standard time would land one hour away from the expected second.
    EXPECT_EQ(os_time_from_str0(summer.c_str()), 1690000000);
}

// The names stand for fixed distances in days, not calendar steps: last_mon is 30 days back
// whatever the month, and last_year is 365 days even across a leap day.
TEST(os_time2, dates_by_name_and_packed_date) {
    tz_guard tz("UTC");
    struct row {
        const char *name;
        int days;
    } rows[] = {{"today", 0}, {"last_week", 7}, {"last_mon", 30}, {"last_year", 365}};
    for (const row &r : rows) {
        char buf[32] = "";
        os_get_date_by_name(r.name, buf, sizeof(buf));
        const std::string want = run("date -u -d '-" + std::to_string(r.days) + " days' +%F");
        EXPECT_EQ(std::string(buf), want) << r.name;
    }
    char buf[32] = "keep";
    // An unknown name leaves the buffer as it was and still returns it.
    EXPECT_STREQ(os_get_date_by_name("yesterday", buf, sizeof(buf)), "keep");

    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    const uint32_t packed = os_get_date_packed();
    // The packed form keeps the raw struct tm values, a year since 1900 and a month from 0. For 5
    // March 2025 it is 125, 2 and 5, or 0x7D0205.
    EXPECT_EQ(packed, (static_cast<uint32_t>(tm.tm_year) << 16) | (static_cast<uint32_t>(tm.tm_mon) << 8) |
                          static_cast<uint32_t>(tm.tm_mday));
    os_systime st = {};
    // os_systime holds the full year and a month from 1, unlike the packed form, and the weekday
    // is the return value.
    EXPECT_EQ(os_get_systime(&st), tm.tm_wday);
    EXPECT_EQ(st.year, tm.tm_year + 1900);
    EXPECT_EQ(st.month, tm.tm_mon + 1);
    EXPECT_EQ(st.day, tm.tm_mday);
}

// Addresses are compared, not texts. The other thread's pointers must not be read after the join,
// since its thread-local storage may be gone by then.
TEST(os_time2, tmp_buffers_are_per_thread) {
    const os_timespec a = {0, 0};
    char *mine = os_time_rec_str_tmp(&a, 0);
    char *theirs = nullptr;
    char *theirs_now = nullptr;
    char *theirs_str = nullptr;
    std::thread t([&] {
        theirs = os_time_rec_str_tmp(&a, 0);
        theirs_now = os_get_time_now_type_tmp(0);
        theirs_str = os_time_str_tmp(0);
    });
    t.join();
    EXPECT_NE(mine, theirs);
    EXPECT_NE(os_get_time_now_type_tmp(0), theirs_now);
    EXPECT_NE(os_time_str_tmp(0), theirs_str);
}

TEST(os_time2, elapsed_hostname_clocks) {
    char buf[64];
    // Moving the start 2.5 s into the past gives a known elapsed time without sleeping. The first
    // four characters are compared exactly; the other four are just counted.
    const uint64_t start = os_mono_us() - 2500000;
    os_elapsed_str(start, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf).substr(0, 4), "2.50") << buf;
    EXPECT_EQ(strlen(buf), 8u) << buf;

    char host[256];
    os_get_hostname(host, sizeof(host));
    std::string want = run("hostname");
    // A machine without a name is reported by the library as "none", so both ways the command can
    // show this are mapped to it.
    if (want.empty() || want == "(none)") want = "none";
    EXPECT_EQ(std::string(host), want);

    const int64_t s = os_time_sec();
    // The clocks are read one after another and a second may turn in between, hence the tolerance
    // of one.
    EXPECT_LE(std::llabs(s - static_cast<int64_t>(time(nullptr))), 1);
    struct timeval tv;
    // Success is 1 here, not the 0 of the system call with the similar name.
    EXPECT_EQ(os_gettimeofday(&tv), 1);
    EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec) - s), 1);
}
