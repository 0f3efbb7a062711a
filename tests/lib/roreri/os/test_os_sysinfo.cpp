// Executable path, environment, memory, processors, console and system texts,
// against coreutils, getconf and python3.
#include <gtest/gtest.h>

#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "support/log_capture.h"
#include "os_test_util.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/os/os_sysinfo.h"

using ostest::run;

namespace {
// Drops trailing newlines and carriage returns, so command output can be compared with values that
// carry no line end. A text of nothing but line ends becomes empty.
std::string chomp(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Fixture root for one test; the real root comes back afterwards.
struct root_guard {
    // As a member it is constructed before the constructor body reads its path and destroyed after
    // the destructor body has run, so the root is switched back while the directory object still
    // exists.
    ostest::temp_dir dir;
    root_guard() { os_sys_root_set(dir.path().c_str()); }
    ~root_guard() { os_sys_root_set(nullptr); }
    // The path in rel must begin with a slash, because it is appended directly to the root. A
    // failed ASSERT leaves this function alone; the calling test carries on.
    void put(const std::string &rel, const std::string &data)
    {
        run("mkdir -p \"$(dirname '" + dir.path() + rel + "')\"");
        ASSERT_TRUE(ostest::write_file(dir.path() + rel, data));
    }
};
} // namespace

TEST(OsExe, DirMatchesReadlink)
{
    char buf[4096];
    ASSERT_EQ(os_exe_get_dir(buf, sizeof(buf)), 0);
    // The test's own pid is spelled out because /proc/self inside the shell command would name the
    // readlink process. The slash is added because os_exe_get_dir ends its result with one and
    // dirname does not.
    std::string want = chomp(run("dirname \"$(readlink -f /proc/" + std::to_string(getpid()) + "/exe)\"")) + "/";
    EXPECT_EQ(std::string(buf), want);
    char path[4096];
    ASSERT_EQ(os_exe_get_path(path, sizeof(path)), 0);
    EXPECT_EQ(std::string(path), chomp(run("readlink -f /proc/" + std::to_string(getpid()) + "/exe")));
    // Cut to the buffer.
    char small[5];
    // A short buffer is no error here: the call returns 0, and five bytes hold four characters
    // plus the terminator.
    ASSERT_EQ(os_exe_get_path(small, sizeof(small)), 0);
    EXPECT_EQ(std::string(small), std::string(path).substr(0, 4));
}

TEST(OsExe, FallbackOverCmdline)
{
    // No exe link in the fixture root: the first argument of cmdline decides.
    root_guard root;
    struct row {
        const char *arg0;
        int rc;
        std::string want;  // relative to the working directory's real path
    };
    ostest::temp_dir work;
    ASSERT_EQ(mkdir((work.path() + "/sub").c_str(), 0755), 0);
    // With link pointing at sub, "link/.." is the parent of sub, which is the working directory
    // itself. So "link/../sub/zvdd" has to resolve to the same directory as "sub/zvdd".
    ASSERT_EQ(symlink((work.path() + "/sub").c_str(), (work.path() + "/link").c_str()), 0);
    char real[PATH_MAX];
    // The temporary path may itself run through a symbolic link, and the expected texts need the
    // resolved form.
    ASSERT_NE(realpath(work.path().c_str(), real), nullptr);
    // The absolute row is expected unchanged although this test never creates /opt/zv/bin, so that
    // path needs no resolving. Relative rows are resolved against the working directory, and one
    // whose directory is missing fails. The file zvdd is not created in any row: the directory
    // part is enough.
    const row rows[] = {
        {"/opt/zv/bin/zvdd", 0, "/opt/zv/bin/"},
        {"sub/zvdd", 0, std::string(real) + "/sub/"},
        {"link/../sub/zvdd", 0, std::string(real) + "/sub/"},
        {"link/zvdd", 0, std::string(real) + "/sub/"},
        {"gone/zvdd", -1, ""},
    };
    for (const auto &r : rows) {
        // The explicit length 6 keeps both NUL bytes, which a plain C string would lose. They
        // separate and end the arguments as in a real cmdline, so the first argument stops right
        // after arg0.
        root.put("/proc/self/cmdline", std::string(r.arg0) + std::string("\0if=x\0", 6));
        // The child takes the chdir with it, so the test process keeps its own working directory
        // for the next row. Exit code 3 means the chdir failed and 1 a wrong answer; for a row
        // expected to fail the buffer is not looked at.
        EXPECT_EXIT(
            {
                if (chdir(work.path().c_str()) != 0)
                    _exit(3);
                char buf[4096] = "";
                int rc = os_exe_get_dir(buf, sizeof(buf));
                _exit(rc == r.rc && (rc != 0 || r.want == buf) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << r.arg0;
    }
    // No cmdline either.
    run("rm -f '" + root.dir.path() + "/proc/self/cmdline'");
    char buf[4096];
    EXPECT_EQ(os_exe_get_dir(buf, sizeof(buf)), -1);
}

TEST(OsEnv, TextIntSizeAndFormat)
{
    // Runs in a child so the variables vanish with it. The chain stops at the first failure.
    // Overwrite flag 0 still returns 0 but keeps 42, "x1" reads as 0 like an unset variable, and a
    // formatted value of 300 characters is refused with the earlier "5-a" left in place.
    EXPECT_EXIT(
        {
            bool ok = os_getenv_int("ZV_TEST_UNSET_VAR") == 0;
            ok = ok && os_setenv("ZV_T1", "42", 1) == 0 && os_getenv_int("ZV_T1") == 42;
            ok = ok && os_setenv("ZV_T1", "7", 0) == 0 && os_getenv_int("ZV_T1") == 42;
            ok = ok && os_setenv("ZV_T1", "-12", 1) == 0 && os_getenv_int("ZV_T1") == -12;
            ok = ok && os_setenv("ZV_T1", "x1", 1) == 0 && os_getenv_int("ZV_T1") == 0;
            ok = ok && os_setenv_fmt("ZV_T1", "%u-%s", 5u, "a") == 0 && strcmp(getenv("ZV_T1"), "5-a") == 0;
            std::string big(300, 'z');
            ok = ok && os_setenv_fmt("ZV_T1", "%s", big.c_str()) != 0 && strcmp(getenv("ZV_T1"), "5-a") == 0;
            ok = ok && os_unsetenv("ZV_T1") == 0 && getenv("ZV_T1") == nullptr;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OsMem, AvailableAgreesWithPython)
{
    // The kernel states the value in kB; the factor 1024 brings it to the bytes that
    // os_mem_available returns.
    std::string py = chomp(ostest::py(
        "import re;print(int(re.search(r\"^MemAvailable:\\s+(\\d+)\",open(\"/proc/meminfo\").read(),re.M).group(1))*1024)"));
    ASSERT_FALSE(py.empty());
    double want = std::stod(py);
    double got = static_cast<double>(os_mem_available());
    // Free memory moves between the two readings, hence a tolerance of five percent instead of
    // equality.
    EXPECT_NEAR(got, want, want * 0.05);
    EXPECT_GT(os_mem_total(), 0u);
    int u = os_mem_usage();
    EXPECT_GE(u, 0);
    EXPECT_LE(u, 100);
}

TEST(OsMem, FixtureMeminfo)
{
    root_guard root;
    // Read while the fixture root is active but still has no meminfo, and it must be above 0 all
    // the same. The "MemTotal: 1 kB" rows below likewise have no effect on the total.
    const uint64_t total = os_mem_total();
    ASSERT_GT(total, 0u);
    struct row {
        std::string text;
        uint64_t avail;
        int usage;
    };
    // Integer division can only round down, so the available part is at most a tenth of the total
    // and the used part is 90 percent or a fraction more, reported as 90.
    const uint64_t tenth_kb = total / 10 / 1024;
    // The first MemAvailable line wins over a later one. Without such a line the available size is
    // 0 and the usage 100. The third row claims 1024 times the total, which must give usage 0 and
    // not a negative number.
    const row rows[] = {
        {"MemTotal: 1 kB\nMemAvailable:   " + std::to_string(tenth_kb) + " kB\nMemAvailable: 5 kB\n",
         tenth_kb * 1024, 90},
        {"MemTotal: 1 kB\nMemFree: 7 kB\n", 0, 100},
        {"MemAvailable: " + std::to_string(total) + " kB\n", total * 1024, 0},
        {"", 0, 100},
    };
    for (const auto &r : rows) {
        // The same file is overwritten for each row, so the answers can follow the rows only if
        // meminfo is read again on each call.
        root.put("/proc/meminfo", r.text);
        EXPECT_EQ(os_mem_available(), r.avail) << r.text;
        EXPECT_EQ(os_mem_usage(), r.usage) << r.text;
    }
    run("rm -f '" + root.dir.path() + "/proc/meminfo'");
    EXPECT_EQ(os_mem_available(), 0u);
}

TEST(OsMem, ThrottleSleepRule)
{
    // The rows fit 200 + 2 * d * d milliseconds, d being usage minus threshold, with a ceiling of
    // 2000. For 90 over 80, d is 10 and the sleep 400; for 100 over 50 the formula gives 5200, cut
    // to 2000. Below the threshold there is no sleep.
    const struct {
        int usage, threshold, ms;
    } rows[] = {
        {79, 80, 0}, {80, 80, 200}, {90, 80, 400}, {100, 80, 1000}, {100, 50, 2000}, {60, 50, 400},
    };
    for (const auto &r : rows)
        EXPECT_EQ(os_mem_throttle_ms(r.usage, r.threshold), r.ms) << r.usage << " " << r.threshold;
}

TEST(OsMem, ThrottleAtNinetyPercent)
{
    root_guard root;
    const uint64_t total = os_mem_total();
    root.put("/proc/meminfo", "MemAvailable: " + std::to_string(total / 10 / 1024) + " kB\n");
    log2_ctx *def = log2_default_peek();
    int saved = def != nullptr ? def->level : 0;
    // The usage line is logged at debug level, so the default context is raised to let it through.
    // The old level is put back at the end.
    if (def != nullptr)
        def->level = LOG2_DBG;
    log_capture cap;
    // A zeroed state is a valid start: the first call fills in threshold, check interval and log
    // interval, as the three checks after it show.
    os_mem_throttle t = {};
    EXPECT_EQ(os_mem_check_usage_sleep(&t), 400);
    EXPECT_EQ(t.threshold, 80);
    EXPECT_EQ(t.check_ms, 500);
    EXPECT_EQ(t.log_ms, 15000);
    // Within the check interval nothing happens (an interval that a slow
    // machine cannot overrun).
    t.check_ms = 60000;
    EXPECT_EQ(os_mem_check_usage_sleep(&t), 0);
    // Checked again, but the log interval has not passed: no second line.
    t.check_ms = 500;
    // Moves the last check a second into the past, beyond the 500 ms interval, so the next check
    // is due without waiting.
    t.last_check_ms -= 1000;
    // One percent over the threshold gives 200 + 2 * 1 * 1 = 202, a value distinct from the first
    // 400.
    t.threshold = 89;
    EXPECT_EQ(os_mem_check_usage_sleep(&t), 202);
    // Other lines may have been captured too, so only those with the usage text are counted. The
    // one expected names 400 ms, which shows it came from the first check.
    auto lines = cap.take();
    int n = 0;
    for (const auto &l : lines)
        if (l.text.find("mem_usage=") != std::string::npos) {
            n++;
            EXPECT_EQ(l.text, "mem_usage=90% sleep 400 ms ...");
            EXPECT_EQ(l.level, LOG2_DBG);
        }
    EXPECT_EQ(n, 1) << log_capture::join(lines);
    if (def != nullptr)
        def->level = saved;
}

TEST(OsCpu, CountMatchesGetconf)
{
    EXPECT_EQ(os_get_cpu_count(), std::stoi(chomp(run("getconf _NPROCESSORS_ONLN"))));
    EXPECT_EQ(os_get_cpu_count(), os_get_cpu_count());
}

// The processors the thread may use: nproc's count (it reads the same mask),
// and 1 while the thread is pinned to one of them.
TEST(OsCpu, AllowedFollowsTheAffinityMask)
{
    EXPECT_EQ(os_get_cpu_allowed(), std::stoi(chomp(run("nproc"))));
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int first = 0;
    // Looks for the lowest permitted processor instead of assuming 0, which the mask may exclude.
    // The loop ends because a running thread has at least one bit set.
    while (!CPU_ISSET(first, &saved))
        first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // The answer changes from nproc's count to 1 within one process, so this count must not be
    // cached.
    EXPECT_EQ(os_get_cpu_allowed(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(os_get_cpu_allowed(), CPU_COUNT(&saved));
}

TEST(OsColor, FprintfFormatsAndCuts)
{
    // Larger than the 9000 bytes written below, so a cut at 8191 comes from the function and not
    // from the stream running full.
    static char out[16384];
    memset(out, 0, sizeof(out));
    FILE *f = fmemopen(out, sizeof(out), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_color_fprintf(f, 3, "n=%d %s", 5, "ok"), 0);
    // Closing flushes the stream; before that the text may still sit in its buffer.
    fclose(f);
    EXPECT_STREQ(out, "\033[32mn=5 ok\033[0m");

    memset(out, 0, sizeof(out));
    f = fmemopen(out, sizeof(out), "w");
    std::string big(9000, 'b');
    // Colour 0 adds no escape sequences. The text is cut to 8191 characters and the call still
    // returns 0.
    EXPECT_EQ(os_color_fprintf(f, 0, "%s", big.c_str()), 0);
    fclose(f);
    EXPECT_EQ(std::string(out), big.substr(0, 8191));
}

TEST(OsSys, InfoArchAndIds)
{
    char buf[1024];
    ASSERT_EQ(os_get_info(buf, sizeof(buf)), 0);
    std::string want = chomp(ostest::py("import os;u=os.uname();print(u.sysname,u.nodename,u.release,u.version,u.machine)"));
    // Compares just the leading part, which leaves room for further text after the five uname
    // fields.
    EXPECT_EQ(std::string(buf).substr(0, want.size()), want);
    EXPECT_EQ(std::string(os_get_info_str()).substr(0, want.size()), want);
    char small[8];
    // Unlike the executable path, a text that does not fit is an error here and is not cut.
    EXPECT_EQ(os_get_info(small, sizeof(small)), -1);

    // A digit between "i" and "86" makes it x86: i386 and i686 match, while "i86" has no digit and
    // passes through unchanged, as do the 64-bit names.
    const struct {
        const char *machine, *arch;
    } rows[] = {{"i686", "x86"}, {"i386", "x86"}, {"i86", "i86"}, {"x86_64", "x86_64"}, {"aarch64", "aarch64"}};
    for (const auto &r : rows) {
        char a[16];
        EXPECT_STREQ(os_arch_from_machine(r.machine, a, sizeof(a)), r.arch);
    }
    EXPECT_EQ(std::string(os_get_arch()), chomp(run("uname -m")));

    EXPECT_EQ(os_get_uid_by_name("root"), 0);
    EXPECT_EQ(os_get_gid_by_name("root"), 0);
    // Failure has to be -1, since 0 is root's valid id.
    EXPECT_EQ(os_get_uid_by_name("zv-no-such-user"), -1);
    EXPECT_EQ(os_get_gid_by_name("zv-no-such-group"), -1);
}
