// Named threads and the owner/thread handshake.
#include "roreri/os/os_thread.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/os/os_panic.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"

namespace {

// Handed to the new thread, which frees it once its name is registered.
struct os_thread_start {
    char name[256];
    uint8_t option[8];
    os_thread_fn func;
    void *arg;
    os_thread *handle;
};

std::atomic_ref<uint32_t> state_of(os_thread *t)
{
    return std::atomic_ref<uint32_t>(t->state);
}

// Sets one side's bit; true when the other side's bit was already set, so
// the caller is the last one and frees the handle.
bool handshake(os_thread *t, uint32_t mine, uint32_t other)
{
    const uint32_t old = state_of(t).fetch_or(mine, std::memory_order_acq_rel);
    return (old & other) != 0;
}

// Holds the handle's lock; also let go of while a cancelled owner unwinds
// out of its wait.
struct handle_lock {
    explicit handle_lock(os_thread *t) : t_(t) { pthread_mutex_lock(&t_->lock); }
    ~handle_lock() { pthread_mutex_unlock(&t_->lock); }
    handle_lock(const handle_lock &) = delete;
    handle_lock &operator=(const handle_lock &) = delete;
    os_thread *t_;
};

// The handshake under the handle's lock: true when the caller is the last
// side and frees the handle.  The thread's side wakes a waiting owner.
bool handshake_locked(os_thread *t, uint32_t mine, uint32_t other)
{
    handle_lock l(t);
    const bool last = handshake(t, mine, other);
    if (!last && mine == OS_THREAD_FINISHED)
        pthread_cond_broadcast(&t->ended);
    return last;
}

void handle_free(os_thread *t)
{
    pthread_cond_destroy(&t->ended);
    pthread_mutex_destroy(&t->lock);
    os_free_align(t);
}

#if defined(__SANITIZE_ADDRESS__)
// A cancelled thread unwinds past frames that never return, so AddressSanitizer
// keeps their guard bytes marked below the stack pointer.  The unwinding
// resumes from thread_main with a call that takes that area for its own stack
// (its sigaltstack check then reports a false error, depending on where the
// abandoned frames lay).  Everything below the caller's stack pointer is dead
// or belongs to this call: clear the marks up to there.
void thread_clear_dead_stack(char *caller_sp)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *lo = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &lo, &size);
    pthread_attr_destroy(&attr);
    auto *low = static_cast<char *>(lo);
    if (low != nullptr && caller_sp > low && caller_sp <= low + size)
        __asan_unpoison_memory_region(low, static_cast<size_t>(caller_sp - low));
}
#endif

// Last step of a thread, also run while a cancelled thread unwinds.
__attribute__((noinline)) void thread_finish(void *p)
{
    auto *t = static_cast<os_thread *>(p);
#if defined(__SANITIZE_ADDRESS__)
    // the frame address is the saved frame pointer, above it the return address
    thread_clear_dead_stack(static_cast<char *>(__builtin_frame_address(0)) + 2 * sizeof(void *));
#endif
    os_thread_name_del();
    if (handshake_locked(t, OS_THREAD_FINISHED, OS_THREAD_RELEASED))
        handle_free(t);
}

void *thread_main(void *p)
{
    auto *st = static_cast<os_thread_start *>(p);
    os_thread_fn func = st->func;
    void *arg = st->arg;
    os_thread *handle = st->handle;
    os_panic_thread_init();
    os_thread_name_set(st->name);
    os_free(st);

    int result = 0;
    pthread_cleanup_push(thread_finish, handle);
    result = func(arg);
    pthread_cleanup_pop(1);
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

size_t stack_size_of(size_t stack_size)
{
    if (stack_size != 0)
        return stack_size;
    const uint64_t env = os_getenv_size("ZV_THREAD_STACK_SIZE");
    if (env != 0) {
        PAL_VERB("ZV_ENV_STACK_SIZE=%d", static_cast<int>(env));
        return static_cast<size_t>(env);
    }
    return OS_THREAD_STACK_DEFAULT;
}

}  // namespace

os_thread *os_thread_init2(const char *name, os_thread_fn func, void *arg, size_t stack_size, const void *option)
{
    PAL_ASSERT(name!=NULL);
    PAL_ASSERT(func!=NULL);
    auto *st = static_cast<os_thread_start *>(os_malloc0(sizeof(os_thread_start)));
    if (st == nullptr)
        return nullptr;
    str_safecopy(st->name, sizeof(st->name), name);
    st->func = func;
    st->arg = arg;
    if (option != nullptr)
        memcpy(st->option, option, sizeof(st->option));

    auto *t = static_cast<os_thread *>(os_malloc_align0(sizeof(os_thread), alignof(os_thread)));
    if (t == nullptr) {
        os_free(st);
        return nullptr;
    }
    st->handle = t;
    pthread_mutex_init(&t->lock, nullptr);
    pthread_condattr_t cattr;
    pthread_condattr_init(&cattr);
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    pthread_cond_init(&t->ended, &cattr);
    pthread_condattr_destroy(&cattr);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size_of(stack_size));  // a refused size keeps the default
    const int rc = pthread_create(&t->tid, &attr, thread_main, st);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "pthread_create name:%s error: ", st->name);
        handle_free(t);
        os_free(st);
        return nullptr;
    }
    return t;
}

os_thread *os_thread_init(const char *name, os_thread_fn func, void *arg, size_t stack_size)
{
    return os_thread_init2(name, func, arg, stack_size, nullptr);
}

int os_thread_wait(os_thread *t, int timeout_ms, int *out)
{
    if (state_of(t).load(std::memory_order_acquire) & OS_THREAD_RELEASED) {
        if (out != nullptr)
            *out = 0;
        return 0;
    }
    {
        // Woken by the thread's last step; the join below then returns at
        // once.  (A join with a deadline would do both, but the thread
        // checkers do not follow it.)
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        if (timeout_ms > 0) {
            deadline.tv_sec += timeout_ms / 1000;
            deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec++;
                deadline.tv_nsec -= 1000000000L;
            }
        }
        handle_lock l(t);
        while ((state_of(t).load(std::memory_order_acquire) & OS_THREAD_FINISHED) == 0) {
            if (timeout_ms < 0) {
                pthread_cond_wait(&t->ended, &t->lock);
            } else if (pthread_cond_timedwait(&t->ended, &t->lock, &deadline) == ETIMEDOUT &&
                       (state_of(t).load(std::memory_order_acquire) & OS_THREAD_FINISHED) == 0) {
                return -2;
            }
        }
    }
    void *ret = nullptr;
    const int rc = pthread_join(t->tid, &ret);
    if (rc != 0) {
        PAL_WARN("pthread_join ret=%d failed", rc);
        pthread_detach(t->tid);
        return -1;
    }
    state_of(t).fetch_or(OS_THREAD_RELEASED, std::memory_order_acq_rel);
    if (out != nullptr)
        *out = static_cast<int>(reinterpret_cast<intptr_t>(ret));
    return 0;
}

namespace {

// The wake signal: a real-time signal no library here uses, caught by a
// handler that does nothing and installed without SA_RESTART, so that the
// interrupted call returns EINTR instead of going on.
int wake_signal()
{
    return SIGRTMIN + 4;
}

extern "C" void wake_handler(int) {}

void wake_install()
{
    struct sigaction sa = {};
    sa.sa_handler = wake_handler;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(wake_signal(), &sa, nullptr);
}

}  // namespace

int os_thread_wake(os_thread *t)
{
    static std::once_flag once;
    std::call_once(once, wake_install);
    if (state_of(t).load(std::memory_order_acquire) & (OS_THREAD_FINISHED | OS_THREAD_RELEASED))
        return -1;
    return pthread_kill(t->tid, wake_signal()) == 0 ? 0 : -1;
}

int os_thread_kill(os_thread *t)
{
    return pthread_cancel(t->tid) == 0 ? 0 : -1;
}

int os_thread_exit(os_thread *t)
{
    if ((state_of(t).load(std::memory_order_acquire) & OS_THREAD_RELEASED) == 0)
        pthread_detach(t->tid);
    if (handshake_locked(t, OS_THREAD_RELEASED, OS_THREAD_FINISHED)) {
        handle_free(t);
        return 0;
    }
    return -1;
}

int os_thread_wait_kill_exit(os_thread *t, int timeout_ms, int *out)
{
    const int rc = os_thread_wait(t, timeout_ms, out);
    if (rc < 0)
        os_thread_kill(t);
    os_thread_exit(t);
    return rc;
}

void os_thread_quit(int value)
{
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(value)));
}
