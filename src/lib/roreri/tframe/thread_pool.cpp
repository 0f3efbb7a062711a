#include "roreri/tframe/thread_pool.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/pal_log.h"

namespace {

// Stops and releases the workers [0, n); the tasks still queued are dropped
// unrun.  Returns true when every worker ended by itself; a cancelled worker
// may still touch its slot, queue and task until it reaches a cancellation
// point, so the caller must then leave the pool's memory alone.
bool stop_workers(thread_pool *pool, int32_t n) {
    bool clean = true;
    for (int32_t i = 0; i < n; i++) {
        thread_pool_slot *s = &pool->slots[i];
        PAL_VERB("[%s]\n", s->name);
        __atomic_store_n(&s->running, 0, __ATOMIC_SEQ_CST);
        if (s->queue != nullptr) pcond_signal(s->queue->data);
        if (s->thread != nullptr) {
            int out = 0;
            int r = os_thread_wait_kill_exit(s->thread, 1000, &out);
            if (r < 0) {
                PAL_DBG("os_thread_wait_kill_exit [%s] ret=%d\n", s->name, r);
                clean = false;
            }
            s->thread = nullptr;
        }
    }
    if (!clean) {
        PAL_ERR("a worker of [%s] was cancelled, its memory is kept\n", pool->slots[0].name);
        return false;
    }
    for (int32_t i = 0; i < n; i++) {
        thread_pool_slot *s = &pool->slots[i];
        if (s->queue == nullptr) continue;
        while (auto *t = static_cast<thread_pool_task *>(queue_pop(s->queue))) {
            s->pending.fetch_sub(1);
            os_free(t);
        }
        queue_close(s->queue);
        s->queue = nullptr;
    }
    return true;
}

void free_pool(thread_pool *pool) {
    if (pool->idle_event != nullptr) pcond_exit(pool->idle_event);
    for (int32_t i = 0; i < pool->nthreads; i++) pool->slots[i].~thread_pool_slot();
    os_free(pool->slots);
    os_free(pool);
}

}  // namespace

int32_t thread_pool_pending(thread_pool *pool) {
    int32_t sum = 0;
    for (int32_t i = 0; i < pool->nthreads; i++) sum += pool->slots[i].pending.load();
    return sum;
}

int32_t thread_pool_get_count(thread_pool *pool) { return pool->nthreads; }

int thread_pool_worker(void *arg) {
    auto *s = static_cast<thread_pool_slot *>(arg);
    thread_pool *pool = s->pool;
    PAL_VERB("==>\n");
    while (__atomic_load_n(&s->running, __ATOMIC_SEQ_CST) == 1) {
        auto *t = static_cast<thread_pool_task *>(queue_pop(s->queue));
        if (t == nullptr) {
            if (thread_pool_pending(pool) == 0) pcond_signal(pool->idle_event);
            // Every push sets the queue's event, and so does the stop.
            t = static_cast<thread_pool_task *>(queue_pop_wait(s->queue, 100));
            if (t == nullptr) continue;
        }
        s->current = t;
        if (t->fn != nullptr) t->fn(t->arg);
        s->pending.fetch_sub(1);
        s->current = nullptr;
        os_free(t);
    }
    PAL_VERB("<==\n");
    return 0;
}

thread_pool *thread_pool_init(thread_pool_param *param) {
    auto *pool = static_cast<thread_pool *>(os_malloc0(sizeof(thread_pool)));
    if (pool == nullptr) return nullptr;
    int32_t n = param->nthreads;
    if (n <= 0) {
        n = os_get_cpu_count();
        if (n <= 0) n = 1;
        param->nthreads = n;
    }
    pool->slots = static_cast<thread_pool_slot *>(os_malloc0(sizeof(thread_pool_slot) * size_t(n)));
    if (pool->slots == nullptr) {
        PAL_ERR("malloc workq failed!\n");
        os_free(pool);
        return nullptr;
    }
    for (int32_t i = 0; i < n; i++) new (&pool->slots[i]) thread_pool_slot();
    pool->nthreads = n;
    pool->idle_event = pcond_init();
    if (pool->idle_event == nullptr) {
        free_pool(pool);
        return nullptr;
    }
    queue_opt qopt{};
    bool ok = true;
    for (int32_t i = 0; i < n && ok; i++) {
        thread_pool_slot *s = &pool->slots[i];
        snprintf(s->name, sizeof(s->name), "%s_%d", param->name != nullptr ? param->name : "", i);
        s->queue = queue_create(&qopt);
        s->pool = pool;
        s->running = 1;
        if (s->queue == nullptr) {
            ok = false;
            break;
        }
        s->thread = os_thread_init2(s->name, thread_pool_worker, s, 0, param->thread_opt);
        if (s->thread == nullptr) ok = false;
    }
    if (!ok) {
        PAL_ERR("thread pool [%s] with %d workers cannot start\n", param->name != nullptr ? param->name : "", n);
        if (stop_workers(pool, n)) free_pool(pool);
        return nullptr;
    }
    pool->counter = 0;
    return pool;
}

int thread_ctx_exit(thread_pool *pool) {
    if (stop_workers(pool, pool->nthreads)) free_pool(pool);
    return 0;
}

int thead_ctx_create(thread_pool *pool, thread_pool_fn fn, void *arg) {
    if (thread_pool_pending(pool) == 0) pcond_reset(pool->idle_event);
    pool->counter++;
    thread_pool_slot *s = &pool->slots[pool->counter % uint32_t(pool->nthreads)];
    auto *t = static_cast<thread_pool_task *>(os_malloc(sizeof(thread_pool_task)));
    if (t == nullptr) return -1;
    t->fn = fn;
    t->arg = arg;
    // Counted before a worker can take it: a task that ended before it was
    // counted would leave the count at -1 for a moment, and the worker that
    // ended it would not see the pool idle (nor wake a waiter).
    s->pending.fetch_add(1);
    if (queue_push_wait(s->queue, t, 0) != 0) {
        PAL_ERR("Failed to push task to queue");
        os_free(t);
        if (s->pending.fetch_sub(1) == 1 && thread_pool_pending(pool) == 0) pcond_signal(pool->idle_event);
        return -1;
    }
    return 0;
}

int thread_pool_wait_idle(thread_pool *pool, int timeout_ms) {
    uint64_t start = os_mono_ms();
    int w = timeout_ms;
    for (;;) {
        pcond_wait(pool->idle_event, w);
        if (thread_pool_pending(pool) == 0) return 0;
        // The last task to end sets the event; the waits are bounded all the
        // same so that a wake-up can never be missed for long.
        uint64_t elapsed = os_mono_ms() - start;
        if (timeout_ms >= 0 && elapsed >= uint64_t(timeout_ms)) return -2;
        uint64_t left = timeout_ms >= 0 ? uint64_t(timeout_ms) - elapsed : 100;
        w = int(left < 100 ? left : 100);
    }
}
