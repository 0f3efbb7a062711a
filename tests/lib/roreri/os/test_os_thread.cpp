// Named threads: wait and time-out, the release handshake in every order,
// cancellation, stack sizes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <atomic>
#include <deque>
#include <string>

#include "liblog/log2.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/os/os_panic.h"
#include "roreri/os/os_thread.h"
#include "support/log_capture.h"

namespace {

// Counts the blocks alive through the allocator table, from any thread.
struct live_count {
    // One counter for the whole process, because the allocator callbacks are plain functions
    // without a context argument. Atomic, since threads under test allocate and free too.
    static std::atomic<long> &n() {
        static std::atomic<long> v{0};
        return v;
    }
    static void *m(size_t s) {
        void *p = malloc(s);
        if (p) n()++;
        return p;
    }
    // Resizing an existing block leaves the count alone, even when the block moves; a call with
    // null acts as malloc and adds one.
    static void *r(void *p, size_t s) {
        void *q = realloc(p, s);
        if (p == nullptr && q != nullptr) n()++;
        return q;
    }
    static void f(void *p) {
        if (p) n()--;
        free(p);
    }
    // Saves the table before replacing it, so the destructor can restore it. The counter is not
    // reset, and blocks from before the switch may be freed during it, so the tests compare with a
    // base value and not with 0.
    live_count() {
        saved_ = pl_alloc_table;
        pl_malloc_init(&m, &r, &f);
    }
    ~live_count() { pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free); }
    pl_alloc_fns saved_;
};

// Waits (bounded) until the count is back at the expected value.
long settle(long expected) {
    // A released thread frees its handle itself, some time after the test has moved on, so the
    // count needs time to fall. After about five seconds the last value is returned and the
    // caller's comparison fails.
    for (int i = 0; i < 5000 && live_count::n().load() != expected; i++) usleep(1000);
    return live_count::n().load();
}

// The thread sets entered to show that it runs; the test sets open to let it finish.
struct gate {
    std::atomic<int> open{0};
    std::atomic<int> entered{0};
};

int wait_gate(void *arg) {
    auto *g = static_cast<gate *>(arg);
    g->entered = 1;
    while (!g->open.load()) usleep(200);
    return 42;
}

int quick(void *) { return 7; }

// The thread can start before os_thread_init has returned its handle to the test, so it waits for
// the slot to be filled and then releases itself.
int self_release(void *arg) {
    auto *slot = static_cast<std::atomic<os_thread *> *>(arg);
    os_thread *me;
    while ((me = slot->load()) == nullptr) usleep(100);
    return os_thread_exit(me);  // the thread still runs: -1
}

// Ends through cancellation alone. The sleep is what lets a pending cancellation take effect; a
// loop without such a call would keep running.
int endless(void *arg) {
    static_cast<gate *>(arg)->entered = 1;
    for (;;) usleep(1000);  // a cancellation point
    return 0;
}

}  // namespace

TEST(os_thread, wait_times_out_then_gives_result) {
    gate g;
    os_thread *t = os_thread_init("gate", wait_gate, &g, 0);
    ASSERT_NE(t, nullptr);
    int out = -5;
    // A time-out of 0 just asks, and -2 means still running. The result variable must stay
    // untouched then, hence the marker -5.
    EXPECT_EQ(os_thread_wait(t, 0, &out), -2);
    EXPECT_EQ(out, -5);
    EXPECT_EQ(os_thread_wait(t, 20, &out), -2);
    g.open = 1;
    EXPECT_EQ(os_thread_wait(t, -1, &out), 0);
    EXPECT_EQ(out, 42);
    out = -5;
    // The exit value is handed out once: this second wait succeeds too but stores 0, not 42. The
    // marker -5 proves that the variable was written.
    EXPECT_EQ(os_thread_wait(t, -1, &out), 0) << "a released handle answers at once";
    EXPECT_EQ(out, 0);
    EXPECT_EQ(os_thread_exit(t), 0);
}

// A waiting owner is woken by the thread's end, with or without a time-out
// (a wake that went missing would leave the wait to its time-out).
TEST(os_thread, end_wakes_a_waiting_owner) {
    // An hour stands for the timed wait: a lost wake then shows as a hang and cannot pass as a
    // slow success.
    for (int timeout : {-1, 3600 * 1000}) {
        gate g;
        os_thread *t = os_thread_init("woken", wait_gate, &g, 0);
        ASSERT_NE(t, nullptr);
        while (!g.entered.load()) usleep(100);
        // A second thread has to open the gate because the owner is blocked in its wait.
        os_thread *opener = os_thread_init("opener", [](void *a) {
            usleep(20000);  // the owner is waiting by then
            static_cast<gate *>(a)->open = 1;
            return 0;
        }, &g, 0);
        ASSERT_NE(opener, nullptr);
        int out = 0;
        EXPECT_EQ(os_thread_wait(t, timeout, &out), 0) << timeout;
        EXPECT_EQ(out, 42);
        EXPECT_EQ(os_thread_exit(t), 0);
        // The opener writes to the gate, so it is joined before the gate goes out of scope.
        EXPECT_EQ(os_thread_wait_kill_exit(opener, -1, nullptr), 0);
    }
}

// Every order of release and finish frees each handle exactly once and
// leaves no label in the registry: the live block count returns to where it
// was (ASan reports a double free, the count a leak).
TEST(os_thread, release_orders_free_each_handle_once) {
    enum mode { finish_first, release_first, self, kill_then_exit, kill_then_wait };
    struct row {
        const char *name;
        mode m;
    } rows[] = {{"finish first", finish_first},     {"release first", release_first}, {"self release", self},
                {"kill, release", kill_then_exit}, {"kill, join", kill_then_wait}};
    live_count lc;
    // A deque keeps references to its elements valid when more are appended, and running threads
    // hold pointers to them.
    std::deque<gate> gates;  // outlive the threads released early
    std::deque<std::atomic<os_thread *>> slots;
    for (const row &r : rows) {
        // round 0 warms up: the registry may grow its table
        for (int i = 0; i < 41; i++) {
            // Taken anew in each round, so a leak shows up in the round that caused it and is not
            // carried into the next.
            const long base = live_count::n().load();
            SCOPED_TRACE(std::string(r.name) + " round " + std::to_string(i));
            int out = 0;
            switch (r.m) {
            case finish_first: {
                os_thread *t = os_thread_init("ff", quick, nullptr, 0);
                ASSERT_NE(t, nullptr);
                while (!(__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) & OS_THREAD_FINISHED)) usleep(100);
                // The thread has finished, so the release returns 0 and the handle is freed by
                // this call.
                EXPECT_EQ(os_thread_exit(t), 0);
                break;
            }
            case release_first: {
                gate &g = gates.emplace_back();
                os_thread *t = os_thread_init("rf", wait_gate, &g, 0);
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(os_thread_exit(t), -1);
                // The gate opens after the release, so the thread is certain to be running when
                // its handle is given up. The -1 above reports that, and the thread frees the
                // handle when it ends.
                g.open = 1;
                break;
            }
            case self: {
                std::atomic<os_thread *> &slot = slots.emplace_back(nullptr);
                os_thread *t = os_thread_init("bsv", self_release, &slot, 0);
                ASSERT_NE(t, nullptr);
                // Filling the slot lets the thread release its handle, so t must not be used after
                // this line.
                slot = t;
                break;  // the thread owns the handle now
            }
            case kill_then_exit:
            case kill_then_wait: {
                // A local gate is enough here: endless touches it once, before its loop, and the
                // test waits for that write before going on. The thread may therefore outlive this
                // block.
                gate g;
                os_thread *t = os_thread_init("kill", endless, &g, 0);
                ASSERT_NE(t, nullptr);
                while (!g.entered.load()) usleep(100);
                EXPECT_EQ(os_thread_kill(t), 0);
                if (r.m == kill_then_wait) {
                    EXPECT_EQ(os_thread_wait(t, -1, &out), 0);
                    // A cancelled thread's result is PTHREAD_CANCELED, which is -1 as an integer.
                    EXPECT_EQ(out, -1) << "exit value of a cancelled thread";
                    EXPECT_EQ(os_thread_exit(t), 0);
                } else {
                    const int rc = os_thread_exit(t);
                    // Cancellation takes effect at some later moment, so the thread may or may not
                    // have ended by now. Both answers are right, and the block count decides
                    // whether the handle was freed.
                    EXPECT_TRUE(rc == 0 || rc == -1);
                }
                break;
            }
            }
            const long now = settle(base);
            if (i > 0) {
                EXPECT_EQ(now, base);
            }
        }
    }
}

TEST(os_thread, wait_kill_exit_stops_a_running_thread) {
    live_count lc;
    gate warm;
    // The gate is open from the start, so this thread ends at once. It serves to let one-time
    // allocations happen before the base count is taken.
    warm.open = 1;
    os_thread *w = os_thread_init("warm", wait_gate, &warm, 0);
    ASSERT_NE(w, nullptr);
    int out = 0;
    ASSERT_EQ(os_thread_wait_kill_exit(w, -1, &out), 0);
    EXPECT_EQ(out, 42);
    const long base = live_count::n().load();
    gate g;
    os_thread *t = os_thread_init("wke", endless, &g, 0);
    ASSERT_NE(t, nullptr);
    // The 5 ms pass without an end, so the thread is cancelled and its handle released. The -2
    // reports the time-out; out gets no check here.
    EXPECT_EQ(os_thread_wait_kill_exit(t, 5, &out), -2);
    EXPECT_EQ(settle(base), base);
}

namespace {
// Asks for the attributes of the running thread, so the size is the real one and not the one
// requested. If the query fails the size stays 0, which no row accepts.
int read_stack(void *arg) {
    pthread_attr_t a;
    size_t s = 0;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &s);
        pthread_attr_destroy(&a);
    }
    *static_cast<size_t *>(arg) = s;
    return 0;
}

// Sets the variable for one row, or removes it for null. had_ tells an unset variable from an
// empty one, and the old value is copied because setenv may invalidate the pointer getenv
// returned.
struct env_guard {
    explicit env_guard(const char *v) {
        const char *old = getenv("ZV_THREAD_STACK_SIZE");
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (v) setenv("ZV_THREAD_STACK_SIZE", v, 1);
        else unsetenv("ZV_THREAD_STACK_SIZE");
    }
    ~env_guard() {
        if (had_) setenv("ZV_THREAD_STACK_SIZE", old_.c_str(), 1);
        else unsetenv("ZV_THREAD_STACK_SIZE");
    }
    bool had_;
    std::string old_;
};

// Raises the default log context to the verbose level so the stack size line reaches the capture,
// and puts the old level back at scope end.
struct verb_level {
    verb_level() : saved_(log2_get(nullptr)->level) { log2_get(nullptr)->level = LOG2_VERB; }
    ~verb_level() { log2_get(nullptr)->level = saved_; }
    int saved_;
};
}  // namespace

// A nonzero argument wins over the variable, and the variable over the default. Suffixes count in
// 1024s: "768k" is 768 * 1024 = 786432 and "1M" is 1048576. The last column is the line expected
// in the log when the variable decides.
TEST(os_thread, stack_size_from_argument_variable_or_default) {
    struct row {
        const char *env;
        size_t arg;
        size_t want;
        const char *verb;
    } rows[] = {
        {nullptr, 0, OS_THREAD_STACK_DEFAULT, nullptr},
        {"1M", 0, 1048576, "ZV_ENV_STACK_SIZE=1048576"},
        {"768k", 0, 786432, "ZV_ENV_STACK_SIZE=786432"},
        {"1M", 524288, 524288, nullptr},
        {nullptr, 393216, 393216, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.env ? r.env : "(unset)") + " arg " + std::to_string(r.arg));
        env_guard e(r.env);
        verb_level v;
        log_capture cap;
        size_t got = 0;
        os_thread *t = os_thread_init("stk", read_stack, &got, r.arg);
        ASSERT_NE(t, nullptr);
        // The join comes before got is read, so the thread's write to it is complete.
        EXPECT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
        // without the stack cache (set for the test runs) a thread gets
        // exactly its size; with it a larger cached stack may serve
        if (getenv("GLIBC_TUNABLES") && strstr(getenv("GLIBC_TUNABLES"), "stack_cache_size=0"))
            EXPECT_EQ(got, r.want);
        else
            EXPECT_GE(got, r.want);
        bool seen = false;
        for (const auto &l : cap.take())
            if (l.text == (r.verb ? r.verb : "ZV_ENV_STACK_SIZE=")) seen = true;
        EXPECT_EQ(seen, r.verb != nullptr);
    }
}

namespace {
// Runs inside the new thread so that it reads its own registered name. The size 128 must match the
// label arrays of the caller.
int label_of(void *arg) {
    os_thread_name_get(static_cast<char *>(arg), 128);
    return 0;
}
}  // namespace

TEST(os_thread, label_registered_and_long_name_refused) {
    char label[128] = "";
    os_thread *t = os_thread_init("dd_work", label_of, label, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
    // Matching at position 0 makes this a prefix test: the registered label is the given name, an
    // underscore and a further part that is not checked.
    EXPECT_EQ(std::string(label).rfind("dd_work_", 0), 0u) << label;

    // Too long for a label. The thread must start all the same, and just the name is lost.
    std::string longname(300, 'n');
    log_capture cap;
    label[0] = 'x';
    t = os_thread_init(longname.c_str(), label_of, label, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
    EXPECT_EQ(std::string(label).find('n'), std::string::npos) << "runs with an empty name: " << label;
    EXPECT_FALSE(cap.take().empty()) << "the refused copy is logged";
}

TEST(os_thread_DeathTest, null_name_or_function_ends_the_process) {
    // The threadsafe style starts the test program afresh for the child instead of forking a
    // process in which other tests have already used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The failed assertion must end the process with 254 and its message. Exit code 5 would mean
    // that os_thread_init came back despite the null name.
    EXPECT_EXIT(
        {
            os_panic_install();
            os_thread_init(nullptr, quick, nullptr, 0);
            exit(5);
        },
        testing::ExitedWithCode(254), "expr\\[name!=NULL\\]: assert failed");
    EXPECT_EXIT(
        {
            os_panic_install();
            os_thread_init("x", nullptr, nullptr, 0);
            exit(5);
        },
        testing::ExitedWithCode(254), "expr\\[func!=NULL\\]: assert failed");
}
