// Named threads: every thread of the program is started here, registers its
// label for log lines, and shares a small handle with its owner.  Whichever
// of the two comes last (the thread finishing, the owner releasing) frees the
// handle, exactly once.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Function run by a thread; its int result is the thread's result.
typedef int (*os_thread_fn)(void *arg);

// Bits of os_thread::state.
#define OS_THREAD_RELEASED 0x1u  // the owner joined or detached the thread
#define OS_THREAD_FINISHED 0x2u  // the function returned (or the thread was cancelled)

// The handle; both bits change in one atomic step (see os_thread.cpp).  The
// thread signals its end under the lock, so that a waiting owner wakes at
// once; the handshake is made under the lock too, so that whichever side
// frees the handle does so only after the other has let go of it.
struct os_thread {
    pthread_t tid;
    uint32_t state;
    pthread_mutex_t lock;
    pthread_cond_t ended;  // on the monotonic clock
};

// Default stack size when neither the argument nor ZV_THREAD_STACK_SIZE
// gives one: 256 KiB, times the build's scale (a sanitizer build sets it).
#ifndef ZV_THREAD_STACK_SCALE
#define ZV_THREAD_STACK_SCALE 1
#endif
#define OS_THREAD_STACK_DEFAULT (262144u * ZV_THREAD_STACK_SCALE)

// Starts a thread named name (under 256 bytes) running func(arg).
// stack_size 0: ZV_THREAD_STACK_SIZE (a size text, read at every start),
// else OS_THREAD_STACK_DEFAULT.  option: 8 bytes carried to the thread, may be NULL.
// The handle, or NULL.  name and func must not be NULL.
os_thread *os_thread_init2(const char *name, os_thread_fn func, void *arg, size_t stack_size, const void *option);
os_thread *os_thread_init(const char *name, os_thread_fn func, void *arg, size_t stack_size);
// Waits until the function has returned (timeout_ms < 0: no limit) and joins
// the thread: 0 with its result in *out; -2 when the time-out passed first
// (nothing changes); -1 when the join failed (the thread is detached).  An
// already released handle gives 0 and *out = 0.
int os_thread_wait(os_thread *t, int timeout_ms, int *out);
// Interrupts a blocking system call of a thread that has not finished (a
// read of an idle pipe, a write to a full one, the open of a FIFO): it
// fails with EINTR.  The caller must own the handle (not yet joined).  0, or
// -1 when the thread has finished or the signal could not be sent.
int os_thread_wake(os_thread *t);
// Deferred cancellation request: 0 when accepted, else -1.
int os_thread_kill(os_thread *t);
// Releases the handle (detaching the thread when it was not joined): 0 when
// it was freed here, -1 when the thread still runs and frees it itself.
// The handle must not be used afterwards.
int os_thread_exit(os_thread *t);
// os_thread_wait; os_thread_kill when that failed; os_thread_exit.  The
// result of the wait.
int os_thread_wait_kill_exit(os_thread *t, int timeout_ms, int *out);
// Ends the calling thread with the value as its exit value.
[[noreturn]] void os_thread_quit(int value);
