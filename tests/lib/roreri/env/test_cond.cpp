#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "roreri/env/cond.h"
#include "roreri/env/os_boot_time.h"
#include "roreri/env/os_malloc.h"

namespace {
uint64_t ms_since(uint64_t t0) { return os_mono_ms() - t0; }
}  // namespace

TEST(Pcond, SignalsAndTestAndClear) {
    pcond *ev = pcond_init();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    EXPECT_EQ(pcond_signal(ev), 0);
    EXPECT_EQ(pcond_signal(ev), 0);
    EXPECT_EQ(pcond_wait(ev, 0), 0);   // two signals leave one set flag
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    pcond_signal(ev);
    EXPECT_EQ(pcond_reset(ev), 0);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    pcond_signal(ev);
    EXPECT_EQ(pcond_wait(ev, -1), 0);  // set before the wait: returns at once
    pcond_exit(ev);
}

TEST(Pcond, TimeOutAndWakeFromAnotherThread) {
    pcond *ev = pcond_init();
    uint64_t t0 = os_mono_ms();
    EXPECT_EQ(pcond_wait(ev, 30), -2);
    uint64_t took = ms_since(t0);
    EXPECT_GE(took, 29u);
    EXPECT_LT(took, 2000u);

    std::atomic<bool> signalled{false};
    std::thread t([&] {
        // the waiter must still be waiting when the signal comes
        while (!signalled.load()) {
            signalled = true;
            pcond_signal(ev);
        }
    });
    EXPECT_EQ(pcond_wait(ev, -1), 0);
    EXPECT_TRUE(signalled.load());
    t.join();
    pcond_exit(ev);
}

// One signal wakes at most one of two waiters.
TEST(Pcond, OneSignalWakesOneWaiter) {
    pcond *ev = pcond_init();
    std::atomic<int> woke{0}, timed_out{0};
    auto waiter = [&] {
        int r = pcond_wait(ev, 300);
        (r == 0 ? woke : timed_out)++;
    };
    std::thread a(waiter), b(waiter);
    pcond_signal(ev);
    a.join();
    b.join();
    EXPECT_EQ(woke.load(), 1);
    EXPECT_EQ(timed_out.load(), 1);
    pcond_exit(ev);
}

namespace {
void *cancelled_waiter(void *arg) {
    pcond_wait(static_cast<pcond *>(arg), -1);
    return nullptr;
}
}  // namespace

// A cancelled waiter gives the event's mutex back as it unwinds.
TEST(Pcond, CancelledWaiterReleasesTheMutex) {
    pcond *ev = pcond_init();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cancelled_waiter, ev), 0);
    // wait until the thread sleeps in the wait (the mutex is free then)
    for (int i = 0; i < 2000; i++) {
        if (pthread_mutex_trylock(&ev->lock) == 0) {
            pthread_mutex_unlock(&ev->lock);
            if (i > 10) break;
        }
        std::this_thread::yield();
    }
    pthread_cancel(t);
    pthread_join(t, nullptr);
    EXPECT_EQ(pthread_mutex_trylock(&ev->lock), 0);
    pthread_mutex_unlock(&ev->lock);
    pcond_exit(ev);
}

TEST(BootTime, RealTimeMinusUptime) {
    struct sysinfo si {};
    ASSERT_EQ(sysinfo(&si), 0);
    int64_t want = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(si.uptime);
    int64_t got = os_boot_time();
    EXPECT_LE(std::llabs(got - want), 2);
}
