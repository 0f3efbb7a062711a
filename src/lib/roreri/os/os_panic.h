// Crash handling: crash signals end the process with status 254, stop
// signals (after the platform start) with 253; core-dump set-up.
#pragma once

// Installs the handling once per process: crash signals (SEGV, BUS, ILL, FPE,
// ABRT) get a handler on an alternate stack; SIGINT, SIGQUIT, SIGTERM and
// SIGUSR1 are blocked in the calling thread (call it before any other thread
// exists, so that every thread inherits the mask) and taken by one signal
// thread.  0, or -1 when the signal thread cannot be started.
int os_panic_install();
// Gives the calling thread an alternate signal stack (released when the
// thread ends).  Every thread start calls it.  0 or -1.
int os_panic_thread_init();
// Blocks the stop signals and SIGUSR1 in the calling thread, so that one
// arriving before os_panic_install stays pending for the signal thread
// instead of ending the process.  Safe as the program's first action.
void os_panic_hold_stop_signals();
// Called once the platform start has set g_app.ready: a stop request that
// arrived before goes to the program's callback now, or ends the process.
void os_panic_ready();
// 1 for SIGINT, SIGQUIT and SIGTERM, else 0.
int os_is_exit_signal(int signo);
// Called on a crash before the process ends.
typedef void (*os_panic_hook)(int signo);
void os_panic_set_hook(os_panic_hook hook);
// Core-dump set-up for the root user: os_panic_init_core_dump over a
// non-empty directory, then all but the last 10 "*.core" files there are
// removed.  0, or -1 when the effective user is not root.
int os_painc_set_dump_dir(const char *dir, const char *name);
// Unlimited core size, the pattern "<dir>/%e-%p-%t-%c.core" written to the
// kernel's core pattern (below the root prefix); from then on a crash
// creates the directory and ends by the signal's default action, writing a
// core.  0, or -1 when the core limit cannot be raised.
int os_panic_init_core_dump(const char *dir);
