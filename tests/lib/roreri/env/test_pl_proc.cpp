/*
 * Checks the thread id, mutex and thread name helpers. The mutex calls return 1 when they took
 * effect and 0 when they did not, a NULL handle included, whereas mutex_init and mutex_destroy
 * return 0 for success. Exclusion is tested from a second thread, and each helper thread is joined
 * before its results are read.
 */
#include "roreri/env/pl_proc.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "roreri/env/os_malloc.h"

namespace {

TEST(pl_gettid, kernel_thread_ids) {
    uint32_t main_id = pl_gettid();
    EXPECT_EQ(main_id, static_cast<uint32_t>(syscall(SYS_gettid)));
    uint32_t other = 0, other_sys = 0;
    std::thread t([&] {
        other = pl_gettid();
        other_sys = static_cast<uint32_t>(syscall(SYS_gettid));
    });
    t.join();
    EXPECT_EQ(other, other_sys);
    EXPECT_NE(other, main_id);
}

TEST(pl_mutex, null_handles_do_nothing) {
    EXPECT_EQ(mutex_lock(nullptr), 0);
    EXPECT_EQ(mutex_trylock(nullptr), 0);
    EXPECT_EQ(mutex_unlock(nullptr), 0);
    mutex_free(nullptr);
}

TEST(pl_mutex, excludes_other_threads) {
    pl_mutex m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % alignof(pthread_mutex_t), 0u);
    EXPECT_EQ(mutex_lock(m), 1);
    int other = -1;
    std::thread([&] { other = mutex_trylock(m); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(mutex_unlock(m), 1);
    std::thread([&] {
        other = mutex_trylock(m);
        // The thread that took the lock must release it, or the counting below would block for
        // good.
        if (other == 1) mutex_unlock(m);
    }).join();
    EXPECT_EQ(other, 1);

    // contended counting
    long counter = 0;
    // counter is a plain long, so without the lock the two threads could lose increments and end
    // below 2 * 20000.
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            mutex_lock(m);
            counter++;
            mutex_unlock(m);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    mutex_free(m);
}

TEST(pl_mutex, caller_storage) {
    pthread_mutex_t storage;
    EXPECT_EQ(mutex_init(&storage), 0);
    EXPECT_EQ(mutex_trylock(&storage), 1);
    EXPECT_EQ(mutex_unlock(&storage), 1);
    EXPECT_EQ(mutex_destroy(&storage), 0);
}

TEST(os_thread_name, bare_thread_id) {
    char buf[64];
    EXPECT_EQ(os_thread_name_get(buf, sizeof(buf)), buf);
    EXPECT_EQ(std::string(buf), std::to_string(pl_gettid()));
    std::string in_thread, want;
    std::thread([&] {
        char b[64];
        // Copied into a std::string, as b is gone when the thread ends.
        in_thread = os_thread_name_get(b, sizeof(b));
        want = std::to_string(pl_gettid());
    }).join();
    EXPECT_EQ(in_thread, want);
    os_thread_name_exit();
}

}  // namespace
