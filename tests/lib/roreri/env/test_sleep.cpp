/*
 * Checks how the sleep helpers split a duration into calls of sleep and usleep. The program
 * defines both functions itself, and the dynamic linker prefers these to the C library's. With
 * g_record set they append their arguments to g_calls and return at once; otherwise they forward,
 * so the later tests really sleep.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"

// The C library's sleep and usleep, seen through this test program: while
// recording, calls are noted instead of slept; otherwise they pass through.
namespace {
bool g_record = false;
std::string g_calls;
}  // namespace

extern "C" unsigned int sleep(unsigned int s)
{
    if (g_record) {
        g_calls += "sleep(" + std::to_string(s) + ")";
        return 0;
    }
    // RTLD_NEXT finds the next definition after this one. Calling sleep by name would end up here
    // again.
    auto real = reinterpret_cast<unsigned int (*)(unsigned int)>(dlsym(RTLD_NEXT, "sleep"));
    return real(s);
}

extern "C" int usleep(useconds_t us)
{
    if (g_record) {
        g_calls += "usleep(" + std::to_string(us) + ")";
        return 0;
    }
    auto real = reinterpret_cast<int (*)(useconds_t)>(dlsym(RTLD_NEXT, "usleep"));
    return real(us);
}

namespace {

TEST(Sleep, SplitsIntoSecondsAndRest)
{
    struct Case {
        void (*fn)();
        const char *want;
    } cases[] = {
        {[] { os_sleep_ms(999); }, "usleep(999000)"},
        {[] { os_sleep_ms(2500); }, "sleep(2)usleep(500000)"},
        {[] { os_sleep_ms(1000); }, "sleep(1)usleep(0)"},
        {[] { os_sleep_ms(0); }, "usleep(0)"},
        {[] { os_sleep(3); }, "sleep(3)usleep(0)"},
        {[] { os_sleep(5000000); }, "sleep(5000000)"},  // beyond a millisecond count
        {[] { os_sleep_f(1.25); }, "sleep(1)usleep(0)usleep(250000)"},
        {[] { os_sleep_f(0.5); }, "usleep(500000)"},
        {[] { os_usleep(7); }, "usleep(7)"},
    };
    // 2500 ms becomes 2 s and 500000 us. 5000000 s would be 5 * 10^9 ms, more than 32 bits hold,
    // so it goes to sleep whole. 1.25 and 0.5 are exact in binary, which keeps their microseconds
    // exact.
    for (const auto &c : cases) {
        g_calls.clear();
        g_record = true;
        c.fn();
        g_record = false;
        EXPECT_EQ(g_calls, c.want);
    }
}

TEST(Sleep, RealShortSleepAndIds)
{
    uint64_t t0 = os_mono_ms();
    os_sleep_ms(20);
    EXPECT_GE(os_mono_ms() - t0, 20u);
    EXPECT_EQ(pl_getpid(), static_cast<int>(getpid()));
    EXPECT_EQ(pl_sched_yield(), 0);
}

// (uint32_t)-1 never returns: the child is still asleep when it is killed.
TEST(Sleep, ForeverUntilKilled)
{
    for (int which = 0; which < 2; which++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (which == 0)
                os_sleep_ms(UINT32_MAX);
            else
                os_sleep(UINT32_MAX);
            // Reached if the sleep returns. _exit skips the exit handlers the child inherited from
            // the test program.
            _exit(3);
        }
        int status = 0;
        uint64_t t0 = os_mono_ms();
        // With WNOHANG, waitpid returns 0 while the child is alive, so an early return within 100
        // ms fails the test.
        while (os_mono_ms() - t0 < 100)
            ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0);
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
}

}  // namespace
