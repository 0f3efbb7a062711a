// Fixed set of named worker threads running small tasks (a function and one
// argument).  One FIFO queue per worker, tasks handed out in rotation by the
// submitter, one pending counter per worker and one auto-reset idle event.
#pragma once

#include <atomic>
#include <cstdint>

#include "roreri/basic/queue.h"
#include "roreri/env/cond.h"
#include "roreri/os/os_thread.h"

struct thread_pool_param {
    int32_t nthreads;        // 0: one worker per processor (written back)
    const char *name;        // name prefix of the workers
    const void *thread_opt;  // 8-byte thread option record, may be NULL
};

typedef void (*thread_pool_fn)(void *arg);

struct thread_pool;

struct thread_pool_slot {
    int32_t running;               // 1 while the worker shall run
    os_thread *thread;
    queue_ctx *queue;              // unbounded, nodes allocated by the queue
    std::atomic<int32_t> pending;  // pushed and not yet finished (signed)
    char name[256];                // "%s_%d"
    void *current;                 // task being run (kept with the slot if the worker is cancelled)
    thread_pool *pool;
};

struct thread_pool {
    int32_t nthreads;
    uint32_t counter;  // picks the next worker; submitters are one thread at a time
    thread_pool_slot *slots;
    pcond *idle_event;
};

struct thread_pool_task {
    thread_pool_fn fn;
    void *arg;
};

// Creates the pool and starts its workers; NULL when the pool, a queue or a
// thread cannot be made (the workers already started are stopped first).
thread_pool *thread_pool_init(thread_pool_param *param);
// Stops every worker (1000 ms each, then cancelled), discards unrun tasks and
// frees the pool; 0.  pool must not be NULL.
int thread_ctx_exit(thread_pool *pool);
// Queues fn(arg) on the next worker in rotation: 0, or -1.
int thead_ctx_create(thread_pool *pool, thread_pool_fn fn, void *arg);
// 0 when no task is pending, -2 when timeout_ms passed first.  0 checks
// once, -1 waits without limit.
int thread_pool_wait_idle(thread_pool *pool, int timeout_ms);
// Tasks submitted and not finished.
int32_t thread_pool_pending(thread_pool *pool);
int32_t thread_pool_get_count(thread_pool *pool);
// Body of a worker thread (argument: its slot).
int thread_pool_worker(void *slot);
