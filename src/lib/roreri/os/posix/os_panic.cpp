// Crash signals and stop signals.
//
// Crash signals (SEGV, BUS, ILL, FPE, ABRT) run a handler on an alternate
// stack, so that a stack overflow is reported too.  The handler formats into
// fixed buffers, takes the logger only when its lock is free, and always
// ends in _exit(254).  Stop signals and SIGUSR1 are blocked in every thread
// and taken by one signal thread with sigwait, where the program's callback
// may lock, allocate and log.
#include "roreri/os/os_panic.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "liblog/log2.h"
#include "roreri/os/os_dir3.h"
#include "roreri/os/os_file4.h"
#include "roreri/os/os_path_log.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/os/os_target.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/posix/os_system.h"
#include "roreri/string/str_safe.h"
#include "roreri/tframe/app/app.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;

std::atomic<os_panic_hook> g_hook{nullptr};
std::atomic<int> g_installed{0};
// Core-dump set-up: the flag and the directory the handler creates.
std::atomic<int> g_core{0};
char g_dump_dir[4096];

// Description of a signal; a table lookup, safe in a signal handler.
const char *sig_text(int s)
{
    const char *d = sigdescr_np(s);
    return d != nullptr ? d : "Unknown signal";
}

int call_signal_proc(int s)
{
    int (*proc)(int, void *, void *, void *) =
        std::atomic_ref<int (*)(int, void *, void *, void *)>(g_app.signal_proc).load();
    if (proc == nullptr)
        return -1;
    return proc(s, nullptr, nullptr, nullptr);
}

// Creates the dump directory and its parents with plain mkdir calls over a
// copy of the stored path: no allocation, safe in the signal handler.
void core_mkdirs()
{
    char path[sizeof(g_dump_dir)];
    size_t n = 0;
    while (n < sizeof(path) - 1 && g_dump_dir[n] != 0) {
        path[n] = g_dump_dir[n];
        n++;
    }
    path[n] = 0;
    for (size_t i = 1; i <= n; i++) {
        if (path[i] != '/' && path[i] != 0)
            continue;
        if (path[i - 1] == '/')
            continue;
        char c = path[i];
        path[i] = 0;
        if (mkdir(path, 0755) != 0 && errno != EEXIST) {
            log2_crash_printf(NULL, LOG2_DBG | LOG_F_ERRNO, PAL_LOG_TAG, __FILE__, __LINE__, "sig_panic_handler",
                              "mkdir [%s] error:", path);
            path[i] = c;
            return;
        }
        path[i] = c;
    }
}

// The alternate signal stack of one thread, released when the thread ends.
struct alt_stack {
    void *mem = nullptr;
    size_t size = 0;
    ~alt_stack()
    {
        if (mem == nullptr)
            return;
        stack_t ss = {};
        ss.ss_flags = SS_DISABLE;
        stack_t old = {};
        sigaltstack(nullptr, &old);
        if (old.ss_sp == mem && !(old.ss_flags & SS_ONSTACK))
            sigaltstack(&ss, nullptr);
        munmap(mem, size);
    }
};
thread_local alt_stack t_alt;

extern "C" void sig_panic_handler(int s, siginfo_t *, void *)
{
    if (call_signal_proc(s) == 0)
        return;

    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);

    log2_ctx *def = log2_default_peek();
    log2_crash_printf(NULL, LOG2_CRIT | LOG_F_NOEXIT | LOG_F_RAW, PAL_LOG_TAG, __FILE__, __LINE__,
                      "sig_panic_handler", "[%s]", def != nullptr ? def->recent : "");
    log2_crash_printf(NULL, LOG2_CRIT | LOG_F_NOEXIT | LOG_F_NET, PAL_LOG_TAG, __FILE__, __LINE__,
                      "sig_panic_handler", "signo=%d [%s]\n", s, sig_text(s));
    const char *ver = g_app.app_ver;
    log2_crash_printf(NULL, LOG2_CRIT | LOG_F_NOEXIT, PAL_LOG_TAG, __FILE__, __LINE__, "sig_panic_handler",
                      "Info: os=%s app_arch=%s app_ver=%s\n", OS_TARGET_NAME, OS_TARGET_ARCH,
                      ver != nullptr ? ver : "");
    os_panic_hook hook = g_hook.load();
    if (hook != nullptr)
        hook(s);
    if (g_core.load() != 0) {
        // The default action ends the process and writes the core after the
        // pattern.  The signal is never ignored: a raised one (a hard
        // assertion) would come back and the program would go on.
        core_mkdirs();
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, s);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(s);
    }
    _exit(254);
}

// A stop request that came before the platform start had finished; acted
// on by whichever of the signal thread and the start sees it last.
std::atomic<int> g_pending_stop{0};

void stop_now(int s)
{
    log2_printf(NULL, LOG2_WARN, PAL_LOG_TAG, __FILE__, __LINE__, "app_sig_handler", "signo=%d [%s] now exit!!",
                s, sig_text(s));
    _exit(253);
}

void stop_signal(int s)
{
    if (call_signal_proc(s) == 0)
        return;
    if (s == SIGUSR1) {
        log2_printf(NULL, LOG2_WARN, PAL_LOG_TAG, __FILE__, __LINE__, "app_sig_handler",
                    "signo=%d [%s] unprocessed\n", s, sig_text(s));
        return;
    }
    // Before the platform start has finished a stop request is remembered,
    // never dropped: the start acts on it once it is done.
    if (std::atomic_ref<int>(g_app.ready).load() == 0) {
        g_pending_stop.store(s);
        if (std::atomic_ref<int>(g_app.ready).load() == 0)
            return;
        s = g_pending_stop.exchange(0);
        if (s == 0)
            return;
    }
    stop_now(s);
}

void stop_set(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGUSR1);
}

void *signal_thread(void *)
{
    sigset_t set;
    stop_set(&set);
    for (;;) {
        int s = 0;
        if (sigwait(&set, &s) == 0)
            stop_signal(s);
    }
    return nullptr;
}

} // namespace

int os_panic_thread_init()
{
    if (t_alt.mem != nullptr)
        return 0;
    long min = sysconf(_SC_SIGSTKSZ);
    size_t size = kAltStackSize + (min > 0 ? static_cast<size_t>(min) : 0);
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return -1;
    stack_t ss = {};
    ss.ss_sp = mem;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, size);
        return -1;
    }
    t_alt.mem = mem;
    t_alt.size = size;
    return 0;
}

int os_panic_install()
{
    if (g_installed.exchange(1) != 0)
        return 0;
    os_panic_thread_init();
    for (int s : kCrashSignals) {
        struct sigaction sa = {};
        sa.sa_sigaction = sig_panic_handler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
    }
    sigset_t set;
    stop_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(&th, &attr, signal_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        PAL_ERR("signal thread: %s\n", strerror(rc));
        return -1;
    }
    return 0;
}

void os_panic_hold_stop_signals()
{
    sigset_t set;
    stop_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void os_panic_ready()
{
    int s = g_pending_stop.exchange(0);
    if (s != 0 && call_signal_proc(s) != 0)
        stop_now(s);
}

int os_is_exit_signal(int signo)
{
    return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM;
}

void os_panic_set_hook(os_panic_hook hook)
{
    g_hook.store(hook);
}

int os_painc_set_dump_dir(const char *dir, const char *name)
{
    char shown[URL_BUF_SIZE];
    PAL_VERB("[%s][%s]==>\n", os_path_log(dir, shown), name != nullptr ? name : "");
    if (!os_is_root())
        return -1;
    if (dir != nullptr && dir[0] != 0) {
        os_panic_init_core_dump(dir);
        os_dir_prune(dir, "*.core", 10);
    }
    return 0;
}

int os_panic_init_core_dump(const char *dir)
{
    if (dir == nullptr)
        return -1;
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) != 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "setrlimit error: ");
        return -1;
    }
    char buf[1024] = "";
    if (str_safecopy(g_dump_dir, sizeof(g_dump_dir), dir) != 0 || str_safecopy(buf, sizeof(buf), dir) != 0 ||
        str_safecat(buf, sizeof(buf), "/%e-%p-%t-%c.core") != 0)
        return -1;
    char shown[URL_BUF_SIZE];
    PAL_VERB("buf=%s\n", os_path_log(buf, shown));
    char path[4096];
    if (os_file_save_str(os_sys_root_path("/proc/sys/kernel/core_pattern", path, sizeof(path)), buf) != 0)
        PAL_LOG(LOG2_DBG | LOG_F_ERRNO, "write /proc/sys/kernel/core_pattern error:");
    g_core.store(1);
    return 0;
}
