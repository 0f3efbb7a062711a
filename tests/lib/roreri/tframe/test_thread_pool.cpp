#include "roreri/tframe/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"

namespace {

struct run_log {
    std::mutex m;
    std::vector<std::pair<int, pthread_t>> runs;  // task number, worker thread
};

struct numbered {
    run_log *log;
    int no;
};

void record(void *arg) {
    auto *t = static_cast<numbered *>(arg);
    std::lock_guard<std::mutex> g(t->log->m);
    t->log->runs.emplace_back(t->no, pthread_self());
}

int worker_of(thread_pool *p, pthread_t tid) {
    for (int i = 0; i < p->nthreads; i++)
        if (pthread_equal(p->slots[i].thread->tid, tid)) return i;
    return -1;
}

TEST(ThreadPool, RotationNamesAndOrder) {
    struct { int nthreads; std::vector<int> expect; } cases[] = {
        {3, {1, 2, 0, 1, 2, 0, 1}},
        {1, {0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        thread_pool_param prm{c.nthreads, "tp", nullptr};
        thread_pool *p = thread_pool_init(&prm);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(thread_pool_get_count(p), c.nthreads);
        for (int i = 0; i < c.nthreads; i++) EXPECT_EQ(std::string(p->slots[i].name), "tp_" + std::to_string(i));
        run_log log;
        std::vector<numbered> tasks(c.expect.size());
        for (size_t i = 0; i < tasks.size(); i++) {
            tasks[i] = {&log, int(i)};
            ASSERT_EQ(thead_ctx_create(p, record, &tasks[i]), 0);
        }
        ASSERT_EQ(thread_pool_wait_idle(p, 10000), 0);
        EXPECT_EQ(thread_pool_pending(p), 0);
        ASSERT_EQ(log.runs.size(), c.expect.size());
        std::vector<int> last(c.nthreads, -1);
        for (auto &[no, tid] : log.runs) {
            EXPECT_EQ(worker_of(p, tid), c.expect[no]) << "task " << no;
            int w = c.expect[no];
            EXPECT_LT(last[w], no) << "a worker ran its tasks out of order";
            last[w] = no;
        }
        EXPECT_EQ(thread_ctx_exit(p), 0);
    }
}

TEST(ThreadPool, ZeroThreadsMeansOnePerProcessor) {
    thread_pool_param prm{0, "cpu", nullptr};
    thread_pool *p = thread_pool_init(&prm);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(prm.nthreads, int(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(p->nthreads, prm.nthreads);
    thread_ctx_exit(p);
}

std::atomic<int> g_gate{0};
std::atomic<int> g_done{0};

void wait_gate(void *) {
    while (g_gate.load() == 0) usleep(1000);
    g_done++;
}

TEST(ThreadPool, WaitIdleTimeouts) {
    thread_pool_param prm{2, "w", nullptr};
    thread_pool *p = thread_pool_init(&prm);
    ASSERT_NE(p, nullptr);
    // Nothing ever submitted: idle at once.
    uint64_t t0 = os_mono_ms();
    EXPECT_EQ(thread_pool_wait_idle(p, 5000), 0);
    EXPECT_LT(os_mono_ms() - t0, 2000u);

    g_gate = 0;
    g_done = 0;
    ASSERT_EQ(thead_ctx_create(p, wait_gate, nullptr), 0);
    EXPECT_EQ(thread_pool_wait_idle(p, 0), -2);  // running task: checks once
    EXPECT_EQ(thread_pool_wait_idle(p, 30), -2);
    EXPECT_EQ(thread_pool_pending(p), 1);
    std::thread opener([] { usleep(50000); g_gate = 1; });
    EXPECT_EQ(thread_pool_wait_idle(p, -1), 0);  // only when the task ended
    EXPECT_EQ(g_done.load(), 1);
    opener.join();

    // A NULL task is counted and dropped.
    ASSERT_EQ(thead_ctx_create(p, nullptr, nullptr), 0);
    EXPECT_EQ(thread_pool_wait_idle(p, 10000), 0);
    EXPECT_EQ(thread_pool_pending(p), 0);
    thread_ctx_exit(p);
}

// What each task saw of the pool's count while it ran.
struct seen_counts {
    thread_pool *pool;
    std::atomic<int> low{1 << 30};
};

void see_count(void *arg) {
    auto *s = static_cast<seen_counts *>(arg);
    const int n = thread_pool_pending(s->pool);
    int low = s->low.load();
    while (n < low && !s->low.compare_exchange_weak(low, n)) {
    }
}

// A task is counted before a worker can take it: while it runs it is
// pending, and the worker that ends the last task sees the pool idle and
// wakes the waiter at once (a task counted only after its push could end
// first, leave the count at -1 and let the waiter sleep until the worker's
// next poll).
TEST(ThreadPool, TaskIsCountedBeforeItRuns) {
    for (int nthreads : {1, 2}) {
        thread_pool_param prm{nthreads, "cnt", nullptr};
        thread_pool *p = thread_pool_init(&prm);
        ASSERT_NE(p, nullptr);
        seen_counts seen;
        seen.pool = p;
        for (int i = 0; i < 3000; i++) {
            ASSERT_EQ(thead_ctx_create(p, see_count, &seen), 0);
            ASSERT_EQ(thread_pool_wait_idle(p, 10000), 0);
            ASSERT_EQ(thread_pool_pending(p), 0);
        }
        EXPECT_GE(seen.low.load(), 1) << nthreads << " workers: a running task was not counted";
        thread_ctx_exit(p);
    }
}

std::atomic<int> g_ran{0};
std::atomic<int> g_started{0};

void gated_start(void *arg) {
    g_started = 1;
    wait_gate(arg);
}
void count_run(void *) { g_ran++; }

TEST(ThreadPool, ExitDropsUnrunTasks) {
    thread_pool_param prm{1, "x", nullptr};
    thread_pool *p = thread_pool_init(&prm);
    ASSERT_NE(p, nullptr);
    g_gate = 0;
    g_ran = 0;
    g_started = 0;
    ASSERT_EQ(thead_ctx_create(p, gated_start, nullptr), 0);
    for (int i = 0; i < 5; i++) ASSERT_EQ(thead_ctx_create(p, count_run, nullptr), 0);
    while (g_started.load() == 0) usleep(1000);
    std::thread opener([] { usleep(100000); g_gate = 1; });
    // The worker finishes the gate task, sees running == 0 and stops; the
    // five queued tasks are freed unrun (the sanitizer sees any leak).
    EXPECT_EQ(thread_ctx_exit(p), 0);
    opener.join();
    EXPECT_EQ(g_ran.load(), 0);
}

void long_task(void *) {
    g_started = 1;
    for (int i = 0; i < 150; i++) usleep(10000);  // 1.5 s, cancellation points inside
    g_done++;
}

// A cancelled worker's memory is kept on purpose; keep it reachable so the
// leak checker does not count it.
thread_pool *volatile g_kept_pool = nullptr;

TEST(ThreadPool, BusyWorkerIsCancelledAfterOneSecond) {
    thread_pool_param prm{1, "slow", nullptr};
    thread_pool *p = thread_pool_init(&prm);
    ASSERT_NE(p, nullptr);
    g_done = 0;
    g_started = 0;
    ASSERT_EQ(thead_ctx_create(p, long_task, nullptr), 0);
    while (g_started.load() == 0) usleep(1000);
    g_kept_pool = p;
    uint64_t t0 = os_mono_ms();
    EXPECT_EQ(thread_ctx_exit(p), 0);
    uint64_t took = os_mono_ms() - t0;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 5000u);
    usleep(600000);
    EXPECT_EQ(g_done.load(), 0) << "the cancelled task went on";
}

}  // namespace
