// Crash path, stop signals and assertions.  Everything that installs the
// signal handling or ends the process runs in a child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "roreri/os/os_panic.h"
#include "roreri/os/pl_assert.h"
#include "roreri/tframe/app/app.h"

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

namespace {

// Faults made for real, hidden from the sanitizers (which would report them
// themselves).
int *volatile g_null = nullptr;
// volatile makes the compiler load the zero at run time, so it cannot work out or drop the
// division.
volatile int g_zero = 0;
volatile int g_sink = 0;
// Stays false here. It gives recurse() a way to end that the compiler cannot rule out.
volatile bool g_stop_recursion = false;

[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void null_store()
{
    *g_null = 1;
}

[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void divide_by_zero()
{
    g_sink = 7 / g_zero;
}

[[gnu::noinline]] void illegal_instruction()
{
    __builtin_trap();
}

// Touching a mapped page beyond the end of its file.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void bus_error()
{
    // The temporary file is empty, so the whole mapped page lies past its end and the first write
    // raises SIGBUS.
    FILE *f = tmpfile();
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(f), 0);
    // A status of its own keeps a failed setup apart from a crash.
    if (p == MAP_FAILED)
        _exit(90);
    static_cast<volatile char *>(p)[0] = 1;
}

// The volatile array is read again after the call, so the call cannot become a jump and every
// level keeps its 512 bytes. A 256 KiB stack is used up within 512 levels.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] int recurse(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (g_stop_recursion)
        return pad[0];
    return recurse(depth + 1) + pad[0];
}

void raise_segv() { raise(SIGSEGV); }
void raise_bus() { raise(SIGBUS); }
void raise_fpe() { raise(SIGFPE); }
void raise_ill() { raise(SIGILL); }
void do_abort() { abort(); }

void no_core()
{
    // Children here die on purpose; a zero limit keeps them from leaving core files.
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_CORE, &rl);
}

// The child: signal handling, a watchdog (generous: a loaded machine starts
// the shell and python3 slowly), the program's version.
void child_setup()
{
    no_core();
    alarm(30);
    // info_line() expects this same version in the crash output, so the two must change together.
    g_app.app_ver = "1.7.7.0";
    os_panic_install();
}

// Runs fn on a new thread and waits for it. If fn returns, so does this, and the caller's _exit(3)
// then shows that no crash took place.
void run_on_thread(void (*fn)())
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A small stack lets the recursion test overflow quickly.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    pthread_create(
        &th, &attr,
        [](void *arg) -> void * {
            // An alternate signal stack belongs to a single thread, so a new thread has to prepare
            // its own before fn can overflow the normal one.
            os_panic_thread_init();
            reinterpret_cast<void (*)()>(arg)();
            return nullptr;
        },
        reinterpret_cast<void *>(fn));
    pthread_join(th, nullptr);
}

// Builds a regular expression, not plain text, hence the escaped dots in the version.
std::string info_line()
{
    struct utsname u;
    uname(&u);
    return std::string("Info: os=linux app_arch=") + u.machine + " app_ver=1\\.7\\.7\\.0";
}

} // namespace

TEST(OsPanic, CrashSignalsExit254)
{
    struct {
        const char *name;
        void (*fault)();
        int signo;
        const char *text;
    } rows[] = {
        {"null store", null_store, SIGSEGV, "Segmentation fault"},
        {"raised segv", raise_segv, SIGSEGV, "Segmentation fault"},
        {"bus error", bus_error, SIGBUS, "Bus error"},
        {"raised bus", raise_bus, SIGBUS, "Bus error"},
        {"divide by zero", divide_by_zero, SIGFPE, "Floating point exception"},
        {"raised fpe", raise_fpe, SIGFPE, "Floating point exception"},
        {"illegal instruction", illegal_instruction, SIGILL, "Illegal instruction"},
        {"raised ill", raise_ill, SIGILL, "Illegal instruction"},
        {"abort", do_abort, SIGABRT, "Aborted"},
    };
    const std::string info = info_line();
    for (auto &r : rows) {
        // The signal line must come first and the info line somewhere after it; the middle group
        // skips whatever lines lie between, for example after "signo=11 [Segmentation fault]".
        const std::string want = "signo=" + std::to_string(r.signo) + " \\[" + r.text + "\\]\n(.|\n)*" + info;
        // Each fault is raised both on the main thread and on a worker, as the handler must end
        // the whole process from either.
        for (bool worker : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (worker ? " on a worker" : " on the main thread"));
            EXPECT_EXIT(
                {
                    child_setup();
                    // with the default logger in use, and without it
                    if (worker)
                        log2_printf(nullptr, LOG2_INFO, "t", "f", 1, "fn", "a line before");
                    if (worker)
                        run_on_thread(r.fault);
                    else
                        r.fault();
                    _exit(3);
                },
                ExitedWithCode(254), want);
        }
    }
}

TEST(OsPanic, RecursionOnAlternateStackExits254)
{
    // With the thread's stack exhausted, the handler can only run and report on an alternate
    // stack.
    EXPECT_EXIT(
        {
            child_setup();
            run_on_thread([] { recurse(0); });
            _exit(3);
        },
        ExitedWithCode(254), "signo=11 \\[Segmentation fault\\]");
}

TEST(OsPanic, CrashWhileLoggerLockIsHeld)
{
    // A watchdog of 2 s ends a hanging child by SIGALRM; the handler must not
    // wait for the lock.
    EXPECT_EXIT(
        {
            no_core();
            alarm(2);
            os_panic_install();
            static std::atomic<int> locked{0};
            pthread_t th;
            pthread_create(
                &th, nullptr,
                [](void *) -> void * {
                    // The thread takes the default logger's lock and never gives it back, so a
                    // crash handler that waited for it would hang until the alarm.
                    mutex_lock(log2_get(nullptr)->mutex);
                    // Set only after the lock is held; the main thread spins on it, so the signal
                    // cannot come too early.
                    locked = 1;
                    // pause() returns after a handled signal, so it is called in a loop to keep
                    // the thread, and its lock, in place.
                    for (;;)
                        pause();
                    return nullptr;
                },
                nullptr);
            while (!locked.load())
                sched_yield();
            raise(SIGSEGV);
            _exit(3);
        },
        ExitedWithCode(254), "");
}

TEST(OsPanic, HardAssertion)
{
    // A failed assertion logs the expression as written and then goes down the crash path as
    // signal 11, ending with status 254 like a real fault.
    EXPECT_EXIT(
        {
            child_setup();
            int m = 0;
            PAL_ASSERT(m != 0);
            _exit(3);
        },
        ExitedWithCode(254), "expr\\[m != 0\\]: assert failed\n(.|\n)*signo=11");
    // The check form of the bounded strings.
    EXPECT_EXIT(
        {
            child_setup();
            const char *src = nullptr;
            PAL_ASSERT_EXPR((src) != NULL);
            _exit(3);
        },
        ExitedWithCode(254), "expr\\[_Expr_val\\]: \\(src\\) != NULL\n");
}

TEST(OsPanic, AssertAbortWhenTheSignalIsGivenBack)
{
    // A callback that takes every signal: the stop falls back to the default
    // action of SIGSEGV.
    EXPECT_EXIT(
        {
            child_setup();
            g_app.signal_proc = [](int, void *, void *, void *) { return 0; };
            pl_assert_abort();
        },
        KilledBySignal(SIGSEGV), "");
}

namespace {
// Number of signals the callback has seen. The children are forked, so each counts from 0.
std::atomic<int> g_seen{0};
// What observe() returns: 0 means the callback took the signal, 1 leaves it to the default
// handling.
std::atomic<int> g_proc_result{1};
int observe(int, void *, void *, void *)
{
    // The result is read before the count goes up. wait_seen() returns on the new count and the
    // child then sets the result to 1; read afterwards, a TERM meant to be taken could get that 1
    // and end the process.
    int r = g_proc_result.load();
    g_seen++;
    return r;
}

// Waits (bounded) until the signal thread has seen n signals.
void wait_seen(int n)
{
    // At least 20000 sleeps of 1 ms, about 20 s, which stays below the 30 s alarm. Running out of
    // time is not reported here.
    for (int i = 0; i < 20000 && g_seen.load() < n; i++) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
}

// Waits (bounded) for the "unprocessed" line of SIGUSR1 in the recent lines.
bool wait_unprocessed()
{
    // The log line is written after the callback returns, so having seen the signal is not enough
    // and the text itself is polled for.
    for (int i = 0; i < 20000; i++) {
        if (strstr(log2_get_last_msg(nullptr), "unprocessed") != nullptr)
            return true;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// Sends the signal from another process, as an operator would. Status 91 means that the command
// itself failed.
void shell_kill(const char *sig)
{
    char cmd[128];
    snprintf(cmd, sizeof(cmd), "kill -%s %d", sig, static_cast<int>(getpid()));
    if (system(cmd) != 0)
        _exit(91);
}

void python_kill(const char *sig)
{
    char cmd[160];
    // -I and -S keep the user's Python settings and site modules out of the start. The name is
    // looked up in the signal module, so it needs the SIG prefix that the shell form leaves out.
    snprintf(cmd, sizeof(cmd), "python3 -I -S -c 'import os, signal; os.kill(%d, signal.%s)'", static_cast<int>(getpid()),
             sig);
    if (system(cmd) != 0)
        _exit(92);
}
} // namespace

// Status 253 is the exit made by the stop handling. Status 7 means that the child outlived the
// signal and the USR1 sent after it was logged as unprocessed; 8 means that this line never came.
TEST(OsPanic, StopSignals)
{
    struct {
        const char *name;
        void (*send)(const char *);
        const char *sig;
        // With ready at 0 a TERM does not end the process, although the callback returns 1.
        int ready;
        int proc_result;
        int status;
        const char *err;
    } rows[] = {
        {"TERM before ready (shell)", shell_kill, "TERM", 0, 1, 7, ""},
        {"TERM after ready (shell)", shell_kill, "TERM", 1, 1, 253, "signo=15 \\[Terminated\\] now exit!!"},
        {"TERM after ready (python3)", python_kill, "SIGTERM", 1, 1, 253, "signo=15 \\[Terminated\\] now exit!!"},
        {"INT after ready", shell_kill, "INT", 1, 1, 253, "signo=2 \\[Interrupt\\] now exit!!"},
        {"QUIT after ready", shell_kill, "QUIT", 1, 1, 253, "signo=3 \\[Quit\\] now exit!!"},
        {"TERM taken by the callback", shell_kill, "TERM", 1, 0, 7, ""},
        {"USR1", shell_kill, "USR1", 1, 1, 7, "signo=10 \\[User defined signal 1\\] unprocessed\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT(
            {
                child_setup();
                g_app.signal_proc = observe;
                g_proc_result = r.proc_result;
                g_app.ready = r.ready;
                r.send(r.sig);
                wait_seen(1);
                // The signal thread takes signals in order: once a USR1
                // after it has been seen, the first one has been dealt with.
                g_proc_result = 1;
                shell_kill("USR1");
                wait_seen(2);
                _exit(wait_unprocessed() ? 7 : 8);
            },
            ExitedWithCode(r.status), r.err);
    }
}

// The signal is raised, not caused by a real division: returning from the handler of a real fault
// would run the same faulting instruction again, while raise() simply returns and the child
// reaches status 7.
TEST(OsPanic, CrashTakenByTheCallbackGoesOn)
{
    EXPECT_EXIT(
        {
            child_setup();
            g_app.signal_proc = [](int s, void *, void *, void *) { return s == SIGFPE ? 0 : 1; };
            raise(SIGFPE);
            _exit(7);
        },
        ExitedWithCode(7), "");
}

namespace {
std::vector<std::string> g_lines;
// Keeps level, tag, function and text, and leaves out the source file and line, so the expected
// strings survive edits to this file.
int collect(uint32_t lf, const char *tag, const char *, int, const char *func, int, const char *fmt, va_list ap)
{
    // Longer messages are cut to 511 characters, not overrun.
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    g_lines.push_back(std::to_string(lf) + "|" + tag + "|" + func + "|" + buf);
    return 0;
}

// On a null pointer the macro returns -1 from this function, so the dereference below it is not
// reached.
int checked(const int *p)
{
    PAL_CHK_ASSERT(p != NULL, -1);
    return *p;
}

const char *checked_tag(const char *s)
{
    // The condition reads s[0], so s itself must not be null.
    PL_CHK_ASSERT_TAG("dd_a", s[0] == 'x', NULL);
    return s;
}

void checked_void(int v, int *out)
{
    // Without a second argument the macro returns no value, which suits a void function; *out is
    // then left untouched.
    PAL_CHK_ASSERT(v > 0);
    *out = v;
}
} // namespace

TEST(PlAssert, CheckingAssertionLogsTwoLinesAndReturns)
{
    // Must come before the table, because its initialisers already call the checked functions.
    log2_set_forward(nullptr, collect);
    int v = 5, out = 0;
    // The braces are evaluated in order, so lines are collected in row order. The field failed is
    // true when the call gave the expected result, which for the last row means that it passed.
    struct {
        const char *name;
        bool failed;
        std::vector<std::string> lines;
    } rows[] = {
        {"int", checked(nullptr) == -1,
         {"3|pal|checked|expr[p != NULL]: chk_assert failed\n", "3|pal|pl_dump_stack|[release no stack info]\n"}},
        {"pointer with a tag", checked_tag("y") == nullptr,
         {"3|dd_a|checked_tag|expr[s[0] == 'x']: chk_assert failed\n",
          "3|pal|pl_dump_stack|[release no stack info]\n"}},
        {"void", (checked_void(0, &out), out == 0),
         {"3|pal|checked_void|expr[v > 0]: chk_assert failed\n", "3|pal|pl_dump_stack|[release no stack info]\n"}},
        {"passes", checked(&v) == 5, {}},
    };
    for (auto &r : rows) {
        EXPECT_TRUE(r.failed) << r.name;
    }
    // Two lines from each of the three failing rows and none from the passing one make six in all.
    std::vector<std::string> want;
    for (auto &r : rows)
        want.insert(want.end(), r.lines.begin(), r.lines.end());
    // Takes the collector out before comparing, so later log lines do not reach g_lines.
    log2_set_forward(nullptr, nullptr);
    EXPECT_EQ(g_lines, want);
}

TEST(OsPanic, ExitSignals)
{
    struct {
        // Of the signals listed, only the three stop requests count; SIGHUP does not, nor does a
        // crash signal such as SIGSEGV.
        int s, want;
    } rows[] = {{SIGINT, 1}, {SIGQUIT, 1}, {SIGTERM, 1}, {SIGUSR1, 0}, {SIGSEGV, 0}, {SIGHUP, 0}};
    for (auto &r : rows)
        EXPECT_EQ(os_is_exit_signal(r.s), r.want) << r.s;
}
