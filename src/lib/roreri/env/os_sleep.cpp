// Ids of the process, yielding and sleeping.
#include <sched.h>
#include <unistd.h>

#include <cstdint>

#include "roreri/env/pl_proc.h"

namespace {

[[noreturn]] void sleep_forever()
{
    // A caught signal makes pause() return, so the loop puts the thread back to sleep.
    for (;;)
        pause();
}

}  // namespace

int pl_getpid() { return static_cast<int>(getpid()); }

int pl_sched_yield() { return sched_yield(); }

int os_usleep(uint32_t us) { return usleep(us); }

void os_sleep_ms(uint32_t ms)
{
    if (ms == UINT32_MAX)
        sleep_forever();
    if (ms >= 1000)
        sleep(ms / 1000);
    // The remainder stays below one second: 2500 ms becomes sleep(2) and then 500000 us.
    os_usleep((ms % 1000) * 1000);
}

void os_sleep(uint32_t seconds)
{
    if (seconds == UINT32_MAX)
        sleep_forever();
    // Beyond what a millisecond count can hold, sleep the seconds directly.
    if (seconds > (UINT32_MAX - 1) / 1000) {
        sleep(seconds);
        return;
    }
    os_sleep_ms(seconds * 1000);
}

void os_sleep_f(double seconds)
{
    // Written as a negation so that NaN, which fails the comparison, returns here too.
    if (!(seconds >= 0))
        return;
    // UINT32_MAX would mean sleeping for ever, so the cap is one below it; larger doubles would
    // not fit the cast further down.
    if (seconds >= 4294967295.0) {
        os_sleep(UINT32_MAX - 1);
        return;
    }
    uint32_t whole = static_cast<uint32_t>(seconds);
    uint32_t frac = static_cast<uint32_t>((seconds - whole) * 1000);
    if (whole != 0)
        os_sleep(whole);
    os_sleep_ms(frac);
}
