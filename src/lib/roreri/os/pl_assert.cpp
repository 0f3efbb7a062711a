// The stack-dump line and the immediate stop.
#include "roreri/os/pl_assert.h"

#include <signal.h>
#include <unistd.h>

void pl_dump_stack()
{
    log2_printf(NULL, LOG2_ERR, PAL_LOG_TAG, __FILE__, __LINE__, "pl_dump_stack", "[%s]\n",
                "release no stack info");
}

void pl_assert_abort()
{
    raise(SIGSEGV);
    // Only reached when the handling gave the signal back (a callback that
    // took it, or no handler and the signal blocked): the default action,
    // then the exit status of a crash.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    raise(SIGSEGV);
    _exit(254);
}
