// Becoming a daemon.
#include "roreri/os/posix/os_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "roreri/os/pal_log.h"

int os_daemonize()
{
    pid_t pid = fork();
    if (pid < 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "can't fork\n");
        return -1;
    }
    // _exit skips the exit handlers and stdio flushing, which would otherwise run on state copied
    // by the fork.
    if (pid != 0)
        _exit(0);
    // Fails for a process group leader, which the fresh child is not.
    setsid();
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, nullptr) < 0)
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "can't ignore SIGHUP\n");
    // The second child is not a session leader, so opening a terminal cannot give it a controlling
    // one.
    pid = fork();
    if (pid < 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "can't fork\n");
        return -1;
    }
    if (pid != 0)
        _exit(0);
    umask(0);
    // With 0-2 free, open takes the lowest number, 0, and the two dups fill 1 and 2.
    close(0);
    close(1);
    close(2);
    // Descriptors 0-2 are inherited by design; nothing else is.
    if (open("/dev/null", O_RDWR) < 0)
        PAL_DBG("open /dev/null fail\n");
    if (dup(0) < 0)
        PAL_DBG("dup(0)fail\n");
    if (dup(0) < 0)
        PAL_DBG("dup(0)fail\n");
    return 0;
}
