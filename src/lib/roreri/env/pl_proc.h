// Process primitives: thread ids, the mutex wrapper and the thread-name
// registry.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Kernel thread id of the calling thread.
uint32_t pl_gettid();

// Handle of a default (non-recursive) mutex.
typedef pthread_mutex_t *pl_mutex;

// All accept NULL and then do nothing (lock, trylock and unlock give 0).
pl_mutex mutex_malloc();
void mutex_free(pl_mutex m);
int mutex_lock(pl_mutex m);     // 1 when acquired
int mutex_trylock(pl_mutex m);  // 1 when acquired, 0 when busy
int mutex_unlock(pl_mutex m);   // 1 on success
// For a mutex in caller storage: 0 / the system result.
int mutex_init(pl_mutex m);
int mutex_destroy(pl_mutex m);

// Holds a mutex for the life of a scope.
struct pl_mutex_guard {
    pl_mutex m;
    explicit pl_mutex_guard(pl_mutex mx) : m(mx) { mutex_lock(m); }
    ~pl_mutex_guard() { mutex_unlock(m); }
    pl_mutex_guard(const pl_mutex_guard &) = delete;
    pl_mutex_guard &operator=(const pl_mutex_guard &) = delete;
};

// Process id.
int pl_getpid();
// Gives up the processor; errno is set on failure.
int pl_sched_yield();

// Sleeps of the calling thread; a signal may end them early.
int os_usleep(uint32_t us);
// (uint32_t)-1 sleeps for ever; whole seconds first with sleep(), then the
// rest with os_usleep.
void os_sleep_ms(uint32_t ms);
// (uint32_t)-1 sleeps for ever; else os_sleep_ms(seconds * 1000).
void os_sleep(uint32_t seconds);
// Whole seconds with os_sleep, then whole milliseconds of the fraction.
void os_sleep_f(double seconds);

// Thread-name registry: a label per kernel thread id for log lines.
// Starts the registry once (0; -1 when it could not be made, and it is never
// tried again).
int os_thread_name_init();
// Registers "<name>_<crc16 of the real time as 4 hex digits>" for the calling
// thread, replacing an earlier label; 0, or -1 when the registry failed.
int os_thread_name_set(const char *name);
// Label of the calling thread ("%s_%llu" when registered, else "%llu", the
// thread id) in buf; returns buf.
char *os_thread_name_get(char *buf, size_t size);
// Removes the calling thread's label; 0.
int os_thread_name_del();
// Releases the registry (its state stays: it is not started again).
void os_thread_name_exit();
