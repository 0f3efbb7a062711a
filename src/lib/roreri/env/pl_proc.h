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

// Label of the calling thread ("%s_%llu" when registered, else "%llu", the
// thread id) in buf; returns buf.
char *os_thread_name_get(char *buf, size_t size);
// Releases the registry.
void os_thread_name_exit();
